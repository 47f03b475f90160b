// Ctrl+C, SIGTERM and SIGHUP while the semantic stage encodes: the run ends
// between two decodes or in one, like any interrupted run (the row stays
// "indexing", the scratch directory is removed), and the vector table stays as
// it was, so the next run reuses only vectors that were complete. A watch ends
// as on any Ctrl+C.
//
// The model is generated with the width and depth of a small real one (384 wide,
// 4 layers) and the repository holds enough code for its encoding to take many
// seconds: the run is known to be encoding once it has mapped the model file,
// which it loads for its first decode.
//
// A model as wide as the default one, with a feed-forward width of 32,768, on
// one core, takes about a second or more for one operation of a decode (a
// feed-forward product over four texts of 1,024 tokens), even on a fast core
// with nothing else to do: a watch stopped in the middle of one still stops its encoding
// at once, and so ends normally (status 0) before it would be ended outright by
// its signal (the last resort ends a run whose interruption is still in force
// core::LAST_RESORT_AFTER after the signal, less than such an operation takes).
// How the run ends is what shows where it stopped; the wall clock only bounds a
// hang, on a machine however busy. How soon an interrupted decode ends on one
// core is measured by bench_decode_stop.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kolvex/core/fs.h"
#include "kolvex/core/hash.h"
#include "kolvex/embeddings/tiny_model.h"
#include "kolvex/platform/config.h"
#include "kolvex/semantic/store.h"
#include "kolvex/testkit/git_repo.h"
#include "kolvex/tests/e2e/background_child.h"
#include "kolvex/tests/e2e/kolvex_fixture.h"

namespace kolvex {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// How long the run has been encoding when the signal is sent (past its first
// decode, which sets up the model's buffers), and a bound on the time from the
// signal to the end of the program that only a run that hangs exceeds.
constexpr auto INTO_THE_ENCODING = std::chrono::seconds(3);
constexpr auto NOT_HUNG_WITHIN = std::chrono::seconds(10);
// Files enough for the encoding to go on well past INTO_THE_ENCODING: each
// takes about a second on a quiet machine.
constexpr int FILES = 20;
constexpr int FUNCTIONS_PER_FILE = 6;

// The `number`th file: functions of a few dozen lines, unlike those of any other file.
std::string module_text(int number) {
  std::string text;
  for (int f = 0; f < FUNCTIONS_PER_FILE; ++f) {
    const std::string name = "handle_" + std::to_string(number) + "_" + std::to_string(f);
    text += "def " + name + "(request, store, limit=" + std::to_string(f + 1) + "):\n";
    text += "    \"\"\"Answers " + name + " from the store, at most limit items at a time.\"\"\"\n";
    for (int line = 0; line < 12; ++line) {
      text += "    value_" + std::to_string(line) + " = store.get(request.key_" + std::to_string(line) +
              ", default=" + std::to_string(number * 100 + f * 10 + line) + ")\n";
    }
    text += "    return [value_0, value_5, value_11][:limit]\n\n";
  }
  return text;
}

// The `number`th file of code dense in tokens: one token for about every
// character, so that each of its chunks fills the longest sequence a decode
// takes.
std::string dense_module_text(int number) {
  std::string text;
  for (int f = 0; f < FUNCTIONS_PER_FILE; ++f) {
    text += "def dense_" + std::to_string(number) + "_" + std::to_string(f) + "(a, b, c, d):\n";
    for (int line = 0; line < 40; ++line) {
      const std::string n = std::to_string(number * 1000 + f * 100 + line);
      text += "    a[" + n + "]=b[0]+c[1]*d[2]-a[3]/b[4]%c[5]^d[6]|a[7]&b[8]\n";
    }
    text += "    return a\n\n";
  }
  return text;
}

class InterruptedEncoding : public e2e::KolvexFixture {
 protected:
  InterruptedEncoding() : logs_(core::ScratchDir::create("kolvex-e2e-logs-")), repo_(testkit::GitRepo::init("repo")) {
    repo_.write("app/first.py", module_text(FILES + 1));
    repo_.commit_all("initial");
  }

