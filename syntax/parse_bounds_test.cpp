// The bounded, interruptible parse of ParserPool: a parse counts the steps the
// runtime reports and the memory it holds, and stops past the step budget or
// the memory limit of its source's size, or at an interruption. The budgets'
// input is a 697-byte damaged Kotlin fragment (lines of an Android list
// adapter moved about, and a stray "#endif" line) whose error recovery builds
// millions of nodes in one place: unbounded, it ran for minutes and took
// gigabytes. Alone, and after a large ordinary source, whose size makes the
// budgets large, its steps exceed their budget while it holds less memory than
// its limit; comments after a long chain of assignments hold more first. A
// Scala value named by a long run of non-ASCII
// letters puts the work of the parse inside one lexer call instead, where the
// budget and an interruption stop it too. C and C++ files of backslash escapes
// outside any string put it in the wrapping of error recovery, which the
// budget counts as well; C++ template headers parsed as C and a script of
// statements the SQL grammar does not know keep error recovery busy too, but
// cheaply, and stay well below the budget. Blocks in which every statement is
// broken, the file ending inside them, put it in the final accept, which
// gathers the stack along every path where versions were merged: that work
// counts too, weighed by what it costs, so that a header followed by hundreds
// of statements without an operand, cheap to parse, keeps its declarations.
// Chains of generic-looking calls in C# and Kotlin put it in the tie-break
// between two equal parses, which no longer walks again what it compared, so
// that they are parsed, and comments after a chain of assignments in the
// extras every reduction pushes back: counted too, they grow with the file.
// Ordinary Kotlin that reads a member before an operator once put it in the
// Kotlin scanner, which read to the end of the file at each such place: the
// parse now takes steps in proportion to the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kolvex/core/error.h"
#include "kolvex/syntax/extract.h"
#include "kolvex/syntax/parse_memory.h"
#include "kolvex/syntax/parser_pool.h"
#include "kolvex/syntax/records.h"
#include "kolvex/testkit/broken_blocks.h"
#include "kolvex/testkit/slow_parses.h"

