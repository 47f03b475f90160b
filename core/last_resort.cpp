#include "kolvex/core/last_resort.h"

#include <sys/file.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "kolvex/core/error.h"
#include "kolvex/core/thread_annotations.h"

namespace kolvex::core {
namespace {

using Clock = std::chrono::steady_clock;

// How long the removal of a directory that is not gone yet pauses before it tries again.
constexpr std::chrono::milliseconds REMOVAL_RETRY_PAUSE{5};

struct ProcessGroup {
  pid_t group;
};
struct HeldLock {
  int fd;
};
using Entry = std::variant<std::filesystem::path, ProcessGroup, HeldLock>;

// Never destroyed: entries may be dropped by destructors that run while the
// process exits.
struct Registry {
  Mutex mutex;
  std::uint64_t next_id KOLVEX_GUARDED_BY(mutex) = 1;
  std::map<std::uint64_t, Entry> entries KOLVEX_GUARDED_BY(mutex);
};

Registry& registry() {
  static Registry* const instance = new Registry;
  return *instance;
}

std::uint64_t add(Entry entry) {
  Registry& r = registry();
  MutexLock lock(r.mutex);
  const std::uint64_t id = r.next_id++;
  r.entries.emplace(id, std::move(entry));
  return id;
}

// The name a directory is moved to before its removal: the same name with an
// ending, which the start-of-run sweep (core/scratch_sweep.h) still takes for
// a leftover of the same prefix.
std::filesystem::path ended_name(const std::filesystem::path& directory) {
  std::filesystem::path ended = directory;
  ended += ENDED_SCRATCH_SUFFIX;
  return ended;
}

// Removes the directories until `until`. Each is first moved aside within its
// parent: a thread of this process that still writes into it by its path (an
// SQLite connection making its journal) then writes nowhere, and the removal
// is not undone by files that appear meanwhile. What still appears is removed
// again, until the tree is gone or the time is up.
void remove_directories(const std::vector<std::filesystem::path>& directories, Clock::time_point until) {
  std::vector<std::filesystem::path> left;
  for (const std::filesystem::path& directory : directories) {
    const std::filesystem::path ended = ended_name(directory);
    std::error_code moved;
    std::filesystem::rename(directory, ended, moved);
    left.push_back(moved ? directory : ended);
  }
  while (!left.empty()) {
    std::vector<std::filesystem::path> still;
    for (const std::filesystem::path& directory : left) {
      std::error_code ignored;
      std::filesystem::remove_all(directory, ignored);
      if (std::filesystem::exists(std::filesystem::symlink_status(directory, ignored))) still.push_back(directory);
    }
    left = std::move(still);
    if (left.empty() || Clock::now() >= until) return;
    std::this_thread::sleep_for(REMOVAL_RETRY_PAUSE);
  }
}

// Removes the directories on a thread of its own, for at most SCRATCH_REMOVAL_WAIT.
void remove_directories_for_a_while(std::vector<std::filesystem::path> directories) {
  if (directories.empty()) return;
  const Clock::time_point until = Clock::now() + SCRATCH_REMOVAL_WAIT;
  std::packaged_task<void()> removal(
      [directories = std::move(directories), until] { remove_directories(directories, until); });
  std::future<void> removed = removal.get_future();
  try {
    std::thread(std::move(removal)).detach();
  } catch (const std::system_error&) {
    return;  // no thread to be had: the next run's sweep removes them
  }
  removed.wait_until(until);
}

[[noreturn]] void raise_with_default_action(int number) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(number, &action, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, number);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(number);
  ::_exit(128 + number);
}

// Ends the process as the header describes; called with the ending lock held
// (core/error.h), which it never releases.
[[noreturn]] void end_process() {
  const int number = interrupt_signal() != 0 ? interrupt_signal() : SIGINT;
  std::vector<Entry> entries;
  {
    Registry& r = registry();
    MutexLock lock(r.mutex);
    for (const auto& [id, entry] : r.entries) entries.push_back(entry);
  }
  std::vector<std::filesystem::path> directories;
  for (const Entry& entry : entries) {
    if (const auto* group = std::get_if<ProcessGroup>(&entry)) ::kill(-group->group, SIGKILL);
    if (const auto* directory = std::get_if<std::filesystem::path>(&entry)) directories.push_back(*directory);
  }
  remove_directories_for_a_while(std::move(directories));
  // Last, so that no run of the same slug starts while this one still works.
  for (const Entry& entry : entries) {
    if (const auto* held = std::get_if<HeldLock>(&entry)) ::flock(held->fd, LOCK_UN);
  }
  raise_with_default_action(number);
}

// Keeps the process from exiting while the last resort ends it.
void wait_for_the_last_resort() { wait_while_ending(); }

sigset_t interrupt_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int number : INTERRUPT_SIGNALS) sigaddset(&set, number);
  return set;
}

// The watchdog: waits for an interruption and ends the process once it has
// been in force for `after`, or at once on a second signal. While the
// interruption is deferred only a second signal ends it; its time starts
// again when the deferral ends.
void watch_interruptions(std::chrono::milliseconds after) {
  const sigset_t signals = interrupt_signal_set();
  ::pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
  std::uint64_t watched = 0;  // none: interruptions are counted from 1
  Clock::time_point deadline;
  while (true) {
    if (interrupt_signal() == 0) {
      wait_for_interrupt_signal(std::nullopt);
      continue;
    }
    if (interrupted_again()) end_at_once(end_process);
    if (interruption_deferred()) {
      watched = 0;
      wait_for_interrupt_signal(std::nullopt);
      continue;
    }
    const std::uint64_t current = interruptions_begun();
    if (current != watched) {
      watched = current;
      deadline = Clock::now() + after;
    }
    if (Clock::now() >= deadline) end_unless_deferred(end_process);
    wait_for_interrupt_signal(deadline);
  }
}

}  // namespace

void arm_last_resort(std::chrono::milliseconds after) {
  install_interrupt_handler();
  static std::once_flag once;
  std::call_once(once, [after] {
    registry();
    // A program that returns from main while the last resort ends it waits.
    std::atexit(wait_for_the_last_resort);
    const sigset_t signals = interrupt_signal_set();
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread(watch_interruptions, after).detach();
  });
}

void end_by_signal(int number) {
  wait_while_ending();
  raise_with_default_action(number);
}

LastResortEntry LastResortEntry::scratch_directory(const std::filesystem::path& path) {
  return LastResortEntry(add(path));
}

LastResortEntry LastResortEntry::process_group(pid_t group) { return LastResortEntry(add(ProcessGroup{group})); }

LastResortEntry LastResortEntry::held_lock(int fd) { return LastResortEntry(add(HeldLock{fd})); }

LastResortEntry::LastResortEntry(LastResortEntry&& other) noexcept : id_(std::exchange(other.id_, 0)) {}

LastResortEntry& LastResortEntry::operator=(LastResortEntry&& other) noexcept {
  if (this != &other) {
    reset();
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

LastResortEntry::~LastResortEntry() { reset(); }

void LastResortEntry::reset() noexcept {
  if (id_ == 0) return;
  Registry& r = registry();
  MutexLock lock(r.mutex);
  r.entries.erase(std::exchange(id_, 0));
}

}  // namespace kolvex::core
