/*
 * Keeps one row per repository slug in the repos table of a SQLite file and turns those rows into
 * RegisteredRepo values. connection() opens the file lazily. Reads and row-only updates pass
 * create=false and get null when no file exists, so they return empty or do nothing without
 * creating it. upsert, record_failure and write_atomically create the file, its directories and
 * the schema. Every public call runs through guarded, which refuses use after close() and reports
 * SQLite failures through registry_failure with the call's action. origin_of and recovery_for
 * derive status texts from a row without touching the database.
 */
#include "kolvex/platform/registry.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "kolvex/core/error.h"
#include "kolvex/core/fs.h"
#include "kolvex/core/json.h"
#include "kolvex/core/text.h"
#include "kolvex/platform/registry_error.h"

namespace kolvex::platform {
namespace {

namespace fs = std::filesystem;

// This runs on every open; IF NOT EXISTS leaves an existing table and its rows alone, and the
// defaults fill columns that an insert does not supply.
constexpr std::string_view SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS repos (
  slug TEXT PRIMARY KEY,
  path TEXT NOT NULL,
  language TEXT NOT NULL,
  status TEXT NOT NULL,
  last_indexed TEXT NOT NULL,
  scip_enabled INTEGER NOT NULL DEFAULT 1,
  semantic_declined INTEGER NOT NULL DEFAULT 0,
  semantic_include TEXT NOT NULL DEFAULT '[]',
  commit_sha TEXT,
  scip_state TEXT,
  scip_failure_reason TEXT,
  scip_failed_at_sha TEXT,
  scheme_override TEXT,
  language_override TEXT,
  status_origin TEXT,
  status_reason TEXT,
  status_stderr TEXT,
  semantic_indexed_at TEXT,
  scip_failure_stderr TEXT,
  tracked_files INTEGER
);
)sql";

// The dependency graph's tables in the same file (platform/graph.h): a slug's
// entries there go with its row.
constexpr std::string_view GRAPH_TABLES[] = {"graph_edges", "graph_packages"};

// row_from reads columns by position, so this order and the indexes there must change together.
constexpr std::string_view COLUMNS =
    "slug, path, language, status, last_indexed, scip_enabled, semantic_declined, semantic_include, "
    "commit_sha, scip_state, scip_failure_reason, scip_failed_at_sha, scheme_override, language_override, "
    "status_origin, status_reason, status_stderr, semantic_indexed_at, scip_failure_stderr, tracked_files";

// ?12 tells whether a stage record is given; ?13 to ?16 are its fields.
constexpr std::string_view UPSERT_SQL = R"sql(
INSERT INTO repos (slug, path, language, commit_sha, status, last_indexed, scheme_override,
                   semantic_include, language_override, scip_enabled, status_reason,
                   scip_state, scip_failure_reason, scip_failure_stderr, scip_failed_at_sha)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, COALESCE(?8, '[]'), ?9, COALESCE(?10, 1), ?11, ?13, ?14, ?15, ?16)
ON CONFLICT(slug) DO UPDATE SET
  path = excluded.path,
  language = excluded.language,
  commit_sha = excluded.commit_sha,
  status = excluded.status,
  last_indexed = excluded.last_indexed,
  scheme_override = COALESCE(?7, scheme_override),
  semantic_include = COALESCE(?8, semantic_include),
  language_override = COALESCE(?9, language_override),
  scip_enabled = COALESCE(?10, scip_enabled),
  status_reason = ?11,
  status_origin = NULL,
  status_stderr = NULL,
  scip_state = CASE WHEN ?12 THEN ?13 ELSE scip_state END,
  scip_failure_reason = CASE WHEN ?12 THEN ?14 ELSE scip_failure_reason END,
  scip_failure_stderr = CASE WHEN ?12 THEN ?15 ELSE scip_failure_stderr END,
  scip_failed_at_sha = CASE WHEN ?12 THEN ?16 ELSE scip_failed_at_sha END
)sql";

// On conflict only the listed columns change, so commit, SCIP fields, overrides and flags keep
// their stored values; ?8 carries the status text.
constexpr std::string_view RECORD_FAILURE_SQL = R"sql(
INSERT INTO repos (slug, path, language, status, last_indexed, status_origin, status_reason, status_stderr)
VALUES (?1, ?2, ?3, ?8, ?4, ?5, ?6, ?7)
ON CONFLICT(slug) DO UPDATE SET
  path = excluded.path,
  language = excluded.language,
  status = excluded.status,
  last_indexed = excluded.last_indexed,
  status_origin = excluded.status_origin,
  status_reason = excluded.status_reason,
  status_stderr = excluded.status_stderr
)sql";

