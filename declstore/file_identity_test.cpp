/*
 * Tests timestamp_step_ns and settled_before with hand-made times around a fixed whole second S.
 * The first table checks that a time's step comes from the trailing zeros of its nanoseconds;
 * whole seconds, including the epoch and negative times, get WHOLE_SECONDS_STEP_NS. The second
 * table builds identities that differ only in their two times and checks that a file is settled
 * only when each time is older than the moment by at least its own step.
 */
#include "kolvex/declstore/file_identity.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace kolvex::declstore {
namespace {

constexpr std::int64_t SECOND = 1'000'000'000;
constexpr std::int64_t MILLISECOND = 1'000'000;
// A second of the clock, in nanoseconds since the epoch.
constexpr std::int64_t S = 1'700'000'000 * SECOND;

// Device, inode and size are fixed, since settled_before reads only the two times.
FileIdentity identity_at_times(std::int64_t mtime_ns, std::int64_t ctime_ns) {
  return {.device = 2049, .inode = 77, .size = 12, .mtime_ns = mtime_ns, .ctime_ns = ctime_ns};
}

TEST(FileIdentity, TheStepOfATimeIsTheCoarsestItsDigitsAllow) {
  struct Case {
    std::string name;
    std::int64_t time_ns;
    std::int64_t step_ns;
  };
  // Example: S + 500 ms has a nanosecond part of 500'000'000, which is divisible by 10^8 but not
  // by 10^9, so the step is 100 ms. Negative times are first reduced modulo a second: -1 gives
  // 999'999'999 and step 1, and -10 gives 999'999'990 and step 10.
  const std::vector<Case> cases = {
      {"nanoseconds", S + 123'456'789, 1},
      {"a last digit of zero", S + 123'456'780, 10},
      {"100 ns", S + 123'456'700, 100},
      {"10 ms", S + 10 * MILLISECOND, 10 * MILLISECOND},
      {"half a second", S + 500 * MILLISECOND, 100 * MILLISECOND},
      {"a whole second", S, WHOLE_SECONDS_STEP_NS},
      {"the epoch", 0, WHOLE_SECONDS_STEP_NS},
      {"a whole second before the epoch", -SECOND, WHOLE_SECONDS_STEP_NS},
      {"a nanosecond before the epoch", -1, 1},
      {"ten nanoseconds before the epoch", -10, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(timestamp_step_ns(c.time_ns), c.step_ns);
  }
}

TEST(FileIdentity, AFileIsSettledOnlyWhenBothTimesAreAWholeStepBeforeTheMoment) {
  struct Case {
    std::string name;
    std::int64_t mtime_ns;
    std::int64_t ctime_ns;
    std::int64_t moment_ns;
    bool settled;
  };
  constexpr std::int64_t MOMENT = S + 21 * MILLISECOND;  // a capture that began at S.021
  // Example: the whole-second time S - SECOND has a 2 s step, so it is settled only from S +
  // SECOND on, and at S + SECOND - 1 it falls 1 ns short. For the extremes, the unsigned
  // difference between max and min is 2^64 - 1, which is at least any step, while max against min
  // already fails the first comparison.
  const std::vector<Case> cases = {
      // A file system that keeps nanoseconds stamps a later write no earlier than the moment.
      {"nanoseconds, just before", MOMENT - 1, MOMENT - 1, MOMENT, true},
      {"nanoseconds, long before", S - 3 * SECOND + 7, S - 3 * SECOND + 7, MOMENT, true},
      {"nanoseconds, at the moment", MOMENT + 7, MOMENT + 7, MOMENT + 7, false},
      {"nanoseconds, just after", MOMENT + 1, MOMENT + 1, MOMENT, false},
      {"modification time before, change time after", MOMENT - 1, MOMENT + 1, MOMENT, false},
      {"change time before, modification time after", MOMENT + 1, MOMENT - 1, MOMENT, false},
      // Whole seconds: a write later in the same second keeps S.000000000.
      {"whole seconds, the same second", S, S, MOMENT, false},
      {"whole seconds, within 1 s", S - SECOND, S - SECOND, MOMENT, false},
      {"whole seconds, exactly 1 s", S - SECOND, S - SECOND, S, false},
      {"whole seconds, within 2 s", S - SECOND, S - SECOND, S + SECOND - 1, false},
      {"whole seconds, exactly 2 s", S - 2 * SECOND, S - 2 * SECOND, S, true},
      {"whole seconds, beyond 2 s", S - 2 * SECOND, S - 2 * SECOND, MOMENT, true},
      {"whole seconds, long before", S - 3600 * SECOND, S - 3600 * SECOND, MOMENT, true},
      {"whole-second change time within 2 s", MOMENT - 1, S - SECOND, MOMENT, false},
      {"whole-second modification time within 2 s", S - SECOND, MOMENT - 1, MOMENT, false},
      {"whole-second modification time long before", S - 3600 * SECOND, MOMENT - 1, MOMENT, true},
      // Steps of 10 ms (exFAT) and 100 ns (NTFS).
      {"10 ms, within the step", S + 10 * MILLISECOND, S + 10 * MILLISECOND, S + 15 * MILLISECOND, false},
      {"10 ms, a whole step before", S + 10 * MILLISECOND, S + 10 * MILLISECOND, S + 20 * MILLISECOND, true},
      {"100 ns, within the step", S + 123'456'700, S + 123'456'700, S + 123'456'799, false},
      {"100 ns, a whole step before", S + 123'456'700, S + 123'456'700, S + 123'456'800, true},
      // Whatever a damaged record holds, the comparison does not overflow.
      {"the earliest time", std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::min(),
       std::numeric_limits<std::int64_t>::max(), true},
      {"the latest time", std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max(),
       std::numeric_limits<std::int64_t>::min(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both times come from the same case, so the mixed cases show that one unsettled time is
    // enough to fail.
    EXPECT_EQ(settled_before(identity_at_times(c.mtime_ns, c.ctime_ns), c.moment_ns), c.settled);
  }
}

}  // namespace
}  // namespace kolvex::declstore
