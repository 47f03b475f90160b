#include "kolvex/declstore/lookups.h"

#include <sqlite3.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "kolvex/core/lru_cache.h"
#include "kolvex/core/sqlite.h"
#include "kolvex/core/text_keys.h"
#include "kolvex/declstore/schema.h"
#include "kolvex/platform/symbols.h"

namespace kolvex::declstore {
namespace {

const std::string SELECT_SYMBOLS = "SELECT " + std::string(SYNTAX_SYMBOL_COLUMNS) + " FROM syntax_symbols";

syntax::Span span_from(core::Statement& row, int first) {
  return syntax::Span{row.column_int(first),     row.column_int(first + 1), row.column_int(first + 2),
                      row.column_int(first + 3), row.column_int(first + 4), row.column_int(first + 5)};
}

// One row selected through SYNTAX_SYMBOL_COLUMNS, its values from column
// `first` on.
syntax::SyntaxSymbol row_to_syntax_symbol(core::Statement& row, int first = 0) {
  if (row.column_count() != first + SYNTAX_SYMBOL_COLUMN_COUNT) {
    throw core::ValueError("a declaration row has " + std::to_string(row.column_count() - first) + " values, not " +
                           std::to_string(SYNTAX_SYMBOL_COLUMN_COUNT));
  }
  const syntax::DescriptorKind kind = platform::kind_from_text(row.column_text(first + 4));
  syntax::Span declaration = span_from(row, first + 6);
  syntax::Span selection = span_from(row, first + 12);
  return syntax::SyntaxSymbol{
      .symbol = row.column_text(first),
      .file_path = row.column_text(first + 1),
      .name = row.column_text(first + 2),
      .qualified_name = row.column_text(first + 3),
      .kind = kind,
      .parent_symbol = row.column_opt_text(first + 5),
      .declaration = declaration,
      .selection = selection,
  };
}

// Texts laid end to end in blocks that never move, so that views into them stay
// valid as more are added, without the copies of one growing buffer.
class TextArena {
 public:
  std::string_view add(std::string_view text) {
    if (text.size() > room_) {
      const std::size_t size = std::max(BLOCK_BYTES, text.size());
      blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
      next_ = blocks_.back().get();
      room_ = size;
    }
    if (!text.empty()) std::memcpy(next_, text.data(), text.size());
    const std::string_view added(next_, text.size());
    next_ += text.size();
    room_ -= text.size();
    return added;
  }

 private:
  static constexpr std::size_t BLOCK_BYTES = std::size_t{1} << 20;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* next_ = nullptr;
  std::size_t room_ = 0;
};

// The name map of find_syntax_symbols: every eligible declaration by its simple
// name, names in the order their first declaration arrives from the scan, each
// name's declarations in scan order ("map order"). Each declaration is a small
// fixed record with its qualified name in an arena: made of a string per value,
// the map of 310,000 declarations took 280 ms to build, most of it in first
// touches of fresh memory, and three times the memory.
struct SyntaxNames {
  struct Entry {
    std::string_view path;  // the qualified name
    std::int64_t rowid;
    // Of the declaration id: a row fetched later answers for the entry only if
    // its id still hashes so (a database read as it is may have changed since).
    std::size_t symbol_hash;
    std::uint32_t name;  // index into `names`
  };
  TextArena text;
  std::vector<Entry> entries;  // in scan order
  // Map order: the entries of the i-th name are entries[order[k]] for k from
  // name_start[i] to name_start[i + 1].
  std::vector<std::uint32_t> order;
  std::vector<std::size_t> name_start;
  core::TextMap<std::uint32_t> position;  // name -> i
  std::vector<const std::string*> names;  // i -> name (the keys of `position`)
  // A dotted path that matches a query ends with the query's last segment (its
  // text after the last dot), and a declaration's path mostly ends with its name.
  // The map positions k of those whose path does not, by the last segment of
  // their path, ascending.
  std::unordered_map<std::string_view, std::vector<std::uint32_t>> elsewhere;

  const Entry& at(std::size_t k) const { return entries[order[k]]; }

