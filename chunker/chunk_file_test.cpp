/*
 * Tests chunk_file end to end, plus its node helpers, against real parse trees from
 * syntax::ParserPool. Each test builds source text and runs it through the local chunk wrapper
 * with a fixed file hash. The result is compared either with hand-written (symbol, first line,
 * last line, parent) summaries or with the whole-file windows that fixed_windows plus
 * apply_headers produce. Declaration sizes are tuned with pad: comment lines of chosen length push
 * a declaration under or over the body budget, or keep neighbours from merging.
 */
#include "kolvex/chunker/chunk_file.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "kolvex/chunker/windows.h"
#include "kolvex/core/text.h"
#include "kolvex/syntax/languages.h"
#include "kolvex/syntax/parse_tree.h"
#include "kolvex/syntax/parser_pool.h"
#include "kolvex/syntax/testing.h"

namespace kolvex::chunker {
namespace {

// A 64-character hex string passed as every chunk's file hash; the tests only check it comes back
// unchanged.
constexpr std::string_view HASH = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A comment line of exactly `length` characters after `indent`, for sizing declarations.
std::string pad(std::string_view indent, std::string_view marker, std::size_t length) {
  // The result is the indent, then the marker, a space and 'p' fill, so that everything after the
  // indent is exactly `length` characters. With marker "#" and length 1100 it holds "#", one space
  // and 1098 p's. `length` must be greater than marker.size().
  std::string line(indent);
  line += marker;
  line += ' ';
  line.append(length - marker.size() - 1, 'p');
  return line;
}

// The chunks' (symbol, first line, last line, parent).
using Summary = std::tuple<std::optional<std::string>, std::int64_t, std::int64_t, std::optional<std::string>>;
// Reduces chunks to the four fields most expectations compare, so content, hashes and paths are
// checked separately only where they matter.
std::vector<Summary> summarize(const std::vector<Chunk>& chunks) {
  std::vector<Summary> out;
  for (const Chunk& c : chunks) out.emplace_back(c.symbol_name, c.start_line, c.end_line, c.parent_name);
  return out;
}

// Calls chunk_file with the shared HASH, so tests name only path, source, language and options.
std::vector<Chunk> chunk(std::string_view path, std::string_view source, std::string_view language,
                         const ChunkFileOptions& options = {}) {
  return chunk_file(path, source, HASH, language, options);
}

// The expected result for the whole-file path: fixed_windows over the full text, then headers,
// which is what chunk_file is expected to return when no declaration applies.
std::vector<Chunk> whole_file(std::string_view path, std::string_view source, std::string_view language) {
  return apply_headers(fixed_windows(path, language, HASH, source), path);
}

// Only these six exact names have tables. Lookup is case-sensitive ("Python" fails), and
// javascript has none even though typescript does.
TEST(DefNodeTypesTest, SixLanguagesOnly) {
  for (std::string_view language : {"python", "typescript", "tsx", "java", "kotlin", "swift"}) {
    EXPECT_TRUE(has_def_node_types(language)) << language;
  }
  for (std::string_view language : {"go", "ruby", "rust", "c", "cpp", "csharp", "php", "scala", "bash", "sql", "",
                                    "javascript", "Python"}) {
    EXPECT_FALSE(has_def_node_types(language)) << language;
  }
}

// Each declaration is sized between 256 and 480 tokens, so that it is neither
// merged nor split: every chunk shows one boundary.
TEST(ChunkFileTest, DeclarationBoundariesPerLanguage) {
  struct Case {
    std::string language;
    std::string path;
    std::string source;
    std::vector<Summary> expected;
    std::string first_text;  // the first chunk's body
  };
  // The 1100 padded characters alone count 275 tokens at four code points per token. With its head
  // and tail, each declaration therefore lands inside the range the comment above names.
  const std::string py_f = "def first():\n" + pad("    ", "#", 1100) + "\n    return 1";
  const std::string ts_f = "function first() {\n" + pad("  ", "//", 1100) + "\n  return 1;\n}";
  const std::string java_c = "class First {\n" + pad("  ", "//", 1100) + "\n}";
  const std::string kt_f = "fun first() {\n" + pad("  ", "//", 1100) + "\n}";
  const std::string swift_f = "func first() {\n" + pad("  ", "//", 1100) + "\n}";
  // Each case mixes declarations with lines the summaries must not show: imports, assignments, a
  // Java enum, a Kotlin object, a TSX const. In Swift both the protocol and the class count as
  // declarations.
  const std::vector<Case> cases = {
      {"python", "m.py",
       "import os\n\n" + py_f + "\n\nx = 1\n\nclass Second:\n" + pad("    ", "#", 1100) + "\n    y = 2\n",
       {{"first", 3, 5, std::nullopt}, {"Second", 9, 11, std::nullopt}}, py_f},
      {"typescript", "m.ts",
       "import x from \"y\";\n" + ts_f + "\nconst z = 1;\nclass Second {\n" + pad("  ", "//", 1100) + "\n}\n",
       {{"first", 2, 5, std::nullopt}, {"Second", 7, 9, std::nullopt}}, ts_f},
      {"tsx", "m.tsx",
       ts_f + "\nconst v = <div/>;\nclass Second {\n" + pad("  ", "//", 1100) + "\n}\n",
       {{"first", 1, 4, std::nullopt}, {"Second", 6, 8, std::nullopt}}, ts_f},
      {"java", "M.java",
       "package a;\n\n" + java_c + "\n\ninterface Second {\n" + pad("  ", "//", 1100) + "\n}\n\nenum E { A }\n",
       {{"First", 3, 5, std::nullopt}, {"Second", 7, 9, std::nullopt}}, java_c},
      {"kotlin", "m.kt",
       "package a\n\n" + kt_f + "\n\nobject O {}\n\nclass Second {\n" + pad("  ", "//", 1100) + "\n}\n",
       {{"first", 3, 5, std::nullopt}, {"Second", 9, 11, std::nullopt}}, kt_f},
      {"swift", "m.swift",
       "import Foundation\n\n" + swift_f + "\n\nprotocol Second {\n" + pad("  ", "//", 1100) +
           "\n}\n\nclass Third {\n" + pad("  ", "//", 1100) + "\n}\n",
       {{"first", 3, 5, std::nullopt}, {"Second", 7, 9, std::nullopt}, {"Third", 11, 13, std::nullopt}}, swift_f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    std::vector<Chunk> chunks = chunk(c.path, c.source, c.language);
    EXPECT_EQ(summarize(chunks), c.expected);
    ASSERT_FALSE(chunks.empty());
    // The first chunk is the bare file header, a blank line, then the declaration's exact text
    // with no trailing newline.
    EXPECT_EQ(chunks[0].content, "# file: " + c.path + "\n\n" + c.first_text);
    for (const Chunk& ch : chunks) {
      EXPECT_EQ(ch.file_path, c.path);
      EXPECT_EQ(ch.language, c.language);
      EXPECT_EQ(ch.file_hash, HASH);
    }
  }
}

// The python tree does not match this source at all. Yet the result equals plain whole-file
// windows, so the tree is ignored, and unused.size() staying 0 shows the pool is never touched.
TEST(ChunkFileTest, LanguageWithoutDeclarationTypesIsWindowedWholeAndIgnoresTreeAndPool) {
  syntax::ParserPool parsing_pool;
  syntax::ParseTree tree = parsing_pool.parse("python", "def f():\n    pass\n");
  // Short lines in many windows: merging would change the result if it happened.
  std::string source;
  // 300 short lines do not fit one window, so the result has several chunks.
  for (int k = 0; k < 300; ++k) source += "func f" + std::to_string(k) + "() {}\n";
  for (std::string_view language : {"go", "", "c"}) {
    SCOPED_TRACE(language);
    syntax::ParserPool unused;
    std::vector<Chunk> chunks = chunk("x.go", source, language, {.tree = &tree, .pool = &unused});
    EXPECT_EQ(chunks, whole_file("x.go", source, language));
    EXPECT_GT(chunks.size(), 1u);
    EXPECT_EQ(unused.size(), 0u);
  }
}

TEST(ChunkFileTest, PythonWithoutDeclarationsOrEmpty) {
  std::string statements = "import os\nx = 1\nprint(x)\n";
  std::vector<Chunk> chunks = chunk("s.py", statements, "python");
  EXPECT_EQ(chunks, whole_file("s.py", statements, "python"));
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].content, "# file: s.py\n\nimport os\nx = 1\nprint(x)");
  EXPECT_EQ(summarize(chunks), (std::vector<Summary>{{std::nullopt, 1, 3, std::nullopt}}));
  EXPECT_TRUE(chunk("e.py", "", "python").empty());
}

TEST(ChunkFileTest, SmallFunctionsMergeAndImportsAreLeftOut) {
  std::vector<Chunk> chunks =
      chunk("m.py", "import os\n\ndef f():\n    return 1\n\ndef g():\n    return 2\n", "python");
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].content, "# file: m.py\n\ndef f():\n    return 1\n\ndef g():\n    return 2");
  EXPECT_EQ(summarize(chunks), (std::vector<Summary>{{"f", 3, 7, std::nullopt}}));
}

