// `kolvex watch` end to end: the real program watching a temporary git
// repository, with a temporary data directory and fake external tools on PATH,
// driven like a user would: edit files, then Ctrl+C.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <thread>

#include "kolvex/core/error.h"
#include "kolvex/core/fs.h"
#include "kolvex/core/process.h"
#include "kolvex/core/sqlite.h"
#include "kolvex/platform/config.h"
#include "kolvex/platform/registry.h"
#include "kolvex/repoctl/cli/commands.h"
#include "kolvex/testkit/fake_program.h"
#include "kolvex/testkit/git_repo.h"
#include "kolvex/tests/e2e/background_child.h"
#include "kolvex/tests/e2e/kolvex_fixture.h"
#include "kolvex/watch/watcher.h"

namespace kolvex {
namespace {

namespace fs = std::filesystem;
using testkit::EnvOverlay;
using Child = e2e::BackgroundChild;
using e2e::SEMANTIC_SKIPPED;

// The whole text the watch handler writes to std::cerr when no file watcher is available.
// MissingWatcherIsReportedBeforeAnythingElse compares it character for character, so any change to
// that message must be made here too.
constexpr const char* WATCHER_MISSING =
    "error: `watchdog` is required for `kolvex watch` — install with `uv sync --extra watch`\n";

// Each test starts from a fresh git repository in a directory named "repo" holding two committed
// Python files. The slug therefore comes out as "repo", as
// CurrentDirectoryAndEmptySlugUseTheDirectoryName shows.
class WatchCommand : public e2e::KolvexFixture {
 protected:
  // logs_ is declared, and so built, before repo_. The child's output files therefore live in
  // their own scratch directory, apart from the repository they watch.
  WatchCommand() : logs_(core::ScratchDir::create("kolvex-e2e-logs-")), repo_(testkit::GitRepo::init("repo")) {
    repo_.write("app/main.py", "class App:\n    def run(self):\n        return 1\n");
    repo_.write("app/util.py", "def helper():\n    return 2\n");
    repo_.commit_all("initial");
  }

  // Starts `kolvex watch <args>` in the background with the fixture's environment and the working
  // directory `cwd`, or tmp_ when none is given. Stdout and stderr go to fixed files in logs_, so
  // every call writes the same two files.
  std::unique_ptr<Child> watch(const std::vector<std::string>& args, const std::optional<fs::path>& cwd = {}) {
    std::vector<std::string> full = {"watch"};
    full.insert(full.end(), args.begin(), args.end());
    return std::make_unique<Child>(e2e::kolvex_command(full), environment(), cwd.value_or(tmp_.path()),
                                   logs_.path() / "out.txt", logs_.path() / "err.txt");
  }

  // The banner printed once watching begins. `debounce` is the text as printed: "0.2" for
  // `--debounce 0.2`, and "5.0" when no --debounce is given.
  std::string start_line(const std::string& debounce) const {
    return "[watch] watching " + repo_.path().string() + " (slug=repo, debounce=" + debounce +
           "s) — Ctrl+C to stop\n";
  }

