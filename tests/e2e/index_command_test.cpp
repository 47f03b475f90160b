// `kolvex index` end to end: the real program against temporary git repositories,
// a temporary data directory and fake external tools on PATH.
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <filesystem>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "kolvex/core/clock.h"
#include "kolvex/core/fs.h"
#include "kolvex/core/hash.h"
#include "kolvex/core/json.h"
#include "kolvex/core/process.h"
#include "kolvex/core/sqlite.h"
#include "kolvex/core/text.h"
#include "kolvex/platform/config.h"
#include "kolvex/platform/registry.h"
#include "kolvex/platform/snapshot_layout.h"
#include "kolvex/testkit/damaged_db.h"
#include "kolvex/testkit/fake_program.h"
#include "kolvex/testkit/file_times.h"
#include "kolvex/testkit/git_repo.h"
#include "kolvex/testkit/process_probe.h"
#include "kolvex/tests/e2e/bind_mount.h"
#include "kolvex/tests/e2e/kolvex_fixture.h"

namespace kolvex {
namespace {

namespace fs = std::filesystem;
using testkit::EnvOverlay;
using e2e::EMPTY_CONVERSION_SQL;
using e2e::SEMANTIC_SKIPPED;
using testkit::FakeBehaviour;


class IndexCommand : public e2e::KolvexFixture {
 protected:
  IndexCommand() : repo_(testkit::GitRepo::init("repo")) {
    repo_.write("app/main.py", "class App:\n    def run(self):\n        return 1\n");
    repo_.write("app/util.py", "def helper():\n    return 2\n");
    repo_.write("README.md", "# demo\n");
    repo_.commit_all("initial");
  }

  // A run that failed revalidation: the files changed after capture read them.
  void expect_sources_changed(const core::ProcessResult& run) const {
    EXPECT_EQ(run.returncode, 1);
    EXPECT_EQ(run.stderr_text(), std::string(SEMANTIC_SKIPPED) + "error: tracked sources changed since capture in " +
                                     repo_.path().string() + "\n");
  }

  std::vector<std::string> snapshot_files(const std::string& slug) const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(index_dir(slug))) {
      std::string name = entry.path().filename().string();
      if (name.starts_with("index-") && name.ends_with(".db")) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // Installs a fake SCIP tool chain: `scip --version` passes the gate, the
  // indexer writes its output and `expt-convert` writes an empty conversion.
  void install_scip_without_positions() {
    auto scip = bin_.install("scip");
    auto indexer = bin_.install("scip-python");
    scip_env_ = testkit::merge_env(
        scip.env({.run = std::string("if [ \"$1\" = --version ]; then echo 0.9.1; exit 0; fi; "
                                     "out=''; while [ $# -gt 0 ]; do if [ \"$1\" = --output ]; then out=$2; fi; "
                                     "shift; done; sqlite3 \"$out\" '") +
                         EMPTY_CONVERSION_SQL + "'"}),
        indexer.env({.create_output = true}));
  }

  testkit::GitRepo repo_;
  EnvOverlay scip_env_;
};

TEST_F(IndexCommand, PythonRepositoryIndexesAndPublishes) {
  core::ProcessResult run = kolvex({"index", repo_.path().string(), "--no-scip"});
  ASSERT_EQ(run.returncode, 0) << run.stderr_text();
  EXPECT_EQ(run.stdout_text(), "indexed repo\n");
  EXPECT_EQ(run.stderr_text(), SEMANTIC_SKIPPED);

  auto stored = row("repo");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, platform::RepoStatus::INDEXED);
  EXPECT_EQ(stored->path, repo_.path().string());
  EXPECT_EQ(stored->language, "python");
  EXPECT_EQ(stored->commit_sha, repo_.head());
  EXPECT_EQ(stored->scip_state, platform::ScipState::DISABLED);
  EXPECT_FALSE(stored->scip_enabled);
  EXPECT_EQ(stored->tracked_files, 3);

  // The pointer names the one published database, whose metadata sibling and
  // facts row describe this run.
  std::string name = pointer("repo");
  EXPECT_EQ(snapshot_files("repo"), std::vector<std::string>{name});
  ASSERT_TRUE(name.starts_with("index-" + repo_.head() + "-"));
  std::string metadata_name = name.substr(0, name.size() - 3) + ".metadata.json";
  core::Json metadata = core::parse_json(core::read_file(index_dir("repo") / metadata_name));
  EXPECT_EQ(metadata["repo"], "repo");
  EXPECT_EQ(metadata["commit_sha"], repo_.head());

  core::Connection db = core::Connection::open(index_dir("repo") / name, {.read_only = true});
  auto statement = db.prepare("SELECT file_path, state FROM syntax_files ORDER BY file_path");
  std::vector<std::pair<std::string, std::string>> files;
  while (statement.step()) files.emplace_back(statement.column_text(0), statement.column_text(1));
  EXPECT_EQ(files, (std::vector<std::pair<std::string, std::string>>{
                       {"README.md", "unsupported"}, {"app/main.py", "parsed"}, {"app/util.py", "parsed"}}));
  EXPECT_EQ(db.query_int("SELECT COUNT(*) FROM syntax_symbols WHERE name IN ('App', 'run', 'helper')"), 3);
  EXPECT_EQ(db.query_text("SELECT scip_state FROM kolvex_snapshot"), "disabled");

  // zoekt-git-index was asked to index the repository into the shared shard directory.
  auto calls = zoekt_.invocations();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"zoekt-git-index", "-index", (data_root() / ".zoekt").string(),
                                                     "-incremental=false", "-submodules=false",
                                                     repo_.path().string()}));
  EXPECT_EQ(core::strip(repo_.git({"config", "zoekt.name"}).stdout_text()), "repo");
  EXPECT_TRUE(scratch_dirs().empty());
}

// A git killed while it holds the repository's configuration lock leaves
// .git/config.lock behind, and git refuses every write of the configuration
// while it exists. A run whose zoekt.name pin is already in place writes
// nothing there, so such a lock does not fail it.
TEST_F(IndexCommand, AStaleConfigurationLockDoesNotFailARunWhosePinIsInPlace) {
  ASSERT_EQ(kolvex({"index", repo_.path().string(), "--no-scip"}).returncode, 0);
  const fs::path lock = repo_.path() / ".git" / "config.lock";
  core::write_file(lock, "");
  core::ProcessResult again = kolvex({"reindex", "repo"});
  EXPECT_EQ(again.returncode, 0) << again.stderr_text();
  EXPECT_EQ(core::strip(repo_.git({"config", "zoekt.name"}).stdout_text()), "repo");
  EXPECT_TRUE(fs::exists(lock));  // not ours to remove
}

