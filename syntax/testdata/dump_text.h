// A growing text for the dump helpers: `append` adds to it as printf formats.
// The text is NUL-terminated; its owner frees `text`.
#ifndef KOLVEX_SYNTAX_TESTDATA_DUMP_TEXT_H
#define KOLVEX_SYNTAX_TESTDATA_DUMP_TEXT_H

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

typedef struct {
  char *text;
  size_t size;
  size_t capacity;
} Text;

static Text text_new(void) {
  Text out = {malloc(4096), 0, 4096};
  out.text[0] = '\0';
  return out;
}

__attribute__((format(printf, 2, 3))) static void append(Text *out, const char *format, ...) {
  for (;;) {
    va_list args;
    va_start(args, format);
    int needed = vsnprintf(out->text + out->size, out->capacity - out->size, format, args);
    va_end(args);
    if (needed < 0) return;
    if ((size_t)needed < out->capacity - out->size) {
      out->size += (size_t)needed;
      return;
    }
    out->capacity = (out->capacity + (size_t)needed + 1) * 2;
    out->text = realloc(out->text, out->capacity);
  }
}

#endif  // KOLVEX_SYNTAX_TESTDATA_DUMP_TEXT_H
