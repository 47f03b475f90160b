// The lexer remembers columns it knows (cmake/patches/tree-sitter-lexer-column.patch)
// so that a scanner asking for the column no longer walks back to the start of
// the line. The trees must not change: real sources of every language and
// damaged copies of them (cut and swapped lines, swapped brackets, long lines,
// multi-byte and invalid characters, a byte order mark, CRLF line ends), read as
// UTF-8, as UTF-16 and through included ranges, parse to the same nodes, byte
// ranges and points as with the runtime built without that patch, loaded beside
// the project's from a module of its own.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "kolvex/core/text.h"
#include "kolvex/syntax/grammar_loader.h"
#include "kolvex/syntax/reference_runtime_test_support.h"

extern "C" {
char* kolvex_tree_dump(const TSLanguage* language, const char* source, uint32_t length, int encoding,
                       const TSRange* ranges, uint32_t range_count);
size_t kolvex_lexer_run(const char* bytes, uint32_t length, int encoding, const TSRange* ranges, uint32_t range_count,
                        const char* script, size_t script_length, int64_t* out);
}

namespace kolvex::syntax {
namespace {

using test::corpora;
using test::Corpus;
using test::first_difference;
using test::split_lines;
using test::take;

using TreeDump = char* (*)(const TSLanguage*, const char*, uint32_t, int, const TSRange*, uint32_t);
using LexerRun = size_t (*)(const char*, uint32_t, int, const TSRange*, uint32_t, const char*, size_t, int64_t*);

constexpr int UTF8 = 0;
constexpr int UTF16LE = 1;
// Sources of one language are read up to this many bytes, files over
// MAX_FILE_BYTES left out: the runtime without the patch is quadratic in the
// length of a line, and the long-line copies join a whole source into one.
constexpr std::size_t MAX_LANGUAGE_BYTES = 48 * 1024;
constexpr std::size_t MAX_FILE_BYTES = 12 * 1024;

std::string join(const std::vector<std::string>& lines, const std::string& separator) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i == 0 ? "" : separator) + lines[i];
  return out;
}

struct Variant {
  std::string title;
  std::string bytes;
};

// The source and damaged copies of it.
std::vector<Variant> variants(const std::string& source) {
  const std::vector<std::string> lines = split_lines(source);
  std::vector<Variant> out;
  out.push_back({"as it is", source});
  out.push_back({"one line", join(lines, " ")});

  std::vector<std::string> cut;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i % 7 != 3) cut.push_back(lines[i]);
  }
  out.push_back({"lines cut", join(cut, "\n")});

  std::vector<std::string> swapped = lines;
  for (std::size_t i = 2; i + 1 < swapped.size(); i += 9) std::swap(swapped[i], swapped[i + 1]);
  out.push_back({"lines swapped", join(swapped, "\n")});

  std::string brackets = source;
  int seen = 0;
  for (char& c : brackets) {
    const bool bracket = c == '(' || c == ')' || c == '{' || c == '}' || c == '[' || c == ']';
    if (!bracket || ++seen % 5 != 0) continue;
    c = c == '(' ? ')' : c == ')' ? '(' : c == '{' ? '}' : c == '}' ? '{' : c == '[' ? ']' : '[';
  }
  out.push_back({"brackets swapped", brackets});

  std::vector<std::string> widened;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    widened.push_back(i % 4 == 1 ? join(std::vector<std::string>(12, lines[i]), " ") : lines[i]);
  }
  out.push_back({"long lines", join(widened, "\n")});

  std::vector<std::string> wide_characters;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    wide_characters.push_back(i % 3 == 0 ? "\xC3\xA9\xE2\x82\xAC " + lines[i] + " \xF0\x9F\x98\x80" : lines[i]);
  }
  out.push_back({"multi-byte characters", join(wide_characters, "\n")});
  out.push_back({"byte order mark, CRLF", "\xEF\xBB\xBF" + join(lines, "\r\n")});

  std::vector<std::string> invalid = lines;
  for (std::size_t i = 1; i < invalid.size(); i += 5) invalid[i].insert(invalid[i].size() / 2, "\xFF\xE2\x82");
  out.push_back({"invalid UTF-8", join(invalid, "\n")});
  return out;
}

