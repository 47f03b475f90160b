// Drives the runtime's lexer by a script and records what a scanner would see:
// every column asked for, and the position and lookahead after every step.
// Compiled twice for the lexer column test, like tree_dump.c, under the name
// KOLVEX_LEXER_RUN.
#include <stdlib.h>
#include <string.h>

#include "lexer.h"
#include "source_input.h"

// Steps of `script`: 'a' advance, 's' skip, 'c' ask the column, 'm' mark the
// end, 'S' start a token, 'F' finish one, 'r' followed by a byte k: move back
// or forth to the (k mod n)-th of the n distinct positions reached so far.
// Writes five numbers per byte of the script to `out` (column or -1, bytes,
// row, column of the position, lookahead; the byte after an 'r' repeats them)
// and returns the count written.
size_t KOLVEX_LEXER_RUN(const char *bytes, uint32_t length, int encoding, const TSRange *ranges, uint32_t range_count,
                        const char *script, size_t script_length, int64_t *out) {
  Source source = {bytes, length};
  Lexer lexer;
  ts_lexer_init(&lexer);
  if (range_count > 0) ts_lexer_set_included_ranges(&lexer, ranges, range_count);
  TSInput input = {&source, read_source, encoding == 1 ? TSInputEncodingUTF16LE : TSInputEncodingUTF8, NULL};
  ts_lexer_set_input(&lexer, input);
  ts_lexer_start(&lexer);

  Length *seen = malloc(sizeof(Length) * (script_length + 1));
  size_t seen_count = 0;
  seen[seen_count++] = lexer.current_position;
  size_t written = 0;
  uint32_t lookahead_end = 0;
  bool argument = false;  // the byte after an 'r'
  for (size_t i = 0; i < script_length; i++) {
    int64_t column = -1;
    if (argument) {
      argument = false;
    } else {
      switch (script[i]) {
        case 'a': lexer.data.advance(&lexer.data, false); break;
        case 's': lexer.data.advance(&lexer.data, true); break;
        case 'c': column = lexer.data.get_column(&lexer.data); break;
        case 'm': lexer.data.mark_end(&lexer.data); break;
        case 'S': ts_lexer_start(&lexer); break;
        case 'F': ts_lexer_finish(&lexer, &lookahead_end); break;
        case 'r':
          if (i + 1 < script_length) ts_lexer_reset(&lexer, seen[(unsigned char)script[i + 1] % seen_count]);
          argument = true;
          break;
        default: break;
      }
    }
    bool known = false;
    for (size_t k = 0; k < seen_count && !known; k++) known = seen[k].bytes == lexer.current_position.bytes;
    if (!known) seen[seen_count++] = lexer.current_position;
    out[written++] = column;
    out[written++] = lexer.current_position.bytes;
    out[written++] = lexer.current_position.extent.row;
    out[written++] = lexer.current_position.extent.column;
    out[written++] = lexer.data.lookahead;
  }
  free(seen);
  ts_lexer_delete(&lexer);
  return written;
}
