/*
 * Tests that drive the debouncer with a clock set by hand. Harness pairs a FakeClock with a
 * Debouncer whose action logs the clock time of each fire. The scenario table merges notifications
 * and polls in time order and checks each poll's return value against whether a fire was logged.
 * Further cases cover the start state, notifying during the action, throwing actions and clocks,
 * repeated and NaN readings, and the default clock.
 */
#include "kolvex/watch/debouncer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

namespace kolvex::watch {
namespace {

// A clock the test sets by hand; counts its readings.
struct FakeClock {
  double now = 0.0;
  int reads = 0;
  std::function<double()> function() {
    return [this] {
      ++reads;
      return now;
    };
  }
};

// A debouncer over a fake clock whose action records the time of every fire.
struct Harness {
  explicit Harness(double delay) : debouncer(delay, [this] { fires.push_back(clock.now); }, {clock.function()}) {}
  void notify_at(double time) {
    clock.now = time;
    debouncer.notify();
  }
  bool poll_at(double time) {
    clock.now = time;
    return debouncer.poll();
  }
  // Declared before debouncer, so the clock and fires exist before the debouncer's initializer
  // captures them, and they are destroyed after it.
  FakeClock clock;
  std::vector<double> fires;
  Debouncer debouncer;
};

TEST(Debouncer, NewDebouncerNeitherFiresNorReadsTheClock) {
  Harness h(5.0);
  EXPECT_FALSE(h.poll_at(100.0));
  EXPECT_FALSE(h.poll_at(200.0));
  // poll() sees the ABSENT pattern and returns before it calls the clock.
  EXPECT_EQ(h.clock.reads, 0);
  EXPECT_TRUE(h.fires.empty());
}

// Each case: notification times, poll times and the expected fire times, with
// polls and notifications merged in time order (a notify and a poll at the same
// time: the notify comes first).
struct Scenario {
  const char* name;
  double delay;
  std::vector<double> notifies;
  std::vector<double> polls;
  std::vector<double> fires;
};

std::vector<double> every(double from, double to, double step) {
  std::vector<double> times;
  // The 1e-9 slack keeps the end point despite rounding in from + i * step; every(0.5, 20.0, 0.5)
  // gives the 40 times 0.5, 1.0, …, 20.0.
  for (int i = 0; from + i * step <= to + 1e-9; ++i) times.push_back(from + i * step);
  return times;
}

TEST(Debouncer, BurstsFireOnceAtTheFirstPollAfterTheQuietPeriod) {
  // In "notifications keep postponing" the last notification is at 9, so the first poll with now -
  // 9 >= 5 is at 14. In "irregular polls", 11.9 is only 4.9 after 7, so that burst fires at 12.7.
  const Scenario scenarios[] = {
      {"single notification", 5.0, {0.0}, {4.9, 5.0, 5.5, 6.0, 100.0}, {5.0}},
      {"notifications keep postponing", 5.0, {0.0, 3.0, 6.0, 9.0}, every(0.5, 20.0, 0.5), {14.0}},
      {"re-armed after a fire", 5.0, {0.0, 7.0}, every(0.5, 20.0, 0.5), {5.0, 12.0}},
      {"re-armed, irregular polls", 5.0, {0.0, 7.0}, {5.0, 11.9, 12.7, 13.0}, {5.0, 12.7}},
      {"zero delay fires at the next poll", 0.0, {1.0, 2.0}, {1.0, 1.5, 2.0, 2.5}, {1.0, 2.0}},
      {"negative delay behaves like zero", -3.0, {1.0}, {1.0, 1.5}, {1.0}},
      {"no notification, no fire", 5.0, {}, every(0.5, 20.0, 0.5), {}},
  };
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    Harness h(s.delay);
    std::size_t n = 0;
    for (double poll : s.polls) {
      while (n < s.notifies.size() && s.notifies[n] <= poll) h.notify_at(s.notifies[n++]);
      std::size_t before = h.fires.size();
      bool fired = h.poll_at(poll);
      EXPECT_EQ(fired, h.fires.size() == before + 1) << "poll at " << poll;
    }
    EXPECT_EQ(h.fires, s.fires);
  }
}

TEST(Debouncer, NotANumberDelayNeverFires) {
  Harness h(std::numeric_limits<double>::quiet_NaN());
  h.notify_at(0.0);
  // now - last >= NaN is false for every now.
  for (double t : {0.0, 1.0, 1e9}) EXPECT_FALSE(h.poll_at(t));
  EXPECT_TRUE(h.fires.empty());
}

TEST(Debouncer, NotificationDuringTheActionReArms) {
  // The action starts at 5 and runs until 8; a notification arrives at 6.
  FakeClock clock;
  std::vector<double> fires;
  // The action calls notify() on its own debouncer, which is not yet built when the lambda is;
  // self is set just after construction.
  Debouncer* self = nullptr;
  Debouncer debouncer(
      5.0,
      [&] {
        fires.push_back(clock.now);
        if (fires.size() == 1) {
          clock.now = 6.0;
          self->notify();
          clock.now = 8.0;
        }
      },
      {clock.function()});
  self = &debouncer;
  clock.now = 0.0;
  debouncer.notify();
  clock.now = 5.0;
  EXPECT_TRUE(debouncer.poll());
  // Both are less than 5 seconds after the notification at 6, so the second fire waits until 11.
  for (double t : {8.5, 10.5}) {
    clock.now = t;
    EXPECT_FALSE(debouncer.poll());
  }
  clock.now = 11.0;
  EXPECT_TRUE(debouncer.poll());
  EXPECT_EQ(fires, (std::vector<double>{5.0, 11.0}));
}

TEST(Debouncer, FailingActionPropagatesAndCountsAsFired) {
  FakeClock clock;
  int calls = 0;
  Debouncer debouncer(
      1.0,
      [&] {
        if (++calls == 1) throw std::runtime_error("boom");
      },
      {clock.function()});
  debouncer.notify();
  clock.now = 1.0;
  try {
    debouncer.poll();
    FAIL() << "the action's error did not propagate";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "boom");
  }
  clock.now = 2.0;
  // fired_for_ was set to 0 before the action threw, so this burst is skipped.
  EXPECT_FALSE(debouncer.poll());
  EXPECT_EQ(calls, 1);

