#include "kolvex/snapmount/connection_cache.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kolvex/core/fs.h"
#include "kolvex/platform/config.h"
#include "kolvex/snapmount/config_cache.h"
#include "kolvex/snapmount/testing.h"
#include "kolvex/testkit/fake_program.h"
#include "kolvex/testkit/process_probe.h"

namespace kolvex::snapmount {
namespace {

namespace fs = std::filesystem;

constexpr const char* CLOSED = "connection is closed";

// A published layout in a scratch root: versioned databases holding one value,
// their metadata siblings and the pointer.
class Layout {
 public:
  explicit Layout(std::string_view root_name = "root") : scratch_(core::ScratchDir::create("kolvex-cache-")) {
    root_ = scratch_.path() / std::string(root_name);
  }

  const fs::path& root() const { return root_; }
  fs::path dir(const std::string& repo) const { return root_ / "scip" / "local" / repo / "default"; }

  // Writes index-<version>.db (table t with the one value <version>) and its
  // metadata sibling, and points "current" at it.
  void publish(const std::string& repo, const std::string& version, bool with_metadata = true) const {
    fs::create_directories(dir(repo));
    const std::string name = "index-" + version + ".db";
    core::Connection db = core::Connection::open(dir(repo) / name);
    db.exec("CREATE TABLE t (value TEXT); INSERT INTO t VALUES ('" + version + "');");
    db.close();
    if (with_metadata) {
      core::write_file(dir(repo) / ("index-" + version + ".metadata.json"),
                       R"({"repo": ")" + repo + R"(", "generation": ")" + version + R"("})");
    }
    point(repo, name);
  }
  // Deletes index-<version>.db and its metadata sibling, as the publishing side
  // does once a newer version went live.
  void retire(const std::string& repo, const std::string& version) const {
    fs::remove(dir(repo) / ("index-" + version + ".db"));
    fs::remove(dir(repo) / ("index-" + version + ".metadata.json"));
  }
  void point(const std::string& repo, const std::string& content) const {
    fs::create_directories(dir(repo));
    core::write_file_atomic(dir(repo) / "current", content);
  }

