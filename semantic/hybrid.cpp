/*
 * Runs one hybrid search. It checks the slug, requires the repository's vector table and picks a
 * model whose identity matches that table, building one through the factory when the configured
 * model differs. It embeds the query once and asks three legs in turn: the vector table, Zoekt and
 * SCIP symbol search. The legs are fused by reciprocal rank and cut to the limit. Zoekt
 * unavailability, rejected Zoekt queries and any symbol-search exception give empty legs, while
 * store, model and other Zoekt errors propagate. Any identity mismatch and the model's prefix note
 * are joined into one "warning".
 */
#include "kolvex/semantic/hybrid.h"

#include <regex>

#include "kolvex/chunker/chunk.h"
#include "kolvex/core/text.h"
#include "kolvex/defmatch/search.h"
#include "kolvex/defmatch/tokens.h"
#include "kolvex/platform/config.h"
#include "kolvex/platform/search.h"
#include "kolvex/semantic/fusion.h"
#include "kolvex/semantic/prepare.h"
#include "kolvex/semantic/store.h"

namespace kolvex::semantic {
namespace {

// A query already written in Zoekt's syntax: a field name and colon at the start
// or after whitespace, or a quote or parenthesis anywhere. Case-sensitive.
const std::regex ZOEKT_SYNTAX_RE(
    R"((?:^|\s)(?:r|repo|f|file|sym|lang|l|case|content|c|branch|type|archived|fork|public|regex|meta):|["()])");

// Characters that Zoekt's regular expressions treat specially.
constexpr std::string_view REGEX_METACHARACTERS = R"(\.+*?()|[]{}^$)";

// Puts a backslash before each metacharacter so the slug matches literally inside the anchored
// repository filter: "api.v2" becomes "api\.v2".
std::string escape_regex(std::string_view text) {
  std::string escaped;
  for (char c : text) {
    if (REGEX_METACHARACTERS.find(c) != std::string_view::npos) escaped.push_back('\\');
    escaped.push_back(c);
  }
  return escaped;
}

// Counts runs of non-blank code points, with whitespace as Python defines it: "  tokenize  " is
// one word, and an empty text is none.
std::size_t word_count(const std::string& text) {
  std::size_t words = 0;
  bool in_word = false;
  for (char32_t point : core::to_code_points(text)) {
    const bool blank = core::is_python_whitespace(point);
    if (!blank && !in_word) ++words;
    in_word = !blank;
  }
  return words;
}

// The content format comes from the chunker rather than the model, so a table built under another
// content format differs from the configured identity even when the model matches.
TableIdentity identity_of(const SemanticModel& model) {
  auto [model_name, model_revision] = model.identity();
  auto [query_prefix, doc_prefix] = model.prefixes();
  return {std::move(model_name), std::move(model_revision), std::move(query_prefix), std::move(doc_prefix),
          chunker::CONTENT_FORMAT};
}

// core::quote picks double quotes for a prefix that holds an apostrophe, as in "it's: ", and
// single quotes otherwise.
std::string describe_identity(const TableIdentity& identity) {
  return identity.model_name + "@" + identity.model_revision + " (prefixes " + core::quote(identity.query_prefix) +
         "/" + core::quote(identity.doc_prefix) + ", content format " + std::to_string(identity.content_format) + ")";
}

std::string mismatch_text(const TableIdentity& configured, const TableIdentity& stored, const std::string& slug) {
  return "configured embedding model " + describe_identity(configured) + " differs from the index's " +
         describe_identity(stored) + "; queried with the index's \u2014 run kolvex reindex " + slug + " to migrate";
}

// Only an unreachable service and a rejected query are forgiven; any other Zoekt error ends the
// search. Hits past ZOEKT_TOP_K are dropped before fusion.
std::vector<platform::ZoektHit> zoekt_leg(const std::string& slug, const std::string& query,
                                          const std::optional<std::string>& base_url) {
  if (!base_url) return {};
  try {
    std::vector<platform::ZoektHit> hits = platform::search_zoekt(*base_url, detail::zoekt_query(slug, query)).hits;
    if (hits.size() > ZOEKT_TOP_K) hits.resize(ZOEKT_TOP_K);
    return hits;
  } catch (const platform::ZoektUnavailableError&) {
    return {};
  } catch (const platform::ZoektQueryError&) {
    return {};
  }
}

// Every std::exception from symbol search, whatever its cause, empties this leg instead of failing
// the search.
std::vector<defmatch::SymbolHit> symbol_leg(const std::string& query, core::Connection* scip_conn) {
  if (scip_conn == nullptr) return {};
  try {
    return defmatch::search_symbols(*scip_conn, query);
  } catch (const std::exception&) {
    return {};
  }
}

core::Json result_entry(const FusedHit& hit) {
  core::Json entry = core::Json::object();
  entry["repo"] = hit.repo;
  entry["filePath"] = hit.file_path;
  entry["startLine"] = hit.start_line;
  entry["endLine"] = hit.end_line;
  // An absent symbol name and an empty one both become JSON null.
  entry["symbolName"] =
      hit.symbol_name && !hit.symbol_name->empty() ? core::Json(*hit.symbol_name) : core::Json(nullptr);
  entry["content"] = hit.content;
  entry["score"] = hit.score;
  entry["sources"] = hit.sources;
  return entry;
}

}  // namespace