// 1923 characters give 480 tokens (1923/4 rounded down), exactly the budget, so the function stays
// one chunk. 1924 give 481 and the function is windowed.
TEST(ChunkFileTest, OversizeThresholdOfATopLevelFunction) {
  auto function_of = [](std::size_t length) {
    const std::string head = "def f():\n";
    const std::string tail = "\n    return 1";
    // The pad length is the total minus head (9), tail (13) and indent (4); for 1923 that is 1897.
    return head + pad("    ", "#", length - head.size() - tail.size() - 4) + tail;
  };
  std::string within = function_of(1923);
  ASSERT_EQ(within.size(), 1923u);
  std::vector<Chunk> one = chunk("f.py", within + "\n", "python");
  EXPECT_EQ(summarize(one), (std::vector<Summary>{{"f", 1, 3, std::nullopt}}));

  std::string over = function_of(1924);
  std::vector<Chunk> windows = chunk("f.py", over + "\n", "python");
  ASSERT_GT(windows.size(), 1u);
  std::vector<std::string_view> lines = core::splitlines(over);
  std::vector<Window> expected = window_lines(lines, 1);
  ASSERT_EQ(windows.size(), expected.size());
  for (std::size_t k = 0; k < windows.size(); ++k) {
    EXPECT_EQ(windows[k].content, "# file: f.py\n\n" + expected[k].text);
    EXPECT_EQ(windows[k].symbol_name, "f");
    EXPECT_EQ(windows[k].parent_name, std::nullopt);
    EXPECT_EQ(windows[k].start_line, expected[k].start_line);
    EXPECT_EQ(windows[k].end_line, expected[k].end_line);
  }
}

