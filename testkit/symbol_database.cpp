/*
 * Writes converted SCIP databases for symbol-search tests and prints search hits readably in test
 * failures. Symbols are grouped by document into two parallel vectors, one of paths and one of
 * occurrence lists, each list keeping the input order; one document per path is then built and
 * written in a single call.
 */
#include "kolvex/testkit/symbol_database.h"

#include <algorithm>

#include "kolvex/proto/scip.pb.h"
#include "kolvex/testkit/converted_db.h"
#include "kolvex/testkit/scip_builder.h"

namespace kolvex::defmatch {

void PrintTo(const SymbolHit& hit, std::ostream* out) {
  *out << "{" << hit.file_path << ", " << hit.start_line << ", " << hit.end_line << ", " << hit.dotted_path << ", "
       << platform::kind_text(hit.kind) << "}";
}

}  // namespace kolvex::defmatch

namespace kolvex::testkit {

std::string py_symbol(std::string_view descriptors) {
  return "scip-python python demo 1.0 " + std::string(descriptors);
}

void write_symbol_database(const std::filesystem::path& path, const std::vector<TestSymbol>& symbols) {
  std::vector<std::string> paths;
  std::vector<std::vector<scip::Occurrence>> occurrences;
  for (const TestSymbol& symbol : symbols) {
    // Linear search keeps documents in order of first mention; a new path gets an empty list at
    // the same index.
    auto it = std::find(paths.begin(), paths.end(), symbol.document);
    if (it == paths.end()) {
      paths.push_back(symbol.document);
      occurrences.emplace_back();
      it = std::prev(paths.end());
    }
    auto& list = occurrences[static_cast<std::size_t>(it - paths.begin())];
    if (symbol.definition) {
      // A defined symbol gets the definition role plus an enclosing range built from its start and
      // end lines.
      auto occ = scip_occurrence(symbol.symbol, {symbol.definition->start, 4, 10}, scip::Definition);
      set_enclosing_range(occ, {symbol.definition->start, 0, symbol.definition->end, 1});
      list.push_back(std::move(occ));
    } else {
      // Referenced-only symbols all share the same fixed range.
      list.push_back(scip_occurrence(symbol.symbol, {0, 0, 3}));
    }
  }
  std::vector<scip::Document> documents;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    documents.push_back(scip_document(paths[i], occurrences[i]));
  }
  write_converted_database(path, documents);
}

}  // namespace kolvex::testkit
