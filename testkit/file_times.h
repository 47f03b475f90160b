// Waiting for the clock that stamps written files, for tests of what a run may
// trust of a file it saw before: a file's status is trusted only once that
// clock has passed the file's change time.
//
// Thread-safety: no state; any thread.
#pragma once

#include <cstdint>
#include <filesystem>

namespace kolvex::testkit {

// Now on the coarse real-time clock, in nanoseconds since the epoch.
std::int64_t coarse_clock_ns();

// Waits until the coarse real-time clock has passed the change time of `path`
// (the link itself when it is a symbolic link). Throws core::OsError when the
// path cannot be examined.
void wait_until_clock_passes(const std::filesystem::path& path);

}  // namespace kolvex::testkit
