// The tie-break between two equal trees counts the nodes it compares, takes
// what an earlier tie-break of the parse found about a pair of subtrees
// instead of walking it again, and can be stopped, and the extras reductions
// push back on the stack count too (cmake/patches/tree-sitter-walk-work.patch).
// The parses they do not stop must not change: chains of generic-looking calls
// in C# and Kotlin, a C# product of generic calls and a Kotlin sum of lists,
// whose two readings meet at every term, expressions that mix such terms with
// comparisons, parentheses and other operators at random, assignment chains
// closed after a run of comments in C and Java, a header followed by
// statements without an operand, and real sources of the languages whose
// parses meet often, make the same trees, down to every subtree and all the
// runtime keeps of it, with the same operations, characters, recovery's
// wrapping and nodes made, as with the runtime built without that patch,
// loaded beside the project's from a module of its own. Stopped and resumed again and again (in the tie-break too), a
// parse ends with a tree; stopped half-way and then reset, it gives the same
// tree again; deleted while stopped, it leaves nothing behind (the sanitizer
// tree sees that). The same bytes take the same work, whatever the pool parsed
// before and wherever the allocator put the nodes.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "kolvex/syntax/parse_probe_test_support.h"
#include "kolvex/syntax/parser_pool.h"
#include "kolvex/syntax/reference_runtime_test_support.h"
#include "kolvex/testkit/slow_parses.h"

