// Ctrl+C or SIGTERM in the middle of the parse of one file: the parse stops at
// once, and the run ends by that signal with its scratch directory gone, as
// between files.
//
// In one test each file is a megabyte of ordinary Kotlin followed by a damaged
// fragment whose error recovery explodes (syntax/testdata/explosive_recovery.kt):
// its parse runs for seconds, building ever more nodes in one place, before
// its steps exceed the budget of a file of that size. In the other each
// file is a Scala value named by a third of a million non-ASCII letters: error
// recovery skips the name one letter at a time within one lexer call and calls
// the scanner again after each, which looks ahead to the end of the line, so
// that the parse spends seconds inside that one call before its steps exceed
// their budget (the call alone would take minutes). The run is started on one
// processor, so that it sizes its pools to one worker and parses the files one
// after another; the repository holds nothing else, so three seconds into the
// build the one thing the run can be doing is one of those parses, and the test
// checks that it is running and computing then.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "kolvex/core/fs.h"
#include "kolvex/platform/config.h"
#include "kolvex/testkit/git_repo.h"
#include "kolvex/tests/e2e/background_child.h"
#include "kolvex/tests/e2e/kolvex_fixture.h"

namespace kolvex {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// How long the parse has been running when the signal is sent, and a bound on
// the time from the signal to the end of the run that only a run that hangs
// exceeds.
constexpr auto INTO_THE_PARSE = std::chrono::seconds(3);
constexpr auto NOT_HUNG_WITHIN = std::chrono::seconds(10);
// Below the capture limit of 1 MiB.
constexpr std::size_t ORDINARY_BYTES = 1'000'000;
// Files enough to keep the run parsing well past INTO_THE_PARSE: each takes
// seconds on a quiet machine.
constexpr int SLOW_FILES = 10;

// Letters of the name of the value in each slow Scala file: about a megabyte.
constexpr std::size_t NAME_LETTERS = 333000;
constexpr int SLOW_SCALA_FILES = 4;

// The `number`th file: each differs from the others in its first line.
std::string slow_kotlin(int number) {
  std::string text = "package app" + std::to_string(number) + "\n";
  for (int i = 0; text.size() < ORDINARY_BYTES; ++i) {
    const std::string n = std::to_string(i);
    text += "class Holder" + n + "(val view: View) {\n    fun bind(item: Item" + n +
            ") {\n        if (item.count > " + n + ") { view.show(item.name) } else { view.hide() }\n    }\n}\n";
  }
  std::ifstream in(fs::path(KOLVEX_SYNTAX_TESTDATA) / "explosive_recovery.kt", std::ios::binary);
  return text + std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The `number`th Scala file, below the capture limit: each differs from the
// others in its first line.
std::string slow_scala(int number) {
  std::string text = "object A" + std::to_string(number) + " {\n  val ";
  text.reserve(3 * NAME_LETTERS + 100);
  for (std::size_t i = 0; i < NAME_LETTERS; ++i) text += "\xe4\xb8\xad";  // U+4E2D
  return text + " = 1\n}\n";
}

// The state letter and the processor seconds (user + system) of a live
// process, from /proc/<pid>/stat; state '?' when it cannot be read.
struct ProcessState {
  char state = '?';
  double cpu_seconds = 0;
};

ProcessState process_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t name_end = text.rfind(')');
  if (name_end == std::string::npos) return {};
  std::istringstream fields(text.substr(name_end + 2));
  ProcessState result;
  std::string skipped;
  fields >> result.state;
  for (int field = 4; field < 14; ++field) fields >> skipped;
  unsigned long long user = 0;
  unsigned long long system = 0;
  fields >> user >> system;
  result.cpu_seconds = static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
  return result;
}

// Confines the calling thread to one of the processors it may run on while it
// lives: a program it starts inherits that, and sees one core.
class OneProcessor {
 public:
  OneProcessor() {
    CPU_ZERO(&saved_);
    if (sched_getaffinity(0, sizeof saved_, &saved_) != 0) return;
    int last = CPU_SETSIZE - 1;
    while (last >= 0 && !CPU_ISSET(last, &saved_)) --last;
    if (last < 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(last, &one);
    confined_ = sched_setaffinity(0, sizeof one, &one) == 0;
  }
  ~OneProcessor() {
    if (confined_) sched_setaffinity(0, sizeof saved_, &saved_);
  }
  OneProcessor(const OneProcessor&) = delete;
  OneProcessor& operator=(const OneProcessor&) = delete;

  bool confined() const { return confined_; }

 private:
  cpu_set_t saved_;
  bool confined_ = false;
};

class InterruptedParse : public e2e::KolvexFixture {
 protected:
  InterruptedParse() : logs_(core::ScratchDir::create("kolvex-e2e-logs-")), repo_(testkit::GitRepo::init("repo")) {}

