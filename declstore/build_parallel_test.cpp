// The syntax build on many workers: the database and the callback's calls are
// the same as with one, and a failure anywhere stops every worker and commits
// nothing. Built as its own test binary so that it also runs under ThreadSanitizer.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "kolvex/core/error.h"
#include "kolvex/core/fs.h"
#include "kolvex/core/sqlite.h"
#include "kolvex/declstore/build.h"
#include "kolvex/declstore/snapshot_test_support.h"
#include "kolvex/declstore/testing.h"
#include "kolvex/syntax/parse_memory_budget.h"
#include "kolvex/syntax/syntax.h"
#include "kolvex/syntax/testing.h"
#include "kolvex/testkit/git_repo.h"
#include "kolvex/testkit/kept_threads.h"
#include "kolvex/testkit/interrupt_reset.h"

namespace kolvex::declstore {
namespace {

namespace fs = std::filesystem;
using testkit::GitRepo;

// Files of one generated module per language; the number makes names and ids differ.
std::string python_module(int n) {
  return "class Model" + std::to_string(n) + ":\n    def save(self):\n        return " + std::to_string(n) +
         "\n\ndef helper_" + std::to_string(n) + "():\n    pass\n";
}
std::string javascript_module(int n) {
  return "export class Widget" + std::to_string(n) + " {\n  render() { return " + std::to_string(n) +
         "; }\n}\nfunction make" + std::to_string(n) + "() {}\n";
}

// A repository of several languages and every kind of entry, captured twice: the
// first state is built into the previous snapshot, the second changes, adds and
// keeps files, so its build mixes carried-forward and extracted files.
struct Fixture {
  static constexpr int GENERATED = 24;

  GitRepo repo = GitRepo::init();
  core::ScratchDir scratch = core::ScratchDir::create("kolvex-build-parallel-");
  SourceManifest manifest;
  fs::path previous_db;

  Fixture() {
    for (int n = 0; n < GENERATED; ++n) {
      repo.write("py/m" + std::to_string(n) + ".py", python_module(n));
      repo.write("js/w" + std::to_string(n) + ".js", javascript_module(n));
    }
    repo.write("go/main.go", "package main\n\ntype Server struct{}\n\nfunc (s *Server) Run() {}\n");
    repo.write("rs/lib.rs", "pub struct Cache;\nimpl Cache {\n    pub fn get(&self) {}\n}\n");
    repo.write("c/util.c", "int add(int a, int b) { return a + b; }\n");
    repo.write("cpp/box.cpp", "namespace geo {\nclass Box {\n public:\n  int& get();\n};\n}\n");
    repo.write("java/Main.java", "class Main {\n  void run() {}\n}\n");
    repo.write("rb/tool.rb", "module Tools\n  def self.go; end\nend\n");
    repo.write("py/partial.py", "def broken(:\n    pass\n\ndef fine():\n    pass\n");
    repo.write("py/latin1.py", "x = '\xff'\ndef hidden():\n    pass\n");
    repo.write("notes.txt", "notes\n");
    repo.write("huge.py", std::string(MAX_SOURCE_BYTES + 1, '#'));
    repo.write("node_modules/dep.js", "dep();\n");
    repo.symlink("link.py", "py/m0.py");
    repo.commit_all("first");
    {
      SourceManifest first = capture_sources(repo.path(), scratch.path() / "copies-1");
      syntax::ParserPool pool;
      previous_db = scratch.path() / "previous.db";
      build_declstore(previous_db, first, pool, BuildOptions{.workers = 1});
    }

    // Changed, added and a grammar-free change (the text file); the rest is carried.
    for (int n = 0; n < GENERATED; n += 3) repo.write("py/m" + std::to_string(n) + ".py", python_module(n + 100));
    for (int n = 1; n < GENERATED; n += 5) repo.write("js/w" + std::to_string(n) + ".js", javascript_module(n + 100));
    repo.write("go/main.go", "package main\n\nfunc Main() {}\n");
    repo.write("py/added.py", python_module(999));
    repo.write("notes.txt", "more notes\n");
    repo.commit_all("second");
    manifest = capture_sources(repo.path(), scratch.path() / "copies-2");
  }

