// ParserPool: the grammar loader and parser cache of one worker.
//
// The first parse of a language builds its parser: the grammar module is bound
// (dlopen) and the runtime is handed its language; every later parse of that
// language reuses the parser. A failed build stores nothing and is tried again in
// full by the next parse (no negative cache). Missing or unloadable grammars raise
// SyntaxDependencyError instead of giving an empty tree.
//
// Every parse is bounded and interruptible. Its work is counted in steps: each
// operation of the parser (a parse action on a lexed token, a step of balancing
// the finished tree) is a step, and so is every other kind of work the parse
// does that may grow with what it holds, weighed by what it costs against an
// operation (ParseWork, and the weights below): the characters its lexer moves
// over (scanners may look far ahead), the subtrees error recovery pops off the
// stack and the children it takes in again from an earlier ERROR node (a
// recovery that returns to an earlier state wraps everything skipped so far
// again), the subtrees the final accept gathers along every path where the
// parse's versions merged, the pairs of nodes the tie-break between two equal
// trees compares, and the extras (comments) reductions push back on the stack.
// The runtime counts them all itself (cmake/patches/tree-sitter-parse-work.patch,
// tree-sitter-recovery-work.patch, tree-sitter-yielding-accept.patch,
// tree-sitter-walk-work.patch, whose note lists every loop of the runtime and
// what bounds it): the steps of a parse depend only on its bytes and grammar,
// never on time, on what the pool parsed before, or on where the allocator
// put the parse's nodes (the tie-break places what it remembers by what the
// nodes are, not by their addresses). The runtime reports progress every 100
// operations or units of other work, or 10,000 characters, at most, also in
// the middle of one lexer call, where a scanner may move over much of the source
// (cmake/patches/tree-sitter-scanner-stop.patch), in the final accept and in
// the tie-break; a parse whose steps then exceed the budget of its source
// (parse_step_budget) is stopped there, and raises ParseBudgetError. Work the
// parse need not do is not done: the tie-break does not walk again what an
// earlier one compared (tree-sitter-walk-work.patch), so that a chain of terms
// with two readings parses in time growing with its size. Each weight is
// what its work costs where it costs the most (deep in a large comparison, in
// a long run of extras moved again), so that a file is failed only when its
// parse costs many times an ordinary file's. bench_extract --bounds prints,
// for every slow source of the tests and for damaged sources of the kinds
// real trees hold (functions of statements without an operand, lines of calls
// never closed) at 30 KB, 120 KB and 1 MB, its steps, time and memory against
// an ordinary source of its size. Those the budget or the memory limit stops
// took up to some 185 times the time of an ordinary source (C# methods of
// `x = ;`, functions of `x += ;` in C, C++ and Java), and those parsed to
// their end up to some 350 times (functions of `x += ;` in JavaScript and
// TypeScript, kept at 96 % of the budget): there nearly every step is an
// operation, and one version of the parse reduces every statement again at
// each, so that an operation takes 600 to 1,200 ns against some 120 in an
// ordinary source.
//
// A parse is bounded in the memory it holds, too: what the runtime's
// allocations hold on the parsing thread (HeldMemory, parse_memory.h), its
// nodes, stacks and tree, counts against a limit of the source's size
// (parse_memory_limit), read at every progress report; a parse past it is
// stopped there, and raises ParseBudgetError. A source of 128 KB or more is
// parsed in memory of its own, by a parser made for it, and holds the same
// memory, to the byte, every time; a smaller one, parsed with the pool's
// parser, may hold a tenth of a percent more or less (10 to 16 KB of 15 to
// 28 MB, for 100 to 120 KB of generic-looking calls): that parser keeps its
// stacks' spare nodes and its arrays from one parse to the next, and the C
// library may give a block a little larger than asked. The nodes a parse
// makes in one place (an error recovery that cannot move on) cost the time
// of the work that makes them, counted as steps, and the memory of those it
// keeps, counted here: once bounded by their count, which grows with the
// square of cheap work, they failed cheap files.
//
// The memory of large parses can be bounded across pools: a pool that shares a
// ParseMemoryBudget (parse_memory_budget.h) tells it, before each span the
// memory of its large parse takes, what that memory is to hold, and the parse
// waits there while the budget says so.
//
// An interruption (core::interrupted) stops a parse at its next report (a wait
// for the budget ends at once) and raises core::Interrupted.
//
// Not thread-safe: a pool, its parsers and the trees it returns belong to one
// worker. Separate workers use separate pools.
#pragma once

