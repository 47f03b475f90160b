// Error recovery wraps what it skipped again at less cost: the ERROR it makes
// where the parse returns to an earlier state borrows the children of the ERROR
// below it, and summarizes only the children that follow them
// (cmake/patches/tree-sitter-wrapping-cost.patch). The parses must not change:
// damaged sources whose recovery wraps everything skipped again at every token
// or statement, and real sources as they are and with such damage spliced in,
// make the same trees, down to every subtree and all the runtime keeps of it,
// with the same work (operations, characters, recovery's wrapping) and the same
// nodes made, as with the runtime built without that patch, loaded beside the
// project's from a module of its own; also when the parse is stopped at its
// progress reports and then resumed, reset and parsed again, or dropped.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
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
// MAX_FILE_BYTES left out: the runtime without the patch takes time in
// proportion to the square of what recovery wraps again.
constexpr std::size_t MAX_LANGUAGE_BYTES = 24 * 1024;
constexpr std::size_t MAX_FILE_BYTES = 8 * 1024;
// The escapes spliced into the middle of a real source.
constexpr std::size_t SPLICED_ESCAPES = 300;

struct Case {
  std::string title;
  const char* language;
  std::string source;
};

// A damaged source: `unit` repeated after `head` up to half the size, then
// `middle`, `unit` repeated again up to the size, and `tail`.
struct Shape {
  const char* name;
  const char* language;
  const char* head;
  const char* unit;
  const char* middle;
  const char* tail;

  std::string source(std::size_t bytes) const {
    const std::string repeated = unit;
    std::string text = head;
    while (text.size() + repeated.size() <= bytes / 2) text += repeated;
    text += middle;
    while (text.size() + repeated.size() + std::strlen(tail) <= bytes) text += repeated;
    return text + tail;
  }
};

// Sources whose error recovery returns to an earlier state and wraps all it
// skipped again at every token or statement, and what their ERROR nodes hold.
std::vector<Case> damaged_sources() {
  const char* const PSQL_COMMAND = "\\echo Use \"CREATE EXTENSION probe\" to load this file. \\quit\n";
  const Shape shapes[] = {
      // Escapes outside any string: tokens alone.
      {"\\n runs", "c", "", "\\n", "", ""},
      {"\\n runs", "cpp", "", "\\n", "", ""},
      {"\\n runs in #if 0", "c", "#if 0\n", "\\n", "", "\n#endif\n"},
      {"\\t runs in #if 0", "cpp", "#if 0\n", "\\t", "", "\n#endif\n"},
      {"\\x41 runs after s =", "c", "const char *s = ", "\\x41", "", ""},
      {"\\x41 runs after s =", "cpp", "const char *s = ", "\\x41", "", ""},
      {"\\0 runs in main", "cpp", "int main() {\n", "\\0", "", "\n}\n"},
      // Declarations between escapes: nodes with a dynamic precedence.
      {"declarations between escapes", "c", "", "int *p \\n ", "", ""},
      {"declarations between escapes", "cpp", "", "int *p \\n ", "", ""},
      // Indentation: tokens whose scanner asked for the column.
      {"lines of stray tokens", "scala", "object A:\n", "    z\n  => @\n _ }\n", "", ""},
      // Statements the grammar does not know after a psql command, and with a
      // comment left open half-way: a token that looked ahead to the end.
      {"ALTER FUNCTION after \\quit", "sql", PSQL_COMMAND, "ALTER FUNCTION probe(internal) PARALLEL SAFE;\n", "", ""},
      {"ALTER FUNCTION after \\quit, a comment left open", "sql", PSQL_COMMAND,
       "ALTER FUNCTION probe(internal) PARALLEL SAFE;\n", "/* ", ""},
  };
  std::vector<Case> cases;
  for (const std::size_t bytes : {std::size_t{768}, std::size_t{2048}}) {
    for (const Shape& shape : shapes) {
      cases.push_back({std::string(shape.language) + ", " + shape.name + ", " + std::to_string(bytes) + " bytes",
                       shape.language, shape.source(bytes)});
    }
  }
  return cases;
}

