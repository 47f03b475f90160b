// Parses a source with the runtime this file is compiled against, stopped at
// its progress reports as the caller asks, and prints what the parse did and
// what it made: the parse's work (operations, characters, error recovery's
// wrapping) and the nodes it made, at every stop and at the end, then every
// subtree of the tree, visible or not, inline or not, in document order, one
// line each, indented by depth, with all the runtime keeps of it: symbol,
// production, padding, size, lookahead, error cost, parse states, flags, child
// and descendant counts, dynamic precedence, repeat depth, an external
// scanner's state. Compiled twice for each test that compares the runtime
// with a copy without one of its patches (parse_probe_test_support.h), like
// tree_dump.c, under the name KOLVEX_PARSE_PROBE; it reads the runtime's own
// headers.
#include <stdbool.h>
#include <stdint.h>
#include <stdlib.h>

#include "dump_text.h"
#include "source_input.h"
#include "tree.h"

// The work and the nodes of a parser's current or last parse
// (cmake/patches/tree-sitter-parse-work.patch, tree-sitter-recovery-work.patch
// and tree-sitter-subtree-count.patch).
void ts_parser_parse_work(const TSParser *parser, uint64_t *operations, uint64_t *characters);
uint64_t ts_parser_parse_recovery_work(const TSParser *parser);
uint64_t ts_parser_parse_nodes(const TSParser *parser);

// What the caller does with a parse stopped at a progress report.
enum {
  AFTER_STOP_RESUME = 0,  // go on with it, to be stopped again at the next stop
  AFTER_STOP_RESET = 1,   // reset the parser and parse from the start, unstopped
  AFTER_STOP_DELETE = 2,  // delete the parser with the parse in progress
};

typedef struct {
  uint64_t reports;        // progress reports so far
  uint64_t stop_every;     // stop at every stop_every-th report (0: never)
  uint64_t give_up_after;  // stop for good after this many reports (0: never)
  uint32_t byte;           // where the parse stood at the last report
  bool stopped;            // whether the last report stopped the parse
  bool given_up;
} Stops;

static bool report(TSParseState *state) {
  Stops *stops = state->payload;
  stops->reports++;
  stops->byte = state->current_byte_offset;
  stops->given_up = stops->give_up_after != 0 && stops->reports > stops->give_up_after;
  stops->stopped = stops->given_up || (stops->stop_every != 0 && stops->reports % stops->stop_every == 0);
  return stops->stopped;
}

static void append_work(Text *out, const TSParser *parser) {
  uint64_t operations = 0, characters = 0;
  ts_parser_parse_work(parser, &operations, &characters);
  append(out, "operations %llu, characters %llu, recovery %llu, nodes %llu\n", (unsigned long long)operations,
         (unsigned long long)characters, (unsigned long long)ts_parser_parse_recovery_work(parser),
         (unsigned long long)ts_parser_parse_nodes(parser));
}

static void append_length(Text *out, const char *name, Length length) {
  append(out, " %s %u (%u:%u)", name, length.bytes, length.extent.row, length.extent.column);
}

