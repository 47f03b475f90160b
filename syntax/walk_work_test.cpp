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
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kolvex/syntax/parse_probe_test_support.h"
#include "kolvex/syntax/reference_runtime_test_support.h"
#include "kolvex/testkit/slow_parses.h"

namespace kolvex::syntax {
namespace {

using test::expect_parses_as_without_the_patch;
using test::ParseCase;
using test::ParseProbe;
using test::reference_probe;

// Real sources of one language are read up to this many bytes, files over
// MAX_FILE_BYTES left out.
constexpr std::size_t MAX_LANGUAGE_BYTES = 24 * 1024;
constexpr std::size_t MAX_FILE_BYTES = 8 * 1024;

// The chains and the damaged header, small enough for the runtime without the
// patch, whose work grows with their square.
std::vector<ParseCase> chains() {
  std::vector<ParseCase> cases;
  for (const std::size_t bytes : {std::size_t{1500}, std::size_t{5000}}) {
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

// Real sources of the languages whose parses keep two readings, where the
// machine has them.
std::vector<ParseCase> real_sources() {
  std::vector<ParseCase> cases;
  for (const test::Corpus& corpus : test::corpora()) {
    const std::string language = corpus.language;
    if (language != "c" && language != "cpp" && language != "csharp" && language != "java" &&
        language != "kotlin" && language != "typescript") {
      continue;
    }
    const std::vector<std::string> sources =
        test::read_sources(corpus, KOLVEX_TEST_SOURCE_DIR, MAX_LANGUAGE_BYTES, MAX_FILE_BYTES);
    for (std::size_t s = 0; s < sources.size(); ++s) {
      cases.push_back({language + " source " + std::to_string(s), corpus.language, sources[s]});
    }
  }
  return cases;
}

TEST(WalkWork, ChainsParseAsWithoutThePatch) {
  const ParseProbe reference = reference_probe();
  ASSERT_NE(reference, nullptr) << dlerror();
  for (const ParseCase& c : chains()) expect_parses_as_without_the_patch(reference, c);
}

TEST(WalkWork, RealSourcesParseAsWithoutThePatch) {
  const ParseProbe reference = reference_probe();
  ASSERT_NE(reference, nullptr) << dlerror();
  for (const ParseCase& c : real_sources()) expect_parses_as_without_the_patch(reference, c);
}

}  // namespace
}  // namespace kolvex::syntax
