// A server's lookups while its repositories are published again and again.
// Reader threads share one snapshot cache and look two repositories up while a
// publisher thread republishes both through the pipeline's own publication
// steps: the new database moved into the slug's directory, its metadata
// sibling written, the pointer swapped, the superseded versions retired (now
// deleted in place, now set aside and deleted afterwards, as a run that ends
// with its process does). Both repositories are published the whole time, so
// every lookup must succeed, and it must serve a version that was the live one
// at some moment during the call, with that version's metadata.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kolvex/core/fs.h"
#include "kolvex/core/sqlite.h"
#include "kolvex/platform/config.h"
#include "kolvex/repoctl/pipeline/publish.h"
#include "kolvex/snapmount/connection_cache.h"

namespace kolvex {
namespace {

namespace fs = std::filesystem;

constexpr int READERS = 8;
constexpr int PUBLICATIONS = 150;  // of each repository
constexpr std::array<const char*, 2> SLUGS = {"api", "web"};
// A guard against a publisher that never finishes, far beyond what the readers
// reach while it works; not a measure of speed.
constexpr long CALLS_PER_READER_LIMIT = 50'000'000;
constexpr std::size_t FAILURES_KEPT = 20;

// What one repository's publisher has done: `announced` is the version about to
// go live (stored before the pointer swap), `live` the last one that went live
// (stored right after it). The version the pointer names at any moment lies
// between the two.
struct Published {
  std::atomic<long> announced{0};
  std::atomic<long> live{0};
};

// Publishes version `version` of `slug` under `root` as an index run does, the
// database being made in `scratch` first, and retires what it supersedes.
void publish(const fs::path& root, const fs::path& scratch, const std::string& slug, long version,
             Published& published) {
  const std::string generation = std::to_string(version);
  const std::string name = "index-c0ffee-" + generation + ".db";
  const fs::path made = scratch / (slug + "-" + generation + ".db");
  core::Connection db = core::Connection::open(made);
  db.exec("CREATE TABLE t (version INTEGER); INSERT INTO t VALUES (" + generation + ");");
  db.close();
  const fs::path target_dir = platform::index_dir(slug, root);
  fs::create_directories(target_dir);
  pipeline::move_snapshot_database(made, target_dir, name);
  pipeline::write_metadata_sibling(target_dir, name,
                                   {std::string(platform::PROJECT), slug, std::string(platform::BRANCH), "c0ffee",
                                    "2025-01-01T00:00:00+00:00", generation, "hash"});
  published.announced = version;
  pipeline::detail::publish_atomically(target_dir, name, [&] { published.live = version; });
  if (version % 2 == 0) {
    pipeline::detail::retire_superseded_snapshots(slug, root, name);
  } else {
    std::vector<fs::path> set_aside;
    pipeline::detail::retire_superseded_snapshots(slug, root, name, &set_aside);
    for (const fs::path& path : set_aside) fs::remove(path);
  }
}

TEST(PublishedLookups, NoLookupFailsWhileRepositoriesAreRepublished) {
  core::ScratchDir scratch = core::ScratchDir::create("kolvex-lookups-");
  const fs::path root = scratch.path() / "data";
  const fs::path made = scratch.path() / "made";
  fs::create_directories(made);
  std::array<Published, SLUGS.size()> published;
  for (std::size_t repo = 0; repo < SLUGS.size(); ++repo) publish(root, made, SLUGS[repo], 0, published[repo]);

  snapmount::IndexConnectionCache cache(platform::data_dir(root));
  std::atomic<bool> publishing{true};
  std::atomic<long> lookups{0};
  std::atomic<long> failed{0};
  std::mutex failures_lock;
  std::vector<std::string> failures;
  auto fail = [&](std::string what) {
    ++failed;
    std::lock_guard guard(failures_lock);
    if (failures.size() < FAILURES_KEPT) failures.push_back(std::move(what));
  };

  std::vector<std::thread> readers;
  for (int reader = 0; reader < READERS; ++reader) {
    readers.emplace_back([&, reader] {
      for (long call = 0; publishing.load() && call < CALLS_PER_READER_LIMIT; ++call) {
        const std::size_t repo = static_cast<std::size_t>(reader + call) % SLUGS.size();
        const std::string slug = SLUGS[repo];
        const long earliest = published[repo].live.load();
        try {
          auto [connection, metadata] = cache.get_connection(platform::PROJECT, slug, platform::BRANCH);
          const long latest = published[repo].announced.load();
          const long version = connection.query_int("SELECT version FROM t").value_or(-1);
          ++lookups;
          if (version < earliest || version > latest) {
            fail(slug + ": version " + std::to_string(version) + " was not live during the call (live from " +
                 std::to_string(earliest) + " to " + std::to_string(latest) + ")");
          } else if (!metadata || metadata->generation != std::to_string(version)) {
            fail(slug + ": version " + std::to_string(version) + " served with " +
                 (metadata ? "the metadata of " + metadata->generation.value_or("?") : std::string("no metadata")));
          }
        } catch (const std::exception& error) {
          fail(slug + ": " + error.what());
        }
      }
    });
  }
  for (long version = 1; version <= PUBLICATIONS; ++version) {
    for (std::size_t repo = 0; repo < SLUGS.size(); ++repo) publish(root, made, SLUGS[repo], version, published[repo]);
  }
  publishing = false;
  for (std::thread& reader : readers) reader.join();

  EXPECT_EQ(failed.load(), 0) << "of " << lookups.load() << " lookups";
  EXPECT_EQ(failures, std::vector<std::string>{});
  // Only the live versions are left, and a lookup serves them.
  for (std::size_t repo = 0; repo < SLUGS.size(); ++repo) {
    auto [connection, metadata] = cache.get_connection(platform::PROJECT, SLUGS[repo], platform::BRANCH);
    EXPECT_EQ(connection.query_int("SELECT version FROM t"), PUBLICATIONS);
  }
  EXPECT_EQ(cache.size(), SLUGS.size());
  RecordProperty("lookups", static_cast<int>(lookups.load()));
}

}  // namespace
}  // namespace kolvex