TEST_F(IndexCommand, NonRepositoriesFailWithoutTouchingTheRegistry) {
  fs::path plain = tmp_.path() / "plain";
  fs::create_directories(plain);
  testkit::GitRepo bare = testkit::GitRepo::init_bare("bare.git");
  for (const fs::path& path : {plain, bare.path()}) {
    core::ProcessResult run = kolvex({"index", path.string()});
    EXPECT_EQ(run.returncode, 1);
    EXPECT_EQ(run.stdout_text(), "");
    EXPECT_TRUE(run.stderr_text().starts_with("error: " + path.string() + " is not a git repository (git rev-parse "
                                              "--is-inside-work-tree: "))
        << run.stderr_text();
    EXPECT_FALSE(fs::exists(data_root() / "registry.db"));
    EXPECT_FALSE(fs::exists(data_root() / "locks"));
  }
}

// A slug indexed before is locked while git is asked for the head commit: a path
// of the same name that is no work tree still fails with git's answer, and
// leaves the slug's row and snapshot as they were.
TEST_F(IndexCommand, ANonRepositoryNamedLikeAnIndexedSlugFailsWithGitsAnswer) {
  ASSERT_EQ(kolvex({"index", repo_.path().string(), "--no-scip"}).returncode, 0);
  const std::optional<platform::RegisteredRepo> before = row("repo");
  ASSERT_TRUE(before);
  const std::string live = core::read_file(data_root() / "scip" / "local" / "repo" / "default" / "current");
  const fs::path plain = tmp_.path() / "elsewhere" / "repo";
  fs::create_directories(plain);
  core::ProcessResult run = kolvex({"index", plain.string()});
  EXPECT_EQ(run.returncode, 1);
  EXPECT_TRUE(run.stderr_text().starts_with("error: " + plain.string() + " is not a git repository (git rev-parse "
                                            "--is-inside-work-tree: "))
      << run.stderr_text();
  const std::optional<platform::RegisteredRepo> after = row("repo");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->path, before->path);
  EXPECT_EQ(after->status, before->status);
  EXPECT_EQ(after->last_indexed, before->last_indexed);
  EXPECT_EQ(after->status_reason, before->status_reason);
  EXPECT_EQ(core::read_file(data_root() / "scip" / "local" / "repo" / "default" / "current"), live);
}

// One repository has one slug, however its path is written now: the same
// path, a parent directory that moved and left a symbolic link to its new
// place, or a bind mount of the repository. The refused run leaves no row and
// no lock file, and the repository's own slug still reindexes.
TEST_F(IndexCommand, OneSlugPerPath) {
  enum class Change { NONE, PARENT_BECAME_A_LINK, BIND_MOUNT };
  const std::pair<const char*, Change> cases[] = {
      {"the same path", Change::NONE},
      {"a parent directory replaced by a link to its new place", Change::PARENT_BECAME_A_LINK},
      {"a bind mount of the repository", Change::BIND_MOUNT},  // last: skipped where it cannot be made
  };
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    fs::remove_all(data_root());
    const core::ScratchDir area = core::ScratchDir::create("one-slug-", tmp_.path());
    const fs::path parent = area.path() / "R";
    fs::create_directories(parent);
    const testkit::GitRepo repo = testkit::GitRepo::init("repo", parent);
    repo.write("main.py", "def main():\n    return 1\n");
    repo.commit_all("initial");
    ASSERT_EQ(kolvex({"index", repo.path().string(), "--slug", "first", "--no-scip"}).returncode, 0);

    fs::path second = repo.path();
    std::optional<e2e::BindMount> bind;
    if (change == Change::PARENT_BECAME_A_LINK) {  // mv R R2 && ln -s R2 R
      fs::rename(parent, area.path() / "R2");
      fs::create_directory_symlink("R2", parent);
      second = area.path() / "R2" / fs::relative(repo.path(), parent);
    } else if (change == Change::BIND_MOUNT) {
      second = area.path() / "B" / "repo";
      fs::create_directories(second);
      bind.emplace(repo.path(), second);
      if (bind->problem()) GTEST_SKIP() << *bind->problem();
    }
    core::ProcessResult run = kolvex({"index", second.string(), "--slug", "second"});
    EXPECT_EQ(run.returncode, 1);
    EXPECT_EQ(run.stdout_text(), "");
    EXPECT_EQ(run.stderr_text(), "error: " + second.string() +
                                     " is already indexed as 'first'. One slug per repo — run `kolvex forget first` "
                                     "first, or reindex that slug instead.\n");
    EXPECT_FALSE(row("second"));
    EXPECT_FALSE(fs::exists(data_root() / "locks" / "second.lock"));
    core::ProcessResult again = kolvex({"reindex", "first"});
    EXPECT_EQ(again.returncode, 0) << again.stderr_text();
  }
}

