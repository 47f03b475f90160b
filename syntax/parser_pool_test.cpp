// ParserPool: lazy build once per language, the dependency errors, retries.
#include "kolvex/syntax/parser_pool.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "kolvex/syntax/grammar_loader.h"
#include "kolvex/syntax/languages.h"
#include "kolvex/syntax/testing.h"

namespace kolvex::syntax {
namespace {

// Runs `body` and returns the caught error of type `Error`. If nothing is thrown, it records a
// test failure and returns an error with an empty message, so the checks that follow still run.
// Exceptions of any other type pass through and fail the test.
template <typename Error, typename Body>
Error expect_error(Body body) {
  try {
    body();
  } catch (const Error& error) {
    return error;
  }
  ADD_FAILURE() << "expected error was not raised";
  return Error("");
}

// The description of the lower failure the error keeps as its cause.
std::string cause_text(const core::Error& error) { return core::describe(error.cause()); }

// Unchanged version-lookup and module-load counters on the second parse show the parser built by
// the first parse was reused. typescript and tsx each get a parser of their own.
TEST(ParserPool, BuildsOneParserPerLanguageAndReusesIt) {
  ParserPool pool;
  pool.parse("python", "x = 1\n");
  EXPECT_TRUE(pool.contains("python"));
  const std::size_t lookups = testing::version_lookups();
  const std::size_t loads = testing::module_loads();
  ParseTree tree = pool.parse("python", "def f():\n    pass\n");
  EXPECT_EQ(testing::version_lookups(), lookups);
  EXPECT_EQ(testing::module_loads(), loads);
  EXPECT_EQ(pool.size(), 1u);
  EXPECT_STREQ(ts_node_type(tree.root_node()), "module");

  pool.parse("typescript", "let a = 1;\n");
  pool.parse("tsx", "let a = <div/>;\n");
  EXPECT_EQ(pool.size(), 3u);
  EXPECT_TRUE(pool.contains("typescript"));
  EXPECT_TRUE(pool.contains("tsx"));
}

// An empty source is enough to make each language build its parser. The final count expects one
// stored parser per factory row, so no two rows may name the same language.
TEST(ParserPool, EveryLanguageBuilds) {
  ParserPool pool;
  for (const FactoryRow& row : FACTORIES) {
    EXPECT_NO_THROW(pool.parse(row.language, "")) << row.language;
  }
  EXPECT_EQ(pool.size(), FACTORIES.size());
}

// `rfind(prefix, 0) == 0` is a starts-with test. The unchanged counters show the language is
// rejected before any grammar work.
TEST(ParserPool, UnknownLanguageFailsBeforeLoadingAndStoresNothing) {
  ParserPool pool;
  const std::size_t lookups = testing::version_lookups();
  const std::size_t loads = testing::module_loads();
  const auto error = expect_error<core::ValueError>([&] { pool.parse("cobol", "x"); });
  EXPECT_EQ(error.message().rfind("no grammar selection for language 'cobol'; expected one of: bash, ", 0), 0u);
  EXPECT_EQ(pool.size(), 0u);
  EXPECT_EQ(testing::version_lookups(), lookups);
  EXPECT_EQ(testing::module_loads(), loads);
}

// Each case arranges one failure with the version pinned to 0.25.0, so every message is fixed
// text. In every case the error must keep a cause and the pool must store no parser.
TEST(ParserPool, DependencyErrorTexts) {
  const std::string missing_module = "/nonexistent/tree-sitter-python.so";
  struct Case {
    const char* title;
    void (*arrange)(const std::string& module);
    std::string message;
  };
  const Case cases[] = {
      {"runtime cannot be bound", [](const std::string&) { testing::set_runtime_unbindable(); },
       "tree-sitter runtime is not installed (required for language 'python')"},
      {"distribution not installed",
       [](const std::string&) { testing::set_not_installed("tree-sitter-python"); },
       "grammar distribution 'tree-sitter-python' (language 'python') is not installed"},
      {"module cannot be loaded",
       [](const std::string& module) { testing::set_module_path("python", module); },
       "grammar tree-sitter-python==0.25.0 for language 'python' failed to load via "
       "tree_sitter_python.language(): " +
           missing_module + ": cannot open shared object file: No such file or directory"},
      {"runtime refuses the ABI version",
       [](const std::string&) {
         // A grammar whose language version the runtime refuses, as the expected message shows.
         testing::set_module_path("python", KOLVEX_TEST_ABI_MISMATCH_GRAMMAR);
       },
       "grammar tree-sitter-python==0.25.0 for language 'python' failed to load via "
       "tree_sitter_python.language(): Incompatible Language version 99. Must be between 13 "
       "and 15"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    // A fresh Overrides for each case keeps one case's arrangement from reaching the next.
    testing::Overrides overrides;
    testing::set_version("tree-sitter-python", "0.25.0");
    c.arrange(missing_module);
    ParserPool pool;
    const auto error = expect_error<SyntaxDependencyError>([&] { pool.parse("python", "x"); });
    EXPECT_EQ(error.message(), c.message);
    EXPECT_NE(error.cause(), nullptr);
    EXPECT_EQ(pool.size(), 0u);
  }
}

// The outer message names the grammar and its entry point. The cause keeps the runtime's refusal
// alone, as a GrammarLoadError.
TEST(ParserPool, LoadFailureKeepsTheLowerFailureAsCause) {
  testing::Overrides overrides;
  testing::set_module_path("python", KOLVEX_TEST_ABI_MISMATCH_GRAMMAR);
  ParserPool pool;
  const auto error = expect_error<SyntaxDependencyError>([&] { pool.parse("python", "x"); });
  EXPECT_THROW(std::rethrow_exception(error.cause()), GrammarLoadError);
  EXPECT_EQ(cause_text(error), "Incompatible Language version 99. Must be between 13 and 15");
}

// A C module given for python lacks python's entry point. That error reaches the caller as
// GrammarEntryPointError, not wrapped in SyntaxDependencyError.
TEST(ParserPool, MissingEntryPointPassesUnchanged) {
  testing::Overrides overrides;
  const std::filesystem::path c_module =
      std::filesystem::path(KOLVEX_TEST_GRAMMAR_DIR) / "tree-sitter-c.so";
  testing::set_module_path("python", c_module);
  ParserPool pool;
  EXPECT_THROW(pool.parse("python", "x"), GrammarEntryPointError);
  EXPECT_EQ(pool.size(), 0u);
}

// The second failing parse does one more version lookup, so a failed build is attempted again in
// full. Once the overrides go out of scope, the same pool builds go normally.
TEST(ParserPool, FailedBuildIsRetriedInFull) {
  ParserPool pool;
  {
    testing::Overrides overrides;
    testing::set_not_installed("tree-sitter-go");
    EXPECT_THROW(pool.parse("go", "package main\n"), SyntaxDependencyError);
    const std::size_t lookups = testing::version_lookups();
    EXPECT_THROW(pool.parse("go", "package main\n"), SyntaxDependencyError);
    EXPECT_EQ(testing::version_lookups(), lookups + 1);
    EXPECT_FALSE(pool.contains("go"));
  }
  EXPECT_NO_THROW(pool.parse("go", "package main\n"));
  EXPECT_TRUE(pool.contains("go"));
}

// A syntax error still gives a tree, flagged by has_error, rather than throwing.
TEST(ParserPool, SyntaxErrorsStillGiveATreeAndOffsetsAreBytes) {
  ParserPool pool;
  ParseTree broken = pool.parse("python", "def (:\n");
  EXPECT_TRUE(broken.has_error());

  // "é" is two bytes: the name after it starts at byte column 8, not 7.
  const std::string source = "s = \"\xc3\xa9\"; ab = 1\n";
  ParseTree tree = pool.parse("python", source);
  EXPECT_FALSE(tree.has_error());
  // The second statement is `ab = 1`. Its first named child is the assignment, whose "left" field
  // (4 characters long) is the name.
  TSNode second = ts_node_named_child(tree.root_node(), 1);
  TSNode target = ts_node_child_by_field_name(ts_node_named_child(second, 0), "left", 4);
  EXPECT_EQ(ts_node_start_byte(target), source.find("ab"));
  EXPECT_EQ(ts_node_start_point(target).column, source.find("ab"));
}

// The copy must still reach its nodes after both the original and the moved-to tree are destroyed.
TEST(ParseTree, CopiesShareTheTreeAndOutliveTheOriginal) {
  ParserPool pool;
  std::optional<ParseTree> copy;
  {
    ParseTree tree = pool.parse("python", "class A:\n    pass\n");
    copy = tree;
    ParseTree moved = std::move(tree);
    EXPECT_STREQ(ts_node_type(moved.root_node()), "module");
  }
  EXPECT_STREQ(ts_node_type(ts_node_named_child(copy->root_node(), 0)), "class_definition");
}

// The old value is saved and put back, or the variable unset, so later tests see the environment
// as it was.
TEST(GrammarDirectory, EnvironmentVariableWins) {
  const char* old = std::getenv("KOLVEX_GRAMMAR_DIR");
  const std::string saved = old ? old : "";
  setenv("KOLVEX_GRAMMAR_DIR", "/somewhere/grammars", 1);
  EXPECT_EQ(grammar_directory(), std::filesystem::path("/somewhere/grammars"));
  if (old) {
    setenv("KOLVEX_GRAMMAR_DIR", saved.c_str(), 1);
  } else {
    unsetenv("KOLVEX_GRAMMAR_DIR");
  }
}

}  // namespace
}  // namespace kolvex::syntax
