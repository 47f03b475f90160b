// `kolvex forget` when a step after the removal of the row cannot finish: git
// hanging on the repository's mount, the registry locked by another program, a
// directory that cannot be removed. The slug's data never outlives its row:
// what can wait or fail comes after it is removed, and forget names what is
// left with one `error: ` line. And the zoekt.name pin, which index writes and
// forget removes: only the slug's own values, under the lock file git uses,
// by a git that no signal stops half-way.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kolvex/core/fs.h"
#include "kolvex/core/process.h"
#include "kolvex/core/sqlite.h"
#include "kolvex/core/text.h"
#include "kolvex/platform/config.h"
#include "kolvex/platform/graph.h"
#include "kolvex/testkit/fake_program.h"
#include "kolvex/testkit/git_repo.h"
#include "kolvex/testkit/process_probe.h"
#include "kolvex/tests/e2e/background_child.h"
#include "kolvex/testkit/dead_mount.h"
#include "kolvex/tests/e2e/kolvex_fixture.h"
#include "kolvex/tests/e2e/removal_faults.h"
#include "kolvex/tests/e2e/unusable_places.h"

namespace kolvex {
namespace {

namespace fs = std::filesystem;

// Bound on a forget that should end by itself: far above its wait for git.
constexpr auto HANG_GUARD = std::chrono::seconds(60);

// The shell commands of forget's error line: what follows "remove it with: "
// (or "remove them with: "), without the line's end.
std::string commands_of(const std::string& line) {
  for (const std::string prefix : {"remove it with: ", "remove them with: "}) {
    const std::size_t at = line.find(prefix);
    if (at != std::string::npos) return line.substr(at + prefix.size(), line.size() - at - prefix.size() - 1);
  }
  ADD_FAILURE() << "no commands in " << line;
  return "";
}

// The command of forget's line that removes the zoekt.name values of `slug`
// from the configuration git finds for `path`, and no other value.
std::string unset_command(const std::string& path, const std::string& slug) {
  return "git -C " + core::shell_quote(path) + " config --local --fixed-value --unset-all zoekt.name " +
         core::shell_quote(slug);
}

// A fake git's test of whether it was asked to remove the zoekt.name pin.
constexpr const char* ASKED_TO_UNSET = "[[ $3 == config && \" $* \" == *\" --unset\"* ]]";

// Shell commands that write the name of every signal the shell catches to
// `file`, for a fake program that must show it was never signalled.
std::string record_signals(const fs::path& file) {
  std::string traps;
  for (const char* name : {"TERM", "INT", "HUP", "QUIT", "PIPE", "USR1", "USR2", "ALRM"}) {
    traps += "trap 'echo " + std::string(name) + " >> " + core::shell_quote(file.string()) + "' " + name + "; ";
  }
  return traps;
}

// Every zoekt.name value of the configuration git finds for `repo`, one a line.
std::string pin_values(const testkit::GitRepo& repo) {
  return repo.git_unchecked({"config", "--local", "--get-all", "zoekt.name"}).stdout_text();
}

class ForgetFaults : public e2e::KolvexFixture {
 protected:
  ForgetFaults() : logs_(core::ScratchDir::create("kolvex-e2e-logs-")), repo_(testkit::GitRepo::init("repo")) {
    repo_.write("app/main.py", "class App:\n    def run(self):\n        return 1\n");
    repo_.commit_all("initial");
  }

  void SetUp() override { index_and_link(); }

  // Indexes the repository and gives it graph entries.
  void index_and_link() {
    core::ProcessResult index = kolvex({"index", repo_.path().string(), "--no-scip"});
    ASSERT_EQ(index.returncode, 0) << index.stderr_text();
    ASSERT_TRUE(fs::exists(capture_records()));
    ASSERT_EQ(core::strip(repo_.git({"config", "zoekt.name"}).stdout_text()), "repo");
    platform::GraphStore graph(data_root() / "registry.db");
    graph.replace_repo("repo", {{"npm", "repo", "1.0.0"}}, {{"npm", "left-pad", "1.3.0"}});
    graph.close();
  }

  fs::path capture_records() const { return data_root() / ".capture-records" / "repo"; }
  // The slug's own directory of published snapshots, above the snapshot directory.
  fs::path slug_dir() const { return index_dir().parent_path(); }

  // What of the slug is under the data directory, relative to it, sorted:
  // everything named after the slug but its lock file (the lock directory
  // keeps empty lock files, which hold nothing).
  std::vector<std::string> left_of_the_slug() const {
    std::vector<std::string> left;
    for (auto it = fs::recursive_directory_iterator(data_root()); it != fs::recursive_directory_iterator(); ++it) {
      const fs::path relative = it->path().lexically_relative(data_root());
      if (relative == fs::path("locks") / "repo.lock") continue;
      const std::string name = it->path().filename().string();
      if (name == "repo" || name.starts_with("repo_v") || name == "repo.lance") left.push_back(relative.string());
    }
    std::sort(left.begin(), left.end());
    return left;
  }