#include "kolvex/tree_sitter/api.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "kolvex/core/error.h"
#include "kolvex/syntax/parse_tree.h"

namespace kolvex::syntax {

class ParseMemoryBudget;

// Each kind of work a parse does beside its operations counts as parse steps,
// weighed by what it costs against an operation, which takes some 110 to 250
// ns in an ordinary parse (C's the least, C#'s and Kotlin's the most). The
// same work costs more where what it walks is large (out of the caches) or
// where the allocator gives memory back at once (in a fresh process), so each
// weight is near the least it was measured to cost: a step of work takes at
// least about an operation's time (but children taken in again, see below),
// and at most a few times it (bench_extract --bounds prints the time of a step
// of every slow source it measures: 100 to 570 ns where a step is not mostly
// children taken in again, and up to some 1,300 ns in the slowest shapes,
// chains of terms with two readings in Kotlin and functions of `x += ;` in
// JavaScript, where nearly every step is an operation of a parse that keeps
// several versions and reduces again what one of them reduced before: work
// that the count of operations does not tell from an ordinary one's).

// Characters the lexer moves over that count as one parse step: one costs 8
// to 20 ns (a scanner's loop over ASCII letters the least, decoding non-ASCII
// letters the most).
inline constexpr std::uint64_t CHARACTERS_PER_PARSE_STEP = 16;
// Subtrees error recovery pops off the stack that count as one parse step.
// A popped subtree costs some 20 to 25 ns (a reference taken, copied where
// the stack forks, and given back). C++ headers named .h, parsed as C, pop up
// to about 120 per byte.
inline constexpr std::uint64_t POPPED_SUBTREES_PER_PARSE_STEP = 16;
// Children error recovery takes in again from an earlier ERROR node that
// count as one parse step. The new node borrows the earlier one's references
// to its children rather than taking one for each
// (cmake/patches/tree-sitter-wrapping-cost.patch), so that a child costs the
// copy of its place in an array: 0.5 to 1.5 ns where the allocator keeps
// memory it was given back, up to 10 and more where it gives it back to the
// system at once, in a fresh process. The weight, about 5 ns, is a few times
// the least of these and well below the most: a source whose recovery wraps
// everything it skipped again at every token is failed in 2 to 6 times the
// time of an ordinary source of its size where the allocator keeps its memory,
// and in a few tenths of a second for 60 KB in a fresh process; counted as a
// quarter of a step, such sources were failed at once, and a 12 KB PostgreSQL
// script of `ALTER FUNCTION ... PARALLEL SAFE;` statements, which the grammar
// does not know and whose recovery takes in 18 children per byte, took 5
// steps per byte for the 1.3 it takes now.
inline constexpr std::uint64_t TAKEN_IN_CHILDREN_PER_PARSE_STEP = 32;
// Subtrees the final accept gathers or copies that count as one parse step
// (cmake/patches/tree-sitter-yielding-accept.patch): it gathers the stack
// along every path where versions were merged, copying what it gathered so
// far at each fork. A subtree costs some 20 to 45 ns; the accept holds what
// its 64 iterators gathered at most. Most real sources end with a few dozen,
// some with thousands (a real C header, 12,440); a real 10 KB C++ header
// followed by 600 statements without an operand, the file ending there, ends
// with 560,000 in 0.03 s (counted as a step each, it was failed), while a
// block of broken statements that fills a 30 KB file gathers 14 million.
inline constexpr std::uint64_t ACCEPTED_SUBTREES_PER_PARSE_STEP = 8;
// Pairs of nodes the tie-break between two equal trees compares that count as
// one parse step (cmake/patches/tree-sitter-walk-work.patch), those past the
// first 4,096 of a comparison counted 8 times and past 65,536 32 times: a pair
// costs some 8 to 20 ns in a walk of a few thousand, up to 60 in a longer one,
// and 200 to 300 past 65,536 on a loaded machine (the trees no longer fit the
// caches). The tie-break walks no pair an earlier one of the parse compared:
// real sources compare a few at each of their rare ties, and a C# expression
// that chains 5,000 generic-looking calls (40 KB) some 41,000 (it compared 80
// million walking them again).
inline constexpr std::uint64_t COMPARED_PAIRS_PER_PARSE_STEP = 32;
// Extras (comments) that reductions push back on the stack that count as one
// parse step (cmake/patches/tree-sitter-walk-work.patch), those past the first
// 64 of one reduction counted 4 times: each reduction walks over the extras on
// top of the stack and pushes them back on its result. One costs some 30 to
// 60 ns in a short run, which the stack's spare nodes serve, and 150 to 500 in
// a long run walked again and again (the most at 1 MB, on a loaded machine).
// Real sources move a few after a comment; 20 KB of `x = a = … = a` closed
// after as many bytes of comments move 10 million, in runs of thousands.
inline constexpr std::uint64_t EXTRAS_MOVED_PER_PARSE_STEP = 4;
// A parse may take this many steps per byte of its source, and never fewer
// than MIN_PARSE_STEP_BUDGET in all. Real sources take at most about 2.2 per
// byte, those whose error recovery is busy but cheap (C++ headers named .h,
// parsed as C) 5.1, and Scala with function types over long tuples 5.1
// (bench/corpus/scala; a test of the Scala 3 compiler took 5.85, and real
// Scala has been seen at 6.2): bench_extract --bounds --corpora. Cheap damaged
// files take more: a C# class whose method holds 400 statements without an
// operand takes some 786,000 steps whatever its size, since one version of the
// parse reduces all of them again at each, so it is parsed (partial) from
// about 16.4 KB and failed below. So a parse the budget stops has taken 8 to
// 40 times the steps of an ordinary source of its size: up to some 185 times
// its time at 30 KB, 120 KB and 1 MB, and at most 37 times its memory
// (bench_extract --bounds; the memory limit stops lines of calls never closed
// and comments after a chain of assignments first).
inline constexpr std::uint64_t PARSE_STEPS_PER_SOURCE_BYTE = 48;
inline constexpr std::uint64_t MIN_PARSE_STEP_BUDGET = 32 * 4096;

// A parse may hold this many bytes of memory per byte of its source, and never
// fewer than MIN_PARSE_MEMORY_BYTES in all (HeldMemory: nodes, stacks and the
// tree). Real sources hold at most 135 per byte (Scala with function types
// over long tuples, and real Scala has been seen at 189; C and C++ 81, other
// languages 105), smaller ones at most 6.5 % of the least (bench_extract
// --bounds --corpora); ordinary trees 30 to 60 per byte. Comments after a
// chain of 160,000 assignments (320 KB of C) held 2.6 GB before their steps
// stopped them; the limit stops them at 320 MB.
inline constexpr std::uint64_t PARSE_MEMORY_BYTES_PER_SOURCE_BYTE = 1024;
inline constexpr std::uint64_t MIN_PARSE_MEMORY_BYTES = std::uint64_t{64} << 20;

// The work of one parse as the runtime counts it: the same for the same bytes
// and grammar, whatever was parsed before.
struct ParseWork {
  // Parse actions on lexed tokens, and steps of balancing the finished tree.
  std::uint64_t operations = 0;
  // Characters the lexer moved over.
  std::uint64_t characters = 0;
  // Subtrees error recovery popped off the stack.
  std::uint64_t popped = 0;
  // Children error recovery took in again from an earlier ERROR node.
  std::uint64_t taken_in = 0;
  // Subtrees the final accept gathered or copied.
  std::uint64_t accepted = 0;
  // Pairs of nodes the tie-break between two equal trees compared, those deep
  // into a large comparison counting more (COMPARED_PAIRS_PER_PARSE_STEP).
  std::uint64_t compared = 0;
  // Extras reductions pushed back on the stack.
  std::uint64_t extras_moved = 0;

