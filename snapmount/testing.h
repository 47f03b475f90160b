// Test seam of the snapshot connection cache: runs a test's action at a chosen
// step of every lookup (IndexConnectionCache::get_connection), so that a
// publication or a retirement can be made to fall exactly between two steps,
// where otherwise it falls only now and then.
//
// For tests only. The hook is process-wide and runs on the thread of the
// lookup, outside the cache's lock; ScopedLookupHook removes it when it goes
// out of scope. Without a hook a lookup pays one atomic load per step.
#pragma once

#include <functional>
#include <string_view>

namespace kolvex::snapmount::testing {

// The steps after which a lookup calls the hook, with the pointer content it read.
enum class LookupStep {
  pointer_read,      // the pointer was read; the cache not yet consulted
  existence_tested,  // a miss found the database it names; not yet opened
  database_opened,   // a miss opened it; not yet cached, metadata not yet read
};

using LookupHook = std::function<void(LookupStep step, std::string_view pointer)>;

class ScopedLookupHook {
 public:
  explicit ScopedLookupHook(LookupHook hook);
  ~ScopedLookupHook();
  ScopedLookupHook(const ScopedLookupHook&) = delete;
  ScopedLookupHook& operator=(const ScopedLookupHook&) = delete;
};

}  // namespace kolvex::snapmount::testing
