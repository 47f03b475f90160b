// `kolvex index` on a file system that keeps times in whole seconds (a small
// ext4 made with 128-byte inodes, loop-mounted): a source file, git's index
// file, a ref or the repository's configuration written again later in the
// second a run saw it in keeps its times, its size and (git renames a new file
// into place, and ext4 hands the freed inode to the next file) its inode. The
// next run must see the change all the same: what it publishes is what the
// working tree and git say now.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kolvex/core/fs.h"
#include "kolvex/core/process.h"
#include "kolvex/core/sqlite.h"
#include "kolvex/core/text.h"
#include "kolvex/declstore/file_identity.h"
#include "kolvex/testkit/file_times.h"
#include "kolvex/testkit/git_repo.h"
#include "kolvex/tests/e2e/kolvex_fixture.h"

namespace kolvex {
namespace {

namespace fs = std::filesystem;
using e2e::SEMANTIC_SKIPPED;

// Room for a few small repositories.
constexpr std::uintmax_t DISK_BYTES = 16 * 1024 * 1024;
// Where mkfs.ext4, mount and umount live.
constexpr const char* SYSTEM_PATH = "/usr/sbin:/usr/bin:/sbin:/bin";
// A busy machine may let the second run out before the steps are done: they
// are tried again, this many times at most.
constexpr int ATTEMPTS = 10;
constexpr std::int64_t NS_PER_SECOND = 1'000'000'000;
// Why a test could not do what it checks.
constexpr const char* NOT_WITHIN_A_SECOND =
    "the file could not be written again, as the run saw it, within the second the run saw it in: the machine was "
    "too busy for a run to fit in one second, or the file system did not hand the file's inode back";

core::ProcessResult run_system(const std::vector<std::string>& argv) {
  return core::run_process(argv, {.env = {{"PATH", SYSTEM_PATH}}});
}

// An ext4 image with 128-byte inodes (times in whole seconds), loop-mounted on
// a new directory for the object's lifetime, and unmounted however the test ends.
class WholeSecondDisk {
 public:
  explicit WholeSecondDisk(const fs::path& scratch) : image_(scratch / "disk.img"), path_(scratch / "disk") {
    fs::create_directories(path_);
    core::write_file(image_, "");
    fs::resize_file(image_, DISK_BYTES);
    try {
      const core::ProcessResult made = run_system({"mkfs.ext4", "-q", "-F", "-I", "128", image_.native()});
      if (!made.ok()) {
        problem_ = "mkfs.ext4 failed: " + made.stderr_text();
        return;
      }
      const core::ProcessResult mounted = run_system({"mount", "-o", "loop", image_.native(), path_.native()});
      if (!mounted.ok()) {
        problem_ = "mount -o loop failed: " + mounted.stderr_text();
        return;
      }
    } catch (const core::Error& error) {
      problem_ = error.what();
      return;
    }
    mounted_ = true;
  }
  ~WholeSecondDisk() {
    if (!mounted_) return;
    try {
      // A lazy unmount where something still holds the file system open.
      if (!run_system({"umount", path_.native()}).ok()) run_system({"umount", "-l", path_.native()});
    } catch (const std::exception&) {
    }
  }
  WholeSecondDisk(const WholeSecondDisk&) = delete;
  WholeSecondDisk& operator=(const WholeSecondDisk&) = delete;

  // Why the disk could not be made; none when it is mounted.
  const std::optional<std::string>& problem() const noexcept { return problem_; }
  const fs::path& path() const noexcept { return path_; }

 private:
  fs::path image_;
  fs::path path_;
  bool mounted_ = false;
  std::optional<std::string> problem_;
};

std::optional<declstore::FileIdentity> identity_at(const fs::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return std::nullopt;
  return declstore::identity_of(status);
}

// Waits until the clock that stamps files has just begun a new second.
void wait_for_a_new_second() {
  const std::int64_t second = testkit::coarse_clock_ns() / NS_PER_SECOND;
  while (testkit::coarse_clock_ns() / NS_PER_SECOND == second) ::usleep(1000);
}

class WholeSecondTimes : public e2e::KolvexFixture {
 protected:
  WholeSecondTimes() : scratch_(core::ScratchDir::create("kolvex-e2e-disk-")), disk_(scratch_.path()) {}

  void SetUp() override {
    if (disk_.problem()) GTEST_SKIP() << "cannot mount a whole-second ext4 here: " << *disk_.problem();
    repo_.emplace(testkit::GitRepo::init("repo", disk_.path()));
    ASSERT_EQ(timestamp_fraction(repo_->path()), 0) << "the file system keeps more than whole seconds";
  }
  void TearDown() override { repo_.reset(); }  // off the disk before it is unmounted

  // The nanoseconds of the modification time of `path`.
  static long timestamp_fraction(const fs::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return -1;
    return status.st_mtim.tv_nsec;
  }

  const testkit::GitRepo& repo() const { return *repo_; }

  void index() const {
    core::ProcessResult run = kolvex({"index", repo().path().string(), "--no-scip"});
    ASSERT_EQ(run.returncode, 0) << run.stderr_text();
    EXPECT_EQ(run.stderr_text(), SEMANTIC_SKIPPED);
  }
  void reindex() const {
    core::ProcessResult run = kolvex({"reindex", "repo"});
    ASSERT_EQ(run.returncode, 0) << run.stderr_text();
  }