// Content that no registry write produces: the file is damaged.
[[noreturn]] void throw_damaged(const std::string& message) { throw core::SqliteError(message, SQLITE_CORRUPT); }

// Readers never block a run's writes, and a run never blocks readers. Switching
// an older registry needs it to itself for a moment; when another connection
// holds it, this one goes on in the old mode and a later open switches.
void use_write_ahead_log(core::Connection& connection) {
  try {
    connection.query_text("PRAGMA journal_mode = WAL");
  } catch (const core::SqliteError& error) {
    // SQLite extended result codes keep the primary code in the low byte, so the BUSY and LOCKED
    // variants are caught too. Only those two are tolerated, and the file stays in its previous
    // journal mode.
    const int code = error.code() & 0xff;
    if (code != SQLITE_BUSY && code != SQLITE_LOCKED) throw;
  }
  // A recorded outcome survives a power loss once the call returns.
  connection.exec("PRAGMA synchronous = FULL");
  core::keep_write_ahead_log(connection);
}

std::string now_text() { return core::isoformat_utc(core::utc_now()); }

// Every stored time goes through here, so an unparsable value is reported as damage naming its
// column.
core::SystemTime parse_time(const std::string& text, std::string_view column) {
  auto parsed = core::parse_isoformat(text);
  if (!parsed) {
    throw_damaged("registry column " + std::string(column) + " holds a malformed date-time: " + core::quote(text));
  }
  return *parsed;
}

std::string include_to_json(const std::vector<std::string>& include) {
  core::Json array = core::Json::array();
  for (const auto& prefix : include) array.push_back(core::decode_utf8_replace(prefix));
  return core::dump_json(array, core::compact_json_style());
}

std::vector<std::string> include_from_json(const std::string& text) {
  std::vector<std::string> include;
  core::Json value;
  try {
    value = core::parse_json(text);
  } catch (const core::ValueError&) {
    // A parse failure and a value that is not an array get the same damage report.
    throw_damaged("registry column semantic_include is not a JSON array");
  }
  if (!value.is_array()) throw_damaged("registry column semantic_include is not a JSON array");
  for (const auto& item : value) {
    if (!item.is_string()) throw_damaged("registry column semantic_include holds a non-text entry");
    include.push_back(item.get<std::string>());
  }
  return include;
}

// The enum of a stored text; a text outside its table means a damaged file
// (or one a newer version wrote), reported like any other damage.
template <typename Parse>
auto stored_value(std::string_view column, const std::string& text, Parse parse) {
  try {
    // Only ValueError is converted; the damage message keeps the column name and the parser's own
    // text.
    return parse(text);
  } catch (const core::ValueError& error) {
    throw_damaged("registry column " + std::string(column) + ": " + error.message());
  }
}

RegisteredRepo row_from(core::Statement& statement) {
  RegisteredRepo row;
  row.slug = statement.column_text(0);
  row.path = statement.column_text(1);
  row.language = statement.column_text(2);
  row.status = stored_value("status", statement.column_text(3), status_from_text);
  row.last_indexed = parse_time(statement.column_text(4), "last_indexed");
  // Any nonzero integer reads as true.
  row.scip_enabled = statement.column_int(5) != 0;
  row.semantic_declined = statement.column_int(6) != 0;
  row.semantic_include = include_from_json(statement.column_text(7));
  row.commit_sha = statement.column_opt_text(8);
  // The registry never writes an empty state; it reads as none.
  if (auto state = statement.column_opt_text(9); state && !state->empty()) {
    row.scip_state = stored_value("scip_state", *state, scip_state_from_text);
  }
  row.scip_failure_reason = statement.column_opt_text(10);
  row.scip_failed_at_sha = statement.column_opt_text(11);
  row.scheme_override = statement.column_opt_text(12);
  row.language_override = statement.column_opt_text(13);
  row.status_origin = statement.column_opt_text(14);
  row.status_reason = statement.column_opt_text(15);
  row.status_stderr = statement.column_opt_text(16);
  // NULL reads as no time, but a present value that fails to parse is reported as damage.
  if (auto at = statement.column_opt_text(17)) row.semantic_indexed_at = parse_time(*at, "semantic_indexed_at");
  row.scip_failure_stderr = statement.column_opt_text(18);
  row.tracked_files = statement.column_opt_int(19);
  return row;
}

