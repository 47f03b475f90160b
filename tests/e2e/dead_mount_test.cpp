// Runs beside directories that stopped answering (a FUSE mount whose daemon
// never answers, testkit/dead_mount.h):
// - a registered repository whose path is on such a mount holds up no run of
//   another repository: the one-slug-per-path check compares stored paths and
//   resolves only those whose directory has the name of the run's own;
// - whatever a run's thread is stuck in there (the stored path of the run's own
//   slug or of a repository of the same name, the repository path itself, a
//   tracked file the capture reads), Ctrl+C, SIGTERM and SIGHUP end `index`,
//   `reindex` and `watch`: the scratch directory is removed, the lock
//   released, and the process ends by the signal;
// - with the data directory itself there, `list`, `status` and `forget` end
//   by a signal too.
// A thread stuck there never returns: what ends the process is its last resort
// (core/last_resort.h), at a fixed time after the signal. That the process ends
// by the signal, its scratch directory gone, is what shows that no step waits
// without limit; the wall clock only bounds a hang, on a machine however busy.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kolvex/core/fs.h"
#include "kolvex/platform/config.h"
#include "kolvex/testkit/git_repo.h"
#include "kolvex/tests/e2e/background_child.h"
#include "kolvex/testkit/dead_mount.h"
#include "kolvex/tests/e2e/kolvex_fixture.h"

namespace kolvex {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A bound on the time from the signal to the end of the program that only a
// program that hangs exceeds.
constexpr auto NOT_HUNG_WITHIN = std::chrono::seconds(10);
// How long a run is left to get stuck before the signal: a run of these small
// repositories that is not stuck has ended long before.
constexpr auto TO_GET_STUCK = std::chrono::milliseconds(1500);

class DeadMountRuns : public e2e::KolvexFixture {
 protected:
  DeadMountRuns() : logs_(core::ScratchDir::create("kolvex-e2e-logs-")), repo_(testkit::GitRepo::init("repo")) {
    repo_.write("app/main.py", "class App:\n    def run(self):\n        return 1\n");
    repo_.write("stuck/held.py", "def held():\n    return 2\n");
    repo_.commit_all("initial");
  }

  std::unique_ptr<e2e::BackgroundChild> start(const std::vector<std::string>& args) const {
    return std::make_unique<e2e::BackgroundChild>(e2e::kolvex_command(args), environment(), tmp_.path(),
                                                  logs_.path() / "out.txt", logs_.path() / "err.txt");
  }

  // Lets the run get stuck, checks that it is still running, sends `number`
  // and expects the program to end by it, not hung.
  void expect_ended_by(e2e::BackgroundChild& run, int number) {
    std::this_thread::sleep_for(TO_GET_STUCK);
    ASSERT_TRUE(run.running()) << run.err();
    const std::optional<Clock::duration> took = run.stop_with(number);
    ASSERT_TRUE(took.has_value()) << "still running after the signal\n" << run.err();
    const std::optional<int> status = run.wait_for_exit();
    std::cout << strsignal(number) << " to exit: " << std::chrono::duration<double>(*took).count() << " s\n";
    EXPECT_LE(*took, NOT_HUNG_WITHIN) << std::chrono::duration<double>(*took).count() << " s";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == number) << *status << "\n" << run.err();
    EXPECT_EQ(scratch_dirs(), std::set<std::string>{});
  }

  core::ScratchDir logs_;
  testkit::GitRepo repo_;
};

TEST_F(DeadMountRuns, ARepositoryOnADeadMountHoldsUpNoRunOfAnother) {
  testkit::GitRepo far = testkit::GitRepo::init("far");
  far.write("main.py", "def main():\n    return 1\n");
  far.commit_all("initial");
  core::ProcessResult first = kolvex({"index", far.path().string(), "--no-scip"});
  ASSERT_EQ(first.returncode, 0) << first.stderr_text();

  testkit::DeadMount dead(far.path());
  if (dead.problem()) GTEST_SKIP() << *dead.problem();

  // Another repository is indexed as if the row were not there.
  {
    auto run = start({"index", repo_.path().string(), "--no-scip"});
    const std::optional<int> status = run->wait_for_exit();
    ASSERT_TRUE(status.has_value()) << "the run hangs\n" << run->err();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << run->err();
    EXPECT_EQ(run->out(), "indexed repo\n");
    EXPECT_EQ(row("repo")->status, platform::RepoStatus::INDEXED);
  }

  // Runs that must look there (the row of their own slug, their own path, a row
  // whose directory has the name of theirs) wait for it, and a signal still
  // ends them.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int signal;
  };
  testkit::GitRepo other = testkit::GitRepo::init("other");
  other.write("main.py", "def other():\n    return 3\n");
  other.commit_all("initial");
  testkit::GitRepo namesake = testkit::GitRepo::init("FAR");
  namesake.write("main.py", "def namesake():\n    return 4\n");
  namesake.commit_all("initial");
  const Case cases[] = {
      {"another path under the slug stored there", {"index", other.path().string(), "--slug", "far"}, SIGINT},
      {"the repository itself", {"reindex", "far"}, SIGTERM},
      {"a repository of the same name", {"index", namesake.path().string(), "--slug", "near"}, SIGHUP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = start(c.args);
    expect_ended_by(*run, c.signal);
    if (HasFatalFailure()) return;
    EXPECT_EQ(row("far")->status, platform::RepoStatus::INDEXED);
    EXPECT_FALSE(row("near"));
  }

  dead.release();
  core::ProcessResult after = kolvex({"reindex", "far"});
  EXPECT_EQ(after.returncode, 0) << after.stderr_text();
  EXPECT_EQ(after.stderr_text().find("waiting for another run"), std::string::npos) << after.stderr_text();
}

