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
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kolvex/syntax/parse_probe_test_support.h"
#include "kolvex/syntax/reference_runtime_test_support.h"

namespace kolvex::syntax {
namespace {

using test::expect_all_parse_as_without_the_patch;
using test::ParseCase;

// Blocks of broken statements of `bytes` bytes, the file ending inside the block.
std::vector<ParseCase> broken_blocks() {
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
  std::vector<ParseCase> cases;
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

TEST(YieldingAccept, BrokenBlocksParseAsWithoutThePatch) {
  expect_all_parse_as_without_the_patch(broken_blocks());
}

TEST(YieldingAccept, RealSourcesParseAsWithoutThePatch) {
  expect_all_parse_as_without_the_patch(test::real_source_cases({"c", "cpp", "python", "javascript", "sql"}));
}

}  // namespace
}  // namespace kolvex::syntax