namespace kolvex::syntax {
namespace {

constexpr const char* BUDGET_REASON = "parsing exceeds 131072 steps; no declarations are stored";

std::string explosive_source() {
  std::ifstream in(std::filesystem::path(KOLVEX_TEST_SYNTAX_TESTDATA) / "explosive_recovery.kt", std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Ordinary Kotlin of about `bytes` bytes.
std::string ordinary_kotlin(std::size_t bytes) {
  std::string text = "package app\n";
  for (int i = 0; text.size() < bytes; ++i) {
    const std::string n = std::to_string(i);
    text += "class Holder" + n + "(val view: View) {\n    fun bind(item: Item" + n +
            ") {\n        if (item.count > " + n + ") { view.show(item.name) } else { view.hide() }\n    }\n}\n";
  }
  return text;
}

// Clears the interruption flag however the test ends.
struct InterruptionGuard {
  ~InterruptionGuard() { core::set_interrupted(false); }
};

TEST(ParseBounds, BudgetAndReasonTexts) {
  EXPECT_EQ(parse_step_budget(0), 131072u);
  EXPECT_EQ(parse_step_budget(2730), 131072u);
  EXPECT_EQ(parse_step_budget(2731), 131088u);
  EXPECT_EQ(parse_step_budget(1 << 20), 48u << 20);
  EXPECT_EQ(parse_budget_reason(131072), BUDGET_REASON);
  EXPECT_EQ(parse_memory_limit(0), std::uint64_t{64} << 20);
  EXPECT_EQ(parse_memory_limit(65536), std::uint64_t{64} << 20);
  EXPECT_EQ(parse_memory_limit(65537), 67109888u);
  EXPECT_EQ(parse_memory_limit(1 << 20), std::uint64_t{1} << 30);
  EXPECT_EQ(parse_memory_reason(335541248),
            "parsing exceeds 335541248 bytes of memory; no declarations are stored");
}

// Parses `source` twice with `pool`: the first report past the step budget of
// its size stops it, with the budget's reason, at the same count both times.
void expect_stopped_at_the_step_budget(ParserPool& pool, std::string_view language, const std::string& source) {
  const std::uint64_t budget = parse_step_budget(source.size());
  std::uint64_t first_steps = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    try {
      pool.parse(language, source);
      ADD_FAILURE() << "the parse was not stopped";
    } catch (const ParseBudgetError& error) {
      EXPECT_EQ(error.message(), parse_budget_reason(budget));
    }
    // Reports come every 100 operations or 10,000 characters (625 steps).
    const std::uint64_t steps = pool.last_parse_steps();
    EXPECT_GT(steps, budget);
    EXPECT_LT(steps, budget + 1000u);
    if (attempt == 0) first_steps = steps;
    EXPECT_EQ(steps, first_steps);
  }
}

TEST(ParseBounds, AnExplodingErrorRecoveryIsStoppedAtTheBudget) {
  const std::string source = explosive_source();
  ASSERT_EQ(source.size(), 697u);
  ASSERT_EQ(parse_budget_reason(parse_step_budget(source.size())), BUDGET_REASON);
  ParserPool pool;
  expect_stopped_at_the_step_budget(pool, "kotlin", source);
  // The pool's parser is left ready for the next source.
  const ParseTree tree = pool.parse("kotlin", ordinary_kotlin(2000));
  EXPECT_FALSE(tree.has_error());
  EXPECT_LT(pool.last_parse_steps(), parse_step_budget(2000) / 10);
}

TEST(ParseBounds, ExtractionRecordsTheStoppedParseAsFailed) {
  ParserPool pool;
  const ParsedSyntax parsed = extract_file("app/Adapter.kt", explosive_source(), "kotlin", pool);
  EXPECT_EQ(parsed.state, STATE_FAILED);
  EXPECT_EQ(parsed.reason, std::optional<std::string>(BUDGET_REASON));
  EXPECT_TRUE(parsed.symbols.empty());
  EXPECT_FALSE(parsed.tree.has_value());
  EXPECT_EQ(parsed.file_path, "app/Adapter.kt");
  EXPECT_EQ(parsed.language, "kotlin");
}

// After ordinary Kotlin, the fragment's error recovery stays stuck in one place
// and makes nodes there, keeping most of them (unbounded, it took most of a
// gigabyte). The node budget that stopped it once (past a node per byte of
// source made in one place) also failed cheap parses; the work that makes the
// nodes counts toward the step budget, and the nodes held toward the memory
// limit: in the pool's parser and in a parser of its own for a large source,
// the parse is stopped at the first report past the step budget of its size,
// holding less memory than its limit. The stop is the same every time, and the
// parser parses again.
TEST(ParseBounds, AnErrorRecoveryStuckInOnePlaceIsStoppedWithinItsBudgets) {
  for (const std::size_t ordinary_bytes : {std::size_t{100000}, std::size_t{300000}}) {
    SCOPED_TRACE(ordinary_bytes);
    const std::string source = ordinary_kotlin(ordinary_bytes) + explosive_source();
    ParserPool pool;
    expect_stopped_at_the_step_budget(pool, "kotlin", source);
    EXPECT_GT(pool.last_parse_memory() * 2, parse_memory_limit(source.size()));
    EXPECT_LT(pool.last_parse_memory(), parse_memory_limit(source.size()));
    const ParseTree tree = pool.parse("kotlin", ordinary_kotlin(2000));
    EXPECT_FALSE(tree.has_error());
  }
}

// The characters a scanner moves over inside one lexer call count toward the
// budget, and the lexer ends the call once the parse is to stop: the parse is
// stopped at the first report past the budget, inside that call (unbounded,
// the call alone takes 8 million steps for the shorter name), in the pool's
// parser and in a parser of its own for a large source; the same every time.
TEST(ParseBounds, WorkInsideOneLexerCallIsStoppedAtTheBudget) {
  ParserPool pool;
  for (std::size_t letters : {std::size_t{16000}, std::size_t{44000}}) {
    SCOPED_TRACE(letters);
    expect_stopped_at_the_step_budget(pool, "scala", testkit::scala_letters(letters));
    EXPECT_FALSE(pool.parse("scala", "object A {\n  val name = 1\n}\n").has_error());
  }
}

// C and C++ sources of backslash escapes outside any string (inside and outside
// `#if 0`, and after `const char *s = ` with the quotes lost): at every token
// error recovery returns to an earlier state and wraps everything skipped so far
// in a new ERROR node again, so that each token costs time in proportion to what
// came before it (unbounded, 60 KB took 20 s and 120 KB two minutes, and the
// file ended "partial"). That work counts toward the budget: each file is
// "failed" with the budget's reason, stopped at the first report past the
// budget (one recovery's wrapping past it at most), at the same count every
// time.
TEST(ParseBounds, ErrorRecoveryThatWrapsEverythingSkippedIsStoppedAtTheBudget) {
  ParserPool pool;
  for (const std::size_t bytes : {std::size_t{60 * 1024}, std::size_t{120 * 1024}}) {
    for (const testkit::EscapeShape& shape : testkit::ESCAPE_SHAPES) {
      const std::string source = testkit::escapes(shape, bytes);
      SCOPED_TRACE(std::string(shape.language) + " " + source.substr(0, 40) + " (" + std::to_string(bytes) + ")");
      const std::uint64_t budget = parse_step_budget(source.size());
      std::uint64_t first_steps = 0;
      for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        const ParsedSyntax parsed = extract_file("damaged.c", source, shape.language, pool);
        EXPECT_EQ(parsed.state, STATE_FAILED);
        EXPECT_EQ(parsed.reason, std::optional<std::string>(parse_budget_reason(budget)));
        EXPECT_TRUE(parsed.symbols.empty());
        const std::uint64_t steps = pool.last_parse_steps();
        EXPECT_GT(steps, budget);
        EXPECT_LT(steps, budget + 5000u);
        if (attempt == 0) first_steps = steps;
        EXPECT_EQ(steps, first_steps);
      }
    }
  }
  // The pool's parsers are left ready for the next source.
  EXPECT_FALSE(pool.parse("c", "int main(void) { return 0; }\n").has_error());
  EXPECT_FALSE(pool.parse("cpp", "int main() { return 0; }\n").has_error());
}

// The most memory a parse of `source` with a pool of its own takes: the spans
// of a ParseMemory that serves every allocation of the pool, the parse and the
// tree. `steps` is set to the parse's steps, and `reason` to the message of the
// ParseBudgetError that stopped it ("" when it gave a tree).
std::size_t parse_peak_bytes(std::string_view language, const std::string& source, std::uint64_t& steps,
                             std::string& reason) {
  std::size_t peak = 0;
  ParseMemory memory;
  memory.tell([&peak](std::size_t bytes) { peak = std::max(peak, bytes); });
  ParseMemory::Use use(memory);
  ParserPool pool;
  reason.clear();
  try {
    pool.parse(language, source);
  } catch (const ParseBudgetError& error) {
    reason = error.message();
  }
  steps = pool.last_parse_steps();
  return std::max(peak, memory.span_bytes());
}

// Blocks in which every statement is broken, the file ending inside the block:
// the stack is merged at almost every statement, and the final accept gathered
// it along every path, copying what it had gathered at each fork, in time and
// memory in proportion to the square of the file (unbounded, 30 KB of C took
// 143 MB and 120 KB 1.8 GB), with no progress check on the way. That work
// counts toward the budget: each file is parsed or "failed" with the budget's
// reason, its steps stop at the first report past the budget, and its memory
// stays within a small multiple of an ordinary source's of the same size in the
// same language (the same block of well-formed statements, closed).
TEST(ParseBounds, BlocksOfBrokenStatementsAreBoundedInTheFinalAccept) {
  ASSERT_TRUE(install_parse_memory());
  // Unbounded, the smaller files took 50 times an ordinary source's memory.
  constexpr std::size_t MEMORY_RATIO = 16;
  for (const std::size_t bytes : {std::size_t{30 * 1024}, std::size_t{120 * 1024}}) {
    for (const testkit::BrokenBlockShape& shape : testkit::BROKEN_BLOCK_SHAPES) {
      SCOPED_TRACE(std::string(shape.language) + ", " + std::to_string(bytes) + " bytes");
      const std::string broken = testkit::broken_block(shape, bytes);
      const std::string ordinary = testkit::ordinary_block(shape, bytes);
      const std::uint64_t budget = parse_step_budget(broken.size());
      std::uint64_t steps = 0;
      std::string reason;
      const std::size_t ordinary_peak = parse_peak_bytes(shape.language, ordinary, steps, reason);
      ASSERT_EQ(reason, "");
      const std::size_t broken_peak = parse_peak_bytes(shape.language, broken, steps, reason);
      if (reason != "" && reason != parse_memory_reason(parse_memory_limit(broken.size()))) {
        EXPECT_EQ(reason, parse_budget_reason(budget));
        EXPECT_GT(steps, budget);
      }
      // One fork of the gathering copies a few subtrees per line at most.
      EXPECT_LE(steps, budget + broken.size());
      EXPECT_LE(broken_peak, MEMORY_RATIO * ordinary_peak)
          << "broken: " << broken_peak << " bytes, ordinary: " << ordinary_peak << " bytes";
    }
  }
}

// An interruption stops the parse inside the final accept too: at its next
// check, a hundred subtrees gathered later at most. The budget stops the parse
// of a 120 KB block of broken statements in its accept (unbounded, the accept
// went on for 18 s and to 1.8 GB before the parse made its next report). The
// same parse takes the same spans of memory; interrupted as it takes the last
// of them, in its accept, it raises Interrupted there, having gathered part of
// what the accept gathers before the budget stops it.
TEST(ParseBounds, AnInterruptionStopsTheParseInsideTheFinalAccept) {
  InterruptionGuard guard;
  ASSERT_TRUE(install_parse_memory());
  std::string source = "void f(void) {\n";
  while (source.size() < 120 * 1024) source += "x = = ) ;\n";
  struct Run {
    std::size_t spans = 0;
    ParseWork work;
    bool interrupted = false;
  };
  // A parse of `source` in memory of its own, interrupted as it takes its
  // `interrupt_at`-th span (0: never).
  const auto run = [&source](std::size_t interrupt_at) {
    Run result;
    ParseMemory memory;
    memory.tell([&result, interrupt_at](std::size_t) {
      if (++result.spans == interrupt_at) core::set_interrupted(true);
    });
    {
      ParseMemory::Use use(memory);
      ParserPool pool;
      try {
        pool.parse("c", source);
      } catch (const core::Interrupted&) {
        result.interrupted = true;
      } catch (const ParseBudgetError&) {
      }
      result.work = pool.last_parse_work();
    }
    core::set_interrupted(false);
    return result;
  };
  const Run whole = run(0);
  ASSERT_FALSE(whole.interrupted);
  ASSERT_GT(whole.work.accepted, 0u);
  ASSERT_GT(whole.work.steps(), parse_step_budget(source.size()));
  const Run interrupted = run(whole.spans);
  EXPECT_TRUE(interrupted.interrupted);
  EXPECT_GT(interrupted.work.accepted, 0u);
  EXPECT_LT(interrupted.work.accepted + 100, whole.work.accepted);
  EXPECT_LT(interrupted.work.steps(), parse_step_budget(source.size()));
}

// A megabyte of such a block, the most a file may hold, is "failed" with the
// budget's reason too, and its parser, made for a source that large, is
// dropped with the stack the parse left: merged at almost every statement, its
// release once nested as deep as the stack and overflowed the thread's stack.
TEST(ParseBounds, AMegabyteBlockOfBrokenStatementsIsFailedAndItsParserDropped) {
  std::string source = "void f(void) {\n";
  while (source.size() < 1000000) source += "x = = ) ;\n";
  ParserPool pool;
  const ParsedSyntax parsed = extract_file("broken.c", source, "c", pool);
  EXPECT_EQ(parsed.state, STATE_FAILED);
  EXPECT_EQ(parsed.reason, std::optional<std::string>(parse_budget_reason(parse_step_budget(source.size()))));
  EXPECT_FALSE(pool.parse("c", "int main(void) { return 0; }\n").has_error());
}

// Ordinary sources, small and large (the large ones are parsed in memory of
// their own), stay far below the step budget and the memory limit, and take
// the same steps every time.
TEST(ParseBounds, OrdinarySourcesStayFarBelowTheBudget) {
  ParserPool pool;
  for (std::size_t bytes : {std::size_t{300}, std::size_t{20000}, std::size_t{200000}}) {
    SCOPED_TRACE(bytes);
    const std::string source = ordinary_kotlin(bytes);
    pool.parse("kotlin", source);
    const std::uint64_t steps = pool.last_parse_steps();
    EXPECT_GT(steps, 0u);
    EXPECT_LT(steps * 8, parse_step_budget(source.size()));
    // The tree is held at the end: some 30 to 60 bytes per byte of source.
    EXPECT_GT(pool.last_parse_memory(), source.size());
    EXPECT_LT(pool.last_parse_memory() * 8, parse_memory_limit(source.size()));
    ParserPool other;
    other.parse("kotlin", source);
    EXPECT_EQ(other.last_parse_steps(), steps);
  }
}

// Real sources whose error recovery is busy but cheap stay well below the step
// budget, at a third of it at most (real sources without such damage take a
// tenth): C++ template headers parsed as C (and edited: a conflict marker, a
// line cut in half), and a script of many statements the SQL grammar does not
// know. Each is parsed ("partial", as damaged, not "failed"), in the pool's parser and in a
// parser of its own for a large source. Counting each subtree recovery pops and
// each child it takes in again as a whole step put such headers past the budget
// ("failed") and the script at 59 % of it.
TEST(ParseBounds, RealSourcesWhoseErrorRecoveryIsCheapStayWellBelowTheBudget) {
  struct Case {
    const char* title;
    const char* language;
    std::string source;
  };
  const std::string header = testkit::template_header(20000);
  const std::size_t middle = header.find("\n", header.size() / 2) + 1;
  const std::size_t cut = header.find("      constexpr _Sent end()", middle);
  const Case cases[] = {
      {"template header of 20 KB", "c", header},
      {"template header of 60 KB", "c", testkit::template_header(60000)},
      {"template header of 130 KB", "c", testkit::template_header(130000)},
      {"template header with a conflict marker", "c",
       header.substr(0, middle) + "<<<<<<< HEAD\n" + header.substr(middle)},
      {"template header with a line cut in half", "c", header.substr(0, cut + 20) + "\n" + header.substr(cut)},
      {"script of ALTER FUNCTION statements", "sql", testkit::parallel_safe_script()},
  };
  ParserPool pool;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    const ParsedSyntax parsed = extract_file(std::string("real.") + c.language, c.source, c.language, pool);
    EXPECT_EQ(parsed.state, STATE_PARTIAL);
    EXPECT_EQ(parsed.reason, std::optional<std::string>("grammar produced error or missing nodes"));
    const std::uint64_t steps = pool.last_parse_steps();
    EXPECT_LT(steps * 3, parse_step_budget(c.source.size())) << steps << " steps for " << c.source.size() << " bytes";
  }
}

// The parse of `source` with `pool`: its work, and its state, which is
// "failed" only with the reason of a budget (of the steps, or of the memory).
ParseWork parsed_or_failed_by_a_budget(ParserPool& pool, std::string_view language, const std::string& source) {
  const ParsedSyntax parsed = extract_file("shape", source, language, pool);
  if (parsed.state == STATE_FAILED) {
    const std::string reason = parsed.reason.value_or("");
    EXPECT_TRUE(reason == parse_budget_reason(parse_step_budget(source.size())) ||
                reason == parse_memory_reason(parse_memory_limit(source.size())))
        << reason;
  }
  return pool.last_parse_work();
}

// Expects the parses of `make(bytes)` and `make(2 * bytes)` in `language` to
// be parsed or failed by a budget, and the larger to take at most 2.5 times
// the steps of the smaller, and at most 2.5 times the units of its work that
// `units` picks: the work grows no faster than the source.
template <typename Make, typename Units>
void expect_work_growing_with_the_source(std::string_view language, std::size_t bytes, Make make, Units units) {
  ParserPool pool;
  const std::string smaller = make(bytes);
  const std::string larger = make(2 * bytes);
  ASSERT_LE(larger.size(), 2 * bytes);
  ASSERT_GT(larger.size(), 2 * smaller.size() - 100);
  const ParseWork small = parsed_or_failed_by_a_budget(pool, language, smaller);
  const ParseWork large = parsed_or_failed_by_a_budget(pool, language, larger);
  EXPECT_GT(units(small), 0u);
  EXPECT_LE(units(large) * 2, units(small) * 5) << units(small) << " units, then " << units(large);
  EXPECT_LE(large.steps() * 2, small.steps() * 5) << small.steps() << " steps, then " << large.steps();
  EXPECT_LE(large.steps(), parse_step_budget(larger.size()) + larger.size());
}

// Chains of terms that each have two readings, whose two versions of the
// parse each build their own copy of the chain and meet at every term: one C#
// or Kotlin expression chaining generic-looking calls, `x = a<b>(c)+…`, a C#
// product of generic calls, `x = F<T>(x) * …`, and a Kotlin sum of lists as
// generated code has them, `listOf<String>("item0") + …`. The tie-break where
// the versions met walked all of the chain again at every term, in time
// growing with the square of the file (unbounded, 40 KB of C# took 5 s; 1,800
// terms of the Kotlin sum, 58 KB, were failed by the budget, which counted
// that walk). It no longer walks again what an earlier tie-break of the parse
// compared: each file is parsed with its declarations, and at twice the size
// the parse takes at most 2.2 times the steps and compares at most 2.2 times
// the pairs.
TEST(ParseBounds, ChainsOfTermsWithTwoReadingsParseInWorkGrowingWithTheirSize) {
  struct Case {
    const char* title;
    const char* language;
    std::function<std::string(int)> make;  // the source at size 1 or 2
    std::size_t declarations;
  };
  const Case cases[] = {
      {"C# generic-looking calls", "csharp",
       [](int size) { return testkit::generic_call_chain("csharp", size * 40 * 1024); }, 2},
      {"Kotlin generic-looking calls", "kotlin",
       [](int size) { return testkit::generic_call_chain("kotlin", size * 20 * 1024); }, 1},
      {"C# generic calls multiplied", "csharp",
       [](int size) { return testkit::generic_call_product(size * 40 * 1024); }, 2},
      {"Kotlin sum of lists", "kotlin", [](int size) { return testkit::kotlin_list_sum(size * 900); }, 1},
  };
  ParserPool pool;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    ParseWork work[2];
    for (const int size : {1, 2}) {
      const std::string source = c.make(size);
      const ParsedSyntax parsed = extract_file("chain", source, c.language, pool);
      EXPECT_EQ(parsed.state, STATE_PARSED) << parsed.reason.value_or("");
      EXPECT_EQ(parsed.symbols.size(), c.declarations);
      work[size - 1] = pool.last_parse_work();
    }
    EXPECT_GT(work[0].compared, 0u);
    EXPECT_LE(work[1].compared * 10, work[0].compared * 22) << work[0].compared << " pairs, then " << work[1].compared;
    EXPECT_LE(work[1].steps() * 10, work[0].steps() * 22) << work[0].steps() << " steps, then " << work[1].steps();
  }
}

