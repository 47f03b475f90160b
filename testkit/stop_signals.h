// Gives the stop signals (SIGINT, SIGTERM, SIGHUP) that whoever started the
// test process left ignored (a background job of a shell without job control,
// nohup) their default action back, for a test that installs the interruption
// handler and then signals itself: the handler keeps a signal that is ignored
// when it is installed ignored (header-only). And waits, for a test that
// signals itself right after arming the last resort, until the watchdog
// thread sleeps in its wait for a signal.
#pragma once

#include <csignal>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "kolvex/core/error.h"

namespace kolvex::testkit {

inline void unignore_stop_signals() {
  for (int number : core::INTERRUPT_SIGNALS) {
    struct sigaction current {};
    if (::sigaction(number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) ::signal(number, SIG_DFL);
  }
}

// Returns once a thread of this process that takes SIGINT (the last resort's
// watchdog: every other thread blocks it) sleeps in the kernel. A signal sent
// before then is taken all the same, except under ThreadSanitizer, which
// stands between the kernel and the handler and loses a signal that reaches a
// thread it has only just started (seen: the handler never ran).
inline void wait_until_a_thread_waits_for_sigint() {
  const std::uint64_t sigint_bit = std::uint64_t{1} << (SIGINT - 1);
  for (;;) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream status(task.path() / "status");
      bool sleeping = false;
      bool takes_sigint = false;
      for (std::string line; std::getline(status, line);) {
        std::istringstream fields(line);
        std::string key;
        std::string value;
        fields >> key >> value;
        if (key == "State:") sleeping = value == "S";
        if (key == "SigBlk:") takes_sigint = (std::stoull(value, nullptr, 16) & sigint_bit) == 0;
      }
      if (sleeping && takes_sigint) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace kolvex::testkit
