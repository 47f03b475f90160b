/*
 * Checks that eight threads using default_model for the first time all get one instance and
 * trigger exactly one load, and that threads sending the same query get equal vectors. It then
 * checks that concurrent embed_texts and count_oversized calls share that model without loading
 * again. The environment points the model variable at a tiny model file and clears the batch and
 * prefix variables.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "kolvex/core/fs.h"
#include "kolvex/embeddings/model.h"
#include "kolvex/embeddings/testing.h"
#include "kolvex/embeddings/tiny_model.h"
#include "kolvex/testkit/fake_program.h"

namespace kolvex::embeddings {
namespace {

constexpr int THREADS = 8;

// Starts every thread, then lets them all run `body` at once.
template <typename Body>
void race(Body body) {
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < THREADS; ++i) {
    // i is captured by value because the loop variable keeps changing; the rest is captured by
    // reference, and join keeps those locals alive.
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < THREADS) std::this_thread::yield();
      body(i);
    });
  }
  for (auto& thread : threads) thread.join();
}

TEST(EmbeddingConcurrency, FirstUseFromManyThreadsBuildsAndLoadsOneModel) {
  testing::Overrides seam;
  core::ScratchDir scratch = core::ScratchDir::create("kolvex-embed-conc-");
  const std::string file = (scratch.path() / "tiny.gguf").string();
  fixtures::write_tiny_model(file);
  ::kolvex::testkit::ScopedEnv env({{"KOLVEX_EMBEDDING_MODEL", file},
                          {"KOLVEX_EMBEDDING_BATCH_SIZE", std::nullopt},
                          {"KOLVEX_EMBEDDING_QUERY_PREFIX", std::nullopt},
                          {"KOLVEX_EMBEDDING_DOC_PREFIX", std::nullopt}});

  // Each thread writes only its own slot, so these vectors need no lock.
  std::vector<EmbeddingModel*> seen(THREADS);
  std::vector<std::vector<float>> vectors(THREADS);
  race([&](int i) {
    seen[i] = &default_model();
    vectors[i] = seen[i]->embed_query(i % 2 ? "find the parser" : "open the store");
  });
  EXPECT_EQ(std::set<EmbeddingModel*>(seen.begin(), seen.end()).size(), 1u);
  EXPECT_EQ(testing::loads(), 1u);
  // Threads of the same parity sent the same query, so their vectors must match those of thread 0
  // or thread 1.
  for (int i = 2; i < THREADS; ++i) EXPECT_EQ(vectors[i], vectors[i % 2]);
  EXPECT_NE(vectors[0], vectors[1]);

  // Encoding and token counting share one loaded model safely.
  race([&](int i) {
    auto rows = default_model().embed_texts({"a", "b", "c"});
    EXPECT_EQ(rows.size(), 3u);
    EXPECT_EQ(default_model().count_oversized({"a", "b"}), 0) << i;
  });
  EXPECT_EQ(testing::loads(), 1u);
}

}  // namespace
}  // namespace kolvex::embeddings