// A chain of assignments closed after a run of comments, `x = a = … = a /**/
// … ;`, in C and Java: each of the reductions that close the chain walks
// over all the comments on top of the stack and pushes them back, in time
// growing with the square of the file (unbounded, 40 KB of C took 4.2 s, an
// ordinary 40 KB C file 0.004 s). The extras pushed back count toward the
// budget: at twice the size, the parse moves at most about twice the extras,
// and each file is parsed or failed with the budget's reason.
TEST(ParseBounds, ExtrasThatReductionsMoveAgainAreBounded) {
  const auto moved = [](const ParseWork& work) { return work.extras_moved; };
  for (const char* language : {"c", "java"}) {
    SCOPED_TRACE(language);
    expect_work_growing_with_the_source(
        language, 20 * 1024, [&](std::size_t size) { return testkit::comments_after_a_chain(language, size); },
        moved);
  }
}

// The same chain of assignments closed after comments, 320 KB of C: each
// reduction that closes the chain pushes the comments back on new nodes of the
// stack and the versions keep them, so that the memory of the parse grows with
// the square of the file (unbounded, its parse took 2.6 GB before the step
// budget stopped it). What the parse holds counts against the memory limit of
// its size: it is stopped at the first report past the limit, the same every
// time, and the memory it took in all (its pages) stays within a few
// megabytes of the limit.
TEST(ParseBounds, AParseIsStoppedByTheMemoryItHolds) {
  ASSERT_TRUE(install_parse_memory());
  const std::string source = testkit::comments_after_a_chain("c", 320 * 1024);
  const std::uint64_t limit = parse_memory_limit(source.size());
  std::uint64_t first_held = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    std::uint64_t steps = 0;
    std::string reason;
    std::size_t pages = 0;
    std::uint64_t held = 0;
    {
      std::size_t peak = 0;
      ParseMemory memory;
      memory.tell([&peak](std::size_t bytes) { peak = std::max(peak, bytes); });
      ParseMemory::Use use(memory);
      ParserPool pool;
      try {
        pool.parse("c", source);
      } catch (const ParseBudgetError& error) {
        reason = error.message();
      }
      steps = pool.last_parse_steps();
      held = pool.last_parse_memory();
      pages = std::max(peak, memory.span_bytes());
    }
    EXPECT_EQ(reason, parse_memory_reason(limit));
    EXPECT_LT(steps, parse_step_budget(source.size()));
    // One report's work past the limit at most.
    EXPECT_GT(held, limit);
    EXPECT_LT(held, limit + (limit >> 6));
    EXPECT_LT(pages, limit + (std::uint64_t{32} << 20)) << pages << " bytes";
    if (attempt == 0) first_held = held;
    EXPECT_EQ(held, first_held);
  }
}

