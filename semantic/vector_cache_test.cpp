// The cache of searched tables' vectors, seen through search: later searches of
// a table version answer from memory, a table replaced or dropped is never
// answered from its old vectors, the bounds hold, and a table the cache cannot
// keep is searched as without it. Every answer is compared with the search
// without the cache (whose exactness vector_screen_test.cpp shows).
#include "kolvex/semantic/vector_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "kolvex/core/fs.h"
#include "kolvex/core/sqlite.h"
#include "kolvex/semantic/testing.h"
#include "kolvex/semantic/vector_table.h"
#include "kolvex/testkit/process_probe.h"

namespace kolvex::semantic {
namespace {
namespace fs = std::filesystem;

using Stats = VectorCache::Stats;

Vector random_vector(std::mt19937& random, std::size_t dimensions) {
  std::normal_distribution<float> normal;
  Vector vector(dimensions);
  for (float& x : vector) x = normal(random);
  return vector;
}

std::vector<Row> random_rows(std::mt19937& random, std::size_t count, std::size_t dimensions) {
  std::vector<Row> rows;
  for (std::size_t i = 0; i < count; ++i) {
    Row row;
    row.set("id", "r" + std::to_string(i));
    row.set("vector", random_vector(random, dimensions));
    rows.push_back(std::move(row));
  }
  return rows;
}

// The answer of the search without the cache.
std::vector<Row> uncached_search(const VectorDatabase& db, std::string_view table, const Vector& query,
                                 std::int64_t limit) {
  testing::FreshVectorCache none({.max_bytes = 0});
  return db.open_table(table).search(query, limit);
}

bool same_counts(const Stats& a, const Stats& b) {
  return a.tables == b.tables && a.bytes == b.bytes && a.hits == b.hits && a.builds == b.builds;
}

std::string counts(const Stats& stats) {
  return "tables " + std::to_string(stats.tables) + ", bytes " + std::to_string(stats.bytes) + ", hits " +
         std::to_string(stats.hits) + ", builds " + std::to_string(stats.builds);
}

#define EXPECT_COUNTS(expected) EXPECT_PRED2(same_counts, testing::vector_cache_stats(), expected) \
  << counts(testing::vector_cache_stats())

// Open descriptors of this process whose file is `path`, removed.
int descriptors_of_removed(const fs::path& path) {
  const std::vector<fs::path> held = testkit::deleted_files_held(path.parent_path());
  return static_cast<int>(std::count(held.begin(), held.end(), path));
}

// Writes a new version of the table's data file, changed by `sql`, and renames
// it into place, as a writer of the store would.
void rewrite_data_file(const fs::path& data, const std::string& sql) {
  const fs::path copy = data.parent_path() / ".tmp-rewrite.sqlite";
  fs::copy_file(data, copy);
  {
    core::Connection connection = core::Connection::open(copy);
    connection.exec(sql);
  }
  fs::rename(copy, data);
}

class VectorCacheTest : public ::testing::Test {
 protected:
  core::ScratchDir scratch = core::ScratchDir::create("vector-cache-test-");
  VectorDatabase db = VectorDatabase::connect(scratch.path());
  std::mt19937 random{5};