  // The parse steps this work counts as.
  std::uint64_t steps() const noexcept;
};

// The parse step budget of a source of `source_bytes` bytes.
std::uint64_t parse_step_budget(std::size_t source_bytes);

// The most memory, in bytes, a parse of a source of `source_bytes` bytes may hold.
std::uint64_t parse_memory_limit(std::size_t source_bytes);

// The reason of a parse stopped by its step budget, exactly as ParseBudgetError
// has it.
std::string parse_budget_reason(std::uint64_t budget);

// The reason of a parse stopped by its memory limit, exactly as ParseBudgetError
// has it.
std::string parse_memory_reason(std::uint64_t limit);

// A parse took more steps than its step budget, or held more memory than its
// memory limit, and was stopped; the message is parse_budget_reason or
// parse_memory_reason.
class ParseBudgetError : public core::RuntimeError {
 public:
  using RuntimeError::RuntimeError;
  const char* type_name() const noexcept override { return "ParseBudgetError"; }
};

class ParserPool {
 public:
  ParserPool();
  ~ParserPool();
  ParserPool(const ParserPool&) = delete;
  ParserPool& operator=(const ParserPool&) = delete;
  ParserPool(ParserPool&&) noexcept;
  ParserPool& operator=(ParserPool&&) noexcept;