  // Within one second of the clock that stamps files: `before_run` writes the
  // file at `watched`, a run sees it, then `change` writes it again (called
  // with 0, 1, ...) until it shows the identity it showed the run, at most
  // three times. Tried again on a new second when the second ran out first
  // (then the file's times differ); false when no attempt managed it.
  bool rewrite_unseen(const fs::path& watched, const std::function<void()>& before_run,
                      const std::function<void(int)>& change) const {
    for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
      SCOPED_TRACE("attempt " + std::to_string(attempt + 1));
      wait_for_a_new_second();
      before_run();
      const std::optional<declstore::FileIdentity> seen = identity_at(watched);
      index();
      if (HasFatalFailure()) return false;
      for (int n = 0; n < 3; ++n) {
        change(n);
        if (identity_at(watched) == seen) return true;
      }
    }
    return false;
  }

  std::vector<std::string> published(const std::string& sql) const {
    core::Connection db = core::Connection::open(index_dir() / pointer(), {.read_only = true});
    std::vector<std::string> values;
    {
      core::Statement select = db.prepare(sql);
      while (select.step()) values.push_back(select.column_text(0));
    }
    db.close();
    return values;
  }

  core::ScratchDir scratch_;
  WholeSecondDisk disk_;
  std::optional<testkit::GitRepo> repo_;
};

// A source file rewritten with other declarations of the same size, later in
// the second a run read it in.
TEST_F(WholeSecondTimes, ASourceRewrittenInTheSecondARunReadItIsReadAgain) {
  const std::string before = "def alpha():\n    return 1\n";
  const std::string after = "def bravo():\n    return 2\n";
  repo().write("a.py", before);
  repo().commit_all("first");
  const fs::path file = repo() / "a.py";
  if (!rewrite_unseen(file, [&] { repo().write("a.py", before); }, [&](int) { repo().write("a.py", after); })) {
    GTEST_SKIP() << NOT_WITHIN_A_SECOND;
  }

  const std::vector<std::string> names = {"bravo"};
  index();
  EXPECT_EQ(published("SELECT name FROM syntax_symbols ORDER BY name"), names);
  reindex();
  EXPECT_EQ(published("SELECT name FROM syntax_symbols ORDER BY name"), names);
}

// git's index file replaced twice (its first inode back) by renames of tracked
// files, later in the second a run listed it in.
TEST_F(WholeSecondTimes, AnIndexFileReplacedInTheSecondARunListedItIsListedAgain) {
  repo().write("a.py", "def alpha():\n    return 1\n");
  repo().commit_all("first");
  // The tracked file goes from name to name, all of one length.
  int renamed = 0;
  const auto name = [&] { return "f" + std::to_string(10 + renamed) + ".py"; };
  repo().git({"mv", "a.py", name()});
  const auto rename_file = [&] {
    const std::string from = name();
    ++renamed;
    repo().git({"mv", from, name()});
  };
  if (!rewrite_unseen(repo() / ".git" / "index", rename_file, [&](int) { rename_file(); })) {
    GTEST_SKIP() << NOT_WITHIN_A_SECOND;
  }

  const std::vector<std::string> files = {name()};
  index();
  EXPECT_EQ(published("SELECT file_path FROM syntax_files ORDER BY file_path"), files);
  reindex();
  EXPECT_EQ(published("SELECT file_path FROM syntax_files ORDER BY file_path"), files);
}

// The branch moved twice (its ref file's first inode back), later in the
// second a run asked git for the head commit in.
TEST_F(WholeSecondTimes, AHeadMovedInTheSecondARunAskedForItIsAskedAgain) {
  repo().write("a.py", "def alpha():\n    return 1\n");
  repo().commit_all("first");
  for (int i = 0; i < 4 * ATTEMPTS; ++i) repo().commit("empty " + std::to_string(i), /*allow_empty=*/true);
  const std::string listed = repo().git({"rev-list", "--reverse", "HEAD"}).stdout_text();
  std::vector<std::string> commits;
  for (std::string_view line : core::splitlines(listed)) commits.emplace_back(line);
  std::size_t next = 0;
  const auto move_branch = [&] { repo().git({"update-ref", "refs/heads/main", commits.at(next++)}); };
  index();  // the pin is written now, not in the second below
  if (!rewrite_unseen(repo() / ".git" / "refs" / "heads" / "main", move_branch, [&](int) { move_branch(); })) {
    GTEST_SKIP() << NOT_WITHIN_A_SECOND;
  }

  const std::string head = commits.at(next - 1);
  ASSERT_EQ(repo().head(), head);
  index();
  EXPECT_EQ(row("repo")->commit_sha, head);
  EXPECT_TRUE(pointer().starts_with("index-" + head + "-")) << pointer();
  reindex();
  EXPECT_EQ(row("repo")->commit_sha, head);
}

// The zoekt.name pin changed (the configuration file's first inode back),
// later in the second a run read it in.
TEST_F(WholeSecondTimes, APinChangedInTheSecondARunReadItIsReadAgain) {
  repo().write("a.py", "def alpha():\n    return 1\n");
  repo().commit_all("first");
  repo().git({"config", "kolvex-test.step", "0"});
  int step = 0;
  const auto next_step = [&] { repo().git({"config", "kolvex-test.step", std::to_string(++step % 10)}); };
  if (!rewrite_unseen(
      repo() / ".git" / "config",
      [&] {
        repo().git({"config", "zoekt.name", "repo"});
        next_step();
      },
      [&](int n) {
        if (n == 0) {
          repo().git({"config", "zoekt.name", "else"});
        } else {
          next_step();
        }
      })) {
    GTEST_SKIP() << NOT_WITHIN_A_SECOND;
  }

  index();
  EXPECT_EQ(std::string(core::strip(repo().git({"config", "zoekt.name"}).stdout_text())), "repo");
}

}  // namespace
}  // namespace kolvex