  fs::path db(const std::string& name) const { return scratch.path() / name; }
};

const std::vector<std::string> PARSE_FOR = {
    "py/m0.py",    "py/m1.py",  "js/w1.js",   "js/w2.js",  "go/main.go",   "rs/lib.rs",     "py/partial.py",
    "py/latin1.py", "notes.txt", "huge.py",   "link.py",   "py/added.py",  "node_modules/dep.js", "nowhere.py"};

// One call of the callback: the entry, its bytes and the whole tree as text.
struct Call {
  std::string path;
  std::string data;
  std::string tree;
  bool operator==(const Call&) const = default;
};

BuildOptions options_with(unsigned workers, core::Connection* previous, std::vector<Call>& calls,
                          std::function<void(const CapturedFile&)> also = {}) {
  BuildOptions options;
  options.workers = workers;
  options.previous = previous;
  options.parse_for = {PARSE_FOR.begin(), PARSE_FOR.end()};
  options.on_parsed = [&calls, also](const CapturedFile& captured, std::string_view data,
                                     const syntax::ParseTree& tree) {
    calls.push_back({captured.file_path, std::string(data), testing::tree_text(tree)});
    if (also) also(captured);
  };
  return options;
}

std::vector<std::string> paths_in_rowid_order(const fs::path& db, const std::string& table) {
  core::Connection conn = core::Connection::open(db, {.read_only = true});
  core::Statement select = conn.prepare("SELECT file_path FROM " + table + " ORDER BY rowid");
  std::vector<std::string> paths;
  while (select.step()) paths.push_back(select.column_text(0));
  return paths;
}

std::int64_t row_count(const fs::path& db) {
  core::Connection conn = core::Connection::open(db, {.read_only = true});
  return *conn.query_int("SELECT (SELECT COUNT(*) FROM syntax_files) + (SELECT COUNT(*) FROM syntax_symbols)");
}

// Threads of this process, from the kernel's own count.
int thread_count() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

TEST(BuildParallelTest, ManyWorkersBuildTheSameSnapshotAndCallbacksAsOne) {
  Fixture f;
  core::Connection previous = core::Connection::open(f.previous_db, {.read_only = true});

  for (bool with_previous : {true, false}) {
    SCOPED_TRACE(with_previous ? "with a previous snapshot" : "without");
    core::Connection* prev = with_previous ? &previous : nullptr;
    syntax::ParserPool pool;
    std::vector<Call> one_calls;
    const SyntaxBuildReport one = build_declstore(f.db("one.db"), f.manifest, pool, options_with(1, prev, one_calls));
    const std::vector<std::string> one_rows = testing::build_rows(f.db("one.db"));
    // The fixture really mixes carried and extracted files of every state.
    // 57 candidates: 14 changed and 1 added are extracted, the other 42 carried.
    EXPECT_EQ(one.reused_files, with_previous ? 42 : 0);
    EXPECT_EQ(one.counts, (CoverageCounts{2 * Fixture::GENERATED + 7, 1, 1, 1, 1}));
    ASSERT_EQ(one_calls.size(), 9u);  // parse_for minus the entries never handed over
    // File rows follow the manifest; declaration rows come file by file in that order.
    std::vector<std::string> manifest_paths;
    for (const CapturedFile& file : f.manifest.files) manifest_paths.push_back(file.file_path);
    EXPECT_EQ(paths_in_rowid_order(f.db("one.db"), "syntax_files"), manifest_paths);
    std::vector<std::string> symbol_files = paths_in_rowid_order(f.db("one.db"), "syntax_symbols");
    symbol_files.erase(std::unique(symbol_files.begin(), symbol_files.end()), symbol_files.end());
    std::vector<std::string> in_manifest_order = symbol_files;
    std::stable_sort(in_manifest_order.begin(), in_manifest_order.end(), [&](const auto& a, const auto& b) {
      return std::find(manifest_paths.begin(), manifest_paths.end(), a) <
             std::find(manifest_paths.begin(), manifest_paths.end(), b);
    });
    EXPECT_EQ(symbol_files, in_manifest_order);
    EXPECT_EQ(std::set<std::string>(symbol_files.begin(), symbol_files.end()).size(), symbol_files.size());

    for (unsigned workers : {2u, 3u, 8u}) {
      SCOPED_TRACE("workers " + std::to_string(workers));
      std::vector<Call> calls;
      const std::string name = "many-" + std::to_string(workers) + ".db";
      const SyntaxBuildReport many = build_declstore(f.db(name), f.manifest, pool, options_with(workers, prev, calls));
      EXPECT_EQ(many, one);
      EXPECT_EQ(testing::build_rows(f.db(name)), one_rows);
      EXPECT_EQ(calls, one_calls);
    }
    // The caller's pool parsed only with one worker; the workers had their own.
    EXPECT_TRUE(pool.size() > 0);
  }
}

// C functions one after another, each after a long comment, `size` bytes in
// all; `n` makes names differ.
std::string c_source(int n, std::size_t size) {
  const std::string comment = "/* " + std::string(400, '.') + " */\n";
  std::string source;
  for (int k = 0; source.size() + comment.size() + 64 < size; ++k) {
    source += comment + "int f" + std::to_string(n) + "_" + std::to_string(k) + "(int a) { return a + " +
              std::to_string(k) + "; }\n";
  }
  source.append(size - source.size(), '\n');
  return source;
}

// The bound on the memory of large parses, lowered by the seam so that small
// files show it: parses wait for room, and the build, with and without the
// callback wanting every tree (then a tree is counted until the callback has
// had it), lets no parse but the first in order go on over one and a half
// bounds beyond what the first held, never waits for good, gives back the
// memory of every parse and writes what one worker writes.
TEST(BuildParallelTest, LargeParsesStayWithinTheirMemoryBound) {
  constexpr std::size_t BOUND = std::size_t{4} << 20;
  constexpr std::size_t KIB = 1024;
  const std::vector<std::size_t> large_sizes = {150 * KIB, 200 * KIB, 130 * KIB, 500 * KIB, 260 * KIB,
                                                140 * KIB, 180 * KIB, 300 * KIB, 135 * KIB, 220 * KIB};
  GitRepo repo = GitRepo::init();
  core::ScratchDir scratch = core::ScratchDir::create("kolvex-build-large-");
  std::unordered_set<std::string> large_paths;
  for (std::size_t n = 0; n < large_sizes.size(); ++n) {
    const std::string name = "src/f" + std::to_string(n);
    repo.write(name + "_large.c", c_source(static_cast<int>(n), large_sizes[n]));
    repo.write(name + "_small.c", c_source(static_cast<int>(n) + 100, 2 * KIB));
    large_paths.insert(name + "_large.c");
  }
  repo.commit_all("sources");
  const SourceManifest manifest = capture_sources(repo.path(), scratch.path() / "copies");

  struct Call {
    std::string path;
    std::size_t data_bytes;
    std::uint32_t tree_nodes;
    bool operator==(const Call&) const = default;
  };
  for (bool trees : {false, true}) {
    SCOPED_TRACE(trees ? "the callback wants every tree" : "no callback");
    auto options_of = [&](unsigned workers, std::vector<Call>& calls) {
      BuildOptions options{.workers = workers};
      if (trees) {
        options.parse_for = large_paths;
        options.on_parsed = [&calls](const CapturedFile& captured, std::string_view data,
                                     const syntax::ParseTree& tree) {
          calls.push_back({captured.file_path, data.size(), ts_node_descendant_count(tree.root_node())});
        };
      }
      return options;
    };
    syntax::ParserPool pool;
    std::vector<Call> one_calls;
    build_declstore(scratch.path() / "one.db", manifest, pool, options_of(1, one_calls));

    std::optional<syntax::ParseMemoryBudget::Seen> seen;
    std::vector<Call> many_calls;
    {
      testing::ParseMemorySeam seam(BOUND, [&seen](const syntax::ParseMemoryBudget& budget) { seen = budget.seen(); });
      build_declstore(scratch.path() / "many.db", manifest, pool, options_of(8, many_calls));
    }
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->held, 0u);
    EXPECT_GT(seen->waits, 0u);
    EXPECT_GT(seen->most_held, BOUND);
    EXPECT_LE(seen->most_beyond_first, BOUND + BOUND / 2);
    EXPECT_EQ(testing::build_rows(scratch.path() / "many.db"), testing::build_rows(scratch.path() / "one.db"));
    EXPECT_EQ(many_calls, one_calls);
    EXPECT_EQ(one_calls.size(), trees ? large_paths.size() : 0u);
  }
}

// Under the build's own bound, large sources of ordinary code, which take some
// tens of times their bytes, are parsed side by side, one per worker: none waits.
TEST(BuildParallelTest, OrdinaryLargeSourcesNeverWaitUnderTheBuildsBound) {
  GitRepo repo = GitRepo::init();
  core::ScratchDir scratch = core::ScratchDir::create("kolvex-build-ordinary-");
  for (int n = 0; n < 8; ++n) repo.write("src/f" + std::to_string(n) + ".c", c_source(n, 1000 * 1000));
  repo.commit_all("sources");
  const SourceManifest manifest = capture_sources(repo.path(), scratch.path() / "copies");
  std::optional<syntax::ParseMemoryBudget::Seen> seen;
  syntax::ParserPool pool;
  {
    testing::ParseMemorySeam seam(0, [&seen](const syntax::ParseMemoryBudget& budget) { seen = budget.seen(); });
    build_declstore(scratch.path() / "many.db", manifest, pool, BuildOptions{.workers = 8});
  }
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->waits, 0u);
  EXPECT_GT(seen->most_held, 0u);
  EXPECT_EQ(seen->held, 0u);
}