TEST(ChunkFileTest, SmallDecoratedFunctionStartsAtItsDecorator) {
  std::vector<Chunk> chunks = chunk("d.py", "x = 1\n\n@cache\n@trace(level=2)\ndef f():\n    return 1\n", "python");
  EXPECT_EQ(summarize(chunks), (std::vector<Summary>{{"f", 3, 6, std::nullopt}}));
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].content, "# file: d.py\n\n@cache\n@trace(level=2)\ndef f():\n    return 1");
}

// A method indented four spaces whose comment line is pad_length long. With 1150, the pad alone
// counts 287 tokens, so one method fits the budget but three push the class over it.
std::string py_method(std::string_view name, std::size_t pad_length) {
  return "    def " + std::string(name) + "(self):\n" + pad("        ", "#", pad_length) + "\n        return 1\n";
}

// The oversized class is split per method. Each chunk gets the "# in class: Big" line and begins
// at the def keyword, since node text starts at the node's own byte offset. The class line and the
// size = 3 attribute appear in no chunk.
TEST(ChunkFileTest, OversizedClassIsSplitPerMethod) {
  std::string source = "class Big:\n    size = 3\n\n" + py_method("one", 1150) + "\n" + py_method("two", 1150) +
                       "\n" + py_method("three", 1150);
  std::vector<Chunk> chunks = chunk("big.py", source, "python");
  EXPECT_EQ(summarize(chunks), (std::vector<Summary>{{"one", 4, 6, "Big"}, {"two", 8, 10, "Big"},
                                                     {"three", 12, 14, "Big"}}));
  for (const Chunk& c : chunks) {
    EXPECT_TRUE(core::starts_with(c.content, "# file: big.py\n# in class: Big\n\ndef ")) << c.content.substr(0, 60);
    EXPECT_EQ(c.content.find("size = 3"), std::string::npos);
    EXPECT_EQ(c.content.find("class Big"), std::string::npos);
  }
}