// Ordinary Kotlin whose methods each read a member before an operator, `val x
// = i.c * d`: at each, the version of the parse that read `i.c` as a type
// fails, its lexer goes on as in the error state, and the scanner read a raw
// string's content from there to the end of the file for a token that nothing
// used, in time and steps growing with the square of the file (40 KB took 21
// steps per byte, and 90 KB was failed by the budget). Both files are parsed,
// in at most 4 steps per byte, the larger in no more steps per byte than the
// smaller, a tenth more at most.
TEST(ParseBounds, OrdinaryKotlinIsParsedInStepsGrowingWithItsSize) {
  ParserPool pool;
  const std::string smaller = testkit::member_reads_before_operators(40 * 1024);
  const std::string larger = testkit::member_reads_before_operators(160 * 1024);
  std::uint64_t steps[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    const std::string& source = i == 0 ? smaller : larger;
    SCOPED_TRACE(source.size());
    const ParsedSyntax parsed = extract_file("C.kt", source, "kotlin", pool);
    EXPECT_EQ(parsed.state, STATE_PARSED) << parsed.reason.value_or("");
    EXPECT_FALSE(parsed.symbols.empty());
    steps[i] = pool.last_parse_steps();
    EXPECT_LE(steps[i], 4 * source.size()) << steps[i] << " steps for " << source.size() << " bytes";
  }
  EXPECT_LE(steps[1] * smaller.size() * 10, steps[0] * larger.size() * 11)
      << steps[0] << " steps for " << smaller.size() << " bytes, " << steps[1] << " for " << larger.size();
}