// Two repositories whose names give one slug: the second is refused while the
// first still exists as a work tree, and the first keeps its row and snapshot.
// A repository that moved (its old path gone, or no work tree any more), or the
// same one reached by another name, keeps the slug.
TEST_F(IndexCommand, ASlugBelongsToOneRepositoryWhileItExists) {
  auto make_repo = [](const std::string& name) {
    testkit::GitRepo repo = testkit::GitRepo::init(name);
    repo.write("main.py", "def main():\n    return 1\n");
    repo.commit_all("initial");
    return repo;
  };
  struct Case {
    std::string name;
    // Changes the first repository's directory after it was indexed; returns
    // the path the second run indexes.
    std::function<fs::path(const testkit::GitRepo& first)> change;
    bool refused;
  };
  const testkit::GitRepo other = make_repo("foo-bar");
  const Case cases[] = {
      {"another repository still there", [&](const testkit::GitRepo&) { return other.path(); }, true},
      {"the first one moved away",
       [&](const testkit::GitRepo& first) {
         const fs::path moved = tmp_.path() / "moved" / "foo-bar";
         fs::create_directories(moved.parent_path());
         fs::rename(first.path(), moved);
         return moved;
       },
       false},
      {"the old path is no work tree any more",
       [&](const testkit::GitRepo& first) {
         fs::remove_all(first.path() / ".git");
         return other.path();
       },
       false},
      {"the same repository through a symbolic link",
       [&](const testkit::GitRepo& first) {
         const fs::path link = tmp_.path() / "link" / "foo-bar";
         fs::create_directories(link.parent_path());
         fs::create_directory_symlink(first.path(), link);
         return link;
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_root());
    std::error_code ignored;
    fs::remove_all(tmp_.path() / "moved", ignored);
    fs::remove_all(tmp_.path() / "link", ignored);
    const testkit::GitRepo first = make_repo("foo_bar");
    core::ProcessResult indexed = kolvex({"index", first.path().string(), "--no-scip"});
    ASSERT_EQ(indexed.stdout_text(), "indexed foo-bar\n") << indexed.stderr_text();
    const std::optional<platform::RegisteredRepo> before = row("foo-bar");
    ASSERT_TRUE(before);
    const std::string live = pointer("foo-bar");

    const fs::path second = c.change(first);
    core::ProcessResult run = kolvex({"index", second.string(), "--no-scip"});
    if (!c.refused) {
      EXPECT_EQ(run.returncode, 0) << run.stderr_text();
      EXPECT_EQ(run.stdout_text(), "indexed foo-bar\n");
      EXPECT_EQ(row("foo-bar")->path, fs::weakly_canonical(second).string());
      continue;
    }
    EXPECT_EQ(run.returncode, 1);
    EXPECT_EQ(run.stdout_text(), "");
    EXPECT_EQ(run.stderr_text(), "error: " + second.string() + " cannot be indexed as 'foo-bar': the slug belongs to "
                                     "another repository, " + first.path().string() +
                                     ". Give this one its own slug with --slug, or run `kolvex forget foo-bar` first.\n");
    const std::optional<platform::RegisteredRepo> after = row("foo-bar");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->path, before->path);
    EXPECT_EQ(after->status, before->status);
    EXPECT_EQ(after->last_indexed, before->last_indexed);
    EXPECT_EQ(pointer("foo-bar"), live);

    // The remedy: a slug of its own.
    core::ProcessResult own = kolvex({"index", second.string(), "--no-scip", "--slug", "foo-bar-2"});
    EXPECT_EQ(own.stdout_text(), "indexed foo-bar-2\n") << own.stderr_text();
    EXPECT_EQ(row("foo-bar")->path, first.path().string());
  }
}

// A directory where the pointer belongs fails the run with one line that names
// it and the remedy, leaves no copy behind, and once it is moved aside the next
// run publishes.
TEST_F(IndexCommand, ADirectoryWhereThePointerBelongsNamesItAndTheRemedy) {
  ASSERT_EQ(kolvex({"index", repo_.path().string(), "--no-scip"}).returncode, 0);
  const fs::path pointer_path = index_dir("repo") / "current";
  const std::vector<std::string> before = snapshot_files("repo");
  fs::remove(pointer_path);
  fs::create_directories(pointer_path / "inside");

  core::ProcessResult run = kolvex({"index", repo_.path().string(), "--no-scip"});
  EXPECT_EQ(run.returncode, 1);
  const std::string reason =
      "cannot replace the pointer " + pointer_path.string() + ": it is a directory — move it aside, then run the command again";
  EXPECT_EQ(run.stderr_text(), std::string(SEMANTIC_SKIPPED) + "error: " + reason + "\n");
  EXPECT_EQ(row("repo")->status, platform::RepoStatus::FAILED);
  EXPECT_EQ(row("repo")->status_reason, reason);
  EXPECT_EQ(snapshot_files("repo"), before);

  fs::rename(pointer_path, tmp_.path() / "aside");
  core::ProcessResult again = kolvex({"index", repo_.path().string(), "--no-scip"});
  EXPECT_EQ(again.returncode, 0) << again.stderr_text();
  EXPECT_EQ(row("repo")->status, platform::RepoStatus::INDEXED);
  EXPECT_EQ(snapshot_files("repo"), std::vector<std::string>{pointer("repo")});
}

TEST_F(IndexCommand, RemovedOptionExitsTwo) {
  core::ProcessResult run = kolvex({"index", repo_.path().string(), "--search-only"});
  EXPECT_EQ(run.returncode, 2);
  EXPECT_EQ(run.stderr_text(),
            "error: --search-only was removed — use --no-scip (the syntax baseline is always indexed; SCIP is optional "
            "enrichment)\n");
  EXPECT_FALSE(fs::exists(data_root()));
}

TEST_F(IndexCommand, MissingZoektFailsAndIsRecorded) {
  fs::remove(bin_.dir() / "zoekt-git-index");
  core::ProcessResult run = kolvex({"index", repo_.path().string(), "--no-scip"});
  EXPECT_EQ(run.returncode, 1);
  EXPECT_EQ(run.stdout_text(), "");
  EXPECT_EQ(run.stderr_text(), std::string(SEMANTIC_SKIPPED) +
                                   "error: zoekt-git-index failed: zoekt-git-index not found on PATH — run setup.sh\n");
  auto stored = row("repo");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, platform::RepoStatus::FAILED);
  EXPECT_EQ(stored->status_reason, "zoekt-git-index failed: zoekt-git-index not found on PATH — run setup.sh");
  EXPECT_FALSE(fs::exists(index_dir("repo") / "current"));
  EXPECT_TRUE(scratch_dirs().empty());
}

TEST_F(IndexCommand, ScipUnavailableDegradesWithOneWarning) {
  core::ProcessResult run = kolvex({"index", repo_.path().string()});
  ASSERT_EQ(run.returncode, 0) << run.stderr_text();
  EXPECT_EQ(run.stdout_text(), "indexed repo\n");
  std::string err = run.stderr_text();
  ASSERT_TRUE(err.starts_with(std::string(SEMANTIC_SKIPPED) + "warning: repo: SCIP enrichment unavailable — "))
      << err;
  EXPECT_TRUE(err.ends_with(". The syntax baseline and search were still published (exit-0 degraded).\n")) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2);
  auto stored = row("repo");
  EXPECT_EQ(stored->status, platform::RepoStatus::DEGRADED);
  EXPECT_EQ(stored->scip_state, platform::ScipState::UNAVAILABLE);
  EXPECT_EQ(stored->scip_failed_at_sha, repo_.head());
  EXPECT_TRUE(fs::exists(index_dir("repo") / pointer("repo")));
}