TEST(ChunkFileTest, OversizedClassWithoutMethodsIsWindowedUnderItsName) {
  std::string source = "class Data:\n";
  for (int k = 0; k < 40; ++k) source += "    field_" + std::to_string(k) + " = '" + std::string(60, 'v') + "'\n";
  std::vector<Chunk> chunks = chunk("data.py", source, "python");
  ASSERT_GT(chunks.size(), 1u);
  EXPECT_EQ(chunks.front().start_line, 1);
  EXPECT_EQ(chunks.back().end_line, 41);
  for (const Chunk& c : chunks) {
    EXPECT_EQ(c.symbol_name, "Data");
    EXPECT_EQ(c.parent_name, "Data");
    EXPECT_TRUE(core::starts_with(c.content, "# file: data.py\n# in class: Data\n\n"));
  }
}

TEST(ChunkFileTest, DecoratedClassOverBudgetOnlyWithItsDecorators) {
  // The decorator is 499 characters, so decorator and class reach 1999, over the 1924 limit. The
  // class alone is 1500 characters (375 tokens), so it stays one chunk that starts at the class
  // line, 2, and leaves the decorator text out.
  std::string decorator = "@register(\"" + std::string(485, 'd') + "\")\n";
  std::string klass = "class Plain:\n" + pad("    ", "#", 1473) + "\n    x = 1";
  ASSERT_EQ(klass.size(), 1500u);
  ASSERT_GE(decorator.size() + klass.size(), 1924u);
  std::vector<Chunk> chunks = chunk("p.py", decorator + klass + "\n", "python");
  EXPECT_EQ(summarize(chunks), (std::vector<Summary>{{"Plain", 2, 4, std::nullopt}}));
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].content, "# file: p.py\n\n" + klass);
}

TEST(ChunkFileTest, DecoratedMethodGivesTwoOverlappingChunksThatStayApart) {
  std::string source = "class Big:\n    @property\n    def small(self):\n        return 1\n\n" +
                       py_method("large", 2000);
  std::vector<Chunk> chunks = chunk("big.py", source, "python");
  ASSERT_GE(chunks.size(), 3u);
  EXPECT_EQ(summarize({chunks[0]}), (std::vector<Summary>{{"small", 2, 4, "Big"}}));
  // Only the first line is cut at the node's column, so the inner lines keep their original
  // indentation.
  EXPECT_EQ(chunks[0].content, "# file: big.py\n# in class: Big\n\n@property\n    def small(self):\n        return 1");
  // The def-line chunk overlaps the decorated one, so the two never merge; being
  // small it takes in the first window of the next method instead.
  EXPECT_EQ(chunks[1].start_line, 3);
  EXPECT_EQ(chunks[1].symbol_name, "small");
  EXPECT_EQ(chunks[1].parent_name, "Big");
  EXPECT_TRUE(core::starts_with(chunks[1].content,
                                "# file: big.py\n# in class: Big\n\ndef small(self):\n        return 1\n\ndef large"));
  // The 2000-character method large is oversized, so the chunks after the merged one are its
  // remaining windows.
  for (std::size_t k = 2; k < chunks.size(); ++k) EXPECT_EQ(chunks[k].symbol_name, "large");
}

// The constructor and the field appear in no chunk. The method second of the nested class Inner is
// still reported, with Outer as its parent.
TEST(ChunkFileTest, JavaClassSplitKeepsMethodsOfNestedClassesAndDropsConstructors) {
  std::string source = "package a;\n\npublic class Outer {\n    private int field = 1;\n\n    public Outer() {\n" +
                       pad("        ", "//", 300) + "\n    }\n\n    public int first() {\n" +
                       pad("        ", "//", 1100) + "\n        return 1;\n    }\n\n    static class Inner {\n" +
                       "        int second() {\n" + pad("            ", "//", 1100) +
                       "\n            return 2;\n        }\n    }\n}\n";
  std::vector<Chunk> chunks = chunk("a/Outer.java", source, "java");
  EXPECT_EQ(summarize(chunks), (std::vector<Summary>{{"first", 10, 13, "Outer"}, {"second", 16, 19, "Outer"}}));
  for (const Chunk& c : chunks) {
    EXPECT_EQ(c.content.find("private int field"), std::string::npos);
    EXPECT_EQ(c.content.find("public Outer()"), std::string::npos);
  }
}

