// The last resort ends the process it runs in: each case runs in a death test's
// child, which arms it, registers what a run holds (a scratch directory, an
// external tool's process group, a run lock), signals itself and then stays
// where no flag is looked at. The parent checks how the child ended and what it
// left.
#include "kolvex/core/last_resort.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <csignal>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include "kolvex/core/error.h"
#include "kolvex/core/fs.h"
#include "kolvex/testkit/process_probe.h"
#include "kolvex/testkit/stop_signals.h"

namespace kolvex::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// How long a child stays stuck: a child still there then has not been ended,
// and exits 0, which fails the case instead of hanging it.
constexpr auto STUCK_FOR = 30s;

struct Places {
  fs::path scratch_parent;  // where the child makes its scratch directory
  fs::path group_file;      // the id of the tool's process group
  fs::path lock_file;       // the file of the run lock it holds
};

// What a run holds, registered with the last resort, then `count` signals
// `number` to itself and no look at the flag for STUCK_FOR.
[[noreturn]] void run_stuck(const Places& places, std::chrono::milliseconds after, int number, int count) {
  const pid_t tool = ::fork();  // before any thread: the tool only waits
  if (tool == 0) {
    ::setpgid(0, 0);
    ::close_range(3, ~0U, 0);  // nothing of the test's: its parent reads the child's pipes to their end
    while (true) ::pause();
  }
  ::setpgid(tool, tool);
  testkit::unignore_stop_signals();
  arm_last_resort(after);
  LastResortEntry group = LastResortEntry::process_group(tool);
  write_file_atomic(places.group_file, std::to_string(tool) + "\n");
  ScratchDir scratch = ScratchDir::create("run-", places.scratch_parent);
  write_file_atomic(scratch.path() / "work.db", "half written");
  UniqueFd lock(::open(places.lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ::flock(lock.get(), LOCK_EX);
  LastResortEntry held = LastResortEntry::held_lock(lock.get());
  const auto until = std::chrono::steady_clock::now() + STUCK_FOR;
  for (int i = 0; i < count; ++i) {
    // One at a time: a signal sent before the last one was taken merges with it.
    const std::uint64_t begun = interruptions_begun();
    ::kill(::getpid(), number);
    while (interruptions_begun() == begun && !interrupted_again() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
  }
  std::this_thread::sleep_until(until);
  ::_exit(0);
}

class LastResortDeathTest : public testing::Test {
 protected:
  // The child is forked from this process as it is (the "fast" style): it
  // sees the same places. Their directory is no ScratchDir, which the child's
  // last resort would remove as its own.
  LastResortDeathTest() {
    std::string pattern = (scratch_parent() / "kolvex-last-resort-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw os_error(errno, pattern);
    place_ = pattern;
    places_ = {place_ / "tmp", place_ / "tool.pid", place_ / "run.lock"};
    fs::create_directory(places_.scratch_parent);
  }
  ~LastResortDeathTest() override {
    std::error_code ignored;
    fs::remove_all(place_, ignored);
  }

  // The tool is gone, the scratch directory removed and the lock free.
  void expect_cleaned_up() const {
    EXPECT_TRUE(fs::is_empty(places_.scratch_parent));
    ASSERT_TRUE(fs::exists(places_.group_file));
    const pid_t tool = static_cast<pid_t>(std::stol(read_file(places_.group_file)));
    EXPECT_TRUE(testkit::process_gone_eventually(tool));
    ::kill(tool, SIGKILL);  // whatever was asserted
    UniqueFd lock(::open(places_.lock_file.c_str(), O_RDWR | O_CLOEXEC));
    EXPECT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);
  }

  fs::path place_;
  Places places_;
};

TEST_F(LastResortDeathTest, AnInterruptionThatDoesNotUnwindEndsTheProcessByItsSignal) {
  for (int number : INTERRUPT_SIGNALS) {
    SCOPED_TRACE(strsignal(number));
    EXPECT_EXIT(run_stuck(places_, LAST_RESORT_AFTER, number, 1), testing::KilledBySignal(number), "");
    expect_cleaned_up();
  }
}

TEST_F(LastResortDeathTest, ASecondSignalDoesNotWait) {
  EXPECT_EXIT(run_stuck(places_, std::chrono::hours(1), SIGINT, 2), testing::KilledBySignal(SIGINT), "");
  expect_cleaned_up();
}

TEST_F(LastResortDeathTest, AnInterruptionTakenAsAnAnswerStandsItDown) {
  constexpr auto after = 1s;
  EXPECT_EXIT(
      {
        testkit::unignore_stop_signals();
        arm_last_resort(after);
        testkit::wait_until_a_thread_waits_for_sigint();
        ::kill(::getpid(), SIGINT);
        for (auto until = std::chrono::steady_clock::now() + STUCK_FOR;
             !interrupted() && std::chrono::steady_clock::now() < until;) {
          std::this_thread::sleep_for(1ms);
        }
        set_interrupted(false);  // as a prompt does with Ctrl+C
        std::this_thread::sleep_for(3 * after);
        ::_exit(7);
      },
      testing::ExitedWithCode(7), "");
}

// A deferred interruption holds the last resort back, however long the
// deferral lasts, and is in force again once it ends; a second signal ends the
// process at once all the same. The child notes in a file that it outlived
// the deferral.
TEST_F(LastResortDeathTest, ADeferredInterruptionWaitsForTheDeferralUnlessRepeated) {
  constexpr auto after = 100ms;
  const fs::path outlived = place_ / "outlived";
  for (int signals : {1, 2}) {
    SCOPED_TRACE(signals);
    EXPECT_EXIT(
        {
          testkit::unignore_stop_signals();
          arm_last_resort(after);
          testkit::wait_until_a_thread_waits_for_sigint();
          {
            DeferredInterruption finishing;
            for (int i = 0; i < signals; ++i) {
              const std::uint64_t begun = interruptions_begun();
              ::kill(::getpid(), SIGINT);
              while (interruptions_begun() == begun && !interrupted_again()) std::this_thread::sleep_for(1ms);
            }
            std::this_thread::sleep_for(5 * after);
            if (interrupted()) ::_exit(3);
            write_file(outlived, "");
          }
          std::this_thread::sleep_for(STUCK_FOR);
          ::_exit(0);
        },
        testing::KilledBySignal(SIGINT), "");
    EXPECT_EQ(fs::exists(outlived), signals == 1);
    fs::remove(outlived);
  }
}

}  // namespace
}  // namespace kolvex::core
