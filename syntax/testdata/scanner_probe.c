// Runs the Swift grammar's external scanner, the patched copy its module is
// built from, over a string with a lexer of its own, for the scanner test: the
// token it finds, where the token ends, and how often the scanner asked to
// advance at the end of input, where advancing moves nowhere. And gives the
// Swift language with this copy of the scanner in place of the module's, for
// whole parses through it. Compiled into the test with the test's own flags
// (under AddressSanitizer and UndefinedBehaviorSanitizer in the sanitizer tree).
#include <stdint.h>
#include <string.h>

#include "tree_sitter/parser.h"

void *tree_sitter_swift_external_scanner_create(void);
void tree_sitter_swift_external_scanner_destroy(void *payload);
bool tree_sitter_swift_external_scanner_scan(void *payload, TSLexer *lexer, const bool *valid_symbols);
unsigned tree_sitter_swift_external_scanner_serialize(void *payload, char *buffer);
void tree_sitter_swift_external_scanner_deserialize(void *payload, const char *buffer, unsigned length);

typedef struct {
  TSLexer lexer;  // first: the scanner's TSLexer* is this lexer
  const char *text;
  uint32_t length;
  uint32_t position;
  uint32_t token_end;
  uint32_t advances_at_end;
} ProbeLexer;

static int32_t probe_lookahead(const ProbeLexer *self) {
  return self->position < self->length ? (unsigned char)self->text[self->position] : 0;
}

static void probe_advance(TSLexer *lexer, bool skip) {
  (void)skip;
  ProbeLexer *self = (ProbeLexer *)lexer;
  if (self->position >= self->length) {
    self->advances_at_end++;
    return;
  }
  self->position++;
  self->lexer.lookahead = probe_lookahead(self);
}

static void probe_mark_end(TSLexer *lexer) {
  ProbeLexer *self = (ProbeLexer *)lexer;
  self->token_end = self->position;
}

static uint32_t probe_get_column(TSLexer *lexer) {
  const ProbeLexer *self = (const ProbeLexer *)lexer;
  uint32_t column = 0;
  while (column < self->position && self->text[self->position - column - 1] != '\n') column++;
  return column;
}

static bool probe_is_at_included_range_start(const TSLexer *lexer) {
  (void)lexer;
  return false;
}

static bool probe_eof(const TSLexer *lexer) {
  const ProbeLexer *self = (const ProbeLexer *)lexer;
  return self->position >= self->length;
}

static void probe_log(const TSLexer *lexer, const char *format, ...) {
  (void)lexer;
  (void)format;
}

// Scans `text` with the external tokens whose numbers are in `valid` (`count`
// of them) valid, from a scanner state of zeros; true when a token was found.
bool kolvex_probe_swift_scan(const char *text, const uint16_t *valid, uint32_t count, uint16_t *symbol,
                             uint32_t *token_end, uint32_t *advances_at_end) {
  bool valid_symbols[64] = {false};
  for (uint32_t i = 0; i < count; i++) valid_symbols[valid[i]] = true;
  ProbeLexer probe = {
      .lexer =
          {
              .advance = probe_advance,
              .mark_end = probe_mark_end,
              .get_column = probe_get_column,
              .is_at_included_range_start = probe_is_at_included_range_start,
              .eof = probe_eof,
              .log = probe_log,
          },
      .text = text,
      .length = (uint32_t)strlen(text),
  };
  probe.lexer.lookahead = probe_lookahead(&probe);
  uint32_t state[4] = {0};
  const bool found = tree_sitter_swift_external_scanner_scan(state, &probe.lexer, valid_symbols);
  *symbol = probe.lexer.result_symbol;
  *token_end = probe.token_end;
  *advances_at_end = probe.advances_at_end;
  return found;
}

// The language of the Swift module `module` with the scanner compiled here: the
// same tables, and this copy's create, destroy, scan, serialize and deserialize.
// One copy for the life of the process.
const TSLanguage *kolvex_probe_swift_language(const TSLanguage *module) {
  static TSLanguage language;
  language = *module;
  language.external_scanner.create = tree_sitter_swift_external_scanner_create;
  language.external_scanner.destroy = tree_sitter_swift_external_scanner_destroy;
  language.external_scanner.scan = tree_sitter_swift_external_scanner_scan;
  language.external_scanner.serialize = tree_sitter_swift_external_scanner_serialize;
  language.external_scanner.deserialize = tree_sitter_swift_external_scanner_deserialize;
  return &language;
}
