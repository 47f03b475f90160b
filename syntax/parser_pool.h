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
// the finished tree) is a step, and so are every CHARACTERS_PER_PARSE_STEP
// characters its lexer moves over (scanners may look far ahead), and the
// subtrees error recovery pops off the stack and the children it takes in from
// an earlier ERROR node, each weighed by what it costs
// (POPPED_SUBTREES_PER_PARSE_STEP, TAKEN_IN_CHILDREN_PER_PARSE_STEP: a recovery
// that returns to an earlier state wraps everything skipped so far again, so
// that one operation may cost time in proportion to the file). The runtime
// counts them all itself
// (cmake/patches/tree-sitter-parse-work.patch,
// cmake/patches/tree-sitter-recovery-work.patch): the steps of a parse depend
// only on its bytes and grammar, never on time. The runtime reports progress
// every 100 operations or wrapped subtrees, or 10,000 characters, at most, also
// in the middle of one lexer call, where a scanner may move over much of the
// source (cmake/patches/tree-sitter-scanner-stop.patch); a parse whose steps
// then exceed the budget of its source (parse_step_budget) is stopped, its
// lexer call ended at once, and raises ParseBudgetError, so that a damaged file
// whose error recovery explodes costs at most a fixed multiple of its size,
// while real sources stay far below it (bench_extract --bounds).
//
// The final accept, which gathers the stack along every path where the parse's
// versions merged, counts too: every subtree it gathers or copies is
// PARSE_STEPS_PER_ACCEPTED_SUBTREE steps, and the runtime reports progress
// from within it, so that the budget or an interruption stops it there
// (cmake/patches/tree-sitter-yielding-accept.patch).
//
// A parse is bounded in the nodes it makes in one place, too. The runtime
// counts every leaf, node or copy of one it makes for the parse
// (cmake/patches/tree-sitter-subtree-count.patch). The nodes made count against
// a budget of the source's size (parse_node_budget), and every byte the parse
// moves forward (the furthest position it has reached, at its reports) gives
// PARSE_NODES_PER_BYTE_MOVED of them back. Real sources make about a node per
// byte as they move forward and barely draw on the budget; an error recovery
// that cannot get past one place makes nodes without moving, and is stopped
// (ParseBudgetError) once they exceed the budget, while the step budget of a
// large file around that place would still let it run for seconds and fill
// most of a gigabyte with nodes.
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

// Each kind of work a parse does beside its operations counts as parse steps
// weighed by what it costs against an operation, never more: an ordinary
// operation takes some 120 to 250 ns (C's the least, C#'s and Kotlin's the
// most), and every weight below is at most the least that the work it weighs
// was measured to cost (bench_extract --bounds prints the time of a step of
// each slow source), so that the steps of a parse never exceed its time in
// operations, and a file whose parse is cheap is never failed. The same work
// costs more where what it walks is large (out of the caches): a step of it
// may then take up to a few times an operation's time.

