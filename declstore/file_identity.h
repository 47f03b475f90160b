// What the file system says of a file, and when a file that still says so can
// be taken for unchanged.
//
// A FileIdentity (device, inode, size, modification and change times) tells a
// file that was written, replaced or touched apart from one that was not, with
// one exception: a write made in the same step of the file system's clock as
// the one before it leaves the times as they were. A file system keeps times in
// steps of its own: nanoseconds on most, 100 ns or 10 ms on some, whole seconds
// on others (ext4 with 128-byte inodes, ext3, HFS+, 2 s on FAT). So a file is
// settled at a moment only when both its times are older than that moment by at
// least their step (the rule git uses for racily clean entries): then no write
// at or after the moment can have left them as they are. The step of a time is
// told from the time itself (timestamp_step_ns). settled_before decides this for
// every identity a run keeps for the next: the capture record, the index
// listing and git's kept answers.
//
// Thread-safety: no state; any thread.
#pragma once

#include <sys/stat.h>

#include <cstdint>

namespace kolvex::declstore {

// What the file system said of a file: enough to tell that it was not written,
// replaced or touched.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;

  bool operator==(const FileIdentity&) const = default;
};

FileIdentity identity_of(const struct stat& status);

// Now on the coarse real-time clock, the one that stamps written files, in
// nanoseconds since the epoch: a file written from now on gets times no earlier.
std::int64_t coarse_now_ns();

// Times in whole seconds may come from a file system that keeps two (FAT).
inline constexpr std::int64_t WHOLE_SECONDS_STEP_NS = 2'000'000'000;

// The longest step of the file system's clock that could have given `time_ns`
// (nanoseconds since the epoch): WHOLE_SECONDS_STEP_NS for a time in whole
// seconds, else the largest power of ten that divides its nanoseconds (1 for
// most times of a file system that keeps nanoseconds).
std::int64_t timestamp_step_ns(std::int64_t time_ns);

// Whether a file that shows `identity` cannot have been written at or after
// `moment_ns` (a reading of coarse_now_ns) without changing it: each of its
// times, plus its step, is no later than the moment.
bool settled_before(const FileIdentity& identity, std::int64_t moment_ns);

}  // namespace kolvex::declstore