  // forget of `slug`, bounded by HANG_GUARD (a forget still running then
  // fails the test).
  core::ProcessResult forget(const testkit::EnvOverlay& extra = {}, const std::string& slug = "repo") const {
    core::ProcessOptions options;
    options.env = environment(extra);
    options.cwd = tmp_.path();
    options.timeout = HANG_GUARD;
    return core::run_process(e2e::kolvex_command({"forget", slug}), options);
  }

  // The fake git of `git_bin` first on the path, running `run` (a snippet of
  // the fake program), for the run given this overlay alone: the others find
  // the real git.
  testkit::EnvOverlay with_fake_git(const testkit::FakeBin& git_bin, const std::string& run) const {
    const testkit::FakeProgram fake_git = git_bin.program("git");
    return testkit::merge_env(fake_git.env({.run = run}),
                              {{"PATH", git_bin.path_value(bin_.path_value("/usr/bin:/bin"))}});
  }

  // The row, its graph entries, the snapshots and the capture record are all gone.
  void expect_no_data_without_row() const {
    EXPECT_FALSE(row("repo"));
    platform::GraphStore graph(data_root() / "registry.db");
    EXPECT_TRUE(graph.packages_of("repo").empty());
    EXPECT_TRUE(graph.dependencies_of("repo").empty());
    graph.close();
    EXPECT_FALSE(fs::exists(index_dir()));
    EXPECT_FALSE(fs::exists(capture_records()));
  }

