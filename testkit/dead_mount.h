// A directory that stopped answering, for tests: a FUSE file system mounted
// over it whose daemon never answers, so that every access under it blocks, as
// under a network mount whose server went away or a FUSE mount whose daemon was
// stopped or hangs.
//
// Two daemons:
// - Daemon::NONE: nobody reads the device (the test holds it and never reads
//   it). The kernel still holds each request in its queue, so a process blocked
//   there can be killed by a signal whose action is to end it.
// - Daemon::TAKES_REQUESTS: a thread of the test answers the kernel's opening
//   request and then reads every request and answers none, as a daemon that
//   took a request and hangs (sshfs or rclone whose server went away). A
//   process blocked on a request that was read cannot be killed: the kernel
//   holds it in an uninterruptible wait until the request is answered or the
//   connection ends, SIGKILL included ("killed but does not exit").
//
// release() (and the destructor) stops the daemon thread, aborts the connection
// by closing the device, so that whatever still waits there fails instead (and
// a killed process ends), and detaches the mount: the directory shows what it
// held before. The test must touch nothing under the directory meanwhile, and
// must release it before the directory is removed; if the test process dies
// first, the kernel aborts the connection with it.
//
// Needs root and /dev/fuse; problem() says why the mount could not be made.
// Not thread-safe: one test thread owns it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "kolvex/core/fs.h"

namespace kolvex::testkit {

class DeadMount {
 public:
  enum class Daemon { NONE, TAKES_REQUESTS };

  explicit DeadMount(std::filesystem::path directory, Daemon daemon = Daemon::NONE);
  ~DeadMount() { release(); }
  DeadMount(const DeadMount&) = delete;
  DeadMount& operator=(const DeadMount&) = delete;

  const std::optional<std::string>& problem() const { return problem_; }

  void release();

 private:
  std::filesystem::path directory_;
  core::UniqueFd device_;
  bool mounted_ = false;
  std::optional<std::string> problem_;
  // The daemon thread, and the pipe whose closing tells it to end.
  std::thread daemon_;
  core::UniqueFd stop_;
};

}  // namespace kolvex::testkit
