#include "kolvex/testkit/kept_threads.h"

#include <latch>

#include "kolvex/core/kept_threads.h"

namespace kolvex::testkit {

void keep_waiting_threads(std::size_t count) {
  std::latch all_running(static_cast<std::ptrdiff_t>(count));
  core::TaskGroup group;
  // Each task runs on a thread of its own until all have arrived, so none is
  // given a second one.
  for (std::size_t i = 0; i < count; ++i) group.start([&all_running] { all_running.arrive_and_wait(); });
  group.wait();
}

}  // namespace kolvex::testkit
