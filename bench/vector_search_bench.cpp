// Vector table search: nearest-neighbour search of the semantic store against
// the best exact scan of the same vectors held in memory: single precision, 16
// independent accumulators vectorised by the compiler for each SIMD width this
// CPU runs, the fastest of them. Two tables by default: 100,000 rows of 1,024
// dimensions (a large repository under the default model) and 1,000,000 rows of
// 384 dimensions (a very large one under a small model). For each it prints:
// - the search without the cache of vectors, and the first search of the table
//   version (which reads the table and keeps its vectors), against the time to
//   step through the stored vectors without arithmetic (what reading them costs
//   alone);
// - repeated searches of that version, as a query server makes them, against the
//   anchor and the goal;
// and checks that every one returns the rows of the exact ranking in double
// precision, in its order. It also prints the time to write the table and to
// read its identity. The rounds of each measure alternate with those of the
// measures it is compared with, so that both see the same machine.
//
//   bench_vector_search [--rows N --dimensions D] [--rounds R]
//
// Each table is written to a scratch directory under $TMPDIR (about 590 MB and
// 3.1 GB) and removed before the next; the process holds its vectors twice in
// memory (0.4 GB and 1.5 GB each), for the anchor and in the cache.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <queue>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kolvex/bench/timing.h"
#include "kolvex/core/fs.h"
#include "kolvex/core/sqlite.h"
#include "kolvex/semantic/store.h"
#include "kolvex/semantic/testing.h"

using kolvex::bench::best_seconds;

namespace {

using namespace kolvex;

constexpr int DEFAULT_ROUNDS = 5;
constexpr std::int64_t TOP_K = 30;  // what hybrid search asks for
constexpr std::size_t CONTENT_CHARS = 1200;
constexpr double GOAL = 1.5;  // search time over the anchor's
constexpr unsigned SEED = 20261210;

struct Shape {
  std::size_t rows;
  std::size_t dimensions;
};
constexpr Shape DEFAULT_SHAPES[] = {{100000, 1024}, {1000000, 384}};

semantic::Vector random_unit(std::mt19937& random, std::size_t dimensions) {
  std::normal_distribution<float> normal;
  semantic::Vector vector(dimensions);
  double norm = 0;
  for (float& x : vector) {
    x = normal(random);
    norm += static_cast<double>(x) * x;
  }
  for (float& x : vector) x = static_cast<float>(x / std::sqrt(norm));
  return vector;
}

std::string chunk_id(std::size_t r) {
  std::string n = std::to_string(r);
  return std::string(32 - n.size(), '0') + n;
}

// The single-precision dot product over 16 independent accumulators; inlined
// into each anchor below and vectorised for its target there.
template <bool FUSED>
[[gnu::always_inline]] inline float dot16(const float* a, const float* b, std::size_t n) {
  constexpr std::size_t LANES = 16;
  float sum[LANES] = {};
  std::size_t d = 0;
  for (; d + LANES <= n; d += LANES) {
    for (std::size_t lane = 0; lane < LANES; ++lane) {
      if constexpr (FUSED) {
        sum[lane] = __builtin_fmaf(a[d + lane], b[d + lane], sum[lane]);
      } else {
        sum[lane] += a[d + lane] * b[d + lane];
      }
    }
  }
  float total = 0;
  for (float s : sum) total += s;
  for (; d < n; ++d) total += a[d] * b[d];
  return total;
}

// The anchor: the rows of the k largest dot products with the query (the
// vectors are unit length), nearest first.
template <bool FUSED>
[[gnu::always_inline]] inline std::vector<std::size_t> anchor_scan(const std::vector<float>& matrix,
                                                                   std::size_t dimensions,
                                                                   const semantic::Vector& query) {
  using Scored = std::pair<float, std::size_t>;
  auto worse = [](const Scored& a, const Scored& b) { return a.first > b.first; };
  std::priority_queue<Scored, std::vector<Scored>, decltype(worse)> best(worse);  // worst kept on top
  const std::size_t rows = matrix.size() / dimensions;
  const auto keep = static_cast<std::size_t>(TOP_K);
  for (std::size_t r = 0; r < rows; ++r) {
    const float score = dot16<FUSED>(query.data(), matrix.data() + r * dimensions, dimensions);
    if (best.size() < keep) {
      best.push({score, r});
    } else if (score > best.top().first) {
      best.pop();
      best.push({score, r});
    }
  }
  std::vector<std::size_t> top(best.size());
  for (std::size_t i = top.size(); i-- > 0; best.pop()) top[i] = best.top().second;
  return top;
}

std::vector<std::size_t> anchor_portable(const std::vector<float>& m, std::size_t d, const semantic::Vector& q) {
  return anchor_scan<false>(m, d, q);
}
#if defined(__x86_64__)
__attribute__((target("avx2,fma"))) std::vector<std::size_t> anchor_avx2(const std::vector<float>& m,
                                                                         std::size_t d,
                                                                         const semantic::Vector& q) {
  return anchor_scan<true>(m, d, q);
}
__attribute__((target("avx512f"))) std::vector<std::size_t> anchor_avx512(const std::vector<float>& m,
                                                                          std::size_t d,
                                                                          const semantic::Vector& q) {
  return anchor_scan<true>(m, d, q);
}
#endif

struct Anchor {
  const char* name;
  std::vector<std::size_t> (*scan)(const std::vector<float>&, std::size_t, const semantic::Vector&);
  bool runs;
};

std::vector<Anchor> anchors() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  return {
      {"portable", anchor_portable, true},
      {"avx2", anchor_avx2, __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")},
      {"avx512", anchor_avx512, __builtin_cpu_supports("avx512f") != 0},
  };
#else
  return {{"portable", anchor_portable, true}};
#endif
}

// The exact ranking: cosine distance in double precision, equal distances in
// row order.
std::vector<std::size_t> exact_ranking(const std::vector<float>& matrix, std::size_t dimensions,
                                       const semantic::Vector& query) {
  double query_norm = 0;
  for (float x : query) query_norm += static_cast<double>(x) * x;
  query_norm = std::sqrt(query_norm);
  const std::size_t rows = matrix.size() / dimensions;
  std::vector<std::pair<double, std::size_t>> scored(rows);
  for (std::size_t r = 0; r < rows; ++r) {
    const float* v = matrix.data() + r * dimensions;
    double dot = 0;
    double norm = 0;
    for (std::size_t d = 0; d < dimensions; ++d) {
      dot += static_cast<double>(query[d]) * v[d];
      norm += static_cast<double>(v[d]) * v[d];
    }
    scored[r] = {1.0 - dot / (query_norm * std::sqrt(norm)), r};
  }
  const std::size_t k = std::min<std::size_t>(TOP_K, rows);
  std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(k), scored.end());
  std::vector<std::size_t> top;
  for (std::size_t i = 0; i < k; ++i) top.push_back(scored[i].second);
  return top;
}