  // Puts the entries in map order and fills `elsewhere`.
  void finish(const std::vector<std::uint32_t>& per_name) {
    name_start.assign(per_name.size() + 1, 0);
    for (std::size_t i = 0; i < per_name.size(); ++i) name_start[i + 1] = name_start[i] + per_name[i];
    std::vector<std::size_t> next(name_start.begin(), name_start.end() - 1);
    order.resize(entries.size());
    for (std::size_t e = 0; e < entries.size(); ++e) order[next[entries[e].name]++] = static_cast<std::uint32_t>(e);
    for (std::size_t k = 0; k < order.size(); ++k) {
      const Entry& entry = at(k);
      const std::string_view segment = last_segment(entry.path);
      if (segment != *names[entry.name]) elsewhere[segment].push_back(static_cast<std::uint32_t>(k));
    }
  }

  static std::size_t hash_symbol(std::string_view symbol) { return std::hash<std::string_view>()(symbol); }

  static std::string_view last_segment(std::string_view dotted) {
    const std::size_t dot = dotted.rfind('.');
    return dot == std::string_view::npos ? dotted : dotted.substr(dot + 1);
  }
};

// The paths of the files without SCIP definitions, text and blob values apart:
// a declaration joins its file row when both hold the same value.
struct UncoveredFiles {
  core::TextSet text;
  core::TextSet blob;

