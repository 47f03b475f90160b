// Gives the stop signals (SIGINT, SIGTERM, SIGHUP) that whoever started the
// test process left ignored (a background job of a shell without job control,
// nohup) their default action back, for a test that installs the interruption
// handler and then signals itself: the handler keeps a signal that is ignored
// when it is installed ignored (header-only).
#pragma once

#include <csignal>

#include "kolvex/core/error.h"

namespace kolvex::testkit {

inline void unignore_stop_signals() {
  for (int number : core::INTERRUPT_SIGNALS) {
    struct sigaction current {};
    if (::sigaction(number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) ::signal(number, SIG_DFL);
  }
}

}  // namespace kolvex::testkit