// An empty string counts as absent, just like nullopt.
bool has_text(const std::optional<std::string>& value) { return value && !value->empty(); }

}  // namespace

// Nothing is opened here; the first call that needs the file opens it.
Registry::Registry(std::filesystem::path path) : path_(std::move(path)) {}

Registry::~Registry() {
  try {
    close();
  } catch (...) {
    // A destructor must not throw; close() is idempotent and callers that care call it.
  }
}

template <typename Body>
auto Registry::guarded(std::string_view action, Body&& body) {
  // The closed check comes first, so after close() even reads that would need no file are refused.
  if (closed_) throw core::SqliteError("the registry is closed");
  try {
    return body();
  } catch (const core::SqliteError&) {
    // Only SqliteError is wrapped, with the original exception passed along; other exceptions from
    // body pass through unchanged.
    throw registry_failure(path_, action, std::current_exception());
  }
}

core::Connection* Registry::connection(bool create) {
  if (connection_.is_open()) return &connection_;
  if (!create) {
    // Only a registry that does not exist is no registry yet: a place where
    // it cannot be looked for (a file or a loop of links on the way, a path
    // too long) is trouble of the data directory.
    struct stat info {};
    // stat separates a missing file (ENOENT, answered with null) from any other failure, such as a
    // non-directory or a link loop on the path, which is reported as an open failure.
    if (::stat(path_.c_str(), &info) != 0) {
      if (errno == ENOENT) return nullptr;
      throw registry_failure(path_, REGISTRY_OPEN, std::make_exception_ptr(core::os_error(errno, path_)));
    }
  }
  try {
    // Directories are made only when creating; without create, the stat above has already shown
    // that the path exists.
    if (create && path_.has_parent_path()) fs::create_directories(path_.parent_path());
    core::Connection opened = core::Connection::open(path_);
    try {
      use_write_ahead_log(opened);
      opened.exec(SCHEMA);
    } catch (...) {
      // Closing the half-set-up connection leaves connection_ closed, so the next call attempts
      // the whole open again.
      opened.close();
      throw;
    }
    connection_ = std::move(opened);
  } catch (const std::exception&) {
    // Any std::exception here, including filesystem errors from creating directories, is reported
    // as an open failure.
    throw registry_failure(path_, REGISTRY_OPEN, std::current_exception());
  }
  return &connection_;
}

std::optional<RegisteredRepo> Registry::get(std::string_view slug) {
  return guarded(REGISTRY_READ, [&]() -> std::optional<RegisteredRepo> {
    core::Connection* connection = this->connection(false);
    // No file means no row, and the file is not created.
    if (connection == nullptr) return std::nullopt;
    auto statement = connection->prepare("SELECT " + std::string(COLUMNS) + " FROM repos WHERE slug = ?");
    statement.bind(1, slug);
    if (!statement.step()) return std::nullopt;
    return row_from(statement);
  });
}

std::vector<RegisteredRepo> Registry::list() {
  return guarded(REGISTRY_READ, [&] {
    std::vector<RegisteredRepo> rows;
    core::Connection* connection = this->connection(false);
    if (connection == nullptr) return rows;
    // Rows come back ordered by slug.
    auto statement = connection->prepare("SELECT " + std::string(COLUMNS) + " FROM repos ORDER BY slug");
    while (statement.step()) rows.push_back(row_from(statement));
    return rows;
  });
}

