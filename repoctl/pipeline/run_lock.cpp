/*
 * Takes the per-slug run lock: the constructor creates the lock directory and file, take_existing
 * only opens a file that is already there, and both then call take, which retries a non-blocking
 * flock until it is granted, announcing the wait once and checking for interruption between
 * attempts.
 */
#include "kolvex/repoctl/pipeline/run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "kolvex/core/error.h"
#include "kolvex/platform/registry_error.h"

namespace kolvex::pipeline {
namespace {

// How often a waiting run looks at the interruption flag.
constexpr auto LOCK_POLL_INTERVAL = std::chrono::milliseconds(50);

}  // namespace

std::filesystem::path run_lock_path(const std::filesystem::path& data_dir, std::string_view slug) {
  return data_dir / "locks" / (std::string(slug) + ".lock");
}

RunLock::RunLock(const std::filesystem::path& data_dir, std::string_view slug, core::Diagnostics& diagnostics) {
  std::filesystem::path path = run_lock_path(data_dir, slug);
  platform::create_lock_directory(path.parent_path());
  // O_NOFOLLOW refuses a symbolic link at the lock path; O_CLOEXEC keeps processes started by the
  // run from inheriting the descriptor.
  fd_ = core::UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd_) throw platform::lock_file_failure(path, errno);
  take(path, slug, diagnostics);
}

std::optional<RunLock> RunLock::take_existing(const std::filesystem::path& data_dir, std::string_view slug,
                                              core::Diagnostics& diagnostics) {
  const std::filesystem::path path = run_lock_path(data_dir, slug);
  RunLock lock;
  // Without O_CREAT a missing file makes open fail, and any failure to open gives none rather than
  // an error.
  lock.fd_ = core::UniqueFd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  if (!lock.fd_) return std::nullopt;
  lock.take(path, slug, diagnostics);
  return lock;
}

void RunLock::take(const std::filesystem::path& path, std::string_view slug, core::Diagnostics& diagnostics) {
  // Non-blocking attempts, so that Ctrl+C can end the wait.
  bool announced = false;
  while (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
    // EINTR is retried like contention; any other errno throws.
    if (errno != EWOULDBLOCK && errno != EINTR) throw platform::lock_file_failure(path, errno);
    // The message is printed once, and only when another holder blocks, not after an interrupted
    // call.
    if (!announced && errno == EWOULDBLOCK) {
      diagnostics.line("kolvex: waiting for another run of " + std::string(slug) + " to finish (lock " + path.string() +
                       ")");
      announced = true;
    }
    core::check_interrupted();
    std::this_thread::sleep_for(LOCK_POLL_INTERVAL);
  }
  // Registered only once the lock is held.
  last_resort_ = core::LastResortEntry::held_lock(fd_.get());
}

RunLock::~RunLock() {
  // Unlocks only when a descriptor is held.
  if (fd_) ::flock(fd_.get(), LOCK_UN);
}

}  // namespace kolvex::pipeline