// Real sources of a few languages, where the machine has them, as they are and
// with a run of escapes spliced in at the start of a line in their middle.
std::vector<Case> real_sources() {
  std::string escapes;
  for (std::size_t i = 0; i < SPLICED_ESCAPES; ++i) escapes += "\\n";
  escapes += '\n';
  std::vector<Case> cases;
  for (const test::Corpus& corpus : test::corpora()) {
    const std::string language = corpus.language;
    if (language != "c" && language != "cpp" && language != "python" && language != "sql") continue;
    const std::vector<std::string> sources =
        test::read_sources(corpus, KOLVEX_TEST_SOURCE_DIR, MAX_LANGUAGE_BYTES, MAX_FILE_BYTES);
    for (std::size_t s = 0; s < sources.size(); ++s) {
      const std::string title = language + " source " + std::to_string(s);
      cases.push_back({title + " as it is", corpus.language, sources[s]});
      std::string spliced = sources[s];
      const std::size_t line = spliced.find('\n', spliced.size() / 2);
      const std::size_t at = line == std::string::npos ? spliced.size() : line + 1;
      spliced.insert(at, escapes);
      cases.push_back({title + " with escapes spliced in", corpus.language, spliced});
    }
  }
  return cases;
}

// The recovery work in the last work line of a record, or 0.
std::uint64_t final_recovery_work(const std::string& record) {
  const std::size_t line = record.rfind("done after ");
  if (line == std::string::npos) return 0;
  const std::size_t at = record.find("recovery ", line);
  unsigned long long work = 0;
  if (at == std::string::npos || std::sscanf(record.c_str() + at, "recovery %llu", &work) != 1) return 0;
  return work;
}

// Parses `c` with both runtimes, unstopped, stopped and resumed about
// STOPS_PER_PARSE times, and stopped half-way then reset and parsed again or
// deleted, and expects the same records; the project's runtime gives up at the
// second progress report past those the runtime without the patch made, should
// its parse not end as that one did. Returns the recovery work of the
// unstopped parse.
std::uint64_t expect_parses_as_without_the_patch(ParseProbe reference, const Case& c) {
  SCOPED_TRACE(c.title);
  const TSLanguage* grammar = load_grammar(c.language);
  const char* bytes = c.source.data();
  const auto size = static_cast<std::uint32_t>(c.source.size());
  std::uint64_t reports = 0;
  std::uint64_t patched_reports = 0;
  const std::string expected = take(reference(grammar, bytes, size, 0, RESUME, 0, &reports));
  const std::string unstopped =
      take(kolvex_parse_probe(grammar, bytes, size, 0, RESUME, reports + 1, &patched_reports));
  EXPECT_EQ(unstopped == expected, true) << "unstopped: " << first_difference(unstopped, expected);

  struct Stopping {
    const char* title;
    std::uint64_t stop_every;
    int after_stop;
  };
  const Stopping stoppings[] = {
      {"stopped and resumed", std::max<std::uint64_t>(1, reports / STOPS_PER_PARSE), RESUME},
      {"stopped half-way and reset", std::max<std::uint64_t>(1, reports / 2), RESET},
      {"stopped half-way and deleted", std::max<std::uint64_t>(1, reports / 2), DELETE},
  };
  for (const Stopping& stopping : stoppings) {
    std::uint64_t stopped_reports = 0;
    const std::string wanted =
        take(reference(grammar, bytes, size, stopping.stop_every, stopping.after_stop, 0, &stopped_reports));
    const std::string patched = take(kolvex_parse_probe(grammar, bytes, size, stopping.stop_every, stopping.after_stop,
                                                        stopped_reports + 1, &patched_reports));
    EXPECT_EQ(patched == wanted, true) << stopping.title << ": " << first_difference(patched, wanted);
  }
  return final_recovery_work(unstopped);
}

TEST(WrappingCost, DamagedSourcesParseAsWithoutThePatch) {
  const ParseProbe reference = reference_probe();
  ASSERT_NE(reference, nullptr) << dlerror();
  for (const Case& c : damaged_sources()) {
    const std::uint64_t recovery_work = expect_parses_as_without_the_patch(reference, c);
    // Recovery wrapped what it skipped again many times over.
    EXPECT_GT(recovery_work, c.source.size()) << c.title;
  }
}

TEST(WrappingCost, RealSourcesParseAsWithoutThePatch) {
  const ParseProbe reference = reference_probe();
  ASSERT_NE(reference, nullptr) << dlerror();
  for (const Case& c : real_sources()) expect_parses_as_without_the_patch(reference, c);
}

}  // namespace
}  // namespace kolvex::syntax