// An option left empty keeps the stored value on update and takes the column default on insert
// (COALESCE): with scip_enabled unset, a new row gets 1 and a row holding 0 keeps 0. commit and
// status_reason are always overwritten, so an empty one clears them. status_origin and
// status_stderr are always cleared, which drops details left by record_failure.
void Registry::upsert(std::string_view slug, std::string_view path, std::string_view language,
                      const std::optional<std::string>& commit, RepoStatus status,
                      const UpsertOptions& options) {
  const auto& stage = options.scip_stage;
  const std::optional<std::string> include =
      options.semantic_include ? std::optional<std::string>(include_to_json(*options.semantic_include))
                               : std::nullopt;
  guarded(REGISTRY_WRITE, [&] {
    auto statement = connection(true)->prepare(UPSERT_SQL);
    statement.bind(1, slug).bind(2, path).bind(3, language).bind(4, commit).bind(5, status_text(status));
    statement.bind(6, now_text());
    statement.bind(7, options.scheme_override);
    statement.bind(8, include);
    statement.bind(9, options.language_override);
    if (options.scip_enabled) {
      statement.bind(10, *options.scip_enabled ? 1 : 0);
    } else {
      // NULL here makes COALESCE keep the stored flag, or default to 1 on insert.
      statement.bind_null(10);
    }
    statement.bind(11, options.status_reason);
    // Parameter 12 selects the branch of each CASE. With a stage, all four SCIP fields are
    // written, nulls included. Without one, they keep their stored values on update and get NULL
    // from ?13 to ?16 on insert.
    statement.bind(12, stage ? 1 : 0);
    if (stage) {
      statement.bind(13, scip_state_text(stage->state))
          .bind(14, stage->failure_reason)
          .bind(15, stage->failure_stderr)
          .bind(16, stage->failed_at_sha);
    } else {
      statement.bind_null(13).bind_null(14).bind_null(15).bind_null(16);
    }
    statement.run();
  });
}

void Registry::record_failure(std::string_view slug, std::string_view path, std::string_view language,
                              std::string_view origin, std::string_view reason, std::string_view text) {
  guarded(REGISTRY_WRITE, [&] {
    auto statement = connection(true)->prepare(RECORD_FAILURE_SQL);
    statement.bind(1, slug).bind(2, path).bind(3, language).bind(4, now_text()).bind(5, origin).bind(6, reason).bind(
        7, text);
    // The status is always FAILED; on a new row the other columns take their defaults or NULL.
    statement.bind(8, status_text(RepoStatus::FAILED));
    statement.run();
  });
}

// The next three change an existing row only: without a file there is no row.

void Registry::mark_tracked_files(std::string_view slug, std::int64_t count) {
  guarded(REGISTRY_WRITE, [&] {
    core::Connection* connection = this->connection(false);
    // No file means no row to update; an unknown slug updates zero rows and raises nothing.
    if (connection == nullptr) return;
    auto statement = connection->prepare("UPDATE repos SET tracked_files = ? WHERE slug = ?");
    statement.bind(1, count).bind(2, slug);
    statement.run();
  });
}

void Registry::mark_semantic_indexed(std::string_view slug) {
  guarded(REGISTRY_WRITE, [&] {
    core::Connection* connection = this->connection(false);
    if (connection == nullptr) return;
    auto statement = connection->prepare("UPDATE repos SET semantic_indexed_at = ? WHERE slug = ?");
    // The time is stored as UTC ISO text, the form that parse_time reads back in row_from.
    statement.bind(1, now_text()).bind(2, slug);
    statement.run();
  });
}

void Registry::set_semantic_declined(std::string_view slug, bool declined) {
  guarded(REGISTRY_WRITE, [&] {
    core::Connection* connection = this->connection(false);
    // Like the other marks, this never creates the file or a row.
    if (connection == nullptr) return;
    auto statement = connection->prepare("UPDATE repos SET semantic_declined = ? WHERE slug = ?");
    statement.bind(1, declined ? 1 : 0).bind(2, slug);
    statement.run();
  });
}

bool Registry::forget(std::string_view slug) {
  return guarded(REGISTRY_WRITE, [&] {
    core::Connection* connection = this->connection(false);
    // Without a file there is nothing to forget, and the answer is false.
    if (connection == nullptr) return false;
    // A savepoint makes the statements one step both inside a caller's
    // transaction and on their own.
    connection->exec("SAVEPOINT forget_slug");
    try {
      auto statement = connection->prepare("DELETE FROM repos WHERE slug = ?");
      statement.bind(1, slug);
      statement.run();
      // Read straight after the repos DELETE, before the graph deletes change the count, so the
      // answer reflects only the registry row. Graph rows for the slug are removed even when there
      // was no registry row.
      const bool removed = connection->changes() > 0;
      for (std::string_view table : GRAPH_TABLES) {
        // The registry's schema does not create the graph tables, so each one is looked up in
        // sqlite_master before deleting from it.
        if (!connection->query_int("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = '" +
                                   std::string(table) + "'")) {
          continue;  // no graph was ever stored in this file
        }
        auto graph = connection->prepare("DELETE FROM " + std::string(table) + " WHERE slug = ?");
        graph.bind(1, slug);
        graph.run();
      }
      connection->exec("RELEASE forget_slug");
      return removed;
    } catch (...) {
      try {
        // ROLLBACK TO undoes the work but leaves the savepoint on the stack; RELEASE then removes
        // it, so an enclosing transaction continues as before.
        connection->exec("ROLLBACK TO forget_slug");
        connection->exec("RELEASE forget_slug");
      } catch (...) {
        // The connection cannot undo it: the enclosing failure is what is raised.
      }
      throw;
    }
  });
}