// A C++ header in the style of the standard library's, followed by a function
// whose body is hundreds of statements without an operand, `  x = ;`, the file
// ending there: the final accept gathers the stack along every path where the
// parse's versions merged, work that grows with the square of the statements
// but stays cheap (600 statements: the whole parse some 8 times an ordinary
// file of its size). Each is "partial" with the declarations of the header,
// while the blocks of broken statements the budget exists for are still
// "failed". Counting every subtree the accept gathers as a whole step, six
// times what it costs, failed the header with 600 statements, 0 declarations.
TEST(ParseBounds, CheapDamagedFilesKeepTheirDeclarations) {
  ParserPool pool;
  const std::string header = testkit::library_header(10000);
  const ParsedSyntax whole = extract_file("ranged_probe_fn.hpp", header, "cpp", pool);
  ASSERT_EQ(whole.state, STATE_PARSED);
  ASSERT_EQ(whole.symbols.size(), 72u);
  for (const int lines : {300, 600, 1200}) {
    SCOPED_TRACE(std::to_string(lines) + " statements");
    const std::string source = testkit::header_then_statements_without_operand(10000, lines);
    const ParsedSyntax parsed = extract_file("ranged_probe_fn.hpp", source, "cpp", pool);
    EXPECT_EQ(parsed.state, STATE_PARTIAL);
    EXPECT_EQ(parsed.reason, std::optional<std::string>("grammar produced error or missing nodes"));
    EXPECT_EQ(parsed.symbols.size(), whole.symbols.size());
  }
  // A C# class of 80 methods, the first of which holds 200 or 400 statements
  // without an operand (17 to 22 KB): one version of the parse reduces all of
  // them again at each, making nodes in one place in numbers growing with the
  // square of the statements, and a node budget of the source's size failed
  // both, with no declarations, after 0.03 s of parsing.
  const ParsedSyntax methods = extract_file("Service.cs", testkit::csharp_methods_with_statements_without_operand(80, 0),
                                            "csharp", pool);
  ASSERT_EQ(methods.state, STATE_PARSED);
  ASSERT_EQ(methods.symbols.size(), 82u);
  for (const int lines : {200, 400}) {
    SCOPED_TRACE(std::to_string(lines) + " statements in a C# method");
    const std::string source = testkit::csharp_methods_with_statements_without_operand(80, lines);
    const ParsedSyntax parsed = extract_file("Service.cs", source, "csharp", pool);
    EXPECT_EQ(parsed.state, STATE_PARTIAL) << parsed.reason.value_or("");
    EXPECT_EQ(parsed.symbols.size(), methods.symbols.size());
  }
  for (const testkit::BrokenBlockShape& shape : testkit::BROKEN_BLOCK_SHAPES) {
    SCOPED_TRACE(shape.language);
    const std::string broken = testkit::broken_block(shape, 30 * 1024);
    const ParsedSyntax parsed = extract_file("broken", broken, shape.language, pool);
    EXPECT_EQ(parsed.state, STATE_FAILED);
  }
}