// Steps through every stored vector the way search reads them (through the data
// file's own layout: the column list, then one storage column per column),
// without arithmetic.
std::size_t read_vectors(const std::filesystem::path& data_file) {
  core::Connection connection =
      core::Connection::open(data_file, core::OpenOptions{.read_only = true, .immutable = true});
  connection.exec("PRAGMA mmap_size = 0");
  std::int64_t position = connection.query_int("SELECT position FROM columns WHERE name = 'vector'").value();
  core::Statement scan =
      connection.prepare("SELECT row_id, c" + std::to_string(position) + " FROM rows ORDER BY row_id");
  std::size_t bytes = 0;
  while (scan.step()) {
    (void)scan.column_int(0);
    bytes += scan.column_blob_view(1).size();
  }
  return bytes;
}

bool run(Shape shape, int rounds) {
  const auto [rows, dimensions] = shape;
  core::ScratchDir scratch = core::ScratchDir::create("bench-vector-search-");
  const std::filesystem::path directory = scratch.path() / "lancedb";
  double write = 0;
  {
    std::mt19937 random(SEED);
    std::vector<semantic::Row> table_rows;
    table_rows.reserve(rows);
    const std::string content(CONTENT_CHARS, 'x');
    for (std::size_t r = 0; r < rows; ++r) {
      std::string n = std::to_string(r);
      table_rows.push_back(semantic::make_row(semantic::RowFields{
          chunk_id(r), std::string(64 - n.size(), 'c') + n, std::string(64, 'f'),
          "src/file" + std::to_string(r / 20) + ".py", static_cast<std::int64_t>(r % 20) * 30 + 1,
          static_cast<std::int64_t>(r % 20) * 30 + 30, "symbol" + n, "python", content,
          random_unit(random, dimensions), "BAAI/bge-m3", "5617a9f61b028005a4858fdac845db406aefb181", "", "", 2}));
    }
    semantic::SemanticStore store(directory);
    write = best_seconds(1, [&] { store.overwrite("bench", table_rows); });
  }
  // The same vectors again, from the same seed, now side by side in memory.
  std::vector<float> matrix;
  matrix.reserve(rows * dimensions);
  std::mt19937 random(SEED);
  for (std::size_t r = 0; r < rows; ++r) {
    semantic::Vector vector = random_unit(random, dimensions);
    matrix.insert(matrix.end(), vector.begin(), vector.end());
  }
  const semantic::Vector query = random_unit(random, dimensions);

  const std::vector<std::size_t> expected = exact_ranking(matrix, dimensions, query);

  // Each search makes its own store, as hybrid search does.
  auto search = [&] { return semantic::SemanticStore(directory).search("bench", query, TOP_K); };
  auto same_as_expected = [&](const std::vector<semantic::Row>& found) {
    bool same = found.size() == expected.size();
    for (std::size_t i = 0; same && i < found.size(); ++i) {
      same = semantic::text_column(found[i], "chunk_id") == chunk_id(expected[i]);
    }
    return same;
  };
  auto keep_best = [](int round, double& best, double seconds) {
    best = round == 0 ? seconds : std::min(best, seconds);
  };

  // Rounds alternate between reading the vectors alone, searching without the
  // cache and a first search that meets an empty cache (as after the table was
  // written), so that the three see the same machine.
  std::vector<semantic::Row> uncached_found;
  std::vector<semantic::Row> first_found;
  double read = 0;
  double uncached = 0;
  double first = 0;
  for (int round = 0; round < rounds; ++round) {
    keep_best(round, read,
              kolvex::bench::seconds([&] { (void)read_vectors(directory / "bench.lance" / "table.sqlite"); }));
    {
      semantic::testing::FreshVectorCache none({.max_bytes = 0});  // every table is over the bound
      keep_best(round, uncached, kolvex::bench::seconds([&] { uncached_found = search(); }));
    }
    semantic::testing::replace_vector_cache(std::nullopt);
    keep_best(round, first, kolvex::bench::seconds([&] { first_found = search(); }));
  }

  // Then rounds of the anchor's kernels and of a repeated search, which finds
  // the vectors that the last first search kept.
  std::vector<Anchor> kernels = anchors();
  std::vector<double> kernel_seconds(kernels.size());
  std::vector<semantic::Row> repeated_found;
  double repeated = 0;
  const std::uint64_t hits_before = semantic::testing::vector_cache_stats().hits;
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t k = 0; k < kernels.size(); ++k) {
      if (!kernels[k].runs) continue;
      std::vector<std::size_t> top;  // kept, so that the scan is not optimised away
      keep_best(round, kernel_seconds[k],
                kolvex::bench::seconds([&] { top = kernels[k].scan(matrix, dimensions, query); }));
    }
    keep_best(round, repeated, kolvex::bench::seconds([&] { repeated_found = search(); }));
  }
  const bool from_memory =
      semantic::testing::vector_cache_stats().hits - hits_before == static_cast<std::uint64_t>(rounds);
  semantic::testing::replace_vector_cache(std::nullopt);  // room for the next table
  matrix.clear();
  matrix.shrink_to_fit();
  const char* anchor_name = "";
  double anchor = 0;
  for (std::size_t k = 0; k < kernels.size(); ++k) {
    if (kernels[k].runs && (anchor == 0 || kernel_seconds[k] < anchor)) {
      anchor = kernel_seconds[k];
      anchor_name = kernels[k].name;
    }
  }

  const double identity = best_seconds(rounds, [&] {
    semantic::SemanticStore fresh(directory);
    (void)fresh.table_identity("bench");
  });

  const bool same = same_as_expected(uncached_found) && same_as_expected(first_found) &&
                    same_as_expected(repeated_found);
  const double ratio = repeated / anchor;
  std::printf("rows %zu, dimensions %zu, best of %d rounds\n", rows, dimensions, rounds);
  std::printf("write table                         %9.3f s\n", write);
  std::printf("table_identity                      %9.3f ms\n", identity * 1e3);
  std::printf("anchor: exact float scan in memory  %9.3f ms   (%s kernel)\n", anchor * 1e3, anchor_name);
  std::printf("read the stored vectors, no scoring %9.3f ms   ratio to anchor %.2f\n", read * 1e3, read / anchor);
  std::printf("search without the cache            %9.3f ms   ratio to the read-only pass %.2f\n", uncached * 1e3,
              uncached / read);
  std::printf("first search of the table version   %9.3f ms   ratio to the read-only pass %.2f, to the search "
              "without the cache %.2f\n",
              first * 1e3, first / read, first / uncached);
  std::printf("repeated search top %lld             %9.3f ms   ratio to anchor %.2f, goal <= %.1f: %s%s\n",
              static_cast<long long>(TOP_K), repeated * 1e3, ratio, GOAL, ratio <= GOAL ? "reached" : "NOT reached",
              from_memory ? "" : " (NOT answered from memory)");
  std::printf("same top %lld as the exact double ranking, in each: %s\n", static_cast<long long>(TOP_K),
              same ? "yes" : "NO");
  return same && from_memory;
}

}  // namespace