// Characters the lexer moves over that count as one parse step: one costs 8
// to 20 ns (a scanner's loop over ASCII letters the least, decoding
// non-ASCII letters the most).
inline constexpr std::uint64_t CHARACTERS_PER_PARSE_STEP = 16;
// Subtrees error recovery pops off the stack that count as one parse step.
// A popped subtree costs some 20 to 25 ns (a reference taken, copied where
// the stack forks, and given back). C++ headers named .h, parsed as C, pop up
// to about 120 per byte.
inline constexpr std::uint64_t POPPED_SUBTREES_PER_PARSE_STEP = 16;
// Children error recovery takes in from an earlier ERROR node that count as
// one parse step. Taking one in costs about 1 ns where the ERROR nodes are
// small, a few where they are large: the new node borrows the earlier one's
// references to its children rather than taking one for each, so that a
// child costs the copy of its place in an array
// (cmake/patches/tree-sitter-wrapping-cost.patch). Their number grows with
// everything recovery wrapped so far: a source whose recovery wraps it all
// again at every token takes in some 130 children per byte for every byte it
// moves past before the budget stops it, and a 12 KB PostgreSQL script of
// `ALTER FUNCTION ... PARALLEL SAFE;` statements, which the grammar does not
// know, 18 per byte.
inline constexpr std::uint64_t TAKEN_IN_CHILDREN_PER_PARSE_STEP = 32;
// Subtrees the final accept gathers or copies that count as one parse step
// (cmake/patches/tree-sitter-yielding-accept.patch): it gathers the stack
// along every path where versions were merged, copying what it gathered so
// far at each fork. A subtree costs some 25 to 45 ns and 8 bytes of memory.
// Most real sources end with a few dozen, some with thousands (a real C
// header, 12,440); a real 10 KB C++ header followed by 600 statements without
// an operand, the file ending there, ends with 560,000 in 0.03 s, while a
// block of broken statements that fills a 30 KB file gathers 14 million.
inline constexpr std::uint64_t ACCEPTED_SUBTREES_PER_PARSE_STEP = 8;
// Pairs of nodes the tie-break between two equal trees compares that count as
// one parse step (cmake/patches/tree-sitter-walk-work.patch). A pair costs
// some 8 ns in trees of a few thousand nodes, up to 40 in trees of a hundred
// thousand. Real sources compare a few at each of their rare ties; a C#
// expression that chains 2,000 generic-looking calls compares 24 million.
inline constexpr std::uint64_t COMPARED_PAIRS_PER_PARSE_STEP = 32;
// Extras (comments) that reductions push back on the stack that count as one
// parse step (cmake/patches/tree-sitter-walk-work.patch): each reduction walks
// over the extras on top of the stack and pushes them back on its result. One
// costs some 30 ns when the stack's spare nodes serve, up to 150 when a long
// run of them is walked again and again. Real sources move a few after a
// comment; 20 KB of `x = a = … = a` closed after as many bytes of comments
// move 10 million.
inline constexpr std::uint64_t EXTRAS_MOVED_PER_PARSE_STEP = 4;
// A parse may take this many steps per byte of its source, and never fewer
// than MIN_PARSE_STEP_BUDGET in all. Real sources take at most about 2.5 per
// byte, those whose error recovery is busy but cheap (C++ headers parsed as C,
// scripts of statements the SQL grammar does not know) about 6, and sources
// made of one-character statements about 6 (bench_extract --bounds).
inline constexpr std::uint64_t PARSE_STEPS_PER_SOURCE_BYTE = 32;
inline constexpr std::uint64_t MIN_PARSE_STEP_BUDGET = 32 * 4096;

// The nodes a parse may make per byte it moves forward without drawing on its
// node budget. Real sources make about one at most, sources made of
// one-character statements up to 5.
inline constexpr std::uint64_t PARSE_NODES_PER_BYTE_MOVED = 16;
// The nodes a parse may make in one place, beyond PARSE_NODES_PER_BYTE_MOVED
// per byte it moves forward: this many per byte of its source, and never fewer
// than MIN_PARSE_NODE_BUDGET in all. Real sources make a few thousand in one
// place at most (bench_extract --bounds); the reductions that close a chain of
// 10,000 else-if branches at its end make some 30,000.
inline constexpr std::uint64_t PARSE_NODE_BUDGET_PER_SOURCE_BYTE = 1;
inline constexpr std::uint64_t MIN_PARSE_NODE_BUDGET = 131072;

// The work of one parse as the runtime counts it: the same for the same bytes
// and grammar.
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
  // Pairs of nodes the tie-break between two equal trees compared.
  std::uint64_t compared = 0;
  // Extras reductions pushed back on the stack.
  std::uint64_t extras_moved = 0;

  // The parse steps this work counts as.
  std::uint64_t steps() const noexcept;
};

// The parse step budget of a source of `source_bytes` bytes.
std::uint64_t parse_step_budget(std::size_t source_bytes);

// The parse node budget of a source of `source_bytes` bytes.
std::uint64_t parse_node_budget(std::size_t source_bytes);

// The reason of a parse stopped by its step budget, exactly as ParseBudgetError
// has it.
std::string parse_budget_reason(std::uint64_t budget);

// The reason of a parse stopped by its node budget, exactly as ParseBudgetError
// has it.
std::string parse_node_budget_reason(std::uint64_t budget);

// A parse took more steps than its step budget, or made more nodes in one place
// than its node budget, and was stopped; the message is parse_budget_reason or
// parse_node_budget_reason.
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
  // budget or its node budget, core::Interrupted when an interruption stopped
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
  // The most nodes the last parse, finished or stopped, had made in one place:
  // the most of its node budget it had used at once.
  std::uint64_t last_parse_nodes_in_one_place() const noexcept { return last_parse_nodes_in_one_place_; }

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
  std::uint64_t last_parse_nodes_in_one_place_ = 0;
  ParseMemoryBudget* memory_budget_ = nullptr;
  std::uint64_t parse_order_ = 0;
};

}  // namespace kolvex::syntax
