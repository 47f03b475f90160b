// Ending `kolvex index` from outside: SIGTERM and SIGHUP end a run like Ctrl+C,
// the external tools and whatever they started are stopped with it, and a
// kolvex killed outright takes its tool with it; a signal ignored when kolvex
// started (under nohup) stays ignored, and a second signal leaves no scratch
// directory even while something still writes into it. The real program runs
// in the background against a temporary repository; the fake zoekt-git-index
// is a wrapper script that starts a grandchild and records both process ids.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kolvex/core/fs.h"
#include "kolvex/platform/config.h"
#include "kolvex/testkit/fake_program.h"
#include "kolvex/testkit/git_repo.h"
#include "kolvex/tests/e2e/background_child.h"
#include "kolvex/testkit/process_probe.h"
#include "kolvex/tests/e2e/kolvex_fixture.h"

namespace kolvex {
namespace {

namespace fs = std::filesystem;
using testkit::EnvOverlay;

using e2e::SEMANTIC_SKIPPED;

// Longer than a signal is given to end a command before it is ended outright.
constexpr auto PAST_THE_LAST_RESORT = std::chrono::milliseconds(1500);
// Between two signals, so that the second does not merge with the first.
constexpr auto BETWEEN_SIGNALS = std::chrono::milliseconds(20);

class Interruption : public e2e::KolvexFixture {
 protected:
  Interruption() : logs_(core::ScratchDir::create("kolvex-e2e-logs-")), repo_(testkit::GitRepo::init("repo")) {
    repo_.write("app/main.py", "class App:\n    def run(self):\n        return 1\n");
    repo_.commit_all("initial");
  }

  fs::path tool_pid_file() const { return logs_.path() / "tool.pid"; }
  fs::path grandchild_pid_file() const { return logs_.path() / "grandchild.pid"; }

  std::unique_ptr<e2e::BackgroundChild> start(const std::vector<std::string>& args) const {
    core::remove_file_if_exists(tool_pid_file());
    core::remove_file_if_exists(grandchild_pid_file());
    return std::make_unique<e2e::BackgroundChild>(e2e::kolvex_command(args), environment(), tmp_.path(),
                                                  logs_.path() / "stdout.txt", logs_.path() / "stderr.txt");
  }

  // The fake indexer becomes a wrapper: it starts a grandchild that ignores
  // SIGTERM (only the SIGKILL after the grace ends it), records both ids and
  // waits for it.
  void tool_starts_a_stubborn_grandchild() {
    zoekt_behaviour_.run = "(trap '' TERM; exec sleep 60) & echo $! > '" + grandchild_pid_file().string() +
                           "'; echo $$ > '" + tool_pid_file().string() + "'; wait";
  }

  fs::path release_file() const { return logs_.path() / "go"; }

  // The program run as `nohup kolvex …`: SIGHUP ignored from its start.
  std::unique_ptr<e2e::BackgroundChild> start_under_nohup(const std::vector<std::string>& args) const {
    const std::optional<fs::path> nohup = core::find_program("nohup");
    if (!nohup) throw std::runtime_error("nohup is not installed");
    std::vector<std::string> argv = e2e::kolvex_command(args);
    argv.insert(argv.begin(), nohup->string());
    return std::make_unique<e2e::BackgroundChild>(argv, environment(), tmp_.path(), logs_.path() / "stdout.txt",
                                                  logs_.path() / "stderr.txt");
  }

  core::ScratchDir logs_;
  testkit::GitRepo repo_;
};

TEST_F(Interruption, TerminationAndHangUpEndTheRunLikeCtrlCAndStopTheToolsGroup) {
  ASSERT_EQ(kolvex({"index", repo_.path().string(), "--no-scip"}).returncode, 0);
  const std::string before = pointer();
  tool_starts_a_stubborn_grandchild();

  for (int number : {SIGTERM, SIGHUP, SIGINT}) {
    SCOPED_TRACE(strsignal(number));
    auto run = start({"index", repo_.path().string()});
    std::optional<pid_t> tool = testkit::wait_for_pid_file(tool_pid_file());
    std::optional<pid_t> grandchild = testkit::wait_for_pid_file(grandchild_pid_file());
    ASSERT_TRUE(tool && grandchild) << run->err();
    run->signal(number);

    std::optional<int> status = run->wait_for_exit();
    ASSERT_TRUE(status);
    // Ended by the very signal that arrived, after unwinding the run.
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == number) << *status << "\n" << run->err();
    EXPECT_EQ(run->err(), SEMANTIC_SKIPPED);
    EXPECT_EQ(row("repo")->status, platform::RepoStatus::INDEXING);
    EXPECT_EQ(pointer(), before);
    EXPECT_EQ(scratch_dirs(), std::set<std::string>{});
    // The wrapper and the grandchild that ignored SIGTERM are both gone.
    EXPECT_TRUE(testkit::process_gone_eventually(*tool));
    EXPECT_TRUE(testkit::process_gone_eventually(*grandchild));
  }

