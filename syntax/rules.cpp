/*
 * Maps each language name to its declaration rule, rule vocabulary and wrapper kind through
 * constant tables searched linearly, and implements the toolkit rules build outcomes with. Unknown
 * languages get nullptr or Wrappers::NONE. The wrapper node types and fields are resolved per
 * grammar through WRAPPER_VOCABULARY, so unwrapping compares type indices instead of strings. The
 * free unwrap resolves the vocabulary from each node it is given. WrapperLookup resolves it once
 * from a grammar and reuses it for every node of a walk.
 */
#include "kolvex/syntax/rules.h"

#include <algorithm>
#include <array>
#include <utility>

#include "kolvex/syntax/node_vocabulary.h"
#include "kolvex/syntax/records.h"

namespace kolvex::syntax {

namespace {

// The languages whose wrappers are looked through.
struct WrapperRow {
  std::string_view language;
  Wrappers wrappers;
};

// Languages missing from this table have no wrappers: wrappers_of answers Wrappers::NONE for them.
constexpr WrapperRow WRAPPERS_BY_LANGUAGE[] = {
    {"python", Wrappers::PYTHON},
    {"javascript", Wrappers::SCRIPT},
    {"typescript", Wrappers::SCRIPT},
    {"tsx", Wrappers::SCRIPT},
    {"cpp", Wrappers::CPP},
};

// The wrapper node types and the fields holding the wrapped declaration; a cpp
// template_declaration wraps its first child of a CPP_TEMPLATE_INNER type.
enum WrapperType : TypeIndex {
  // These values index WRAPPER_TYPES and must keep the order of its initializer.
  // FIRST_TEMPLATE_INNER is 3, so the seven CPP_TEMPLATE_INNER names take indices 3 to 9.
  DECORATED_DEFINITION,
  EXPORT_STATEMENT,
  TEMPLATE_DECLARATION,
  FIRST_TEMPLATE_INNER,
};
// Indices into WRAPPER_FIELDS, in the same order as its entries.
enum WrapperField : std::size_t { DEFINITION, DECLARATION };

// 3 wrapper types plus the 7 template inner types gives 10.
constexpr std::size_t WRAPPER_TYPE_COUNT = FIRST_TEMPLATE_INNER + std::size(CPP_TEMPLATE_INNER);
constexpr std::array<std::string_view, WRAPPER_TYPE_COUNT> WRAPPER_TYPES = [] {
  std::array<std::string_view, WRAPPER_TYPE_COUNT> types{"decorated_definition",
                                                         "export_statement",
                                                         "template_declaration"};
  for (std::size_t i = 0; i < std::size(CPP_TEMPLATE_INNER); ++i) {
    types[FIRST_TEMPLATE_INNER + i] = CPP_TEMPLATE_INNER[i];
  }
  return types;
}();
constexpr std::string_view WRAPPER_FIELDS[] = {"definition", "declaration"};

// One bit per template inner type, bits 3 through 9, so child_in can pick a template_declaration's
// first child of any of these types with one mask test.
constexpr TypeMask TEMPLATE_INNER_MASK = [] {
  TypeMask mask = 0;
  for (std::size_t i = 0; i < std::size(CPP_TEMPLATE_INNER); ++i) {
    mask |= TypeMask{1} << (FIRST_TEMPLATE_INNER + i);
  }
  return mask;
}();

const NodeVocabulary WRAPPER_VOCABULARY(WRAPPER_TYPES, WRAPPER_FIELDS);

struct DispatchRow {
  std::string_view language;
  Rule rule;
  // The vocabulary is shared: typescript and tsx point to the same script vocabulary, and c and
  // cpp to the same C/C++ one.
  const NodeVocabulary* vocabulary;  // the types the rule reads
};

// One rule per language; typescript and tsx share one.
constexpr std::array<DispatchRow, 17> DISPATCH = {{
    {"python", &rule_python, &PYTHON_RULE_VOCABULARY},
    {"javascript", &rule_javascript, &SCRIPT_RULE_VOCABULARY},
    {"typescript", &rule_typescript, &SCRIPT_RULE_VOCABULARY},
    {"tsx", &rule_typescript, &SCRIPT_RULE_VOCABULARY},
    {"java", &rule_java, &JAVA_RULE_VOCABULARY},
    {"kotlin", &rule_kotlin, &KOTLIN_RULE_VOCABULARY},
    {"swift", &rule_swift, &SWIFT_RULE_VOCABULARY},
    {"go", &rule_go, &GO_RULE_VOCABULARY},
    {"ruby", &rule_ruby, &RUBY_RULE_VOCABULARY},
    {"rust", &rule_rust, &RUST_RULE_VOCABULARY},
    {"c", &rule_c, &C_CPP_RULE_VOCABULARY},
    {"cpp", &rule_cpp, &C_CPP_RULE_VOCABULARY},
    {"csharp", &rule_csharp, &CSHARP_RULE_VOCABULARY},
    {"php", &rule_php, &PHP_RULE_VOCABULARY},
    {"scala", &rule_scala, &SCALA_RULE_VOCABULARY},
    {"bash", &rule_bash, &BASH_RULE_VOCABULARY},
    {"sql", &rule_sql, &SQL_RULE_VOCABULARY},
}};

template <typename Types>
bool contains_type(const Types& types, std::string_view type) {
  return std::find(std::begin(types), std::end(types), type) != std::end(types);
}

// Walks only the direct children, anonymous tokens included, and stops at the first match. The
// cursor is deleted on every path before returning, and a null node never creates one.
template <typename Types>
TSNode first_child_of_type(TSNode node, const Types& types) {
  if (ts_node_is_null(node)) return NO_NODE;
  TSTreeCursor cursor = ts_tree_cursor_new(node);
  TSNode found = NO_NODE;
  if (ts_tree_cursor_goto_first_child(&cursor)) {
    do {
      TSNode child = ts_tree_cursor_current_node(&cursor);
      if (contains_type(types, std::string_view(ts_node_type(child)))) {
        found = child;
        break;
      }
    } while (ts_tree_cursor_goto_next_sibling(&cursor));
  }
  ts_tree_cursor_delete(&cursor);
  return found;
}

}  // namespace

bool type_in(TSNode node, TypeSet types) {
  return !ts_node_is_null(node) && contains_type(types, node_type(node));
}

bool type_in(TSNode node, std::initializer_list<std::string_view> types) {
  return !ts_node_is_null(node) && contains_type(types, node_type(node));
}

// A present node is checked for being a parser-inserted missing token, then for being an error
// node; either one rejects it.
bool is_valid_identifier(TSNode node) {
  if (ts_node_is_null(node)) return false;
  if (ts_node_is_missing(node)) return false;
  return !ts_node_is_error(node);  // its type is "ERROR": told by symbol, not by name
}

TSNode child_of_type(TSNode node, TypeSet types) { return first_child_of_type(node, types); }

TSNode child_of_type(TSNode node, std::initializer_list<std::string_view> types) {
  return first_child_of_type(node, types);
}

// Children without a field give a null field name, which must not be compared with the
// string_view, so it is checked first.
std::vector<TSNode> field_children(TSNode node, std::string_view field_name) {
  std::vector<TSNode> found;
  if (ts_node_is_null(node)) return found;
  TSTreeCursor cursor = ts_tree_cursor_new(node);
  if (ts_tree_cursor_goto_first_child(&cursor)) {
    do {
      const char* field = ts_tree_cursor_current_field_name(&cursor);
      if (field != nullptr && field_name == field) found.push_back(ts_tree_cursor_current_node(&cursor));
    } while (ts_tree_cursor_goto_next_sibling(&cursor));
  }
  ts_tree_cursor_delete(&cursor);
  return found;
}

// The byte offsets come straight from the node, so `source` must be the buffer the tree was parsed
// from.
std::string text(std::string_view source, TSNode node) {
  return slice_text(source, ts_node_start_byte(node), ts_node_end_byte(node));
}

std::optional<RuleCandidate> candidate(TSNode identifier, DescriptorKind kind,
                                       std::string qualifier_prefix) {
  if (!is_valid_identifier(identifier)) return std::nullopt;
  return RuleCandidate{identifier, kind, std::move(qualifier_prefix)};
}

// A missing field gives NO_NODE, which candidate rejects, so the whole result is nullopt rather
// than an outcome without a name.
std::optional<RuleOutcome> simple(TSNode node, std::string_view field_name, DescriptorKind kind) {
  return declaration(candidate(child_by_field(node, field_name), kind));
}

std::optional<RuleOutcome> declaration(std::optional<RuleCandidate> found) {
  if (!found) return std::nullopt;
  RuleOutcome outcome;
  outcome.candidates = std::move(*found);
  return outcome;
}

std::optional<RuleOutcome> header(std::optional<RuleCandidate> found) {
  std::optional<RuleOutcome> outcome = declaration(std::move(found));
  if (outcome) outcome->is_header = true;
  return outcome;
}

// With the default empty extension, this gives an outcome without candidate or extension, which
// the walk treats like nullopt.
RuleOutcome context_only(std::string qualifier_extension) {
  RuleOutcome outcome;
  outcome.qualifier_extension = std::move(qualifier_extension);
  return outcome;
}

Wrappers wrappers_of(std::string_view language) {
  for (const WrapperRow& row : WRAPPERS_BY_LANGUAGE) {
    if (row.language == language) return row.wrappers;
  }
  return Wrappers::NONE;
}

namespace {

// Each wrapper kind answers for its own wrapper type only. A python decorated_definition yields
// its "definition" child, a script export_statement its "declaration" child, and a cpp
// template_declaration its first child whose type is in TEMPLATE_INNER_MASK. Any other node, or a
// wrapper of another language, gives NO_NODE.
TSNode unwrap_with(const ResolvedVocabulary& vocabulary, Wrappers wrappers, TSNode node) {
  const TypeIndex type = vocabulary.type(node);
  switch (wrappers) {
    case Wrappers::PYTHON:
      return type == DECORATED_DEFINITION ? vocabulary.child(node, DEFINITION) : NO_NODE;
    case Wrappers::SCRIPT:
      return type == EXPORT_STATEMENT ? vocabulary.child(node, DECLARATION) : NO_NODE;
    case Wrappers::CPP:
      return type == TEMPLATE_DECLARATION ? vocabulary.child_in(node, TEMPLATE_INNER_MASK)
                                          : NO_NODE;
    case Wrappers::NONE:
      break;
  }
  return NO_NODE;
}

}  // namespace

// The vocabulary is resolved from the node's own grammar on every call; WrapperLookup avoids
// repeating this for each node of one tree.
TSNode unwrap(Wrappers wrappers, TSNode node) {
  if (wrappers == Wrappers::NONE || ts_node_is_null(node)) return NO_NODE;
  return unwrap_with(WRAPPER_VOCABULARY.of(node), wrappers, node);
}

// vocabulary_ is left null when there is nothing to look through, and every later call then
// answers NO_NODE or false without touching a vocabulary.
WrapperLookup::WrapperLookup(Wrappers wrappers, const TSLanguage* grammar)
    : wrappers_(wrappers),
      vocabulary_(wrappers == Wrappers::NONE || grammar == nullptr
                      ? nullptr
                      : &WRAPPER_VOCABULARY.of(grammar)) {}

// Only indices below FIRST_TEMPLATE_INNER are wrapper types; the template inner types are what a
// wrapper yields, not wrappers, and symbols outside the vocabulary give NO_TYPE. A true answer
// only means unwrap must be asked: it can still give NO_NODE.
bool WrapperLookup::may_wrap(TSSymbol symbol) const {
  if (vocabulary_ == nullptr) return false;
  const TypeIndex type = vocabulary_->type_of_symbol(symbol);
  return type != NO_TYPE && type < FIRST_TEMPLATE_INNER;
}

TSNode WrapperLookup::unwrap(TSNode node) const {
  if (vocabulary_ == nullptr || ts_node_is_null(node)) return NO_NODE;
  return unwrap_with(*vocabulary_, wrappers_, node);
}

TSNode unwrap(std::string_view language, TSNode node) { return unwrap(wrappers_of(language), node); }

// The first row whose language matches wins; tsx and typescript both get rule_typescript.
Rule rule_for_language(std::string_view language) {
  for (const DispatchRow& row : DISPATCH) {
    if (row.language == language) return row.rule;
  }
  return nullptr;
}

const NodeVocabulary* rule_vocabulary(std::string_view language) {
  for (const DispatchRow& row : DISPATCH) {
    if (row.language == language) return row.vocabulary;
  }
  return nullptr;
}

}  // namespace kolvex::syntax
