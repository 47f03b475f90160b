// An exclusive per-slug lock that keeps two runs of one slug from interleaving.
//
// The lock is an advisory flock(2) on "<data_dir>/locks/<slug>.lock", held from
// construction to destruction. A second holder of the same slug, in this or any
// other process, waits until the first releases it; the kernel releases it when a
// process dies, so a crashed run never leaves a stale lock. A holder that has to
// wait says so first, with one line to the caller's diagnostics sink:
//   kolvex: waiting for another run of <slug> to finish (lock <path>)
// so that a run stuck behind another does not look like a hang. While it waits,
// a Ctrl+C ends the wait with core::Interrupted. A lock directory or lock file
// that cannot be made, opened or locked raises platform::RegistryError. Taken by
// index runs and by forget. The last resort of an interruption releases a lock
// still held (core/last_resort.h).
//
// Thread-safety: a RunLock belongs to one thread; two RunLocks of one slug in
// one process exclude each other like two processes do.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "kolvex/core/diagnostics.h"
#include "kolvex/core/fs.h"
#include "kolvex/core/last_resort.h"

namespace kolvex::pipeline {

// The file of the lock of `slug`.
std::filesystem::path run_lock_path(const std::filesystem::path& data_dir, std::string_view slug);

class RunLock {
 public:
  RunLock(const std::filesystem::path& data_dir, std::string_view slug, core::Diagnostics& diagnostics);
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;
  ~RunLock();

  // The lock of `slug` taken through its lock file when that exists already (a
  // slug indexed before), creating nothing; none when there is no such file or
  // it cannot be opened, and then the constructor is the way to take it. Waits
  // as the constructor does.
  static std::optional<RunLock> take_existing(const std::filesystem::path& data_dir, std::string_view slug,
                                              core::Diagnostics& diagnostics);

  RunLock(RunLock&& other) noexcept = default;

 private:
  RunLock() = default;
  // Takes the lock of the open lock file at `path`, waiting for another holder.
  void take(const std::filesystem::path& path, std::string_view slug, core::Diagnostics& diagnostics);

  core::UniqueFd fd_;
  core::LastResortEntry last_resort_;  // released by the last resort while held; after fd_, so dropped first
};

}  // namespace kolvex::pipeline
