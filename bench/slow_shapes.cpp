#include "kolvex/bench/slow_shapes.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "kolvex/bench/timing.h"
#include "kolvex/syntax/parse_memory.h"
#include "kolvex/syntax/parse_memory_budget.h"
#include "kolvex/syntax/syntax.h"
#include "kolvex/testkit/broken_blocks.h"
#include "kolvex/testkit/slow_parses.h"

namespace kolvex::bench {

namespace {

struct Shape {
  std::string language;
  std::string title;
  std::string source;
  std::size_t size;  // the size it was made at

  std::string name() const;
};

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// "30 KB", or "7.5 KB" for a size that is not a whole number of kilobytes.
std::string kilobytes(std::size_t bytes) {
  if (bytes % 1024 == 0) return std::to_string(bytes / 1024) + " KB";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f KB", static_cast<double>(bytes) / 1024);
  return text;
}

// The title and the size, "broken statements, 30 KB".
std::string Shape::name() const { return title + ", " + kilobytes(size); }

// The sizes every slow source is measured at: from a small file to the
// largest kolvex reads.
const std::vector<std::size_t> SIZES = {30 * 1024, 120 * 1024, 1000 * 1024};

// A slow source of a language, made at any size, and the sizes it is measured at.
struct Maker {
  std::string language;
  std::string title;
  std::function<std::string(std::size_t)> make;
  std::vector<std::size_t> sizes = SIZES;
};

// The sources of the parse budget's tests, and damaged files like them, each
// made at the sizes of its maker.
std::vector<Maker> makers(const std::filesystem::path& source_dir) {
  std::vector<Maker> all;
  const std::string fragment = read_file(source_dir / "syntax/testdata/explosive_recovery.kt");
  all.push_back({"kotlin", "exploding recovery after ordinary code", [fragment](std::size_t bytes) {
                   return testkit::ordinary_source("kotlin", bytes - fragment.size()) + fragment;
                 }});
  all.push_back({"scala", "value named by non-ASCII letters",
                 [](std::size_t bytes) { return testkit::scala_letters(bytes / 3); }});
  for (const testkit::EscapeShape& shape : testkit::ESCAPE_SHAPES) {
    std::string title = std::string(shape.head) + shape.escape + "…";
    std::replace(title.begin(), title.end(), '\n', ' ');
    all.push_back({shape.language, title, [&shape](std::size_t bytes) { return testkit::escapes(shape, bytes); }});
  }
  for (const testkit::BrokenBlockShape& shape : testkit::BROKEN_BLOCK_SHAPES) {
    all.push_back({shape.language, "broken statements",
                   [&shape](std::size_t bytes) { return testkit::broken_block(shape, bytes); }});
  }
  all.push_back({"c", "C++ template header", [](std::size_t bytes) { return testkit::template_header(bytes); }});
  all.push_back({"sql", "ALTER FUNCTION script",
                 [](std::size_t bytes) { return testkit::parallel_safe_script(bytes); }});
  for (const char* language : {"csharp", "kotlin"}) {
    all.push_back({language, "generic-looking calls",
                   [language](std::size_t bytes) { return testkit::generic_call_chain(language, bytes); }});
  }
  all.push_back({"csharp", "generic calls multiplied",
                 [](std::size_t bytes) { return testkit::generic_call_product(bytes); }});
  all.push_back({"kotlin", "sum of listOf<String>(…)", [](std::size_t bytes) {
                   // A term and its separator take 26 bytes or a little more.
                   int terms = static_cast<int>(bytes / 27);
                   while (testkit::kotlin_list_sum(terms + 1).size() <= bytes) ++terms;
                   return testkit::kotlin_list_sum(terms);
                 }});
  all.push_back({"kotlin", "member reads before operators",
                 [](std::size_t bytes) { return testkit::member_reads_before_operators(bytes); }});
  for (const char* language : {"c", "java"}) {
    all.push_back({language, "comments after a chain",
                   [language](std::size_t bytes) { return testkit::comments_after_a_chain(language, bytes); }});
  }
  all.push_back({"cpp", "header, then x = ; to the end", [](std::size_t bytes) {
                   return testkit::header_then_statements_without_operand(10000, static_cast<int>((bytes - 10000) / 7));
                 }});
  all.push_back({"csharp", "80 methods, x = ; in the first", [](std::size_t bytes) {
                   const std::size_t methods = testkit::csharp_methods_with_statements_without_operand(80, 0).size();
                   return testkit::csharp_methods_with_statements_without_operand(80, static_cast<int>((bytes - methods) / 19));
                 }});
  // Damaged files of many functions, each a run of statements without an
  // operand, whose work grows with the square of the run's lines: `x = ;` in
  // C#, `x += ;` in every language of the second list. Kotlin is stopped by the
  // characters its lexer moves over instead.
  for (const char* language : {"c", "cpp", "csharp", "javascript", "typescript", "php", "kotlin"}) {
    all.push_back({language, "functions of 400 lines x = ;", [language](std::size_t bytes) {
                     return testkit::functions_of_statements_without_operand(language, "=", 400, bytes);
                   }});
  }
  for (const char* language : {"c", "cpp", "csharp", "java", "javascript", "typescript", "php"}) {
    all.push_back({language, "functions of 400 lines x += ;", [language](std::size_t bytes) {
                     return testkit::functions_of_statements_without_operand(language, "+=", 400, bytes);
                   }});
  }
  // Calls never closed, line after line: alone, and in the functions of a file.
  for (const char* language : {"csharp", "java", "javascript", "typescript"}) {
    all.push_back({language, "lines f(a, never closed",
                   [](std::size_t bytes) { return testkit::unclosed_calls(bytes); }});
  }
  for (const char* language : {"javascript", "typescript", "php"}) {
    all.push_back({language, "functions of 100 lines f(a", [language](std::size_t bytes) {
                     return testkit::functions_of_unclosed_calls(language, 100, bytes);
                   }});
  }
  // The first method's work is the same at every size, the budget is not: a
  // small file is failed, a larger one keeps its declarations.
  all.push_back({"csharp", "one-line methods, 400 x = ; first",
                 [](std::size_t bytes) {
                   return testkit::csharp_one_line_methods_with_statements_without_operand(400, bytes);
                 },
                 {7680, 12 * 1024, 16 * 1024, 17 * 1024, 20 * 1024}});
  return all;
}

// The sources of `makers` whose language and title hold `only`, at every size.
std::vector<Shape> shapes(const std::vector<Maker>& makers, const std::string& only) {
  std::vector<Shape> all;
  for (const Maker& maker : makers) {
    if ((maker.language + ", " + maker.title).find(only) == std::string::npos) continue;
    for (const std::size_t bytes : maker.sizes) {
      all.push_back({maker.language, maker.title, maker.make(bytes), bytes});
    }
  }
  return all;
}

// The most memory a parse of `source` with a pool of its own takes: the spans
// of a ParseMemory that serves every allocation of the pool, the parse and the
// tree, or of the memory of its own a large source is parsed in, which a
// memory budget hears of.
double peak_megabytes(const std::string& language, const std::string& source) {
  std::size_t peak = 0;
  syntax::ParseMemoryBudget budget(syntax::ParseMemoryBudget::UNBOUNDED);
  syntax::ParseMemory memory;
  memory.tell([&peak](std::size_t bytes) { peak = std::max(peak, bytes); });
  {
    syntax::ParseMemory::Use use(memory);
    syntax::ParserPool pool;
    pool.share_memory_budget(&budget);
    try {
      pool.parse(language, source);
    } catch (const syntax::ParseBudgetError&) {
    }
  }
  peak = std::max({peak, memory.span_bytes(), budget.seen().most_held});
  return static_cast<double>(peak) / (1 << 20);
}

// The largest ratio or amount met, and where.
struct Largest {
  double value = 0;
  std::string where;

