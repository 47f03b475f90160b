#include "kolvex/embeddings/thread_tuner.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace kolvex::embeddings {
namespace {

TEST(ThreadTuner, CandidatesStepDownByAQuarterFromTheCoresToOne) {
  const std::vector<std::pair<unsigned, std::vector<unsigned>>> cases = {
      {16, {16, 12, 9, 7, 6, 5, 4, 3, 2, 1}},
      {8, {8, 6, 5, 4, 3, 2, 1}},
      {6, {6, 5, 4, 3, 2, 1}},
      {2, {2, 1}},
      {1, {1}},
      {0, {1}}};
  for (const auto& [cores, expected] : cases) {
    SCOPED_TRACE(cores);
    ThreadTuner tuner(cores);
    EXPECT_EQ(tuner.candidates(), expected);
    EXPECT_EQ(tuner.best(), expected.front());
  }
}

using Cost = std::function<double(unsigned threads)>;

// Runs `decodes` decodes whose cost per unit of work `cost` gives; returns the
// counts used, in order.
std::vector<unsigned> run(ThreadTuner& tuner, int decodes, const Cost& cost) {
  std::vector<unsigned> used;
  for (int i = 0; i < decodes; ++i) {
    const unsigned threads = tuner.next();
    used.push_back(threads);
    tuner.record(threads, cost(threads));
  }
  return used;
}

// More threads are always cheaper.
double idle(unsigned threads) { return 1.0 / threads; }
// Other work holds most cores: four threads are cheapest.
double busy(unsigned threads) { return threads > 4 ? threads : 4.0 / threads + (threads < 4 ? 1 : 0); }

// The decodes among `used` that did not use `kept` threads.
std::vector<std::size_t> probes(const std::vector<unsigned>& used, unsigned kept) {
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i < used.size(); ++i) {
    if (used[i] != kept) at.push_back(i);
  }
  return at;
}

TEST(ThreadTuner, WalksDownWhileFewerThreadsAreCheaperAndKeepsTheCheapest) {
  struct Case {
    const char* machine;
    Cost cost;
    std::vector<unsigned> descent;
    unsigned kept;
  };
  const std::vector<Case> cases = {
      // The first decode only warms up: all cores are measured again. One count
      // below, more threads are cheaper: nothing further down is measured.
      {"idle", idle, {8, 8, 6}, 8},
      {"busy", busy, {8, 8, 6, 5, 4, 3}, 4},
      {"fewest threads cheapest", [](unsigned threads) { return double(threads); }, {8, 8, 6, 5, 4, 3, 2, 1}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.machine);
    ThreadTuner tuner(8);
    EXPECT_EQ(run(tuner, static_cast<int>(c.descent.size()), c.cost), c.descent);
    EXPECT_EQ(tuner.best(), c.kept);
    // Then the kept count, up to the first probe.
    const auto later = run(tuner, static_cast<int>(THREAD_PROBE_INTERVAL) - 1, c.cost);
    EXPECT_EQ(later, std::vector<unsigned>(THREAD_PROBE_INTERVAL - 1, c.kept));
  }
}

TEST(ThreadTuner, ProbesANeighbourLessOftenEachTimeTheKeptCountWins) {
  ThreadTuner tuner(6);
  ASSERT_EQ(run(tuner, 3, idle), (std::vector<unsigned>{6, 6, 5}));
  const auto used = run(tuner, 1000, idle);
  // The 16th decode probes, then after 32, 64, 128 and 256 decodes, and every
  // 256 from then on; each probe tries the one neighbour of all cores.
  EXPECT_EQ(probes(used, 6), (std::vector<std::size_t>{15, 47, 111, 239, 495, 751}));
  for (std::size_t at : probes(used, 6)) EXPECT_EQ(used[at], 5u);
  EXPECT_EQ(tuner.best(), 6u);
}

TEST(ThreadTuner, FollowsTheLoadWhenTheMachineGetsBusyAndIdleAgain) {
  ThreadTuner tuner(8);
  run(tuner, 1000, idle);
  ASSERT_EQ(tuner.best(), 8u);
  // The kept count's cost jumps: the next decode already probes, and the probes
  // walk the kept count down to the cheapest.
  const auto busier = run(tuner, 16 * 8, busy);
  EXPECT_EQ(busier[0], 8u);
  EXPECT_EQ(busier[1], 6u);
  EXPECT_EQ(tuner.best(), 4u);
  // And up again when the machine gets idle.
  run(tuner, 16 * 12, idle);
  EXPECT_EQ(tuner.best(), 8u);
}

TEST(ThreadTuner, OneCoreAlwaysUsesOneThreadAndIgnoresOtherCounts) {
  ThreadTuner tuner(1);
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(tuner.next(), 1u);
    tuner.record(1, 1.0);
    tuner.record(7, 0.001);
  }
  EXPECT_EQ(tuner.best(), 1u);
}

}  // namespace
}  // namespace kolvex::embeddings
