#include "kolvex/repoctl/pipeline/config_lock.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "kolvex/core/fs.h"
#include "kolvex/core/process.h"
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

}  // namespace
}  // namespace kolvex::pipeline
