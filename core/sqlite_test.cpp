/*
 * Exercises the connection and statement wrapper against real SQLite databases, either in memory
 * or in a scratch directory. The tests check the busy timeout that every open path sets, and that
 * one close through a shared handle makes every later use of copies and statements throw the
 * closed message. They also cover inserts racing a close, round trips of each value type, the
 * in-place binding of run_with, error texts, codes and database files, the transaction guard, and
 * URI encoding for read-only opens. Each test opens its own connections, so no test depends on
 * another's state or order.
 */
#include "kolvex/core/sqlite.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kolvex/core/fs.h"

namespace kolvex::core {
namespace {

namespace fs = std::filesystem;

// Passes only if `use` throws a SqliteError with exactly the wrapper's closed text. Any other
// exception type escapes and fails the test.
void expect_closed(const std::function<void()>& use) {
  try {
    use();
    // ADD_FAILURE is not fatal, so the calling test goes on to its next check.
    ADD_FAILURE() << "a closed connection was used without error";
  } catch (const SqliteError& error) {
    EXPECT_EQ(error.message(), "connection is closed");
  }
}

TEST(Sqlite, EveryConnectionHasTheBusyTimeout) {
  ScratchDir scratch = ScratchDir::create("kolvex-sqlite-");
  const fs::path path = scratch.path() / "a.db";
  Connection writer = Connection::open(path);
  writer.exec("CREATE TABLE t(x)");
  // Three open paths are checked: a plain file path, ":memory:", and the read-only URI below. All
  // three go through open_state, which sets the timeout after every successful open.
  EXPECT_EQ(writer.query_int("PRAGMA busy_timeout"), 5000);
  EXPECT_EQ(Connection::open_memory().query_int("PRAGMA busy_timeout"), 5000);
  OpenOptions read_only;
  read_only.read_only = true;
  EXPECT_EQ(Connection::open(path, read_only).query_int("PRAGMA busy_timeout"), 5000);
}

TEST(Sqlite, UseAfterCloseThrowsForConnectionAndStatements) {
  Connection connection = Connection::open_memory();
  connection.exec("CREATE TABLE t(x); INSERT INTO t VALUES (1), (2)");
  Statement statement = connection.prepare("SELECT x FROM t ORDER BY x");
  // The statement is left in the middle of its result, so the close must finalize a statement that
  // is still active.
  ASSERT_TRUE(statement.step());
  Connection copy = connection;  // copies share the handle
  connection.close();
  connection.close();  // idempotent
  EXPECT_FALSE(connection.is_open());
  // Closing through one copy clears the handle in the State both copies share, so the copy sees it
  // closed too.
  EXPECT_FALSE(copy.is_open());
  expect_closed([&] { copy.exec("SELECT 1"); });
  expect_closed([&] { connection.prepare("SELECT 1"); });
  expect_closed([&] { connection.query_int("SELECT 1"); });
  expect_closed([&] { connection.query_text("SELECT 'a'"); });
  expect_closed([&] { connection.begin(); });
  expect_closed([&] { connection.commit(); });
  // Throws from in_transaction before rollback can decide to skip the ROLLBACK.
  expect_closed([&] { connection.rollback(); });
  expect_closed([&] { connection.last_insert_rowid(); });
  expect_closed([&] { connection.raw(); });
  // Statement calls check the handle under the connection's mutex, and it is now null.
  expect_closed([&] { statement.step(); });
  expect_closed([&] { statement.column_int(0); });
  expect_closed([&] { statement.bind(1, 5); });
  expect_closed([&] { statement.reset(); });
  // A default Connection has no State at all, so it takes the `!state_` branches rather than the
  // null-handle checks. Its close returns at once.
  Connection never_opened;
  EXPECT_FALSE(never_opened.is_open());
  never_opened.close();
  expect_closed([&] { never_opened.exec("SELECT 1"); });
  // The statement is destroyed after the close: nothing is freed twice.
}

TEST(Sqlite, ConcurrentUseAndCloseFromOtherThreads) {
  Connection connection = Connection::open_memory();
  connection.exec("CREATE TABLE t(x INTEGER)");
  std::atomic<int> inserted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each thread captures its own copy of the connection, so all of them share one State and its
    // mutex. `mutable` lets the lambda call the non-const methods on that copy.
    threads.emplace_back([connection, &inserted]() mutable {
      try {
        for (int i = 0; i < 200; ++i) {
          // Prepare, bind and run each take the mutex separately, so the close can land between
          // any two of them. Each of them then throws the closed message, which ends the thread's
          // loop.
          Statement insert = connection.prepare("INSERT INTO t VALUES (?)");
          insert.bind(1, i).run();
          ++inserted;
        }
      } catch (const SqliteError& error) {
        EXPECT_EQ(error.message(), "connection is closed");
      }
    });
  }
  threads.emplace_back([connection]() mutable {
    // The yield only makes the race likelier. The outcome depends on timing, so only the final
    // closed state is asserted.
    std::this_thread::yield();
    connection.close();
  });
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(connection.is_open());
}

TEST(Sqlite, BindAndReadEveryType) {
  Connection connection = Connection::open_memory();
  connection.exec("CREATE TABLE t(i, r, s, b, n)");
  Statement insert = connection.prepare("INSERT INTO t VALUES (?, ?, ?, ?, ?)");
  // The embedded NUL checks that lengths come from sqlite3_column_bytes, not from the C string. An
  // empty optional binds NULL through the template overload.
  insert.bind(1, std::int64_t{1} << 40).bind(2, 2.5).bind(3, std::string("te\0xt", 5))
      .bind_blob(4, std::string("\0\xFF", 2)).bind(5, std::optional<std::string>());
  insert.run();
  EXPECT_EQ(connection.last_insert_rowid(), 1);
  EXPECT_EQ(connection.changes(), 1);
  Statement select = connection.prepare("SELECT i, r, s, b, n FROM t");
  ASSERT_TRUE(select.step());
  EXPECT_EQ(select.column_count(), 5);
  EXPECT_EQ(select.column_name(2), "s");
  EXPECT_EQ(select.column_int(0), std::int64_t{1} << 40);
  EXPECT_EQ(select.column_double(1), 2.5);
  EXPECT_EQ(select.column_text(2), std::string("te\0xt", 5));
  EXPECT_EQ(select.column_text_view(2), std::string_view("te\0xt", 5));
  // The text of a NULL column is a null pointer, which gives an empty view.
  EXPECT_EQ(select.column_text_view(4), std::string_view());
  EXPECT_EQ(select.column_blob(3), std::string("\0\xFF", 2));
  EXPECT_EQ(select.column_blob_view(3), std::string_view("\0\xFF", 2));
  EXPECT_EQ(select.column_blob_view(4), std::string_view());
  EXPECT_TRUE(select.is_null(4));
  EXPECT_EQ(select.column_opt_int(4), std::nullopt);
  EXPECT_EQ(select.column_opt_text(2), std::string("te\0xt", 5));
  EXPECT_TRUE(std::holds_alternative<Null>(select.column_value(4)));
  // column_value reads the type under the lock first, then copies the blob's bytes into a vector.
  EXPECT_EQ(std::get<std::vector<std::uint8_t>>(select.column_value(3)), (std::vector<std::uint8_t>{0, 0xFF}));
  EXPECT_FALSE(select.step());
  // Rewinds to the one row, so it can be read again. No bindings are lost, since none were left to
  // use.
  select.reset();
  EXPECT_TRUE(select.step());

  Statement by_value = connection.prepare("SELECT ?, ?, ?");
  by_value.bind(1, SqlValue{std::int64_t{7}}).bind(2, SqlValue{std::string("x")}).bind(3, SqlValue{Null{}});
  ASSERT_TRUE(by_value.step());
  EXPECT_EQ(std::get<std::int64_t>(by_value.column_value(0)), 7);
  EXPECT_EQ(std::get<std::string>(by_value.column_value(1)), "x");
  // query_first skips `read` when the column is NULL, and also when no row comes back (next line).
  // Both give nullopt.
  EXPECT_EQ(connection.query_text("SELECT NULL"), std::nullopt);
  EXPECT_EQ(connection.query_int("SELECT 1 WHERE 0"), std::nullopt);
}

TEST(Sqlite, RunWithBindsARowInPlaceAndLeavesNothingBound) {
  ScratchDir scratch = ScratchDir::create("kolvex-sqlite-");
  // one_thread opens by plain path with SQLITE_OPEN_NOMUTEX. The wrapper's own mutex is still
  // taken.
  Connection connection = Connection::open(scratch.path() / "rows.db", {.one_thread = true});
  connection.exec("CREATE TABLE t(i, s UNIQUE, n)");
  Statement insert = connection.prepare("INSERT INTO t VALUES (?, ?, ?)");
  for (std::int64_t i = 1; i <= 3; ++i) {
    // The text is gone once the call returns: what was stored must not refer to it.
    std::string text = std::string("row\0", 4) + std::to_string(i);
    const SqlParam row[] = {i, std::string_view(text), Null{}};
    insert.run_with(row);
    // The text was bound SQLITE_STATIC, so overwriting it after the call proves that the stored
    // row holds SQLite's own copy.
    text.assign(text.size(), 'x');
  }
  // Fewer parameters than markers: the rest are NULL, not the previous row's values.
  const SqlParam short_row[] = {std::int64_t{4}};
  // run_with clears every binding before it binds, so markers 2 and 3 read NULL.
  insert.run_with(short_row);

  // The split literal keeps the "1" from joining the \0 escape. The five bytes r, o, w, NUL, 1
  // equal row 1's text, so the UNIQUE index rejects this row.
  const SqlParam duplicate[] = {std::int64_t{5}, std::string_view("row\0" "1", 5), Null{}};
  try {
    insert.run_with(duplicate);
    FAIL();
  } catch (const SqliteError& error) {
    EXPECT_EQ(error.message(), "UNIQUE constraint failed: t.s");
    // The code is the extended one, because open_state turns on extended result codes for every
    // handle.
    EXPECT_EQ(error.code(), SQLITE_CONSTRAINT_UNIQUE);
  }
  // A failed row leaves the statement ready for the next one.
  const SqlParam next[] = {std::int64_t{6}, std::string_view("six"), std::int64_t{0}};
  insert.run_with(next);

  Statement select = connection.prepare("SELECT i, s, n FROM t ORDER BY rowid");
  std::vector<std::string> rows;
  while (select.step()) {
    // Integer column n comes back as the text "0" through sqlite3_column_text.
    rows.push_back(std::to_string(select.column_int(0)) + "|" + select.column_opt_text(1).value_or("NULL") + "|" +
                   select.column_opt_text(2).value_or("NULL"));
  }
  // Each row with text is 12 bytes, one of them a NUL. Row 5 is absent because its insert failed.
  EXPECT_EQ(rows, (std::vector<std::string>{std::string("1|row\0" "1|NULL", 12), std::string("2|row\0" "2|NULL", 12),
                                            std::string("3|row\0" "3|NULL", 12), "4|NULL|NULL", "6|six|0"}));
}

TEST(Sqlite, ErrorsCarrySqliteText) {
  Connection connection = Connection::open_memory();
  try {
    connection.exec("SELEC 1");
    FAIL();
  } catch (const SqliteError& error) {
    // The message is the error string that sqlite3_exec hands back.
    EXPECT_EQ(error.message(), "near \"SELEC\": syntax error");
    EXPECT_EQ(error.code(), SQLITE_ERROR);
  }
  connection.exec("CREATE TABLE u(x UNIQUE); INSERT INTO u VALUES (1)");
  Statement duplicate = connection.prepare("INSERT INTO u VALUES (1)");
  try {
    // The failure comes from step(), which reads the extended code from the statement's own
    // handle.
    duplicate.run();
    FAIL();
  } catch (const SqliteError& error) {
    EXPECT_EQ(error.message(), "UNIQUE constraint failed: u.x");
    EXPECT_EQ(error.code(), SQLITE_CONSTRAINT_UNIQUE);
  }
  // sqlite3_open_v2 fails in the missing directory. open_state closes whatever handle it got, then
  // throws.
  EXPECT_THROW(Connection::open("/nonexistent-dir/kolvex/x.db"), SqliteError);
}

// Errors keep the database file; a report names it once, also through an
// error that translates one. Memory databases and wrapper errors have none.
TEST(Sqlite, ErrorsKeepTheirDatabaseFile) {
  ScratchDir scratch = ScratchDir::create("sqlite-file-");
  const fs::path file = scratch.path() / "x.db";
  Connection connection = Connection::open(file);
  auto error_of = [](const std::function<void()>& use) -> std::exception_ptr {
    try {
      use();
    } catch (const SqliteError&) {
      return std::current_exception();
    }
    ADD_FAILURE() << "no error";
    return nullptr;
  };
  auto text_of = [](const std::exception_ptr& error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& caught) {
      return text_naming_database(caught);
    }
  };
  // SQLite's text does not contain the path, so the path is appended once.
  const std::string named = "no such table: missing: '" + file.string() + "'";
  EXPECT_EQ(text_of(error_of([&] { connection.exec("SELECT * FROM missing"); })), named);
  EXPECT_EQ(text_of(error_of([&] { connection.query_int("SELECT * FROM missing"); })), named);
  // No handle ever existed, yet the error keeps the file that open() passed to open_state.
  const std::exception_ptr opened = error_of([&] { Connection::open(scratch.path() / "none" / "y.db"); });
  EXPECT_EQ(text_of(opened), "unable to open database file: '" + (scratch.path() / "none" / "y.db").string() + "'");
  // text_naming_database finds the SqliteError in the Error's cause and appends that cause's file
  // to the outer text.
  EXPECT_EQ(text_of(std::make_exception_ptr(Error("wrapped", error_of([&] { connection.exec("SELEC"); })))),
            "wrapped: '" + file.string() + "'");
  const std::string in_file = "cannot open " + (scratch.path() / "none" / "y.db").string();
  // The outer text already names the path, so nothing is appended.
  EXPECT_EQ(text_of(std::make_exception_ptr(Error(in_file, opened))), in_file);
  Connection memory = Connection::open_memory();
  // A memory database has an empty file name, so no suffix is added.
  EXPECT_EQ(text_of(error_of([&] { memory.exec("SELECT * FROM missing"); })), "no such table: missing");
  connection.close();
  EXPECT_EQ(text_of(error_of([&] { connection.exec("SELECT 1"); })), "connection is closed");
}

