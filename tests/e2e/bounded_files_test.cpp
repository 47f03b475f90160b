// `kolvex index` on files built to make the declarations of one file explode:
// tens of thousands of nested functions, a file of them at the 1 MiB capture
// limit, and chains of long names. The run succeeds, each such file is
// "partial" with the reason, the run is partial, and the published snapshot
// stays a small multiple of the sources. And on damaged files whose parse
// explodes: each is "failed" with the reason of the budget it exceeds (its
// steps, or the memory it holds), and the run goes on. And on files whose
// parse once never returned from a grammar's scanner: each is indexed with its
// state and reason, and the run goes on. And on C and C++ files whose error
// recovery once took minutes within the step budget: each is "failed" with the
// budget's reason, and the run goes on. And on blocks of broken statements
// whose final accept once took time and memory growing with the square of the
// file: each is "failed" with the reason of the budget it exceeds. And on files
// whose parse once took time growing with its square uncounted: chains of
// generic-looking calls, whose tie-breaks compared it all, are parsed now, and
// comments after a chain of assignments, which every reduction moved again,
// are "failed" with the reason of the budget they exceed; while a real-looking
// header, or a C# class, followed by statements without an operand, cheap to
// parse, keeps its declarations.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

#include "kolvex/core/process.h"
#include "kolvex/core/sqlite.h"
#include "kolvex/testkit/deep_input.h"
#include "kolvex/testkit/git_repo.h"
#include "kolvex/testkit/slow_parses.h"
#include "kolvex/tests/e2e/kolvex_fixture.h"

namespace kolvex {
namespace {

namespace fs = std::filesystem;
using e2e::SEMANTIC_SKIPPED;
using testkit::js_chain;

constexpr std::size_t CAPTURE_LIMIT = 1024 * 1024;
// Every byte of these sources may cost this many bytes of snapshot at most;
// without the bounds the 40,000-deep file alone took gigabytes.
constexpr std::uintmax_t SNAPSHOT_BYTES_PER_SOURCE_BYTE = 16;
constexpr const char* DEPTH_REASON = "declarations nested deeper than 128 levels are not stored";

// A file of the snapshot: path, state, reason ("" for none) and the number of
// declarations stored for it.
using FileRow = std::tuple<std::string, std::string, std::string, std::int64_t>;

std::vector<FileRow> file_rows(core::Connection& db) {
  auto files = db.prepare(
      "SELECT f.file_path, f.state, COALESCE(f.reason, ''), "
      "(SELECT COUNT(*) FROM syntax_symbols s WHERE s.file_path = f.file_path) "
      "FROM syntax_files f ORDER BY f.file_path");
  std::vector<FileRow> rows;
  while (files.step()) {
    rows.emplace_back(files.column_text(0), files.column_text(1), files.column_text(2), files.column_int(3));
  }
  return rows;
}

class BoundedFiles : public e2e::KolvexFixture {
 protected:
  BoundedFiles() : repo_(testkit::GitRepo::init("repo")) {}

  // Indexes the repository, which holds bounded files: the run publishes and is partial.
  void index_partially() {
    core::ProcessResult run = kolvex({"index", repo_.path().string(), "--no-scip"});
    ASSERT_EQ(run.returncode, 0) << run.stderr_text();
    EXPECT_EQ(run.stdout_text(), "indexed repo\n");
    EXPECT_EQ(run.stderr_text(), SEMANTIC_SKIPPED);
    auto stored = row("repo");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->status, platform::RepoStatus::PARTIAL);
  }

  // The published snapshot, read-only.
  core::Connection open_snapshot() const {
    return core::Connection::open(index_dir("repo") / pointer("repo"), {.read_only = true});
  }

