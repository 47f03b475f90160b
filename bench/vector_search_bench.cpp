// Vector table search: nearest-neighbour search of the semantic store against
// the best exact scan of the same vectors held in memory: single precision, 16
// independent accumulators vectorised by the compiler for each SIMD width this
// CPU runs, the fastest of them. Two tables by default: 100,000 rows of 1,024
// dimensions (a large repository under the default model) and 1,000,000 rows of
// 384 dimensions (a very large one under a small model). For each it prints the
// search time against that anchor and the goal, checks that the store returns
// the rows of the exact ranking in double precision, in its order, and also
// prints the time to write the table, to read its identity, and to step through
// the stored vectors without arithmetic (what reading them costs alone).
//
//   bench_vector_search [--rows N --dimensions D] [--rounds R]
//
// Each table is written to a scratch directory under $TMPDIR (about 590 MB and
// 3.1 GB) and removed before the next.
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

#include "bench/timing.h"
#include "core/fs.h"
#include "core/sqlite.h"
#include "semantic/store.h"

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

  const char* anchor_name = "";
  double anchor = 0;
  for (const Anchor& candidate : anchors()) {
    if (!candidate.runs) continue;
    std::vector<std::size_t> top;  // kept, so that the scan is not optimised away
    const double seconds = best_seconds(rounds, [&] { top = candidate.scan(matrix, dimensions, query); });
    if (anchor == 0 || seconds < anchor) {
      anchor = seconds;
      anchor_name = candidate.name;
    }
  }
  const std::vector<std::size_t> expected = exact_ranking(matrix, dimensions, query);
  matrix.clear();
  matrix.shrink_to_fit();

  std::vector<semantic::Row> found;
  const double search = best_seconds(rounds, [&] {
    semantic::SemanticStore fresh(directory);  // one store per search, as hybrid search does
    found = fresh.search("bench", query, TOP_K);
  });
  const double identity = best_seconds(rounds, [&] {
    semantic::SemanticStore fresh(directory);
    (void)fresh.table_identity("bench");
  });
  const double read = best_seconds(rounds, [&] { (void)read_vectors(directory / "bench.lance" / "table.sqlite"); });

  bool same = found.size() == expected.size();
  for (std::size_t i = 0; same && i < found.size(); ++i) {
    same = semantic::text_column(found[i], "chunk_id") == chunk_id(expected[i]);
  }

  const double ratio = search / anchor;
  std::printf("rows %zu, dimensions %zu, best of %d rounds\n", rows, dimensions, rounds);
  std::printf("write table                         %9.3f s\n", write);
  std::printf("table_identity                      %9.3f ms\n", identity * 1e3);
  std::printf("anchor: exact float scan in memory  %9.3f ms   (%s kernel)\n", anchor * 1e3, anchor_name);
  std::printf("read the stored vectors, no scoring %9.3f ms   ratio to anchor %.2f\n", read * 1e3, read / anchor);
  std::printf("store search top %lld                %9.3f ms   ratio to anchor %.2f, goal <= %.1f: %s\n",
              static_cast<long long>(TOP_K), search * 1e3, ratio, GOAL, ratio <= GOAL ? "reached" : "NOT reached");
  std::printf("same top %lld as the exact double ranking: %s\n", static_cast<long long>(TOP_K), same ? "yes" : "NO");
  return same;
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
