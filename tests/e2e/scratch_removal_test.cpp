// `kolvex index` with its scratch directory on a file system where removing it
// does not simply work: one that keeps an unlinked open file as a hidden file in
// its directory (FUSE, NFS), and one where the directory cannot be removed at
// all. A run whose snapshot is published records its real outcome; what it
// cannot remove is swept by a later run.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "kolvex/core/fs.h"
#include "kolvex/core/process.h"
#include "kolvex/platform/registry.h"
#include "kolvex/testkit/git_repo.h"
#include "kolvex/tests/e2e/kolvex_fixture.h"
#include "kolvex/tests/e2e/removal_faults.h"

namespace kolvex {
namespace {

namespace fs = std::filesystem;

class ScratchRemoval : public e2e::KolvexFixture {
 protected:
  ScratchRemoval() : repo_(testkit::GitRepo::init("repo")) {
    repo_.write("app/main.py", "class App:\n    def run(self):\n        return 1\n");
    repo_.write("app/util.py", "def helper():\n    return 2\n");
    repo_.commit_all("initial");
  }

  core::ProcessResult index(const testkit::EnvOverlay& extra = {}) const {
    return kolvex({"index", repo_.path().string(), "--no-scip"}, extra);
  }

  testkit::GitRepo repo_;
};

TEST_F(ScratchRemoval, APublishedRunRecordsItsOutcomeWhateverItsScratchDirectoryLeaves) {
  struct Case {
    const char* name;
    const char* fault;  // the fault variable, set to the scratch directories' parent
    bool left;          // the scratch directory stays for a later sweep
  };
  const Case cases[] = {
      {"unlinked open files kept", "KOLVEX_FAULT_KEEP_OPEN_UNLINKED", false},
      {"directory not removable", "KOLVEX_FAULT_RMDIR_IN", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    repo_.write("app/main.py", std::string("# ") + c.name + "\nclass App:\n    pass\n");
    const std::string head = repo_.commit_all(c.name);

    core::ProcessResult run = index(e2e::with_removal_faults({{c.fault, tmp_.path().string()}}));
    EXPECT_EQ(run.returncode, 0) << run.stderr_text();
    EXPECT_EQ(run.stdout_text(), "indexed repo\n");
    const std::optional<platform::RegisteredRepo> recorded = row("repo");
    ASSERT_TRUE(recorded);
    EXPECT_EQ(recorded->status, platform::RepoStatus::INDEXED);
    EXPECT_EQ(recorded->commit_sha, head);
    EXPECT_EQ(recorded->status_reason, std::nullopt);
    EXPECT_TRUE(fs::exists(index_dir() / pointer()));
    EXPECT_EQ(scratch_dirs().size(), c.left ? 1u : 0u);

    // The next run, on a file system that behaves, sweeps what is left.
    core::ProcessResult next = index();
    EXPECT_EQ(next.returncode, 0) << next.stderr_text();
    EXPECT_EQ(scratch_dirs(), std::set<std::string>{});
  }
}

}  // namespace
}  // namespace kolvex
