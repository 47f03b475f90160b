/*
 * Checks the exact text of each RegistryError against spelled-out strings. The texts cover SQLite
 * failures that registry_failure translates, lock-file and other data-entry failures by errno,
 * files standing where the lock, data or snapshot directory belongs, and what a real Registry
 * raises on damaged files. Each test runs in its own scratch directory, whose "kolvex"
 * subdirectory plays the data directory, and creates that directory only when the case needs it.
 * Because every remedy is written out in full, a change to any message text must be made here as
 * well.
 */
#include "kolvex/platform/registry_error.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cerrno>
#include <functional>

#include "kolvex/core/fs.h"
#include "kolvex/core/sqlite.h"
#include "kolvex/platform/registry.h"

namespace kolvex::platform {
namespace {

namespace fs = std::filesystem;

// The remedy every damaged-registry message ends with, after the file, the cause and " — ".
constexpr const char* MOVE_ASIDE =
    "move it aside (the published snapshots stay) and run kolvex index again for each repository";

// Members initialize in declaration order: data_ and file_ are built from scratch_ above them, so
// moving scratch_ below them would read it before it exists.
class RegistryErrorTest : public ::testing::Test {
 protected:
  core::ScratchDir scratch_ = core::ScratchDir::create("kolvex-registry-error-test-");
  fs::path data_ = scratch_.path() / "kolvex";
  fs::path file_ = data_ / "registry.db";
  // The messages embed paths as their string forms, so every expected text is assembled from
  // these.
  std::string data() const { return data_.string(); }
  std::string file() const { return file_.string(); }