  // Nothing of the interrupted runs stands in the way of the next one.
  zoekt_behaviour_.run.clear();
  core::ProcessResult again = kolvex({"index", repo_.path().string()});
  EXPECT_EQ(again.returncode, 0) << again.stderr_text();
  EXPECT_EQ(row("repo")->status, platform::RepoStatus::INDEXED);
}

TEST_F(Interruption, KillingKolvexOutrightTakesItsToolWithIt) {
  zoekt_behaviour_.run = "echo $$ > '" + tool_pid_file().string() + "'; exec sleep 60";
  auto run = start({"index", repo_.path().string(), "--no-scip"});
  std::optional<pid_t> tool = testkit::wait_for_pid_file(tool_pid_file());
  ASSERT_TRUE(tool) << run->err();
  run->signal(SIGKILL);
  std::optional<int> status = run->wait_for_exit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
  EXPECT_TRUE(testkit::process_gone_eventually(*tool));
}

// The last resort removes the scratch directory even while something still
// writes into it by its path, as SQLite does on a thread the run has not
// stopped yet: here processes that the tool started in a session of their own,
// which no kill of the tool's process group reaches; the tool announces itself
// once they are at work. It ignores SIGTERM, so that the run is still stopping
// it when the second signal comes.
TEST_F(Interruption, ASecondSignalLeavesNoScratchDirectoryWhileSomethingWritesIntoIt) {
  const fs::path writer_pid_file = logs_.path() / "writer.pid";
  zoekt_behaviour_.run =
      "trap '' TERM; for scratch in \"$TMPDIR\"/kolvex-index-*; do :; done; "
      "setsid bash -c 'for w in 1 2 3; do while :; do : > \"$0/busy.$w.$((i % 256))\"; i=$((i + 1)); done & done; "
      "wait' \"$scratch\" "
      "</dev/null >/dev/null 2>&1 & echo $! > '" +
      writer_pid_file.string() + "'; until [ -e \"$scratch/busy.3.255\" ]; do sleep 0.01; done; echo $$ > '" +
      tool_pid_file().string() + "'; while :; do sleep 1; done";
  auto run = start({"index", repo_.path().string(), "--no-scip"});
  const std::optional<pid_t> writer = testkit::wait_for_pid_file(writer_pid_file);
  const std::optional<pid_t> tool = testkit::wait_for_pid_file(tool_pid_file());
  ASSERT_TRUE(writer && tool) << run->err();
  run->signal(SIGINT);
  std::this_thread::sleep_for(BETWEEN_SIGNALS);
  run->signal(SIGINT);
  const std::optional<int> status = run->wait_for_exit();
  const std::set<std::string> left = scratch_dirs();
  ::kill(-*writer, SIGKILL);
  ASSERT_TRUE(status.has_value()) << run->err();
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGINT) << *status << "\n" << run->err();
  EXPECT_EQ(left, std::set<std::string>{});
  EXPECT_TRUE(testkit::process_gone_eventually(*tool));
  EXPECT_TRUE(testkit::process_gone_eventually(*writer));
}

// `nohup kolvex …` starts kolvex with SIGHUP ignored, so that closing the
// terminal does not end it: the signal stays ignored, for a watch and for an
// index run alike, and Ctrl+C still stops the watch.
TEST_F(Interruption, ASignalIgnoredWhenKolvexStartedStaysIgnored) {
  {
    SCOPED_TRACE("watch");
    auto watch = start_under_nohup({"watch", repo_.path().string(), "--debounce", "0.1", "--no-scip"});
    ASSERT_TRUE(watch->wait_for_output("— Ctrl+C to stop\n")) << watch->err();
    watch->signal(SIGHUP);
    std::this_thread::sleep_for(PAST_THE_LAST_RESORT);
    ASSERT_TRUE(watch->running()) << watch->err();
    repo_.write("app/main.py", "class App:\n    def run(self):\n        return 2\n");
    EXPECT_TRUE(watch->wait_for_output("[watch] repo reindexed\n")) << watch->out() << watch->err();
    watch->signal(SIGINT);
    const std::optional<int> status = watch->wait_for_exit();
    ASSERT_TRUE(status.has_value()) << watch->err();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << watch->err();
  }
  {
    SCOPED_TRACE("index");
    zoekt_behaviour_.run = "echo $$ > '" + tool_pid_file().string() + "'; while [ ! -e '" +
                           release_file().string() + "' ]; do sleep 0.02; done";
    auto run = start_under_nohup({"index", repo_.path().string(), "--no-scip"});
    ASSERT_TRUE(testkit::wait_for_pid_file(tool_pid_file())) << run->err();
    run->signal(SIGHUP);
    std::this_thread::sleep_for(PAST_THE_LAST_RESORT);
    EXPECT_TRUE(run->running()) << run->err();
    core::write_file(release_file(), "");
    const std::optional<int> status = run->wait_for_exit();
    ASSERT_TRUE(status.has_value()) << run->err();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << run->err();
    EXPECT_EQ(run->out(), "indexed repo\n");
    EXPECT_EQ(row("repo")->status, platform::RepoStatus::INDEXED);
  }
}

}  // namespace
}  // namespace kolvex
