// Test seam of the syntax build: lets tests set the bound on the memory that
// large parses hold at once, so that small files show it, and look at what the
// bound saw; lets a benchmark build with no bound (large parses one per worker).
//
// For tests and benchmarks only. The settings are process-wide and hold while a
// ParseMemorySeam lives; make one before a build starts and end it after the
// build returned. The observer is called on the build's thread.
#pragma once

#include <cstddef>
#include <functional>

#include "kolvex/syntax/parse_memory_budget.h"

namespace kolvex::declstore::testing {

// Called with the build's budget once every file's work is done and its memory gone.
using ParseMemoryObserver = std::function<void(const syntax::ParseMemoryBudget& budget)>;

class ParseMemorySeam {
 public:
  // A bound of `budget` bytes (0: the build's own; syntax::ParseMemoryBudget::UNBOUNDED:
  // none), the budget shown to `observer` after each build.
  explicit ParseMemorySeam(std::size_t budget, ParseMemoryObserver observer = {});
  ~ParseMemorySeam();
  ParseMemorySeam(const ParseMemorySeam&) = delete;
  ParseMemorySeam& operator=(const ParseMemorySeam&) = delete;
};

}  // namespace kolvex::declstore::testing