  core::ScratchDir logs_;
  testkit::GitRepo repo_;
};

// The usual reason to forget a repository: the share it lives on went away.
// git, asked there to remove the zoekt.name pin, never answers; forget stops
// waiting for it once everything else is gone, and leaves it running without
// a signal: git makes its lock file before it removes it at a signal, so a
// signal that comes while the mount holds git there leaves the lock behind.
// Where the mount's daemon took git's request and hangs, the kernel keeps git
// from ending until the mount answers: forget does not wait for that either.
TEST_F(ForgetFaults, GitHangingOnTheRepositorysMountLeavesOnlyThePin) {
  const std::optional<fs::path> git = core::find_program("git");
  ASSERT_TRUE(git);
  const fs::path pid_file = logs_.path() / "git.pid";
  const fs::path signals = logs_.path() / "signals";
  testkit::FakeBin git_bin = testkit::FakeBin::create();
  git_bin.install("git");
  // The real git, started by a shell that writes down every signal it gets.
  const testkit::EnvOverlay env =
      with_fake_git(git_bin, std::string("if ") + ASKED_TO_UNSET + "; then echo $$ > " +
                                 core::shell_quote(pid_file.string()) + "; " + record_signals(signals) + "'" +
                                 git->string() + "' \"$@\"; exit; fi; exec '" + git->string() + "' \"$@\"");
  const std::pair<const char*, testkit::DeadMount::Daemon> cases[] = {
      {"no daemon reads the requests", testkit::DeadMount::Daemon::NONE},
      {"the daemon took git's request and hangs", testkit::DeadMount::Daemon::TAKES_REQUESTS},
  };
  for (const auto& [name, daemon] : cases) {
    SCOPED_TRACE(name);
    if (&daemon != &cases[0].second) index_and_link();
    std::error_code ignored;
    fs::remove(pid_file, ignored);
    core::ProcessResult run;
    {
      testkit::DeadMount mount(repo_.path(), daemon);
      if (mount.problem()) GTEST_SKIP() << *mount.problem();
      run = forget(env);
    }

    EXPECT_EQ(run.returncode, 1);
    EXPECT_EQ(run.stdout_text(), "");
    const std::string repo = core::quote(repo_.path().string());
    EXPECT_EQ(run.stderr_text(), "error: forgot repo, but left the zoekt.name setting of " + repo +
                                     " (git did not answer within 5 s; it is left running and may still remove "
                                     "it); remove it with: git -C " +
                                     core::shell_quote(repo_.path().string()) +
                                     " config --local --fixed-value --unset-all zoekt.name 'repo'\n");
    expect_no_data_without_row();
    // The mount gone, git fails and ends, never signalled.
    const std::optional<pid_t> pid = testkit::wait_for_pid_file(pid_file);
    ASSERT_TRUE(pid);
    EXPECT_TRUE(testkit::process_gone_eventually(*pid));
    EXPECT_FALSE(fs::exists(signals)) << core::read_file(signals);
    EXPECT_EQ(pin_values(repo_), "repo\n");  // what the line names
  }
}

// Another program takes the registry's write lock while forget runs git: by
// then the row and the graph entries went in one transaction and the files
// after them, so nothing waits for the lock.
TEST_F(ForgetFaults, TheRegistryLockedOnceTheRowIsGoneHoldsUpNothing) {
  const std::optional<fs::path> git = core::find_program("git");
  ASSERT_TRUE(git);
  const fs::path called = logs_.path() / "git.pid";
  const fs::path go = logs_.path() / "go";
  const testkit::FakeProgram held = bin_.install("git");
  const testkit::EnvOverlay env = environment(held.env(
      {.run = std::string("if ") + ASKED_TO_UNSET + "; then echo $$ > '" + called.string() +
              "'; while [ ! -e '" + go.string() + "' ]; do sleep 0.02; done; fi; exec '" + git->string() +
              "' \"$@\""}));
  e2e::BackgroundChild run(e2e::kolvex_command({"forget", "repo"}), env, tmp_.path(), logs_.path() / "out.txt",
                           logs_.path() / "err.txt");
  ASSERT_TRUE(testkit::wait_for_pid_file(called)) << run.err();

  core::Connection holder = core::Connection::open(data_root() / "registry.db");
  holder.exec("BEGIN IMMEDIATE");
  core::write_file(go, "");
  const std::optional<int> status = run.wait_for_exit();
  holder.rollback();
  holder.close();

  ASSERT_TRUE(status.has_value()) << run.err();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << run.err();
  EXPECT_EQ(run.out(), "forgot repo\n");
  EXPECT_EQ(run.err(), "");
  expect_no_data_without_row();
  EXPECT_EQ(repo_.git_unchecked({"config", "zoekt.name"}).returncode, 1);  // key gone
}

// A step that fails, here the removal of a directory (as on a file system that
// keeps a file open in it) or the start of git, stops no other step; the line
// names what is left and the way to remove it: the slug's own directory whole,
// so that after the commands nothing of the slug is left.
TEST_F(ForgetFaults, AStepThatFailsSkipsNoOtherStep) {
  const fs::path snapshots = index_dir();
  const std::string dir = core::quote(slug_dir().string());
  const std::string repo = core::quote(repo_.path().string());
  const fs::path no_programs = logs_.path() / "no-programs";
  fs::create_directory(no_programs);
  struct Case {
    const char* name;
    testkit::EnvOverlay env;
    std::string line;
    bool snapshots_left;
  };
  const Case cases[] = {
      {"a directory that cannot be removed",
       e2e::with_removal_faults({{"KOLVEX_FAULT_RMDIR_IN", snapshots.parent_path().string()}}),
       "error: forgot repo, but left " + dir + " ([Errno 39] Directory not empty: " + dir +
           "); remove it with: rm -rf -- " + dir + "\n",
       true},
      {"no git to be started",
       {{"PATH", bin_.path_value(no_programs.string())}},
       "error: forgot repo, but left the zoekt.name setting of " + repo +
           " ([Errno 2] No such file or directory: 'git'); remove it with: " +
           unset_command(repo_.path().string(), "repo") + "\n",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (&c != &cases[0]) index_and_link();
    core::ProcessResult run = forget(c.env);

    EXPECT_EQ(run.returncode, 1);
    EXPECT_EQ(run.stdout_text(), "");
    EXPECT_EQ(run.stderr_text(), c.line);
    EXPECT_FALSE(row("repo"));
    platform::GraphStore graph(data_root() / "registry.db");
    EXPECT_TRUE(graph.packages_of("repo").empty());
    graph.close();
    if (c.snapshots_left) {
      EXPECT_TRUE(fs::is_empty(snapshots));  // what it held went, pointer first
    } else {
      EXPECT_FALSE(fs::exists(slug_dir()));
    }
    EXPECT_FALSE(fs::exists(capture_records()));
    EXPECT_EQ(repo_.git_unchecked({"config", "zoekt.name"}).returncode, c.snapshots_left ? 1 : 0);

    // The remedy the line gives.
    const std::string remedy = commands_of(c.line);
    EXPECT_EQ(core::run_process({"sh", "-c", remedy}).returncode, 0) << remedy;
    EXPECT_EQ(left_of_the_slug(), std::vector<std::string>{});
    EXPECT_EQ(repo_.git_unchecked({"config", "zoekt.name"}).returncode, 1);
    EXPECT_EQ(kolvex({"forget", "repo"}).stderr_text(), "error: no such repo: repo\n");
  }
}

// A lock file of the repository's configuration left by a git that did not
// finish (killed while it held it): git cannot remove the pin. forget says so,
// naming the lock file, and its commands remove both once no git runs there;
// an index that has to write the pin names the lock file the same way, in one
// line.
TEST_F(ForgetFaults, AStaleLockOfTheRepositorysConfigurationIsNamedWithThePin) {
  const fs::path lock = repo_.path() / ".git" / "config.lock";
  core::write_file(lock, "");
  core::ProcessResult run = forget();

  EXPECT_EQ(run.returncode, 1);
  EXPECT_EQ(run.stdout_text(), "");
  const std::string line = "error: forgot repo, but left the zoekt.name setting of " +
                           core::quote(repo_.path().string()) +
                           " (git could not lock config file .git/config: File exists; the lock file " +
                           core::quote(lock.string()) +
                           " is held by a running git or was left by one that did not finish: remove it once no "
                           "git runs there); remove it with: rm -f -- " +
                           core::shell_quote(lock.string()) + "; git -C " + core::shell_quote(repo_.path().string()) +
                           " config --local --fixed-value --unset-all zoekt.name 'repo'\n";
  EXPECT_EQ(run.stderr_text(), line);
  expect_no_data_without_row();
  EXPECT_EQ(core::strip(repo_.git({"config", "zoekt.name"}).stdout_text()), "repo");  // what the line names

  // Writing the pin for another slug meets the same lock.
  core::ProcessResult index = kolvex({"index", repo_.path().string(), "--slug", "other", "--no-scip"});
  EXPECT_EQ(index.returncode, 1);
  EXPECT_EQ(index.stdout_text(), "");
  EXPECT_EQ(index.stderr_text(),
            "semantic indexing skipped \u2014 install kolvex-mcp[semantic] (uv tool install), or `uv sync --extra "
            "semantic` in a source checkout\n"
            "error: git config zoekt.name failed (git -C " +
                repo_.path().string() +
                " config --replace-all zoekt.name other): could not lock config file .git/config: File exists "
                "\u2014 the lock file " +
                lock.string() + " is held by a running git or was left by one that did not finish: once no git "
                "runs in " +
                repo_.path().string() + ", remove it (rm -f -- " + core::shell_quote(lock.string()) +
                "), then run the command again\n");

  const std::string commands = commands_of(line);
  core::ProcessResult pasted = core::run_process({"sh", "-c", commands}, {.env = testkit::GitRepo::git_environment()});
  EXPECT_EQ(pasted.returncode, 0) << pasted.stderr_text();
  EXPECT_FALSE(fs::exists(lock));
  EXPECT_EQ(repo_.git_unchecked({"config", "zoekt.name"}).returncode, 1);  // the pin is gone
  index = kolvex({"index", repo_.path().string(), "--slug", "other", "--no-scip"});
  EXPECT_EQ(index.returncode, 0) << index.stderr_text();
  EXPECT_EQ(core::strip(repo_.git({"config", "zoekt.name"}).stdout_text()), "other");
}

// forget removes the zoekt.name values of its own slug and no other value,
// wherever git finds the configuration for the row's path: a repository nested
// in another whose own ".git" went leads git to the outer repository, whose
// pin belongs to another slug. It says `forgot` once no value of the slug is
// left, also where nothing can hold one any more: a linked work tree whose
// main repository went has a ".git" that leads nowhere.
TEST_F(ForgetFaults, ForgetRemovesEveryValueOfItsSlugAndNoOther) {
  const testkit::GitRepo nested = testkit::GitRepo::init("nested", repo_.path());
  nested.write("lib/util.py", "def util():\n    return 2\n");
  nested.commit_all("initial");
  const testkit::GitRepo main_repo = testkit::GitRepo::init("main");
  main_repo.write("app/main.py", "class App:\n    pass\n");
  main_repo.commit_all("initial");
  const fs::path work_tree = logs_.path() / "work-tree";
  struct Case {
    const char* name;
    std::string slug;
    std::function<void()> prepare;
    std::string values_left;  // of repo_, the repository indexed as "repo"
  };
  const Case cases[] = {
      {"a nested repository whose .git was deleted", "nested",
       [&] {
         ASSERT_EQ(kolvex({"index", nested.path().string(), "--slug", "nested", "--no-scip"}).returncode, 0);
         fs::remove_all(nested.path() / ".git");
       },
       "repo\n"},
      {"the slug set twice", "repo", [&] { repo_.git({"config", "--add", "zoekt.name", "repo"}); }, ""},
      {"the slug beside another value", "repo", [&] { repo_.git({"config", "--add", "zoekt.name", "other"}); },
       "other\n"},
      {"a linked work tree whose main repository is gone", "work-tree",
       [&] {
         main_repo.git({"worktree", "add", "--detach", work_tree.string()});
         ASSERT_EQ(kolvex({"index", work_tree.string(), "--slug", "work-tree", "--no-scip"}).returncode, 0);
         fs::remove_all(main_repo.path());
       },
       "repo\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (&c != &cases[0]) index_and_link();
    c.prepare();
    core::ProcessResult run = forget({}, c.slug);

    EXPECT_EQ(run.returncode, 0);
    EXPECT_EQ(run.stdout_text(), "forgot " + c.slug + "\n");
    EXPECT_EQ(run.stderr_text(), "");
    EXPECT_FALSE(row(c.slug));
    EXPECT_EQ(pin_values(repo_), c.values_left);
  }
}

// index with zoekt.name set more than once leaves one value, its slug's,
// whatever the order of the values.
TEST_F(ForgetFaults, IndexLeavesOneValueOfItsSlug) {
  const std::pair<const char*, const char*> cases[] = {{"repo", "repo"}, {"repo", "other"}, {"other", "repo"}};
  for (const auto& [first, second] : cases) {
    SCOPED_TRACE(std::string(first) + ", " + second);
    repo_.git({"config", "--replace-all", "zoekt.name", first});
    repo_.git({"config", "--add", "zoekt.name", second});
    core::ProcessResult index = kolvex({"index", repo_.path().string(), "--no-scip"});

    EXPECT_EQ(index.returncode, 0) << index.stderr_text();
    EXPECT_EQ(pin_values(repo_), "repo\n");
  }
}

// The lock file of the configuration is the one git uses: for a repository
// indexed at a subdirectory of its work tree, the work tree's; for a
// configuration that is a symbolic link, beside the file the links lead to.
// forget's line and index's name it, and the commands of forget's line remove
// it and the pin; without a lock, forget removes the pin itself.
TEST_F(ForgetFaults, TheLockNamedWithThePinIsTheOneGitUses) {
  const fs::path shared = logs_.path() / "shared";
  const fs::path links = logs_.path() / "links";
  struct Case {
    const char* name;
    std::string slug;
    fs::path indexed;  // the row's path
    std::function<void()> prepare;
    fs::path lock;
  };
  const Case cases[] = {
      {"indexed at a subdirectory of its work tree", "app", repo_.path() / "app", [] {},
       repo_.path() / ".git" / "config.lock"},
      {"the configuration is a link to a link to a file elsewhere", "repo", repo_.path(),
       [&] {
         fs::create_directories(shared);
         fs::create_directories(links);
         fs::rename(repo_.path() / ".git" / "config", shared / "config");
         fs::create_symlink("../shared/config", links / "config");
         fs::create_symlink(links / "config", repo_.path() / ".git" / "config");
       },
       fs::weakly_canonical(shared) / "config.lock"},
  };
  const core::ProcessOptions with_git_environment{.env = testkit::GitRepo::git_environment()};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    const std::string indexed = c.indexed.string();
    ASSERT_EQ(kolvex({"index", indexed, "--slug", c.slug, "--no-scip"}).returncode, 0);
    core::write_file(c.lock, "");
    core::ProcessResult run = forget({}, c.slug);

    EXPECT_EQ(run.returncode, 1);
    EXPECT_EQ(run.stdout_text(), "");
    const std::string line = "error: forgot " + c.slug + ", but left the zoekt.name setting of " +
                             core::quote(indexed) +
                             " (git could not lock config file .git/config: File exists; the lock file " +
                             core::quote(c.lock.string()) +
                             " is held by a running git or was left by one that did not finish: remove it once no "
                             "git runs there); remove it with: rm -f -- " +
                             core::shell_quote(c.lock.string()) + "; " + unset_command(indexed, c.slug) + "\n";
    EXPECT_EQ(run.stderr_text(), line);
    EXPECT_EQ(pin_values(repo_), c.slug + "\n");

    core::ProcessResult index = kolvex({"index", indexed, "--slug", "other", "--no-scip"});
    EXPECT_EQ(index.returncode, 1);
    EXPECT_EQ(index.stderr_text(),
              "semantic indexing skipped \u2014 install kolvex-mcp[semantic] (uv tool install), or `uv sync --extra "
              "semantic` in a source checkout\n"
              "error: git config zoekt.name failed (git -C " +
                  indexed +
                  " config --replace-all zoekt.name other): could not lock config file .git/config: File exists "
                  "\u2014 the lock file " +
                  c.lock.string() + " is held by a running git or was left by one that did not finish: once no git "
                  "runs in " +
                  indexed + ", remove it (rm -f -- " + core::shell_quote(c.lock.string()) +
                  "), then run the command again\n");
    const std::string commands = commands_of(line);
    core::ProcessResult pasted = core::run_process({"sh", "-c", commands}, with_git_environment);
    EXPECT_EQ(pasted.returncode, 0) << commands << "\n" << pasted.stderr_text();
    EXPECT_FALSE(fs::exists(c.lock));
    EXPECT_EQ(pin_values(repo_), "");
    kolvex({"forget", "other"});  // the row of the run that failed

    // Without a lock in the way, forget removes the pin.
    ASSERT_EQ(kolvex({"index", indexed, "--slug", c.slug, "--no-scip"}).returncode, 0);
    run = forget({}, c.slug);
    EXPECT_EQ(run.returncode, 0) << run.stderr_text();
    EXPECT_EQ(run.stdout_text(), "forgot " + c.slug + "\n");
    EXPECT_EQ(pin_values(repo_), "");
  }
}

// A place of the slug's snapshots that is no plain directory: a regular file,
// or a symbolic link to a directory elsewhere. forget never follows a link: it
// removes the link and leaves alone what the link leads to, naming it with the
// link, and gives no command that removes it: a link may lead to a directory
// above the slug's places, or to another slug's snapshots. It never says
// `forgot` while something of the slug may be left; nothing of the slug is
// left in the data directory, nothing of another slug is touched, and the slug
// indexes again.
TEST_F(ForgetFaults, ASnapshotPlaceThatIsNoPlainDirectoryIsNeverReportedRemoved) {
  testkit::GitRepo other = testkit::GitRepo::init("other");
  other.write("main.py", "def other():\n    return 3\n");
  other.commit_all("initial");
  ASSERT_EQ(kolvex({"index", other.path().string(), "--no-scip"}).returncode, 0);
  const fs::path others = index_dir("other");
  const std::string others_snapshot = pointer("other");

  const fs::path elsewhere = logs_.path() / "elsewhere";
  // The line naming `target` as what the link at `link` led to.
  auto left_behind = [&](const fs::path& target, const fs::path& link) {
    return "error: forgot repo, but left " + core::quote(fs::weakly_canonical(target).string()) +
           ", where the link " + core::quote(link.string()) +
           " led (left alone: forget removes nothing through a link)\n";
  };
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string line;  // empty: forgotten
  };
  const Case cases[] = {
      {"the snapshot directory is a regular file",
       [&] {
         fs::remove_all(index_dir());
         core::write_file(index_dir(), "not a directory\n");
       },
       ""},
      {"the snapshot directory is a link to a directory elsewhere",
       [&] {
         fs::rename(index_dir(), elsewhere);
         fs::create_directory_symlink(elsewhere, index_dir());
       },
       left_behind(elsewhere, index_dir())},
      {"the slug's directory is a link to a directory elsewhere",
       [&] {
         fs::rename(slug_dir(), elsewhere);
         fs::create_directory_symlink(elsewhere, slug_dir());
       },
       left_behind(elsewhere, slug_dir())},
      {"the slug's directory is a link to the directory above it",
       [&] {
         fs::remove_all(slug_dir());
         fs::create_directory_symlink(slug_dir().parent_path(), slug_dir());
       },
       left_behind(slug_dir().parent_path(), slug_dir())},
      {"the snapshot directory is a link to the data directory",
       [&] {
         fs::remove_all(index_dir());
         fs::create_directory_symlink(data_root(), index_dir());
       },
       left_behind(data_root(), index_dir())},
      {"the snapshot directory is a link to another slug's",
       [&] {
         fs::remove_all(index_dir());
         fs::create_directory_symlink(others, index_dir());
       },
       left_behind(others, index_dir())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (&c != &cases[0]) index_and_link();
    c.prepare();
    core::ProcessResult run = forget();

    if (c.line.empty()) {
      EXPECT_EQ(run.returncode, 0);
      EXPECT_EQ(run.stdout_text(), "forgot repo\n");
      EXPECT_EQ(run.stderr_text(), "");
    } else {
      EXPECT_EQ(run.returncode, 1);
      EXPECT_EQ(run.stdout_text(), "");
      EXPECT_EQ(run.stderr_text(), c.line);
    }
    expect_no_data_without_row();
    EXPECT_EQ(left_of_the_slug(), std::vector<std::string>{});
    EXPECT_EQ(pointer("other"), others_snapshot);
    EXPECT_TRUE(fs::is_regular_file(others / others_snapshot));
    EXPECT_TRUE(row("other"));
    if (fs::exists(elsewhere)) {
      EXPECT_TRUE(fs::exists(elsewhere / "default" / "current") || fs::exists(elsewhere / "current"))
          << "what the link led to is left alone";
      fs::remove_all(elsewhere);
    }

    core::ProcessResult index = kolvex({"index", repo_.path().string(), "--no-scip"});
    EXPECT_EQ(index.returncode, 0) << index.stderr_text();
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(index_dir() / "current")));
  }
}

// A Zoekt directory that cannot be listed: forget cannot tell whether shards
// of the slug are there, so it removes nothing; index and reindex cannot sweep
// it. Each says so in one line that names the directory and what to do.
TEST_F(ForgetFaults, AnUnlistableZoektDirectoryIsOneErrorLine) {
  const fs::path zoekt = data_root() / ".zoekt";
  ASSERT_TRUE(fs::is_directory(zoekt));
  fs::permissions(zoekt, fs::perms::none);
  const std::string line = "error: cannot list the Zoekt directory " + zoekt.string() +
                           ": Permission denied \u2014 make it readable and writable for this user, then run the "
                           "command again\n";
  const std::string skipped =
      "semantic indexing skipped \u2014 install kolvex-mcp[semantic] (uv tool install), or `uv sync --extra "
      "semantic` in a source checkout\n";
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"forget", "repo"}, line},
      {{"index", repo_.path().string(), "--no-scip"}, skipped + line},
      {{"reindex", "repo"}, skipped + line},
  };
  for (const auto& [args, expected] : cases) {
    SCOPED_TRACE(args[0]);
    const std::optional<std::vector<std::string>> argv = e2e::bound_by_permissions(e2e::kolvex_command(args));
    if (!argv) GTEST_SKIP() << "running as root without setpriv to give up passing file permissions";
    core::ProcessOptions options;
    options.env = environment();
    options.cwd = tmp_.path();
    options.timeout = HANG_GUARD;
    const core::ProcessResult run = core::run_process(*argv, options);
    EXPECT_EQ(run.returncode, 1);
    EXPECT_EQ(run.stdout_text(), "");
    EXPECT_EQ(run.stderr_text(), expected);
  }
  ASSERT_TRUE(row("repo"));  // forget removed nothing
  EXPECT_TRUE(fs::exists(index_dir() / "current"));

  fs::permissions(zoekt, fs::perms::owner_all);
  const core::ProcessResult run = forget();
  EXPECT_EQ(run.returncode, 0) << run.stderr_text();
  EXPECT_EQ(run.stdout_text(), "forgot repo\n");
  expect_no_data_without_row();
}

