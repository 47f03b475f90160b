#include "kolvex/core/error.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <typeinfo>

#include "kolvex/core/thread_annotations.h"

namespace kolvex::core {
namespace {

// The signal number that interrupted the process; 0: not interrupted. One
// atomic serves as both the flag and the signal, so they never disagree.
std::atomic<int> interrupt_number{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free flag");
// Interruptions begun, and whether a signal came while the flag was set.
std::atomic<std::uint64_t> begun{0};
std::atomic<bool> again{false};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "the signal handler needs lock-free counters");
// A byte is written to the pipe at every arrival (write is safe in a signal
// handler); the waiting thread polls the other end.
int arrivals[2] = {-1, -1};
constexpr int NO_PIPE_WAIT_MS = 50;
std::once_flag arrivals_made;

// How many DeferredInterruption live.
std::atomic<int> deferrals{0};
static_assert(std::atomic<int>::is_always_lock_free, "interrupted() reads the deferrals without a lock");

// Held while a deferral begins, and from the moment the last resort begins to
// end the process to its end: a deferral never begins once the process is
// being ended, and nothing else ends it meanwhile. Never destroyed, never
// released by the last resort.
Mutex& ending_mutex() {
  static Mutex* const mutex = new Mutex;
  return *mutex;
}

void make_arrivals() {
  std::call_once(arrivals_made, [] { ::pipe2(arrivals, O_CLOEXEC | O_NONBLOCK); });
}

// Wakes the thread waiting in wait_for_interrupt_signal. A full pipe already
// holds a wake-up.
void wake_waiter() noexcept { [[maybe_unused]] const ssize_t written = ::write(arrivals[1], "!", 1); }

void note_arrival(int number) {
  if (interrupt_number.exchange(number, std::memory_order_relaxed) == 0) {
    begun.fetch_add(1, std::memory_order_relaxed);
  } else {
    again.store(true, std::memory_order_relaxed);
  }
  wake_waiter();
}

void on_interrupt_signal(int number) {
  const int saved_errno = errno;
  note_arrival(number);
  errno = saved_errno;
}

}  // namespace

void install_interrupt_handler() {
  static std::once_flag once;
  std::call_once(once, [] {
    make_arrivals();
    struct sigaction action {};
    action.sa_handler = on_interrupt_signal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART keeps unrelated blocking calls from failing with EINTR; the
    // waiting loops that must notice the flag wake up on their own often enough.
    action.sa_flags = SA_RESTART;
    for (int number : INTERRUPT_SIGNALS) {
      // Ignored from the start (nohup): whoever started the process asked for it.
      struct sigaction inherited {};
      if (sigaction(number, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN) continue;
      sigaction(number, &action, nullptr);
    }
  });
}

bool interrupted() noexcept {
  return interrupt_number.load(std::memory_order_relaxed) != 0 && deferrals.load(std::memory_order_acquire) == 0;
}

void set_interrupted(bool value) noexcept {
  if (value) {
    make_arrivals();
    note_arrival(SIGINT);
    return;
  }
  again.store(false, std::memory_order_relaxed);
  interrupt_number.store(0, std::memory_order_relaxed);
}

int interrupt_signal() noexcept { return interrupt_number.load(std::memory_order_relaxed); }

void check_interrupted() {
  if (interrupted()) throw Interrupted{};
}

DeferredInterruption::DeferredInterruption() {
  make_arrivals();
  MutexLock lock(ending_mutex());
  deferrals.fetch_add(1, std::memory_order_acq_rel);
}

DeferredInterruption::~DeferredInterruption() {
  // The last resort times an interruption in force again from now on.
  if (deferrals.fetch_sub(1, std::memory_order_acq_rel) == 1) wake_waiter();
}

bool interruption_deferred() noexcept { return deferrals.load(std::memory_order_acquire) != 0; }

void end_unless_deferred(void (*end)()) {
  MutexLock lock(ending_mutex());
  if (interruption_deferred()) return;
  end();
}

// The lock is taken for good: `end` never returns.
void end_at_once(void (*end)()) KOLVEX_NO_THREAD_SAFETY_ANALYSIS {
  ending_mutex().lock();
  end();
  std::abort();  // `end` never returns
}

void wait_while_ending() { MutexLock lock(ending_mutex()); }

std::uint64_t interruptions_begun() noexcept { return begun.load(std::memory_order_relaxed); }

bool interrupted_again() noexcept { return again.load(std::memory_order_relaxed); }

void wait_for_interrupt_signal(std::optional<std::chrono::steady_clock::time_point> until) {
  make_arrivals();
  while (true) {
    int timeout_ms = -1;
    if (until) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - std::chrono::steady_clock::now());
      timeout_ms = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
    }
    // Without a pipe (none could be made) the caller looks again soon.
    if (arrivals[0] < 0 && (timeout_ms < 0 || timeout_ms > NO_PIPE_WAIT_MS)) timeout_ms = NO_PIPE_WAIT_MS;
    pollfd arrival{arrivals[0], POLLIN, 0};
    const int ready = ::poll(&arrival, 1, timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready > 0) {
      char drained[64];
      while (::read(arrivals[0], drained, sizeof drained) > 0) {
      }
    }
    return;  // an arrival, or the time passed
  }
}

std::string describe(const std::exception_ptr& error) {
  if (!error) return "";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const Interrupted& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

std::string error_type_name(const std::exception& error) {
  if (const auto* ours = dynamic_cast<const Error*>(&error)) return ours->type_name();
  const char* mangled = typeid(error).name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                    std::free);
  std::string name = status == 0 && demangled ? demangled.get() : mangled;
  if (auto colon = name.rfind("::"); colon != std::string::npos) name = name.substr(colon + 2);
  return name;
}

}  // namespace kolvex::core
