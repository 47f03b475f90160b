// Parses a source with the runtime this file is linked with and prints every
// node of the tree, named or not, in document order: its type, field, flags,
// byte range and points, one line each, indented by depth. Compiled twice for
// the lexer column test: into the test against the project's runtime, and into
// a module of its own against the runtime without the column patch, under the
// name KOLVEX_TREE_DUMP.
#include <stdlib.h>
#include <string.h>

#include "dump_text.h"
#include "kolvex/tree_sitter/api.h"

// The dump of `source` parsed in `encoding` (0: UTF-8, 1: UTF-16LE) with the
// given included ranges (none: the whole source), or NULL when the runtime gives
// no tree. The caller frees it.
char *KOLVEX_TREE_DUMP(const TSLanguage *language, const char *source, uint32_t length, int encoding,
                       const TSRange *ranges, uint32_t range_count) {
  TSParser *parser = ts_parser_new();
  if (!ts_parser_set_language(parser, language) ||
      (range_count > 0 && !ts_parser_set_included_ranges(parser, ranges, range_count))) {
    ts_parser_delete(parser);
    return NULL;
  }
  TSTree *tree = ts_parser_parse_string_encoding(parser, NULL, source, length,
                                                 encoding == 1 ? TSInputEncodingUTF16LE : TSInputEncodingUTF8);
  ts_parser_delete(parser);
  if (!tree) return NULL;

  Text out = text_new();
  TSTreeCursor cursor = ts_tree_cursor_new(ts_tree_root_node(tree));
  unsigned depth = 0;
  for (;;) {
    TSNode node = ts_tree_cursor_current_node(&cursor);
    const char *field = ts_tree_cursor_current_field_name(&cursor);
    TSPoint start = ts_node_start_point(node);
    TSPoint end = ts_node_end_point(node);
    append(&out, "%*s%s%s%s%s%s%s [%u-%u] (%u:%u)-(%u:%u) state %u\n", (int)(2 * depth), "", field ? field : "",
           field ? ": " : "", ts_node_type(node), ts_node_is_named(node) ? "" : " anonymous",
           ts_node_is_missing(node) ? " missing" : "", ts_node_is_extra(node) ? " extra" : "",
           ts_node_start_byte(node), ts_node_end_byte(node), start.row, start.column, end.row, end.column,
           ts_node_parse_state(node));
    if (ts_tree_cursor_goto_first_child(&cursor)) {
      depth++;
      continue;
    }
    while (!ts_tree_cursor_goto_next_sibling(&cursor)) {
      if (depth == 0 || !ts_tree_cursor_goto_parent(&cursor)) goto done;
      depth--;
    }
  }
done:
  ts_tree_cursor_delete(&cursor);
  ts_tree_delete(tree);
  return out.text;
}
