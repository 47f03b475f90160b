// Many threads, each with its own cache connection as separate runs would have,
// determining the revisions of the same model files at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kolvex/core/fs.h"
#include "kolvex/core/hash.h"
#include "kolvex/core/sqlite.h"
#include "kolvex/embeddings/tiny_model.h"
#include "kolvex/embeddings/weights_revision.h"
#include "kolvex/testkit/concurrent_rounds.h"

namespace kolvex::embeddings {
namespace {

TEST(WeightsRevisionConcurrency, RunsSharingTheCacheAllGetTheRightRevisionAndLeaveItWhole) {
  core::ScratchDir scratch = core::ScratchDir::create("kolvex-weights-conc-");
  const std::filesystem::path cache = scratch.path() / "revisions.db";
  std::vector<std::filesystem::path> files;
  std::vector<std::string> expected;
  for (std::uint32_t seed = 1; seed <= 4; ++seed) {
    files.push_back(scratch.path() / ("model-" + std::to_string(seed) + ".gguf"));
    fixtures::write_tiny_model(files.back(), {.seed = seed});
    // The models record no revision, so each expected value is the digest form.
    expected.push_back(std::string(DIGEST_REVISION_PREFIX) + core::sha256_hex(core::read_file(files.back())));
  }

  // Eight threads go through the four files for three rounds, and each weights_revision call opens
  // its own connection to the shared cache.
  testkit::RoundCounts counts = testkit::run_concurrent_rounds(
      {.threads = 8, .rounds = 3, .items = files.size()},
      [&](const testkit::RoundStep& step) {
        // A revision that differs from the expected one counts as wrong.
        return weights_revision(files[step.item], cache).revision == expected[step.item];
      });
  EXPECT_EQ(counts.wrong, 0);
  EXPECT_EQ(counts.failed, 0);

  core::Connection connection = core::Connection::open(cache);
  // integrity_check returns "ok" only for an undamaged database.
  EXPECT_EQ(connection.query_text("PRAGMA integrity_check"), "ok");
  // store_revision deletes older rows for the same device and inode, so exactly one row per file
  // should remain; sorting by revision makes the rows comparable with the sorted expected list.
  core::Statement rows = connection.prepare("SELECT size, revision FROM revisions ORDER BY revision");
  std::vector<std::string> stored;
  while (rows.step()) stored.push_back(rows.column_text(1));
  std::vector<std::string> sorted = expected;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(stored, sorted);
}

}  // namespace
}  // namespace kolvex::embeddings
