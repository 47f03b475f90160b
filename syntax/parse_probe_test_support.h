// The parse probe of tests that compare what parses did and made with the
// runtime built without one patch (header-only): testdata/parse_probe.c is
// compiled into the test against the project's runtime as kolvex_parse_probe,
// and into the reference module (KOLVEX_TEST_REFERENCE_RUNTIME) against the
// copy without the patch as kolvex_reference_parse_probe; both return the text
// of what the parse did and made (free it with test::take).
//
// expect_parses_as_without_the_patch compares the parses of one source with
// both runtimes, for a patch that makes the parse report its progress more
// often than the runtime without it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "kolvex/syntax/grammar_loader.h"
#include "kolvex/syntax/reference_runtime_test_support.h"
#include "kolvex/tree_sitter/api.h"

extern "C" char* kolvex_parse_probe(const TSLanguage* language, const char* bytes, uint32_t length, uint64_t stop_every,
                                    int after_stop, uint64_t give_up_after, uint64_t* reports);

namespace kolvex::syntax::test {

using ParseProbe = char* (*)(const TSLanguage*, const char*, uint32_t, uint64_t, int, uint64_t, uint64_t*);

// What the probe does with a parse stopped at a progress report.
inline constexpr int RESUME = 0;
inline constexpr int RESET = 1;
inline constexpr int DELETE = 2;
// A parse stopped and resumed is stopped about this many times.
inline constexpr std::uint64_t STOPS_PER_PARSE = 24;

// The probe of the reference module; null when it cannot be loaded (dlerror
// says why).
inline ParseProbe reference_probe() {
  return reference_function<ParseProbe>(KOLVEX_TEST_REFERENCE_RUNTIME, "kolvex_reference_parse_probe");
}

// A source to parse with both runtimes.
struct ParseCase {
  std::string title;
  const char* language;
  std::string source;
};

// Real sources of `languages` where the machine has them (corpora(), up to
// 24 KB of each language, files over 8 KB left out), titled by language.
inline std::vector<ParseCase> real_source_cases(std::initializer_list<std::string_view> languages) {
  std::vector<ParseCase> cases;
  for (const Corpus& corpus : corpora()) {
    const std::string language = corpus.language;
    if (std::find(languages.begin(), languages.end(), language) == languages.end()) continue;
    const std::vector<std::string> sources = read_sources(corpus, KOLVEX_TEST_SOURCE_DIR, 24 * 1024, 8 * 1024);
    for (std::size_t s = 0; s < sources.size(); ++s) {
      cases.push_back({language + " source " + std::to_string(s), corpus.language, sources[s]});
    }
  }
  return cases;
}

// The record of a parse that gave a tree, from its work ("operations ...")
// on: the progress reports it made before are left out, since the patched
// runtime reports more often.
inline std::string finished(const std::string& record) {
  const std::size_t done = record.rfind("done after ");
  if (done == std::string::npos) return record;
  const std::size_t work = record.find(": ", done);
  return work == std::string::npos ? record : record.substr(work + 2);
}

// Parses `c` with both runtimes, unstopped; and with the project's, stopped
// and resumed about STOPS_PER_PARSE times, and stopped half-way then reset and
// parsed again, or deleted. Expects the same work and tree unstopped, a tree
// after the resumptions (a resumed parse begins its round again, so that its
// tree may differ from an unstopped one), and the same tree after the reset;
// a parser deleted while stopped leaves nothing behind (the sanitizer tree
// sees that).
inline void expect_parses_as_without_the_patch(ParseProbe reference, const ParseCase& c) {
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

  // Half-way through the patched parse's reports, if it made any.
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

// expect_parses_as_without_the_patch for every one of `cases`.
inline void expect_all_parse_as_without_the_patch(const std::vector<ParseCase>& cases) {
  const ParseProbe reference = reference_probe();
  ASSERT_NE(reference, nullptr) << dlerror();
  for (const ParseCase& c : cases) expect_parses_as_without_the_patch(reference, c);
}

}  // namespace kolvex::syntax::test
