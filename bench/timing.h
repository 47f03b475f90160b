// Timing for the benchmarks: the best wall time of several runs, the one least
// disturbed by other work on the machine, or the best processor time of the
// measuring thread.
#pragma once

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace kolvex::bench {

template <typename Body>
double seconds(Body&& body) {
  const auto start = std::chrono::steady_clock::now();
  body();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The least that `measure(body)` gives in `rounds` rounds.
template <typename Measure, typename Body>
double best_of(int rounds, Measure&& measure, Body&& body) {
  double best = 0;
  for (int round = 0; round < rounds; ++round) {
    const double elapsed = measure(body);
    if (round == 0 || elapsed < best) best = elapsed;
  }
  return best;
}

template <typename Body>
double best_seconds(int rounds, Body&& body) {
  return best_of(rounds, [](auto& each) { return seconds(each); }, body);
}

// The processor time of the calling thread: on a machine shared with other
// work, time spent waiting for a processor would otherwise land on whichever
// measurement it happened to interrupt.
template <typename Body>
double thread_seconds(Body&& body) {
  timespec start{};
  timespec end{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
  body();
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
  return static_cast<double>(end.tv_sec - start.tv_sec) + static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e9;
}

template <typename Body>
double best_thread_seconds(int rounds, Body&& body) {
  return best_of(rounds, [](auto& each) { return thread_seconds(each); }, body);
}

// The rounds of a benchmark whose only option is `--rounds N` (at least 1;
// `rounds` when not given); none, after a usage line naming `program` on
// standard error, for any other argument.
inline std::optional<int> rounds_option(int argc, char** argv, const char* program, int rounds) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: %s [--rounds N]\n", program);
      return std::nullopt;
    }
  }
  return rounds;
}

}  // namespace kolvex::bench
