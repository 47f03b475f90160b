// Unordered parallel work: every item is worked on once, errors behave as in a
// plain loop, and the call never returns with a worker still running. Built into
// the concurrency test program, so that it also runs under ThreadSanitizer.
#include "kolvex/core/parallel_for.h"
#include "kolvex/testkit/interrupt_reset.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kolvex::core {
namespace {

// Items take a little time, unevenly.
void busy(std::size_t i) { std::this_thread::sleep_for(std::chrono::microseconds((i * 7919) % 300)); }

TEST(ParallelForTest, WorksOnEveryItemOnceWithWorkersOfTheirOwnNumber) {
  for (const auto& [each_workers, grain] : {std::pair{1u, 1u}, std::pair{2u, 1u}, std::pair{8u, 1u}, std::pair{8u, 16u},
                                            std::pair{3u, 1000u}}) {
    const unsigned workers = each_workers;  // a plain variable: the lambda below captures it
    SCOPED_TRACE("workers " + std::to_string(workers) + ", grain " + std::to_string(grain));
    constexpr std::size_t COUNT = 500;
    std::vector<std::atomic<int>> done(COUNT);
    // Each worker number is used by one thread at a time: a slot of its own.
    std::vector<std::atomic<int>> using_slot(workers);
    std::atomic<bool> shared_slot = false;
    std::atomic<bool> bad_worker = false;
    parallel_for(COUNT, {.workers = workers, .grain = grain}, [&](std::size_t i, unsigned worker) {
      if (worker >= workers) {
        bad_worker = true;
        return;
      }
      if (++using_slot[worker] != 1) shared_slot = true;
      busy(i);
      ++done[i];
      --using_slot[worker];
    });
    for (std::size_t i = 0; i < COUNT; ++i) EXPECT_EQ(done[i].load(), 1) << i;
    EXPECT_FALSE(bad_worker);
    EXPECT_FALSE(shared_slot);
  }
}

TEST(ParallelForTest, OneWorkerRunsEverythingInOrderOnTheCallingThread) {
  const std::thread::id caller = std::this_thread::get_id();
  std::vector<std::size_t> order;
  parallel_for(4, {.workers = 1}, [&](std::size_t i, unsigned worker) {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    EXPECT_EQ(worker, 0u);
    order.push_back(i);
  });
  EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2, 3}));
  parallel_for(0, {.workers = 4}, [](std::size_t, unsigned) { ADD_FAILURE() << "called for no item"; });
}

// The failure raised is that of the lowest failing item, whichever failed first
// in time, and every item before it has been worked on.
TEST(ParallelForTest, RaisesTheFailureOfTheLowestItemAfterEveryItemBeforeIt) {
  const struct {
    const char* name;
    std::vector<std::size_t> failing;
    std::string expected;
  } cases[] = {
      {"one failing item", {40}, "item 40"},
      {"a later item fails first in time", {40, 41, 90}, "item 40"},
      {"the first item", {0}, "item 0"},
      {"the last item", {99}, "item 99"},
  };
  for (const auto& c : cases) {
    for (const auto& [workers, grain] : {std::pair{1u, 1u}, std::pair{4u, 1u}, std::pair{4u, 7u}}) {
      SCOPED_TRACE(std::string(c.name) + ", workers " + std::to_string(workers) + ", grain " + std::to_string(grain));
      std::vector<std::atomic<int>> done(100);
      std::atomic<int> running = 0;
      try {
        parallel_for(100, {.workers = workers, .grain = grain}, [&](std::size_t i, unsigned) {
          ++running;
          // The first failure is slow, the later ones quick.
          if (i == c.failing.front()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
          ++done[i];
          --running;
          for (std::size_t failing : c.failing) {
            if (i == failing) throw std::runtime_error("item " + std::to_string(i));
          }
        });
        ADD_FAILURE() << "no exception";
      } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), c.expected);
      }
      for (std::size_t i = 0; i < c.failing.front(); ++i) EXPECT_EQ(done[i].load(), 1) << i;
      EXPECT_EQ(running.load(), 0);  // every worker had ended
    }
  }
}

TEST(ParallelForTest, AnInterruptionStopsTheClaimingAndRaisesOnceTheWorkersEnded) {
  testkit::InterruptReset reset;
  std::atomic<int> running = 0;
  std::atomic<std::size_t> started = 0;
  bool interrupted_seen = false;
  try {
    parallel_for(100000, {.workers = 4}, [&](std::size_t i, unsigned) {
      ++running;
      ++started;
      if (i == 30) set_interrupted(true);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      --running;
    });
  } catch (const Interrupted&) {
    interrupted_seen = true;
  }
  EXPECT_TRUE(interrupted_seen);
  EXPECT_EQ(running.load(), 0);
  EXPECT_LT(started.load(), 1000u);
}

}  // namespace
}  // namespace kolvex::core