// Code units of valid UTF-8 text as UTF-16LE bytes.
std::string utf16le(const std::string& text) {
  std::string out;
  auto unit = [&out](std::uint32_t u) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  };
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const int length = byte < 0x80 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
    std::uint32_t code = length == 1 ? byte : length == 2 ? byte & 0x1F : length == 3 ? byte & 0x0F : byte & 0x07;
    for (int k = 1; k < length; ++k) code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    i += static_cast<std::size_t>(length);
    if (code >= 0x10000) {
      code -= 0x10000;
      unit(0xD800 + (code >> 10));
      unit(0xDC00 + (code & 0x3FF));
    } else {
      unit(code);
    }
  }
  return out;
}

// Included ranges that leave out a few bytes in the middle of every sixth line,
// so that lines run across ranges.
std::vector<TSRange> ranges_with_gaps(const std::string& text) {
  std::vector<TSRange> ranges;
  TSRange current{{0, 0}, {0, 0}, 0, 0};
  std::uint32_t row = 0;
  std::uint32_t line_start = 0;
  for (std::uint32_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++row;
      line_start = i + 1;
      continue;
    }
    const std::uint32_t column = i - line_start;
    if (row % 6 == 2 && column == 6 && i + 3 < text.size()) {
      current.end_byte = i;
      current.end_point = {row, column};
      ranges.push_back(current);
      current.start_byte = i + 3;
      current.start_point = {row, column + 3};
      i += 2;
    }
  }
  current.end_byte = static_cast<std::uint32_t>(text.size());
  current.end_point = {row, static_cast<std::uint32_t>(text.size()) - line_start};
  ranges.push_back(current);
  return ranges;
}

// The sources of one language, as read for these tests.
std::vector<std::string> read_sources(const Corpus& corpus) {
  return test::read_sources(corpus, KOLVEX_TEST_SOURCE_DIR, MAX_LANGUAGE_BYTES, MAX_FILE_BYTES);
}

TEST(LexerColumn, TreesAreThoseOfTheRuntimeWithoutThePatch) {
  const auto reference =
      test::reference_function<TreeDump>(KOLVEX_TEST_REFERENCE_RUNTIME, "kolvex_reference_tree_dump");
  ASSERT_NE(reference, nullptr) << dlerror();

  for (const Corpus& corpus : corpora()) {
    SCOPED_TRACE(corpus.language);
    const std::vector<std::string> sources = read_sources(corpus);
    const std::string language = corpus.language;
    if (language == "scala" || language == "bash") {
      // The languages whose scanners ask for columns always have sources here.
      ASSERT_GE(sources.size(), 2u);
    }
    const TSLanguage* grammar = load_grammar(language);
    const bool asks_columns = language == "scala" || language == "bash";
    for (std::size_t s = 0; s < sources.size(); ++s) {
      for (const Variant& variant : variants(sources[s])) {
        SCOPED_TRACE("source " + std::to_string(s) + ", " + variant.title);
        const std::string& bytes = variant.bytes;
        const auto size = static_cast<std::uint32_t>(bytes.size());
        const std::string patched = take(kolvex_tree_dump(grammar, bytes.data(), size, UTF8, nullptr, 0));
        const std::string expected = take(reference(grammar, bytes.data(), size, UTF8, nullptr, 0));
        ASSERT_EQ(patched == expected, true) << first_difference(patched, expected);
        if (!asks_columns) continue;

        if (core::is_valid_utf8(bytes)) {
          const std::string wide = utf16le(bytes);
          const auto wide_size = static_cast<std::uint32_t>(wide.size());
          EXPECT_EQ(take(kolvex_tree_dump(grammar, wide.data(), wide_size, UTF16LE, nullptr, 0)),
                    take(reference(grammar, wide.data(), wide_size, UTF16LE, nullptr, 0)))
              << "UTF-16";
        }
        const std::vector<TSRange> ranges = ranges_with_gaps(bytes);
        const auto count = static_cast<std::uint32_t>(ranges.size());
        const std::string in_ranges = take(kolvex_tree_dump(grammar, bytes.data(), size, UTF8, ranges.data(), count));
        const std::string expected_in_ranges = take(reference(grammar, bytes.data(), size, UTF8, ranges.data(), count));
        ASSERT_EQ(in_ranges == expected_in_ranges, true)
            << "included ranges: " << first_difference(in_ranges, expected_in_ranges);
      }
    }
  }
}