// scip-python leaves empty pyright-<pid>-* directories in its temporary
// directory when it is stopped; they go with the run, whether the tool finishes
// or kolvex is killed while it runs (then with the next run's sweep).
TEST_F(IndexCommand, TemporaryDirectoriesOfTheScipIndexerGoWithTheRun) {
  install_scip_without_positions();
  auto indexer = bin_.install("scip-python");
  auto pyright_dirs = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(tmp_.path())) {
      if (entry.path().filename().string().starts_with("pyright-")) names.push_back(entry.path().string());
    }
    return names;
  };
  const std::string make_dir = "mkdir \"${TMPDIR:-/tmp}/pyright-$$-Ab3dEf9hIj2k\"; ";
  struct Case {
    std::string name;
    std::string run;
    int returncode;
  };
  const Case cases[] = {
      {"the tool finishes", make_dir, 0},
      {"kolvex is killed while the tool runs", make_dir + "kill -KILL $PPID; /bin/sleep 1", -SIGKILL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const EnvOverlay env = testkit::merge_env(scip_env_, indexer.env({.create_output = true, .run = c.run}));
    core::ProcessResult run = kolvex({"index", repo_.path().string(), "--scip"}, env);
    EXPECT_EQ(run.returncode, c.returncode) << run.stderr_text();
    ASSERT_EQ(kolvex({"index", repo_.path().string(), "--no-scip"}).returncode, 0);
    EXPECT_EQ(pyright_dirs(), std::vector<std::string>{});
  }
}

TEST_F(IndexCommand, ScipWithoutPositionsPublishesPartial) {
  install_scip_without_positions();
  core::ProcessResult run = kolvex({"index", repo_.path().string()}, scip_env_);
  ASSERT_EQ(run.returncode, 0) << run.stderr_text();
  EXPECT_EQ(run.stderr_text(),
            std::string(SEMANTIC_SKIPPED) +
                "warning: repo published with symbols but no navigable positions (chunks/mentions empty) — per-file "
                "navigation will return no results. Check that the indexer emits occurrence ranges and that scip is "
                ">= v0.9.0.\n");
  auto stored = row("repo");
  EXPECT_EQ(stored->status, platform::RepoStatus::PARTIAL);
  EXPECT_EQ(stored->scip_state, platform::ScipState::AVAILABLE);
  core::Connection db = core::Connection::open(index_dir("repo") / pointer("repo"), {.read_only = true});
  EXPECT_EQ(db.query_text("SELECT scip_state FROM kolvex_snapshot"), "available");
  EXPECT_EQ(db.query_int("SELECT COUNT(*) FROM syntax_files"), 3);
  EXPECT_EQ(db.query_int("SELECT COUNT(*) FROM documents"), 0);
  db.close();

  // Every file was fully extracted: the report names the missing positions as
  // the cause, not the extraction.
  core::ProcessResult status = kolvex({"status", "repo"});
  EXPECT_EQ(status.returncode, 0) << status.stderr_text();
  EXPECT_EQ(status.stderr_text(), "");
  EXPECT_EQ(status.stdout_text(),
            "slug: repo\npath: " + repo_.path().string() + "\nlanguage: python\nstatus: partial\ncommit: " +
                repo_.head() + "\nlast_indexed: " + core::isoformat_utc(stored->last_indexed) +
                "\nscipEnabled: true\nscipState: available\n"
                "syntax: parsed=2 partial=0 failed=0 skipped=0 unsupported=1\nsemantic: -\n"
                "origin: scip-no-positions\ncause: partial\n"
                "recovery: the SCIP index has no navigable positions; check that the indexer emits occurrence ranges "
                "and that scip is >= v0.9.0, then retry with: kolvex reindex repo --scip; or turn SCIP off with: "
                "kolvex reindex repo --no-scip\n");
}

TEST_F(IndexCommand, SourcesEditedDuringTheRunFailRevalidationAndKeepThePreviousSnapshot) {
  ASSERT_EQ(kolvex({"index", repo_.path().string(), "--no-scip"}).returncode, 0);
  std::string before = pointer("repo");
  zoekt_behaviour_.run = "echo '# edited' >> '" + (repo_.path() / "app/util.py").string() + "'";
  core::ProcessResult run = kolvex({"index", repo_.path().string()});
  expect_sources_changed(run);
  EXPECT_EQ(pointer("repo"), before);
  EXPECT_EQ(row("repo")->status, platform::RepoStatus::FAILED);
}

// A reindex whose previous snapshot can be neither built over (it holds a row no
// build writes) nor read (its declaration rows are damaged) still fails on
// sources edited during the run: the stages that ran beside the first attempt
// at the build do not run again when the build starts over without the previous
// snapshot, so their failure must not be dropped with that attempt.
TEST_F(IndexCommand, SourcesEditedDuringARunWhosePreviousSnapshotIsDamagedStillFailRevalidation) {
  ASSERT_EQ(kolvex({"index", repo_.path().string(), "--no-scip"}).returncode, 0);
  const std::string before = pointer("repo");
  const fs::path published = index_dir("repo") / before;
  core::Connection::open(published).exec(
      "INSERT INTO syntax_files (rowid, file_path, language, file_hash, parser_identity, in_scope, state, reason) "
      "VALUES (0, 'gone.py', 'python', NULL, NULL, 1, 'skipped', NULL)");
  testkit::overwrite_table_leaves(published, "syntax_symbols");
  // A file added to the index: only revalidation sees it, since the build reads
  // the files the capture listed.
  zoekt_behaviour_.run = "echo 'x = 1' > '" + (repo_.path() / "app/added.py").string() + "' && git -C '" +
                         repo_.path().string() + "' add app/added.py";
  core::ProcessResult run = kolvex({"index", repo_.path().string()});
  expect_sources_changed(run);
  EXPECT_EQ(pointer("repo"), before);
  EXPECT_EQ(row("repo")->status, platform::RepoStatus::FAILED);
}

// The superseded generation leaves the snapshot directory before the command
// returns; its database is deleted by a process that outlives the command, and
// forget removes whatever is still set aside.
TEST_F(IndexCommand, AReindexRetiresTheSupersededGenerationAndForgetLeavesNothing) {
  ASSERT_EQ(kolvex({"index", repo_.path().string(), "--no-scip"}).returncode, 0);
  const std::string first = pointer();
  ASSERT_EQ(kolvex({"reindex", "repo"}).returncode, 0);
  const std::string second = pointer();
  ASSERT_NE(second, first);
  std::set<std::string> published;
  for (const auto& entry : fs::directory_iterator(index_dir())) published.insert(entry.path().filename().string());
  EXPECT_EQ(published, (std::set<std::string>{"current", second, platform::metadata_name(second)}));
  const fs::path retired = data_root() / ".retired" / "repo";
  EXPECT_TRUE(testkit::file_gone_eventually(retired / first));

  // A set-aside database still there, as when its deletion was killed.
  core::write_file(retired / first, "SQLite format 3");
  core::ProcessResult forget = kolvex({"forget", "repo"});
  ASSERT_EQ(forget.returncode, 0) << forget.stderr_text();
  EXPECT_FALSE(fs::exists(retired));
}