  fs::path data_file(std::string_view table) { return db.table_path(table) / "table.sqlite"; }
};

TEST_F(VectorCacheTest, LaterSearchesOfATableVersionAnswerFromTheVectorsTheFirstKept) {
  db.create_table("t", random_rows(random, 40, 16));
  const Vector first_query = random_vector(random, 16);
  const Vector second_query = random_vector(random, 16);
  const std::vector<Row> first_expected = uncached_search(db, "t", first_query, 5);
  const std::vector<Row> second_expected = uncached_search(db, "t", second_query, 7);

  testing::FreshVectorCache cache;
  VectorTable table = db.open_table("t");
  EXPECT_EQ(table.search(first_query, 5), first_expected);
  const std::size_t bytes = PackedVectors::bytes_for(40, 16);
  EXPECT_COUNTS((Stats{.tables = 1, .bytes = bytes, .hits = 0, .builds = 1}));
  EXPECT_EQ(table.search(second_query, 7), second_expected);
  EXPECT_EQ(db.open_table("t").search(first_query, 5), first_expected);  // another opening of the same version
  EXPECT_COUNTS((Stats{.tables = 1, .bytes = bytes, .hits = 2, .builds = 1}));
  EXPECT_TRUE(table.search(first_query, 0).empty());
  EXPECT_EQ(table.to_rows().size(), 40u);
}

// Each version of the table has the same rows, columns and file size; the row
// holding the query's direction moves from version to version. Every version's
// data file is given the first one's modification time, as a file system with
// coarse timestamps may, and freed inode numbers are soon handed out again: the
// key of a later version may equal an earlier one's unless the earlier entry
// keeps its file, and its number, in use.
TEST_F(VectorCacheTest, ATableReplacedUnderItsPathIsNeverAnsweredFromAnEarlierVersion) {
  constexpr std::size_t ROWS = 8;
  auto version_rows = [](std::size_t version) {
    std::vector<Row> rows;
    for (std::size_t i = 0; i < ROWS; ++i) {
      Vector vector(ROWS, 0.0f);
      vector[(i + version) % ROWS] = 1.0f;
      Row row;
      row.set("id", "r" + std::to_string(i));
      row.set("vector", std::move(vector));
      rows.push_back(std::move(row));
    }
    return rows;
  };
  auto nearest_of = [](std::size_t version) { return "r" + std::to_string((ROWS - version % ROWS) % ROWS); };
  Vector query(ROWS, 0.0f);
  query[0] = 1.0f;

  testing::FreshVectorCache cache;
  struct timespec first_mtime {};
  std::optional<VectorTable> previous;
  std::size_t previous_version = 0;
  for (std::size_t version = 0; version < 24; ++version) {
    SCOPED_TRACE("version " + std::to_string(version));
    db.create_table("t", version_rows(version));
    struct stat info {};
    ASSERT_EQ(::stat(data_file("t").c_str(), &info), 0);
    if (version == 0) first_mtime = info.st_mtim;
    const struct timespec times[2] = {first_mtime, first_mtime};
    ASSERT_EQ(::utimensat(AT_FDCWD, data_file("t").c_str(), times, 0), 0);

    // A table opened before the replacement still answers from its version.
    if (previous) {
      const std::vector<Row> found = previous->search(query, 1);
      ASSERT_EQ(found.size(), 1u);
      EXPECT_EQ(text_column(found[0], "id"), nearest_of(previous_version));
      previous.reset();
    }
    // Some versions are never searched, so that an entry may outlive several.
    if (version % 3 == 1) continue;
    previous = db.open_table("t");
    previous_version = version;
    for (int search = 0; search < 2; ++search) {
      const std::vector<Row> found = previous->search(query, 2);
      ASSERT_EQ(found.size(), 2u);
      EXPECT_EQ(text_column(found[0], "id"), nearest_of(version));
      EXPECT_EQ(std::get<double>(found[0].columns.back().second), 0.0);
      EXPECT_EQ(std::get<double>(found[1].columns.back().second), 1.0);
    }
  }
  // Only the current version's vectors are kept.
  EXPECT_EQ(testing::vector_cache_stats().tables, 1u);
}

TEST_F(VectorCacheTest, ADroppedTablesVectorsAndFileAreReleasedByTheNextSearchThatMisses) {
  db.create_table("t", random_rows(random, 30, 8));
  db.create_table("u", random_rows(random, 20, 8));
  const Vector query = random_vector(random, 8);
  const std::vector<Row> expected_t = uncached_search(db, "t", query, 4);
  const std::vector<Row> expected_u = uncached_search(db, "u", query, 4);

  testing::FreshVectorCache cache;
  const fs::path dropped = fs::canonical(data_file("t"));
  {
    VectorTable opened = db.open_table("t");
    EXPECT_EQ(opened.search(query, 4), expected_t);
    db.drop_table("t");
    EXPECT_EQ(opened.search(query, 4), expected_t);  // still its version
    EXPECT_THROW(db.open_table("t"), core::ValueError);
  }
  EXPECT_EQ(descriptors_of_removed(dropped), 1);  // the cache's entry
  EXPECT_EQ(testing::vector_cache_stats().tables, 1u);
  EXPECT_EQ(db.open_table("u").search(query, 4), expected_u);
  EXPECT_COUNTS((Stats{.tables = 1, .bytes = PackedVectors::bytes_for(20, 8), .hits = 0, .builds = 2}));
  EXPECT_EQ(descriptors_of_removed(dropped), 0);
}

// A server keeps searching the tables it has cached while others are removed
// (forgotten, or replaced by a later run): the entries of the removed ones go,
// and their files are closed, at the next search, which here always hits.
TEST_F(VectorCacheTest, RemovedTablesFilesAreClosedByTheNextSearchEvenWhenItHits) {
  const Vector query = random_vector(random, 8);
  const std::vector<std::string> names = {"a", "b", "c", "d", "e"};
  std::map<std::string, std::vector<Row>> expected;
  std::map<std::string, fs::path> files;
  for (const std::string& name : names) {
    db.create_table(name, random_rows(random, 10, 8));
    expected[name] = uncached_search(db, name, query, 3);
    files[name] = fs::canonical(data_file(name));
  }
  const std::size_t bytes = PackedVectors::bytes_for(10, 8);

  testing::FreshVectorCache cache;
  for (const std::string& name : names) EXPECT_EQ(db.open_table(name).search(query, 3), expected[name]);
  EXPECT_COUNTS((Stats{.tables = 5, .bytes = 5 * bytes, .hits = 0, .builds = 5}));
  db.drop_table("b");
  db.drop_table("d");
  db.create_table("e", random_rows(random, 10, 8));  // replaced under its name
  for (const char* name : {"b", "d", "e"}) EXPECT_EQ(descriptors_of_removed(files[name]), 1) << name;

  EXPECT_EQ(db.open_table("a").search(query, 3), expected["a"]);
  EXPECT_COUNTS((Stats{.tables = 2, .bytes = 2 * bytes, .hits = 1, .builds = 5}));
  for (const char* name : {"b", "d", "e"}) EXPECT_EQ(descriptors_of_removed(files[name]), 0) << name;
  EXPECT_EQ(db.open_table("c").search(query, 3), expected["c"]);
  EXPECT_COUNTS((Stats{.tables = 2, .bytes = 2 * bytes, .hits = 2, .builds = 5}));
}

// Three tables of one size, searched in the same order under a bound of bytes
// and under a bound of tables that both leave room for two.
TEST_F(VectorCacheTest, TheLeastRecentlyUsedTablesAreEvictedToStayWithinEitherBound) {
  const Vector query = random_vector(random, 12);
  std::map<std::string, std::vector<Row>> expected;
  for (const char* name : {"a", "b", "c"}) {
    db.create_table(name, random_rows(random, 25, 12));
    expected[name] = uncached_search(db, name, query, 3);
  }
  const std::size_t bytes = PackedVectors::bytes_for(25, 12);
  struct Case {
    const char* what;
    testing::VectorCacheLimits limits;
  };
  for (const Case& c : {Case{"bytes", {.max_bytes = bytes * 5 / 2}},
                        Case{"tables", {.max_bytes = VECTOR_CACHE_MAX_BYTES, .max_tables = 2}}}) {
    SCOPED_TRACE(c.what);
    testing::FreshVectorCache cache(c.limits);
    struct Step {
      const char* table;
      Stats after;
    };
    const std::vector<Step> steps = {
        {"a", {.tables = 1, .bytes = bytes, .hits = 0, .builds = 1}},
        {"b", {.tables = 2, .bytes = 2 * bytes, .hits = 0, .builds = 2}},
        {"a", {.tables = 2, .bytes = 2 * bytes, .hits = 1, .builds = 2}},  // b is now the oldest
        {"c", {.tables = 2, .bytes = 2 * bytes, .hits = 1, .builds = 3}},  // evicts b
        {"a", {.tables = 2, .bytes = 2 * bytes, .hits = 2, .builds = 3}},
        {"c", {.tables = 2, .bytes = 2 * bytes, .hits = 3, .builds = 3}},
        {"b", {.tables = 2, .bytes = 2 * bytes, .hits = 3, .builds = 4}},  // evicts a
        {"a", {.tables = 2, .bytes = 2 * bytes, .hits = 3, .builds = 5}},  // evicts c
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      EXPECT_EQ(db.open_table(steps[i].table).search(query, 3), expected[steps[i].table]);
      EXPECT_COUNTS(steps[i].after);
    }
  }
}

TEST_F(VectorCacheTest, ATableLargerThanTheBoundIsSearchedWithoutKeepingIt) {
  db.create_table("t", random_rows(random, 50, 10));
  const Vector query = random_vector(random, 10);
  const std::vector<Row> expected = uncached_search(db, "t", query, 6);
  const std::size_t bytes = PackedVectors::bytes_for(50, 10);
  for (std::size_t bound : {bytes - 1, bytes}) {
    SCOPED_TRACE("bound " + std::to_string(bound));
    testing::FreshVectorCache cache({.max_bytes = bound});
    for (int search = 0; search < 2; ++search) EXPECT_EQ(db.open_table("t").search(query, 6), expected);
    const bool kept = bound >= bytes;
    EXPECT_COUNTS((Stats{.tables = kept ? 1u : 0u, .bytes = kept ? bytes : 0u, .hits = kept ? 1u : 0u,
                         .builds = kept ? 1u : 0u}));
  }
}

// A data file whose rows are not numbered 0, 1, 2, ... in stored order (not
// one this store writes) is still searched right, and its vectors are not kept.
// The large table is read in three parts by its first search.
TEST_F(VectorCacheTest, ATableWhoseRowIdsAreOutOfPlaceIsSearchedRightAndNotKept) {
  struct Shape {
    std::size_t rows;
    std::size_t dimensions;
  };
  struct Change {
    const char* what;
    const char* sql;
  };
  const std::vector<Change> changes = {
      {"the first row missing", "DELETE FROM rows WHERE row_id = 0"},
      {"a row missing from the first part", "DELETE FROM rows WHERE row_id = 3"},
      {"a row missing from the middle", "DELETE FROM rows WHERE row_id = (SELECT max(row_id) FROM rows) / 2"},
      {"a row missing from the end", "DELETE FROM rows WHERE row_id = (SELECT max(row_id) FROM rows) - 3"},
  };
  for (const Shape shape : {Shape{60, 8}, Shape{8500, 384}}) {
    std::vector<Row> rows = random_rows(random, shape.rows, shape.dimensions);
    const Vector query = random_vector(random, shape.dimensions);
    for (const Change& change : changes) {
      SCOPED_TRACE(std::to_string(shape.rows) + " rows, " + change.what);
      db.create_table("t", rows);
      rewrite_data_file(data_file("t"), change.sql);
      const std::vector<Row> expected = uncached_search(db, "t", query, 5);
      ASSERT_EQ(expected.size(), 5u);
      testing::FreshVectorCache cache;
      for (int search = 0; search < 2; ++search) EXPECT_EQ(db.open_table("t").search(query, 5), expected);
      EXPECT_COUNTS((Stats{.tables = 0, .bytes = 0, .hits = 0, .builds = 0}));
    }
  }
}

}  // namespace
}  // namespace kolvex::semantic
