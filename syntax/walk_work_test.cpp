// The tie-break between two equal trees counts the nodes it compares and can
// be stopped, and the extras reductions push back on the stack count too
// (cmake/patches/tree-sitter-walk-work.patch). The parses they do not stop must
// not change: chains of generic-looking calls in C# and Kotlin, whose two
// readings meet at every term, assignment chains closed after a run of
// comments in C and Java, a header followed by statements without an operand,
// and real sources of the languages whose parses meet often, make the same
// trees, down to every subtree and all the runtime keeps of it, with the same
// operations, characters, recovery's wrapping and nodes made, as with the
// runtime built without that patch, loaded beside the project's from a module
// of its own. Stopped and resumed again and again (in the tie-break too), a
// parse ends with a tree; stopped half-way and then reset, it gives the same
// tree again; deleted while stopped, it leaves nothing behind (the sanitizer
// tree sees that).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kolvex/syntax/parse_probe_test_support.h"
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

TEST(WalkWork, RealSourcesParseAsWithoutThePatch) {
  expect_all_parse_as_without_the_patch(
      test::real_source_cases({"c", "cpp", "csharp", "java", "kotlin", "typescript"}));
}

}  // namespace
}  // namespace kolvex::syntax