  clock.now = 3.0;
  debouncer.notify();
  clock.now = 4.0;
  EXPECT_TRUE(debouncer.poll());
  EXPECT_EQ(calls, 2);
}

TEST(Debouncer, ReadingEqualToTheFiredOneDoesNotReArm) {
  Harness h(0.0);
  h.notify_at(3.0);
  EXPECT_TRUE(h.poll_at(3.0));
  // The reading equals fired_for_, so poll() treats the burst as already fired.
  h.notify_at(3.0);  // a clock that did not advance
  EXPECT_FALSE(h.poll_at(3.0));
  EXPECT_FALSE(h.poll_at(10.0));
  EXPECT_EQ(h.fires, std::vector<double>{3.0});
}

TEST(Debouncer, FiredBurstIsNotRecheckedAgainstTheClock) {
  Harness h(5.0);
  h.notify_at(0.0);
  ASSERT_TRUE(h.poll_at(5.0));
  int reads = h.clock.reads;
  EXPECT_FALSE(h.poll_at(6.0));
  // A matching fired_for_ returns before clock_() is called.
  EXPECT_EQ(h.clock.reads, reads);
}

TEST(Debouncer, FailingClockPropagatesAndKeepsThePreviousReading) {
  bool fail = false;
  double now = 0.0;
  int fires = 0;
  Debouncer debouncer(
      1.0, [&] { ++fires; },
      {[&] {
        if (fail) throw std::runtime_error("clock broke");
        return now;
      }});
  debouncer.notify();
  fail = true;
  EXPECT_THROW(debouncer.notify(), std::runtime_error);
  // A burst is pending, so poll() reaches its clock read, which throws.
  EXPECT_THROW(debouncer.poll(), std::runtime_error);
  fail = false;
  now = 1.0;  // measured from the reading at 0, not from the failed notify
  EXPECT_TRUE(debouncer.poll());
  EXPECT_EQ(fires, 1);
}

TEST(Debouncer, NotANumberReadingNeverFires) {
  Harness h(0.0);
  // now - NaN is NaN, so the check fails; the reading at 2.0 replaces it.
  h.notify_at(std::numeric_limits<double>::quiet_NaN());
  EXPECT_FALSE(h.poll_at(1.0));
  h.notify_at(2.0);
  EXPECT_TRUE(h.poll_at(2.0));
}

TEST(Debouncer, DefaultClockIsMonotonic) {
  int fires = 0;
  Debouncer debouncer(0.0, [&] { ++fires; });
  debouncer.notify();
  EXPECT_TRUE(debouncer.poll());
  EXPECT_FALSE(debouncer.poll());
  EXPECT_EQ(fires, 1);
}

}  // namespace
}  // namespace kolvex::watch
