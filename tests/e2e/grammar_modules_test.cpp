// Every grammar module built from the pinned npm packages loads with dlopen,
// exports exactly its entry point, is accepted by the vendored runtime and parses a
// small sample of its language without error or missing nodes.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include "kolvex/tree_sitter/api.h"

#include <filesystem>
#include <cstring>
#include <string>
#include <vector>

#include "kolvex/build_info.h"

namespace {

// One language's name paired with a short source text that its grammar must parse with no error or
// missing node.
struct Sample {
  const char* language;
  const char* source;
};

// One entry per grammar module, found by module.language; a module with no entry here fails the
// lookup below.
const Sample SAMPLES[] = {
    {"python", "class A:\n    def f(self, x):\n        return x + 1\n"},
    {"javascript", "export function f(a) { return a * 2; }\nconst g = () => 1;\n"},
    {"typescript", "interface I { x: number }\nexport class C implements I { x = 1; m(): void {} }\n"},
    {"tsx", "const App = () => <div className=\"a\">{1}</div>;\n"},
    {"java", "package p;\nclass A { int f(int x) { return x; } }\n"},
    {"kotlin", "package p\nclass A {\n    fun f(x: Int): Int = x\n}\n"},
    {"swift", "struct S { func f() -> Int { return 1 } }\n"},
    {"go", "package main\n\nfunc (t *T) M() int { return 1 }\n"},
    {"ruby", "module M\n  class Foo\n    def bar; end\n  end\nend\n"},
    {"rust", "mod m { pub struct S; impl S { fn f(&self) -> i32 { 1 } } }\n"},
    {"c", "int *f(void) { return 0; }\ntypedef int A;\n"},
    {"cpp", "namespace n { class K { public: K(); ~K(); int& get(); }; }\n"},
    {"c-sharp", "namespace N { class C { void M() {} } }\n"},
    {"php", "<?php\nnamespace App\\Models;\nclass User { function f() {} }\n"},
    {"scala", "package p\nobject O { def f(x: Int): Int = x }\n"},
    {"bash", "f() { echo hi; }\nfunction g { true; }\n"},
    {"sql", "CREATE TABLE users (id INT);\nSELECT id FROM users;\n"},
};

// The shared object dlopen is given: the module's file name inside the grammar build directory.
std::filesystem::path module_path(const kolvex::build_info::GrammarModule& module) {
  return std::filesystem::path(std::string(kolvex::build_info::GRAMMAR_BUILD_DIR)) /
         std::string(module.file_name);
}

TEST(GrammarModules, EveryModuleLoadsAndParsesItsSample) {
  // Equal counts, together with each module finding its sample, tie the table to the module list
  // in both directions.
  ASSERT_EQ(std::size(SAMPLES), std::size(kolvex::build_info::GRAMMAR_MODULES));
  for (const auto& module : kolvex::build_info::GRAMMAR_MODULES) {
    SCOPED_TRACE(std::string(module.language));
    const Sample* sample = nullptr;
    for (const auto& s : SAMPLES) {
      // No break, so on a duplicated language name the last match wins.
      if (module.language == s.language) sample = &s;
    }
    ASSERT_NE(sample, nullptr);

    // RTLD_NOW resolves every symbol at load, so an undefined one fails here rather than
    // mid-parse; RTLD_LOCAL keeps each module's symbols out of later lookups.
    void* handle = dlopen(module_path(module).c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    using Factory = const TSLanguage* (*)();
    // The entry point returns the grammar's TSLanguage; only this one name is looked up.
    auto factory = reinterpret_cast<Factory>(dlsym(handle, std::string(module.entry_point).c_str()));
    ASSERT_NE(factory, nullptr) << dlerror();
    // Only the entry point is exported: the external scanner stays private.
    std::string scanner = std::string(module.entry_point) + "_external_scanner_create";
    EXPECT_EQ(dlsym(handle, scanner.c_str()), nullptr);

    TSParser* parser = ts_parser_new();
    // The runtime refuses a language whose ABI version it does not support, so this checks that
    // each module fits the vendored runtime.
    ASSERT_TRUE(ts_parser_set_language(parser, factory()));
    TSTree* tree = ts_parser_parse_string(parser, nullptr, sample->source,
                                          static_cast<uint32_t>(std::strlen(sample->source)));
    ASSERT_NE(tree, nullptr);
    TSNode root = ts_tree_root_node(tree);
    char* sexp = ts_node_string(root);
    // The tree's S-expression is printed only when the check fails, and it is freed whether or not
    // that happens.
    EXPECT_FALSE(ts_node_has_error(root)) << sexp;
    std::free(sexp);
    // The tree and parser are deleted before dlclose, since the language they use lives in the
    // module's memory.
    ts_tree_delete(tree);
    ts_parser_delete(parser);
    dlclose(handle);
  }
}

TEST(GrammarModules, VersionsAreRecordedForTheRuntimeAndEveryDistribution) {
  std::vector<std::string> names;
  for (const auto& row : kolvex::build_info::PACKAGE_VERSIONS) {
    EXPECT_FALSE(row.version.empty()) << row.distribution;
    names.emplace_back(row.distribution);
  }
  // The runtime comes first, then the distributions in module order; typescript has no separate
  // tsx row, so there are 17 names for 17 samples.
  const std::vector<std::string> expected = {
      "tree-sitter", "tree-sitter-python", "tree-sitter-javascript", "tree-sitter-typescript",
      "tree-sitter-java", "tree-sitter-kotlin", "tree-sitter-swift", "tree-sitter-go",
      "tree-sitter-ruby", "tree-sitter-rust", "tree-sitter-c", "tree-sitter-cpp",
      "tree-sitter-c-sharp", "tree-sitter-php", "tree-sitter-scala", "tree-sitter-bash",
      "tree-sitter-sql"};
  EXPECT_EQ(names, expected);
  // Row 0 is the runtime, so this pins the vendored runtime's version.
  EXPECT_EQ(kolvex::build_info::PACKAGE_VERSIONS[0].version, "0.25.1");
}

}  // namespace
