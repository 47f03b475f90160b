#include "kolvex/core/error.h"

#include <cxxabi.h>
#include <semaphore.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <typeinfo>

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
// Posted by every arrival; sem_post is safe in a signal handler.
sem_t arrivals;
std::once_flag arrivals_made;

void make_arrivals() {
  std::call_once(arrivals_made, [] { sem_init(&arrivals, 0, 0); });
}

void note_arrival(int number) {
  if (interrupt_number.exchange(number, std::memory_order_relaxed) == 0) {
    begun.fetch_add(1, std::memory_order_relaxed);
  } else {
    again.store(true, std::memory_order_relaxed);
  }
  sem_post(&arrivals);
}

extern "C" void on_interrupt_signal(int number) {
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
    for (int number : INTERRUPT_SIGNALS) sigaction(number, &action, nullptr);
  });
}

bool interrupted() noexcept { return interrupt_number.load(std::memory_order_relaxed) != 0; }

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

std::uint64_t interruptions_begun() noexcept { return begun.load(std::memory_order_relaxed); }

bool interrupted_again() noexcept { return again.load(std::memory_order_relaxed); }

void wait_for_interrupt_signal(std::optional<std::chrono::steady_clock::time_point> until) {
  make_arrivals();
  while (true) {
    int result = 0;
    if (!until) {
      result = sem_wait(&arrivals);
    } else {
      const auto since_epoch = until->time_since_epoch();
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
      const timespec at{static_cast<time_t>(seconds.count()),
                        static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds)
                                              .count())};
      result = sem_clockwait(&arrivals, CLOCK_MONOTONIC, &at);
    }
    if (result == 0 || errno != EINTR) return;  // an arrival, or the time passed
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
