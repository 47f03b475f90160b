// Blocks in which every statement is broken, for the tests and benchmarks of
// the parse budget: in each language a function whose body repeats one broken
// statement, the file ending inside the body, beside the same body of one
// well-formed statement, closed (an ordinary source of the same size). The
// parser merges its versions at almost every such statement, so the final
// accept of the broken block gathers the stack along many paths.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>

namespace kolvex::testkit {

struct BrokenBlockShape {
  const char* language;
  const char* head;      // opens the function body
  const char* broken;    // one broken statement
  const char* ordinary;  // one well-formed statement
  const char* close;     // closes what `head` opened
};

inline constexpr BrokenBlockShape BROKEN_BLOCK_SHAPES[] = {
    {"c", "void f(void) {\n", "x = = ) ;\n", "x = y + 1;\n", "}\n"},
    {"cpp", "void f() {\n", "x = = ) ;\n", "x = y + 1;\n", "}\n"},
    {"csharp", "class A { void F() {\n", "x = = ) ;\n", "x = y + 1;\n", "} }\n"},
    {"java", "class A { void f() {\n", "x = = ) ;\n", "x = y + 1;\n", "} }\n"},
    {"javascript", "function f() {\n", "x = = ) ;\n", "x = y + 1;\n", "}\n"},
    {"typescript", "function f() {\n", "x = = ) ;\n", "x = y + 1;\n", "}\n"},
    {"tsx", "function f() {\n", "x = = ) ;\n", "x = y + 1;\n", "}\n"},
    {"php", "<?php\nfunction f() {\n", "$x = = ) ;\n", "$x = $y + 1;\n", "}\n"},
    {"ruby", "def f\n", "a b = = ) ;\n", "a = b + 1\n", "end\n"},
};

// `head`, then `line` repeated as long as the text with `tail` stays within
// `bytes`, then `tail`.
inline std::string repeated_block(const char* head, const char* line, const char* tail, std::size_t bytes) {
  std::string text = head;
  while (text.size() + std::strlen(line) + std::strlen(tail) <= bytes) text += line;
  return text + tail;
}

// The broken block of `shape` of about `bytes` bytes, the file ending inside it.
inline std::string broken_block(const BrokenBlockShape& shape, std::size_t bytes) {
  return repeated_block(shape.head, shape.broken, "", bytes);
}

// The ordinary source of `shape` of about `bytes` bytes.
inline std::string ordinary_block(const BrokenBlockShape& shape, std::size_t bytes) {
  return repeated_block(shape.head, shape.ordinary, shape.close, bytes);
}

}  // namespace kolvex::testkit
