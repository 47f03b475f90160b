#include "kolvex/snapmount/testing.h"

#include <atomic>
#include <utility>

#include "kolvex/core/thread_annotations.h"
#include "kolvex/snapmount/testing_state.h"

namespace kolvex::snapmount {
namespace {

struct SeamState {
  core::Mutex mutex;
  testing::LookupHook hook KOLVEX_GUARDED_BY(mutex);
};

SeamState& seam() {
  static SeamState state;
  return state;
}

// Set while a hook is installed, so that lookups take no lock otherwise.
std::atomic<bool> hook_installed{false};

void install(testing::LookupHook hook) {
  core::MutexLock lock(seam().mutex);
  hook_installed = static_cast<bool>(hook);
  seam().hook = std::move(hook);
}

}  // namespace

namespace testing {

ScopedLookupHook::ScopedLookupHook(LookupHook hook) { install(std::move(hook)); }

ScopedLookupHook::~ScopedLookupHook() { install(nullptr); }

}  // namespace testing

namespace testing_state {

void reached(testing::LookupStep step, std::string_view pointer) {
  if (!hook_installed.load()) return;
  testing::LookupHook hook;
  {
    core::MutexLock lock(seam().mutex);
    hook = seam().hook;
  }
  // Called without the seam's lock: the hook may take its time or look up again.
  if (hook) hook(step, pointer);
}

}  // namespace testing_state
}  // namespace kolvex::snapmount
