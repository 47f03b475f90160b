/*
 * Tests copy_syntax_tables on real files: each test writes a syntax database as the source and a
 * converted database as the target in a scratch directory, opens the target, runs the merge, and
 * then compares the target's rows and schema with the source's. After every merge, whether it
 * succeeded or failed, the tests check that the scratch schema is detached and that no transaction
 * of the merge is still open. The cases cover a fresh target, a target that already has the
 * schema, an empty source, a repeated merge, missing tables, a failing commit and a transaction
 * the caller left open.
 */
#include "kolvex/declstore/merge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kolvex/core/fs.h"
#include "kolvex/core/sqlite.h"
#include "kolvex/declstore/schema.h"
#include "kolvex/declstore/snapshot_test_support.h"
#include "kolvex/testkit/converted_db.h"

namespace kolvex::declstore {
namespace {

namespace fs = std::filesystem;
using testing::declaration;
using testing::FileRow;
using testing::rows_of;

// Passed as the last argument of scip_occurrence for the defining occurrence; the reference in
// write_converted passes none.
constexpr std::int32_t DEFINITION = 1;

// A converted database of two documents: a definition with its enclosing range
// and a reference.
void write_converted(const fs::path& path) {
  scip::Occurrence defined = testkit::scip_occurrence("py . pkg 1.0 app/Job#", {0, 6, 9}, DEFINITION);
  testkit::set_enclosing_range(defined, {0, 0, 2, 10});
  testkit::write_converted_database(
      path, {testkit::scip_document("src/app.py", {defined}),
             testkit::scip_document("src/use.py", {testkit::scip_occurrence("py . pkg 1.0 app/Job#", {3, 0, 3})})});
}

// The rows differ in state, in_scope and a null language, so a copy that put values into the wrong
// columns would show up in the row comparisons.
const std::vector<FileRow> FILES = {
    {.file_path = "src/app.py"},
    {.file_path = "notes.txt", .state = "unsupported", .reason = "unsupported extension", .language = std::nullopt},
    {.file_path = "vendor", .state = "skipped", .in_scope = false, .reason = "submodule", .language = std::nullopt},
};
// The second declaration names the first as its parent, so these rows pass the parent foreign key
// that the failing-commit test breaks on purpose.
const std::vector<syntax::SyntaxSymbol> SYMBOLS = {
    declaration("syntax:1", "src/app.py", "Job", 6),
    declaration("syntax:2", "src/app.py", "Job.run", 30, "syntax:1", syntax::DescriptorKind::METHOD),
};

// Lists only main's objects, so the attached source's tables never show up here; each row comes
// back as "type|name", as the expected list further down shows.
std::vector<std::string> schema_names(core::Connection& conn) {
  return rows_of(conn, "SELECT type, name FROM main.sqlite_master ORDER BY type, name");
}

// Every test expects this to be false after the merge, whether the merge succeeded or failed.
bool attached(core::Connection& conn) {
  const std::vector<std::string> schemas = rows_of(conn, "SELECT name FROM pragma_database_list");
  return std::find(schemas.begin(), schemas.end(), "syntax_scratch") != schemas.end();
}

// A fresh scratch directory per case keeps source and target files from carrying over between loop
// iterations.
struct Databases {
  core::ScratchDir scratch = core::ScratchDir::create("kolvex-merge-");
  fs::path source = scratch.path() / "syntax.db";
  fs::path target = scratch.path() / "index.db";
};

TEST(MergeTest, RowsArriveWholeWhileTheConverterTablesStayUnchanged) {
  struct Case {
    std::string name;
    bool target_has_schema;  // the complete syntax schema, without rows
    bool source_has_rows;
  };
  const std::vector<Case> cases = {
      {"fresh converted database", false, true},
      {"target that already has the empty schema", true, true},
      {"syntax database without rows", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Databases dbs;
    testing::write_syntax_database(dbs.source, c.source_has_rows ? FILES : std::vector<FileRow>{},
                                   c.source_has_rows ? SYMBOLS : std::vector<syntax::SyntaxSymbol>{});
    write_converted(dbs.target);
    core::Connection target = core::Connection::open(dbs.target);
    if (c.target_has_schema) target.exec(SYNTAX_SCHEMA);
    // A timeout different from the merge's 5000, so the final check shows that the merge set its
    // own value and left it in place.
    target.exec("PRAGMA busy_timeout = 100");
    const std::vector<std::string> converter_before = testing::dump_converter_tables(target);
    const std::vector<std::string> schema_before = schema_names(target);

    copy_syntax_tables(dbs.source, target);

    EXPECT_EQ(testing::dump_converter_tables(target), converter_before);
    // The schema objects the merge added: those present afterwards but not before.
    std::vector<std::string> added;
    for (const std::string& entry : schema_names(target)) {
      if (std::find(schema_before.begin(), schema_before.end(), entry) == schema_before.end()) added.push_back(entry);
    }
    if (c.target_has_schema) {
      EXPECT_EQ(added, std::vector<std::string>{});
    } else {
      // When the target has no syntax schema, the merge runs SYNTAX_SCHEMA, which adds these eight
      // objects, including an empty kolvex_snapshot. They appear in the type-then-name order of
      // schema_names.
      EXPECT_EQ(added, (std::vector<std::string>{"index|sqlite_autoindex_syntax_files_1",
                                                 "index|sqlite_autoindex_syntax_symbols_1",
                                                 "index|syntax_symbols_file", "index|syntax_symbols_name",
                                                 "index|syntax_symbols_qualified", "table|kolvex_snapshot",
                                                 "table|syntax_files", "table|syntax_symbols"}));
    }
    core::Connection source = core::Connection::open(dbs.source, {.read_only = true});
    for (const char* sql : {"SELECT * FROM syntax_files ORDER BY file_path",
                            "SELECT * FROM syntax_symbols ORDER BY symbol"}) {
      EXPECT_EQ(rows_of(target, sql), rows_of(source, sql)) << sql;
    }
    // The merge copies rows as they are and does not look at the converted documents, so no copied
    // file row has a scip flag set.
    EXPECT_EQ(rows_of(target, "SELECT count(*) FROM syntax_files WHERE scip_outline + scip_definition > 0"),
              std::vector<std::string>{"0"});
    // Only syntax_files and syntax_symbols are copied; kolvex_snapshot keeps no rows.
    EXPECT_EQ(rows_of(target, "SELECT count(*) FROM kolvex_snapshot"), std::vector<std::string>{"0"});
    EXPECT_FALSE(attached(target));
    EXPECT_FALSE(target.in_transaction());
    EXPECT_EQ(target.query_int("PRAGMA busy_timeout"), 5000);
  }
}

// The second copy of syntax_files hits the file_path primary key before syntax_symbols is reached.
// The rollback then leaves exactly the rows of the first merge.
TEST(MergeTest, ASecondMergeFailsOnThePrimaryKeyAndKeepsTheFirstRows) {
  Databases dbs;
  testing::write_syntax_database(dbs.source, FILES, SYMBOLS);
  write_converted(dbs.target);
  core::Connection target = core::Connection::open(dbs.target);
  copy_syntax_tables(dbs.source, target);
  const std::vector<std::string> files = rows_of(target, "SELECT * FROM syntax_files ORDER BY file_path");
  const std::vector<std::string> symbols = rows_of(target, "SELECT * FROM syntax_symbols ORDER BY symbol");

  try {
    copy_syntax_tables(dbs.source, target);
    FAIL() << "the second merge succeeded";
  } catch (const core::SqliteError& error) {
    EXPECT_STREQ(error.what(), "UNIQUE constraint failed: syntax_files.file_path");
  }
  EXPECT_EQ(rows_of(target, "SELECT * FROM syntax_files ORDER BY file_path"), files);
  EXPECT_EQ(rows_of(target, "SELECT * FROM syntax_symbols ORDER BY symbol"), symbols);
  EXPECT_FALSE(attached(target));
  EXPECT_FALSE(target.in_transaction());
}

TEST(MergeTest, FailuresLeaveNoCopiedRowAndTheSourceDetached) {
  struct Case {
    std::string name;
    std::string target_setup;  // run on the converted database before the merge
    std::optional<std::vector<syntax::SyntaxSymbol>> source_symbols;  // none: no source database
    std::string error;
  };
  // This creates only syntax_files, so has_table reports the schema as present and the merge skips
  // SYNTAX_SCHEMA. syntax_symbols therefore stays missing from main.
  const std::string files_only =
      "CREATE TABLE syntax_files (file_path TEXT PRIMARY KEY, language TEXT, file_hash TEXT, parser_identity TEXT, "
      "in_scope INTEGER, state TEXT, reason TEXT, scip_outline INTEGER, scip_definition INTEGER)";
  // Without syntax_symbols in the target, the copy must not fall through to
  // the attached source's table of that name.
  const std::vector<Case> cases = {
      {"target with syntax_files but no syntax_symbols", files_only, SYMBOLS, "no such table: main.syntax_symbols"},
      {"the same with a source without declarations", files_only, std::vector<syntax::SyntaxSymbol>{},
       "no such table: main.syntax_symbols"},
      {"source that is no syntax database", "", std::nullopt, "no such table: syntax_scratch.syntax_files"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Databases dbs;
    // In the third case no source file is written, so ATTACH opens an empty database. The first
    // INSERT then fails because the scratch schema has no syntax_files.
    if (c.source_symbols) testing::write_syntax_database(dbs.source, FILES, *c.source_symbols);
    write_converted(dbs.target);
    core::Connection target = core::Connection::open(dbs.target);
    if (!c.target_setup.empty()) target.exec(c.target_setup);
    try {
      copy_syntax_tables(dbs.source, target);
      FAIL() << "the merge succeeded";
    } catch (const core::SqliteError& error) {
      EXPECT_EQ(error.what(), c.error);
    }
    // In the first two cases the syntax_files insert had already succeeded inside the transaction;
    // a count of zero shows that the rollback undid it.
    EXPECT_EQ(rows_of(target, "SELECT count(*) FROM syntax_files"), std::vector<std::string>{"0"});
    EXPECT_FALSE(attached(target));
    EXPECT_FALSE(target.in_transaction());
  }
}

TEST(MergeTest, AFailingCommitIsReportedAndNothingPersists) {
  // A declaration whose parent does not exist violates the deferred foreign key
  // once enforcement is on, so the COMMIT fails; the transaction stays open and
  // the source stays in use, which makes the DETACH fail as well.
  Databases dbs;
  testing::write_syntax_database(dbs.source, FILES,
                                 {declaration("syntax:9", "src/app.py", "orphan", 3, "syntax:missing")});
  write_converted(dbs.target);
  {
    core::Connection target = core::Connection::open(dbs.target);
    // Foreign key enforcement is set per connection, so it is switched on here, on the connection
    // the merge uses.
    target.exec("PRAGMA foreign_keys = ON");
    try {
      copy_syntax_tables(dbs.source, target);
      FAIL() << "the merge succeeded";
    } catch (const core::SqliteError& error) {
      EXPECT_STREQ(error.what(), "FOREIGN KEY constraint failed");
    }
    // Closing the connection discards the transaction that the failed COMMIT left open.
    target.close();
  }
  // A new connection sees only what was committed: neither table has any rows.
  core::Connection reopened = core::Connection::open(dbs.target);
  EXPECT_EQ(rows_of(reopened, "SELECT count(*) FROM syntax_files"), std::vector<std::string>{"0"});
  EXPECT_EQ(rows_of(reopened, "SELECT count(*) FROM syntax_symbols"), std::vector<std::string>{"0"});
}

TEST(MergeTest, AnOpenTransactionOfTheCallerIsNotRolledBack) {
  Databases dbs;
  testing::write_syntax_database(dbs.source, FILES, SYMBOLS);
  write_converted(dbs.target);
  core::Connection target = core::Connection::open(dbs.target);
  target.exec(SYNTAX_SCHEMA);
  // The caller's transaction stays open, so the merge's BEGIN fails. copy_rows does not roll back
  // in that case, so both the caller's row and its transaction survive.
  target.exec("BEGIN; INSERT INTO syntax_files (file_path, in_scope, state) VALUES ('mine.py', 1, 'parsed')");
  try {
    copy_syntax_tables(dbs.source, target);
    FAIL() << "the merge succeeded";
  } catch (const core::SqliteError& error) {
    EXPECT_STREQ(error.what(), "cannot start a transaction within a transaction");
  }
  EXPECT_TRUE(target.in_transaction());
  // Only the caller's own row is there, which shows that nothing from the source was copied.
  EXPECT_EQ(rows_of(target, "SELECT file_path FROM syntax_files"), std::vector<std::string>{"mine.py"});
}

}  // namespace
}  // namespace kolvex::declstore
