#include "kolvex/testkit/dead_mount.h"

#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace kolvex::testkit {
namespace {

// Room for any request the kernel sends (it refuses smaller reads).
constexpr std::size_t REQUEST_BUFFER = 1 << 20;
// What the daemon tells the kernel it writes at most in one request.
constexpr std::uint32_t MAX_WRITE = 4096;

// Answers the kernel's opening request, so that the file system is ready.
void answer_init(int device, const fuse_in_header& request) {
  struct {
    fuse_out_header header;
    fuse_init_out init;
  } reply{};
  reply.header.len = sizeof reply;
  reply.header.unique = request.unique;
  reply.init.major = FUSE_KERNEL_VERSION;
  reply.init.minor = FUSE_KERNEL_MINOR_VERSION;
  reply.init.max_readahead = MAX_WRITE;
  reply.init.max_write = MAX_WRITE;
  [[maybe_unused]] const ssize_t written = ::write(device, &reply, sizeof reply);
}

// Reads every request, answers the opening one and no other, until `stop`
// reports its end closed.
void take_requests(int device, int stop) {
  std::vector<char> buffer(REQUEST_BUFFER);
  for (;;) {
    pollfd watched[2] = {{device, POLLIN, 0}, {stop, POLLIN, 0}};
    if (::poll(watched, 2, -1) < 0) continue;  // EINTR
    if (watched[1].revents != 0) return;
    if (watched[0].revents & (POLLERR | POLLHUP)) return;
    const ssize_t got = ::read(device, buffer.data(), buffer.size());
    if (got < static_cast<ssize_t>(sizeof(fuse_in_header))) continue;  // EAGAIN: a request withdrawn meanwhile
    fuse_in_header request;
    std::memcpy(&request, buffer.data(), sizeof request);
    if (request.opcode == FUSE_INIT) answer_init(device, request);
  }
}

}  // namespace

DeadMount::DeadMount(std::filesystem::path directory, Daemon daemon) : directory_(std::move(directory)) {
  device_ = core::UniqueFd(::open("/dev/fuse", O_RDWR | O_CLOEXEC));
  if (!device_) {
    problem_ = std::string("cannot open /dev/fuse: ") + std::strerror(errno);
    return;
  }
  const std::string options = "fd=" + std::to_string(device_.get()) + ",rootmode=40000,user_id=0,group_id=0";
  if (::mount("kolvex-dead-mount", directory_.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    problem_ = "cannot mount a FUSE file system on " + directory_.string() + ": " + std::strerror(errno);
    device_ = core::UniqueFd();
    return;
  }
  mounted_ = true;
  if (daemon == Daemon::NONE) return;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    problem_ = std::string("cannot make a pipe: ") + std::strerror(errno);
    release();
    return;
  }
  core::UniqueFd stop_read(ends[0]);
  stop_ = core::UniqueFd(ends[1]);
  // A request withdrawn between the poll and the read must not block the daemon.
  ::fcntl(device_.get(), F_SETFL, ::fcntl(device_.get(), F_GETFL) | O_NONBLOCK);
  daemon_ = std::thread([device = device_.get(), stop = std::move(stop_read)] { take_requests(device, stop.get()); });
}

void DeadMount::release() {
  stop_ = core::UniqueFd();  // the daemon sees the pipe's end
  if (daemon_.joinable()) daemon_.join();
  device_ = core::UniqueFd();  // the last descriptor: the connection is aborted
  if (mounted_) {
    ::umount2(directory_.c_str(), MNT_DETACH);
    mounted_ = false;
  }
}

}  // namespace kolvex::testkit