// Ctrl+C while forget finishes its removals, one of which fails: forget still
// ends by the signal, and first names what is left and how to remove it.
TEST_F(ForgetFaults, ASignalWhileAStepFailsStillNamesWhatIsLeft) {
  const std::optional<fs::path> git = core::find_program("git");
  ASSERT_TRUE(git);
  const fs::path snapshots = index_dir();
  const std::string dir = core::quote(slug_dir().string());
  const std::string repo = core::quote(repo_.path().string());
  // git, asked to remove the pin (the last step), sends the signal to forget first.
  const std::string signal_first = std::string("if ") + ASKED_TO_UNSET + "; then kill -INT $PPID; ";
  // A git that does not answer until the test lets it, and writes down every
  // signal it gets meanwhile.
  const fs::path pid_file = logs_.path() / "git.pid";
  const fs::path go = logs_.path() / "go";
  const fs::path signals = logs_.path() / "signals";
  const std::string hanging = "echo $$ > " + core::shell_quote(pid_file.string()) + "; " + record_signals(signals) +
                              "while [ ! -e " + core::shell_quote(go.string()) + " ]; do sleep 0.02; done; exit 1; ";
  struct Case {
    const char* name;
    testkit::EnvOverlay env;
    std::string line;
    bool git_left_running;
  };
  // The git of forget alone: the runs that index between the cases find the real one.
  testkit::FakeBin git_bin = testkit::FakeBin::create();
  git_bin.install("git");
  const Case cases[] = {
      {"a directory that cannot be removed",
       testkit::merge_env(e2e::with_removal_faults({{"KOLVEX_FAULT_RMDIR_IN", snapshots.parent_path().string()}}),
                          with_fake_git(git_bin, signal_first + "fi; exec '" + git->string() + "' \"$@\"")),
       "error: forgot repo, but left " + dir + " ([Errno 39] Directory not empty: " + dir +
           "); remove it with: rm -rf -- " + dir + "\n",
       false},
      {"git that does not answer",
       with_fake_git(git_bin, signal_first + hanging + "fi; exec '" + git->string() + "' \"$@\""),
       "error: forgot repo, but left the zoekt.name setting of " + repo +
           " (git did not answer within 5 s; it is left running and may still remove it); remove it with: " +
           unset_command(repo_.path().string(), "repo") + "\n",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (&c != &cases[0]) index_and_link();
    core::ProcessResult run = forget(c.env);

    EXPECT_EQ(run.returncode, -SIGINT);
    EXPECT_EQ(run.stdout_text(), "");
    EXPECT_EQ(run.stderr_text(), c.line);
    EXPECT_FALSE(row("repo"));
    EXPECT_FALSE(fs::exists(capture_records()));
    fs::remove_all(slug_dir());
    if (c.git_left_running) {
      // Left running, never signalled: it ends once it is let go.
      const std::optional<pid_t> pid = testkit::wait_for_pid_file(pid_file);
      ASSERT_TRUE(pid);
      core::write_file(go, "");
      EXPECT_TRUE(testkit::process_gone_eventually(*pid));
      EXPECT_FALSE(fs::exists(signals)) << core::read_file(signals);
    }
  }
}

// Ctrl+C or SIGTERM while index writes the zoekt.name pin: the run still ends
// by the signal, and the git that writes is left running without a signal (one
// that comes while the kernel holds git in the open of its lock file leaves the
// lock behind); it writes the pin once it is let go.
TEST_F(ForgetFaults, AGitWritingThePinIsLeftRunningAtASignalToIndex) {
  const std::optional<fs::path> git = core::find_program("git");
  ASSERT_TRUE(git);
  const fs::path pid_file = logs_.path() / "git.pid";
  const fs::path go = logs_.path() / "go";
  const fs::path signals = logs_.path() / "signals";
  testkit::FakeBin git_bin = testkit::FakeBin::create();
  git_bin.install("git");
  // The git that writes the pin waits until the test lets it go.
  const testkit::EnvOverlay env = with_fake_git(
      git_bin, "if [[ $3 == config && ${@: -1} == repo ]]; then echo $$ > " + core::shell_quote(pid_file.string()) +
                   "; " + record_signals(signals) + "while [ ! -e " + core::shell_quote(go.string()) +
                   " ]; do sleep 0.02; done; fi; exec '" + git->string() + "' \"$@\"");
  for (const auto& [name, number] : {std::pair{"SIGINT", SIGINT}, std::pair{"SIGTERM", SIGTERM}}) {
    SCOPED_TRACE(name);
    repo_.git({"config", "zoekt.name", "elsewhere"});
    for (const fs::path& file : {pid_file, go, signals}) fs::remove(file);
    e2e::BackgroundChild run(e2e::kolvex_command({"index", repo_.path().string(), "--no-scip"}),
                             environment(env), tmp_.path(), logs_.path() / "out.txt", logs_.path() / "err.txt");
    const std::optional<pid_t> pid = testkit::wait_for_pid_file(pid_file);
    ASSERT_TRUE(pid) << run.err();
    run.signal(number);
    const std::optional<int> status = run.wait_for_exit();

    ASSERT_TRUE(status.has_value()) << run.err();
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == number) << *status << "\n" << run.err();
    core::write_file(go, "");
    EXPECT_TRUE(testkit::process_gone_eventually(*pid));
    EXPECT_FALSE(fs::exists(signals)) << core::read_file(signals);
    EXPECT_EQ(pin_values(repo_), "repo\n");
  }
}

