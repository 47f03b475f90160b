#include "kolvex/repoctl/pipeline/config_lock.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "kolvex/core/fs.h"
#include "kolvex/core/process.h"
#include "kolvex/testkit/fake_program.h"
#include "kolvex/testkit/git_repo.h"

namespace kolvex::pipeline {
namespace {

namespace fs = std::filesystem;

// What git reports, and the lock file and the line read from it.
TEST(ConfigLock, GitsReportReadsAsTheLockFileAndOneLine) {
  const fs::path repo = "/srv/repo";
  struct Case {
    const char* name;
    std::string git_stderr;
    std::optional<fs::path> lock;
    std::string line;
  };
  const Case cases[] = {
      {"a lock file of the repository's own configuration",
       "error: could not lock config file .git/config: File exists\n", repo / ".git" / "config.lock",
       "could not lock config file .git/config: File exists"},
      {"a linked work tree names the file absolutely",
       "error: could not lock config file /srv/main/.git/config: File exists\r\n",
       fs::path("/srv/main/.git/config.lock"), "could not lock config file /srv/main/.git/config: File exists"},
      {"a lock that cannot be made for another reason",
       "error: could not lock config file .git/config: Permission denied\n", std::nullopt,
       "could not lock config file .git/config: Permission denied"},
      {"lines of their own, blank ones left out", "\n  fatal: not in a git directory  \n\nwarning: more\n",
       std::nullopt, "not in a git directory; warning: more"},
      {"nothing said", "", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(config_lock_in_the_way(repo, c.git_stderr), c.lock);
    EXPECT_EQ(git_text_on_one_line(c.git_stderr), c.line);
  }
}

// The real git, as a write of the pin meets a lock file left behind.
TEST(ConfigLock, TheRealGitsReportNamesTheLockFile) {
  const testkit::GitRepo repo = testkit::GitRepo::init("repo");
  const fs::path lock = repo.path() / ".git" / "config.lock";
  core::write_file(lock, "");
  core::ProcessOptions options;
  options.env = testkit::GitRepo::git_environment();
  for (const auto& [name, value] : CONFIG_WRITE_ENV) options.env[name] = value;
  options.env["LANGUAGE"] = "de";  // no translation wins over the C locale
  const core::ProcessResult written =
      core::run_process({"git", "-C", repo.path().string(), "config", "zoekt.name", "repo"}, options);
  ASSERT_NE(written.returncode, 0);
  EXPECT_EQ(config_lock_in_the_way(repo.path(), written.stderr_bytes), lock);
}

// The lock file named is the one git uses as it writes the configuration that
// it finds for the directory it runs in: the work tree's for a subdirectory,
// the main repository's for a linked work tree, and, for a configuration that
// is a symbolic link, beside the file its links lead to (git follows a chain
// of links, a relative one against the link's directory). When git cannot be
// asked where the configuration is, git's report is read against the top of
// the work tree.
TEST(ConfigLock, TheLockNamedIsTheOneGitUses) {
  const testkit::GitRepo repo = testkit::GitRepo::init("repo");
  repo.write("app/main.py", "x = 1\n");
  repo.commit_all("initial");
  const fs::path elsewhere = fs::weakly_canonical(repo.scratch()) / "elsewhere";
  const fs::path linked = fs::weakly_canonical(repo.scratch()) / "linked";
  const fs::path no_programs = fs::weakly_canonical(repo.scratch()) / "no-programs";
  fs::create_directories(no_programs);
  struct Case {
    const char* name;
    std::function<void()> prepare;
    fs::path asked;  // the directory git runs in
    fs::path lock;
    bool git_can_be_asked;
  };
  const Case cases[] = {
      {"at the top of the work tree", [] {}, repo.path(), repo.path() / ".git" / "config.lock", true},
      {"at a subdirectory", [] {}, repo.path() / "app", repo.path() / ".git" / "config.lock", true},
      {"at a subdirectory, git not to be asked", [] {}, repo.path() / "app", repo.path() / ".git" / "config.lock",
       false},
      {"in a linked work tree",
       [&] { repo.git({"worktree", "add", "--detach", linked.string()}); },
       linked, repo.path() / ".git" / "config.lock", true},
      {"a configuration that is a link to a link",
       [&] {
         fs::create_directories(elsewhere / "links");
         fs::rename(repo.path() / ".git" / "config", elsewhere / "config");
         fs::create_symlink("../config", elsewhere / "links" / "config");
         fs::create_symlink(elsewhere / "links" / "config", repo.path() / ".git" / "config");
       },
       repo.path() / "app", elsewhere / "config.lock", true},
  };
  core::ProcessOptions options;
  options.env = testkit::GitRepo::git_environment();
  for (const auto& [name, value] : CONFIG_WRITE_ENV) options.env[name] = value;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    core::write_file(c.lock, "");
    const core::ProcessResult written =
        core::run_process({"git", "-C", c.asked.string(), "config", "zoekt.name", "repo"}, options);
    ASSERT_NE(written.returncode, 0);
    std::optional<testkit::ScopedEnv> without_git;
    if (!c.git_can_be_asked) without_git.emplace(testkit::EnvOverlay{{"PATH", no_programs.string()}});
    EXPECT_EQ(config_lock_in_the_way(c.asked, written.stderr_bytes), c.lock);
    fs::remove(c.lock);
  }
}

}  // namespace
}  // namespace kolvex::pipeline
