/*
 * Exercises the publication functions on scratch directories: metadata bytes against a golden
 * string, copying and moving a database into a snapshot directory, the pointer swap and its
 * failure paths, cleanup of generations that never went live, pointer parsing, retirement of
 * superseded databases with and without setting them aside, and the navigation probe on in-memory
 * SQLite. Each test makes its own ScratchDir, so no file state crosses tests. The Retirement
 * fixture puts its files in platform::index_dir("api", root), which is where
 * retire_superseded_snapshots looks when given the same slug and root.
 */
#include "kolvex/repoctl/pipeline/publish.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "kolvex/core/clock.h"
#include "kolvex/core/fs.h"
#include "kolvex/core/sqlite.h"
#include "kolvex/platform/config.h"

namespace kolvex::pipeline {
namespace {

namespace fs = std::filesystem;

// Sorted so that comparisons do not depend on directory iteration order; names starting with a dot
// are listed too, which is why ".current.tmp-99" appears in the expectations below.
std::vector<std::string> entries(const fs::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(SnapshotMetadata, GoldenBytesWithNonAsciiAndWholeSeconds) {
  // 2026-03-04T05:06:07 UTC exactly: the fraction is left out.
  core::SystemTime whole{std::chrono::seconds(1772600767)};
  SnapshotMetadata metadata{"local", "api", "default", "caf\xc3\xa9-\xf0\x9f\x98\x80", core::isoformat_utc(whole),
                            "0123456789abcdef0123456789abcdef", std::string(64, 'a')};
  EXPECT_EQ(metadata_json(metadata),
            "{\"project\": \"local\", \"repo\": \"api\", \"branch\": \"default\", "
            "\"commit_sha\": \"caf\\u00e9-\\ud83d\\ude00\", \"published_at\": \"2026-03-04T05:06:07+00:00\", "
            "\"generation\": \"0123456789abcdef0123456789abcdef\", \"source_hash\": \"" +
                std::string(64, 'a') + "\"}");

  // With 42 microseconds added, published_at gains the six-digit fraction ".000042"; only that
  // member is searched for, since the rest is pinned above.
  metadata.published_at = core::isoformat_utc(whole + std::chrono::microseconds(42));
  EXPECT_NE(metadata_json(metadata).find("\"published_at\": \"2026-03-04T05:06:07.000042+00:00\""),
            std::string::npos);
}

TEST(SnapshotPublication, CopyMetadataAndPointerSwap) {
  core::ScratchDir scratch = core::ScratchDir::create("pipeline-publish-");
  fs::path source = scratch.path() / "syntax.db";
  // The mode is set explicitly so that the permission check after the copy compares bits that were
  // actually carried over.
  core::write_file(source, "database bytes");
  ::chmod(source.c_str(), 0640);
  fs::path target = scratch.path() / "published";
  fs::create_directories(target);

  copy_snapshot_database(source, target, "index-c-g1.db");
  EXPECT_EQ(core::read_file(target / "index-c-g1.db"), "database bytes");
  EXPECT_EQ(fs::status(target / "index-c-g1.db").permissions(), fs::status(source).permissions());

  SnapshotMetadata metadata{"p", "r", "b", "c", "t", "g1", "h"};
  write_metadata_sibling(target, "index-c-g1.db", metadata);
  // The sibling of "index-c-g1.db" is "index-c-g1.metadata.json", its ".db" replaced, and its
  // bytes are exactly metadata_json's output.
  EXPECT_EQ(core::read_file(target / "index-c-g1.metadata.json"), metadata_json(metadata));

  detail::publish_atomically(target, "index-c-g1.db");
  EXPECT_EQ(core::read_file(target / "current"), "index-c-g1.db");
  // No "index-c-g2.db" exists: the swap only rewrites the pointer and does not check the database
  // it names, and the listing then shows no temporary pointer left behind.
  detail::publish_atomically(target, "index-c-g2.db");
  EXPECT_EQ(core::read_file(target / "current"), "index-c-g2.db");
  EXPECT_EQ(entries(target), (std::vector<std::string>{"current", "index-c-g1.db", "index-c-g1.metadata.json"}));
}

TEST(SnapshotPublication, MovingTheDatabaseKeepsItsBytesAndPermissionBits) {
  core::ScratchDir scratch = core::ScratchDir::create("pipeline-publish-");
  fs::path source = scratch.path() / "syntax.db";
  core::write_file(source, "database bytes");
  ::chmod(source.c_str(), 0640);
  // Captured before the move, because the source no longer exists afterwards.
  const fs::perms permissions = fs::status(source).permissions();
  fs::path target = scratch.path() / "published";
  fs::create_directories(target);

  move_snapshot_database(source, target, "index-c-g1.db");
  EXPECT_EQ(core::read_file(target / "index-c-g1.db"), "database bytes");
  EXPECT_EQ(fs::status(target / "index-c-g1.db").permissions(), permissions);
  EXPECT_FALSE(fs::exists(source));
  EXPECT_EQ(entries(target), (std::vector<std::string>{"index-c-g1.db"}));

  // Into a directory that is gone: the error names the target, and the source stays.
  core::write_file(source, "database bytes");
  try {
    // A missing target directory fails with ENOENT; the source file must survive, as checked right
    // after.
    move_snapshot_database(source, scratch.path() / "gone", "index-c-g2.db");
    ADD_FAILURE() << "expected OsError";
  } catch (const core::OsError& error) {
    EXPECT_EQ(error.error_number(), ENOENT);
  }
  EXPECT_EQ(core::read_file(source), "database bytes");
}

TEST(SnapshotPublication, FailedSwapLeavesThePointerAlone) {
  core::ScratchDir scratch = core::ScratchDir::create("pipeline-publish-");
  fs::path target = scratch.path();
  // The scratch root gets a valid pointer first, so the final check can prove that the failed
  // swaps elsewhere left it alone.
  detail::publish_atomically(target, "index-old.db");
  // A directory in the pointer's place makes the rename fail.
  fs::path other = scratch.path() / "other";
  // The nested "occupied" makes "current" a non-empty directory, which a file cannot be renamed
  // over.
  fs::create_directories(other / "current" / "occupied");
  bool went_live = false;
  EXPECT_THROW(detail::publish_atomically(other, "index-new.db", [&] { went_live = true; }), core::OsError);
  // on_live runs only after a successful rename, so a failed swap never reports the run as
  // published.
  EXPECT_FALSE(went_live);
  EXPECT_TRUE(fs::is_directory(other / "current"));
  // The temporary pointer does not outlive the failed swap.
  EXPECT_EQ(entries(other), std::vector<std::string>{"current"});
  // A target directory that does not exist fails already at writing the temporary pointer.
  EXPECT_THROW(detail::publish_atomically(scratch.path() / "missing", "index-new.db"), std::exception);
  EXPECT_EQ(core::read_file(target / "current"), "index-old.db");

  // A swap that succeeds reports the moment of publication before flushing the directory.
  detail::publish_atomically(target, "index-new.db", [&] {
    went_live = true;
    EXPECT_EQ(core::read_file(target / "current"), "index-new.db");
  });
  EXPECT_TRUE(went_live);
}

TEST(SnapshotPublication, FailedCopiesAndUnpublishedGenerationsLeaveNoFiles) {
  core::ScratchDir scratch = core::ScratchDir::create("pipeline-publish-");
  fs::path target = scratch.path() / "published";
  fs::create_directories(target);

  // A source that cannot be read fails the copy with its own errno.
  try {
    // A missing source fails with its own ENOENT, and nothing is created in the target, which the
    // empty listing below confirms.
    copy_snapshot_database(scratch.path() / "missing.db", target, "index-c-g1.db");
    FAIL() << "no error";
  } catch (const core::OsError& error) {
    EXPECT_EQ(error.error_number(), ENOENT);
  }
  // A metadata sibling that cannot be written (a directory in its place) is not left half-written.
  fs::create_directories(target / "index-c-g2.metadata.json" / "occupied");
  EXPECT_THROW(write_metadata_sibling(target, "index-c-g2.db", {}), core::OsError);
  // Only the blocking directory is removed here; the empty listing shows the failed write left no
  // file of its own.
  fs::remove_all(target / "index-c-g2.metadata.json");
  EXPECT_EQ(entries(target), std::vector<std::string>{});

  // A generation that never went live is removed entirely, in whatever state it was left.
  for (const char* name : {"index-c-g3.db", "index-c-g3.metadata.json", "index-c-g3.incomplete.db",
                           "index-c-live.db"}) {
    core::write_file(target / name, "x");
  }
  detail::discard_unpublished_snapshot(target, "index-c-g3.db");
  // Nothing of g4 exists; the call is noexcept and ignores missing files.
  detail::discard_unpublished_snapshot(target, "index-c-g4.db");  // nothing there: no error
  EXPECT_EQ(entries(target), std::vector<std::string>{"index-c-live.db"});
}

TEST(SnapshotPointer, OnlyABareFileNameOfTheDirectoryCounts) {
  core::ScratchDir scratch = core::ScratchDir::create("pipeline-pointer-");
  // No pointer file yet gives none.
  EXPECT_EQ(read_pointer_name(scratch.path()), std::nullopt);
  struct Case {
    std::string content;
    std::optional<std::string> name;
  };
  // Cases cover trimming of spaces and line ends, empty or blank text, relative and absolute
  // paths, the dot names, text that is not UTF-8, and an embedded NUL, kept in the content by the
  // explicit length 12, which a plain literal would cut off.
  const std::vector<Case> cases = {
      {"index-a-b.db", "index-a-b.db"},
      {"index-a-b.db\n", "index-a-b.db"},
      {"  index-a-b.db \r\n", "index-a-b.db"},
      {"", std::nullopt},
      {" \n", std::nullopt},
      {"../other/index-a.db", std::nullopt},
      {"/tmp/index-a.db", std::nullopt},
      {"..", std::nullopt},
      {".", std::nullopt},
      {"index-\xff.db", std::nullopt},
      {std::string("index-a\0b.db", 12), std::nullopt},
  };
  // Each case overwrites the same pointer file before reading it back.
  for (const Case& c : cases) {
    core::write_file(scratch.path() / "current", c.content);
    EXPECT_EQ(read_pointer_name(scratch.path()), c.name) << c.content;
  }
}

class Retirement : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = scratch_.path();
    directory_ = platform::index_dir("api", root_);
    fs::create_directories(directory_);
  }
  void touch(const std::string& name) { core::write_file(directory_ / name, name); }