  // A full parse of `source` (handed to the parser as it is, not validated) with
  // the language's parser, built on first use. Offsets, rows and byte columns of
  // the tree refer to exactly these bytes. Throws the ValueError of `selection`,
  // SyntaxDependencyError when the grammar cannot be bound, core::ValueError for
  // a source of 4 GiB or more, ParseBudgetError when the parse exceeds its step
  // budget or its memory limit, core::Interrupted when an interruption stopped
  // it, and core::RuntimeError when the runtime gives no tree.
  ParseTree parse(std::string_view language, std::string_view source);

  // The large parses that follow count against `budget` (none: no bound), which
  // other pools may share and which must outlive every tree they return.
  void share_memory_budget(ParseMemoryBudget* budget) noexcept { memory_budget_ = budget; }
  // The order of the parses that follow among those of the budget: the first in
  // order never waits.
  void set_parse_order(std::uint64_t order) noexcept { parse_order_ = order; }

  // The steps the last parse took, finished or stopped.
  std::uint64_t last_parse_steps() const noexcept { return last_parse_work_.steps(); }
  // The work of the last parse, finished or stopped.
  const ParseWork& last_parse_work() const noexcept { return last_parse_work_; }
  // The most memory the last parse, finished or stopped, held at a progress
  // report or at its end, in bytes.
  std::uint64_t last_parse_memory() const noexcept { return last_parse_memory_; }

  // Languages whose parser has been built (for diagnostics and tests).
  std::size_t size() const noexcept { return parsers_.size(); }
  bool contains(std::string_view language) const { return parsers_.find(language) != parsers_.end(); }

 private:
  struct ParserDeleter {
    void operator()(TSParser* parser) const noexcept { ts_parser_delete(parser); }
  };
  using OwnedParser = std::unique_ptr<TSParser, ParserDeleter>;

  static OwnedParser build_parser(std::string_view language);

  std::map<std::string, OwnedParser, std::less<>> parsers_;
  ParseWork last_parse_work_;
  std::uint64_t last_parse_memory_ = 0;
  ParseMemoryBudget* memory_budget_ = nullptr;
  std::uint64_t parse_order_ = 0;
};

}  // namespace kolvex::syntax
