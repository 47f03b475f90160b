#include "kolvex/declstore/previous_copy.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <thread>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "kolvex/core/fs.h"
#include "kolvex/core/hash.h"
#include "kolvex/core/sqlite.h"
#include "kolvex/core/thread_annotations.h"
#include "kolvex/declstore/schema.h"

namespace kolvex::declstore {

namespace {

// Every schema object but its root page, in one order for both databases.
constexpr std::string_view SCHEMA_OBJECTS_SQL =
    "SELECT type, name, tbl_name, ifnull(sql, '') FROM sqlite_master ORDER BY type, name";

// The runs of every file: the covering index on (file_path, selection_start_byte)
// gives each file's rows together, without a sort; their order within the file
// plays no part.
constexpr std::string_view LAYOUT_SQL =
    "SELECT file_path, rowid FROM syntax_symbols ORDER BY file_path, selection_start_byte";

// What decides reuse, and where each file's row lies, for every file row.
constexpr std::string_view PREVIOUS_FILES_SQL =
    "SELECT file_path, file_hash, parser_identity, state, rowid, scip_outline = 0 AND scip_definition = 0 "
    "FROM syntax_files";

using SchemaObject = std::tuple<std::string, std::string, std::string, std::string>;

std::vector<SchemaObject> schema_objects(core::Connection& conn) {
  std::vector<SchemaObject> objects;
  core::Statement select = conn.prepare(SCHEMA_OBJECTS_SQL);
  while (select.step()) {
    objects.emplace_back(select.column_text(0), select.column_text(1), select.column_text(2),
                         select.column_text(3));
  }
  return objects;
}

const std::vector<SchemaObject>& fresh_schema_objects() {
  static const std::vector<SchemaObject> objects = [] {
    core::Connection fresh = core::Connection::open_memory();
    fresh.exec(SYNTAX_SCHEMA);
    std::vector<SchemaObject> listed = schema_objects(fresh);
    fresh.close();
    return listed;
  }();
  return objects;
}

}  // namespace

std::filesystem::path main_database_file(core::Connection& conn) {
  const char* file = sqlite3_db_filename(conn.raw(), "main");
  return file == nullptr ? std::filesystem::path() : std::filesystem::path(file);
}

bool is_plain_syntax_snapshot(core::Connection& conn) {
  if (main_database_file(conn).empty()) return false;
  // A write-ahead log may hold pages that a copy of the main file lacks.
  if (conn.query_text("PRAGMA journal_mode").value_or("") == "wal") return false;
  return schema_objects(conn) == fresh_schema_objects();
}

DeclarationLayout read_declaration_layout(core::Connection& conn) {
  DeclarationLayout layout;
  core::Statement select = conn.prepare(LAYOUT_SQL);
  std::string path;
  std::int64_t least = 0;
  std::int64_t greatest = 0;
  std::int64_t count = 0;  // of the current file's rows
  auto close_run = [&] {
    if (count == 0) return;
    const DeclarationRun run{.first_rowid = least, .count = count, .contiguous = greatest - least + 1 == count};
    layout.rows += count;
    if (!run.contiguous) layout.scattered_rows += count;
    layout.runs.emplace(std::move(path), run);
    count = 0;
  };
  while (select.step()) {
    // A file's rows come together: its path is copied once, not once per row.
    const std::string_view file = select.column_text_view(0);
    if (count != 0 && file != path) close_run();
    const std::int64_t rowid = select.column_int(1);
    if (count == 0) {
      path.assign(file);
      least = greatest = rowid;
    }
    least = std::min(least, rowid);
    greatest = std::max(greatest, rowid);
    ++count;
  }
  close_run();
  return layout;
}

namespace {

// `read` of the database file on a read-only connection of its own, into
// `result`; left empty when it fails.
template <typename T, typename Read>
std::thread read_on_thread(const std::filesystem::path& database, std::optional<T>& result, Read read) {
  return std::thread([&database, &result, read] {
    try {
      core::Connection conn = core::Connection::open(database, {.read_only = true});
      result = read(conn);
      conn.close();
    } catch (const std::exception&) {
      result.reset();
    }
  });
}

}  // namespace

LayoutRead::LayoutRead(const std::filesystem::path& database) : database_(database) {
  worker_ = read_on_thread(database_, layout_, read_declaration_layout);
  try {
    files_worker_ = read_on_thread(database_, files_, read_previous_files);
  } catch (...) {
    worker_.join();  // a thread that could not start must not leave the first one running unjoined
    throw;
  }
}

LayoutRead::~LayoutRead() {
  if (worker_.joinable()) worker_.join();
  if (files_worker_.joinable()) files_worker_.join();
}

std::optional<DeclarationLayout> LayoutRead::take() {
  if (worker_.joinable()) worker_.join();
  return std::exchange(layout_, std::nullopt);
}

std::optional<PreviousFiles> LayoutRead::take_files() {
  if (files_worker_.joinable()) files_worker_.join();
  return std::exchange(files_, std::nullopt);
}

PreviousFiles read_previous_files(core::Connection& conn) {
  PreviousFiles files;
  core::Statement select = conn.prepare(PREVIOUS_FILES_SQL);
  while (select.step()) {
    core::SqlValue path = select.column_value(0);
    core::SqlValue hash = select.column_value(1);
    core::SqlValue identity = select.column_value(2);
    core::SqlValue state = select.column_value(3);
    auto* path_text = std::get_if<std::string>(&path);
    if (path_text == nullptr) continue;
    auto* hash_text = std::get_if<std::string>(&hash);
    auto* identity_text = std::get_if<std::string>(&identity);
    auto* state_text = std::get_if<std::string>(&state);
    PreviousFile file{.reusable = hash_text != nullptr && identity_text != nullptr,
                      .rowid = select.column_int(4),
                      .flags_clear = select.column_int(5) == 1};
    if (file.reusable) {
      file.file_hash = std::move(*hash_text);
      file.parser_identity = std::move(*identity_text);
      if (state_text != nullptr) file.state = std::move(*state_text);
    }
    files.emplace(std::move(*path_text), std::move(file));
  }
  return files;
}

struct CopyAhead::State {
  core::Mutex mutex;
  std::condition_variable changed;
  std::optional<bool> write_back KOLVEX_GUARDED_BY(mutex);
  std::optional<bool> copied KOLVEX_GUARDED_BY(mutex);  // set once the copying ended