// In this file the exported function and class count as no declarations, so an all-export file is
// windowed whole, and in the mixed file only b becomes a chunk.
TEST(ChunkFileTest, TypeScriptExportedDeclarationsAreNotCandidates) {
  std::string exported = "export function a() { return 1; }\nexport class B {}\n";
  EXPECT_EQ(chunk("x.ts", exported, "typescript"), whole_file("x.ts", exported, "typescript"));
  std::vector<Chunk> mixed =
      chunk("y.ts", "export function a() { return 1; }\nfunction b() { return 2; }\n", "typescript");
  EXPECT_EQ(summarize(mixed), (std::vector<Summary>{{"b", 2, 2, std::nullopt}}));
  ASSERT_EQ(mixed.size(), 1u);
  EXPECT_EQ(mixed[0].content, "# file: y.ts\n\nfunction b() { return 2; }");
}

TEST(ChunkFileTest, OversizedDefinitionWindowsCountAFormFeedAsALineBreak) {
  std::string source = "def f():\n    s = \"a\fb\"\n" + pad("    ", "#", 1000) + "\n" + pad("    ", "#", 1000) +
                       "\n    return s\n";
  std::vector<Chunk> chunks = chunk("ff.py", source, "python");
  // The file has five lines; the windows see six.
  EXPECT_EQ(summarize(chunks), (std::vector<Summary>{{"f", 1, 4, std::nullopt}, {"f", 4, 4, std::nullopt},
                                                     {"f", 5, 6, std::nullopt}}));
}

// Given a tree, chunking leaves the pool untouched (size stays 0) and matches a fresh parse. Given
// only a pool, chunk_file parses with it, which leaves a python parser in the pool.
TEST(ChunkFileTest, SuppliedTreeIsUsedAndPoolIsLeftAlone) {
  std::string source = "def f():\n    return 1\n\nclass C:\n    pass\n";
  syntax::ParserPool parsing_pool;
  syntax::ParseTree tree = parsing_pool.parse("python", source);
  syntax::ParserPool untouched;
  std::vector<Chunk> with_tree = chunk("t.py", source, "python", {.tree = &tree, .pool = &untouched});
  EXPECT_EQ(untouched.size(), 0u);
  EXPECT_EQ(with_tree, chunk("t.py", source, "python"));

  syntax::ParserPool shared;
  EXPECT_EQ(chunk("t.py", source, "python", {.pool = &shared}), with_tree);
  EXPECT_TRUE(shared.contains("python"));
}

TEST(ChunkFileTest, FileThatIsNotUtf8IsChunkedFromItsReplacedText) {
  // The two bytes after the quote are not valid UTF-8; after replacement each becomes U+FFFD,
  // whose three UTF-8 bytes appear twice in the expected content.
  std::string raw = "def f():\n    return '\xff\xfe'\n";
  std::string text = core::decode_utf8_replace(raw);
  std::vector<Chunk> chunks = chunk("bad.py", text, "python");
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].content, "# file: bad.py\n\ndef f():\n    return '\xef\xbf\xbd\xef\xbf\xbd'");
  EXPECT_EQ(summarize(chunks), (std::vector<Summary>{{"f", 1, 2, std::nullopt}}));

  // Handed the raw bytes and the tree made of them, the chunker reads the
  // replaced text and parses it itself: the raw tree's offsets do not fit it.
  syntax::ParserPool pool;
  syntax::ParseTree raw_tree = pool.parse("python", raw);
  EXPECT_EQ(chunk("bad.py", raw, "python", {.tree = &raw_tree}), chunks);
  // The replacement also happens on the whole-file window path, as the go call shows.
  EXPECT_EQ(chunk("bad.txt", raw, "go"), whole_file("bad.txt", text, "go"));
}