TEST_F(DeadMountRuns, ARunStuckOnADeadMountStillEndsOnASignal) {
  core::ProcessResult first = kolvex({"index", repo_.path().string(), "--no-scip"});
  ASSERT_EQ(first.returncode, 0) << first.stderr_text();
  const std::string live = pointer();
  const fs::path stuck = repo_.path() / "stuck";

  struct Case {
    const char* command;
    int signal;
  };
  for (const Case& c : {Case{"index", SIGINT}, Case{"reindex", SIGTERM}, Case{"watch", SIGHUP}}) {
    SCOPED_TRACE(c.command);
    std::unique_ptr<e2e::BackgroundChild> run;
    std::optional<testkit::DeadMount> dead;
    if (std::string(c.command) == "watch") {
      run = start({"watch", repo_.path().string(), "--debounce", "0.1"});
      ASSERT_TRUE(run->wait_for_output("— Ctrl+C to stop\n")) << run->err();
      // Watched before it stops answering: the change below sets off a reindex.
      dead.emplace(stuck);
      if (dead->problem()) GTEST_SKIP() << *dead->problem();
      repo_.write("app/main.py", "class App:\n    def run(self):\n        return 3\n");
      ASSERT_TRUE(run->wait_for_output("[watch] change detected, reindexing repo ...\n")) << run->err();
    } else {
      dead.emplace(stuck);
      if (dead->problem()) GTEST_SKIP() << *dead->problem();
      run = start(std::string(c.command) == "index"
                      ? std::vector<std::string>{"index", repo_.path().string(), "--no-scip"}
                      : std::vector<std::string>{"reindex", "repo", "--no-scip"});
    }
    expect_ended_by(*run, c.signal);
    if (HasFatalFailure()) return;
    EXPECT_EQ(row("repo")->status, platform::RepoStatus::INDEXING);
    EXPECT_EQ(pointer(), live);
    dead->release();
  }

  // The lock was released and nothing stands in the way of the next run.
  core::ProcessResult again = kolvex({"index", repo_.path().string(), "--no-scip"});
  EXPECT_EQ(again.returncode, 0) << again.stderr_text();
  EXPECT_EQ(again.stderr_text().find("waiting for another run"), std::string::npos) << again.stderr_text();
  EXPECT_EQ(row("repo")->status, platform::RepoStatus::INDEXED);
}

TEST_F(DeadMountRuns, RegistryCommandsOnADeadDataDirectoryStillEndOnASignal) {
  core::ProcessResult first = kolvex({"index", repo_.path().string(), "--no-scip"});
  ASSERT_EQ(first.returncode, 0) << first.stderr_text();

  struct Case {
    std::vector<std::string> args;
    int signal;
  };
  const Case cases[] = {{{"list"}, SIGINT}, {{"status", "repo"}, SIGTERM}, {{"forget", "repo"}, SIGHUP}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    testkit::DeadMount dead(data_root());
    if (dead.problem()) GTEST_SKIP() << *dead.problem();
    auto run = start(c.args);
    expect_ended_by(*run, c.signal);
    if (HasFatalFailure()) return;
    EXPECT_EQ(run->out(), "");
    dead.release();
    EXPECT_EQ(row("repo")->status, platform::RepoStatus::INDEXED);
  }
}

// forget of a slug whose snapshot directory stopped answering waits there, as
// every look at that directory does, but before it takes the registry: runs of
// other repositories go on meanwhile, and once the mount answers the slug is
// forgotten.
TEST_F(DeadMountRuns, AForgetWaitingOnOneSlugsMountHoldsUpNoRunOfAnother) {
  testkit::GitRepo other = testkit::GitRepo::init("other");
  other.write("main.py", "def other():\n    return 3\n");
  other.commit_all("initial");
  core::ProcessResult first = kolvex({"index", repo_.path().string(), "--no-scip"});
  ASSERT_EQ(first.returncode, 0) << first.stderr_text();

  for (const testkit::DeadMount::Daemon daemon :
       {testkit::DeadMount::Daemon::NONE, testkit::DeadMount::Daemon::TAKES_REQUESTS}) {
    SCOPED_TRACE(daemon == testkit::DeadMount::Daemon::NONE ? "no daemon reads the requests"
                                                            : "the daemon took the request and hangs");
    testkit::DeadMount dead(index_dir(), daemon);
    if (dead.problem()) GTEST_SKIP() << *dead.problem();
    auto forget = start({"forget", "repo"});
    std::this_thread::sleep_for(TO_GET_STUCK);
    ASSERT_TRUE(forget->running()) << forget->err();

    core::ProcessResult index = kolvex({"index", other.path().string(), "--no-scip"});
    EXPECT_EQ(index.returncode, 0) << index.stderr_text();
    EXPECT_EQ(index.stdout_text(), "indexed other\n");
    EXPECT_TRUE(forget->running()) << forget->err();
    EXPECT_TRUE(row("repo"));

    dead.release();
    const std::optional<int> status = forget->wait_for_exit();
    ASSERT_TRUE(status.has_value()) << "forget hangs\n" << forget->err();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << forget->err();
    EXPECT_EQ(forget->out(), "forgot repo\n");
    EXPECT_FALSE(row("repo"));
    EXPECT_EQ(row("other")->status, platform::RepoStatus::INDEXED);

    first = kolvex({"index", repo_.path().string(), "--no-scip"});
    ASSERT_EQ(first.returncode, 0) << first.stderr_text();
  }
}

}  // namespace
}  // namespace kolvex
