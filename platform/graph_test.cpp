/*
 * Checks that GraphStore writes touch only the named slug, that reads come back sorted, and that a
 * closed store refuses further use.
 */
#include "kolvex/platform/graph.h"

#include <gtest/gtest.h>

#include <vector>

#include "kolvex/core/fs.h"
#include "kolvex/core/sqlite.h"

namespace kolvex::platform {
namespace {

namespace fs = std::filesystem;

class GraphTest : public ::testing::Test {
 protected:
  core::ScratchDir scratch_ = core::ScratchDir::create("kolvex-graph-test-");
  // The "data" subdirectory does not exist yet, so opening the store also creates parent
  // directories.
  fs::path db_path_ = scratch_.path() / "data" / "registry.db";
};

TEST_F(GraphTest, ReplaceClearAndForgetTouchOnlyTheirSlug) {
  const std::vector<PackageRef> gateway_packages = {{"python", "gw", "1"}};
  const std::vector<PackageRef> gateway_edges = {{"python", "flask", "3.0"}};
  GraphStore store(db_path_);
  store.replace_repo("api", {{"python", "api", "1"}}, {{"python", "requests", "2.0"}});
  store.replace_repo("api-gateway", gateway_packages, gateway_edges);

  // A replacement is whole; identities and edges come back sorted.
  store.replace_repo("api", {{"python", "api", "2"}}, {{"python", "requests", "2.1"}, {"python", "httpx", "0.27"}});
  EXPECT_EQ(store.packages_of("api"), (std::vector<PackageRef>{{"python", "api", "2"}}));
  // httpx sorts before requests even though it was given second.
  EXPECT_EQ(store.dependencies_of("api"),
            (std::vector<PackageRef>{{"python", "httpx", "0.27"}, {"python", "requests", "2.1"}}));

  store.clear_edges("api");
  EXPECT_TRUE(store.dependencies_of("api").empty());
  EXPECT_EQ(store.packages_of("api"), (std::vector<PackageRef>{{"python", "api", "2"}}));
  store.forget_repo("api");
  EXPECT_TRUE(store.packages_of("api").empty());
  // forget_repo on "api" leaves every row of "api-gateway" in place.
  EXPECT_EQ(store.packages_of("api-gateway"), gateway_packages);
  EXPECT_EQ(store.dependencies_of("api-gateway"), gateway_edges);
}

TEST_F(GraphTest, ClosedStoreRefusesUse) {
  GraphStore store(db_path_);
  store.close();
  // Closing a second time must not throw.
  store.close();
  EXPECT_THROW(store.forget_repo("api"), core::SqliteError);
}

}  // namespace
}  // namespace kolvex::platform