  void add(double amount, const std::string& at) {
    if (amount <= value) return;
    value = amount;
    where = at;
  }
};

// The most time and memory one source of a size took, whatever its state.
struct Worst {
  Largest milliseconds;
  Largest megabytes;
};

}  // namespace

bool report_slow_shapes(const std::filesystem::path& source_dir, int rounds, const std::string& only) {
  if (!syntax::install_parse_memory()) {
    std::fprintf(stderr, "bench_extract: the parse memory cannot be installed\n");
    return false;
  }
  std::printf("slow parses of the tests against ordinary sources of their size, best of %d rounds "
              "(processor time; ns per step: the time of one parse step)\n",
              rounds);
  std::printf("%-10s %-48s %8s %-7s %10s %5s %9s %9s %6s %7s %7s %7s %6s\n", "language", "source", "bytes", "state",
              "steps", "budg", "ms", "ord. ms", "ratio", "ns/step", "MB", "ord. MB", "ratio");
  Largest failed_time;
  Largest failed_memory;
  Largest kept_time;
  Largest kept_memory;
  std::map<std::size_t, Worst> worst;  // by the size the sources were made at
  syntax::ParserPool pool;
  for (const Shape& shape : shapes(makers(source_dir), only)) {
    const std::string ordinary = testkit::ordinary_source(shape.language, shape.source.size());
    pool.parse(shape.language, "");  // build the parser outside the measurements
    double slow_seconds = 0;
    double ordinary_seconds = 0;
    std::string state;
    syntax::ParseWork work;
    for (int round = 0; round < rounds; ++round) {
      const double slow = thread_seconds([&] {
        state = syntax::extract_file("slow", shape.source, shape.language, pool).state;
      });
      work = pool.last_parse_work();
      const double plain = thread_seconds([&] { syntax::extract_file("ordinary", ordinary, shape.language, pool); });
      if (round == 0 || slow < slow_seconds) slow_seconds = slow;
      if (round == 0 || plain < ordinary_seconds) ordinary_seconds = plain;
    }
    const double slow_mb = peak_megabytes(shape.language, shape.source);
    const double ordinary_mb = peak_megabytes(shape.language, ordinary);
    const double time_ratio = slow_seconds / ordinary_seconds;
    const double memory_ratio = slow_mb / ordinary_mb;
    const bool failed = state == syntax::STATE_FAILED;
    const std::string named = shape.language + ", " + shape.name();
    (failed ? failed_time : kept_time).add(time_ratio, named);
    (failed ? failed_memory : kept_memory).add(memory_ratio, named);
    const std::string titled = shape.language + ", " + shape.title + ": " + state;
    worst[shape.size].milliseconds.add(slow_seconds * 1e3, titled);
    worst[shape.size].megabytes.add(slow_mb, titled);
    const std::uint64_t steps = work.steps();
    std::printf("%-10s %-48s %8zu %-7s %10llu %4.0f%% %9.1f %9.2f %6.1f %7.0f %7.1f %7.1f %6.1f\n",
                shape.language.c_str(), shape.name().substr(0, 48).c_str(), shape.source.size(), state.c_str(),
                static_cast<unsigned long long>(steps),
                100.0 * static_cast<double>(steps) / static_cast<double>(syntax::parse_step_budget(shape.source.size())),
                slow_seconds * 1e3, ordinary_seconds * 1e3, time_ratio,
                slow_seconds * 1e9 / static_cast<double>(std::max<std::uint64_t>(steps, 1)), slow_mb, ordinary_mb,
                memory_ratio);
    std::printf("%-10s   operations %llu, characters %llu, popped %llu, taken in %llu, accepted %llu, compared %llu, "
                "extras moved %llu\n",
                "", static_cast<unsigned long long>(work.operations), static_cast<unsigned long long>(work.characters),
                static_cast<unsigned long long>(work.popped), static_cast<unsigned long long>(work.taken_in),
                static_cast<unsigned long long>(work.accepted), static_cast<unsigned long long>(work.compared),
                static_cast<unsigned long long>(work.extras_moved));
    std::fflush(stdout);
  }
  std::printf("stopped by a budget: at most %.1f times the time (%s) and %.1f times the memory (%s)\n",
              failed_time.value, failed_time.where.c_str(), failed_memory.value, failed_memory.where.c_str());
  std::printf("parsed: at most %.1f times the time (%s) and %.1f times the memory (%s)\n", kept_time.value,
              kept_time.where.c_str(), kept_memory.value, kept_memory.where.c_str());
  std::printf("the most one file took, by size (of any state):\n");
  for (const auto& [size, most] : worst) {
    std::printf("  %-7s %9.1f ms (%s)\n  %-7s %9.1f MB (%s)\n", kilobytes(size).c_str(), most.milliseconds.value,
                most.milliseconds.where.c_str(), "", most.megabytes.value, most.megabytes.where.c_str());
  }
  return true;
}

}  // namespace kolvex::bench
