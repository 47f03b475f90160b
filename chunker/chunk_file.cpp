/*
 * Cuts one source file into chunks along its top-level definitions, using a tree-sitter tree that
 * is reused when the caller passes one and parsed here otherwise. Each root child whose type is a
 * definition type for the language becomes one chunk. An oversized class becomes per-method
 * chunks, and any other oversized definition becomes line windows; the pieces are then merged and
 * given headers. Languages without definition types, parses over budget and files with no
 * top-level definition are cut into whole-file windows instead.
 */
#include "kolvex/chunker/chunk_file.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <utility>

#include "kolvex/chunker/windows.h"
#include "kolvex/core/text.h"
#include "kolvex/syntax/parse_tree.h"
#include "kolvex/syntax/parser_pool.h"
#include "kolvex/syntax/records.h"

namespace kolvex::chunker {

// For each language, these are the node types treated as definitions; those also in
// CLASS_NODE_TYPES are split by method when oversized.
const std::array<DefNodeTypesRow, 6> DEF_NODE_TYPES = {{
    {"python", {"function_definition", "class_definition", "decorated_definition"}},
    {"typescript", {"function_declaration", "class_declaration", "method_definition"}},
    {"tsx", {"function_declaration", "class_declaration", "method_definition"}},
    {"java", {"method_declaration", "class_declaration", "interface_declaration"}},
    {"kotlin", {"function_declaration", "class_declaration"}},
    {"swift", {"function_declaration", "class_declaration", "protocol_declaration"}},
}};

namespace {

constexpr std::string_view DECORATED_DEFINITION = "decorated_definition";
constexpr std::string_view NAME_FIELD = "name";

bool contains(const std::vector<std::string_view>& types, std::string_view type) {
  return std::find(types.begin(), types.end(), type) != types.end();
}

bool is_class_type(std::string_view type) {
  return std::find(CLASS_NODE_TYPES.begin(), CLASS_NODE_TYPES.end(), type) != CLASS_NODE_TYPES.end();
}

std::string_view type_of(TSNode node) { return ts_node_type(node); }

// Tree-sitter rows are zero-based, so one is added to give 1-based line numbers.
std::int64_t start_line(TSNode node) { return static_cast<std::int64_t>(ts_node_start_point(node).row) + 1; }

// The node's text, cut from the source bytes and decoded strictly.
std::string node_text(TSNode node, std::string_view source) {
  return syntax::slice_text(source, ts_node_start_byte(node), ts_node_end_byte(node));
}

// A text is oversized when its estimate exceeds the body budget.
bool oversized(std::string_view text) { return tokens(text) > EFFECTIVE_MAX_TOKENS; }

// Windows of `text` numbered from `base_line`, each a chunk with `symbol` and `parent`.
void append_windows(std::vector<Chunk>& out, std::string_view text, std::int64_t base_line,
                    std::string_view rel_path, std::string_view language, std::string_view file_hash,
                    const std::optional<std::string>& symbol, const std::optional<std::string>& parent) {
  for (Window& window : window_lines(core::splitlines(text), base_line)) {
    out.push_back(make_chunk(rel_path, language, file_hash, std::move(window.text), window.start_line,
                             window.end_line, symbol, parent));
  }
}

// The chunks of a file that is cut into whole-file windows: never merged.
std::vector<Chunk> whole_file_windows(std::string_view rel_path, std::string_view source,
                                      std::string_view file_hash, std::string_view language) {
  return apply_headers(fixed_windows(rel_path, language, file_hash, source), rel_path);
}

}  // namespace

// The result points into the static table, so it stays valid for the program's life; null means
// the language has no row.
const std::vector<std::string_view>* def_node_types(std::string_view language) noexcept {
  for (const DefNodeTypesRow& row : DEF_NODE_TYPES) {
    if (row.language == language) return &row.types;
  }
  return nullptr;
}

bool has_def_node_types(std::string_view language) noexcept { return def_node_types(language) != nullptr; }

std::int64_t end_line(TSNode node) noexcept {
  TSPoint end = ts_node_end_point(node);
  return end.column == 0 ? static_cast<std::int64_t>(end.row) : static_cast<std::int64_t>(end.row) + 1;
}

// Returns every descendant of the node in pre-order, excluding the node itself. depth counts
// levels below the start, so the cursor never climbs above it.
std::vector<TSNode> walk(TSNode node) {
  // A cursor instead of recursion: deeply nested code cannot exhaust the stack.
  std::vector<TSNode> nodes;
  TSTreeCursor cursor = ts_tree_cursor_new(node);
  std::unique_ptr<TSTreeCursor, void (*)(TSTreeCursor*)> guard(&cursor, ts_tree_cursor_delete);
  if (!ts_tree_cursor_goto_first_child(&cursor)) return nodes;
  std::size_t depth = 1;
  while (depth > 0) {
    nodes.push_back(ts_tree_cursor_current_node(&cursor));
    if (ts_tree_cursor_goto_first_child(&cursor)) {
      ++depth;
      continue;
    }
    // Climbs until a sibling is found; reaching depth 0 means the start node's subtree is
    // exhausted and the outer loop ends.
    while (depth > 0 && !ts_tree_cursor_goto_next_sibling(&cursor)) {
      ts_tree_cursor_goto_parent(&cursor);
      --depth;
    }
  }
  return nodes;
}

std::optional<std::string> node_name(TSNode node, std::string_view source) {
  TSNode name = ts_node_child_by_field_name(node, NAME_FIELD.data(), static_cast<std::uint32_t>(NAME_FIELD.size()));
  if (!ts_node_is_null(name)) {
    // Offsets are clamped to the source and end is kept at or after start, so a range past the
    // source end gives a shorter or empty name instead of an out-of-range read.
    std::size_t start = std::min<std::size_t>(ts_node_start_byte(name), source.size());
    std::size_t end = std::min<std::size_t>(ts_node_end_byte(name), source.size());
    if (end < start) end = start;
    return core::decode_utf8_replace(source.substr(start, end - start));
  }
  // A node without a name field (a decorated definition) is named after its
  // first child that declares a class, a function or a method.
  std::uint32_t count = ts_node_child_count(node);
  for (std::uint32_t k = 0; k < count; ++k) {
    TSNode child = ts_node_child(node, k);
    std::string_view type = type_of(child);
    // A child qualifies when its type ends in _definition or _declaration and is either a class
    // type or mentions function or method. So a function_definition inside a decorated_definition
    // qualifies, and a decorator does not.
    bool declaration = core::ends_with(type, "_definition") || core::ends_with(type, "_declaration");
    bool qualifies = is_class_type(type) || type.find("function") != std::string_view::npos ||
                     type.find("method") != std::string_view::npos;
    if (declaration && qualifies) return node_name(child, source);
  }
  return std::nullopt;
}

std::vector<Chunk> split_oversized_def(TSNode node, std::string_view text, std::string_view source,
                                       std::string_view rel_path, std::string_view language,
                                       std::string_view file_hash) {
  std::vector<Chunk> chunks;
  // The windows carry the definition's name as their symbol and no parent, and are numbered from
  // the node's first line.
  append_windows(chunks, text, start_line(node), rel_path, language, file_hash, node_name(node, source),
                 std::nullopt);
  return chunks;
}

std::vector<Chunk> split_class(TSNode node, std::string_view source, std::string_view rel_path,
                               std::string_view language, std::string_view file_hash) {
  // The class name is the parent of every method chunk. With no methods, it is both symbol and
  // parent of oversized windows, or only the symbol of a single whole-class chunk.
  std::optional<std::string> class_name = node_name(node, source);
  const std::vector<std::string_view>* types = def_node_types(language);
  std::vector<TSNode> methods;
  if (types) {
    // walk reaches definitions at any depth below the class, so methods of nested classes also
    // become chunks under this class's name. Nested class nodes themselves are skipped.
    for (TSNode descendant : walk(node)) {
      std::string_view type = type_of(descendant);
      if (contains(*types, type) && !is_class_type(type)) methods.push_back(descendant);
    }
  }

  std::vector<Chunk> chunks;
  if (methods.empty()) {
    std::string text = node_text(node, source);
    if (text.empty()) return chunks;
    if (oversized(text)) {
      append_windows(chunks, text, start_line(node), rel_path, language, file_hash, class_name, class_name);
    } else {
      chunks.push_back(make_chunk(rel_path, language, file_hash, std::move(text), start_line(node),
                                  end_line(node), class_name));
    }
    return chunks;
  }

  for (TSNode method : methods) {
    std::optional<std::string> symbol = node_name(method, source);
    std::string text = node_text(method, source);
    if (text.empty()) continue;
    if (oversized(text)) {
      append_windows(chunks, text, start_line(method), rel_path, language, file_hash, symbol, class_name);
    } else {
      chunks.push_back(make_chunk(rel_path, language, file_hash, std::move(text), start_line(method),
                                  end_line(method), std::move(symbol), class_name));
    }
  }
  return chunks;
}

std::vector<Chunk> chunk_file(std::string_view rel_path, std::string_view given_source,
                              std::string_view file_hash, std::string_view language,
                              const ChunkFileOptions& options) {
  // The chunker reads text. Bytes that are not UTF-8 are read as their replaced
  // text, as every caller decodes a file; a tree made from the raw bytes would
  // not fit that text, so it is left aside and the text parsed here.
  const syntax::ParseTree* tree = options.tree;
  // replaced owns the decoded text and source views it, so replaced must live until the last use
  // of source.
  std::string replaced;
  std::string_view source = given_source;
  if (!core::is_valid_utf8(given_source)) {
    replaced = core::decode_utf8_replace(given_source);
    source = replaced;
    tree = nullptr;
  }

  const std::vector<std::string_view>* types = def_node_types(language);
  if (!types) return whole_file_windows(rel_path, source, file_hash, language);

  // Valid UTF-8 text is its own encoding: these are the bytes trees refer to.
  std::string_view bytes = source;
  std::optional<syntax::ParseTree> own_tree;
  if (!tree) {
    // A pool is created only when the caller gave none, and it lives only inside this block;
    // own_tree keeps the parsed tree until the end of the call.
    std::optional<syntax::ParserPool> own_pool;
    syntax::ParserPool* pool = options.pool;
    if (!pool) pool = &own_pool.emplace();
    try {
      own_tree.emplace(pool->parse(language, bytes));
    } catch (const syntax::ParseBudgetError&) {
      // A source whose parse exceeds its budget has no definitions to cut along.
      return whole_file_windows(rel_path, source, file_hash, language);
    }
    tree = &*own_tree;
  }

  // Only the root's direct children are candidates, so definitions inside other top-level
  // constructs are not cut out on their own.
  TSNode root = tree->root_node();
  std::vector<TSNode> candidates;
  std::uint32_t count = ts_node_child_count(root);
  for (std::uint32_t k = 0; k < count; ++k) {
    TSNode child = ts_node_child(root, k);
    if (contains(*types, type_of(child))) candidates.push_back(child);
  }
  if (candidates.empty()) return whole_file_windows(rel_path, source, file_hash, language);

  std::vector<Chunk> chunks;
  for (TSNode candidate : candidates) {
    std::string text = node_text(candidate, bytes);
    if (text.empty()) continue;
    TSNode target = candidate;
    // For a decorated definition, the wrapped class or function is its last child. The oversize
    // test below still uses the full text, decorators included.
    if (type_of(candidate) == DECORATED_DEFINITION && ts_node_child_count(candidate) > 0) {
      target = ts_node_child(candidate, ts_node_child_count(candidate) - 1);
    }
    // The class node, not its decorator wrapper, is passed so that split_class can name it and
    // find its methods.
    if (is_class_type(type_of(target)) && oversized(text)) {
      std::vector<Chunk> parts = split_class(target, bytes, rel_path, language, file_hash);
      std::move(parts.begin(), parts.end(), std::back_inserter(chunks));
    } else if (oversized(text)) {
      // Other oversized definitions are windowed from the candidate's text, decorators included,
      // starting at the candidate's first line.
      std::vector<Chunk> parts = split_oversized_def(candidate, text, bytes, rel_path, language, file_hash);
      std::move(parts.begin(), parts.end(), std::back_inserter(chunks));
    } else {
      // A definition within budget becomes one chunk; node_name reaches through a decorated
      // definition to the name of the child it wraps.
      chunks.push_back(make_chunk(rel_path, language, file_hash, std::move(text), start_line(candidate),
                                  end_line(candidate), node_name(candidate, bytes)));
    }
  }
  // Merging comes before headers, so each merged chunk gets a single header.
  return apply_headers(merge_small(chunks), rel_path);
}

}  // namespace kolvex::chunker
