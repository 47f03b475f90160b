// Blocks in which every statement is broken, the file ending inside the block,
// against ordinary sources of their size: the same block of well-formed
// statements, closed, in the same language. The final accept gathers the stack
// of such a block along every path where versions were merged, copying what it
// gathered at each fork; unbounded, that took time and memory in proportion to
// the square of the file (30 KB of C: 143 MB; 120 KB: 18 s and 1.8 GB). The
// parse budget counts that work and stops it. Prints, for each source, what
// extract_file made of it, its parse steps, the best time of extract_file on it
// and on the ordinary source (both measured in this run, best of several
// rounds, processor time of the measuring thread), the most memory a parse of
// each takes (the spans of a ParseMemory that serves all its allocations), and
// the ratios.
//
//   bench_broken_blocks [--rounds N]
//
// Goal: a broken block takes at most 16 times the memory of the ordinary source.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "kolvex/bench/timing.h"
#include "kolvex/syntax/parse_memory.h"
#include "kolvex/syntax/syntax.h"
#include "kolvex/testkit/broken_blocks.h"

namespace {

constexpr double MEMORY_RATIO_GOAL = 16.0;
constexpr int DEFAULT_ROUNDS = 5;
constexpr std::size_t SIZES[] = {30 * 1024, 120 * 1024};

// The most memory a parse of `source` with a pool of its own takes.
std::size_t peak_bytes(const char* language, const std::string& source) {
  std::size_t peak = 0;
  kolvex::syntax::ParseMemory memory;
  memory.tell([&peak](std::size_t bytes) { peak = std::max(peak, bytes); });
  kolvex::syntax::ParseMemory::Use use(memory);
  kolvex::syntax::ParserPool pool;
  try {
    pool.parse(language, source);
  } catch (const kolvex::syntax::ParseBudgetError&) {
  }
  return std::max(peak, memory.span_bytes());
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<int> chosen = kolvex::bench::rounds_option(argc, argv, "bench_broken_blocks", DEFAULT_ROUNDS);
  if (!chosen) return 2;
  const int rounds = *chosen;
  if (!kolvex::syntax::install_parse_memory()) {
    std::fprintf(stderr, "bench_broken_blocks: the parse memory cannot be installed\n");
    return 1;
  }
  std::printf("extract_file on blocks of broken statements against ordinary blocks of their size, best of %d "
              "rounds (goal: at most %.0f times the memory)\n",
              rounds, MEMORY_RATIO_GOAL);
  std::printf("%-10s %7s %-7s %10s %10s %11s %6s %9s %11s %6s  %s\n", "language", "bytes", "state", "steps",
              "broken ms", "ordinary ms", "ratio", "broken MB", "ordinary MB", "ratio", "goal");
  int missed = 0;
  kolvex::syntax::ParserPool pool;
  for (const kolvex::testkit::BrokenBlockShape& shape : kolvex::testkit::BROKEN_BLOCK_SHAPES) {
    pool.parse(shape.language, "");  // build the parser outside the measurements
    for (const std::size_t bytes : SIZES) {
      const std::string broken = kolvex::testkit::broken_block(shape, bytes);
      const std::string ordinary = kolvex::testkit::ordinary_block(shape, bytes);
      const double ordinary_seconds = kolvex::bench::best_thread_seconds(
          rounds, [&] { kolvex::syntax::extract_file("ordinary", ordinary, shape.language, pool); });
      std::string state;
      const double broken_seconds = kolvex::bench::best_thread_seconds(
          rounds, [&] { state = kolvex::syntax::extract_file("broken", broken, shape.language, pool).state; });
      const unsigned long long steps = pool.last_parse_steps();
      const double broken_mb = static_cast<double>(peak_bytes(shape.language, broken)) / (1 << 20);
      const double ordinary_mb = static_cast<double>(peak_bytes(shape.language, ordinary)) / (1 << 20);
      const double memory_ratio = broken_mb / ordinary_mb;
      if (memory_ratio > MEMORY_RATIO_GOAL) ++missed;
      std::printf("%-10s %7zu %-7s %10llu %10.1f %11.1f %6.1f %9.1f %11.1f %6.1f  %s\n", shape.language,
                  broken.size(), state.c_str(), steps, broken_seconds * 1e3, ordinary_seconds * 1e3,
                  broken_seconds / ordinary_seconds, broken_mb, ordinary_mb, memory_ratio,
                  memory_ratio <= MEMORY_RATIO_GOAL ? "met" : "NOT");
      std::fflush(stdout);
    }
  }
  std::printf("sources over the goal: %d\n", missed);
  return 0;
}