  testkit::GitRepo repo_;
};

TEST_F(BoundedFiles, HostileNestingIndexesAsPartialWithASmallSnapshot) {
  const std::string deep = js_chain(40000);
  ASSERT_EQ(deep.size(), 560000u);
  // Nested as deep as fits the capture limit, padded to exactly the limit.
  std::string at_limit = js_chain(CAPTURE_LIMIT / 14);
  at_limit.append(CAPTURE_LIMIT - at_limit.size(), '\n');
  std::string names;
  for (int chain = 0; chain < 20; ++chain) names += js_chain(100, std::string(200, 'g')) + "\n";
  const std::string plain = "function a(){ function b(){} }\n";
  repo_.write("deep.js", deep);
  repo_.write("limit.js", at_limit);
  repo_.write("names.js", names);
  repo_.write("plain.js", plain);
  repo_.commit_all("hostile");
  const std::uintmax_t source_bytes = deep.size() + at_limit.size() + names.size() + plain.size();

  ASSERT_NO_FATAL_FAILURE(index_partially());

  const fs::path snapshot = index_dir("repo") / pointer("repo");
  core::Connection db = core::Connection::open(snapshot, {.read_only = true});
  const std::vector<FileRow> rows = file_rows(db);
  // names.js (426,020 bytes) may hold 16 bytes of qualified names per byte:
  // six whole chains of 100 levels and the first 84 levels of the seventh fit.
  ASSERT_EQ(names.size(), 426020u);
  const std::string budget_reason = "qualified names exceed 6816320 bytes; later declarations are not stored";
  EXPECT_EQ(rows, (std::vector<FileRow>{
                      {"deep.js", "partial", DEPTH_REASON, 128},
                      {"limit.js", "partial", DEPTH_REASON, 128},
                      {"names.js", "partial", budget_reason, 684},
                      {"plain.js", "parsed", "", 2}}));
  EXPECT_EQ(db.query_int("SELECT SUM(LENGTH(qualified_name)) FROM syntax_symbols WHERE file_path = 'names.js'"),
            6807186);
  db.close();

  EXPECT_LE(fs::file_size(snapshot), SNAPSHOT_BYTES_PER_SOURCE_BYTE * source_bytes);
  EXPECT_TRUE(scratch_dirs().empty());
}

// Lines of an Android list adapter moved about, and a stray "#endif" line: error
// recovery of the Kotlin grammar builds millions of nodes for these 697 bytes
// (minutes and gigabytes unbounded). Alone, at the start of a larger file,
// where the scanner also reads to the end of the file at every call, and at
// the end of one, where the nodes made in that one place once exceeded a
// budget of their own, the steps exceed their budget (the nodes it holds then
// take most of the memory limit of the file's size).
TEST_F(BoundedFiles, ParsesWhoseErrorRecoveryExplodesFailWithTheBudgetsReason) {
  std::ifstream in(fs::path(KOLVEX_SYNTAX_TESTDATA) / "explosive_recovery.kt", std::ios::binary);
  const std::string fragment((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(fragment.size(), 697u);
  const auto holder = [](int i) {
    return "class Holder" + std::to_string(i) + "(val view: View) {\n    fun bind() { view.show() }\n}\n";
  };
  std::string large = fragment;
  for (int i = 0; large.size() < 100000; ++i) large += holder(i);
  std::string late;
  for (int i = 0; late.size() < 300000; ++i) late += holder(i);
  late += fragment;
  repo_.write("app/Adapter.kt", fragment);
  repo_.write("app/Large.kt", large);
  repo_.write("app/Late.kt", late);
  repo_.write("app/Main.kt", "package app\n\nclass Main {\n    fun run() = 1\n}\n");
  repo_.commit_all("damaged");

  ASSERT_NO_FATAL_FAILURE(index_partially());

  core::Connection db = open_snapshot();
  const std::vector<FileRow> rows = file_rows(db);
  // 48 steps per byte, at least 131,072.
  const auto reason = [](const std::string& source) {
    return "parsing exceeds " + std::to_string(48 * source.size()) + " steps; no declarations are stored";
  };
  ASSERT_EQ(late.size(), 300759u);
  EXPECT_EQ(rows, (std::vector<FileRow>{
                      {"app/Adapter.kt", "failed", "parsing exceeds 131072 steps; no declarations are stored", 0},
                      {"app/Large.kt", "failed", reason(large), 0},
                      {"app/Late.kt", "failed", reason(late), 0},
                      {"app/Main.kt", "parsed", "", 3}}));
  db.close();
  EXPECT_TRUE(scratch_dirs().empty());
}

// Kotlin files that end inside an annotation, without a final newline (an
// editor saves them so mid-annotation), once made the grammar's scanner loop
// for ever at the end of input; a Scala value named by 64,000 non-ASCII
// letters once kept one lexer call of its parse busy for most of a minute,
// since error recovery calls the scanner again after each letter and the
// scanner looks ahead to the end of the line. Each file is indexed with its
// state and reason (the Scala one "failed" with the step budget of its
// 192,024 bytes) and the other files as usual; the run is bounded by a
// deadline, so that a parse that does not return fails the test.
TEST_F(BoundedFiles, ParsesThatOnceNeverLeftAScannerAreIndexed) {
  std::string letters;
  for (int i = 0; i < 64000; ++i) letters += "\xe4\xb8\xad";  // U+4E2D
  const std::vector<std::pair<std::string, std::string>> files = {
      {"app/Suppress.kt", "package a\n\nval x = 1\n@Suppress"},
      {"app/Class.kt", "class A\n@x"},
      {"app/Interface.kt", "interface I\n@Foo"},
      {"app/Arguments.kt", "val x\n@x(a"},
      {"app/Getter.kt", "var y: Int\n  get() = 1\n@x"},
      {"app/Main.kt", "package app\n\nclass Main {\n    fun run() = 1\n}\n"},
      {"src/Letters.scala", "object A {\n  val " + letters + " = 1\n}\n"},
      {"src/Plain.scala", "object Plain {\n  def run(): Int = 1\n}\n"},
  };
  for (const auto& [path, text] : files) repo_.write(path, text);
  ASSERT_EQ(files[6].second.size(), 192024u);
  repo_.commit_all("ends inside scanners");

  core::ProcessOptions options;
  options.env = environment();
  options.cwd = tmp_.path();
  options.timeout = std::chrono::seconds(60);
  core::ProcessResult run = core::run_process(e2e::kolvex_command({"index", repo_.path().string(), "--no-scip"}),
                                              options);
  ASSERT_EQ(run.returncode, 0) << run.stderr_text();
  EXPECT_EQ(run.stdout_text(), "indexed repo\n");
  EXPECT_EQ(run.stderr_text(), SEMANTIC_SKIPPED);
  EXPECT_EQ(row("repo")->status, platform::RepoStatus::PARTIAL);

  core::Connection db = open_snapshot();
  const std::string error_nodes = "grammar produced error or missing nodes";
  EXPECT_EQ(file_rows(db), (std::vector<FileRow>{
                               {"app/Arguments.kt", "partial", error_nodes, 0},
                               {"app/Class.kt", "partial", error_nodes, 1},
                               {"app/Getter.kt", "partial", error_nodes, 0},
                               {"app/Interface.kt", "partial", error_nodes, 1},
                               {"app/Main.kt", "parsed", "", 3},
                               {"app/Suppress.kt", "partial", error_nodes, 1},
                               {"src/Letters.scala", "failed",
                                "parsing exceeds 9217152 steps; no declarations are stored", 0},
                               {"src/Plain.scala", "parsed", "", 2}}));
  db.close();
  EXPECT_TRUE(scratch_dirs().empty());
}

// C and C++ files of backslash escapes outside any string: at every token error
// recovery wrapped everything skipped so far in a new ERROR node again, so that
// the 60 KB file of `\n` took 20 s of processor time (two minutes at 120 KB)
// and ended "partial", within the budget of the steps it counted then. That
// work counts now: each file is "failed" with the budget's reason, and the
// other files are indexed as usual.
TEST_F(BoundedFiles, FilesWhoseErrorRecoveryWrapsEverythingSkippedFailWithTheBudgetsReason) {
  std::string escapes;
  while (escapes.size() < 61440) escapes += "\\n";
  std::string literal = "const char *s = ";
  while (literal.size() + 4 <= 61440) literal += "\\x41";
  repo_.write("damaged/escapes.c", escapes);
  repo_.write("damaged/literal.cpp", literal);
  repo_.write("src/main.c", "int main(void) { return 0; }\n");
  repo_.write("src/util.cpp", "namespace util {\nint twice(int x) { return 2 * x; }\n}\n");
  repo_.commit_all("escapes");

  ASSERT_NO_FATAL_FAILURE(index_partially());

  core::Connection db = open_snapshot();
  // 48 steps per byte of the 61,440 bytes of each.
  ASSERT_EQ(literal.size(), 61440u);
  const std::string reason = "parsing exceeds 2949120 steps; no declarations are stored";
  EXPECT_EQ(file_rows(db), (std::vector<FileRow>{
                               {"damaged/escapes.c", "failed", reason, 0},
                               {"damaged/literal.cpp", "failed", reason, 0},
                               {"src/main.c", "parsed", "", 1},
                               {"src/util.cpp", "parsed", "", 2}}));
  db.close();
  EXPECT_TRUE(scratch_dirs().empty());
}

// Blocks in which every statement is broken, the file ending inside the block:
// the parse's final accept gathered the stack along every path where versions
// merged, copying what it had gathered at each fork, so that the 30 KB C file
// took 5 s and 143 MB and ended "partial", no step counted. That work counts
// now: each file is "failed" with the step budget's reason (the Ruby block
// was failed by a budget of the nodes made in one place), and the other files
// are indexed as usual.
TEST_F(BoundedFiles, BlocksOfBrokenStatementsFailWithTheBudgetsReason) {
  constexpr std::size_t BYTES = 30720;
  struct Block {
    const char* path;
    const char* head;
    const char* line;
  };
  const Block blocks[] = {
      {"broken/block.c", "void f(void) {\n", "x = = ) ;\n"},
      {"broken/Block.java", "class Block { void f() {\n", "x = = ) ;\n"},
      {"broken/block.js", "function f() {\n", "x = = ) ;\n"},
      {"broken/block.php", "<?php\nfunction f() {\n", "$x = = ) ;\n"},
      {"broken/block.rb", "def f\n", "a b = = ) ;\n"},
  };
  for (const Block& block : blocks) {
    std::string text = block.head;
    while (text.size() + std::strlen(block.line) <= BYTES) text += block.line;
    text.resize(BYTES, '\n');
    repo_.write(block.path, text);
  }
  repo_.write("src/main.c", "int main(void) { return 0; }\n");
  repo_.commit_all("broken blocks");

  ASSERT_NO_FATAL_FAILURE(index_partially());

  core::Connection db = open_snapshot();
  // 48 steps per byte of the 30,720 bytes of each.
  const std::string steps = "parsing exceeds 1474560 steps; no declarations are stored";
  EXPECT_EQ(file_rows(db), (std::vector<FileRow>{
                               {"broken/Block.java", "failed", steps, 0},
                               {"broken/block.c", "failed", steps, 0},
                               {"broken/block.js", "failed", steps, 0},
                               {"broken/block.php", "failed", steps, 0},
                               {"broken/block.rb", "failed", steps, 0},
                               {"src/main.c", "parsed", "", 1}}));
  db.close();
  EXPECT_TRUE(scratch_dirs().empty());
}

// Sources whose parse once took time growing with the square of the file while
// the budget counted little of it. One C# or Kotlin expression chaining
// generic-looking calls, whose two readings make two equal copies of the chain
// that the tie-break compared at every term (40 KB of C#: 5 s), and a Kotlin
// sum of 1,800 lists as generated code has it (58 KB), were "failed" once that
// walk was counted: the tie-break no longer walks again what it compared, and
// they are "parsed" with their declarations. Comments after a chain of
// assignments in C and Java, which every reduction closing the chain walks
// over and pushes back on new nodes of the stack, are "failed": at 40 KB with
// the step budget's reason, and at 320 KB with the reason of the memory limit
// (unbounded, its parse took 2.6 GB before the steps stopped it). A header in
// the style of the C++ library's followed by 600 statements without an
// operand, the file ending there, and a C# class of 80 methods whose first one
// holds 200 or 400 such statements are cheap to parse and keep their
// declarations ("partial"): the first was failed when the final accept's
// gathering counted a whole step per subtree, the others by a budget of the
// nodes a parse makes in one place. Ordinary Kotlin whose methods each read a
// member before an operator, `val x = i.c * d`, was "failed" from about 90 KB:
// at each, the Kotlin scanner read to the end of the file for a token nothing
// used; 120 KB of it is "parsed" with every declaration.
TEST_F(BoundedFiles, SlowParsesFailWithTheBudgetsReasonAndCheapOnesKeepTheirDeclarations) {
  const std::string c = testkit::comments_after_a_chain("c", 40 * 1024);
  const std::string java = testkit::comments_after_a_chain("java", 40 * 1024);
  const std::string large_c = testkit::comments_after_a_chain("c", 320 * 1024);
  repo_.write("chains/Calls.cs", testkit::generic_call_chain("csharp", 40 * 1024));
  repo_.write("chains/Calls.kt", testkit::generic_call_chain("kotlin", 20 * 1024));
  repo_.write("chains/Data.kt", testkit::kotlin_list_sum(1800));
  repo_.write("chains/comments.c", c);
  repo_.write("chains/Comments.java", java);
  repo_.write("chains/large_comments.c", large_c);
  repo_.write("include/ranged_probe_fn.hpp", testkit::header_then_statements_without_operand(10000, 600));
  repo_.write("src/Members.kt", testkit::member_reads_before_operators(120 * 1024));
  repo_.write("src/Service200.cs", testkit::csharp_methods_with_statements_without_operand(80, 200));
  repo_.write("src/Service400.cs", testkit::csharp_methods_with_statements_without_operand(80, 400));
  repo_.write("src/main.c", "int main(void) { return 0; }\n");
  repo_.commit_all("slow parses");

  ASSERT_NO_FATAL_FAILURE(index_partially());

  core::Connection db = open_snapshot();
  // 48 steps per byte of each; 1,024 bytes of memory per byte of each, at
  // least 64 MiB.
  const auto steps = [](const std::string& source) {
    return "parsing exceeds " + std::to_string(48 * source.size()) + " steps; no declarations are stored";
  };
  ASSERT_GT(large_c.size(), 65536u);
  const std::string memory =
      "parsing exceeds " + std::to_string(1024 * large_c.size()) + " bytes of memory; no declarations are stored";
  const std::string error_nodes = "grammar produced error or missing nodes";
  EXPECT_EQ(file_rows(db), (std::vector<FileRow>{
                               {"chains/Calls.cs", "parsed", "", 2},
                               {"chains/Calls.kt", "parsed", "", 1},
                               {"chains/Comments.java", "failed", steps(java), 0},
                               {"chains/Data.kt", "parsed", "", 1},
                               {"chains/comments.c", "failed", steps(c), 0},
                               {"chains/large_comments.c", "failed", memory, 0},
                               {"include/ranged_probe_fn.hpp", "partial", error_nodes, 72},
                               {"src/Members.kt", "parsed", "", 1317},
                               {"src/Service200.cs", "partial", error_nodes, 82},
                               {"src/Service400.cs", "partial", error_nodes, 82},
                               {"src/main.c", "parsed", "", 1}}));
  db.close();
  EXPECT_TRUE(scratch_dirs().empty());
}

}  // namespace
}  // namespace kolvex