 private:
  core::ScratchDir scratch_;
  fs::path root_;
};

std::string value_of(core::Connection& connection) { return *connection.query_text("SELECT value FROM t"); }

// The text of the core::SqliteError that `body` throws, or "" when it throws none.
template <typename Body>
std::string sqlite_error(Body&& body) {
  try {
    body();
  } catch (const core::SqliteError& error) {
    return error.what();
  }
  return "";
}

// What a lookup of local/<repo>@default served: the value of its database and
// the generation its metadata names ("v2, metadata v2", "v1, no metadata"), or
// the error it threw.
std::string lookup_outcome(IndexConnectionCache& cache, const std::string& repo) {
  try {
    auto [connection, metadata] = cache.get_connection("local", repo, "default");
    return value_of(connection) + (metadata ? ", metadata " + metadata->generation.value_or("?") : ", no metadata");
  } catch (const IndexNotFoundError& error) {
    return std::string("IndexNotFoundError: ") + error.what();
  } catch (const core::SqliteError& error) {
    return std::string("SqliteError: ") + error.what();
  }
}

TEST(IndexConnectionCache, SameConnectionWhileThePointerIsUnchangedNewOneAfterAPublication) {
  Layout layout;
  layout.publish("api", "v1");
  IndexConnectionCache cache(layout.root());

  auto [first, first_metadata] = cache.get_connection("local", "api", "default");
  EXPECT_EQ(value_of(first), "v1");
  ASSERT_TRUE(first_metadata);
  EXPECT_EQ(first_metadata->generation, "v1");

  // A hit re-reads the metadata sibling: a change there shows at once.
  core::write_file(layout.dir("api") / "index-v1.metadata.json", R"({"generation": "edited"})");
  auto [second, second_metadata] = cache.get_connection("local", "api", "default");
  EXPECT_EQ(second.raw(), first.raw());
  EXPECT_EQ(second_metadata->generation, "edited");
  EXPECT_EQ(second_metadata->repo, "api");  // missing member: the coordinate
  EXPECT_EQ(cache.size(), 1u);

  layout.publish("api", "v2");
  auto [third, third_metadata] = cache.get_connection("local", "api", "default");
  EXPECT_NE(third.raw(), first.raw());
  EXPECT_EQ(value_of(third), "v2");
  EXPECT_EQ(third_metadata->generation, "v2");
  // The old version's entry left the cache; its holder still reads through it.
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_TRUE(first.is_open());
  EXPECT_EQ(value_of(first), "v1");
}

TEST(IndexConnectionCache, SupersededSnapshotsAreLetGoOfOnceNoReaderHoldsThem) {
  constexpr int PUBLICATIONS = 100;
  constexpr int KEPT_BY_A_READER = 10;
  Layout layout;
  layout.publish("web", "w1");
  IndexConnectionCache cache(layout.root());
  core::Connection web = cache.get_connection("local", "web", "default").connection;

  // Each publication retires the version before it; a lookup follows each.
  const fs::path dir = layout.dir("api");
  std::optional<core::Connection> reader;
  for (int version = 1; version <= PUBLICATIONS; ++version) {
    SCOPED_TRACE(version);
    const std::string name = "v" + std::to_string(version);
    layout.publish("api", name);
    if (version > 1) layout.retire("api", "v" + std::to_string(version - 1));
    core::Connection live = cache.get_connection("local", "api", "default").connection;
    EXPECT_EQ(value_of(live), name);
    if (version == KEPT_BY_A_READER) reader = live;
    // Held: the live version, and the retired one a reader still uses.
    std::vector<fs::path> deleted;
    if (version > KEPT_BY_A_READER) deleted.push_back(dir / "index-v10.db");
    EXPECT_EQ(testkit::deleted_files_held(dir), deleted);
  }
  EXPECT_EQ(cache.size(), 2u);
  // The entry left the cache under its reader without being closed.
  EXPECT_EQ(value_of(*reader), "v10");
  reader.reset();
  EXPECT_EQ(testkit::deleted_files_held(dir), std::vector<fs::path>{});
  // Other coordinates keep their entry.
  EXPECT_EQ(cache.get_connection("local", "web", "default").connection.raw(), web.raw());
  EXPECT_EQ(value_of(web), "w1");
}

TEST(IndexConnectionCache, AnUnpublishedRepositoryIsLetGoOfOnceNoReaderHoldsIt) {
  // Each way a repository stops being published, its live database deleted.
  struct Case {
    const char* name;
    void (*unpublish)(const Layout&);
  };
  const Case cases[] = {
      {"forgotten", [](const Layout& layout) { fs::remove_all(layout.dir("api").parent_path()); }},
      {"pointer removed",
       [](const Layout& layout) {
         fs::remove(layout.dir("api") / "current");
         layout.retire("api", "v1");
       }},
      {"pointer emptied",
       [](const Layout& layout) {
         layout.point("api", "");
         layout.retire("api", "v1");
       }},
      {"pointer names a missing file",
       [](const Layout& layout) {
         layout.point("api", "index-gone.db");
         layout.retire("api", "v1");
       }},
  };
  for (const Case& c : cases) {
    for (bool kept_by_a_reader : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (kept_by_a_reader ? ", kept by a reader" : ""));
      Layout layout;
      layout.publish("api", "v1");
      layout.publish("web", "w1");
      IndexConnectionCache cache(layout.root());
      core::Connection web = cache.get_connection("local", "web", "default").connection;
      std::optional<core::Connection> reader = cache.get_connection("local", "api", "default").connection;
      if (!kept_by_a_reader) reader.reset();
      const fs::path dir = layout.dir("api");

      c.unpublish(layout);
      EXPECT_THROW(cache.get_connection("local", "api", "default"), IndexNotFoundError);
      EXPECT_EQ(cache.size(), 1u);
      if (kept_by_a_reader) {
        // The entry left the cache under its reader without being closed.
        EXPECT_EQ(testkit::deleted_files_held(dir), std::vector<fs::path>{dir / "index-v1.db"});
        EXPECT_EQ(value_of(*reader), "v1");
        reader.reset();
      }
      EXPECT_EQ(testkit::deleted_files_held(dir), std::vector<fs::path>{});
      // Other coordinates keep their entry.
      EXPECT_EQ(cache.get_connection("local", "web", "default").connection.raw(), web.raw());

      // Published again, it is opened afresh.
      layout.publish("api", "v2");
      core::Connection again = cache.get_connection("local", "api", "default").connection;
      EXPECT_EQ(value_of(again), "v2");
      EXPECT_EQ(cache.size(), 2u);
    }
  }
}

TEST(IndexConnectionCache, ALookupOvertakenByAPublicationServesTheVersionPublishedThen) {
  // Each step of a lookup after which a run may publish the next version and
  // retire the one whose name the lookup read, the pipeline's way: the new
  // database and metadata, the pointer swap, then the old database and its
  // metadata deleted.
  struct Case {
    const char* name;
    testing::LookupStep step;
    bool cached;  // the version read is in the cache already
  };
  const Case cases[] = {
      {"retired before the existence test", testing::LookupStep::pointer_read, false},
      {"retired before the open", testing::LookupStep::existence_tested, false},
      {"retired before the metadata read", testing::LookupStep::database_opened, false},
      {"cached, retired before the metadata read", testing::LookupStep::pointer_read, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Layout layout;
    layout.publish("api", "v1");
    IndexConnectionCache cache(layout.root());
    if (c.cached) {
      EXPECT_EQ(lookup_outcome(cache, "api"), "v1, metadata v1");
    }
    bool overtaken = false;
    testing::ScopedLookupHook hook([&](testing::LookupStep step, std::string_view pointer) {
      if (step != c.step || overtaken) return;
      overtaken = true;
      EXPECT_EQ(pointer, "index-v1.db");
      layout.publish("api", "v2");
      layout.retire("api", "v1");
    });

    EXPECT_EQ(lookup_outcome(cache, "api"), "v2, metadata v2");
    EXPECT_TRUE(overtaken);
    // The retired version left the cache and is held by nothing; the new one
    // is served from the cache from now on.
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_EQ(testkit::deleted_files_held(layout.dir("api")), std::vector<fs::path>{});
    core::Connection live = cache.get_connection("local", "api", "default").connection;
    EXPECT_EQ(cache.get_connection("local", "api", "default").connection.raw(), live.raw());
  }
}

TEST(IndexConnectionCache, ALookupOvertakenAtEveryReadingGivesUpInTheEnd) {
  // Each reading of the pointer is followed by the next publication, which
  // retires the version read: the lookup looks again a bounded number of times,
  // then answers for the version its last reading named.
  constexpr int ENOUGH = 100;  // ends a lookup that never gives up, so that it fails instead of hanging
  Layout layout;
  layout.publish("api", "v0");
  IndexConnectionCache cache(layout.root());
  int published = 0;
  {
    testing::ScopedLookupHook hook([&](testing::LookupStep step, std::string_view) {
      if (step != testing::LookupStep::pointer_read || published == ENOUGH) return;
      ++published;
      layout.publish("api", "v" + std::to_string(published));
      layout.retire("api", "v" + std::to_string(published - 1));
    });
    const std::string outcome = lookup_outcome(cache, "api");
    EXPECT_GT(published, 1);
    EXPECT_LT(published, ENOUGH);
    EXPECT_EQ(outcome, "IndexNotFoundError: pointer for local/api@default references missing file " +
                           (layout.dir("api") / ("index-v" + std::to_string(published - 1) + ".db")).string());
  }
  EXPECT_EQ(lookup_outcome(cache, "api"), "v" + std::to_string(published) + ", metadata v" + std::to_string(published));
}

TEST(IndexConnectionCache, AVersionGoneWhileThePointerStillNamesItIsMissing) {
  // The database disappears during the lookup but no publication replaced it:
  // the pointer names nothing, and the lookup says so whatever step it was at.
  struct Case {
    const char* name;
    testing::LookupStep step;
    void (*remove)(const Layout&);
  };
  auto retire = [](const Layout& layout) { layout.retire("api", "v1"); };
  auto forget = [](const Layout& layout) { fs::remove_all(layout.dir("api").parent_path()); };
  const Case cases[] = {
      {"deleted before the existence test", testing::LookupStep::pointer_read, retire},
      {"deleted before the open", testing::LookupStep::existence_tested, retire},
      {"forgotten before the open", testing::LookupStep::existence_tested, forget},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Layout layout;
    layout.publish("api", "v1");
    IndexConnectionCache cache(layout.root());
    bool removed = false;
    testing::ScopedLookupHook hook([&](testing::LookupStep step, std::string_view) {
      if (step != c.step || removed) return;
      removed = true;
      c.remove(layout);
    });
    EXPECT_EQ(lookup_outcome(cache, "api"), "IndexNotFoundError: pointer for local/api@default references missing file " +
                                                (layout.dir("api") / "index-v1.db").string());
    EXPECT_EQ(cache.size(), 0u);
  }
}

TEST(IndexConnectionCache, AFileThatCannotBeOpenedIsNotTakenForAVersionThatWentAway) {
  // A directory where the database should be exists but fails to open: that
  // failure is SQLite's own, whether or not a publication moved on meanwhile.
  for (bool moved_on : {false, true}) {
    SCOPED_TRACE(moved_on ? "a publication moved on meanwhile" : "pointer unchanged");
    Layout layout;
    fs::create_directories(layout.dir("api") / "index-v1.db");
    layout.point("api", "index-v1.db");
    IndexConnectionCache cache(layout.root());
    testing::ScopedLookupHook hook([&](testing::LookupStep step, std::string_view pointer) {
      if (moved_on && step == testing::LookupStep::existence_tested && pointer == "index-v1.db") {
        layout.publish("api", "v2");
      }
    });
    EXPECT_EQ(lookup_outcome(cache, "api"), "SqliteError: disk I/O error");
    EXPECT_EQ(cache.size(), 0u);
  }
}

TEST(IndexConnectionCache, BoundOfTwoEvictsAndClosesTheLeastRecentlyUsed) {
  Layout layout;
  for (const char* repo : {"a", "b", "c", "d"}) layout.publish(repo, repo);
  IndexConnectionCache cache(layout.root(), 2);

  core::Connection a = cache.get_connection("local", "a", "default").connection;
  core::Connection b = cache.get_connection("local", "b", "default").connection;
  // The hit moves "a" to the most recently used end, so "b" goes first.
  EXPECT_EQ(cache.get_connection("local", "a", "default").connection.raw(), a.raw());
  core::Connection c = cache.get_connection("local", "c", "default").connection;
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_FALSE(b.is_open());
  EXPECT_EQ(sqlite_error([&] { value_of(b); }), CLOSED);
  EXPECT_EQ(value_of(a), "a");
  EXPECT_EQ(value_of(c), "c");

  // One insertion beyond the bound evicts exactly one entry: now "a".
  core::Connection d = cache.get_connection("local", "d", "default").connection;
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_FALSE(a.is_open());
  EXPECT_TRUE(c.is_open());
  EXPECT_TRUE(d.is_open());

  // Coming back to an evicted key opens a fresh connection.
  core::Connection b_again = cache.get_connection("local", "b", "default").connection;
  EXPECT_EQ(value_of(b_again), "b");
  EXPECT_FALSE(c.is_open());
}

TEST(IndexConnectionCache, BoundBelowOneBehavesAsOne) {
  Layout layout;
  layout.publish("a", "a");
  layout.publish("b", "b");
  for (int bound : {0, -3}) {
    SCOPED_TRACE(bound);
    IndexConnectionCache cache(layout.root(), bound);
    EXPECT_EQ(cache.max_size(), 1);
    core::Connection a = cache.get_connection("local", "a", "default").connection;
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_EQ(cache.get_connection("local", "a", "default").connection.raw(), a.raw());
    core::Connection b = cache.get_connection("local", "b", "default").connection;
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_FALSE(a.is_open());
    EXPECT_EQ(value_of(b), "b");
    cache.close_all();
    EXPECT_EQ(cache.size(), 0u);
  }
}

TEST(IndexConnectionCache, NothingToOpenLeavesTheCacheUnchanged) {
  Layout layout;
  layout.publish("api", "v1");
  IndexConnectionCache cache(layout.root());
  core::Connection live = cache.get_connection("local", "api", "default").connection;

  auto message_of = [&](const std::string& repo) {
    try {
      cache.get_connection("local", repo, "default");
    } catch (const IndexNotFoundError& error) {
      return std::string(error.what());
    }
    return std::string("no IndexNotFoundError");
  };
  EXPECT_EQ(message_of("never"), "no published index for local/never@default");
  layout.point("empty", " \n");
  EXPECT_EQ(message_of("empty"), "empty pointer file for local/empty@default");
  layout.point("dangling", "index-gone.db");
  EXPECT_EQ(message_of("dangling"), "pointer for local/dangling@default references missing file " +
                                        (layout.dir("dangling") / "index-gone.db").string());
  layout.point("escaping", "../../api/default/index-v1.db");
  EXPECT_EQ(message_of("escaping"),
            "pointer file for local/escaping@default does not name a file of its directory: "
            "'../../api/default/index-v1.db'");
  EXPECT_THROW(cache.get_connection("local", "../api", "default"), core::ValueError);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_TRUE(live.is_open());
}

TEST(IndexConnectionCache, PointerNamingADirectoryPassesTheExistenceTest) {
  Layout layout;
  fs::create_directories(layout.dir("api") / "index-dir.db");
  layout.point("api", "index-dir.db");
  IndexConnectionCache cache(layout.root());
  // What follows is SQLite's own answer about the directory, never "missing file".
  std::string error = sqlite_error([&] {
    auto [connection, metadata] = cache.get_connection("local", "api", "default");
    connection.query_int("SELECT COUNT(*) FROM sqlite_master");
  });
  EXPECT_NE(error, "");
}

TEST(IndexConnectionCache, MissingOrMalformedMetadataGivesAConnectionWithoutMetadata) {
  Layout layout;
  layout.publish("api", "v1", /*with_metadata=*/false);
  IndexConnectionCache cache(layout.root());
  auto [connection, metadata] = cache.get_connection("local", "api", "default");
  EXPECT_EQ(value_of(connection), "v1");
  EXPECT_FALSE(metadata);
  core::write_file(layout.dir("api") / "index-v1.metadata.json", "[\"not an object\"]");
  EXPECT_FALSE(cache.get_connection("local", "api", "default").metadata);
}

TEST(IndexConnectionCache, CloseAllClosesEverythingAndTheCacheStaysUsable) {
  Layout layout;
  layout.publish("a", "a");
  layout.publish("b", "b");
  IndexConnectionCache cache(layout.root());
  core::Connection a = cache.get_connection("local", "a", "default").connection;
  core::Statement running = a.prepare("SELECT value FROM t");
  core::Connection b = cache.get_connection("local", "b", "default").connection;

  cache.close_all();
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_FALSE(a.is_open());
  EXPECT_FALSE(b.is_open());
  // Every holder's next call fails cleanly, statements prepared before included.
  EXPECT_EQ(sqlite_error([&] { value_of(a); }), CLOSED);
  EXPECT_EQ(sqlite_error([&] { running.step(); }), CLOSED);

  core::Connection again = cache.get_connection("local", "a", "default").connection;
  EXPECT_NE(again.raw(), nullptr);
  EXPECT_EQ(value_of(again), "a");
  EXPECT_EQ(cache.size(), 1u);
  cache.close_all();
  cache.close_all();  // nothing left: a no-op
  EXPECT_EQ(cache.size(), 0u);
}

TEST(IndexConnectionCache, OpensReadOnlyImmutableThroughAnEncodedUri) {
  // Characters that would end the path part of a URI: they must be encoded.
  Layout layout("snap?shots#50%");
  layout.publish("api", "v1");
  const fs::path database = layout.dir("api") / "index-v1.db";
  std::string encoded = database.string();
  for (auto [raw, escaped] : {std::pair{"%", "%25"}, std::pair{"?", "%3F"}, std::pair{"#", "%23"}}) {
    for (std::size_t at = encoded.find(raw); at != std::string::npos; at = encoded.find(raw, at + 3)) {
      encoded.replace(at, 1, escaped);
    }
  }
  EXPECT_EQ(core::sqlite_uri(database, /*read_only=*/true, /*immutable=*/true),
            "file:" + encoded + "?mode=ro&immutable=1");

  IndexConnectionCache cache(layout.root());
  core::Connection connection = cache.get_connection("local", "api", "default").connection;
  EXPECT_EQ(value_of(connection), "v1");
  EXPECT_EQ(sqlite_error([&] { connection.exec("INSERT INTO t VALUES ('x')"); }),
            "attempt to write a readonly database");

  // Immutable: no locking, so a writer's exclusive lock does not stop the reader
  // (a locking reader would fail at once with "database is locked").
  core::Connection writer = core::Connection::open(database);
  writer.exec("PRAGMA busy_timeout = 0; BEGIN EXCLUSIVE; INSERT INTO t VALUES ('pending');");
  connection.exec("PRAGMA busy_timeout = 0");
  EXPECT_EQ(connection.query_int("SELECT COUNT(*) FROM t"), 1);
  writer.rollback();
}

TEST(ConfigurationCache, FindsWhatThePipelinePublishesUnderTheDataDirectory) {
  core::ScratchDir home = core::ScratchDir::create("kolvex-xdg-");
  testkit::ScopedEnv env({{"XDG_DATA_HOME", home.path().string()}});
  const fs::path data = home.path() / "kolvex";
  const fs::path dir = platform::index_dir("api-gateway", data);
  fs::create_directories(dir);
  core::Connection db = core::Connection::open(dir / "index-c-g.db");
  db.exec("CREATE TABLE t (value TEXT); INSERT INTO t VALUES ('live');");
  db.close();
  core::write_file(dir / "current", "index-c-g.db");

  IndexConnectionCache cache = new_connection_cache();
  EXPECT_EQ(cache.filestore_root(), platform::data_dir());
  auto [connection, metadata] = get_connection(cache, "api-gateway");
  EXPECT_EQ(value_of(connection), "live");
  EXPECT_FALSE(metadata);
  EXPECT_THROW(get_connection(cache, "api"), IndexNotFoundError);
  EXPECT_THROW(get_connection(cache, "../api-gateway"), core::ValueError);
  EXPECT_THROW(get_connection(cache, "Api-Gateway"), core::ValueError);
  cache.close_all();
  EXPECT_FALSE(connection.is_open());
}

}  // namespace
}  // namespace kolvex::snapmount