namespace kolvex::syntax {
namespace {

using test::expect_all_parse_as_without_the_patch;
using test::ParseCase;

// The chains and the damaged header, small enough for the runtime without the
// patch, whose work grows with their square.
std::vector<ParseCase> chains() {
  std::vector<ParseCase> cases;
  for (const std::size_t bytes : {std::size_t{1200}, std::size_t{3000}}) {
    const std::string size = ", " + std::to_string(bytes) + " bytes";
    for (const char* language : {"csharp", "kotlin"}) {
      cases.push_back({std::string(language) + ", generic-looking calls" + size, language,
                       testkit::generic_call_chain(language, bytes)});
    }
    cases.push_back({"csharp, generic calls multiplied" + size, "csharp", testkit::generic_call_product(bytes)});
    cases.push_back({"kotlin, sum of lists" + size, "kotlin", testkit::kotlin_list_sum(static_cast<int>(bytes / 27))});
    for (const char* language : {"c", "java"}) {
      cases.push_back({std::string(language) + ", comments after a chain" + size, language,
                       testkit::comments_after_a_chain(language, bytes)});
    }
  }
  cases.push_back({"header then statements without an operand", "cpp",
                   testkit::header_then_statements_without_operand(4000, 200)});
  return cases;
}

TEST(WalkWork, ChainsParseAsWithoutThePatch) {
  expect_all_parse_as_without_the_patch(chains());
}

// Expressions of terms with two readings (generic calls and comparisons, some
// nested or in parentheses) joined by other operators, drawn at random with a
// fixed seed, in the languages whose grammars read `a<b>(c)` both ways: the
// tie-breaks of one parse meet pairs they compared before in every order, at
// every depth, equal and not.
std::vector<ParseCase> mixed_expressions() {
  struct Wrapper {
    const char* language;
    const char* head;
    const char* tail;
  };
  const Wrapper wrappers[] = {
      {"csharp", "class A {\n  void F() {\n    x = ", ";\n  }\n}\n"},
      {"kotlin", "fun f() {\n    x = ", "\n}\n"},
      {"java", "class A {\n  void f() {\n    x = ", ";\n  }\n}\n"},
      {"typescript", "x = ", ";\n"},
      {"cpp", "void f() {\n  x = ", ";\n}\n"},
  };
  const char* terms[] = {"a<b>(c)", "F<T>(x)", "a < b", "a<b<c>>(d)", "(a<b>(c))", "x", "g(a<b, c>(d))", "a > b"};
  const char* operators[] = {" + ", " * ", "+", " - ", " < ", " == ", " && "};
  std::mt19937 random(20261214);
  std::vector<ParseCase> cases;
  for (const Wrapper& wrapper : wrappers) {
    for (int n = 0; n < 24; ++n) {
      const int length = 4 + static_cast<int>(random() % 60);
      std::string expression;
      int open = 0;
      for (int t = 0; t < length; ++t) {
        if (t > 0) expression += operators[random() % std::size(operators)];
        if (random() % 6 == 0) {
          expression += "(";
          ++open;
        }
        expression += terms[random() % std::size(terms)];
        if (open > 0 && random() % 4 == 0) {
          expression += ")";
          --open;
        }
      }
      expression.append(static_cast<std::size_t>(open), ')');
      cases.push_back({std::string(wrapper.language) + ", mixed expression " + std::to_string(n), wrapper.language,
                       wrapper.head + expression + wrapper.tail});
    }
  }
  return cases;
}

TEST(WalkWork, MixedExpressionsParseAsWithoutThePatch) {
  expect_all_parse_as_without_the_patch(mixed_expressions());
}

TEST(WalkWork, RealSourcesParseAsWithoutThePatch) {
  expect_all_parse_as_without_the_patch(
      test::real_source_cases({"c", "cpp", "csharp", "java", "kotlin", "typescript"}));
}

// The work of a parse, every count of it, as a tuple to compare.
auto counts(const ParseWork& work) {
  return std::make_tuple(work.operations, work.characters, work.popped, work.taken_in, work.accepted, work.compared,
                         work.extras_moved);
}

// The same bytes take the same steps whatever was parsed before and wherever
// the nodes are: files of statements of 40 generic-looking calls, where the
// tie-break remembers thousands of comparisons in its 1,024 places, are parsed
// three times in one pool with another file between, and once in a new pool,
// with the same work each time. A source below 128 KB is parsed with the
// pool's parser, which keeps its stacks' spare nodes and its arrays from one
// parse to the next, and the C library may give a block a little larger than
// asked: the memory it holds is the same to a tenth of a percent. A larger
// source is parsed with a parser and memory of its own, holding the same
// memory to the byte.
TEST(WalkWork, TheSameBytesTakeTheSameStepsWhateverWasParsedBefore) {
  struct Case {
    const char* language;
    std::size_t bytes;
  };
  const Case cases[] = {{"typescript", 120 * 1024}, {"csharp", 100 * 1024}, {"typescript", 200 * 1024}};
  for (const Case& c : cases) {
    const std::string source = testkit::generic_call_statements(c.language, c.bytes, 40);
    SCOPED_TRACE(std::string(c.language) + ", " + std::to_string(source.size()) + " bytes");
    const std::string other = testkit::ordinary_source(c.language, 20 * 1024);
    const bool own_memory = source.size() >= 128 * 1024;
    ParserPool pool;
    pool.parse(c.language, source);
    const ParseWork first = pool.last_parse_work();
    const std::uint64_t first_memory = pool.last_parse_memory();
    EXPECT_GT(first.compared, 0u);
    const auto expect_as_first = [&](const ParserPool& parsed) {
      EXPECT_EQ(counts(parsed.last_parse_work()), counts(first));
      EXPECT_EQ(parsed.last_parse_steps(), first.steps());
      if (own_memory) {
        EXPECT_EQ(parsed.last_parse_memory(), first_memory);
      } else {
        const std::uint64_t memory = parsed.last_parse_memory();
        EXPECT_LT((memory > first_memory ? memory - first_memory : first_memory - memory) * 1000, first_memory)
            << memory << " bytes, first " << first_memory;
      }
    };
    for (int again = 0; again < 2; ++again) {
      SCOPED_TRACE(again);
      pool.parse(c.language, other);
      pool.parse(c.language, source);
      expect_as_first(pool);
    }
    ParserPool fresh;
    fresh.parse(c.language, source);
    expect_as_first(fresh);
  }
}

}  // namespace
}  // namespace kolvex::syntax
