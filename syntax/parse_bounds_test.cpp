// The bounded, interruptible parse of ParserPool: a parse counts the steps and
// the nodes the runtime reports and stops past the budgets of its source's
// size, or at an interruption. The budgets' input is a 697-byte damaged Kotlin
// fragment (lines of an Android list adapter moved about, and a stray "#endif"
// line) whose error recovery builds millions of nodes in one place: unbounded,
// it ran for minutes and took gigabytes. Alone, its steps exceed their budget
// first; after a large ordinary source, whose size makes the step budget large,
// its nodes exceed theirs. A Scala value named by a long run of non-ASCII
// letters puts the work of the parse inside one lexer call instead, where the
// budget and an interruption stop it too. C and C++ files of backslash escapes
// outside any string put it in the wrapping of error recovery, which the
// budget counts as well; C++ template headers parsed as C and a script of
// statements the SQL grammar does not know keep error recovery busy too, but
// cheaply, and stay well below the budget. Blocks in which every statement is
// broken, the file ending inside them, put it in the final accept, which
// gathers the stack along every path where versions were merged: that work
// counts too.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "kolvex/core/error.h"
#include "kolvex/syntax/extract.h"
#include "kolvex/syntax/parse_memory.h"
#include "kolvex/syntax/parser_pool.h"
#include "kolvex/syntax/records.h"
#include "kolvex/testkit/broken_blocks.h"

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

// A Scala object whose one value is named by `letters` non-ASCII letters (U+4E2D
// each). Error recovery skips the name one character at a time within one lexer
// call, and the scanner, called again after each, looks ahead to the end of the
// line: the work of that one call grows with the square of the name's length.
std::string scala_letters(std::size_t letters) {
  std::string text = "object A {\n  val ";
  for (std::size_t i = 0; i < letters; ++i) text += "\xe4\xb8\xad";
  return text + " = 1\n}\n";
}

// Clears the interruption flag however the test ends.
struct InterruptionGuard {
  ~InterruptionGuard() { core::set_interrupted(false); }
};

