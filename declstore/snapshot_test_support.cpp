/*
 * Builds small snapshot databases for tests and renders their contents as strings to compare.
 * Syntax rows go through the schema script and the shared column list, so they land as a build's
 * own tables hold them. Legacy databases get only the converter's tables. All renderings share one
 * value formatter, which prints text bare unless asked to quote it; build_rows asks, so that NULL
 * and the text 'NULL' differ.
 */
#include "kolvex/declstore/snapshot_test_support.h"

#include <cstdio>
#include <cstdlib>

#include "kolvex/declstore/schema.h"
#include "kolvex/testkit/scip_builder.h"

namespace kolvex::declstore::testing {

syntax::SyntaxSymbol declaration(const std::string& id, const std::string& file_path,
                                 const std::string& qualified_name, std::int64_t start_byte,
                                 std::optional<std::string> parent, syntax::DescriptorKind kind) {
  // The name is what follows the last dot, or the whole qualified name when it has none: "Job.run"
  // gives "run", length 3.
  const std::size_t dot = qualified_name.rfind('.');
  const std::string name = dot == std::string::npos ? qualified_name : qualified_name.substr(dot + 1);
  const auto length = static_cast<std::int64_t>(name.size());
  return syntax::SyntaxSymbol{
      .symbol = id,
      .file_path = file_path,
      .name = name,
      .qualified_name = qualified_name,
      .kind = kind,
      .parent_symbol = std::move(parent),
      .declaration = {start_byte - 4, start_byte + length + 10, 1, 0, 3, 2},
      .selection = {start_byte, start_byte + length, 1, 4, 1, 4 + length},
  };
}

void fill_syntax_tables(core::Connection& conn, const std::vector<FileRow>& files,
                        const std::vector<syntax::SyntaxSymbol>& symbols) {
  conn.exec(SYNTAX_SCHEMA);
  // Leaves out scip_outline and scip_definition, so both take their default 0.
  core::Statement file_insert = conn.prepare(
      "INSERT INTO syntax_files (file_path, language, file_hash, parser_identity, in_scope, state, reason) "
      "VALUES (?, ?, ?, ?, ?, ?, ?)");
  for (const FileRow& file : files) {
    // Only these three states get a 64-character file_hash and parser_identity; skipped and
    // unsupported rows store NULL in both.
    const bool extracted = file.state == "parsed" || file.state == "partial" || file.state == "failed";
    file_insert.bind(1, file.file_path);
    file_insert.bind(2, file.language);
    file_insert.bind(3, extracted ? std::optional<std::string>(std::string(64, 'a')) : std::nullopt);
    file_insert.bind(4, extracted ? std::optional<std::string>(std::string(64, 'b')) : std::nullopt);
    file_insert.bind(5, file.in_scope ? 1 : 0);
    file_insert.bind(6, file.state);
    file_insert.bind(7, file.reason);
    file_insert.run();
    // Reset after each run so that the next row's bindings go to the same prepared statement.
    file_insert.reset();
  }
  // The 18 markers must match the 18 names of SYNTAX_SYMBOL_COLUMNS, in the same order.
  core::Statement symbol_insert = conn.prepare("INSERT INTO syntax_symbols (" + std::string(SYNTAX_SYMBOL_COLUMNS) +
                                               ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  for (const syntax::SyntaxSymbol& s : symbols) {
    symbol_insert.bind(1, s.symbol).bind(2, s.file_path).bind(3, s.name).bind(4, s.qualified_name);
    symbol_insert.bind(5, platform::kind_text(s.kind)).bind(6, s.parent_symbol);
    // Positions 7 to 18 take the declaration span's six values, then the selection's, in the
    // table's column order.
    int index = 7;
    for (const syntax::Span* span : {&s.declaration, &s.selection}) {
      for (std::int64_t value : {span->start_byte, span->end_byte, span->start_line, span->start_character,
                                 span->end_line, span->end_character}) {
        symbol_insert.bind(index++, value);
      }
    }
    symbol_insert.run();
    symbol_insert.reset();
  }
}

void write_syntax_database(const std::filesystem::path& path, const std::vector<FileRow>& files,
                           const std::vector<syntax::SyntaxSymbol>& symbols) {
  core::Connection conn = core::Connection::open(path);
  fill_syntax_tables(conn, files, symbols);
  conn.close();
}

void write_legacy_database(const std::filesystem::path& path, bool definition) {
  core::Connection conn = core::Connection::open(path);
  // Skips waiting for disk syncs; the single transaction below then writes every table and the
  // document in one commit.
  conn.exec("PRAGMA synchronous = OFF");
  core::Transaction transaction(conn);
  conn.exec(
      "CREATE TABLE documents (id INTEGER PRIMARY KEY, relative_path TEXT NOT NULL UNIQUE);"
      "CREATE TABLE chunks (id INTEGER PRIMARY KEY, document_id INTEGER NOT NULL, occurrences BLOB NOT NULL);"
      "CREATE TABLE defn_enclosing_ranges (id INTEGER PRIMARY KEY, document_id INTEGER NOT NULL, "
      "symbol_id INTEGER NOT NULL, start_line INTEGER NOT NULL, end_line INTEGER NOT NULL);"
      "INSERT INTO documents (id, relative_path) VALUES (1, 'src/app.py');");
  // Without `definition`, src/app.py has no chunk at all.
  if (definition) {
    core::Statement insert = conn.prepare("INSERT INTO chunks (document_id, occurrences) VALUES (1, ?)");
    insert.bind_blob(1, testkit::occurrences_blob({testkit::scip_occurrence("py . pkg 1.0 app/Job#", {0, 6, 9}, 1)}));
    insert.run();
  }
  transaction.commit();
  conn.close();
}

void add_undecodable_chunk(const std::filesystem::path& path) {
  core::Connection conn = core::Connection::open(path);
  conn.exec("PRAGMA synchronous = OFF");
  // Document 1 is the one write_legacy_database creates, so this chunk belongs to src/app.py.
  conn.exec("INSERT INTO chunks (document_id, occurrences) VALUES (1, x'00112233')");
  conn.close();
}

namespace {

// A value as text: NULL, the number, the text (between single quotes when
// `quote_text`), or a blob as x'<hex>'.
std::string render(const core::SqlValue& value, bool quote_text = false) {
  if (std::holds_alternative<core::Null>(value)) return "NULL";
  if (const auto* number = std::get_if<std::int64_t>(&value)) return std::to_string(*number);
  // std::to_string prints a double with six decimal places, so 0.5 renders as 0.500000.
  if (const auto* real = std::get_if<double>(&value)) return std::to_string(*real);
  if (const auto* text = std::get_if<std::string>(&value)) return quote_text ? "'" + *text + "'" : *text;
  // Any value not matched above is treated as a blob and written as lowercase hex, two digits per
  // byte: bytes 0x0a and 0xff give x'0aff'.
  std::string hex = "x'";
  for (std::uint8_t byte : std::get<std::vector<std::uint8_t>>(value)) {
    // Room for two hex digits plus the terminating NUL that snprintf writes.
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02x", byte);
    hex += digits;
  }
  return hex + "'";
}

}  // namespace

std::vector<std::string> rows_of(core::Connection& conn, const std::string& sql) {
  core::Statement statement = conn.prepare(sql);
  std::vector<std::string> rows;
  while (statement.step()) {
    std::string row;
    // Text is left unquoted here, so NULL and the text 'NULL' render alike.
    for (int i = 0; i < statement.column_count(); ++i) row += (i ? "|" : "") + render(statement.column_value(i));
    rows.push_back(row);
  }
  return rows;
}

std::vector<std::string> dump_converter_tables(core::Connection& conn) {
  std::vector<std::string> dump;
  // For each table, first its schema entries (the table and the indexes whose tbl_name names it),
  // then its rows in rowid order, each prefixed with the table's name.
  for (const char* table : {"documents", "chunks", "mentions", "global_symbols", "defn_enclosing_ranges"}) {
    for (std::string& entry :
         rows_of(conn, std::string("SELECT type, name, sql FROM main.sqlite_master WHERE tbl_name = '") + table +
                           "' ORDER BY type, name")) {
      dump.push_back(std::move(entry));
    }
    for (std::string& row : rows_of(conn, std::string("SELECT * FROM main.") + table + " ORDER BY rowid")) {
      dump.push_back(std::string(table) + ": " + row);
    }
  }
  return dump;
}

std::vector<std::string> flags_of(core::Connection& conn) {
  return rows_of(conn, "SELECT file_path, scip_outline, scip_definition FROM syntax_files ORDER BY file_path");
}

std::vector<std::string> build_rows(const std::filesystem::path& db) {
  // Opened read-only, so rendering cannot change the file being compared.
  core::Connection conn = core::Connection::open(db, {.read_only = true});
  std::vector<std::string> rows;
  for (const char* table : {"syntax_files", "syntax_symbols", "kolvex_snapshot"}) {
    // SELECT * omits rowid unless a column aliases it, as singleton does in kolvex_snapshot.
    // Selecting it first brings each row's placement into the comparison.
    core::Statement select = conn.prepare(std::string("SELECT rowid, * FROM ") + table + " ORDER BY rowid");
    while (select.step()) {
      std::string row = table;
      for (int i = 0; i < select.column_count(); ++i) row += "|" + render(select.column_value(i), /*quote_text=*/true);
      rows.push_back(row);
    }
  }
  return rows;
}

std::string tree_text(const syntax::ParseTree& tree) {
  // ts_node_string returns a malloc'd string that the caller owns. It is copied into a std::string
  // and then released with free.
  char* text = ts_node_string(tree.root_node());
  std::string copy = text;
  std::free(text);
  return copy;
}

}  // namespace kolvex::declstore::testing
