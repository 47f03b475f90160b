/*
 * Checks the Zoekt helpers against fixed inputs and scratch directories. It covers the indexer's
 * argument order, the first valid file count in indexer output, and when a coverage warning
 * appears. It also covers literal slug matching for completed and temporary shards, name-ordered
 * listing, and a sweep that deletes only one slug's temporary shards. The filesystem tests pass a
 * scratch directory as the root, build ".zoekt" under it with one-byte files, and compare the full
 * paths returned.
 */
#include "kolvex/repoctl/pipeline/zoekt.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "kolvex/core/fs.h"

namespace kolvex::pipeline {
namespace {

namespace fs = std::filesystem;

// The repository path containing a space must come back as a single argument.
TEST(ZoektCommand, SixArgumentsInOrder) {
  EXPECT_EQ(detail::zoekt_index_cmd("/data/.zoekt", "/src/my repo"),
            (Command{"zoekt-git-index", "-index", "/data/.zoekt", "-incremental=false", "-submodules=false",
                     "/src/my repo"}));
}

TEST(ZoektCount, FirstCountLineAnywhere) {
  struct Case {
    std::string output;
    std::optional<std::uint64_t> count;
  };
  // The cases cover a count inside a timestamped log line and the first of two counts winning.
  // They also cover no digits, a word instead of digits, a missing "total", and an earlier broken
  // line that must not stop the search.
  const std::vector<Case> cases = {
      {"2026/01/01 12:00 attempting to index 12 total files (shards)\n", 12},
      {"attempting to index 1234 total files", 1234},
      {"attempting to index 3 total files\nattempting to index 9 total files\n", 3},
      {"", std::nullopt},
      {"attempting to index  total files", std::nullopt},
      {"attempting to index many total files", std::nullopt},
      {"attempting to index 7 files", std::nullopt},
      {"attempting to index x\nattempting to index 5 total files", 5},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::parse_indexed_file_count(c.output), c.count) << c.output;
}

TEST(ZoektCount, ShortfallWarnsOnlyWhenFewerFilesWereIndexed) {
  struct Case {
    std::int64_t expected;
    std::string output;
    std::optional<std::string> warning;
  };
  // An equal count, a higher count, no count, and zero of zero all give no warning; only 11 of 12
  // produces the full line.
  const std::vector<Case> cases = {
      {12, "attempting to index 12 total files", std::nullopt},
      {12, "attempting to index 13 total files", std::nullopt},
      {12, "no count here", std::nullopt},
      {0, "attempting to index 0 total files", std::nullopt},
      {12, "attempting to index 11 total files",
       "warning: api indexed 11 of 12 git-tracked files — searchCode results will be incomplete. Large files "
       "(>2MB) and binaries are skipped by design; a larger gap suggests a problem."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::coverage_shortfall_warning("api", c.expected, c.output), c.warning) << c.output;
  }
}

TEST(ZoektShards, SlugIsMatchedLiterally) {
  struct Case {
    const char* name;
    bool shard;
    bool tmp;
  };
  // Each name is checked against both predicates, and no case is both. Longer slugs, "_v" followed
  // by a non-digit, and text after ".tmp" match neither.
  const std::vector<Case> cases = {
      {"api_v16.00000.zoekt", true, false},
      {"api_v16.00000.zoekt.123456.tmp", false, true},
      {"api_v16.00001.zoekt.tmp", false, true},
      {"api-gateway_v16.00000.zoekt", false, false},
      {"api-gateway_v16.00000.zoekt.1.tmp", false, false},
      {"api_v2_v16.00000.zoekt", false, false},
      {"api_v2_v16.00000.zoekt.9.tmp", false, false},
      {"api_vx.00000.zoekt", false, false},
      {"api_v.zoekt", false, false},
      {"apix_v16.00000.zoekt", false, false},
      {"api_v16.00000.zoekt.tmp.bak", false, false},
      {"api_v16.00000.tmp", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_zoekt_shard_of("api", c.name), c.shard) << c.name;
    EXPECT_EQ(is_zoekt_tmp_shard_of("api", c.name), c.tmp) << c.name;
  }
  // Glob characters in a slug are plain text.
  EXPECT_FALSE(is_zoekt_shard_of("a*", "abc_v16.00000.zoekt"));
  EXPECT_TRUE(is_zoekt_shard_of("a*", "a*_v16.00000.zoekt"));
}

TEST(ZoektSweep, DeletesOnlyThisSlugsTemporaryShards) {
  core::ScratchDir scratch = core::ScratchDir::create("pipeline-zoekt-");
  fs::path zoekt = scratch.path() / ".zoekt";
  // With no ".zoekt" yet, the sweep returns nothing and does not create the directory.
  EXPECT_TRUE(detail::sweep_zoekt_tmp_orphans("api", scratch.path()).empty());
  EXPECT_FALSE(fs::exists(zoekt));

  fs::create_directories(zoekt);
  // The names are written out of name order, so the expected result also checks the sort.
  for (const char* name : {"api_v16.00001.zoekt.b.tmp", "api_v16.00000.zoekt.a.tmp", "api_v16.00000.zoekt",
                           "api-gateway_v16.00000.zoekt.c.tmp", "api_v2_v16.00000.zoekt.d.tmp"}) {
    core::write_file(zoekt / name, "x");
  }
  // Only the two "api" temporary names are deleted, "a" before "b".
  EXPECT_EQ(detail::sweep_zoekt_tmp_orphans("api", scratch.path()),
            (std::vector<fs::path>{zoekt / "api_v16.00000.zoekt.a.tmp", zoekt / "api_v16.00001.zoekt.b.tmp"}));
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(zoekt)) left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  // The completed shard and the other slugs' temporary shards survive the sweep.
  EXPECT_EQ(left, (std::vector<std::string>{"api-gateway_v16.00000.zoekt.c.tmp", "api_v16.00000.zoekt",
                                            "api_v2_v16.00000.zoekt.d.tmp"}));
}

// A slug's shards, in name order; none where there is no Zoekt directory or
// nothing can be (a file in its place, or below one).
TEST(ZoektShards, AreListedInNameOrderAndNoDirectoryHoldsNone) {
  core::ScratchDir scratch = core::ScratchDir::create("pipeline-zoekt-");
  // The Zoekt directory sits directly under the given root.
  const fs::path zoekt = zoekt_dir(scratch.path());
  EXPECT_EQ(zoekt, scratch.path() / ".zoekt");
  EXPECT_TRUE(zoekt_shards_of("api", scratch.path()).empty());

  fs::create_directories(zoekt);
  // A temporary shard and other slugs' shards are mixed in, and the listing must leave them out.
  for (const char* name : {"api_v16.00001.zoekt", "api_v16.00000.zoekt", "api_v16.00000.zoekt.a.tmp",
                           "api-gateway_v16.00000.zoekt", "api_v2_v16.00000.zoekt"}) {
    core::write_file(zoekt / name, "x");
  }
  EXPECT_EQ(zoekt_shards_of("api", scratch.path()),
            (std::vector<fs::path>{zoekt / "api_v16.00000.zoekt", zoekt / "api_v16.00001.zoekt"}));

  fs::remove_all(zoekt);
  // A regular file takes the directory's place; it is not a directory, so the listing gives
  // nothing.
  core::write_file(zoekt, "");
  EXPECT_TRUE(zoekt_shards_of("api", scratch.path()).empty());
  // A root below that file cannot exist either, and both the listing and the sweep give an empty
  // list instead of raising.
  EXPECT_TRUE(zoekt_shards_of("api", zoekt / "data").empty());
  EXPECT_TRUE(detail::sweep_zoekt_tmp_orphans("api", zoekt / "data").empty());
}

TEST(ZoektSweep, AnUndeletableEntryIsSkippedAndTheRestDeleted) {
  core::ScratchDir scratch = core::ScratchDir::create("pipeline-zoekt-");
  fs::path zoekt = scratch.path() / ".zoekt";
  // A directory with the temporary name cannot be unlinked.
  fs::create_directories(zoekt / "api_v16.00000.zoekt.a.tmp");
  core::write_file(zoekt / "api_v16.00001.zoekt.b.tmp", "x");
  // The directory named like a temporary shard is skipped, while the file beside it is still
  // deleted and is the only one reported.
  EXPECT_EQ(detail::sweep_zoekt_tmp_orphans("api", scratch.path()),
            (std::vector<fs::path>{zoekt / "api_v16.00001.zoekt.b.tmp"}));
  // The skipped entry is still there after the sweep.
  EXPECT_TRUE(fs::is_directory(zoekt / "api_v16.00000.zoekt.a.tmp"));
}

}  // namespace
}  // namespace kolvex::pipeline