TEST(Sqlite, ExplicitTransactions) {
  Connection connection = Connection::open_memory();
  connection.exec("CREATE TABLE t(x)");
  EXPECT_FALSE(connection.in_transaction());
  // rollback asks in_transaction first and sends no ROLLBACK under autocommit.
  connection.rollback();  // no transaction: nothing happens
  {
    // begin prefixes "IMMEDIATE" with "BEGIN ".
    Transaction transaction(connection, "IMMEDIATE");
    connection.exec("INSERT INTO t VALUES (1)");
    EXPECT_TRUE(connection.in_transaction());
  }
  // The guard was destroyed without commit, so its rollback removed the insert.
  EXPECT_EQ(connection.query_int("SELECT count(*) FROM t"), 0);
  {
    Transaction transaction(connection);
    connection.exec("INSERT INTO t VALUES (1)");
    transaction.commit();
  }
  EXPECT_EQ(connection.query_int("SELECT count(*) FROM t"), 1);
  // Text that already starts with BEGIN is passed through unchanged.
  connection.begin("BEGIN EXCLUSIVE");
  connection.exec("INSERT INTO t VALUES (2)");
  connection.commit();
  EXPECT_EQ(connection.query_int("SELECT count(*) FROM t"), 2);
  {
    Transaction transaction(connection);
    connection.close();  // the guard's rollback must not throw or touch freed memory
  }
}