TEST(ParseBounds, BudgetAndReasonTexts) {
  EXPECT_EQ(parse_step_budget(0), 131072u);
  EXPECT_EQ(parse_step_budget(4096), 131072u);
  EXPECT_EQ(parse_step_budget(4097), 131104u);
  EXPECT_EQ(parse_step_budget(1 << 20), 32u << 20);
  EXPECT_EQ(parse_budget_reason(131072), BUDGET_REASON);
  EXPECT_EQ(parse_node_budget(0), 131072u);
  EXPECT_EQ(parse_node_budget(131072), 131072u);
  EXPECT_EQ(parse_node_budget(131073), 131073u);
  EXPECT_EQ(parse_node_budget(1 << 20), 1u << 20);
  EXPECT_EQ(parse_node_budget_reason(300738),
            "parsing exceeds 300738 nodes in one place; no declarations are stored");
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
// and makes nodes there until they exceed the node budget, long before the
// steps reach the step budget of the whole source: in the pool's parser (the
// least budget) and in a parser of its own for a large source (the budget of
// its size). The stop is the same every time, and the parser parses again.
TEST(ParseBounds, AnErrorRecoveryStuckInOnePlaceIsStoppedAtTheNodeBudget) {
  struct Case {
    std::size_t ordinary_bytes;
    std::uint64_t source_bytes;
    const char* reason;
  };
  for (const Case& c : {Case{100000, 100723, "parsing exceeds 131072 nodes in one place; no declarations are stored"},
                        Case{300000, 300738, "parsing exceeds 300738 nodes in one place; no declarations are stored"}}) {
    SCOPED_TRACE(c.ordinary_bytes);
    const std::string source = ordinary_kotlin(c.ordinary_bytes) + explosive_source();
    ASSERT_EQ(source.size(), c.source_bytes);
    const std::uint64_t budget = parse_node_budget(source.size());
    ParserPool pool;
    std::uint64_t first_nodes = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
      SCOPED_TRACE(attempt);
      try {
        pool.parse("kotlin", source);
        ADD_FAILURE() << "the parse was not stopped";
      } catch (const ParseBudgetError& error) {
        EXPECT_EQ(error.message(), c.reason);
      }
      // Stopped at the first report past the node budget.
      const std::uint64_t nodes = pool.last_parse_nodes_in_one_place();
      EXPECT_GT(nodes, budget);
      EXPECT_LT(nodes, budget + 2000);
      EXPECT_LT(pool.last_parse_steps() * 4, parse_step_budget(source.size()));
      if (attempt == 0) first_nodes = nodes;
      EXPECT_EQ(nodes, first_nodes);
    }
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
    expect_stopped_at_the_step_budget(pool, "scala", scala_letters(letters));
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
  struct Shape {
    const char* language;
    const char* head;
    const char* escape;
    const char* tail;
  };
  const Shape shapes[] = {
      {"c", "", "\\n", ""},
      {"cpp", "", "\\n", ""},
      {"c", "#if 0\n", "\\n", "\n#endif\n"},
      {"cpp", "#if 0\n", "\\t", "\n#endif\n"},
      {"c", "const char *s = ", "\\x41", ""},
      {"cpp", "const char *s = ", "\\x41", ""},
      {"c", "#if 0\nconst char *s = ", "\\x41", "\n#endif\n"},
      {"cpp", "int main() {\n", "\\0", "\n}\n"},
  };
  ParserPool pool;
  for (const std::size_t bytes : {std::size_t{60 * 1024}, std::size_t{120 * 1024}}) {
    for (const Shape& shape : shapes) {
      std::string source = shape.head;
      while (source.size() + std::strlen(shape.escape) + std::strlen(shape.tail) <= bytes) source += shape.escape;
      source += shape.tail;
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
      if (reason != "" && reason != parse_node_budget_reason(parse_node_budget(broken.size()))) {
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
// check, a hundred subtrees gathered later at most. The parse of a 120 KB block
// of broken statements holds 32 MiB before its accept and some 90 MiB when the
// budget stops it there (unbounded, the accept went on to 1.8 GB before the
// parse made its next report); interrupted once it holds more than 48 MiB, it
// raises Interrupted before its steps reach the budget, holding little more.
TEST(ParseBounds, AnInterruptionStopsTheParseInsideTheFinalAccept) {
  InterruptionGuard guard;
  ASSERT_TRUE(install_parse_memory());
  constexpr std::size_t INTERRUPTED_PAST = std::size_t{48} << 20;
  std::string source = "void f(void) {\n";
  while (source.size() < 120 * 1024) source += "x = = ) ;\n";
  std::size_t peak = 0;
  std::uint64_t steps = 0;
  {
    ParseMemory memory;
    memory.tell([&peak](std::size_t bytes) {
      peak = std::max(peak, bytes);
      if (bytes > INTERRUPTED_PAST) core::set_interrupted(true);
    });
    ParseMemory::Use use(memory);
    ParserPool pool;
    EXPECT_THROW(pool.parse("c", source), core::Interrupted);
    steps = pool.last_parse_steps();
  }
  EXPECT_LT(steps, parse_step_budget(source.size()));
  EXPECT_GT(peak, INTERRUPTED_PAST);
  EXPECT_LE(peak, INTERRUPTED_PAST + (std::size_t{8} << 20));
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
// their own), stay far below both budgets, and take the same steps and make the
// same nodes in one place every time.
TEST(ParseBounds, OrdinarySourcesStayFarBelowTheBudget) {
  ParserPool pool;
  for (std::size_t bytes : {std::size_t{300}, std::size_t{20000}, std::size_t{200000}}) {
    SCOPED_TRACE(bytes);
    const std::string source = ordinary_kotlin(bytes);
    pool.parse("kotlin", source);
    const std::uint64_t steps = pool.last_parse_steps();
    const std::uint64_t nodes = pool.last_parse_nodes_in_one_place();
    EXPECT_GT(steps, 0u);
    EXPECT_LT(steps * 8, parse_step_budget(source.size()));
    EXPECT_LT(nodes * 8, parse_node_budget(source.size()));
    ParserPool other;
    other.parse("kotlin", source);
    EXPECT_EQ(other.last_parse_steps(), steps);
    EXPECT_EQ(other.last_parse_nodes_in_one_place(), nodes);
  }
}

// A C++ header of `bytes` bytes or a little more, in the style of the standard
// library's (a namespace with a visibility macro, constrained class templates
// with constexpr members, conversion operators and `if constexpr`), named `.h`
// and so parsed with the C grammar. C's error recovery pops the members read so
// far off the stack again at each declaration of a class: some 120 subtrees per
// byte, each about a twelfth of an operation's time.
std::string template_header(std::size_t bytes) {
  std::string text =
      "// Views over ranges -*- C++ -*-\n\n#ifndef _KV_VIEWS_H\n#define _KV_VIEWS_H 1\n\n"
      "#pragma GCC system_header\n\n#include <bits/c++config.h>\n\n"
      "namespace std _GLIBCXX_VISIBILITY(default)\n{\n_GLIBCXX_BEGIN_NAMESPACE_VERSION\nnamespace ranges\n{\n";
  for (int i = 0; text.size() < bytes; ++i) {
    const std::string view = "__view_" + std::to_string(i);
    const std::string kind = "__kind_" + std::to_string(i);
    text += "  /// The view of kind " + std::to_string(i) +
            ": an iterator, a sentinel and maybe a size.\n"
            "  template<input_or_output_iterator _It, sentinel_for<_It> _Sent = _It,\n"
            "\t   " + kind + " _Kind = sized_sentinel_for<_Sent, _It>\n"
            "\t     ? " + kind + "::sized : " + kind + "::unsized>\n"
            "    requires (_Kind == " + kind + "::sized || !sized_sentinel_for<_Sent, _It>)\n"
            "    class " + view + " : public view_interface<" + view + "<_It, _Sent, _Kind>>\n"
            "    {\n"
            "    private:\n"
            "      static constexpr bool _S_store_size\n"
            "\t= _Kind == " + kind + "::sized && !sized_sentinel_for<_Sent, _It>;\n\n"
            "      _It _M_begin = _It();\n"
            "      [[no_unique_address]] _Sent _M_end = _Sent();\n\n"
            "    public:\n"
            "      template<borrowed_range _Rng>\n"
            "\tconstexpr\n"
            "\t" + view + "(_Rng&& __r, __size_type __n)\n"
            "\tnoexcept(noexcept(" + view + "(ranges::begin(__r), ranges::end(__r), __n)))\n"
            "\trequires (_Kind == " + kind + "::sized)\n"
            "\t: " + view + "{ranges::begin(__r), ranges::end(__r), __n}\n"
            "\t{ }\n\n"
            "      template<__detail::__different_from<" + view + "> _PairLike>\n"
            "\trequires __detail::__pair_like_convertible_from<_PairLike, const _It&,\n"
            "\t\t\t\t\t\t\tconst _Sent&>\n"
            "\tconstexpr\n"
            "\toperator _PairLike() const\n"
            "\t{ return _PairLike(_M_begin, _M_end); }\n\n"
            "      constexpr _It\n"
            "      begin() const requires copyable<_It>\n"
            "      { return _M_begin; }\n\n"
            "      [[nodiscard]] constexpr _It\n"
            "      begin() requires (!copyable<_It>)\n"
            "      { return std::move(_M_begin); }\n\n"
            "      constexpr _Sent end() const { return _M_end; }\n\n"
            "      constexpr bool empty() const { return _M_begin == _M_end; }\n\n"
            "      constexpr __size_type\n"
            "      size() const requires (_Kind == " + kind + "::sized)\n"
            "      {\n"
            "\tif constexpr (_S_store_size)\n"
            "\t  return _M_size._M_size + " + std::to_string(i) + ";\n"
            "\telse\n"
            "\t  return __detail::__to_unsigned_like(_M_end - _M_begin);\n"
            "      }\n\n"
            "      [[nodiscard]] constexpr " + view + "\n"
            "      next(iter_difference_t<_It> __n = 1) const &\n"
            "\trequires forward_iterator<_It>\n"
            "      {\n"
            "\tauto __tmp = *this;\n"
            "\t__tmp.advance(__n);\n"
            "\treturn __tmp;\n"
            "      }\n"
            "    };\n\n"
            "  template<input_or_output_iterator _It, sentinel_for<_It> _Sent>\n"
            "    " + view + "(_It, _Sent) -> " + view + "<_It, _Sent>;\n\n";
  }
  return text + "} // namespace ranges\n_GLIBCXX_END_NAMESPACE_VERSION\n} // namespace std\n#endif // _KV_VIEWS_H\n";
}

// A PostgreSQL script that marks 234 functions as safe in parallel workers,
// one `ALTER FUNCTION name(types) PARALLEL SAFE;` statement each (12 KB). The
// grammar does not know the statement, and its error recovery wraps every
// statement before in a new ERROR node again at each one.
std::string parallel_safe_script() {
  std::string text = "-- Functions of the code types may run in parallel workers.\n\n";
  const char* types[] = {"ean13", "isbn13", "ismn13", "issn13", "isbn", "ismn", "issn", "upc"};
  for (const char* left : types) {
    for (const char* right : types) {
      for (const char* op : {"lt", "le", "eq", "ge", "gt", "ne"}) {
        if (text.size() > 12000) break;
        text += std::string("ALTER FUNCTION code") + op + "(" + left + ", " + right + ") PARALLEL SAFE;\n";
      }
    }
  }
  return text;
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
  const std::string header = template_header(20000);
  const std::size_t middle = header.find("\n", header.size() / 2) + 1;
  const std::size_t cut = header.find("      constexpr _Sent end()", middle);
  const Case cases[] = {
      {"template header of 20 KB", "c", header},
      {"template header of 60 KB", "c", template_header(60000)},
      {"template header of 130 KB", "c", template_header(130000)},
      {"template header with a conflict marker", "c",
       header.substr(0, middle) + "<<<<<<< HEAD\n" + header.substr(middle)},
      {"template header with a line cut in half", "c", header.substr(0, cut + 20) + "\n" + header.substr(cut)},
      {"script of ALTER FUNCTION statements", "sql", parallel_safe_script()},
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
    EXPECT_THROW(pool.parse("scala", scala_letters(letters)), core::Interrupted);
    EXPECT_GT(pool.last_parse_steps(), 0u);
    EXPECT_LT(pool.last_parse_steps(), 1000u);
    core::set_interrupted(false);
    EXPECT_FALSE(pool.parse("scala", "object A {\n  val name = 1\n}\n").has_error());
  }
}

}  // namespace
}  // namespace kolvex::syntax