int main(int argc, char** argv) {
  Shape shape{0, 0};
  int rounds = DEFAULT_ROUNDS;
  bool usage = argc % 2 == 0;  // an option without its value
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view option = argv[i];
    if (option == "--rows") {
      shape.rows = std::strtoull(argv[i + 1], nullptr, 10);
    } else if (option == "--dimensions") {
      shape.dimensions = std::strtoull(argv[i + 1], nullptr, 10);
    } else if (option == "--rounds") {
      rounds = std::atoi(argv[i + 1]);
    } else {
      usage = true;
    }
  }
  if (usage || (shape.rows == 0) != (shape.dimensions == 0) || rounds < 1) {
    std::fprintf(stderr, "usage: bench_vector_search [--rows N --dimensions D] [--rounds R]\n");
    return 2;
  }
  try {
    std::vector<Shape> shapes(std::begin(DEFAULT_SHAPES), std::end(DEFAULT_SHAPES));
    if (shape.rows != 0) shapes = {shape};
    bool same = true;
    for (std::size_t i = 0; i < shapes.size(); ++i) {
      if (i > 0) std::printf("\n");
      same = run(shapes[i], rounds) && same;
    }
    return same ? 0 : 1;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench_vector_search: %s\n", error.what());
    return 1;
  }
}
