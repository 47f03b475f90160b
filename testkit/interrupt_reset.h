// Clears the process's interruption flag when a test that raises it ends, also
// when the test fails midway, so that the tests after it in the same process are
// not stopped by it (header-only).
#pragma once

#include "kolvex/core/error.h"

namespace kolvex::testkit {

struct InterruptReset {
  InterruptReset() = default;
  InterruptReset(const InterruptReset&) = delete;
  InterruptReset& operator=(const InterruptReset&) = delete;
  ~InterruptReset() { core::set_interrupted(false); }
};

}  // namespace kolvex::testkit
