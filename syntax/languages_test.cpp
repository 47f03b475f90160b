// Language tables, suffix rule and grammar identity.
#include "kolvex/syntax/languages.h"

#include <gtest/gtest.h>

#include <set>

#include "kolvex/core/hash.h"
#include "kolvex/syntax/testing.h"

namespace kolvex::syntax {
namespace {

// The seventeen names in sorted order, joined by ", " as selection's error message lists them.
const char* const KNOWN =
    "bash, c, cpp, csharp, go, java, javascript, kotlin, php, python, ruby, rust, scala, sql, "
    "swift, tsx, typescript";

// Matching is case-sensitive, so "app.PY" and "x.H" map to nothing. A dot counts only after the
// last "/" or "\", so "lib/a.b/Makefile" has none. Only the last suffix is looked up, so
// "types.d.ts" is typescript and "archive.tar.gz" nothing. A name that is only a suffix, like
// "pkg/.py", still maps.
TEST(LanguageForPath, SuffixTable) {
  struct Case {
    const char* path;
    std::optional<std::string_view> language;
  };
  const Case cases[] = {
      {"a.py", "python"},          {"src/app.PY", std::nullopt},  {"Main.Java", std::nullopt},
      {"x.H", std::nullopt},       {"lib/a.b/Makefile", std::nullopt},
      {"dir.d\\Makefile", std::nullopt},                          {"dir\\file.py", "python"},
      {"types.d.ts", "typescript"}, {"bundle.min.js", "javascript"},
      {"archive.tar.gz", std::nullopt},                           {"README", std::nullopt},
      {"file.", std::nullopt},     {"", std::nullopt},            {".", std::nullopt},
      {".py", "python"},           {"pkg/.py", "python"},         {"tools/.sh", "bash"},
      {"x.h", "c"},                {"x.hpp", "cpp"},              {"x.hh", "cpp"},
      {"x.hxx", "cpp"},            {"a.jsx", "javascript"},       {"a.mjs", "javascript"},
      {"a.cjs", "javascript"},     {"a.mts", "typescript"},       {"a.cts", "typescript"},
      {"a.tsx", "tsx"},            {"a.kts", "kotlin"},           {"a.cs", "csharp"},
      {"a.sc", "scala"},           {"a.bash", "bash"},            {"a.sql", "sql"},
      {"a.cc", "cpp"},             {"a.cxx", "cpp"},              {"a.rs", "rust"},
      {"a.rb", "ruby"},            {"a.go", "go"},                {"a.swift", "swift"},
      {"a.php", "php"},            {"a.c", "c"},                  {"a.java", "java"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(language_for_path(c.path), c.language) << c.path;
  }
}

// Every FACTORIES language has some suffix. Because the reached set also has exactly seventeen
// entries, the suffix table names no language outside FACTORIES.
TEST(LanguageTables, EveryLanguageIsReachedBySomeSuffix) {
  std::set<std::string_view> reached;
  for (const ExtensionRow& row : LANGUAGE_EXTENSIONS) reached.insert(row.language);
  for (const FactoryRow& row : FACTORIES) EXPECT_TRUE(reached.count(row.language)) << row.language;
  EXPECT_EQ(reached.size(), FACTORIES.size());
}

// The error carries no cause. A known name returns its row; tsx shares typescript's distribution
// and module but has its own factory.
TEST(Selection, UnknownLanguageListsTheSeventeenNamesWithoutCause) {
  try {
    selection("cobol");
    FAIL() << "no error";
  } catch (const core::ValueError& error) {
    EXPECT_EQ(error.message(),
              std::string("no grammar selection for language 'cobol'; expected one of: ") + KNOWN);
    EXPECT_EQ(error.cause(), nullptr);
  }
  EXPECT_EQ(selection("tsx"),
            (GrammarSelection{"tree-sitter-typescript", "tree_sitter_typescript", "language_tsx"}));
}

// With overrides in force the kept identity is bypassed, so the set versions enter the payload.
// The expected text fixes key order, the ": " and ", " separators and extractor version 6 as a
// bare number.
TEST(GrammarIdentity, IsTheDigestOfTheSortedPayload) {
  const std::string payload =
      "{\"distribution\": \"tree-sitter-python\", \"distribution_version\": \"0.25.0\", "
      "\"extractor_version\": 6, \"parser_selection\": \"tree_sitter_python.language\", "
      "\"runtime_version\": \"0.25.1\"}";
  testing::Overrides overrides;
  testing::set_version("tree-sitter", "0.25.1");
  testing::set_version("tree-sitter-python", "0.25.0");
  EXPECT_EQ(grammar_identity("python"), core::sha256_hex(payload));
}

TEST(GrammarIdentity, NonAsciiVersionTextIsEscaped) {
  const std::string payload =
      "{\"distribution\": \"tree-sitter-go\", \"distribution_version\": \"1.0-\\u00e9\\ud83d\\ude00\", "
      "\"extractor_version\": 6, \"parser_selection\": \"tree_sitter_go.language\", "
      "\"runtime_version\": \"0.25.1\"}";
  testing::Overrides overrides;
  testing::set_version("tree-sitter", "0.25.1");
  testing::set_version("tree-sitter-go", "1.0-\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(grammar_identity("go"), core::sha256_hex(payload));
}

// The identity is 64 lower-case hex digits and repeats across calls. It differs between typescript
// and tsx, which differ only in factory, changes when either version changes, and after reset
// returns to the kept value.
TEST(GrammarIdentity, StableAndSensitiveToSelectionAndVersions) {
  const std::string python = grammar_identity("python");
  EXPECT_EQ(python.size(), 64u);
  EXPECT_EQ(python.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(grammar_identity("python"), python);
  EXPECT_NE(grammar_identity("typescript"), grammar_identity("tsx"));

  testing::Overrides overrides;
  testing::set_version("tree-sitter-python", "9.9.9");
  EXPECT_NE(grammar_identity("python"), python);
  testing::reset();
  testing::set_version("tree-sitter", "9.9.9");
  EXPECT_NE(grammar_identity("python"), python);
  testing::reset();
  EXPECT_EQ(grammar_identity("python"), python);

  // The identity kept from the first call is the one the installed versions give.
  for (const char* language : {"python", "rust", "tsx"}) {
    // Overrides that repeat the installed versions force the uncached path, so an equal result
    // shows the kept identity is the one those versions give.
    const std::string kept = grammar_identity(language);
    const std::string runtime = installed_version(RUNTIME_DISTRIBUTION);
    const std::string grammar = installed_version(selection(language).distribution);
    testing::set_version(RUNTIME_DISTRIBUTION, runtime);
    testing::set_version(selection(language).distribution, grammar);
    EXPECT_EQ(grammar_identity(language), kept) << language;
    testing::reset();
  }
}

TEST(GrammarIdentity, MissingVersionsNameTheGrammarDistribution) {
  struct Case {
    const char* missing;
  };
  // Whether the runtime or the grammar distribution is missing, the message names the grammar
  // distribution and language, and the cause rethrows as PackageNotFoundError.
  for (const char* missing : {"tree-sitter", "tree-sitter-python"}) {
    SCOPED_TRACE(missing);
    testing::Overrides overrides;
    testing::set_not_installed(missing);
    try {
      grammar_identity("python");
      FAIL() << "no error";
    } catch (const SyntaxDependencyError& error) {
      EXPECT_EQ(error.message(),
                "grammar distribution 'tree-sitter-python' (language 'python') is not installed");
      ASSERT_NE(error.cause(), nullptr);
      EXPECT_THROW(std::rethrow_exception(error.cause()), PackageNotFoundError);
    }
  }
}

TEST(GrammarIdentity, UnknownLanguageFailsBeforeAnyVersionLookup) {
  // selection is evaluated as an argument before identity_from_versions runs, so an unknown name
  // throws before installed_version is counted.
  const std::size_t before = testing::version_lookups();
  EXPECT_THROW(grammar_identity("cobol"), core::ValueError);
  EXPECT_EQ(testing::version_lookups(), before);
}

}  // namespace
}  // namespace kolvex::syntax
