// Paths the system cannot use as they are written, given on the command line or
// in the environment: a component longer than the file system allows, a loop of
// symbolic links, a file where a directory belongs. Each command ends with one
// `error: ` line that names the path, and exit 1.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kolvex/core/fs.h"
#include "kolvex/core/process.h"
#include "kolvex/testkit/git_repo.h"
#include "kolvex/tests/e2e/kolvex_fixture.h"
#include "kolvex/tests/e2e/unusable_places.h"

namespace kolvex {
namespace {

namespace fs = std::filesystem;

// Longer than a file name may be (255 bytes on every Linux file system).
const std::string LONG_NAME(300, 'n');

class UnusablePaths : public e2e::KolvexFixture {
 protected:
  UnusablePaths() : repo_(testkit::GitRepo::init("repo")) {
    repo_.write("app/main.py", "class App:\n    def run(self):\n        return 1\n");
    repo_.commit_all("initial");
  }
  testkit::GitRepo repo_;
};

TEST_F(UnusablePaths, EachIsOneErrorLineInEveryCommand) {
  const fs::path too_long = tmp_.path() / LONG_NAME / "repo";
  fs::create_directory_symlink("loop", tmp_.path() / "loop");
  const fs::path looping = tmp_.path() / "loop" / "repo";
  const std::string too_long_line = "error: [Errno 36] File name too long: '" + too_long.string() + "'\n";
  const std::string loop_line = "error: [Errno 40] Too many levels of symbolic links: '" + looping.string() + "'\n";

  struct Case {
    std::vector<std::string> args;
    testkit::EnvOverlay env;
    std::string stderr_text;
  };
  const Case cases[] = {
      {{"index", too_long.string()}, {}, too_long_line},
      {{"watch", too_long.string()}, {}, "error: cannot watch " + too_long.string() + ": File name too long\n"},
      {{"index", looping.string()}, {}, loop_line},
      {{"watch", looping.string()}, {},
       "error: cannot watch " + looping.string() + ": Too many levels of symbolic links\n"},
      // The scratch space of the run.
      {{"index", repo_.path().string(), "--no-scip"}, {{"TMPDIR", too_long.string()}}, too_long_line},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const core::ProcessResult run = kolvex(c.args, c.env);
    EXPECT_EQ(run.returncode, 1);
    EXPECT_EQ(run.stdout_text(), "");
    EXPECT_EQ(run.stderr_text(), c.stderr_text);
  }
}

// A data directory that cannot be used (below a file, through a loop of
// links, a path too long) is no empty registry: every command says so with one
// line that names the registry and what to do, and exits 1. Only a data
// directory that does not exist means that nothing is registered yet.
TEST_F(UnusablePaths, AnUnusableDataDirectoryIsOneErrorLineInEveryCommand) {
  const e2e::UnusablePlaces unusable = e2e::make_unusable_places(tmp_.path() / "places");
  const std::string again = ", then run the command again";
  const std::pair<fs::path, std::string> cases[] = {
      {unusable.below_a_file, unusable.file.string() + " is not a directory — move that file aside" + again},
      {unusable.through_a_loop,
       unusable.loop.string() + " is a loop of symbolic links — remove or repoint that link" + again},
      {unusable.too_long, "File name too long — use a data directory with a shorter path (XDG_DATA_HOME sets it)" + again},
  };
  const std::vector<std::vector<std::string>> commands = {
      {"list"},
      {"status", "repo"},
      {"reindex", "repo"},
      {"forget", "repo"},
      {"index", repo_.path().string(), "--no-scip"},
      {"watch", repo_.path().string()},
  };
  for (const auto& [data_home, trouble] : cases) {
    SCOPED_TRACE(data_home.string());
    use_home(data_home);
    const std::string line =
        "error: cannot open the registry " + (data_root() / "registry.db").string() + ": " + trouble + "\n";
    for (const std::vector<std::string>& command : commands) {
      SCOPED_TRACE(command[0]);
      const core::ProcessResult run = kolvex(command);
      EXPECT_EQ(run.returncode, 1);
      EXPECT_EQ(run.stdout_text(), "");
      EXPECT_EQ(run.stderr_text(), line);
    }
  }

  // A data directory that does not exist holds no repository yet.
  use_home(tmp_.path() / "nothing-here-yet");
  const core::ProcessResult list = kolvex({"list"});
  EXPECT_EQ(list.returncode, 0);
  EXPECT_EQ(list.stdout_text(), "");
  EXPECT_EQ(list.stderr_text(), "");
  EXPECT_EQ(kolvex({"status", "repo"}).stderr_text(), "error: no such repo: repo\n");
  EXPECT_FALSE(fs::exists(tmp_.path() / "nothing-here-yet"));
}

}  // namespace
}  // namespace kolvex
