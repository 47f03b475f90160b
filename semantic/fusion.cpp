/*
 * Merges the vector, Zoekt and symbol legs into one score per (path, start line, end line) key.
 * Each leg is walked in order with its own 1-based rank, and every hit adds 1 / (k + rank) to an
 * Entries accumulator, either under the key of the first vector chunk whose line range holds it or
 * under a key of its own. The accumulator keeps the first source row per key and each source tag
 * once. Its insertion order is what the final stable sort falls back to for equal scores.
 */
#include "kolvex/semantic/fusion.h"

#include <algorithm>
#include <map>
#include <tuple>

#include "kolvex/core/text.h"

namespace kolvex::semantic {
namespace {

using EntryKey = std::tuple<std::string, std::int64_t, std::int64_t>;

// What a hit reports: a vector row, a Zoekt line or a symbol span.
struct SourceRow {
  std::string file_path;
  std::int64_t start_line;
  std::int64_t end_line;
  std::optional<std::string> symbol_name;
  std::string content;
};

// sources grows in first-credit order; row is the first row given for the key.
struct Entry {
  double score = 0.0;
  std::vector<std::string> sources;
  std::optional<SourceRow> row;
};

// The accumulator of one call: entries in first-insertion order.
class Entries {
 public:
  explicit Entries(int k) : k_(k) {}

  void add(const EntryKey& key, std::int64_t rank, const char* source, std::optional<SourceRow> row) {
    // try_emplace stores the next slot only for a new key, so index_ maps each key to its position
    // in entries_ and first-insertion order is kept.
    auto [it, inserted] = index_.try_emplace(key, entries_.size());
    if (inserted) entries_.push_back({key, Entry{}});
    Entry& entry = entries_[it->second].second;
    // Rank starts at 1, so k = 0 gives 1/1 for a first hit and never divides by zero; with k = 60,
    // rank 2 adds 1/62.
    entry.score += 1.0 / (static_cast<double>(k_) + static_cast<double>(rank));
    if (std::find(entry.sources.begin(), entry.sources.end(), source) == entry.sources.end()) {
      entry.sources.emplace_back(source);
    }
    // Only the first row sticks; merged Zoekt and symbol hits pass none and leave the chunk's row
    // in place.
    if (!entry.row) entry.row = std::move(row);
  }

  const std::vector<std::pair<EntryKey, Entry>>& ordered() const { return entries_; }

 private:
  int k_;
  std::map<EntryKey, std::size_t> index_;
  std::vector<std::pair<EntryKey, Entry>> entries_;
};

SourceRow vector_source_row(const Row& row) {
  // An absent symbol_name or content becomes an empty string, so a chunk's symbol name is empty
  // text rather than none; file_path and both line columns must be present.
  return {text_column(row, "file_path"), integer_column(row, "start_line"), integer_column(row, "end_line"),
          optional_text_column(row, "symbol_name").value_or(""), optional_text_column(row, "content").value_or("")};
}

// The key of the first vector row of `file_path` whose line range holds `line`.
std::optional<EntryKey> containing_chunk_key(const std::vector<SourceRow>& vector_rows, const std::string& file_path,
                                             std::int64_t line) {
  // Rows are scanned in vector order, so of two chunks holding the line the earlier, better-ranked
  // one wins.
  for (const SourceRow& row : vector_rows) {
    if (row.file_path == file_path && row.start_line <= line && line <= row.end_line) {
      return EntryKey{row.file_path, row.start_line, row.end_line};
    }
  }
  return std::nullopt;
}

// Counts code points, not bytes, so a multi-byte character is never split: 499 ASCII characters
// plus a two-byte é keep all 500 characters.
std::string truncate_content(const std::string& content) {
  return std::string(core::code_point_slice(content, 0, CONTENT_TRUNCATE));
}

}  // namespace

std::vector<FusedHit> reciprocal_rank_fusion(std::string_view repo, const std::vector<Row>& vector_rows,
                                             const std::vector<platform::ZoektHit>& zoekt_hits,
                                             const std::vector<defmatch::SymbolHit>& symbol_hits, int k) {
  if (k < 0) throw core::ValueError("k must be 0 or more, got " + std::to_string(k));
  std::vector<SourceRow> chunks;
  chunks.reserve(vector_rows.size());
  for (const Row& row : vector_rows) chunks.push_back(vector_source_row(row));

  Entries entries(k);
  // Each leg restarts its rank at 1, so the first hit of every leg weighs the same.
  std::int64_t rank = 0;
  for (const SourceRow& chunk : chunks) {
    // Vector rows with equal keys merge: their rank terms add up and the first row is kept.
    entries.add({chunk.file_path, chunk.start_line, chunk.end_line}, ++rank, "vector", chunk);
  }
  rank = 0;
  for (const platform::ZoektHit& hit : zoekt_hits) {
    ++rank;
    // Containment needs the same path; the chunk's key already exists, so no row is passed.
    if (auto merged = containing_chunk_key(chunks, hit.path, hit.line_number)) {
      entries.add(*merged, rank, "zoekt", std::nullopt);
    } else {
      // A stand-alone line gets the key (path, line, line) and no symbol name.
      entries.add({hit.path, hit.line_number, hit.line_number}, rank, "zoekt",
                  SourceRow{hit.path, hit.line_number, hit.line_number, std::nullopt, hit.line_text});
    }
  }
  rank = 0;
  for (const defmatch::SymbolHit& hit : symbol_hits) {
    ++rank;
    // A symbol hit is placed by its start line only, even when its span runs past the chunk.
    if (auto merged = containing_chunk_key(chunks, hit.file_path, hit.start_line)) {
      entries.add(*merged, rank, "symbol", std::nullopt);
    } else {
      // A stand-alone symbol keeps its full span, its dotted path and empty content; a one-line
      // symbol on a stand-alone Zoekt line has the same key and joins that entry.
      entries.add({hit.file_path, hit.start_line, hit.end_line}, rank, "symbol",
                  SourceRow{hit.file_path, hit.start_line, hit.end_line, hit.dotted_path, ""});
    }
  }

  std::vector<FusedHit> hits;
  hits.reserve(entries.ordered().size());
  for (const auto& [key, entry] : entries.ordered()) {
    // Every entry has a row: its first add was a vector row or a stand-alone hit, because merged
    // adds reach only keys made by vector rows.
    const SourceRow& row = *entry.row;
    hits.push_back({std::string(repo), row.file_path, row.start_line, row.end_line, row.symbol_name,
                    truncate_content(row.content), entry.score, entry.sources});
  }
  // Sorting on score alone with stable_sort leaves ties in entry order: vector-made, then
  // Zoekt-made, then symbol-made.
  std::stable_sort(hits.begin(), hits.end(), [](const FusedHit& a, const FusedHit& b) { return a.score > b.score; });
  return hits;
}

}  // namespace kolvex::semantic
