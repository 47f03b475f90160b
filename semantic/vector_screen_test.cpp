#include "kolvex/semantic/vector_screen.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "kolvex/core/error.h"
#include "kolvex/core/fs.h"
#include "kolvex/semantic/testing.h"
#include "kolvex/semantic/vector_table.h"

namespace kolvex::semantic {
namespace {

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float INF = std::numeric_limits<float>::infinity();

// The distance as search has always computed it: the dot product and the
// squared norm summed in double over eight lanes, the lane totals in lane order,
// then the dimensions past the last whole eight; 1 - dot / (|q| |b|), and 1 for a
// zero query or a zero vector.
double exact_distance(const Vector& query, const Vector& stored) {
  double query_norm = 0.0;
  for (float x : query) query_norm += static_cast<double>(x) * x;
  query_norm = std::sqrt(query_norm);
  constexpr std::size_t LANES = 8;
  double dot[LANES] = {};
  double norm[LANES] = {};
  const std::size_t n = stored.size();
  std::size_t d = 0;
  for (; d + LANES <= n; d += LANES) {
    for (std::size_t lane = 0; lane < LANES; ++lane) {
      dot[lane] += static_cast<double>(query[d + lane]) * stored[d + lane];
      norm[lane] += static_cast<double>(stored[d + lane]) * stored[d + lane];
    }
  }
  double dot_sum = 0.0;
  double norm_sum = 0.0;
  for (std::size_t lane = 0; lane < LANES; ++lane) {
    dot_sum += dot[lane];
    norm_sum += norm[lane];
  }
  for (; d < n; ++d) {
    dot_sum += static_cast<double>(query[d]) * stored[d];
    norm_sum += static_cast<double>(stored[d]) * stored[d];
  }
  const double stored_norm = std::sqrt(norm_sum);
  return (query_norm == 0.0 || stored_norm == 0.0) ? 1.0 : 1.0 - dot_sum / (query_norm * stored_norm);
}

// What a search by float sums alone would compute: the kernel's sums, the same
// formula in single precision.
double float_distance(ScreenWidth width, const Vector& query, const Vector& stored) {
  const float query_squared = screen_sums(width, query.data(), reinterpret_cast<const char*>(query.data()),
                                          query.size()).norm;
  const ScreenSums sums =
      screen_sums(width, query.data(), reinterpret_cast<const char*>(stored.data()), stored.size());
  if (query_squared == 0.0f || sums.norm == 0.0f) return 1.0;
  return 1.0f - sums.dot / (std::sqrt(query_squared) * std::sqrt(sums.norm));
}

// The first `limit` positions by distance, NaN after every number, equal
// distances in stored order.
template <typename Distance>
std::vector<std::size_t> ranking(const std::vector<Vector>& rows, std::int64_t limit, Distance distance) {
  std::vector<double> keys;
  for (const Vector& row : rows) {
    const double d = distance(row);
    keys.push_back(std::isnan(d) ? std::numeric_limits<double>::infinity() : d);
  }
  std::vector<std::size_t> order(rows.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  order.resize(static_cast<std::size_t>(std::clamp<std::int64_t>(limit, 0, static_cast<std::int64_t>(rows.size()))));
  return order;
}

// Equal as stored bits, or both NaN.
bool same_double(double a, double b) {
  return (std::isnan(a) && std::isnan(b)) || std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

Vector random_vector(std::mt19937& random, std::size_t dimensions, float scale = 1.0f) {
  std::normal_distribution<float> normal;
  Vector vector(dimensions);
  for (float& x : vector) x = normal(random) * scale;
  return vector;
}

// `vector` with its element `d` moved `steps` floats up or down.
Vector nudged(Vector vector, std::size_t d, int steps) {
  for (int i = 0; i < std::abs(steps); ++i) vector[d] = std::nextafter(vector[d], steps > 0 ? INF : -INF);
  return vector;
}

std::vector<Row> table_rows(const std::vector<Vector>& vectors) {
  std::vector<Row> rows;
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    Row row;
    row.set("id", "r" + std::to_string(i));
    row.set("vector", vectors[i]);
    rows.push_back(std::move(row));
  }
  return rows;
}

TEST(VectorScreen, EveryKernelThisCpuRunsSumsWithinItsBoundAtAnyAlignmentAndLength) {
  std::mt19937 random(7);
  const std::vector<ScreenWidth> widths = runnable_screen_widths();
  ASSERT_EQ(widths.front(), ScreenWidth::portable);
  for (ScreenWidth width : widths) {
    for (std::size_t n : {1, 3, 7, 8, 15, 16, 17, 31, 32, 33, 63, 64, 65, 100, 127, 384, 1000, 1024, 1031}) {
      // Ordinary vectors, and vectors whose terms cancel (large alternating
      // elements with small ones between them).
      Vector cancelling(n);
      for (std::size_t d = 0; d < n; ++d) cancelling[d] = (d % 3 == 2) ? 1.0f : (d % 2 ? -1.0f : 1.0f) * 0x1p20f;
      for (const Vector& stored : {random_vector(random, n), random_vector(random, n, 1e-3f), cancelling}) {
        SCOPED_TRACE(std::string(screen_width_name(width)) + " n=" + std::to_string(n));
        const Vector query = random_vector(random, n);
        // Past one byte of a buffer: the kernels may meet any alignment in a blob.
        std::vector<char> bytes(n * sizeof(float) + 1);
        std::memcpy(bytes.data() + 1, stored.data(), n * sizeof(float));
        const ScreenSums sums = screen_sums(width, query.data(), bytes.data() + 1, n);
        long double dot = 0, norm = 0, dot_terms = 0;
        for (std::size_t d = 0; d < n; ++d) {
          dot += static_cast<long double>(query[d]) * stored[d];
          dot_terms += std::fabs(static_cast<long double>(query[d]) * stored[d]);
          norm += static_cast<long double>(stored[d]) * stored[d];
        }
        const long double bound = screen_sum_error(n);
        EXPECT_LE(std::fabs(sums.dot - dot), bound * dot_terms);
        EXPECT_LE(std::fabs(sums.norm - norm), bound * norm);
        // Each sum alone is that of the pair, bit for bit.
        EXPECT_EQ(std::bit_cast<std::uint32_t>(screen_dot(width, query.data(), bytes.data() + 1, n)),
                  std::bit_cast<std::uint32_t>(sums.dot));
        EXPECT_EQ(std::bit_cast<std::uint32_t>(screen_norm(width, bytes.data() + 1, n)),
                  std::bit_cast<std::uint32_t>(sums.norm));
      }
    }
  }
}

TEST(VectorScreen, TheSearchScreensWithTheWidestKernelUnlessATestForcesOne) {
  const Vector query = {1, 0};
  EXPECT_EQ(VectorScreen(query, 1.0).width(), runnable_screen_widths().back());
  for (ScreenWidth width : runnable_screen_widths()) {
    testing::ScreenWidthForced forced(width);
    EXPECT_EQ(VectorScreen(query, 1.0).width(), width);
  }
  EXPECT_EQ(VectorScreen(query, 1.0).width(), runnable_screen_widths().back());
}

// The floor is never above the exact distance; it bounds ordinary vectors
// closely enough to pass over them, and gives up on the vectors and queries
// whose float sums are no bound.
TEST(VectorScreen, FloorsStayAtOrBelowTheExactDistance) {
  constexpr double UNBOUNDED = -std::numeric_limits<double>::infinity();
  std::mt19937 random(11);
  for (ScreenWidth width : runnable_screen_widths()) {
    testing::ScreenWidthForced forced(width);
    for (std::size_t n : {2, 5, 16, 37, 384, 1024}) {
      SCOPED_TRACE(std::string(screen_width_name(width)) + " n=" + std::to_string(n));
      const Vector query = random_vector(random, n);
      double query_norm = 0.0;
      for (float x : query) query_norm += static_cast<double>(x) * x;
      const VectorScreen screen(query, std::sqrt(query_norm));
      // The floor from the sums, checked to equal the floor from the kept norm
      // of this width, and to be no higher than it with the norm of any width.
      auto floor = [&](const Vector& stored) {
        const char* bytes = reinterpret_cast<const char*>(stored.data());
        const double from_sums = screen.distance_floor(bytes);
        EXPECT_TRUE(same_double(screen.distance_floor(bytes, screen.squared_norm(bytes)), from_sums));
        double highest = from_sums;
        for (ScreenWidth other : runnable_screen_widths()) {
          highest = std::max(highest, screen.distance_floor(bytes, screen_norm(other, bytes, stored.size())));
        }
        return highest;
      };

      for (int i = 0; i < 200; ++i) {
        Vector stored = i % 2 ? random_vector(random, n) : nudged(query, static_cast<std::size_t>(i) % n, i % 7 - 3);
        if (i % 5 == 0) stored = random_vector(random, n, 1e12f);
        if (i % 5 == 1) stored = random_vector(random, n, 1e-6f);
        const double exact = exact_distance(query, stored);
        EXPECT_LE(floor(stored), exact) << i;
        EXPECT_GT(floor(stored), exact - 1e-3) << i;  // close enough to pass rows over
      }
      Vector tiny(n, 1e-30f), huge(n, 1e30f), zero(n, 0.0f), not_a_number = query, infinite = query;
      not_a_number[n / 2] = NaN;
      infinite[n - 1] = -INF;
      for (const Vector& stored : {tiny, huge, zero, not_a_number, infinite}) EXPECT_EQ(floor(stored), UNBOUNDED);
    }
    for (const Vector& query : {Vector{0, 0, 0}, Vector{NaN, 1, 0}, Vector{1e30f, 0, 0}, Vector{1e-30f, 0, 0}}) {
      const VectorScreen screen(query, 1.0);
      const Vector stored = {1, 2, 3};
      EXPECT_EQ(screen.distance_floor(reinterpret_cast<const char*>(stored.data())), UNBOUNDED);
    }
  }
}

struct SearchCase {
  const char* what;
  Vector query;
  std::vector<Vector> rows;
  std::vector<std::int64_t> limits;
  bool float_misorders;  // a search by float sums alone ranks these rows otherwise
};

std::vector<SearchCase> search_cases() {
  std::vector<SearchCase> cases;
  const float s = 0x1p24f;
  cases.push_back({"terms that cancel below float precision (float sees a tie, stored order puts the other first)",
                   {1, 1, 1},
                   {{1, -1, 0}, {s, 1, -s}, {0, 0, 1}},
                   {1, 2, 3},
                   true});
  cases.push_back({"squares that overflow float",
                   {1, 1},
                   {{1, 0}, {1e30f, 1e30f}, {0, 1}, {-1, 0}},
                   {1, 4},
                   true});
  cases.push_back({"squares that underflow float",
                   {1, 1},
                   {{1, 0}, {1e-30f, 1e-30f}, {0, 1}, {3e-30f, -1e-30f}},
                   {1, 4},
                   true});
  cases.push_back({"subnormal elements",
                   {1, 2, 3},
                   {{1, 0, 0}, {1e-40f, 2e-40f, 3e-40f}, {0, 0, 1}, {-1e-44f, 0, 0}},
                   {1, 2, 4},
                   true});

  std::mt19937 random(3);
  {
    // One vector and copies of it a few floats away: distances that differ in
    // the last digits of a double, far inside what float sums can tell apart.
    const Vector base = random_vector(random, 17);
    SearchCase near{"near ties at the cut", random_vector(random, 17), {}, {1, 5, 20, 39, 40, 41}, false};
    for (int i = 0; i < 40; ++i) near.rows.push_back(nudged(base, static_cast<std::size_t>(i * 7) % 17, i % 9 - 4));
    near.query = nudged(base, 3, 50);
    cases.push_back(std::move(near));
  }
  {
    // Equal distances on both sides of the cut: stored order decides. Scaling
    // by powers of two keeps every double distance exactly equal.
    const Vector v = random_vector(random, 9);
    Vector doubled = v, halved = v;
    for (float& x : doubled) x *= 2;
    for (float& x : halved) x /= 2;
    SearchCase ties{"equal distances across the cut", random_vector(random, 9), {}, {1, 3, 6, 7, 12, 13}, false};
    ties.query = nudged(v, 0, 1000);
    for (int i = 0; i < 12; ++i) {
      ties.rows.push_back(i % 3 == 0 ? v : (i % 3 == 1 ? doubled : halved));
      if (i % 4 == 0) ties.rows.push_back(random_vector(random, 9));
    }
    cases.push_back(std::move(ties));
  }
  cases.push_back({"zero vectors tie with orthogonal ones at distance 1",
                   {1, 0, 0, 0, 0},
                   {{0, 0, 0, 0, 0}, {0, 1, 0, 0, 0}, {1, 1, 0, 0, 0}, {0, 0, 0, 0, 0}, {0, 0, -2, 0, 0}, {-1, 0, 0, 0, 0}},
                   {1, 2, 3, 4, 6},
                   false});
  cases.push_back({"a zero query is at distance 1 from everything, NaN included",
                   {0, 0, 0},
                   {{1, 2, 3}, {NaN, 0, 0}, {0, 0, 0}, {-1, 5, 2}},
                   {2, 4},
                   false});
  cases.push_back({"NaN and infinite elements sort after every number, in stored order",
                   {1, 2, 0},
                   {{NaN, 1, 1}, {1, 2, 0}, {INF, 0, 0}, {0, 0, 1}, {1, -INF, 0}, {-1, -2, 0}, {NaN, NaN, NaN}},
                   {1, 3, 4, 5, 7},
                   false});
  cases.push_back({"a NaN query puts every row at NaN",
                   {NaN, 1, 0},
                   {{1, 0, 0}, {0, 1, 0}, {0, 0, 0}},
                   {1, 2},
                   false});
  cases.push_back({"a query too large for float squares",
                   {1e30f, 3e29f, 0},
                   {{1, 0, 0}, {0, 1, 0}, {1, 0.3f, 0}, {1, 0.3f, 1e-3f}},
                   {1, 2, 4},
                   false});
  cases.push_back({"a limit beyond the rows, and none", {1, 2, 3, 4, 5}, {}, {0, 1, 7, 100}, false});
  for (int i = 0; i < 7; ++i) cases.back().rows.push_back(random_vector(random, 5));
  for (std::size_t n : {1, 7, 33, 100, 384}) {
    // Dimensions that are and are not whole SIMD blocks, with repeated rows.
    SearchCase table{"random rows", random_vector(random, n), {}, {1, 10, 30, 300, 400}, false};
    for (int i = 0; i < 300; ++i) {
      table.rows.push_back(i % 10 == 9 ? table.rows[static_cast<std::size_t>(i) / 2] : random_vector(random, n));
    }
    cases.push_back(std::move(table));
  }
  {
    // Vectors enough for the first search to read the table in four parts at
    // once, with the rows nearest to the query in each and at the cuts between.
    constexpr std::size_t ROWS = 11000;
    const Vector query = random_vector(random, 384);
    SearchCase large{"a table read in parts", query, {}, {1, 30}, false};
    for (std::size_t i = 0; i < ROWS; ++i) {
      const bool near = i % 1000 == 0 || (i + 1) % (ROWS / 4) <= 1;
      large.rows.push_back(near ? nudged(query, i % 384, static_cast<int>(i % 5) + 1) : random_vector(random, 384));
    }
    cases.push_back(std::move(large));
  }
  return cases;
}

// How a search meets the table: with the cache of vectors left out, as the first
// search of the table version (which keeps its vectors), as a later one.
enum class CachePath { none, first, repeated };
constexpr CachePath CACHE_PATHS[] = {CachePath::none, CachePath::first, CachePath::repeated};

const char* cache_path_name(CachePath path) {
  switch (path) {
    case CachePath::none:
      return "without the cache";
    case CachePath::first:
      return "first search";
    case CachePath::repeated:
      return "repeated search";
  }
  return "";
}

// Every case, screened with every kernel this CPU runs, with and without the
// cache of vectors, returns the rows of the exact ranking in its order, each
// with its exact distance, bit for bit.
TEST(VectorScreen, SearchReturnsTheExactDoubleRankingWithEveryKernel) {
  core::ScratchDir scratch = core::ScratchDir::create("vector-screen-test-");
  VectorDatabase db = VectorDatabase::connect(scratch.path());
  const std::vector<SearchCase> cases = search_cases();
  for (std::size_t c = 0; c < cases.size(); ++c) {
    const SearchCase& search_case = cases[c];
    const std::string name = "t" + std::to_string(c);
    db.create_table(name, table_rows(search_case.rows));
    for (ScreenWidth width : runnable_screen_widths()) {
      testing::ScreenWidthForced forced(width);
      bool float_misordered = false;
      for (std::int64_t limit : search_case.limits) {
        const std::vector<std::size_t> expected =
            ranking(search_case.rows, limit, [&](const Vector& row) { return exact_distance(search_case.query, row); });
        float_misordered = float_misordered || ranking(search_case.rows, limit, [&](const Vector& row) {
                                                 return float_distance(width, search_case.query, row);
                                               }) != expected;
        std::optional<testing::FreshVectorCache> cache;
        for (CachePath path : CACHE_PATHS) {
          SCOPED_TRACE(std::string(search_case.what) + ", " + std::string(screen_width_name(width)) + ", limit " +
                       std::to_string(limit) + ", " + cache_path_name(path));
          if (path == CachePath::none) cache.emplace(testing::VectorCacheLimits{.max_bytes = 0});
          if (path == CachePath::first) cache.emplace();
          const std::uint64_t hits = testing::vector_cache_stats().hits;
          const std::vector<Row> found = db.open_table(name).search(search_case.query, limit);
          if (limit > 0 && !search_case.rows.empty()) {
            EXPECT_EQ(testing::vector_cache_stats().hits - hits, path == CachePath::repeated ? 1u : 0u);
            EXPECT_EQ(testing::vector_cache_stats().tables, path == CachePath::none ? 0u : 1u);
          }
          ASSERT_EQ(found.size(), expected.size());
          for (std::size_t i = 0; i < found.size(); ++i) {
            EXPECT_EQ(text_column(found[i], "id"), "r" + std::to_string(expected[i])) << i;
            const double distance = std::get<double>(found[i].columns.back().second);
            const double exact = exact_distance(search_case.query, search_case.rows[expected[i]]);
            EXPECT_TRUE(same_double(distance, exact)) << i << ": " << distance << " != " << exact;
          }
        }
      }
      if (search_case.float_misorders) {
        EXPECT_TRUE(float_misordered) << search_case.what << ": float sums alone rank these rows right";
      }
    }
  }
}

}  // namespace
}  // namespace kolvex::semantic
