// Kept threads: every task of a group runs at once, threads that ended a task
// take the next one, and waiting means every task has returned. Built into the
// concurrency test binary, so that it also runs under ThreadSanitizer.
#include "kolvex/core/kept_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace kolvex::core {
namespace {

// Lets `count` tasks go on only once all of them arrived, and tells whether
// they did within a time that only a task held back by another would exceed.
class Meeting {
 public:
  explicit Meeting(std::size_t count) : count_(count) {}

  bool arrive() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (++arrived_ == count_) all_.notify_all();
    return all_.wait_for(lock, std::chrono::seconds(20), [&] { return arrived_ >= count_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable all_;
  std::size_t arrived_ = 0;
  const std::size_t count_;
};

// The thread of every task of one group, its tasks meeting before they end.
std::set<std::thread::id> run_meeting(std::size_t count) {
  Meeting meeting(count);
  std::mutex mutex;
  std::set<std::thread::id> threads;
  std::atomic<std::size_t> met = 0;
  TaskGroup group;
  for (std::size_t i = 0; i < count; ++i) {
    group.start([&] {
      if (meeting.arrive()) ++met;
      std::lock_guard<std::mutex> lock(mutex);
      threads.insert(std::this_thread::get_id());
    });
  }
  group.wait();
  EXPECT_EQ(met.load(), count);  // none waited for a thread busy with another task
  return threads;
}

TEST(KeptThreadsTest, TasksThatWaitForEachOtherAllRunAtOnce) {
  keep_threads(2);  // fewer kept than tasks: the others get threads of their own
  const std::set<std::thread::id> threads = run_meeting(12);
  EXPECT_EQ(threads.size(), 12u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST(KeptThreadsTest, ThreadsThatEndedATaskRunTheNext) {
  const std::set<std::thread::id> first = run_meeting(5);
  const std::set<std::thread::id> second = run_meeting(5);
  EXPECT_EQ(second, first);
}

TEST(KeptThreadsTest, WaitingMeansEveryTaskReturned) {
  std::atomic<int> returned = 0;
  {
    TaskGroup group;
    for (int i = 0; i < 6; ++i) {
      group.start([&returned, i] {
        std::this_thread::sleep_for(std::chrono::milliseconds(2 * i));
        ++returned;
      });
    }
    group.wait();
    EXPECT_EQ(returned.load(), 6);
    group.start([&returned] {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ++returned;
    });
  }  // the destructor waits too
  EXPECT_EQ(returned.load(), 7);
}

// What a task holds is given up before the group's wait returns: a caller that
// lends a task its state may end that state's life right after waiting.
TEST(KeptThreadsTest, ATaskIsDestroyedBeforeTheWaitReturns) {
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> watch = held;
  TaskGroup group;
  group.start([held = std::move(held)] { EXPECT_EQ(*held, 1); });
  group.wait();
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace kolvex::core