  fs::path model_file() const { return data_root() / "models" / "BAAI--bge-m3.gguf"; }
  fs::path table_dir() const { return platform::lancedb_dir(data_root()) / "repo.lance"; }

  // Every file of the vector table with the digest of its bytes.
  std::map<std::string, std::string> table_files() const {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(table_dir())) {
      if (entry.is_regular_file()) {
        files[fs::relative(entry.path(), table_dir()).string()] = core::sha256_hex(core::read_file(entry.path()));
      }
    }
    return files;
  }

  std::size_t table_rows() const {
    semantic::SemanticStore store(platform::lancedb_dir(data_root()));
    std::size_t rows = 0;
    for (const semantic::FileRows& file : store.rows_by_path("repo")) rows += file.rows.size();
    return rows;
  }

  // True once the process has mapped the model file.
  bool model_mapped(pid_t pid) const {
    return e2e::read_or_empty("/proc/" + std::to_string(pid) + "/maps").find(model_file().string()) !=
           std::string::npos;
  }

  std::unique_ptr<e2e::BackgroundChild> start(const std::vector<std::string>& args) const {
    return start_argv(e2e::kolvex_command(args));
  }
  std::unique_ptr<e2e::BackgroundChild> start_argv(const std::vector<std::string>& argv) const {
    return std::make_unique<e2e::BackgroundChild>(argv, environment(), tmp_.path(), logs_.path() / "out.txt",
                                                  logs_.path() / "err.txt");
  }

  core::ScratchDir logs_;
  testkit::GitRepo repo_;
};

TEST_F(InterruptedEncoding, ASignalEndsTheEncodingAndLeavesTheTableAsItWas) {
  embeddings::fixtures::write_tiny_model(model_file(), {.embedding_length = 384, .layers = 4, .heads = 6});
  core::ProcessResult first = kolvex({"index", repo_.path().string(), "--no-scip"});
  ASSERT_EQ(first.returncode, 0) << first.stderr_text();
  const std::size_t first_rows = table_rows();
  ASSERT_GT(first_rows, 0u);
  const std::map<std::string, std::string> table = table_files();

  for (int number = 0; number < FILES; ++number) {
    repo_.write("app/module_" + std::to_string(number) + ".py", module_text(number));
  }
  repo_.commit_all("much more code");

  struct Case {
    std::vector<std::string> args;
    int signal;
  };
  const Case cases[] = {
      {{"index", repo_.path().string(), "--no-scip"}, SIGINT},
      {{"reindex", "repo", "--no-scip"}, SIGTERM},
      {{"index", repo_.path().string(), "--no-scip"}, SIGHUP},
      {{"watch", repo_.path().string(), "--debounce", "0.1", "--no-scip"}, SIGINT},
  };
  for (const Case& c : cases) {
    const bool watching = c.args.front() == "watch";
    SCOPED_TRACE(c.args.front() + " " + strsignal(c.signal));
    auto run = start(c.args);
    if (watching) {
      ASSERT_TRUE(run->wait_for_output("— Ctrl+C to stop\n")) << run->err();
      repo_.write("app/first.py", module_text(FILES + 2));
    }
    ASSERT_TRUE(run->wait_until([&] { return model_mapped(run->pid()); })) << run->err();
    std::this_thread::sleep_for(INTO_THE_ENCODING);
    ASSERT_TRUE(run->running()) << run->err();

    const std::optional<Clock::duration> took = run->stop_with(c.signal);
    ASSERT_TRUE(took.has_value()) << "still running after the signal\n" << run->err();
    const std::optional<int> status = run->wait_for_exit();
    std::cout << c.args.front() << " " << strsignal(c.signal)
              << " to exit: " << std::chrono::duration<double>(*took).count() << " s\n";
    EXPECT_LE(*took, NOT_HUNG_WITHIN) << std::chrono::duration<double>(*took).count() << " s";
    if (watching) {
      // Ctrl+C ends a watch normally, its reindex unfinished.
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << run->err();
      EXPECT_EQ(run->out().find("reindexed"), std::string::npos) << run->out();
    } else {
      EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == c.signal) << *status << "\n" << run->err();
      EXPECT_EQ(run->out(), "");
    }
    EXPECT_EQ(row("repo")->status, platform::RepoStatus::INDEXING);
    EXPECT_EQ(scratch_dirs(), std::set<std::string>{});
    EXPECT_EQ(table_files(), table);
  }

  // The next run completes the table: the first file's chunks and as many for
  // each file added.
  core::ProcessResult again = kolvex({"index", repo_.path().string(), "--no-scip"});
  ASSERT_EQ(again.returncode, 0) << again.stderr_text();
  EXPECT_EQ(row("repo")->status, platform::RepoStatus::INDEXED) << kolvex({"status", "repo"}).stdout_text();
  EXPECT_EQ(table_rows(), first_rows * (FILES + 1));
}