// An interruption stops the parse at its next report: a parse that would run
// to the end raises Interrupted instead, in the pool's parser and in a parser
// of its own for a large source, and the pool parses again once it is cleared.
TEST(ParseBounds, AnInterruptionStopsTheParse) {
  InterruptionGuard guard;
  ParserPool pool;
  for (std::size_t bytes : {std::size_t{20000}, std::size_t{300000}}) {
    SCOPED_TRACE(bytes);
    const std::string source = ordinary_kotlin(bytes);
    core::set_interrupted(true);
    EXPECT_THROW(pool.parse("kotlin", source), core::Interrupted);
    const std::uint64_t stopped_after = pool.last_parse_steps();
    core::set_interrupted(false);
    EXPECT_FALSE(pool.parse("kotlin", source).has_error());
    // Stopped at the first report, long before the end.
    EXPECT_GT(stopped_after, 0u);
    EXPECT_LT(stopped_after * 10, pool.last_parse_steps());
  }
}

// An interruption stops the parse inside a lexer call too: at the first check,
// after the lexer has moved over 10,000 characters, instead of after the call.
TEST(ParseBounds, AnInterruptionStopsTheParseInsideALexerCall) {
  InterruptionGuard guard;
  ParserPool pool;
  for (std::size_t letters : {std::size_t{16000}, std::size_t{44000}}) {
    SCOPED_TRACE(letters);
    core::set_interrupted(true);
    EXPECT_THROW(pool.parse("scala", testkit::scala_letters(letters)), core::Interrupted);
    EXPECT_GT(pool.last_parse_steps(), 0u);
    EXPECT_LT(pool.last_parse_steps(), 1000u);
    core::set_interrupted(false);
    EXPECT_FALSE(pool.parse("scala", "object A {\n  val name = 1\n}\n").has_error());
  }
}

}  // namespace
}  // namespace kolvex::syntax