  void choose(bool chosen) KOLVEX_EXCLUDES(mutex) {
    core::MutexLock lock(mutex);
    if (write_back) return;
    write_back = chosen;
    changed.notify_all();
  }
  bool chose_write_back() KOLVEX_EXCLUDES(mutex) {
    core::MutexLock lock(mutex);
    return write_back.value_or(false);
  }
  bool wait_for_choice() KOLVEX_EXCLUDES(mutex) {
    core::MutexLock lock(mutex);
    while (!write_back) changed.wait(lock.native());
    return *write_back;
  }
  void copying_ended(bool succeeded) KOLVEX_EXCLUDES(mutex) {
    core::MutexLock lock(mutex);
    copied = succeeded;
    changed.notify_all();
  }
  bool wait_for_copy() KOLVEX_EXCLUDES(mutex) {
    core::MutexLock lock(mutex);
    while (!copied) changed.wait(lock.native());
    return *copied;
  }
};

CopyAhead::CopyAhead(const std::filesystem::path& database, const std::filesystem::path& copy,
                     std::optional<bool> write_back)
    : database_(database), copy_(copy), state_(std::make_unique<State>()) {
  if (write_back) state_->choose(*write_back);
  worker_ = std::thread([this] {
    // Opened before the copy is handed over: the caller may rename it meanwhile.
    core::UniqueFd written;
    try {
      core::copy_file_contents(database_, copy_, [this] { return state_->chose_write_back(); });
      written = core::UniqueFd(::open(copy_.c_str(), O_RDONLY | O_CLOEXEC));
      state_->copying_ended(true);
    } catch (const std::exception&) {
      state_->copying_ended(false);
      return;
    }
    // The whole copy goes to stable storage while the build runs; the sync before
    // publication is left with the pages the build rewrote. A sync that fails
    // here fails again there, where it is reported.
    if (written && state_->wait_for_choice()) (void)::fdatasync(written.get());
  });
}

CopyAhead::~CopyAhead() {
  state_->choose(false);
  if (worker_.joinable()) worker_.join();
  if (!taken_) {
    try {
      core::remove_file_if_exists(copy_);
    } catch (const std::exception&) {
      // Left in the scratch directory, which goes with the run.
    }
  }
}

void CopyAhead::choose_write_back(bool write_back) { state_->choose(write_back); }

bool CopyAhead::take_to(const std::filesystem::path& target) {
  if (!state_->wait_for_copy() || taken_) return false;
  taken_ = ::rename(copy_.c_str(), target.c_str()) == 0;
  return taken_;
}

namespace {

// Threads that take the digest of a file to check: the check has until the build
// is done, and meanwhile capture wants the other cores.
constexpr unsigned DIGEST_THREADS = 2;

// Whether the file at `database` has the digest `published_digest` gives. A digest
// that cannot be had or taken is no match: the file is walked.
bool holds_published_bytes(const std::filesystem::path& database, const PageCheck::PublishedDigest& published_digest) {
  try {
    const std::optional<std::string> expected = published_digest();
    return expected && !expected->empty() && core::file_digest(database, DIGEST_THREADS) == *expected;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

struct PageCheck::State {
  core::Mutex mutex;
  sqlite3* handle KOLVEX_GUARDED_BY(mutex) = nullptr;  // set while the worker's connection is open
  bool stopping KOLVEX_GUARDED_BY(mutex) = false;
  std::optional<std::string> problem KOLVEX_GUARDED_BY(mutex);
  std::thread worker;

  // Tells the worker to stop and cuts short a check it is running. A member
  // rather than the destructor's body so that the locking is checked: the
  // analysis skips destructors.
  void stop() KOLVEX_EXCLUDES(mutex) {
    core::MutexLock lock(mutex);
    stopping = true;
    if (handle != nullptr) sqlite3_interrupt(handle);
  }
};

PageCheck::PageCheck(const std::filesystem::path& database, PublishedDigest published_digest)
    : database_(database), state_(std::make_unique<State>()) {
  State* state = state_.get();
  state->worker = std::thread([state, database, published_digest = std::move(published_digest)] {
    std::optional<std::string> problem;
    if (published_digest && holds_published_bytes(database, published_digest)) {
      core::MutexLock lock(state->mutex);
      state->problem = std::nullopt;
      return;
    }
    try {
      core::Connection conn = core::Connection::open(database, {.read_only = true});
      {
        core::MutexLock lock(state->mutex);
        if (state->stopping) return;
        state->handle = conn.raw();
      }
      try {
        std::optional<std::string> first = conn.query_text("PRAGMA quick_check");
        if (first != "ok") problem = first.value_or("no answer from the page check");
      } catch (const std::exception& error) {
        problem = error.what();
      }
      {
        core::MutexLock lock(state->mutex);
        state->handle = nullptr;
      }
      conn.close();
    } catch (const std::exception& error) {
      problem = error.what();
    }
    core::MutexLock lock(state->mutex);
    state->problem = std::move(problem);
  });
}

PageCheck::~PageCheck() {
  state_->stop();
  if (state_->worker.joinable()) state_->worker.join();
}

std::optional<std::string> PageCheck::problem() {
  if (state_->worker.joinable()) state_->worker.join();
  core::MutexLock lock(state_->mutex);
  return state_->problem;
}

}  // namespace kolvex::declstore
