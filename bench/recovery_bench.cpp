// Damaged sources whose error recovery wraps what it skipped again at every
// token, against ordinary sources of their size: C and C++ files of backslash
// escapes outside any string (`\n` and `\t` runs, inside and outside `#if 0`,
// and `\x41` runs after `const char *s = ` with the quotes lost). Unbounded,
// each token costs time in proportion to what was skipped before it, and a
// 60 KB file took 20 s; the parse budget counts that work, each child a
// recovery takes in again weighed by what it costs, and stops them.
// Prints, for each damaged source, what extract_file made of it, its parse
// steps, the best time of extract_file on it and on the ordinary source of the
// same language and size (both measured in this run, best of several rounds),
// and their ratio (processor time of the measuring thread).
//
//   bench_recovery [--rounds N]
//
// Goal: a damaged source takes at most 15 times as long as the ordinary one
// (the budget's 48 steps per byte, at an operation's time or less each,
// against an ordinary source's step or two per byte; the cost of a child taken
// in grows where the allocator gives memory back at once, in a fresh process).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "kolvex/bench/timing.h"
#include "kolvex/syntax/syntax.h"
#include "kolvex/testkit/slow_parses.h"

namespace {

namespace testkit = kolvex::testkit;

constexpr double RATIO_GOAL = 15.0;
constexpr int DEFAULT_ROUNDS = 7;
// The sizes of the damaged sources, in bytes.
constexpr std::size_t SIZES[] = {60 * 1024, 120 * 1024};

struct Shape {
  const char* name;
  std::string (*make)(std::size_t bytes);
};

const Shape SHAPES[] = {
    {"\\n runs", [](std::size_t bytes) { return testkit::repeated_source("", "\\n", "", bytes); }},
    {"\\n runs in #if 0",
     [](std::size_t bytes) { return testkit::repeated_source("#if 0\n", "\\n", "\n#endif\n", bytes); }},
    {"\\t runs in #if 0",
     [](std::size_t bytes) { return testkit::repeated_source("#if 0\n", "\\t", "\n#endif\n", bytes); }},
    {"\\x41 runs after s =",
     [](std::size_t bytes) { return testkit::repeated_source("const char *s = ", "\\x41", "", bytes); }},
};

// Ordinary C (valid C++ too) of about `bytes` bytes, laid out as headers and
// sources are: comments, macros, structures, declarations, and functions with
// loops, branches, calls and string literals with escapes.
std::string ordinary_source(std::size_t bytes) {
  std::string text = "#include <stdio.h>\n#include <string.h>\n\n#define TABLE_WEIGHTS 4\n\n";
  for (int i = 0; text.size() < bytes; ++i) {
    const std::string n = std::to_string(i);
    text += "/*\n * Entry " + n + " of the table: its id, its name and its weights, halved\n"
            " * at every level of the visit.\n */\n"
            "struct entry_" + n + " {\n  int id;\n  const char *name;\n  double weight[TABLE_WEIGHTS];\n};\n\n"
            "#define ENTRY_" + n + "_LIMIT (" + n + " + 8)\n"
            "extern struct entry_" + n + " *entry_" + n + "_find(const char *name, size_t length);\n\n"
            "static int visit_" + n + "(struct entry_" + n + " *e, int depth) {\n"
            "  if (e->id > ENTRY_" + n + "_LIMIT && depth < 8) {\n"
            "    printf(\"entry %d: %s\\n\", e->id, e->name);\n"
            "    return visit_" + n + "(e, depth + 1);\n"
            "  }\n"
            "  for (int i = 0; i < TABLE_WEIGHTS; ++i) e->weight[i] *= 0.5 * depth;  // halved\n"
            "  return e->id + (int)strlen(e->name);\n"
            "}\n\n";
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<int> chosen = kolvex::bench::rounds_option(argc, argv, "bench_recovery", DEFAULT_ROUNDS);
  if (!chosen) return 2;
  const int rounds = *chosen;
  std::printf("extract_file on damaged sources against ordinary ones of their size, best of %d rounds "
              "(goal: at most %.0f times as long)\n",
              rounds, RATIO_GOAL);
  std::printf("%-9s %-22s %7s %-7s %10s %11s %11s %6s  %s\n", "language", "source", "bytes", "state", "steps",
              "damaged ms", "ordinary ms", "ratio", "goal");
  int missed = 0;
  kolvex::syntax::ParserPool pool;
  for (const char* language : {"c", "cpp"}) {
    pool.parse(language, "");  // build the parser outside the measurements
    for (const std::size_t bytes : SIZES) {
      const std::string ordinary = ordinary_source(bytes);
      const double ordinary_seconds = kolvex::bench::best_thread_seconds(
          rounds, [&] { kolvex::syntax::extract_file("ordinary.c", ordinary, language, pool); });
      for (const Shape& shape : SHAPES) {
        const std::string damaged = shape.make(bytes);
        std::string state;
        const double damaged_seconds = kolvex::bench::best_thread_seconds(
            rounds, [&] { state = kolvex::syntax::extract_file("damaged.c", damaged, language, pool).state; });
        const double ratio = damaged_seconds / ordinary_seconds;
        if (ratio > RATIO_GOAL) ++missed;
        std::printf("%-9s %-22s %7zu %-7s %10llu %11.2f %11.2f %6.2f  %s\n", language, shape.name, damaged.size(),
                    state.c_str(), static_cast<unsigned long long>(pool.last_parse_steps()), damaged_seconds * 1e3,
                    ordinary_seconds * 1e3, ratio, ratio <= RATIO_GOAL ? "met" : "NOT");
        std::fflush(stdout);
      }
    }
  }
  std::printf("sources over the goal: %d\n", missed);
  return 0;
}
