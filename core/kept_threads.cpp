#include "kolvex/core/kept_threads.h"

#include <memory>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace kolvex::core {
namespace {

// One kept thread: the task it runs or is given next, and what to do once it
// waits for a task again after that one.
struct Kept {
  std::condition_variable given;
  std::function<void()> task;  // set by the giver, under the pool's mutex
  std::function<void()> then;
};

// The kept threads that wait for a task. Never destroyed: the threads wait for
// a task until the process ends, and a thread still running at exit must not
// meet a destroyed pool.
class Pool {
 public:
  // Runs `task` on a waiting thread, or a new one, and then `then` once that
  // thread waits again: a caller told by `then` that the task ended finds the
  // thread waiting for its next task.
  void run(std::function<void()> task, std::function<void()> then) {
    {
      MutexLock lock(mutex_);
      if (!idle_.empty()) {
        Kept* kept = idle_.back();
        idle_.pop_back();
        kept->task = std::move(task);
        kept->then = std::move(then);
        kept->given.notify_one();
        return;
      }
    }
    start(std::move(task), std::move(then), 0);
  }

  void keep(std::size_t count) {
    std::size_t missing = 0;
    {
      MutexLock lock(mutex_);
      missing = count > idle_.size() + starting_ ? count - idle_.size() - starting_ : 0;
      starting_ += missing;
    }
    // The caller makes one; that one makes the others.
    if (missing != 0) start_kept(missing);
  }

 private:
  // `count` new threads that wait for a task, counted in starting_ until they do.
  // A thread that cannot be made is left out of the count: tasks start threads
  // of their own later, or fail then.
  void start_kept(std::size_t count) noexcept {
    try {
      start(nullptr, nullptr, count);
    } catch (const std::system_error&) {
      MutexLock lock(mutex_);
      starting_ -= count;
    }
  }

  // A new thread that runs `task` first, if any, then waits for the next.
  void start(std::function<void()> task, std::function<void()> then, std::size_t kept_count) {
    auto kept = std::make_unique<Kept>();
    kept->task = std::move(task);
    kept->then = std::move(then);
    std::thread([this, kept = kept.get(), kept_count] { loop(kept, kept_count); }).detach();
    (void)kept.release();  // owned by its thread from now on
  }

  // `kept_count`: the thread is one of that many threads that keep_threads wants
  // made, and makes the others.
  [[noreturn]] void loop(Kept* kept, std::size_t kept_count) {
    if (kept_count > 1) start_kept(kept_count - 1);
    MutexLock lock(mutex_);
    if (kept_count != 0) --starting_;
    while (true) {
      std::function<void()> then;
      if (kept->task) {
        std::function<void()> task = std::move(kept->task);
        kept->task = nullptr;
        then = std::move(kept->then);
        kept->then = nullptr;
        lock.unlock();
        task();
        task = nullptr;  // what it holds goes before the thread is offered again
        lock.lock();
      }
      idle_.push_back(kept);
      if (then) {
        lock.unlock();
        then();
        then = nullptr;
        lock.lock();
      }
      while (!kept->task) kept->given.wait(lock.native());
    }
  }

  Mutex mutex_;
  std::vector<Kept*> idle_ KOLVEX_GUARDED_BY(mutex_);
  std::size_t starting_ KOLVEX_GUARDED_BY(mutex_) = 0;  // started by keep, not yet waiting
};

Pool& pool() {
  static Pool* const kept = new Pool;  // never destroyed, see Pool
  return *kept;
}

}  // namespace

TaskGroup::~TaskGroup() { wait(); }

void TaskGroup::start(std::function<void()> task) {
  {
    MutexLock lock(mutex_);
    ++running_;
  }
  try {
    pool().run(std::move(task), [this] {
      MutexLock lock(mutex_);
      // The group may be destroyed as soon as the lock is let go: nothing of it is
      // touched afterwards.
      if (--running_ == 0) done_.notify_all();
    });
  } catch (...) {
    MutexLock lock(mutex_);
    --running_;
    throw;
  }
}

void TaskGroup::wait() {
  MutexLock lock(mutex_);
  while (running_ != 0) done_.wait(lock.native());
}

void keep_threads(std::size_t count) { pool().keep(count); }

}  // namespace kolvex::core
