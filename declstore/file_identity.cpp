#include "kolvex/declstore/file_identity.h"

#include <time.h>

namespace kolvex::declstore {
namespace {

constexpr std::int64_t NS_PER_SECOND = 1'000'000'000;

// Whether a write stamped `time_ns` was made before `moment_ns`: a file system
// keeping steps of `step` stamps a write with the start of the step it falls in,
// so the write lies in [time, time + step), before the moment once the whole
// step does. Compared without overflow, whatever a kept record holds.
bool stamped_before(std::int64_t time_ns, std::int64_t moment_ns) {
  if (time_ns >= moment_ns) return false;
  const std::uint64_t older_by = static_cast<std::uint64_t>(moment_ns) - static_cast<std::uint64_t>(time_ns);
  return older_by >= static_cast<std::uint64_t>(timestamp_step_ns(time_ns));
}

}  // namespace

FileIdentity identity_of(const struct stat& status) {
  return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
          static_cast<std::int64_t>(status.st_size),
          static_cast<std::int64_t>(status.st_mtim.tv_sec) * NS_PER_SECOND + status.st_mtim.tv_nsec,
          static_cast<std::int64_t>(status.st_ctim.tv_sec) * NS_PER_SECOND + status.st_ctim.tv_nsec};
}

std::int64_t coarse_now_ns() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return static_cast<std::int64_t>(now.tv_sec) * NS_PER_SECOND + now.tv_nsec;
}

std::int64_t timestamp_step_ns(std::int64_t time_ns) {
  std::int64_t fraction = time_ns % NS_PER_SECOND;
  if (fraction < 0) fraction += NS_PER_SECOND;
  if (fraction == 0) return WHOLE_SECONDS_STEP_NS;
  std::int64_t step = 1;
  while (fraction % (step * 10) == 0) step *= 10;
  return step;
}

bool settled_before(const FileIdentity& identity, std::int64_t moment_ns) {
  return stamped_before(identity.mtime_ns, moment_ns) && stamped_before(identity.ctime_ns, moment_ns);
}

}  // namespace kolvex::declstore