// The vector table and the scip-swift cache are removed on a best-effort
// basis: when that fails, forget says nothing of it and ends as forgotten. A
// place where nothing can exist (below a file, through a loop of links, a name
// too long) holds nothing to remove, for every step.
TEST_F(ForgetFaults, BestEffortStepsAndPlacesWhereNothingCanBeNeverFailForget) {
  const fs::path cache = logs_.path() / "cache";
  const fs::path vector_table = platform::lancedb_dir(data_root()) / "repo.lance";
  const fs::path swift_cache = cache / "kolvex" / "scip-swift" / "repo";
  const e2e::UnusablePlaces unusable = e2e::make_unusable_places(logs_.path());
  struct Case {
    const char* name;
    testkit::EnvOverlay env;
    std::function<void()> prepare;
  };
  const Case cases[] = {
      {"a vector table that cannot be removed",
       e2e::with_removal_faults({{"KOLVEX_FAULT_RMDIR_IN", vector_table.parent_path().string()}}), [] {}},
      {"a scip-swift cache that cannot be removed",
       e2e::with_removal_faults({{"KOLVEX_FAULT_RMDIR_IN", swift_cache.parent_path().string()}}), [] {}},
      {"the cache directory below a file", {{"XDG_CACHE_HOME", unusable.below_a_file.string()}}, [] {}},
      {"the cache directory through a loop of links", {{"XDG_CACHE_HOME", unusable.through_a_loop.string()}}, [] {}},
      {"the cache directory's name too long", {{"XDG_CACHE_HOME", unusable.too_long.string()}}, [] {}},
      {"the capture records' directory is a file",
       {},
       [&] {
         fs::remove_all(capture_records().parent_path());
         core::write_file(capture_records().parent_path(), "");
       }},
      {"the retired snapshots' directory is a loop of links",
       {},
       [&] {
         const fs::path retired = data_root() / ".retired";
         fs::remove_all(retired);
         fs::create_directory_symlink(".retired", retired);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (&c != &cases[0]) index_and_link();
    fs::create_directories(vector_table / "data");
    core::write_file(vector_table / "data" / "rows.lance", "vectors");
    fs::create_directories(swift_cache);
    core::write_file(swift_cache / "index-store", "cache");
    c.prepare();
    core::ProcessResult run = forget(testkit::merge_env({{"XDG_CACHE_HOME", cache.string()}}, c.env));

    EXPECT_EQ(run.returncode, 0);
    EXPECT_EQ(run.stdout_text(), "forgot repo\n");
    EXPECT_EQ(run.stderr_text(), "");
    expect_no_data_without_row();
    std::error_code ignored;
    fs::remove(capture_records().parent_path(), ignored);  // the file of a case
    fs::remove(data_root() / ".retired", ignored);           // the loop of a case
  }
}

// The commands of the line are for the POSIX shell: pasted, they remove what
// the line names, wherever it is (a path holding a quote, $(…), a line break
// and a byte that is not UTF-8), and run nothing else. The names in the line
// keep the quoting of names in messages.
TEST_F(ForgetFaults, TheCommandsOfTheLineRemoveWhatItNamesAndRunNothingElse) {
  const std::string odd = "it's $(touch ran) `touch ran`\nnext \xFF";
  const fs::path home = logs_.path() / odd;
  use_home(home);
  const testkit::GitRepo repo = testkit::GitRepo::init(odd);
  repo.write("app/main.py", "class App:\n    pass\n");
  repo.commit_all("initial");
  core::ProcessResult index = kolvex({"index", repo.path().string(), "--slug", "repo", "--no-scip"});
  ASSERT_EQ(index.returncode, 0) << index.stderr_text();
  const fs::path snapshots = index_dir();
  ASSERT_TRUE(fs::exists(snapshots / "current"));

  const fs::path no_programs = logs_.path() / "no-programs";
  fs::create_directory(no_programs);
  core::ProcessResult run = forget(testkit::merge_env(
      e2e::with_removal_faults({{"KOLVEX_FAULT_RMDIR_IN", snapshots.parent_path().string()}}),
      {{"PATH", bin_.path_value(no_programs.string())}}));

  EXPECT_EQ(run.returncode, 1);
  EXPECT_EQ(run.stdout_text(), "");
  const std::string prefix = "remove them with: ";
  const std::string line =
      "error: forgot repo, but left " + core::quote(slug_dir().string()) +
      " ([Errno 39] Directory not empty: " + core::quote(slug_dir().string()) + "), the zoekt.name setting of " +
      core::quote(repo.path().string()) + " ([Errno 2] No such file or directory: 'git'); " + prefix +
      "rm -rf -- " + core::shell_quote(slug_dir().string()) + "; git -C " + core::shell_quote(repo.path().string()) +
      " config --local --fixed-value --unset-all zoekt.name 'repo'\n";
  ASSERT_EQ(run.stderr_bytes, line);

  // What a user pastes into a shell, in a directory of their own.
  const fs::path pasted_in = logs_.path() / "pasted-in";
  fs::create_directory(pasted_in);
  const std::string commands = line.substr(line.find(prefix) + prefix.size(), std::string::npos);
  core::ProcessResult pasted = core::run_process({"sh", "-c", commands.substr(0, commands.size() - 1)},
                                                 {.cwd = pasted_in, .env = testkit::GitRepo::git_environment()});
  EXPECT_EQ(pasted.returncode, 0) << pasted.stderr_text();
  EXPECT_TRUE(fs::is_empty(pasted_in));  // nothing else ran
  EXPECT_EQ(left_of_the_slug(), std::vector<std::string>{});
  EXPECT_EQ(repo.git_unchecked({"config", "zoekt.name"}).returncode, 1);  // the pin is gone
}

}  // namespace
}  // namespace kolvex
