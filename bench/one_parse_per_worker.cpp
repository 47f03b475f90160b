// Linked with the kolvex program's own main into bench_index_anchor, the
// anchor of bench_index: the same program with no bound on the memory of the
// large parses in flight, so that every worker parses a large file at a time.
#include "kolvex/declstore/testing.h"
#include "kolvex/syntax/parse_memory_budget.h"

namespace {

// Set before main runs, for the whole run.
const kolvex::declstore::testing::ParseMemorySeam NO_BOUND(kolvex::syntax::ParseMemoryBudget::UNBOUNDED);

}  // namespace
