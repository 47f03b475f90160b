// A bind mount for whole-command tests: the directory `source` is also seen
// at `target` (an existing directory), by this process and the programs it
// starts afterwards. The process first moves to a mount namespace of its own
// whose mounts do not propagate back, so that the mount never shows outside
// it and goes with the process whatever happens to the test. release() (and
// the destructor) detaches it; the test must release it before the directories
// are removed.
//
// Needs the right to make mount namespaces (CAP_SYS_ADMIN); problem() says why
// the mount could not be made. Not thread-safe: programs started from the
// thread that made it see it.
#pragma once

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace kolvex::e2e {

class BindMount {
 public:
  BindMount(const std::filesystem::path& source, std::filesystem::path target) : target_(std::move(target)) {
    if (::unshare(CLONE_NEWNS) != 0) {
      problem_ = std::string("cannot make a mount namespace: ") + std::strerror(errno);
      return;
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      problem_ = std::string("cannot make the mounts private: ") + std::strerror(errno);
      return;
    }
    if (::mount(source.c_str(), target_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      problem_ = "cannot bind " + source.string() + " to " + target_.string() + ": " + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~BindMount() { release(); }
  BindMount(const BindMount&) = delete;
  BindMount& operator=(const BindMount&) = delete;

  const std::optional<std::string>& problem() const { return problem_; }

  void release() {
    if (mounted_) ::umount2(target_.c_str(), MNT_DETACH);
    mounted_ = false;
  }

 private:
  std::filesystem::path target_;
  bool mounted_ = false;
  std::optional<std::string> problem_;
};

}  // namespace kolvex::e2e