void Registry::write_atomically(const std::function<void()>& body) {
  // Only the transaction's own statements are guarded here: the registry
  // methods that `body` calls report their failures themselves, and its other
  // errors pass unchanged.
  std::optional<core::Transaction> transaction;
  // The transaction lives in an optional so it can be opened in one guarded call and committed in
  // another; commit is reached only when body returns normally.
  guarded(REGISTRY_WRITE, [&] { transaction.emplace(*connection(true), "IMMEDIATE"); });
  body();
  guarded(REGISTRY_WRITE, [&] { transaction->commit(); });
}

void Registry::close() {
  // closed_ is set before the connection closes, so the registry refuses further use even if
  // closing throws.
  closed_ = true;
  connection_.close();
}

std::string origin_of(const RegisteredRepo& row, PartialCause cause) {
  // A non-empty stored origin, such as record_failure writes, takes precedence. Otherwise the
  // origin comes from the status; for example, a DEGRADED row with no SCIP state yields
  // "scip-unknown".
  if (has_text(row.status_origin)) return *row.status_origin;
  switch (row.status) {
    case RepoStatus::FAILED:
      return std::string(ORIGIN_FAILED_HARD);
    case RepoStatus::DEGRADED:
      return "scip-" + (row.scip_state ? std::string(scip_state_text(*row.scip_state)) : std::string("unknown"));
    case RepoStatus::PARTIAL:
      // The cause is consulted only for PARTIAL rows.
      return cause == PartialCause::NO_NAVIGABLE_POSITIONS ? "scip-no-positions" : "partial-extraction";
    case RepoStatus::INDEXING:
      return "run-in-progress";
    case RepoStatus::SEARCH_ONLY:
      return "legacy-search-only";
    case RepoStatus::INDEXED:
      break;
  }
  return "index-run";
}

std::optional<std::string> recovery_for(const RegisteredRepo& row, PartialCause cause) {
  // For slug "api", every hint ends in a command built from "kolvex reindex api", sometimes with
  // --scip or --no-scip appended.
  const std::string reindex = "kolvex reindex " + row.slug;
  switch (row.status) {
    case RepoStatus::FAILED:
      return "fix the cause above, then run: " + reindex;
    case RepoStatus::DEGRADED:
      // Only a DEGRADED row whose SCIP state is UNAVAILABLE gets the install hint naming the row's
      // language; any other or missing state gets the indexer-failure hint.
      if (row.scip_state == ScipState::UNAVAILABLE) {
        return "install the SCIP tools for " + row.language + " (run setup.sh), then run: " + reindex +
               " --scip; or turn SCIP off with: " + reindex + " --no-scip";
      }
      return "fix the SCIP indexer failure, then retry with: " + reindex + " --scip; or turn SCIP off with: " +
             reindex + " --no-scip";
    case RepoStatus::PARTIAL:
      if (cause == PartialCause::NO_NAVIGABLE_POSITIONS) {
        return "the SCIP index has no navigable positions; check that the indexer emits occurrence ranges and that "
               "scip is >= v0.9.0, then retry with: " +
               reindex + " --scip; or turn SCIP off with: " + reindex + " --no-scip";
      }
      return "some files were not fully extracted; fix or exclude them, then run: " + reindex;
    case RepoStatus::INDEXING:
      return "if no index run is active, the last one was interrupted; run: " + reindex;
    case RepoStatus::SEARCH_ONLY:
      return "recorded by an older version; run: " + reindex;
    case RepoStatus::INDEXED:
      break;
  }
  // INDEXED rows have nothing to recover, so they yield nullopt.
  return std::nullopt;
}

}  // namespace kolvex::platform