  // One row written by the registry, then changed behind its back by `sql`.
  void seed_row(const std::string& sql) const {
    // The registry writes the row first, so the file and its repos table exist in the registry's
    // own format; only then does a raw connection change a column to a value the registry would
    // never store itself.
    Registry seed(file_);
    seed.upsert("api", "/r", "python", std::nullopt, RepoStatus::INDEXING);
    seed.close();
    core::Connection raw = core::Connection::open(file_);
    raw.exec(sql);
    raw.close();
  }
};

// The text of every cause a SQLite failure of the registry can have, with the
// data directory in place.
TEST_F(RegistryErrorTest, SqliteFailuresNameTheFileTheCauseAndTheRemedy) {
  fs::create_directories(data_);
  // Each case pairs a verb and a SQLite result code with the text SQLite gives for it.
  // SQLITE_READONLY and SQLITE_READONLY_DBMOVED carry the same text yet get different remedies, so
  // the remedy follows the code, not the text. SQLITE_ERROR with a column message falls to the
  // general remedy: check, retry, then move the file aside.
  struct Case {
    std::string_view action;
    int code;
    std::string sqlite_text;
    std::string expected;
  };
  const Case cases[] = {
      {REGISTRY_OPEN, SQLITE_NOTADB, "file is not a database",
       "cannot open the registry " + file() + ": file is not a database — " + MOVE_ASIDE},
      {REGISTRY_READ, SQLITE_CORRUPT, "database disk image is malformed",
       "cannot read the registry " + file() + ": database disk image is malformed — " + MOVE_ASIDE},
      {REGISTRY_WRITE, SQLITE_READONLY, "attempt to write a readonly database",
       "cannot write to the registry " + file() + ": attempt to write a readonly database — make the data "
       "directory " + data() + " and the files in it writable for this user, then run the command again"},
      {REGISTRY_WRITE, SQLITE_READONLY_DBMOVED, "attempt to write a readonly database",
       "cannot write to the registry " + file() + ": attempt to write a readonly database (it was moved or "
       "deleted while in use) — run the command again"},
      {REGISTRY_WRITE, SQLITE_FULL, "database or disk is full",
       "cannot write to the registry " + file() + ": database or disk is full — free space on the file system "
       "that holds " + data() + ", then run the command again"},
      {REGISTRY_READ, SQLITE_IOERR_READ, "disk I/O error",
       "cannot read the registry " + file() + ": disk I/O error — check the disk that holds " + data() +
       " (the system log names the failing device), then run the command again"},
      {REGISTRY_WRITE, SQLITE_BUSY, "database is locked",
       "cannot write to the registry " + file() + ": database is locked — another program keeps a transaction "
       "open on it (another kolvex command, or a tool such as sqlite3); end that, then run the command again"},
      {REGISTRY_READ, SQLITE_ERROR, "no such column: tracked_files",
       "cannot read the registry " + file() + ": no such column: tracked_files — check the file and the data "
       "directory " + data() + ", then run the command again; if the error stays, " + MOVE_ASIDE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sqlite_text);
    // The SqliteError is wrapped in an exception_ptr, the form a catch block hands over; the error
    // must keep it, so describe(cause()) gives back the SQLite text unchanged.
    const RegistryError error =
        registry_failure(file_, c.action, std::make_exception_ptr(core::SqliteError(c.sqlite_text, c.code)));
    EXPECT_EQ(error.message(), c.expected);
    EXPECT_STREQ(error.type_name(), "RegistryError");
    EXPECT_EQ(core::describe(error.cause()), c.sqlite_text) << "the SQLite failure is kept as the cause";
  }
}

// The failures of the lock directory and of a lock file, by errno.
TEST_F(RegistryErrorTest, LockFileFailuresNameTheFileTheCauseAndTheRemedy) {
  // The lock path is scratch/kolvex/locks/api.lock; lock_file_failure builds its text from the
  // path and errno only, so nothing needs to exist on disk.
  const fs::path lock = data_ / "locks" / "api.lock";
  const std::string lock_text = "cannot open the lock file " + lock.string() + ": ";
  struct Case {
    int error;
    std::string expected;
  };
  // EROFS names scratch_, the directory that holds the data directory, because kolvex must create
  // its data directory there. ENOSPC and EIO name the data directory. EISDIR and ELOOP replace the
  // system's error text with a plain reason and a remove-it remedy, and ENOLCK gets the general
  // "check the data directory" remedy.
  const Case cases[] = {
      {EROFS, lock_text + "Read-only file system — make " + scratch_.path().string() +
                  " writable for this user (kolvex makes its data directory " + data() +
                  " there), then run the command again"},
      {ENOSPC, lock_text + "No space left on device — free space on the file system that holds " + data() +
                   ", then run the command again"},
      {EISDIR, lock_text + "it is a directory — remove it (a lock file holds nothing; kolvex makes it again), "
                           "then run the command again"},
      {ELOOP, lock_text + "it is a symbolic link — remove it (a lock file holds nothing; kolvex makes it again), "
                          "then run the command again"},
      {EIO, lock_text + "Input/output error — check the disk that holds " + data() +
                " (the system log names the failing device), then run the command again"},
      {ENOLCK, lock_text + "No locks available — check the data directory " + data() +
                   ", then run the command again"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(lock_file_failure(lock, c.error).message(), c.expected);
  }
}

// The lock directory can be blocked in two places, each with its own text.
TEST_F(RegistryErrorTest, LockDirectoryInTheWayOfAFile) {
  fs::create_directories(data_);
  // A regular file named "locks" must be refused, not taken as an existing lock directory.
  core::write_file(data_ / "locks", "");
  try {
    create_lock_directory(data_ / "locks");
    FAIL() << "a file named like the lock directory is refused";
  } catch (const RegistryError& error) {
    EXPECT_EQ(error.message(), "cannot create the lock directory " + data() +
                                   "/locks: it is not a directory — remove or rename it (the lock directory holds "
                                   "only empty lock files; kolvex makes it again), then run the command again");
  }
  // Second layout: the data directory itself is a file, so the message names data_ as what is in
  // the way, and its remedy is to move it aside rather than remove it.
  fs::remove(data_ / "locks");
  fs::remove(data_);
  core::write_file(data_, "");
  try {
    create_lock_directory(data_ / "locks");
    FAIL() << "a file named like the data directory is refused";
  } catch (const RegistryError& error) {
    EXPECT_EQ(error.message(), "cannot create the lock directory " + data() + "/locks: " + data() +
                                   " is not a directory — move that file aside, then run the command again");
  }
  fs::remove(data_);
  // With the path clear, the first call makes both the data and the lock directory, and the second
  // finds them and must not throw.
  create_lock_directory(data_ / "locks");
  create_lock_directory(data_ / "locks");
  EXPECT_TRUE(fs::is_directory(data_ / "locks")) << "made with the data directory, and found again";
}

// The data directory's other entries (the Zoekt directory, a slug's snapshot
// directory): one text naming the entry, the cause and the remedy, by errno,
// and a file where such a directory or one above it belongs.
TEST_F(RegistryErrorTest, OtherDataEntriesNameTheEntryTheCauseAndTheRemedy) {
  // No .zoekt entry is created: data_entry_failure builds each message from the path and errno
  // alone.
  const fs::path zoekt = data_ / ".zoekt";
  const std::string listing = "cannot list the Zoekt directory " + zoekt.string() + ": ";
  // EACCES gets a permission remedy addressed to the entry ("make it"), EIO the disk remedy, and
  // ENOMEM, with no remedy of its own, the general "check the data directory" one.
  const std::pair<int, std::string> cases[] = {
      {EACCES, listing + "Permission denied — make it readable and writable for this user, then run the command "
                         "again"},
      {EIO, listing + "Input/output error — check the disk that holds " + data() +
                " (the system log names the failing device), then run the command again"},
      {ENOMEM, listing + "Cannot allocate memory — check the data directory " + data() +
                   ", then run the command again"},
  };
  for (const auto& [error, expected] : cases) {
    SCOPED_TRACE(error);
    const RegistryError failure = data_entry_failure(zoekt, "list", "the Zoekt directory", error);
    EXPECT_EQ(failure.message(), expected);
    // The cause equals what core::os_error builds from the same errno and path, so the kept
    // failure reads the same as one raised directly.
    EXPECT_EQ(core::describe(failure.cause()), core::os_error(error, zoekt).message()) << "the failure is kept";
  }

  const fs::path snapshots = data_ / "scip" / "local" / "api" / "default";
  fs::create_directories(snapshots.parent_path());
  // A file stands at the snapshot directory itself; the message then says "it is not a directory"
  // of the entry.
  core::write_file(snapshots, "");
  const std::string creating = "cannot create the snapshot directory " + snapshots.string() + ": ";
  // The inner try checks the text and rethrows, so EXPECT_THROW still sees the RegistryError and
  // fails if nothing is thrown at all.
  EXPECT_THROW(
      {
        try {
          create_data_directory(snapshots, "the snapshot directory");
        } catch (const RegistryError& error) {
          EXPECT_EQ(error.message(),
                    creating + "it is not a directory — move that file aside, then run the command again");
          throw;
        }
      },
      RegistryError);
  fs::remove_all(snapshots.parent_path());
  // Now a file stands one level up, at data_/scip/local/api, and the message names that ancestor
  // as the file in the way.
  core::write_file(snapshots.parent_path(), "");
  EXPECT_THROW(
      {
        try {
          create_data_directory(snapshots, "the snapshot directory");
        } catch (const RegistryError& error) {
          EXPECT_EQ(error.message(), creating + snapshots.parent_path().string() +
                                         " is not a directory — move that file aside, then run the command again");
          throw;
        }
      },
      RegistryError);
  fs::remove(snapshots.parent_path());
  // With nothing in the way, scip, local and api are all created above the snapshot directory; the
  // second call finds it and returns.
  create_data_directory(snapshots, "the snapshot directory");
  create_data_directory(snapshots, "the snapshot directory");
  EXPECT_TRUE(fs::is_directory(snapshots)) << "made with the directories above it, and found again";
}

// Real files: what the registry raises for each of them, on every kind of call.
TEST_F(RegistryErrorTest, RegistryRaisesItsTroubleAsRegistryError) {
  // The data directory must exist before the cases can write a file or make a directory at file_.
  fs::create_directories(data_);
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::string expected;
  };
  // Every kind of damage here takes the MOVE_ASIDE remedy. The date and vocabulary cases show the
  // registry putting "registry column <name>" before the parser's own text, such as "unknown
  // registry status 'archived'".
  const Case cases[] = {
      {"not a database", [&] { core::write_file(file_, std::string(4096, 'x')); },
       "cannot open the registry " + file() + ": file is not a database — " + MOVE_ASIDE},
      {"a directory", [&] { fs::create_directory(file_); },
       "cannot open the registry " + file() + ": it is a directory — " + MOVE_ASIDE},
      {"a malformed row", [&] { seed_row("UPDATE repos SET last_indexed = 'yesterday'"); },
       "cannot read the registry " + file() + ": registry column last_indexed holds a malformed date-time: "
       "'yesterday' — " + MOVE_ASIDE},
      // A status or SCIP state outside the vocabulary: damage, or a newer version's file.
      {"an unknown status", [&] { seed_row("UPDATE repos SET status = 'archived'"); },
       "cannot read the registry " + file() + ": registry column status: unknown registry status 'archived' — " +
           MOVE_ASIDE},
      {"an unknown SCIP stage state", [&] { seed_row("UPDATE repos SET scip_state = 'legacy'"); },
       "cannot read the registry " + file() + ": registry column scip_state: unknown SCIP stage state 'legacy' — " +
           MOVE_ASIDE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all clears whatever the previous case left, a file or a directory, before the next
    // case prepares its own.
    fs::remove_all(file_);
    c.prepare();
    // Constructing the Registry on a damaged file does not throw here; the failure surfaces on the
    // first call, get.
    Registry registry(file_);
    try {
      registry.get("api");
      ADD_FAILURE() << "get succeeded";
    } catch (const RegistryError& error) {
      EXPECT_EQ(error.message(), c.expected);
      // Each error keeps the underlying failure it translated.
      EXPECT_NE(error.cause(), nullptr);
    }
    registry.close();
  }
}

TEST_F(RegistryErrorTest, RegistryUsesTheWriteAheadLogAndSwitchesAnOlderFile) {
  // A file created with journal_mode DELETE stands for one made before the registry used the
  // write-ahead log.
  fs::create_directories(data_);
  core::Connection old = core::Connection::open(file_);
  // Setting journal_mode returns the new mode as a row, so it is run as a query.
  old.query_text("PRAGMA journal_mode = DELETE");
  old.close();
  Registry registry(file_);
  registry.upsert("api", "/r", "python", std::nullopt, RepoStatus::INDEXING);
  registry.close();
  core::Connection check = core::Connection::open(file_);
  // After the registry opens and writes, the file reports "wal": the registry switches an existing
  // file, not only a new one.
  EXPECT_EQ(check.query_text("PRAGMA journal_mode"), "wal");
  check.close();
}

}  // namespace
}  // namespace kolvex::platform
