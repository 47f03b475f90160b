// The sources of the parse budget's tests whose parse is slow or stopped by the
// budget, and damaged files like them (functions of statements without an
// operand, calls never closed), each against an ordinary source of its
// language and size: what extract_file made of it, its parse steps and their
// share of the budget, the work behind them, the best processor time of
// extract_file on each (best of several rounds, alternating) and the most
// memory a parse of each takes, and their ratios. Part of `bench_extract
// --bounds`.
#pragma once

#include <filesystem>
#include <string>

namespace kolvex::bench {

// Prints the table, the largest ratios of time and memory, over the sources
// the budget stops and over the others, and the most time and memory one
// source took at each size, for the sources whose language and title
// ("kotlin, broken statements") hold `only` (all for ""). `source_dir`
// is the source tree (for the test data). False when the parse memory cannot
// be installed.
bool report_slow_shapes(const std::filesystem::path& source_dir, int rounds, const std::string& only);

}  // namespace kolvex::bench