  core::ScratchDir logs_;
  testkit::GitRepo repo_;
};

// CHANGE_LINE opens every reindex run, and DONE_LINE follows only a run that succeeds. A failed
// run writes its reason to stderr instead.
constexpr const char* CHANGE_LINE = "[watch] change detected, reindexing repo ...\n";
constexpr const char* DONE_LINE = "[watch] repo reindexed\n";

// False when wait_for_exit gave no status, or when the child ended by a signal. A watcher killed
// by an unhandled SIGINT therefore fails this check.
bool exited_with(const std::optional<int>& status, int code) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

// The index comes first so that the registry has a row. The second commit adds extra.py, so
// tracked files become 3. The later edit to util.py is never committed, yet commit_sha must equal
// `second`: the reindex records HEAD.
TEST_F(WatchCommand, ChangeReindexesAndCtrlCExitsZero) {
  ASSERT_EQ(kolvex({"index", repo_.path().string(), "--no-scip"}).returncode, 0);
  repo_.write("app/extra.py", "def extra():\n    return 3\n");
  std::string second = repo_.commit_all("second");

  auto child = watch({repo_.path().string(), "--debounce", "0.2", "--no-scip"});
  // Waiting for the banner puts the edit after watching has begun, so that it is not missed.
  ASSERT_TRUE(child->wait_for_output(start_line("0.2"))) << child->out() << child->err();
  repo_.write("app/util.py", "def helper():\n    return 4\n");
  ASSERT_TRUE(child->wait_for_output(DONE_LINE)) << child->out() << child->err();
  // SIGINT is what Ctrl+C sends; the watcher must treat it as a normal stop with status 0.
  child->signal(SIGINT);
  std::optional<int> status = child->wait_for_exit();

  EXPECT_TRUE(exited_with(status, 0)) << (status ? *status : -1);
  EXPECT_EQ(child->out(), start_line("0.2") + CHANGE_LINE + DONE_LINE);
  // No model is installed, so the only stderr text is the one semantic-skip line of the one run.
  EXPECT_EQ(child->err(), SEMANTIC_SKIPPED);
  auto stored = row("repo");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, platform::RepoStatus::INDEXED);
  EXPECT_EQ(stored->commit_sha, second);
  EXPECT_EQ(stored->tracked_files, 3);
  EXPECT_FALSE(stored->scip_enabled);
}

TEST_F(WatchCommand, FailedReindexKeepsWatching) {
  fs::remove(bin_.dir() / "zoekt-git-index");
  auto child = watch({repo_.path().string(), "--debounce", "0.2", "--no-scip"});
  ASSERT_TRUE(child->wait_for_output(start_line("0.2"))) << child->err();
  repo_.write("app/util.py", "def helper():\n    return 5\n");
  const std::string failed =
      "[watch] reindex failed: zoekt-git-index failed: zoekt-git-index not found on PATH — run setup.sh\n";
  // The failure goes to stderr and the row turns FAILED, but the process keeps watching.
  ASSERT_TRUE(child->wait_for_error(failed)) << child->out() << child->err();
  EXPECT_EQ(row("repo")->status, platform::RepoStatus::FAILED);

  // The next change starts a new run, which now succeeds.
  zoekt_ = bin_.install("zoekt-git-index");
  repo_.write("app/util.py", "def helper():\n    return 6\n");
  ASSERT_TRUE(child->wait_for_output(DONE_LINE)) << child->out() << child->err();
  child->signal(SIGINT);
  EXPECT_TRUE(exited_with(child->wait_for_exit(), 0));
  // Two runs give two CHANGE_LINEs but only one DONE_LINE. Each run prints the semantic-skip line
  // before its Zoekt stage, so the failure line sits between the two.
  EXPECT_EQ(child->out(), start_line("0.2") + CHANGE_LINE + CHANGE_LINE + DONE_LINE);
  EXPECT_EQ(child->err(), std::string(SEMANTIC_SKIPPED) + failed + SEMANTIC_SKIPPED);
  EXPECT_EQ(row("repo")->status, platform::RepoStatus::INDEXED);
}

// Saves that once made the parse of a reindex never end inside a grammar's
// scanner: Kotlin files saved mid-annotation, without a final newline, which
// made the scanner loop for ever at the end of input, and a Scala value named
// by 64,000 non-ASCII letters, which kept one lexer call busy for most of a
// minute. After each save the reindex ends, the file has its state and reason
// in the published snapshot, and the watch goes on to the next change.
TEST_F(WatchCommand, SavesThatOnceHungTheParseAreReindexed) {
  // Both files begin as valid committed versions. Each save below overwrites the working copy
  // without committing.
  repo_.write("app/Draft.kt", "package a\n\nval x = 1\n");
  repo_.write("app/Letters.scala", "object A {\n  val name = 1\n}\n");
  repo_.commit_all("drafts");
  std::string letters;
  // 64,000 copies of a three-byte UTF-8 sequence: 192,000 bytes of letters in one identifier.
  for (int i = 0; i < 64000; ++i) letters += "\xe4\xb8\xad";  // U+4E2D
  const std::string error_nodes = "grammar produced error or missing nodes";
  struct Save {
    std::string path;
    std::string text;
    std::string state;
    std::string reason;
  };
  // Each save is paired with the state and reason its file must have in syntax_files afterwards.
  // The last save, an ordinary Python edit, checks that a clean file reads "parsed" with no
  // reason.
  const std::vector<Save> saves = {
      {"app/Draft.kt", "package a\n\nval x = 1\n@Suppress", "partial", error_nodes},
      {"app/Draft.kt", "class A\n@x", "partial", error_nodes},
      {"app/Draft.kt", "interface I\n@Foo", "partial", error_nodes},
      {"app/Draft.kt", "val x\n@x(a", "partial", error_nodes},
      {"app/Draft.kt", "var y: Int\n  get() = 1\n@x", "partial", error_nodes},
      {"app/Letters.scala", "object A {\n  val " + letters + " = 1\n}\n", "failed",
       "parsing exceeds 9217152 steps; no declarations are stored"},
      {"app/util.py", "def helper():\n    return 8\n", "parsed", ""},
  };

  auto child = watch({repo_.path().string(), "--debounce", "0.2", "--no-scip"});
  ASSERT_TRUE(child->wait_for_output(start_line("0.2"))) << child->err();
  std::string expected_out = start_line("0.2");
  // expected_out grows by one CHANGE_LINE and one DONE_LINE per save. Waiting for the whole
  // accumulated text proves that this save's run finished and succeeded before the database is
  // read.
  for (const Save& save : saves) {
    SCOPED_TRACE(save.path + ": " + save.text.substr(0, 40));
    repo_.write(save.path, save.text);
    expected_out += std::string(CHANGE_LINE) + DONE_LINE;
    ASSERT_TRUE(child->wait_for_output(expected_out)) << child->out() << child->err();
    // The snapshot is reopened after every save because each reindex publishes a new one, reached
    // through the pointer for slug "repo".
    core::Connection db = core::Connection::open(index_dir("repo") / pointer("repo"), {.read_only = true});
    // COALESCE turns a NULL reason into "", so a parsed file compares equal to an empty expected
    // reason.
    core::Statement file = db.prepare("SELECT state, COALESCE(reason, '') FROM syntax_files WHERE file_path = ?");
    file.bind(1, save.path);
    // A row must exist even for a file whose parse failed: its state and reason are stored in
    // place of declarations.
    ASSERT_TRUE(file.step());
    EXPECT_EQ(file.column_text(0), save.state);
    EXPECT_EQ(file.column_text(1), save.reason);
  }
  child->signal(SIGINT);
  EXPECT_TRUE(exited_with(child->wait_for_exit(), 0));
  EXPECT_EQ(child->out(), expected_out);
}

TEST_F(WatchCommand, CtrlCDuringAReindexEndsTheRunAndExitsZero) {
  // The Zoekt stand-in sends Ctrl+C to the watching program, then lingers.
  zoekt_behaviour_.run = "kill -INT $PPID; sleep 30";
  auto child = watch({repo_.path().string(), "--debounce", "0.2", "--no-scip"});
  ASSERT_TRUE(child->wait_for_output(start_line("0.2"))) << child->err();
  repo_.write("app/util.py", "def helper():\n    return 7\n");
  std::optional<int> status = child->wait_for_exit();

  EXPECT_TRUE(exited_with(status, 0)) << (status ? *status : -1);
  EXPECT_EQ(child->out(), start_line("0.2") + CHANGE_LINE);
  EXPECT_EQ(child->err(), SEMANTIC_SKIPPED);
  auto stored = row("repo");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, platform::RepoStatus::INDEXING);
  for (const auto& entry : fs::directory_iterator(tmp_.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("kolvex-index-")) << entry.path();
  }
}