// Snapshots a publication set aside are swept at the start of the next run of
// the slug, and only they: never through a link (`.retired/<slug>` or
// `.retired` leading to another directory keeps every file there, and a
// superseded snapshot is then deleted in place rather than moved where the link
// leads), and in the slug's own directory only snapshot databases.
TEST_F(IndexCommand, TheSweepOfSetAsideSnapshotsRemovesOnlyWhatAPublicationSetAside) {
  const fs::path elsewhere = tmp_.path() / "elsewhere";
  const fs::path retired = data_root() / ".retired";
  const std::vector<std::string> files = {"index-0123-abcd.db", "index-4567-ef01.db-wal", "notes.txt"};  // sorted
  struct Case {
    const char* name;
    fs::path files_dir;                   // where the files are made
    std::function<void()> link;           // links the data directory's places to them, if at all
    std::vector<std::string> kept;        // what stays of them
  };
  const Case cases[] = {
      {"the slug's directory is a link", elsewhere,
       [&] {
         fs::create_directories(retired);
         fs::create_directory_symlink(elsewhere, retired / "repo");
       },
       files},
      {"the directory of every slug is a link", elsewhere / "repo",
       [&] {
         fs::create_directories(data_root());
         fs::create_directory_symlink(elsewhere, retired);
       },
       files},
      {"the slug's own directory", retired / "repo", [] {}, {"index-4567-ef01.db-wal", "notes.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_root());
    fs::remove_all(elsewhere);
    fs::create_directories(c.files_dir);
    for (const std::string& name : files) core::write_file(c.files_dir / name, name);
    c.link();
    auto left = [&] {
      std::vector<std::string> names;
      for (const auto& entry : fs::directory_iterator(c.files_dir)) names.push_back(entry.path().filename());
      std::sort(names.begin(), names.end());
      return names;
    };

    ASSERT_EQ(kolvex({"index", repo_.path().string(), "--no-scip"}).returncode, 0);
    const std::string first = pointer();
    // The deletion of what was set aside goes on after the command returned.
    ASSERT_TRUE(testkit::no_process_works_in_eventually(tmp_.path()));
    EXPECT_EQ(left(), c.kept);
    for (const std::string& name : c.kept) EXPECT_EQ(core::read_file(c.files_dir / name), name);

    // The superseded snapshot is set aside only where no link leads elsewhere.
    ASSERT_EQ(kolvex({"reindex", "repo"}).returncode, 0);
    ASSERT_NE(pointer(), first);
    ASSERT_TRUE(testkit::no_process_works_in_eventually(tmp_.path()));
    EXPECT_FALSE(fs::exists(index_dir() / first));
    EXPECT_EQ(left(), c.kept);
  }
}

TEST_F(IndexCommand, UnchangedReindexReusesEveryFile) {
  ASSERT_EQ(kolvex({"index", repo_.path().string(), "--no-scip"}).returncode, 0);
  // With every grammar unloadable, only a run that extracts nothing can succeed.
  fs::path no_grammars = tmp_.path() / "no-grammars";
  fs::create_directories(no_grammars);
  core::ProcessResult run = kolvex({"index", repo_.path().string()}, {{"KOLVEX_GRAMMAR_DIR", no_grammars.string()}});
  ASSERT_EQ(run.returncode, 0) << run.stderr_text();
  EXPECT_EQ(row("repo")->status, platform::RepoStatus::INDEXED);
  EXPECT_EQ(snapshot_files("repo").size(), 1u);

  // A changed file needs its grammar: the same environment now fails the run.
  repo_.write("app/util.py", "def helper():\n    return 3\n");
  repo_.commit_all("change");
  core::ProcessResult changed =
      kolvex({"index", repo_.path().string()}, {{"KOLVEX_GRAMMAR_DIR", no_grammars.string()}});
  EXPECT_EQ(changed.returncode, 1);
  EXPECT_NE(changed.stderr_text().find("tree-sitter-python"), std::string::npos) << changed.stderr_text();
}

// Every table of a published snapshot, row after row in rowid order with every
// column, but the two facts that name the run that published it.
std::vector<std::string> snapshot_rows(const fs::path& db) {
  core::Connection conn = core::Connection::open(db, {.read_only = true});
  std::vector<std::string> tables;
  {
    core::Statement select = conn.prepare("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
    while (select.step()) tables.push_back(select.column_text(0));
  }
  std::vector<std::string> rows;
  for (const std::string& table : tables) {
    core::Statement select = conn.prepare("SELECT rowid, * FROM \"" + table + "\" ORDER BY rowid");
    while (select.step()) {
      std::string row = table + " #" + std::to_string(select.column_int(0));
      for (int i = 1; i < select.column_count(); ++i) {
        const std::string column = select.column_name(i);
        const core::SqlValue value = select.column_value(i);
        row += "|" + column + "=";
        if (table == "kolvex_snapshot" && (column == "generation" || column == "published_at")) {
          row += "(of the run)";
        } else if (const auto* number = std::get_if<std::int64_t>(&value)) {
          row += std::to_string(*number);
        } else if (const auto* text = std::get_if<std::string>(&value)) {
          row += "'" + *text + "'";
        } else if (const auto* blob = std::get_if<std::vector<std::uint8_t>>(&value)) {
          const std::string_view bytes(reinterpret_cast<const char*>(blob->data()), blob->size());
          row += "blob " + core::sha256_hex(bytes);
        } else if (std::holds_alternative<core::Null>(value)) {
          row += "NULL";
        } else {
          row += std::to_string(std::get<double>(value));
        }
      }
      rows.push_back(std::move(row));
    }
  }
  conn.close();
  return rows;
}

// A snapshot's rows and their order are the same after a cold run and after any
// number of reindexes of the same sources; after one changed file they are
// those of a cold run of the changed sources. C's typedefs of structs are stored
// in walk order, which is not the order of their names. So it is for a
// syntax-only snapshot, which the next run builds over, and for one merged into
// a SCIP database, whose rows the next run copies.
TEST_F(IndexCommand, ReindexesPublishEveryRowAsAColdRunOfTheSameSources) {
  repo_.write("src/shapes.h",
              "typedef struct point {\n  int x;\n} point_t;\n\ntypedef struct size {\n  int w;\n} size_t2;\n");
  repo_.write("src/shapes.c", "#include \"shapes.h\"\n\ntypedef struct line {\n  point_t a, b;\n} line_t;\n");
  repo_.write("tools/broken.py", "def broken(:\n    pass\n\ndef fine():\n    pass\n");
  repo_.commit_all("shapes");
  install_scip_without_positions();
  const struct {
    const char* name;
    std::vector<std::string> options;
    EnvOverlay env;
  } cases[] = {
      {"syntax only", {"--no-scip"}, {}},
      {"merged into a SCIP database", {}, scip_env_},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const core::ScratchDir reindexed = core::ScratchDir::create("kolvex-e2e-reindexed-");
    const core::ScratchDir cold = core::ScratchDir::create("kolvex-e2e-cold-");
    std::vector<std::string> args = {"index", repo_.path().string()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    auto index_into = [&](const core::ScratchDir& home) {
      use_home(home.path());
      core::ProcessResult run = kolvex(args, c.env);
      EXPECT_EQ(run.returncode, 0) << run.stderr_text();
      return snapshot_rows(index_dir() / pointer());
    };
    const std::vector<std::string> first = index_into(reindexed);
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(index_into(reindexed), first) << "the first reindex";
    EXPECT_EQ(index_into(reindexed), first) << "the second reindex";

    repo_.write("src/shapes.c", core::read_file(repo_ / "src/shapes.c") + "\nint width(line_t l) { return 0; }\n");
    repo_.commit_all("changed");
    EXPECT_EQ(index_into(reindexed), index_into(cold)) << "one change";
  }
}

// The capture record a run leaves beside its snapshot lets the next run skip
// reading files that cannot have changed; what the runs publish stays what
// reading every file gives. The files are dated in the past and the test waits
// until the clock that stamps files has passed their change times, so that the
// record is trusted.
class CaptureRecordRuns : public IndexCommand {
 protected:
  fs::path record() const { return data_root() / ".capture-records" / "repo" / "record"; }

  void make_old(const std::string& relative) const {
    const struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (repo_ / relative).c_str(), times, 0), 0);
    testkit::wait_until_clock_passes(repo_ / relative);
  }

  void index() const {
    core::ProcessResult run = kolvex({"index", repo_.path().string(), "--no-scip"});
    ASSERT_EQ(run.returncode, 0) << run.stderr_text();
    EXPECT_EQ(run.stderr_text(), SEMANTIC_SKIPPED);
  }

  std::optional<std::string> published_hash(const std::string& path) const {
    core::Connection db = core::Connection::open(index_dir() / pointer(), {.read_only = true});
    std::optional<std::string> hash;
    {
      core::Statement select = db.prepare("SELECT file_hash FROM syntax_files WHERE file_path = ?");
      select.bind(1, path);
      if (select.step()) hash = select.column_opt_text(0);
    }
    db.close();
    return hash;
  }

  // Changes the record's body; its digest is computed again when `sign` holds.
  void rewrite_record(const std::function<void(std::string&)>& change, bool sign = true) const {
    std::string bytes = core::read_file(record());
    std::string body = bytes.substr(0, bytes.size() - 64);
    change(body);
    core::write_file(record(), body + (sign ? core::sha256_hex(body) : bytes.substr(bytes.size() - 64)));
  }

  // Puts a wrong hash in place of the recorded hash of app/util.py.
  static void lie_about_util(std::string& body) {
    const std::size_t at = body.find(core::sha256_hex(UTIL));
    ASSERT_NE(at, std::string::npos);
    body.replace(at, 64, WRONG_HASH);
  }

  static constexpr const char* UTIL = "def helper():\n    return 2\n";
  static constexpr const char* WRONG_HASH = "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee";
};

TEST_F(CaptureRecordRuns, AFileRewrittenWithTheSameSizeAndTimesIsReadAgain) {
  make_old("app/util.py");
  index();
  const std::string same_size = "def helper():\n    return 3\n";
  repo_.write("app/util.py", same_size);
  make_old("app/util.py");
  index();
  EXPECT_EQ(published_hash("app/util.py"), core::sha256_hex(same_size));
  index();
  EXPECT_EQ(published_hash("app/util.py"), core::sha256_hex(same_size));
}

TEST_F(CaptureRecordRuns, OnlyASoundRecordOfTheLiveSnapshotAndRepositoryIsTrusted) {
  make_old("app/util.py");
  index();
  struct Case {
    std::string name;
    std::function<void()> spoil;
  };
  // Each record lies about app/util.py: a trusted lie would make the build take
  // the file for changed, and its bytes would then fail their check.
  const std::vector<Case> cases = {
      {"a damaged record", [&] { rewrite_record(lie_about_util, /*sign=*/false); }},
      {"a record of another snapshot",
       [&] {
         rewrite_record([&](std::string& body) {
           lie_about_util(body);
           body[body.find(pointer()) + pointer().size() - 4] ^= 1;  // a digit of the generation
         });
       }},
      {"a record of another repository",
       [&] {
         rewrite_record([&](std::string& body) {
           lie_about_util(body);
           body.insert(body.find(repo_.path().string()) + repo_.path().string().size(), "2");
         });
       }},
      {"no record", [&] { fs::remove(record()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.spoil();
    index();
    EXPECT_EQ(published_hash("app/util.py"), core::sha256_hex(UTIL));
  }
  // A sound record of the live snapshot is used as it stands.
  rewrite_record(lie_about_util);
  core::ProcessResult run = kolvex({"index", repo_.path().string(), "--no-scip"});
  expect_sources_changed(run);
}

TEST_F(IndexCommand, InterruptedRunLeavesTheRowIndexingAndNoScratch) {
  ASSERT_EQ(kolvex({"index", repo_.path().string(), "--no-scip"}).returncode, 0);
  std::string before = pointer("repo");
  zoekt_behaviour_.run = "kill -INT $PPID; sleep 5";
  core::ProcessResult run = kolvex({"index", repo_.path().string()});
  EXPECT_EQ(run.returncode, -SIGINT) << run.stderr_text();
  EXPECT_EQ(run.stdout_text(), "");
  EXPECT_EQ(row("repo")->status, platform::RepoStatus::INDEXING);
  EXPECT_EQ(pointer("repo"), before);
  EXPECT_TRUE(scratch_dirs().empty());
  std::set<std::string> records;
  for (const auto& entry : fs::directory_iterator(data_root() / ".capture-records" / "repo")) {
    records.insert(entry.path().filename().string());
  }
  EXPECT_EQ(records, (std::set<std::string>{"git", "listing", "record"}));
}

// A run killed between making its scratch directory and marking it as its own
// leaves an unmarked directory named after it. The next run removes it at once,
// since its creator is gone, but keeps one whose creator still lives.
TEST_F(IndexCommand, TheNextRunRemovesTheUnmarkedScratchOfADeadRun) {
  const pid_t dead = ::fork();
  ASSERT_GE(dead, 0);
  if (dead == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
  const std::string namespace_id = std::to_string(core::pid_namespace_id());
  const std::string of_dead = "kolvex-index-" + namespace_id + "-" + std::to_string(dead) + "-Ab12Cd";
  const std::string of_live = "kolvex-index-" + namespace_id + "-" + std::to_string(::getpid()) + "-Ab12Cd";
  for (const std::string& name : {of_dead, of_live}) {
    fs::create_directories(tmp_.path() / name);
    core::write_file(tmp_.path() / name / "syntax.db", "partial");
  }

  ASSERT_EQ(kolvex({"index", repo_.path().string(), "--no-scip"}).returncode, 0);
  EXPECT_EQ(scratch_dirs(), std::set<std::string>{of_live});
}

TEST_F(IndexCommand, ConcurrentRunsOfOneRepositoryTakeTurns) {
  ASSERT_EQ(kolvex({"index", repo_.path().string(), "--no-scip"}).returncode, 0);
  zoekt_behaviour_.sleep_seconds = 1;
  core::ProcessResult first, second;
  std::thread a([&] { first = kolvex({"index", repo_.path().string()}); });
  std::thread b([&] { second = kolvex({"index", repo_.path().string()}); });
  a.join();
  b.join();
  EXPECT_EQ(first.returncode, 0) << first.stderr_text();
  EXPECT_EQ(second.returncode, 0) << second.stderr_text();
  EXPECT_EQ(snapshot_files("repo"), std::vector<std::string>{pointer("repo")});
  EXPECT_EQ(row("repo")->status, platform::RepoStatus::INDEXED);
}

// A sparse checkout indexes what it has: the entries it leaves out of the
// working tree are skipped with their reason and counted nowhere, and SCIP and
// the search index still run. A tracked file deleted by hand still fails the run.
TEST_F(IndexCommand, ASparseCheckoutIndexesWhatItHas) {
  repo_.write("lib/models.py", "class Model:\n    pass\n");
  repo_.write("lib/NOTES.md", "# notes\n");
  repo_.commit_all("library");
  repo_.git({"sparse-checkout", "set", "app"});
  ASSERT_FALSE(fs::exists(repo_ / "lib"));

  core::ProcessResult run = kolvex({"index", repo_.path().string(), "--no-scip"});
  ASSERT_EQ(run.returncode, 0) << run.stderr_text();
  EXPECT_EQ(run.stdout_text(), "indexed repo\n");
  EXPECT_EQ(row("repo")->status, platform::RepoStatus::INDEXED);
  EXPECT_EQ(row("repo")->tracked_files, 5);
  core::Connection db = core::Connection::open(index_dir("repo") / pointer("repo"), {.read_only = true});
  auto statement = db.prepare("SELECT file_path, in_scope, state, reason FROM syntax_files ORDER BY file_path");
  std::vector<std::string> files;
  while (statement.step()) {
    files.push_back(statement.column_text(0) + "|" + std::to_string(statement.column_int(1)) + "|" +
                    statement.column_text(2) + "|" + (statement.is_null(3) ? "-" : statement.column_text(3)));
  }
  EXPECT_EQ(files, (std::vector<std::string>{"README.md|1|unsupported|unsupported extension", "app/main.py|1|parsed|-",
                                             "app/util.py|1|parsed|-", "lib/NOTES.md|0|skipped|outside sparse checkout",
                                             "lib/models.py|0|skipped|outside sparse checkout"}));
  EXPECT_EQ(db.query_int("SELECT COUNT(*) FROM syntax_symbols WHERE name = 'Model'"), 0);
  db.close();
  EXPECT_EQ(zoekt_.invocations().size(), 1u);

  repo_.remove("app/util.py");
  core::ProcessResult broken = kolvex({"index", repo_.path().string(), "--no-scip"});
  EXPECT_EQ(broken.returncode, 1);
  EXPECT_NE(broken.stderr_text().find("tracked file disappeared: app/util.py"), std::string::npos)
      << broken.stderr_text();
  // Capture runs beside set-up; its failure is recorded as one of the run's stages.
  ASSERT_TRUE(row("repo"));
  EXPECT_EQ(row("repo")->status, platform::RepoStatus::FAILED);
  EXPECT_EQ(row("repo")->status_reason, "tracked file disappeared: app/util.py");
}

// A checkout can come with a configuration that names commands (a file
// monitor) and with hooks (post-index-change runs when `git status` writes back
// the index it refreshed). Neither runs during an index run: not for kolvex's
// own git, and not for a git that a tool kolvex starts runs itself.
TEST_F(IndexCommand, CommandsNamedByTheCheckoutNeverRun) {
  const fs::path marker = tmp_.path() / "ran";
  const std::string touch = "echo \"$0 $*\" >> '" + marker.string() + "'";
  repo_.git({"config", "core.fsmonitor", touch + "; false"});
  repo_.write(".git/hooks/post-index-change", "#!/bin/sh\n" + touch + "\n");
  fs::permissions(repo_ / ".git/hooks/post-index-change", fs::perms::owner_exec, fs::perm_options::add);
  // The working tree's time stamps are newer than the index: status refreshes and writes it.
  repo_.write("app/util.py", "def helper():\n    return 2\n");
  zoekt_behaviour_ = {.run = "for last; do :; done; git -C \"$last\" status --porcelain"};

  core::ProcessResult run = kolvex({"index", repo_.path().string(), "--no-scip"});
  ASSERT_EQ(run.returncode, 0) << run.stderr_text();
  EXPECT_EQ(row("repo")->status, platform::RepoStatus::INDEXED);
  ASSERT_EQ(zoekt_.invocations().size(), 1u);
  EXPECT_FALSE(fs::exists(marker)) << core::read_file(marker);

  // The same commands do run for a git started without kolvex.
  core::ProcessResult plain = core::run_process({"env", "-u", "GIT_CONFIG_COUNT", "git", "-C", repo_.path().string(),
                                                 "status", "--porcelain"});
  EXPECT_TRUE(fs::exists(marker));
}

// What git said of the head commit and of the zoekt.name pin is kept: a run
// asks git again only what the files it depends on say may have changed. The
// first run writes the pin into the repository's configuration, which both
// answers depend on, so the second asks again.
TEST_F(IndexCommand, ARunAsksGitOnlyWhatMayHaveChangedSinceTheLastRun) {
  testkit::FakeProgram git = bin_.install("git");
  const testkit::EnvOverlay real_git = git.env({.run = "exec /usr/bin/git \"$@\""});
  // The git files of the repository are trusted once the clock has passed them.
  const auto settle = [&] {
    for (const char* file : {"HEAD", "config", "index", "refs/heads/main"}) {
      testkit::wait_until_clock_passes(repo_ / ".git" / file);
    }
  };
  // The git subcommands a run started, in order.
  const auto run_and_list = [&] {
    git.clear_log();
    core::ProcessResult run = kolvex({"index", repo_.path().string(), "--no-scip"}, real_git);
    EXPECT_EQ(run.returncode, 0) << run.stderr_text();
    std::vector<std::string> asked;
    for (const testkit::FakeInvocation& call : git.invocations()) {
      asked.push_back(call.argv.size() > 3 ? call.argv[3] + (call.argv[3] == "config" ? " " + call.argv.back() : "")
                                           : "?");
    }
    return asked;
  };
  const auto contains = [](const std::vector<std::string>& asked, const std::string& what) {
    return std::find(asked.begin(), asked.end(), what) != asked.end();
  };

  std::vector<std::string> asked = run_and_list();
  EXPECT_TRUE(contains(asked, "rev-parse"));
  EXPECT_TRUE(contains(asked, "config zoekt.name"));
  settle();
  EXPECT_EQ(run_and_list(), (std::vector<std::string>{"rev-parse", "config zoekt.name"})) << "the pin was written";
  settle();
  EXPECT_EQ(run_and_list(), std::vector<std::string>{}) << "nothing changed: git is not asked";

  repo_.write("extra.py", "x = 1\n");
  const std::string head = repo_.commit_all("more");
  settle();
  asked = run_and_list();
  EXPECT_TRUE(contains(asked, "rev-parse"));
  EXPECT_FALSE(contains(asked, "config zoekt.name"));
  EXPECT_EQ(row("repo")->commit_sha, head);
  settle();
  EXPECT_EQ(run_and_list(), std::vector<std::string>{});

  repo_.git({"config", "zoekt.name", "elsewhere"});
  settle();
  asked = run_and_list();
  EXPECT_TRUE(contains(asked, "config zoekt.name"));
  EXPECT_EQ(core::strip(repo_.git({"config", "zoekt.name"}).stdout_text()), "repo");
}

// One listing of the index serves language detection, capture and the tracked
// blob count, and revalidation too while the index file is the one it was made
// from; once git has replaced that file, revalidation lists the index afresh.
// The listing is kept for the next run, which asks git for none while the index
// file is still the one listed. With a language override detection is skipped
// and capture takes the listing itself.
TEST_F(IndexCommand, ARunListsTheIndexOnlyWhenNoListingOfItsIndexFileIsAtHand) {
  // The index file is told only once the clock that stamps files has passed it.
  testkit::wait_until_clock_passes(repo_ / ".git" / "index");
  testkit::FakeProgram git = bin_.install("git");
  const fs::path index = repo_ / ".git" / "index";
  // Replaces the index file by a copy of itself, as any git command that writes
  // the index does.
  const auto replace_index = [&] {
    fs::copy_file(index, repo_ / ".git" / "index.new");
    fs::rename(repo_ / ".git" / "index.new", index);
    testkit::wait_until_clock_passes(index);
  };
  // The same, done by git while the run asks for the head commit; it is asked
  // once the answer the last run kept is gone.
  const auto forget_head = [&] { core::remove_file_if_exists(data_root() / ".capture-records" / "repo" / "git"); };
  const std::string replace_during_run =
      "/usr/bin/git \"$@\"; status=$?; case \" $* \" in *\" rev-parse \"*) cp \"$2/.git/index\" "
      "\"$2/.git/index.new\" && mv \"$2/.git/index.new\" \"$2/.git/index\";; esac; exit $status";
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{}, std::vector<std::string>{"--language", "python"}}) {
    core::remove_file_if_exists(data_root() / ".capture-records" / "repo" / "listing");
    const struct {
      const char* name;
      std::function<void()> before;
      bool replaced_during_run;
      std::size_t listings;
    } steps[] = {
        {"no listing kept", [] {}, false, 1},
        {"the kept listing serves", [] {}, false, 0},
        {"index file replaced since", replace_index, false, 1},
        {"the new listing serves", [] {}, false, 0},
        {"index file replaced during the run", forget_head, true, 1},
    };
    for (const auto& step : steps) {
      SCOPED_TRACE(core::join(extra, " ") + ": " + step.name);
      step.before();
      git.clear_log();
      std::vector<std::string> args = {"index", repo_.path().string(), "--no-scip"};
      args.insert(args.end(), extra.begin(), extra.end());
      core::ProcessResult run = kolvex(
          args, git.env({.run = step.replaced_during_run ? replace_during_run : std::string("exec /usr/bin/git \"$@\"")}));
      ASSERT_EQ(run.returncode, 0) << run.stderr_text();
      std::vector<std::string> listings;
      for (const testkit::FakeInvocation& call : git.invocations()) {
        if (std::find(call.argv.begin(), call.argv.end(), "ls-files") != call.argv.end()) {
          listings.push_back(core::join(std::vector<std::string>(call.argv.begin() + 3, call.argv.end()), " "));
        }
      }
      EXPECT_EQ(listings, std::vector<std::string>(step.listings, "ls-files --stage -t -z"));
      EXPECT_EQ(row("repo")->tracked_files, 3);
      testkit::wait_until_clock_passes(index);
    }
  }
}

}  // namespace
}  // namespace kolvex
