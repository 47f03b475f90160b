/*
 * Runs relationship_data_present against fresh in-memory databases built from each case's setup
 * SQL, once on its own and once inside a transaction the test holds open.
 */
#include "kolvex/platform/query.h"

#include <gtest/gtest.h>

namespace kolvex::platform {
namespace {

TEST(RelationshipDataPresent, AnswersFromTheRelationshipsColumn) {
  struct Case {
    std::string name;
    std::string setup;
    bool expected;
  };
  // An empty blob counts as no data, just like NULL; only a non-empty blob makes the answer true.
  const Case cases[] = {
      {"no global_symbols table", "", false},
      {"no relationships column",
       "CREATE TABLE global_symbols (id INTEGER PRIMARY KEY, symbol TEXT);"
       "INSERT INTO global_symbols (symbol) VALUES ('a');",
       false},
      {"column without rows", "CREATE TABLE global_symbols (id INTEGER PRIMARY KEY, symbol TEXT, relationships BLOB);",
       false},
      {"only NULL values",
       "CREATE TABLE global_symbols (id INTEGER PRIMARY KEY, symbol TEXT, relationships BLOB);"
       "INSERT INTO global_symbols (symbol, relationships) VALUES ('a', NULL), ('b', NULL);",
       false},
      {"only empty values",
       "CREATE TABLE global_symbols (id INTEGER PRIMARY KEY, symbol TEXT, relationships BLOB);"
       "INSERT INTO global_symbols (symbol, relationships) VALUES ('a', x''), ('b', NULL);",
       false},
      {"one value",
       "CREATE TABLE global_symbols (id INTEGER PRIMARY KEY, symbol TEXT, relationships BLOB);"
       "INSERT INTO global_symbols (symbol, relationships) VALUES ('a', NULL), ('b', x'28b52ffd00');",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto connection = core::Connection::open_memory();
    // The first case has no setup, which leaves a database without a global_symbols table.
    if (!c.setup.empty()) connection.exec(c.setup);
    EXPECT_EQ(relationship_data_present(connection), c.expected);

    // Inside the caller's open transaction: answers the same and leaves it open and usable.
    connection.begin();
    connection.exec("CREATE TABLE scratch (x INTEGER)");
    EXPECT_EQ(relationship_data_present(connection), c.expected);
    EXPECT_TRUE(connection.in_transaction());
    connection.exec("INSERT INTO scratch VALUES (1)");
    // The row must survive this commit, showing the probe neither ended nor rolled back the
    // caller's transaction.
    connection.commit();
    EXPECT_EQ(connection.query_int("SELECT COUNT(*) FROM scratch"), 1);
  }
}

}  // namespace
}  // namespace kolvex::platform
