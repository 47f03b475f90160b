// A source in memory as the runtime reads it: a TSInput's payload and read
// function, for the probes that drive the runtime's lexer and parser.
#ifndef KOLVEX_SYNTAX_TESTDATA_SOURCE_INPUT_H
#define KOLVEX_SYNTAX_TESTDATA_SOURCE_INPUT_H

#include <stdint.h>

#include "tree_sitter/api.h"

typedef struct {
  const char *bytes;
  uint32_t length;
} Source;

static const char *read_source(void *payload, uint32_t byte, TSPoint point, uint32_t *bytes_read) {
  (void)point;
  const Source *source = payload;
  if (byte >= source->length) {
    *bytes_read = 0;
    return "";
  }
  *bytes_read = source->length - byte;
  return source->bytes + byte;
}

#endif  // KOLVEX_SYNTAX_TESTDATA_SOURCE_INPUT_H