  bool build_started() const {
    for (const std::string& dir : scratch_dirs()) {
      if (fs::exists(tmp_.path() / dir / "syntax.db")) return true;
    }
    return false;
  }

  // Indexes the repository once for each signal, sends the signal three seconds
  // into the build, and checks that the run ended by it, not hung, with nothing
  // published and its scratch directory gone.
  void expect_each_signal_to_end_the_parse() {
    for (int number : {SIGINT, SIGTERM}) {
      SCOPED_TRACE(strsignal(number));
      std::optional<e2e::BackgroundChild> started;
      {
        OneProcessor one;
        ASSERT_TRUE(one.confined());
        started.emplace(e2e::kolvex_command({"index", repo_.path().string(), "--no-scip"}), environment(),
                        tmp_.path(), logs_.path() / "out", logs_.path() / "err");
      }
      e2e::BackgroundChild& run = *started;
      ASSERT_TRUE(run.wait_until([&] { return build_started(); })) << run.err();
      std::this_thread::sleep_for(INTO_THE_PARSE);

      // Still at work on one of the files: alive, computing (its processor time
      // grows, however busy the machine is), nothing published.
      const ProcessState before = process_state(run.pid());
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      const ProcessState state = process_state(run.pid());
      ASSERT_NE(state.state, '?');
      ASSERT_NE(state.state, 'Z') << run.err();
      EXPECT_GT(state.cpu_seconds, before.cpu_seconds);
      ASSERT_TRUE(build_started());
      EXPECT_FALSE(fs::exists(index_dir("repo") / "current"));

      const Clock::time_point signalled = Clock::now();
      run.signal(number);
      std::optional<int> status = run.wait_for_exit();
      const auto took = Clock::now() - signalled;
      ASSERT_TRUE(status.has_value()) << "the run did not end";
      EXPECT_LE(took, NOT_HUNG_WITHIN) << std::chrono::duration<double>(took).count() << " s";
      EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == number) << *status << "\n" << run.err();
      EXPECT_EQ(run.out(), "");
      EXPECT_EQ(scratch_dirs(), std::set<std::string>{});
      EXPECT_EQ(row("repo")->status, platform::RepoStatus::INDEXING);
      EXPECT_FALSE(fs::exists(index_dir("repo") / "current"));
    }
  }

  core::ScratchDir logs_;
  testkit::GitRepo repo_;
};

TEST_F(InterruptedParse, ASignalStopsTheParseOfOneFileAtOnce) {
  for (int number = 0; number < SLOW_FILES; ++number) {
    repo_.write("app/Adapter" + std::to_string(number) + ".kt", slow_kotlin(number));
  }
  repo_.commit_all("slow to parse");
  expect_each_signal_to_end_the_parse();
}

TEST_F(InterruptedParse, ASignalStopsTheParseInsideALexerCallAtOnce) {
  for (int number = 0; number < SLOW_SCALA_FILES; ++number) {
    repo_.write("src/Letters" + std::to_string(number) + ".scala", slow_scala(number));
  }
  repo_.commit_all("slow to lex");
  expect_each_signal_to_end_the_parse();
}

}  // namespace
}  // namespace kolvex
