/*
 * Checks populate_graph_for_repo against small in-memory SCIP databases built by scip_database,
 * writing into a GraphStore file in a fresh scratch directory per test. A symbol whose row has a
 * definition range makes its package one of the slug's own packages; packages only referenced
 * become dependencies, minus any the slug defines. The tests cover a database without the ranges
 * table, replacing and clearing one slug beside another, reopening the store file, and a database
 * without `global_symbols`.
 */
#include "kolvex/repoctl/pipeline/package_graph.h"

#include <gtest/gtest.h>

#include <utility>

#include "kolvex/core/fs.h"
#include "kolvex/core/sqlite.h"

namespace kolvex::pipeline {
namespace {

namespace fs = std::filesystem;
using platform::clear_graph_edges_for_repo;
using platform::GraphStore;
using platform::PackageRef;

// A converted SCIP database holding only what the graph reads: global symbols,
// each with or without a definition range.
core::Connection scip_database(const std::vector<std::pair<std::string, bool>>& symbols,
                               bool with_ranges = true) {
  // In memory, so the only file a test writes is the graph store.
  auto connection = core::Connection::open_memory();
  connection.exec("CREATE TABLE global_symbols (id INTEGER PRIMARY KEY, symbol TEXT)");
  // Leaving the table out makes populate_graph_for_repo take its other query, which reports every
  // symbol as not defined.
  if (with_ranges) {
    connection.exec(
        "CREATE TABLE defn_enclosing_ranges (id INTEGER PRIMARY KEY, document_id INTEGER, symbol_id INTEGER, "
        "start_line INTEGER, end_line INTEGER)");
  }
  // One prepared insert is reused for all symbols; reset() after each run lets it be bound and run
  // again.
  auto insert = connection.prepare("INSERT INTO global_symbols (symbol) VALUES (?)");
  for (const auto& [symbol, defined] : symbols) {
    insert.bind(1, symbol);
    insert.run();
    insert.reset();
    // A range row is added only for defined symbols, and only when its table exists; its symbol_id
    // is the row just inserted, which is what the EXISTS subquery matches.
    if (defined && with_ranges) {
      auto range = connection.prepare(
          "INSERT INTO defn_enclosing_ranges (document_id, symbol_id, start_line, end_line) VALUES (1, ?, 0, 1)");
      range.bind(1, connection.last_insert_rowid());
      range.run();
    }
  }
  return connection;
}

class PackageGraphTest : public ::testing::Test {
 protected:
  // Each test gets its own scratch directory, so every store starts empty and tests share no rows.
  core::ScratchDir scratch_ = core::ScratchDir::create("kolvex-package-graph-test-");
  fs::path db_path_ = scratch_.path() / "data" / "registry.db";
};

// Worked case: run() has a range, so app 1.0.0 is defined; helper() also names app but without a
// range, and app is still no dependency because it is defined. The two lodash symbols yield one
// lodash entry, since the sets drop duplicates. The "." package, the local symbol and the
// malformed one are all skipped.
const std::vector<std::pair<std::string, bool>> APP_SYMBOLS = {
    {"scip-typescript npm app 1.0.0 src/`main.ts`/run().", true},
    {"scip-typescript npm app 1.0.0 src/`util.ts`/helper().", false},  // own package, no range here
    {"scip-typescript npm lodash 4.17.21 lodash/map().", false},
    {"scip-typescript npm lodash 4.17.21 lodash/filter().", false},
    {"scip-typescript npm `@types/node` 20.1.0 fs/readFile().", false},
    {"scip-typescript npm . . lib/`lib.es5.d.ts`/Array#", false},  // unspecified package
    {"local 12", false},
    {"broken symbol", false},
};

TEST_F(PackageGraphTest, PopulateDerivesPackagesAndEdges) {
  GraphStore store(db_path_);
  auto scip = scip_database(APP_SYMBOLS);
  populate_graph_for_repo(store, "app", scip);
  EXPECT_EQ(store.packages_of("app"), (std::vector<PackageRef>{{"npm", "app", "1.0.0"}}));
  // The expected name is "@types/node", without the backticks the symbol carries.
  EXPECT_EQ(store.dependencies_of("app"),
            (std::vector<PackageRef>{{"npm", "@types/node", "20.1.0"}, {"npm", "lodash", "4.17.21"}}));
}

TEST_F(PackageGraphTest, WithoutDefinitionRangesEveryPackageIsADependency) {
  GraphStore store(db_path_);
  // With no ranges table, the api symbol is not defined either, so the slug has no packages and
  // both packages end up as dependencies.
  auto scip = scip_database({{"scip-python python api 0.1 api/main().", true},
                             {"scip-python python requests 2.31 requests/get().", false}},
                            /*with_ranges=*/false);
  populate_graph_for_repo(store, "api", scip);
  EXPECT_TRUE(store.packages_of("api").empty());
  EXPECT_EQ(store.dependencies_of("api"),
            (std::vector<PackageRef>{{"python", "api", "0.1"}, {"python", "requests", "2.31"}}));
}

TEST_F(PackageGraphTest, ReplaceClearAndForgetTouchOnlyTheirSlug) {
  GraphStore store(db_path_);
  auto api_v1 = scip_database({{"scip-python python api 1 api/a().", true},
                               {"scip-python python requests 2.0 requests/get().", false}});
  auto gateway = scip_database({{"scip-python python gw 1 gw/a().", true},
                                {"scip-python python flask 3.0 flask/Flask#", false}});
  populate_graph_for_repo(store, "api", api_v1);
  populate_graph_for_repo(store, "api-gateway", gateway);

  // A new generation replaces the slug's rows whole.
  auto api_v2 = scip_database({{"scip-python python api 2 api/a().", true},
                               {"scip-python python httpx 0.27 httpx/get().", false}});
  // The second population replaces the first whole: requests disappears and httpx takes its place.
  populate_graph_for_repo(store, "api", api_v2);
  EXPECT_EQ(store.packages_of("api"), (std::vector<PackageRef>{{"python", "api", "2"}}));
  EXPECT_EQ(store.dependencies_of("api"), (std::vector<PackageRef>{{"python", "httpx", "0.27"}}));

  const std::vector<PackageRef> gateway_packages = {{"python", "gw", "1"}};
  const std::vector<PackageRef> gateway_edges = {{"python", "flask", "3.0"}};

  // Clearing drops only the slug's dependency edges; its package rows and the other slug's rows
  // stay, as the next checks show.
  clear_graph_edges_for_repo(store, "api");
  EXPECT_TRUE(store.dependencies_of("api").empty());
  EXPECT_EQ(store.packages_of("api"), (std::vector<PackageRef>{{"python", "api", "2"}}));
  EXPECT_EQ(store.packages_of("api-gateway"), gateway_packages);
  EXPECT_EQ(store.dependencies_of("api-gateway"), gateway_edges);

  store.forget_repo("api");
  EXPECT_TRUE(store.packages_of("api").empty());
  EXPECT_TRUE(store.dependencies_of("api").empty());
  EXPECT_EQ(store.packages_of("api-gateway"), gateway_packages);
  EXPECT_EQ(store.dependencies_of("api-gateway"), gateway_edges);
  // The store is closed before the same file is opened again below.
  store.close();

  // Rows survive closing and reopening; forgetting an unknown slug is harmless.
  GraphStore reopened(db_path_);
  reopened.forget_repo("never-indexed");
  EXPECT_EQ(reopened.dependencies_of("api-gateway"), gateway_edges);
}

// An empty database has no global_symbols table, so preparing the SELECT fails; the check for the
// ranges table does not throw.
TEST_F(PackageGraphTest, PopulateFailsOnADatabaseWithoutSymbols) {
  GraphStore store(db_path_);
  auto empty = core::Connection::open_memory();
  EXPECT_THROW(populate_graph_for_repo(store, "api", empty), core::SqliteError);
}

}  // namespace
}  // namespace kolvex::pipeline