  bool holds(core::Statement& row, int column) const {
    if (row.is_null(column)) return false;
    const core::TextSet& values = row.is_blob(column) ? blob : text;
    return values.find(row.column_text_view(column)) != values.end();
  }
};

UncoveredFiles uncovered_files(core::Connection& conn) {
  core::Statement rows = conn.prepare("SELECT file_path FROM syntax_files WHERE scip_definition = 0");
  UncoveredFiles files;
  while (rows.step()) {
    if (!rows.is_null(0)) (rows.is_blob(0) ? files.blob : files.text).emplace(rows.column_text_view(0));
  }
  return files;
}

// Room for the declarations a name map reads at most, as far as the table's
// rowids tell (a build numbers its rows from 1): grown row by row, the list was
// copied into fresh memory again and again.
std::size_t expected_rows(core::Connection& conn) {
  constexpr std::int64_t MOST = std::int64_t{1} << 24;
  core::Statement last = conn.prepare("SELECT max(rowid) FROM syntax_symbols");
  if (!last.step()) return 0;
  return static_cast<std::size_t>(std::clamp<std::int64_t>(last.column_int(0), 0, MOST));
}

// The declarations of the name map, in the order of the statement that defines
// it. Without uncovered_only that statement reads the table in rowid order. With
// it, the statement joins each declaration to its file row, which SQLite does by
// scanning the declarations in rowid order and looking up each one's file (two
// searches per declaration, most of the map's reading time): the declarations
// are scanned here in the same order and their files looked up in memory.
SyntaxNames syntax_names(core::Connection& conn, bool uncovered_only) {
  std::optional<UncoveredFiles> uncovered;
  if (uncovered_only) uncovered = uncovered_files(conn);
  core::Statement rows = conn.prepare(
      uncovered_only ? "SELECT symbol, name, qualified_name, kind, rowid, file_path FROM syntax_symbols ORDER BY rowid"
                     : "SELECT symbol, name, qualified_name, kind, rowid FROM syntax_symbols ORDER BY rowid");
  SyntaxNames names;
  names.entries.reserve(expected_rows(conn));
  std::vector<std::uint32_t> per_name;
  while (rows.step()) {
    if (uncovered && !uncovered->holds(rows, 5)) continue;
    platform::kind_from_text(rows.column_text_view(3));  // a kind the vocabulary does not know fails the map
    const std::string_view name = rows.column_text_view(1);
    auto slot = names.position.find(name);
    if (slot == names.position.end()) {
      slot = names.position.emplace(std::string(name), static_cast<std::uint32_t>(names.names.size())).first;
      names.names.push_back(&slot->first);
      per_name.push_back(0);
    }
    ++per_name[slot->second];
    names.entries.push_back({.path = names.text.add(rows.column_text_view(2)),
                             .rowid = rows.column_int(4),
                             .symbol_hash = SyntaxNames::hash_symbol(rows.column_text_view(0)),
                             .name = slot->second});
  }
  names.finish(per_name);
  return names;
}

using NamesPtr = std::shared_ptr<const SyntaxNames>;

// Name maps of published databases, keyed by the file's identity and the
// uncovered_only setting; the most recently used are kept.
core::LruCache<NamesPtr>& name_maps() {
  static core::LruCache<NamesPtr> cache(NAME_MAP_CACHE_MAX_SIZE);
  return cache;
}

// The cache key of a map of the database file `file`: the setting, then the
// file's device, inode, size and modification time, then its path, joined by
// ":", so that a different file under a reused name never meets an old entry.
// None when the file cannot be examined.
std::optional<std::string> map_key(bool uncovered_only, const std::string& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return std::nullopt;
  return std::string(uncovered_only ? "uncovered:" : "all:") + std::to_string(info.st_dev) + ":" +
         std::to_string(info.st_ino) + ":" + std::to_string(info.st_size) + ":" + std::to_string(info.st_mtim.tv_sec) +
         "." + std::to_string(info.st_mtim.tv_nsec) + ":" + file;
}

// Whether the file a key was made for still is that file: a snapshot retired
// since, or replaced, will never be searched under that key again.
bool still_current(const std::string& key) {
  std::size_t path_at = 0;
  for (int field = 0; field < 5; ++field) {
    path_at = key.find(':', path_at);
    if (path_at == std::string::npos) return false;
    ++path_at;
  }
  return map_key(key.starts_with("uncovered:"), key.substr(path_at)) == key;
}

// The cache key of the connection's main database when it is a published
// snapshot, otherwise none. A published snapshot is opened read-only with
// immutable=1 (the opener's promise that the file never changes); any other
// connection may see a database that is still being written.
std::optional<std::string> published_map_key(core::Connection& conn, bool uncovered_only) {
  sqlite3* db = conn.raw();
  const char* file = sqlite3_db_filename(db, "main");
  if (file == nullptr || *file == '\0') return std::nullopt;
  if (sqlite3_db_readonly(db, "main") != 1 || !sqlite3_uri_boolean(file, "immutable", 0)) return std::nullopt;
  return map_key(uncovered_only, file);
}

// The name map through the cache for a published database, built anew for
// any other. A failed build stores nothing. A map made for the cache drops
// the maps of files that are gone or were replaced: a process that searches
// every new snapshot of a repository as it is published would otherwise keep
// the maps of the last NAME_MAP_CACHE_MAX_SIZE snapshots, each as large as the
// repository's declarations.
NamesPtr cached_syntax_names(core::Connection& conn, bool uncovered_only) {
  auto build = [&] {
    return NamesPtr(std::make_shared<SyntaxNames>(syntax_names(conn, uncovered_only)));
  };
  const std::optional<std::string> key = published_map_key(conn, uncovered_only);
  if (!key) return build();
  if (std::optional<NamesPtr> cached = name_maps().find(*key)) return *std::move(cached);
  // Built outside the cache's lock: this reads every eligible declaration.
  NamesPtr built = build();
  name_maps().store(*key, built);
  for (const std::string& kept : name_maps().keys()) {
    if (kept != *key && !still_current(kept)) name_maps().erase(kept);
  }
  return built;
}

// The most parameters one statement may bind on this connection.
std::size_t parameter_limit(core::Connection& conn) {
  const int limit = sqlite3_limit(conn.raw(), SQLITE_LIMIT_VARIABLE_NUMBER, -1);
  return static_cast<std::size_t>(std::max(limit, 1));
}

}  // namespace

namespace detail {
std::size_t kept_name_maps() { return name_maps().size(); }
}  // namespace detail

std::vector<syntax::SyntaxSymbol> file_symbols(core::Connection& conn, std::string_view file_path) {
  core::Statement rows = conn.prepare(SELECT_SYMBOLS + " WHERE file_path = ? ORDER BY selection_start_byte");
  rows.bind(1, file_path);
  std::vector<syntax::SyntaxSymbol> symbols;
  while (rows.step()) symbols.push_back(row_to_syntax_symbol(rows));
  return symbols;
}

std::optional<syntax::SyntaxSymbol> get_syntax_symbol(core::Connection& conn, std::string_view symbol) {
  core::Statement row = conn.prepare(SELECT_SYMBOLS + " WHERE symbol = ?");
  row.bind(1, symbol);
  if (!row.step()) return std::nullopt;
  return row_to_syntax_symbol(row);
}

std::vector<syntax::SyntaxSymbol> find_syntax_symbols(core::Connection& conn, std::string_view query,
                                                      const FindOptions& options) {
  const NamesPtr names = cached_syntax_names(conn, options.uncovered_only);
  // Only a declaration whose path ends with the query's last segment can match:
  // those named so, and those listed elsewhere under it, merged in map order.
  const std::string_view segment = SyntaxNames::last_segment(query);
  std::vector<std::uint32_t> tried;
  if (auto named = names->position.find(segment); named != names->position.end()) {
    for (std::size_t k = names->name_start[named->second]; k < names->name_start[named->second + 1]; ++k) {
      tried.push_back(static_cast<std::uint32_t>(k));
    }
  }
  if (auto listed = names->elsewhere.find(segment); listed != names->elsewhere.end()) {
    const std::size_t named_end = tried.size();
    tried.insert(tried.end(), listed->second.begin(), listed->second.end());
    std::inplace_merge(tried.begin(), tried.begin() + static_cast<std::ptrdiff_t>(named_end), tried.end());
  }
  // The matching declarations in map order.
  std::vector<const SyntaxNames::Entry*> hits;
  for (const std::uint32_t k : tried) {
    const SyntaxNames::Entry& entry = names->at(k);
    if (platform::dotted_suffix_match(entry.path, query, /*case_sensitive=*/true)) hits.push_back(&entry);
  }
  if (hits.empty()) return {};

  // Rows are read by rowid, in rowid order; a row whose id no longer hashes as
  // the entry's did (a database changed since its map was built) is left out.
  std::vector<std::int64_t> rowids;
  rowids.reserve(hits.size());
  for (const SyntaxNames::Entry* hit : hits) rowids.push_back(hit->rowid);
  std::sort(rowids.begin(), rowids.end());
  rowids.erase(std::unique(rowids.begin(), rowids.end()), rowids.end());
  auto slot_of = [&rowids](std::int64_t rowid) {
    return static_cast<std::size_t>(std::lower_bound(rowids.begin(), rowids.end(), rowid) - rowids.begin());
  };
  std::vector<std::optional<syntax::SyntaxSymbol>> fetched(rowids.size());
  const std::size_t batch = parameter_limit(conn);
  for (std::size_t start = 0; start < rowids.size(); start += batch) {
    const std::size_t count = std::min(batch, rowids.size() - start);
    std::string sql = "SELECT rowid, " + std::string(SYNTAX_SYMBOL_COLUMNS) + " FROM syntax_symbols WHERE rowid IN (";
    for (std::size_t i = 0; i < count; ++i) sql += i ? ",?" : "?";
    sql += ")";
    core::Statement rows = conn.prepare(sql);
    for (std::size_t i = 0; i < count; ++i) rows.bind(static_cast<int>(i + 1), rowids[start + i]);
    while (rows.step()) {
      const std::int64_t rowid = rows.column_int(0);
      const std::size_t slot = slot_of(rowid);
      if (slot < rowids.size() && rowids[slot] == rowid) fetched[slot].emplace(row_to_syntax_symbol(rows, 1));
    }
  }

  // Every row is one candidate of the map, so each fetched row is answered once.
  std::vector<syntax::SyntaxSymbol> answer;
  answer.reserve(hits.size());
  for (const SyntaxNames::Entry* hit : hits) {
    std::optional<syntax::SyntaxSymbol>& found = fetched[slot_of(hit->rowid)];
    if (found && SyntaxNames::hash_symbol(found->symbol) == hit->symbol_hash) {
      answer.push_back(std::move(*found));
      found.reset();
    }
  }
  return answer;
}

std::pair<std::string, std::optional<std::string>> file_coverage(core::Connection& conn, std::string_view path) {
  core::Statement row = conn.prepare("SELECT state, reason FROM syntax_files WHERE file_path = ?");
  row.bind(1, path);
  if (!row.step()) return {std::string(UNKNOWN_FILE_STATE), std::nullopt};
  return {row.column_text(0), row.column_opt_text(1)};
}

std::optional<FileProviderCoverage> file_provider_coverage(core::Connection& conn, std::string_view path) {
  core::Statement row =
      conn.prepare("SELECT state, reason, scip_outline, scip_definition FROM syntax_files WHERE file_path = ?");
  row.bind(1, path);
  if (!row.step()) return std::nullopt;
  return FileProviderCoverage{
      .state = row.column_text(0),
      .reason = row.column_opt_text(1),
      .scip_outline = row.column_int(2) != 0,
      .scip_definition = row.column_int(3) != 0,
  };
}

}  // namespace kolvex::declstore