TEST(Sqlite, ReadOnlyUriEncodesSpecialCharacters) {
  // Only '%', '?' and '#' are escaped, each as '%' plus two uppercase hex digits of its byte.
  EXPECT_EQ(sqlite_uri("/data/a%b?c#d.db", true, false), "file:/data/a%25b%3Fc%23d.db?mode=ro");
  EXPECT_EQ(sqlite_uri("/data/x.db", true, true), "file:/data/x.db?mode=ro&immutable=1");
  // With neither flag set, no query part is added at all.
  EXPECT_EQ(sqlite_uri("/data/x.db", false, false), "file:/data/x.db");

  ScratchDir scratch = ScratchDir::create("kolvex-sqlite-");
  // Left raw, these characters would be read as a percent escape, a query and a fragment.
  const fs::path dir = scratch.path() / "odd %41 ?x=1 #frag";
  fs::create_directories(dir);
  const fs::path path = dir / "snap?.db";
  {
    // The writer opens by plain path, so nothing needs escaping. The scope closes it before the
    // readers open.
    Connection writer = Connection::open(path);
    writer.exec("CREATE TABLE t(x); INSERT INTO t VALUES ('here')");
  }
  for (bool immutable : {false, true}) {
    OpenOptions options;
    options.read_only = true;
    options.immutable = immutable;
    Connection reader = Connection::open(path, options);
    EXPECT_EQ(reader.query_text("SELECT x FROM t"), "here");
    // mode=ro and SQLITE_OPEN_READONLY reject writes whether or not immutable is set.
    EXPECT_THROW(reader.exec("INSERT INTO t VALUES ('no')"), SqliteError);
  }
  OpenOptions missing;
  missing.read_only = true;
  EXPECT_THROW(Connection::open(dir / "missing.db", missing), SqliteError);
  // A read-only open never adds SQLITE_OPEN_CREATE, so the missing file stays absent.
  EXPECT_FALSE(fs::exists(dir / "missing.db"));
}

}  // namespace
}  // namespace kolvex::core