// True when `error` holds an exception of type E.
template <typename E>
bool holds(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const E&) {
    return true;
  } catch (...) {
    return false;
  }
}

TEST(BuildParallelTest, AFailureStopsEveryWorkerAndCommitsNothing) {
  testkit::InterruptReset reset_interrupt;
  syntax::testing::Overrides reset_overrides;

  struct Case {
    std::string name;
    std::function<void(Fixture&)> arrange;                 // before the build
    std::function<void(const CapturedFile&)> in_callback;  // after each recorded call
    std::function<bool(const std::exception_ptr&)> expected;
    std::string first_unseen;  // the callback reaches neither this path nor any later one
  };
  const std::vector<Case> cases = {
      {"a copy that cannot be read",  // a changed file: extracted from its copy
       [](Fixture& f) {
         for (CapturedFile& file : f.manifest.files) {  // its slice lies past the end of the pack
           if (file.file_path == "py/m3.py") file.copy_offset = fs::file_size(*file.source_path);
         }
       },
       nullptr, holds<core::OsError>, "py/m3.py"},
      {"a grammar that does not load",  // the changed Go file needs its parser
       [](Fixture& f) { syntax::testing::set_module_path("go", f.db("missing-grammar.so")); }, nullptr,
       holds<syntax::SyntaxDependencyError>, "go/main.go"},
      {"a callback that throws", nullptr,
       [](const CapturedFile& captured) {
         if (captured.file_path == "js/w2.js") throw std::runtime_error("callback failed");
       },
       holds<std::runtime_error>, "js/w20.js"},
      {"an interruption", nullptr,
       [](const CapturedFile& captured) {
         if (captured.file_path == "js/w1.js") core::set_interrupted(true);
       },
       holds<core::Interrupted>, "js/w10.js"},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    core::Connection previous = core::Connection::open(f.previous_db, {.read_only = true});
    if (c.arrange) c.arrange(f);
    auto position = [&](const std::string& path) {
      for (std::size_t i = 0; i < f.manifest.files.size(); ++i) {
        if (f.manifest.files[i].file_path == path) return i;
      }
      ADD_FAILURE() << "not in the manifest: " << path;
      return std::size_t{0};
    };

    testkit::keep_waiting_threads(4);  // the build below starts no worker thread
    const int threads_before = thread_count();
    std::vector<Call> calls;
    syntax::ParserPool pool;
    std::exception_ptr error;
    try {
      build_declstore(f.db("failed.db"), f.manifest, pool, options_with(4, &previous, calls, c.in_callback));
    } catch (...) {
      error = std::current_exception();
    }
    ASSERT_TRUE(error) << "the build succeeded";
    EXPECT_TRUE(c.expected(error)) << core::describe(error);
    EXPECT_EQ(thread_count(), threads_before);
    EXPECT_EQ(row_count(f.db("failed.db")), 0);
    // The callback ran in manifest order and never past the failing entry.
    for (std::size_t i = 1; i < calls.size(); ++i) EXPECT_LT(position(calls[i - 1].path), position(calls[i].path));
    for (const Call& call : calls) EXPECT_LT(position(call.path), position(c.first_unseen)) << call.path;

    syntax::testing::reset();
    core::set_interrupted(false);
  }
}

}  // namespace
}  // namespace kolvex::declstore