TEST_F(InterruptedEncoding, AWatchStoppedInTheMiddleOfALongOperationEndsNormally) {
  const std::optional<fs::path> taskset = core::find_program("taskset");
  if (!taskset) GTEST_SKIP() << "taskset is not installed";
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  int core = 0;
  while (!CPU_ISSET(core, &allowed)) ++core;
  embeddings::fixtures::write_tiny_model(model_file(), {.embedding_length = 1024,
                                                        .layers = 1,
                                                        .heads = 16,
                                                        .feed_forward_length = 32768,
                                                        .f16_matrices = true});
  for (int number = 0; number < FILES; ++number) {
    repo_.write("app/dense_" + std::to_string(number) + ".py", dense_module_text(number));
  }
  repo_.commit_all("dense code");

  struct Case {
    std::chrono::milliseconds into_the_encoding;
    int signal;
  };
  const Case cases[] = {{std::chrono::milliseconds(1000), SIGINT},
                        {std::chrono::milliseconds(1700), SIGTERM},
                        {std::chrono::milliseconds(2400), SIGHUP},
                        {std::chrono::milliseconds(3100), SIGINT}};
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(strsignal(c.signal)) + " after " + std::to_string(c.into_the_encoding.count()) + " ms");
    std::vector<std::string> argv =
        e2e::kolvex_command({"watch", repo_.path().string(), "--debounce", "0.1", "--no-scip"});
    argv.insert(argv.begin(), {taskset->string(), "-c", std::to_string(core)});
    auto run = start_argv(argv);
    ASSERT_TRUE(run->wait_for_output("— Ctrl+C to stop\n")) << run->err();
    repo_.write("app/first.py", module_text(FILES + 3 + round++));
    ASSERT_TRUE(run->wait_until([&] { return model_mapped(run->pid()); })) << run->err();
    std::this_thread::sleep_for(c.into_the_encoding);
    ASSERT_TRUE(run->running()) << run->err();

    const std::optional<Clock::duration> took = run->stop_with(c.signal);
    ASSERT_TRUE(took.has_value()) << "still running after the signal\n" << run->err();
    const std::optional<int> status = run->wait_for_exit();
    std::cout << "watch on one core " << strsignal(c.signal)
              << " to exit: " << std::chrono::duration<double>(*took).count() << " s\n";
    EXPECT_LE(*took, NOT_HUNG_WITHIN) << std::chrono::duration<double>(*took).count() << " s";
    // Ended normally, not by its signal: the encoding stopped within the
    // operation in progress, before the last resort would have ended the run.
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << run->err();
    EXPECT_EQ(run->out().find("reindexed"), std::string::npos) << run->out();
    EXPECT_EQ(scratch_dirs(), std::set<std::string>{});
  }
}

}  // namespace
}  // namespace kolvex