// The tree is parsed before the kotlin grammar is marked missing. A call without a tree must then
// throw SyntaxDependencyError rather than return windows.
TEST(ChunkFileTest, MissingGrammarRaisesAndNeverFallsBackToWindows) {
  syntax::ParserPool pool;
  syntax::ParseTree tree = pool.parse("kotlin", "fun f() {}\n");
  syntax::testing::Overrides overrides;
  syntax::testing::set_not_installed("tree-sitter-kotlin");
  EXPECT_THROW(chunk("k.kt", "fun f() {}\n", "kotlin"), syntax::SyntaxDependencyError);
  // With a tree nothing is parsed, so nothing can fail.
  EXPECT_EQ(summarize(chunk("k.kt", "fun f() {}\n", "kotlin", {.tree = &tree})),
            (std::vector<Summary>{{"f", 1, 1, std::nullopt}}));
}

TEST(NodeHelpersTest, EndLineAndFirstLine) {
  syntax::ParserPool pool;
  std::string nine_lines;
  for (int k = 0; k < 9; ++k) nine_lines += "x = 1\n";
  // The text ends with a newline, so the root ends at column 0 of row 9 and its last line counts
  // as 9, not 10.
  syntax::ParseTree closed = pool.parse("python", nine_lines);  // module ends at row 9, column 0
  EXPECT_EQ(ts_node_end_point(closed.root_node()).row, 9u);
  EXPECT_EQ(ts_node_end_point(closed.root_node()).column, 0u);
  EXPECT_EQ(end_line(closed.root_node()), 9);
  syntax::ParseTree open = pool.parse("python", nine_lines + "pass");  // ends at row 9, column 4
  // Without the final newline the root ends at column 4 of row 9, so its last line is 10.
  EXPECT_EQ(end_line(open.root_node()), 10);
  // Start lines are 1-based: a def on row 0 gets start_line 1.
  EXPECT_EQ(chunk("a.py", "def f(): pass\n", "python")[0].start_line, 1);
}

TEST(NodeHelpersTest, NodeNameFieldFallbackAndReplacement) {
  syntax::ParserPool pool;
  std::string source = "def fg():\n    pass\n\n@deco\nclass K:\n    pass\n\nx = 1\n";
  syntax::ParseTree tree = pool.parse("python", source);
  TSNode root = tree.root_node();
  ASSERT_EQ(ts_node_child_count(root), 3u);
  EXPECT_EQ(node_name(ts_node_child(root, 0), source), "fg");
  // The decorated class has no name of its own, so node_name falls back to its class child. The
  // assignment has neither a name nor such a child and gives nullopt.
  EXPECT_EQ(node_name(ts_node_child(root, 1), source), "K");  // decorated: named by its class
  EXPECT_EQ(node_name(ts_node_child(root, 2), source), std::nullopt);
  // Name bytes that are not UTF-8 come back with U+FFFD in their place.
  std::string broken = source;
  // Byte 5 is the g of "def fg". The tree still points at the original offsets, so the name reads
  // f followed by U+FFFD.
  broken[5] = '\xff';
  EXPECT_EQ(node_name(ts_node_child(root, 0), broken), "f\xef\xbf\xbd");
}

TEST(NodeHelpersTest, WalkIsPreOrderAndSurvivesDeepNesting) {
  syntax::ParserPool pool;
  std::string source = "class A:\n    def f(self):\n        def g():\n            pass\n    def h(self):\n        pass\n";
  syntax::ParseTree tree = pool.parse("python", source);
  std::vector<std::string> defs;
  for (TSNode node : walk(ts_node_child(tree.root_node(), 0))) {
    if (std::string_view(ts_node_type(node)) == "function_definition") defs.push_back(*node_name(node, source));
  }
  // g, nested inside f, comes between f and h, which is what pre-order requires.
  EXPECT_EQ(defs, (std::vector<std::string>{"f", "g", "h"}));
  EXPECT_TRUE(walk(ts_node_child(ts_node_child(tree.root_node(), 0), 0)).empty());  // the "class" keyword

  // 20000 nested brackets make a tree more than 20000 levels deep, and walk must still return
  // every node of it.
  std::string deep = "x = " + std::string(20000, '[') + std::string(20000, ']') + "\n";
  syntax::ParseTree deep_tree = pool.parse("python", deep);
  EXPECT_GT(walk(deep_tree.root_node()).size(), 20000u);
}

}  // namespace
}  // namespace kolvex::chunker