  // Declared before root_ and directory_, so the scratch directory exists when SetUp derives them
  // from it.
  core::ScratchDir scratch_ = core::ScratchDir::create("pipeline-retire-");
  fs::path root_;
  fs::path directory_;
};

// The expected list is in name order: "index-c0.db" (no generation part) and the killed run's
// ".incomplete.db" go, while the orphan sibling, the temporary pointer and "notes.txt" stay
// because only "index-*.db" files are candidates and a sibling goes only with its database.
TEST_F(Retirement, DeletesSupersededGenerationsAndLegacyNamesOnce) {
  for (const char* name : {"index-c1-g1.db", "index-c1-g1.metadata.json", "index-c2-g2.db",
                           "index-c2-g2.metadata.json", "index-c3-g3.db", "index-c3-g3.metadata.json",
                           "index-c0.db", "index-c0.metadata.json", "index-orphan.metadata.json",
                           "index-c4-g4.incomplete.db", ".current.tmp-99", "notes.txt"}) {
    touch(name);
  }
  // Here the pointer and `keep` name the same database.
  detail::publish_atomically(directory_, "index-c2-g2.db");

  std::vector<fs::path> deleted = detail::retire_superseded_snapshots("api", root_, "index-c2-g2.db");
  // The copy a killed run left under its temporary name goes too.
  EXPECT_EQ(deleted, (std::vector<fs::path>{directory_ / "index-c0.db", directory_ / "index-c1-g1.db",
                                            directory_ / "index-c3-g3.db", directory_ / "index-c4-g4.incomplete.db"}));
  EXPECT_EQ(entries(directory_),
            (std::vector<std::string>{".current.tmp-99", "current", "index-c2-g2.db", "index-c2-g2.metadata.json",
                                      "index-orphan.metadata.json", "notes.txt"}));
  // A second pass finds nothing more, so retirement can run repeatedly.
  EXPECT_TRUE(detail::retire_superseded_snapshots("api", root_, "index-c2-g2.db").empty());
}

TEST_F(Retirement, NeverDeletesTheDatabaseThePointerNames) {
  touch("index-live.db");
  touch("index-new.db");
  touch("index-old.db");  // without a metadata sibling: no error
  // The pointer names a database other than `keep`, and both survive.
  detail::publish_atomically(directory_, "index-live.db");
  EXPECT_EQ(detail::retire_superseded_snapshots("api", root_, "index-new.db"),
            (std::vector<fs::path>{directory_ / "index-old.db"}));
  EXPECT_EQ(entries(directory_), (std::vector<std::string>{"current", "index-live.db", "index-new.db"}));
}

// Set aside, a superseded database leaves the snapshot directory by a rename
// into the slug's retired directory, for the caller to delete; its metadata
// sibling is deleted. Where the retired directory cannot be made, it is deleted
// in place as without.
TEST_F(Retirement, SetsSupersededDatabasesAsideForTheCallerToDelete) {
  // Two rounds on a fresh layout: one where the retired directory can be made, one where a file
  // occupies ".retired" so that it cannot.
  for (const bool blocked : {false, true}) {
    SCOPED_TRACE(blocked ? "no retired directory can be made" : "set aside");
    // Clears everything from the previous round, including the retired directory or the blocking
    // file.
    fs::remove_all(root_);
    fs::create_directories(directory_);
    for (const char* name : {"index-c1-g1.db", "index-c1-g1.metadata.json", "index-c2-g2.db", "index-c3-g3.db"}) {
      touch(name);
    }
    detail::publish_atomically(directory_, "index-c2-g2.db");
    const fs::path retired = detail::retired_dir("api", root_);
    // retired_dir is "<root>/.retired/api", so its parent is the ".retired" that the file blocks.
    if (blocked) core::write_file(retired.parent_path(), "a file where the directory belongs");

    std::vector<fs::path> set_aside;
    // The returned paths are the original locations in both rounds, whether a database was moved
    // or deleted.
    EXPECT_EQ(detail::retire_superseded_snapshots("api", root_, "index-c2-g2.db", &set_aside),
              (std::vector<fs::path>{directory_ / "index-c1-g1.db", directory_ / "index-c3-g3.db"}));
    // The c1-g1 metadata sibling is deleted in both rounds, never moved.
    EXPECT_EQ(entries(directory_), (std::vector<std::string>{"current", "index-c2-g2.db"}));
    if (blocked) {
      // Nothing could be moved, so each database was deleted in place and nothing is left for the
      // caller.
      EXPECT_TRUE(set_aside.empty());
    } else {
      EXPECT_EQ(set_aside, (std::vector<fs::path>{retired / "index-c1-g1.db", retired / "index-c3-g3.db"}));
      EXPECT_EQ(entries(retired), (std::vector<std::string>{"index-c1-g1.db", "index-c3-g3.db"}));
      // The rename keeps the file's bytes.
      EXPECT_EQ(core::read_file(retired / "index-c3-g3.db"), "index-c3-g3.db");
    }
  }
}

TEST_F(Retirement, MissingDirectoryGivesNothing) {
  // Slug "other" has no snapshot directory; the call must return nothing and not create it.
  EXPECT_TRUE(detail::retire_superseded_snapshots("other", root_, "index-x.db").empty());
  EXPECT_FALSE(fs::exists(platform::index_dir("other", root_)));
}

TEST(NavigationProbe, BothTablesMustHaveRows) {
  struct Case {
    int chunks;
    int mentions;
    bool expected;
  };
  // Each case is chunk rows, mention rows, expected result; only both non-zero gives true.
  for (const Case& c : std::vector<Case>{{1, 0, false}, {0, 1, false}, {0, 0, false}, {1, 1, true}, {3, 2, true}}) {
    core::Connection conn = core::Connection::open_memory();
    conn.exec("CREATE TABLE chunks (id INTEGER); CREATE TABLE mentions (id INTEGER);");
    for (int i = 0; i < c.chunks; ++i) conn.exec("INSERT INTO chunks VALUES (1)");
    for (int i = 0; i < c.mentions; ++i) conn.exec("INSERT INTO mentions VALUES (1)");
    EXPECT_EQ(index_has_navigation_data(conn), c.expected) << c.chunks << "/" << c.mentions;
    // The probe leaves the caller's connection open.
    EXPECT_TRUE(conn.is_open());
  }
  core::Connection conn = core::Connection::open_memory();
  // Without a mentions table the count of mentions fails and the SQLite error propagates.
  conn.exec("CREATE TABLE chunks (id INTEGER); INSERT INTO chunks VALUES (1);");
  EXPECT_THROW(index_has_navigation_data(conn), core::SqliteError);
}

}  // namespace
}  // namespace kolvex::pipeline