static void append_subtree(Text *out, const TSLanguage *language, Subtree self, unsigned depth) {
  const TSSymbol symbol = ts_subtree_symbol(self);
  append(out, "%*s%s #%u", (int)(2 * depth), "", ts_language_symbol_name(language, symbol), symbol);
  append_length(out, "padding", ts_subtree_padding(self));
  append_length(out, "size", ts_subtree_size(self));
  append(out, " lookahead %u cost %u state %u leaf %u/%u%s%s%s%s%s%s%s%s%s%s%s%s%s", ts_subtree_lookahead_bytes(self),
         ts_subtree_error_cost(self), ts_subtree_parse_state(self), ts_subtree_leaf_symbol(self),
         ts_subtree_leaf_parse_state(self), self.data.is_inline ? " inline" : "",
         ts_subtree_visible(self) ? " visible" : "", ts_subtree_named(self) ? " named" : "",
         ts_subtree_extra(self) ? " extra" : "", ts_subtree_missing(self) ? " missing" : "",
         ts_subtree_is_keyword(self) ? " keyword" : "", ts_subtree_has_changes(self) ? " changed" : "",
         ts_subtree_fragile_left(self) ? " fragile-left" : "", ts_subtree_fragile_right(self) ? " fragile-right" : "",
         ts_subtree_has_external_tokens(self) ? " external" : "",
         ts_subtree_has_external_scanner_state_change(self) ? " scanner-state-change" : "",
         ts_subtree_depends_on_column(self) ? " column" : "", ts_subtree_is_repetition(self) ? " repetition" : "");
  const uint32_t child_count = ts_subtree_child_count(self);
  if (child_count > 0) {
    append(out, " production %u children %u visible %u named %u descendants %u precedence %d repeat %u",
           ts_subtree_production_id(self), child_count, ts_subtree_visible_child_count(self),
           self.ptr->named_child_count, ts_subtree_visible_descendant_count(self), ts_subtree_dynamic_precedence(self),
           ts_subtree_repeat_depth(self));
  } else if (!self.data.is_inline && self.ptr->has_external_tokens) {
    const ExternalScannerState *state = &self.ptr->external_scanner_state;
    const char *data = ts_external_scanner_state_data(state);
    append(out, " scanner");
    for (uint32_t i = 0; i < state->length; i++) append(out, " %02x", (unsigned char)data[i]);
  } else if (!self.data.is_inline && symbol == ts_builtin_sym_error) {
    append(out, " character %d", self.ptr->lookahead_char);
  }
  append(out, "\n");
  const Subtree *children = ts_subtree_children(self);
  for (uint32_t i = 0; i < child_count; i++) append_subtree(out, language, children[i], depth + 1);
}

// The record of `source` parsed with `language`, stopped at every
// `stop_every`-th progress report (0: never) and then treated as `after_stop`
// says, and given up at the first report past `give_up_after` (0: never), so
// that a runtime whose parse does not end as it should still ends it; NULL when
// the language cannot be set. `reports` is set to the progress reports made.
// The caller frees the record.
char *KOLVEX_PARSE_PROBE(const TSLanguage *language, const char *bytes, uint32_t length, uint64_t stop_every,
                         int after_stop, uint64_t give_up_after, uint64_t *reports) {
  *reports = 0;
  TSParser *parser = ts_parser_new();
  if (!ts_parser_set_language(parser, language)) {
    ts_parser_delete(parser);
    return NULL;
  }
  Source source = {bytes, length};
  const TSInput input = {&source, read_source, TSInputEncodingUTF8, NULL};
  Stops stops = {0, stop_every, give_up_after, 0, false, false};
  const TSParseOptions options = {.payload = &stops, .progress_callback = report};
  Text out = text_new();

  TSTree *tree = NULL;
  for (unsigned stop = 1;; stop++) {
    stops.stopped = false;
    tree = ts_parser_parse_with_options(parser, NULL, input, options);
    if (tree != NULL || !stops.stopped || stops.given_up) break;
    append(&out, "stop %u at report %llu, byte %u: ", stop, (unsigned long long)stops.reports, stops.byte);
    append_work(&out, parser);
    if (after_stop == AFTER_STOP_DELETE) {
      ts_parser_delete(parser);
      *reports = stops.reports;
      return out.text;
    }
    if (after_stop == AFTER_STOP_RESET) {
      ts_parser_reset(parser);
      stops.stop_every = 0;
    }
  }
  append(&out, "%s after %llu reports: ", stops.given_up ? "given up" : "done", (unsigned long long)stops.reports);
  append_work(&out, parser);
  if (tree != NULL) {
    append_subtree(&out, language, tree->root, 0);
    ts_tree_delete(tree);
  } else {
    append(&out, "no tree\n");
  }
  ts_parser_delete(parser);
  *reports = stops.reports;
  return out.text;
}
