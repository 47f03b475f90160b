/*
 * Damages a SQLite database for tests: finds one table's leaf pages through the dbstat table, then
 * overwrites each whole page in the file with seeded random bytes, returning how many pages it
 * overwrote.
 */
#include "kolvex/testkit/damaged_db.h"

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "kolvex/core/error.h"
#include "kolvex/core/sqlite.h"

namespace kolvex::testkit {

std::size_t overwrite_table_leaves(const std::filesystem::path& db, std::string_view table, std::uint32_t seed) {
  std::vector<std::int64_t> pages;
  std::int64_t page_size = 0;
  {
    core::Connection conn = core::Connection::open(db, {.read_only = true});
    page_size = conn.query_int("PRAGMA page_size").value_or(0);
    core::Statement select = conn.prepare("SELECT pageno FROM dbstat WHERE name = ? AND pagetype = 'leaf'");
    select.bind(1, table);
    while (select.step()) pages.push_back(select.column_int(0));
    conn.close();
  }
  // A table without leaf pages, or an unknown page size, throws instead of damaging nothing.
  if (pages.empty() || page_size <= 0) {
    throw core::Error("no leaf page of " + std::string(table) + " in " + db.string());
  }

  std::mt19937 random(seed);
  std::string noise(static_cast<std::size_t>(page_size), '\0');
  std::fstream file(db, std::ios::in | std::ios::out | std::ios::binary);
  if (!file) throw core::Error("cannot open " + db.string() + " for writing");
  for (std::int64_t page : pages) {
    // Each page gets fresh bytes from one generator, so the same seed and pages give the same
    // damage.
    for (char& byte : noise) byte = static_cast<char>(random() & 0xFF);
    // SQLite numbers pages from 1: with 4096-byte pages, page 3 starts at byte 8192.
    file.seekp((page - 1) * page_size);
    file.write(noise.data(), static_cast<std::streamsize>(noise.size()));
  }
  file.flush();
  if (!file) throw core::Error("cannot write " + db.string());
  return pages.size();
}

}  // namespace kolvex::testkit