namespace detail {

// An empty query, one with Zoekt syntax, a single word or fewer than two extracted tokens pass
// unchanged. Otherwise "how does parsing work" gives the tokens parsing and work and becomes
// "(parsing or work)".
std::string zoekt_lexical_query(const std::string& query) {
  if (query.empty()) return query;
  if (std::regex_search(query, ZOEKT_SYNTAX_RE)) return query;
  if (word_count(query) < 2) return query;
  std::vector<std::string> tokens = defmatch::extract_tokens(query);
  if (tokens.size() < 2) return query;
  return "(" + core::join(tokens, " or ") + ")";
}

std::string zoekt_query(const std::string& slug, const std::string& query) {
  // An empty query still gives the filter with its trailing blank: "r:^demo$ ".
  return "r:^" + escape_regex(slug) + "$ " + zoekt_lexical_query(query);
}

}  // namespace detail

core::Json semantic_search(const std::string& slug, const std::string& query, std::int64_t limit,
                           const SearchOptions& options) {
  // The slug is checked before the store is opened, so "../demo" raises core::ValueError.
  detail::check_slug(slug);
  SemanticStore store(platform::lancedb_dir(options.root));
  std::optional<TableIdentity> stored = store.table_identity(slug);
  // Raised before any model is chosen or any leg is asked.
  if (!stored) {
    throw NoSemanticIndexError("no semantic index for " + slug + " \u2014 run kolvex reindex " + slug);
  }

  std::shared_ptr<SemanticModel> model = options.model ? options.model : default_semantic_model();
  std::optional<std::string> warning;
  TableIdentity configured = identity_of(*model);
  // The replacement serves only this call; its spec carries the stored name, revision and
  // prefixes, not the content format.
  if (configured != *stored) {
    warning = mismatch_text(configured, *stored, slug);
    ModelSpec model_spec{stored->model_name, stored->model_revision, stored->query_prefix, stored->doc_prefix};
    model = options.model_factory ? options.model_factory(model_spec) : make_semantic_model(model_spec);
  }

  Vector query_vector;
  try {
    query_vector = model->embed_query(query);
  } catch (const OtherWeightsError& error) {
    // The table's weights are gone with the file they came from: only a new
    // table, built with the weights the file holds now, can be searched again.
    throw OtherWeightsError(
        error.message() + " \u2014 run kolvex reindex " + slug + " to rebuild its vectors with them",
        std::current_exception());
  }
  // The legs run one after another: up to VECTOR_TOP_K rows, then Zoekt hits and then symbol hits.
  std::vector<Row> vector_rows = store.search(slug, query_vector, VECTOR_TOP_K);
  std::vector<platform::ZoektHit> zoekt_hits = zoekt_leg(slug, query, options.zoekt_base_url);
  std::vector<defmatch::SymbolHit> symbol_hits = symbol_leg(query, options.scip_conn);

  std::vector<FusedHit> fused = reciprocal_rank_fusion(slug, vector_rows, zoekt_hits, symbol_hits);
  // A negative limit clamps to zero, and the cut comes after fusion, so every leg still runs: a
  // limit of -1 gives no results and a total of 0.
  const auto kept = static_cast<std::size_t>(std::max<std::int64_t>(limit, 0));
  if (fused.size() > kept) fused.resize(kept);

  core::Json results = core::Json::array();
  for (const FusedHit& hit : fused) results.push_back(result_entry(hit));
  core::Json result = core::Json::object();
  result["query"] = query;
  result["results"] = std::move(results);
  result["total"] = fused.size();

  // The prefix note follows any mismatch text after "; "; either one alone becomes the whole
  // warning.
  if (std::optional<std::string> note = model->prefix_warning(); note && !note->empty()) {
    warning = warning && !warning->empty() ? *warning + "; " + *note : *note;
  }
  if (warning && !warning->empty()) result["warning"] = *warning;
  return result;
}

}  // namespace kolvex::semantic
