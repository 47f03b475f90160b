// The final accept counts what it gathers and can be stopped
// (cmake/patches/tree-sitter-yielding-accept.patch). The parses it does not
// stop must not change: blocks in which every statement is broken, the file
// ending inside the block, whose accept gathers the stack along many merged
// paths, and real sources, make the same trees, down to every subtree and all
// the runtime keeps of it, with the same operations, characters, recovery's
// wrapping and nodes made, as with the runtime built without that patch, loaded
// beside the project's from a module of its own. A parse stopped and resumed
// again and again, in the accept too, ends with a tree: a resumed accept goes
// on past where it was stopped (a resumed parse begins its round again, so
// that its tree may differ from an unstopped one). One stopped half-way and then
// reset gives the same tree again, and one deleted while stopped there leaves
// nothing behind (the sanitizer tree sees that).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kolvex/syntax/grammar_loader.h"
#include "kolvex/syntax/parse_probe_test_support.h"
#include "kolvex/syntax/reference_runtime_test_support.h"

namespace kolvex::syntax {
namespace {

using test::DELETE;
using test::first_difference;
using test::ParseProbe;
using test::reference_probe;
using test::RESET;
using test::RESUME;
using test::STOPS_PER_PARSE;
using test::take;

// Real sources of one language are read up to this many bytes, files over
// MAX_FILE_BYTES left out.
constexpr std::size_t MAX_LANGUAGE_BYTES = 24 * 1024;
constexpr std::size_t MAX_FILE_BYTES = 8 * 1024;

struct Case {
  std::string title;
  const char* language;
  std::string source;
};

// Blocks of broken statements of `bytes` bytes, the file ending inside the block.
std::vector<Case> broken_blocks() {
  struct Shape {
    const char* language;
    const char* head;
    const char* line;
  };
  const Shape shapes[] = {
      {"c", "void f(void) {\n", "x = = ) ;\n"},
      {"cpp", "void f() {\n", "x = = ) ;\n"},
      {"csharp", "class A { void F() {\n", "x = = ) ;\n"},
      {"java", "class A { void f() {\n", "x = = ) ;\n"},
      {"javascript", "function f() {\n", "x = = ) ;\n"},
      {"typescript", "function f() {\n", "x = = ) ;\n"},
      {"php", "<?php\nfunction f() {\n", "$x = = ) ;\n"},
      {"ruby", "def f\n", "a b = = ) ;\n"},
  };
  std::vector<Case> cases;
  for (const std::size_t bytes : {std::size_t{600}, std::size_t{2048}}) {
    for (const Shape& shape : shapes) {
      std::string text = shape.head;
      while (text.size() + std::strlen(shape.line) <= bytes) text += shape.line;
      cases.push_back({std::string(shape.language) + ", broken block, " + std::to_string(bytes) + " bytes",
                       shape.language, text});
    }
  }
  return cases;
}

// Real sources of a few languages, where the machine has them.
std::vector<Case> real_sources() {
  std::vector<Case> cases;
  for (const test::Corpus& corpus : test::corpora()) {
    const std::string language = corpus.language;
    if (language != "c" && language != "cpp" && language != "python" && language != "javascript" &&
        language != "sql") {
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

// The record of a parse that gave a tree, from its work ("operations ...")
// on: the progress reports it made before are left out, since the counted
// accept reports more often.
std::string finished(const std::string& record) {
  const std::size_t done = record.rfind("done after ");
  if (done == std::string::npos) return record;
  const std::size_t work = record.find(": ", done);
  return work == std::string::npos ? record : record.substr(work + 2);
}

// Parses `c` with both runtimes, unstopped; and with the project's, stopped
// and resumed about STOPS_PER_PARSE times, and stopped half-way then reset and
// parsed again, or deleted. Expects the same work and tree unstopped, a tree
// after the resumptions, and the same tree after the reset.
void expect_parses_as_without_the_patch(ParseProbe reference, const Case& c) {
  SCOPED_TRACE(c.title);
  const TSLanguage* grammar = load_grammar(c.language);
  const char* bytes = c.source.data();
  const auto size = static_cast<std::uint32_t>(c.source.size());
  std::uint64_t reports = 0;
  std::uint64_t patched_reports = 0;
  const std::string expected = finished(take(reference(grammar, bytes, size, 0, RESUME, 0, &reports)));
  const std::string unstopped = finished(take(kolvex_parse_probe(grammar, bytes, size, 0, RESUME, 0, &patched_reports)));
  ASSERT_EQ(expected.find("no tree"), std::string::npos);
  EXPECT_EQ(unstopped == expected, true) << "unstopped: " << first_difference(unstopped, expected);

  // Half-way through the patched parse's reports, if it made any: in the
  // accept, for a block whose accept gathers much.
  if (patched_reports == 0) return;
  const std::uint64_t every = std::max<std::uint64_t>(1, patched_reports / STOPS_PER_PARSE);
  const std::string resumed = take(
      kolvex_parse_probe(grammar, bytes, size, every, RESUME, 4 * STOPS_PER_PARSE * patched_reports, &reports));
  const std::size_t done = resumed.rfind("done after ");
  ASSERT_NE(done, std::string::npos) << "stopped and resumed: " << resumed.substr(resumed.rfind("given up"), 200);
  EXPECT_EQ(resumed.find("no tree", done), std::string::npos);
  const std::uint64_t half_way = std::max<std::uint64_t>(1, patched_reports / 2);
  const std::string reset = finished(take(kolvex_parse_probe(grammar, bytes, size, half_way, RESET, 0, &reports)));
  EXPECT_EQ(reset == expected, true) << "stopped half-way and reset: " << first_difference(reset, expected);
  const std::string deleted = take(kolvex_parse_probe(grammar, bytes, size, half_way, DELETE, 0, &reports));
  EXPECT_EQ(deleted.rfind("stop 1 at report ", 0), 0u) << deleted.substr(0, 200);
}

TEST(YieldingAccept, BrokenBlocksParseAsWithoutThePatch) {
  const ParseProbe reference = reference_probe();
  ASSERT_NE(reference, nullptr) << dlerror();
  for (const Case& c : broken_blocks()) expect_parses_as_without_the_patch(reference, c);
}

TEST(YieldingAccept, RealSourcesParseAsWithoutThePatch) {
  const ParseProbe reference = reference_probe();
  ASSERT_NE(reference, nullptr) << dlerror();
  for (const Case& c : real_sources()) expect_parses_as_without_the_patch(reference, c);
}

}  // namespace
}  // namespace kolvex::syntax
