// Work on many independent items at once, in no order.
//
// parallel_for(count, options, work) calls work(i, worker) once for every i in
// [0, count) on up to `options.workers` threads and returns once every call has
// returned. The calling thread works too, as worker 0; the others are kept
// threads (kept_threads.h), each with a number in [1, workers) so that it can keep
// state of its own in a slot the caller owns. Items are claimed `options.grain` at
// a time from one atomic counter: there is no lock and no hand-over per item, so
// items that take a microsecond (a file's status asked) are worth spreading. A
// caller that needs the results in order stores each in a slot of its own and
// reads them once the call has returned; where results must be consumed while
// later items are still worked on, ordered_parallel does that.
//
// Errors behave as in a plain loop `for i: work(i)`: the exception raised for the
// lowest item is rethrown, and items after it may or may not have been worked on;
// every item before it has been. Ctrl+C stops the claiming: the call then raises
// Interrupted once the items under way have returned.
//
// With one worker (or one item) everything runs on the calling thread in item
// order, with no thread started.
//
// Thread-safety: work runs concurrently on several threads and must only touch
// shared state that is safe for that.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <system_error>

#include "kolvex/core/error.h"
#include "kolvex/core/kept_threads.h"
#include "kolvex/core/ordered_parallel.h"
#include "kolvex/core/thread_annotations.h"

namespace kolvex::core {

template <typename Work>
void parallel_for(std::size_t count, const ParallelOptions& options, Work&& work) {
  const unsigned workers = options.workers == 0 ? default_worker_count() : options.workers;
  if (workers <= 1 || count <= 1) {
    for (std::size_t i = 0; i < count; ++i) {
      check_interrupted();
      work(i, 0u);
    }
    return;
  }
  const std::size_t grain = std::max<std::size_t>(options.grain, 1);

  std::atomic<std::size_t> next{0};
  // Items from here on are not worked on: the lowest item that failed, or
  // `count` while none has. Only ever lowered.
  std::atomic<std::size_t> limit{count};
  Mutex mutex;  // guards failure and failed_item
  std::exception_ptr failure;
  std::size_t failed_item = count;

  auto worker_loop = [&](unsigned worker) noexcept {
    while (!interrupted()) {
      const std::size_t first = next.fetch_add(grain, std::memory_order_relaxed);
      if (first >= limit.load(std::memory_order_relaxed)) return;
      const std::size_t end = std::min(first + grain, count);
      for (std::size_t i = first; i < end && i < limit.load(std::memory_order_relaxed); ++i) {
        try {
          work(i, worker);
        } catch (...) {
          MutexLock lock(mutex);
          if (i < failed_item) {
            failed_item = i;
            failure = std::current_exception();
          }
          std::size_t seen = limit.load(std::memory_order_relaxed);
          while (i < seen && !limit.compare_exchange_weak(seen, i, std::memory_order_relaxed)) {
          }
          return;
        }
      }
    }
  };

  {
    TaskGroup helpers;
    const std::size_t helping = std::min<std::size_t>(workers, (count + grain - 1) / grain);
    for (unsigned worker = 1; worker < helping; ++worker) {
      try {
        helpers.start([&worker_loop, worker] { worker_loop(worker); });
      } catch (const std::system_error&) {
        break;  // fewer threads: the ones running take every item
      }
    }
    worker_loop(0);
  }  // every helper returned
  MutexLock lock(mutex);
  if (failure) std::rethrow_exception(failure);
  check_interrupted();
}

}  // namespace kolvex::core
