// Threads kept for the life of the process, for work that would otherwise start
// threads of its own every time.
//
// Starting a thread maps its stack, and while other threads of the process fault
// pages in (a database read, a file copied, results built) that waits for them:
// about a millisecond a thread on a busy index run, which starts a pool of one
// thread per core for capture, for the build and for revalidation. A kept thread
// that ends a task waits for the next one instead of ending.
//
// A TaskGroup runs each task it is given at once, on a waiting kept thread or on
// a new one (kept afterwards), never queued behind another task: tasks may wait
// for each other. wait() returns once every task started has returned; so does
// the destructor. Tasks must not throw.
//
// keep_threads(n) starts kept threads until n wait, so that a caller can have
// them made while the process is still quiet.
//
// Thread-safety: any thread may start tasks and keep threads; a TaskGroup is
// used by one thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>

#include "kolvex/core/thread_annotations.h"

namespace kolvex::core {

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup();  // waits for the tasks started
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs `task` on a kept thread. Throws std::system_error when no thread can be
  // had; the tasks started before still run.
  void start(std::function<void()> task);
  // Returns once every task started has returned.
  void wait();

 private:
  Mutex mutex_;
  std::condition_variable done_;
  std::size_t running_ KOLVEX_GUARDED_BY(mutex_) = 0;
};

// Starts kept threads until at least `count` wait for a task.
void keep_threads(std::size_t count);

}  // namespace kolvex::core