// "." is resolved against repo_'s directory, and an empty --slug falls back to that directory's
// name. A stop before any change writes nothing, so registry.db is never created and stderr stays
// empty.
TEST_F(WatchCommand, CurrentDirectoryAndEmptySlugUseTheDirectoryName) {
  auto child = watch({".", "--slug", ""}, repo_.path());
  ASSERT_TRUE(child->wait_for_output(start_line("5.0"))) << child->err();
  child->signal(SIGINT);
  EXPECT_TRUE(exited_with(child->wait_for_exit(), 0));
  EXPECT_EQ(child->out(), start_line("5.0"));
  EXPECT_EQ(child->err(), "");
  EXPECT_FALSE(fs::exists(data_root() / "registry.db"));
}

// Arguments that name nothing to watch or index end the command with one
// error line and status 1, before anything is watched or written.
TEST_F(WatchCommand, UnusableArgumentsEndWithOneErrorLine) {
  // The expected message is taken from platform::repo_slug itself, so the case follows its
  // wording. The ASSERT makes sure "..." really is rejected.
  std::string slug_error;
  try {
    platform::repo_slug("...");
  } catch (const core::ValueError& error) {
    slug_error = error.what();
  }
  ASSERT_FALSE(slug_error.empty());
  const fs::path missing = tmp_.path() / "missing";
  const fs::path file = repo_.path() / "app" / "main.py";
  struct Case {
    std::vector<std::string> args;
    std::string stderr_text;
  };
  const Case cases[] = {
      {{"watch", repo_.path().string(), "--slug", "..."}, "error: " + slug_error + "\n"},
      {{"watch", ""}, "error: the path to the repo is empty\n"},
      {{"index", ""}, "error: the path to the repo is empty\n"},
      {{"watch", missing.string()}, "error: cannot watch " + missing.string() + ": No such file or directory\n"},
      {{"watch", file.string()}, "error: cannot watch " + file.string() + ": Not a directory\n"},
      {{"watch", (file / "below").string()},
       "error: cannot watch " + (file / "below").string() + ": Not a directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " '" + c.args[1] + "'");
    // The data directory is cleared for each case, so the final check shows that this very command
    // created nothing.
    fs::remove_all(data_root());
    // A watch that started would run until stopped: the time limit ends it.
    core::ProcessOptions options;
    options.env = environment();
    options.cwd = repo_.path();
    // A watch that wrongly starts never exits by itself. On timeout the partial output is reported
    // and the loop moves to the next case.
    options.timeout = std::chrono::seconds(10);
    core::ProcessResult run;
    try {
      run = core::run_process(e2e::kolvex_command(c.args), options);
    } catch (const core::ProcessTimeoutError& error) {
      ADD_FAILURE() << "still running: " << error.partial().stdout_text();
      continue;
    }
    EXPECT_EQ(run.returncode, 1);
    EXPECT_EQ(run.stdout_text(), "");
    EXPECT_EQ(run.stderr_text(), c.stderr_text);
    EXPECT_FALSE(fs::exists(data_root()));
  }
}

// Watching a repository whose slug belongs to another repository that still
// exists would fail every reindex: the command ends before watching starts.
TEST_F(WatchCommand, ASlugOfAnotherRepositoryIsRefusedBeforeWatching) {
  // A second repository whose directory also bears the name "repo" is indexed first, so the slug
  // "repo" already belongs to it.
  testkit::GitRepo first = testkit::GitRepo::init("repo");
  first.write("main.py", "def main():\n    return 1\n");
  first.commit_all("initial");
  ASSERT_EQ(kolvex({"index", first.path().string(), "--no-scip"}).returncode, 0);
  // A watch that started would run until stopped: this ends it.
  core::ProcessOptions options;
  options.env = environment();
  options.cwd = tmp_.path();
  options.timeout = std::chrono::seconds(30);
  core::ProcessResult run = core::run_process(e2e::kolvex_command({"watch", repo_.path().string()}), options);
  EXPECT_EQ(run.returncode, 1);
  EXPECT_EQ(run.stdout_text(), "");
  EXPECT_EQ(run.stderr_text(), "error: " + repo_.path().string() + " cannot be indexed as 'repo': the slug belongs "
                                   "to another repository, " + first.path().string() +
                                   ". Give this one its own slug with --slug, or run `kolvex forget repo` first.\n");
}

// Captures std::cerr while it lives.
class CerrCapture {
 public:
  // buffer_ is declared before previous_ and so is constructed before rdbuf hands it to std::cerr.
  // The destructor body puts the old buffer back before buffer_ is destroyed.
  CerrCapture() : previous_(std::cerr.rdbuf(buffer_.rdbuf())) {}
  ~CerrCapture() { std::cerr.rdbuf(previous_); }
  std::string text() const { return buffer_.str(); }

 private:
  std::ostringstream buffer_;
  std::streambuf* previous_;
};

// The handler is called in-process with the watcher marked unavailable. A missing path and the
// invalid slug "..." would each fail on their own, so the expected text shows that the
// missing-watcher check comes first.
TEST(WatchHandler, MissingWatcherIsReportedBeforeAnythingElse) {
  watch::set_unavailable_for_testing(true);
  cli::Namespace args;
  args.command = "watch";
  args.path = "/does/not/exist";
  args.slug = "...";
  int status = 0;
  std::string err;
  {
    // The capture ends with this block, so std::cerr is restored before the EXPECTs can print
    // failure messages.
    CerrCapture capture;
    status = cli::cmd_watch(args);
    err = capture.text();
  }
  // The flag is reset before the EXPECTs, so later tests in the same process see a watcher that is
  // available.
  watch::set_unavailable_for_testing(false);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err, WATCHER_MISSING);
}

}  // namespace
}  // namespace kolvex
