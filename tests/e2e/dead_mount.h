// A directory that stopped answering, for whole-command tests: a FUSE file
// system mounted over it whose daemon never answers (the test holds the
// device and never reads it), so that every access under it blocks, as under a
// network mount whose server went away or a FUSE mount whose daemon was
// stopped. A process blocked there can still be killed by a signal whose action
// is to end it.
//
// release() (and the destructor) aborts the connection by closing the device,
// so that whatever still waits there fails instead, and detaches the mount: the
// directory shows what it held before. The test must touch nothing under the
// directory meanwhile, and must release it before the directory is removed; if
// the test process dies first, the kernel aborts the connection with it.
//
// Needs root and /dev/fuse; problem() says why the mount could not be made.
// Not thread-safe: one test thread owns it.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace kolvex::e2e {

class DeadMount {
 public:
  explicit DeadMount(std::filesystem::path directory) : directory_(std::move(directory)) {
    fd_ = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd_ < 0) {
      problem_ = std::string("cannot open /dev/fuse: ") + std::strerror(errno);
      return;
    }
    const std::string options = "fd=" + std::to_string(fd_) + ",rootmode=40000,user_id=0,group_id=0";
    if (::mount("kolvex-dead-mount", directory_.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      problem_ = "cannot mount a FUSE file system on " + directory_.string() + ": " + std::strerror(errno);
      ::close(std::exchange(fd_, -1));
      return;
    }
    mounted_ = true;
  }
  ~DeadMount() { release(); }
  DeadMount(const DeadMount&) = delete;
  DeadMount& operator=(const DeadMount&) = delete;

  const std::optional<std::string>& problem() const { return problem_; }

  void release() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));  // the last descriptor: the connection is aborted
    if (mounted_) {
      ::umount2(directory_.c_str(), MNT_DETACH);
      mounted_ = false;
    }
  }

 private:
  std::filesystem::path directory_;
  int fd_ = -1;
  bool mounted_ = false;
  std::optional<std::string> problem_;
};

}  // namespace kolvex::e2e
