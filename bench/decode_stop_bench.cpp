// How soon an interrupted decode ends on one core, against how long the decode
// takes whole.
//
// A model as wide as the default one (1024 wide, 16 heads, F16 matrices) with a
// feed-forward width of 8192 and one layer is written with random weights into a
// temporary directory: on one core one operation of its decode (a feed-forward
// product over four texts of 1,024 tokens) takes more than a second, the decode
// several. The benchmark confines itself to one of the processors it may run on,
// encodes the four texts once whole (the anchor), and then, round after round,
// starts the same encoding on another thread and sets the interruption flag at a
// different point of it (from a tenth to nine tenths of the whole decode's time).
// It prints, for each round, how long the encoding took to end once the flag was
// set, and then the slowest and the quickest of them against the whole decode.
// A stop that waited for the operation in progress would take a good part of a
// second; "well within a second" is what the interrupted run promises.
//
//   bench_decode_stop [--rounds N]
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kolvex/bench/timing.h"
#include "kolvex/core/error.h"
#include "kolvex/core/fs.h"
#include "kolvex/embeddings/model.h"
#include "kolvex/embeddings/tiny_model.h"

using kolvex::bench::seconds;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int DEFAULT_ROUNDS = 9;
constexpr int TEXTS = 4;
// What the interrupted run promises.
constexpr double PROMISED_SECONDS = 1.0;

// The `number`th text, dense in tokens (about one for every character), long
// enough to fill the longest sequence a decode takes.
std::string dense_text(int number) {
  std::string text = "def dense_" + std::to_string(number) + "(a, b, c, d):\n";
  for (int line = 0; line < 60; ++line) {
    const std::string n = std::to_string(number * 1000 + line);
    text += "    a[" + n + "]=b[0]+c[1]*d[2]-a[3]/b[4]%c[5]^d[6]|a[7]&b[8]\n";
  }
  return text + "    return a\n";
}

// Confines the process to the first processor it may run on; its number, none
// when that failed.
std::optional<int> confine_to_one_processor() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return std::nullopt;
  int processor = 0;
  while (processor < CPU_SETSIZE && !CPU_ISSET(processor, &allowed)) ++processor;
  if (processor == CPU_SETSIZE) return std::nullopt;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(processor, &one);
  if (sched_setaffinity(0, sizeof one, &one) != 0) return std::nullopt;
  return processor;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kolvex;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::optional<int> chosen = kolvex::bench::rounds_option(argc, argv, "bench_decode_stop", DEFAULT_ROUNDS);
  if (!chosen) return 2;
  const int rounds = *chosen;
  const std::optional<int> processor = confine_to_one_processor();
  if (!processor) {
    std::fprintf(stderr, "cannot confine the benchmark to one processor\n");
    return 1;
  }

  core::ScratchDir scratch = core::ScratchDir::create("kolvex-bench-decode-stop-");
  const std::filesystem::path file = scratch.path() / "bench-bert.gguf";
  embeddings::fixtures::write_tiny_model(file, {.seed = 11,
                                                .embedding_length = 1024,
                                                .layers = 1,
                                                .heads = 16,
                                                .feed_forward_length = 8192,
                                                .f16_matrices = true});
  embeddings::EmbeddingModel model({.model_name = file.string()});
  std::vector<std::string> texts;
  for (int number = 0; number < TEXTS; ++number) texts.push_back(dense_text(number));
  model.embed_texts(texts);  // loads the weights and sets up the decode's buffers

  const double whole = seconds([&] { model.embed_texts(texts); });
  std::printf("processor %d: %d texts of %d tokens at most, one decode whole: %.3f s\n", *processor, TEXTS,
              embeddings::MAX_SEQ_LENGTH, whole);

  double slowest = 0;
  double quickest = 0;
  int stopped = 0;
  for (int round = 0; round < rounds; ++round) {
    const double into = whole * (0.1 + 0.8 * round / std::max(1, rounds - 1));
    std::optional<Clock::time_point> ended;
    bool interrupted = false;
    std::thread encoding([&] {
      try {
        model.embed_texts(texts);
      } catch (const core::Interrupted&) {
        interrupted = true;
      }
      ended = Clock::now();
    });
    std::this_thread::sleep_for(std::chrono::duration<double>(into));
    const Clock::time_point flagged = Clock::now();
    core::set_interrupted(true);
    encoding.join();
    core::set_interrupted(false);
    const double took = std::chrono::duration<double>(*ended - flagged).count();
    if (!interrupted || took < 0) {
      std::printf("  flag set %.3f s in: the encoding had ended\n", into);
      continue;
    }
    std::printf("  flag set %.3f s in: ended %.1f ms later\n", into, took * 1000);
    slowest = stopped == 0 ? took : std::max(slowest, took);
    quickest = stopped == 0 ? took : std::min(quickest, took);
    ++stopped;
  }
  if (stopped == 0) {
    std::printf("no round interrupted a decode\n");
    return 1;
  }
  std::printf("stopped decodes: %d of %d; ended within %.1f ms (slowest) and %.1f ms (quickest) of the flag\n",
              stopped, rounds, slowest * 1000, quickest * 1000);
  std::printf("slowest against the whole decode: %.3f; against the promised %.0f s: %.3f (%s)\n", slowest / whole,
              PROMISED_SECONDS, slowest / PROMISED_SECONDS,
              slowest < PROMISED_SECONDS / 4 ? "well within" : "not well within");
  return 0;
}
