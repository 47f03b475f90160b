// Many threads searching tables at once through the process-wide cache of
// vectors: all of them one table whose vectors are not kept yet (one first
// search keeps them, the others meanwhile read the table or use what it kept),
// and several tables under a bound that holds only some of them, so that finds,
// builds, stores and evictions interleave. Every answer equals the search
// without the cache. Part of the concurrency test binary, which also runs under
// ThreadSanitizer.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "kolvex/core/fs.h"
#include "kolvex/semantic/testing.h"
#include "kolvex/semantic/vector_table.h"
#include "kolvex/testkit/concurrent_rounds.h"

namespace kolvex::semantic {
namespace {

constexpr int THREADS = 8;
constexpr int ROUNDS = 3;

Vector random_vector(std::mt19937& random, std::size_t dimensions) {
  std::normal_distribution<float> normal;
  Vector vector(dimensions);
  for (float& x : vector) x = normal(random);
  return vector;
}

struct Table {
  std::string name;
  std::size_t rows;
  std::size_t dimensions;
  Vector query;
  std::vector<Row> expected;  // the answer without the cache
};

class VectorCacheConcurrencyTest : public ::testing::Test {
 protected:
  core::ScratchDir scratch = core::ScratchDir::create("vector-cache-threads-");
  VectorDatabase db = VectorDatabase::connect(scratch.path());
  std::mt19937 random{9};

  // Writes a table of random rows and finds its answer without the cache.
  Table make_table(std::string name, std::size_t rows, std::size_t dimensions) {
    std::vector<Row> stored;
    for (std::size_t i = 0; i < rows; ++i) {
      Row row;
      row.set("id", name + "-" + std::to_string(i));
      row.set("vector", random_vector(random, dimensions));
      stored.push_back(std::move(row));
    }
    db.create_table(name, stored);
    Table table{std::move(name), rows, dimensions, random_vector(random, dimensions), {}};
    testing::FreshVectorCache none({.max_bytes = 0});
    table.expected = db.open_table(table.name).search(table.query, 10);
    return table;
  }

  bool answers_right(const Table& table) { return db.open_table(table.name).search(table.query, 10) == table.expected; }
};

// Large enough to be read in two parts by the first search.
constexpr std::size_t LARGE_ROWS = 5600;
constexpr std::size_t LARGE_DIMENSIONS = 384;

TEST_F(VectorCacheConcurrencyTest, ThreadsSearchingOneTableKeepItsVectorsOnce) {
  const Table table = make_table("large", LARGE_ROWS, LARGE_DIMENSIONS);
  testing::FreshVectorCache cache;
  const testkit::RoundCounts counts = testkit::run_concurrent_rounds(
      {.threads = THREADS, .rounds = ROUNDS, .items = 1},
      [&](const testkit::RoundStep&) { return answers_right(table); });
  EXPECT_EQ(counts.wrong, 0);
  EXPECT_EQ(counts.failed, 0);
  const VectorCache::Stats stats = testing::vector_cache_stats();
  EXPECT_EQ(stats.builds, 1u);
  EXPECT_EQ(stats.tables, 1u);
}

TEST_F(VectorCacheConcurrencyTest, ThreadsSearchingSeveralTablesUnderATightBoundAnswerRight) {
  std::vector<Table> tables = {make_table("large", LARGE_ROWS, LARGE_DIMENSIONS)};
  for (std::size_t i = 0; i < 5; ++i) tables.push_back(make_table("small" + std::to_string(i), 40 + 30 * i, 8 + 5 * i));
  // Room for the large table and about one small one, or for all small ones.
  const std::size_t bound =
      PackedVectors::bytes_for(LARGE_ROWS, LARGE_DIMENSIONS) + PackedVectors::bytes_for(200, 28);
  testing::FreshVectorCache cache({.max_bytes = bound});
  const testkit::RoundCounts counts = testkit::run_concurrent_rounds(
      {.threads = THREADS, .rounds = ROUNDS, .items = tables.size(), .stride = 2},
      [&](const testkit::RoundStep& step) { return answers_right(tables[step.item]); });
  EXPECT_EQ(counts.wrong, 0);
  EXPECT_EQ(counts.failed, 0);
  const VectorCache::Stats stats = testing::vector_cache_stats();
  EXPECT_LE(stats.bytes, bound);
  EXPECT_GT(stats.builds, stats.tables);  // some were evicted and kept again
}

}  // namespace
}  // namespace kolvex::semantic
