/*
 * Reads the coarse real-time clock and waits, in 1 ms sleeps, until it has passed a file's
 * status-change time. Both times are taken as seconds times 10^9 plus nanoseconds.
 */
#include "kolvex/testkit/file_times.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "kolvex/core/fs.h"

namespace kolvex::testkit {

std::int64_t coarse_clock_ns() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void wait_until_clock_passes(const std::filesystem::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) throw core::os_error(errno, path);
  const std::int64_t changed = static_cast<std::int64_t>(status.st_ctim.tv_sec) * 1000000000 + status.st_ctim.tv_nsec;
  while (coarse_clock_ns() <= changed) ::usleep(1000);
}

}  // namespace kolvex::testkit