// A script for the lexer probe: tokens started, characters consumed and
// skipped, ends marked, columns asked in between, and moves back and forth to
// positions the lexer reached before, as the parser makes when it lexes again.
std::string lexer_script(std::mt19937& random, std::size_t steps) {
  static const char TOKEN_STEPS[] = {'a', 'a', 'a', 'a', 's', 'c', 'm'};
  std::string script;
  while (script.size() < steps) {
    script += 'S';
    const int length = static_cast<int>(random() % 24);
    for (int k = 0; k < length; ++k) script += TOKEN_STEPS[random() % sizeof TOKEN_STEPS];
    script += random() % 2 == 0 ? "cF" : "F";
    if (random() % 3 == 0) {
      script += 'r';
      script += static_cast<char>(random() % 256);
      if (random() % 2 == 0) script += 'c';
    }
  }
  return script;
}

// Every column a scanner asks for, and where the lexer stands after every step,
// are what the lexer without the patch gives, whatever the order of moves.
TEST(LexerColumn, ColumnsAndPositionsAreThoseOfTheLexerWithoutThePatch) {
  const auto reference =
      test::reference_function<LexerRun>(KOLVEX_TEST_REFERENCE_RUNTIME, "kolvex_reference_lexer_run");
  ASSERT_NE(reference, nullptr) << dlerror();

  std::vector<std::string> sources;
  for (const Corpus& corpus : corpora()) {
    const std::string language = corpus.language;
    if (language != "scala" && language != "bash" && language != "python") continue;
    for (const std::string& source : read_sources(corpus)) {
      for (const Variant& variant : variants(source)) sources.push_back(variant.bytes);
    }
  }
  sources.push_back("");
  sources.push_back("\n\n\n");
  sources.push_back("\xEF\xBB\xBFx");
  ASSERT_GE(sources.size(), 20u);

  std::mt19937 random(20250101);
  for (std::size_t s = 0; s < sources.size(); ++s) {
    SCOPED_TRACE("source " + std::to_string(s));
    const std::string& bytes = sources[s];
    const std::string wide = core::is_valid_utf8(bytes) ? utf16le(bytes) : std::string();
    const std::vector<TSRange> ranges = ranges_with_gaps(bytes);
    // Points a caller got wrong: each range after the first starts five columns on.
    std::vector<TSRange> shifted = ranges;
    for (std::size_t r = 1; r < shifted.size(); ++r) shifted[r].start_point.column += 5;
    struct Reading {
      const char* title;
      const std::string* text;
      int encoding;
      const std::vector<TSRange>* ranges;
    };
    const std::vector<TSRange> none;
    const Reading readings[] = {{"UTF-8", &bytes, UTF8, &none},
                                {"UTF-16", &wide, UTF16LE, &none},
                                {"included ranges", &bytes, UTF8, &ranges},
                                {"included ranges with shifted points", &bytes, UTF8, &shifted}};
    for (const Reading& reading : readings) {
      SCOPED_TRACE(reading.title);
      if (reading.encoding == UTF16LE && wide.empty() && !bytes.empty()) continue;
      // Long enough to reach the end of the text and go on there.
      const std::string script = lexer_script(random, reading.text->size() * 2 + 200);
      std::vector<int64_t> patched(script.size() * 5);
      std::vector<int64_t> expected(script.size() * 5);
      const auto length = static_cast<uint32_t>(reading.text->size());
      const auto count = static_cast<uint32_t>(reading.ranges->size());
      const TSRange* range_data = count == 0 ? nullptr : reading.ranges->data();
      patched.resize(kolvex_lexer_run(reading.text->data(), length, reading.encoding, range_data, count,
                                      script.data(), script.size(), patched.data()));
      expected.resize(reference(reading.text->data(), length, reading.encoding, range_data, count, script.data(),
                                script.size(), expected.data()));
      ASSERT_EQ(patched.size(), expected.size());
      const auto differs = std::mismatch(patched.begin(), patched.end(), expected.begin());
      ASSERT_TRUE(differs.first == patched.end())
          << "step " << (differs.first - patched.begin()) / 5 << " ('" << script[(differs.first - patched.begin()) / 5]
          << "'), value " << (differs.first - patched.begin()) % 5 << ": " << *differs.first << " instead of "
          << *differs.second << [&] {
               std::string trail;
               const std::size_t step = static_cast<std::size_t>(differs.first - patched.begin()) / 5;
               for (std::size_t k = step >= 12 ? step - 12 : 0; k <= step; ++k) {
                 trail += "\n  '" + std::string(1, script[k]) + "'";
                 for (int v = 0; v < 5; ++v) {
                   trail += " " + std::to_string(patched[k * 5 + v]) + "/" + std::to_string(expected[k * 5 + v]);
                 }
               }
               return trail;
             }();
    }
  }
}

}  // namespace
}  // namespace kolvex::syntax
