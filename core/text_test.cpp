/*
 * Checks the text helpers of kolvex/core/text.h against fixed tables of input and expected output.
 * The helpers covered are UTF-8 validation and repair, code-point counting and slicing, the
 * Python-style line splitting, stripping, repr quoting and float formatting and parsing, shell
 * quoting, the printable check and case mapping. Each test loops over its table with EXPECT and
 * streams the input into the message, so one failing case names itself and the rest still run. The
 * shell-quoting test also runs sh and uses a scratch directory to prove that no quoted text runs a
 * command.
 */
#include "kolvex/core/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "kolvex/core/fs.h"
#include "kolvex/core/process.h"

namespace kolvex::core {
namespace {

using Lines = std::vector<std::string_view>;

TEST(Utf8, FaultsNameOffsetAndReasonLikePython) {
  struct Case {
    std::string bytes;
    // An empty offset marks valid input; the reason is then not checked.
    std::optional<std::size_t> offset;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"plain ascii", std::nullopt, ""},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", std::nullopt, ""},
      {"\xFF", 0, "invalid start byte"},
      {"ab\x80", 2, "invalid start byte"},
      {"\xC0\xAF", 0, "invalid start byte"},                  // overlong lead byte
      {"a\xC3(", 1, "invalid continuation byte"},
      {"\xE0\x80\x80", 0, "invalid continuation byte"},       // overlong three-byte form
      {"\xED\xA0\x80", 0, "invalid continuation byte"},       // surrogate U+D800
      {"abc\xF4\x90\x80\x80", 3, "invalid continuation byte"},  // above U+10FFFF
      {"\xE0\xA0", 0, "unexpected end of data"},
      {"ok\xF0\x9F\x98", 2, "unexpected end of data"},
      {std::string("nul\0ok", 6), std::nullopt, ""},
      // Faults after ASCII runs that span whole eight-byte words and parts of them.
      {std::string(8, 'a') + "\xFF", 8, "invalid start byte"},
      {std::string(13, 'a') + "\xFF" + std::string(9, 'b'), 13, "invalid start byte"},
      {std::string(16, 'a') + "\xC3\xA9" + std::string(7, 'b') + "\x80", 25, "invalid start byte"},
      {std::string(15, 'a') + "\xF0\x9F\x98", 15, "unexpected end of data"},
      {std::string(20, 'a') + std::string("\0", 1) + std::string(20, 'b') + "\xE2\x82\xAC", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    const auto fault = find_utf8_fault(c.bytes);
    // Both entry points must agree: the text is valid exactly when the table expects no fault
    // offset.
    EXPECT_EQ(is_valid_utf8(c.bytes), !c.offset) << c.bytes;
    if (!c.offset) {
      EXPECT_FALSE(fault) << c.bytes;
      continue;
    }
    // ASSERT rather than EXPECT, so a missing fault stops this case before the dereference below.
    ASSERT_TRUE(fault) << c.bytes;
    EXPECT_EQ(fault->offset, *c.offset) << c.bytes;
    EXPECT_EQ(fault->reason, c.reason) << c.bytes;
  }
}

// Each maximal subpart of an ill-formed sequence becomes one replacement R. E0 A0 is a valid but
// unfinished prefix, so it yields one R; after E0 the byte 80 cannot continue, so E0 alone is one
// subpart and 80 another, giving two.
TEST(Utf8, ReplacementUsesMaximalSubparts) {
  const std::string R = "\xEF\xBF\xBD";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"valid \xC3\xA9", "valid \xC3\xA9"},
      {"\xE0\x80", R + R},                 // E0 80: 80 cannot follow E0
      {"\xE0\xA0", R},                     // truncated sequence: one replacement
      {"abc\xF4\x90\x80\x80", "abc" + R + R + R + R},
      {"\xED\xA0\x80x", R + R + R + "x"},
      {"\xF0\x9F\x98", R},
      {"a\xC3(", "a" + R + "("},
      {"\xC0\xAF", R + R},
      {"\xF0\x9F\x98\x80\xFF", "\xF0\x9F\x98\x80" + R},
  };
  // The whole decoded string is compared, so a replacement count that is off by one fails the
  // case.
  for (const auto& [input, expected] : cases) EXPECT_EQ(decode_utf8_replace(input), expected) << input;
}

TEST(Utf8, CodePointsLengthAndSlices) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";  // a é € 😀 z
  EXPECT_EQ(code_point_length(text), 5u);
  EXPECT_EQ(to_code_points(text), (std::vector<char32_t>{U'a', 0xE9, 0x20AC, 0x1F600, U'z'}));
  EXPECT_EQ(from_code_points(to_code_points(text)), text);
  // Indices count code points, not bytes: code points 1 and 2 take 2 and 3 bytes, so the slice is
  // 5 bytes long.
  EXPECT_EQ(code_point_slice(text, 1, 3), "\xC3\xA9\xE2\x82\xAC");
  EXPECT_EQ(code_point_slice(text, 3), "\xF0\x9F\x98\x80z");
  EXPECT_EQ(code_point_slice(text, 0, 1), "a");
  // An end past the text is clamped, a start at or past the length gives the empty string, and a
  // start after the end gives it too.
  EXPECT_EQ(code_point_slice(text, 4, 100), "z");
  EXPECT_EQ(code_point_slice(text, 5), "");
  EXPECT_EQ(code_point_slice(text, 9, 12), "");
  EXPECT_EQ(code_point_slice(text, 3, 2), "");
  EXPECT_EQ(code_point_length(""), 0u);
}

TEST(Text, SplitlinesBoundariesLikePython) {
  // a U+2028 b U+0085 c CRLF d CR e FS f VT g FF h LF
  const std::string text = "a\xE2\x80\xA8" "b\xC2\x85" "c\r\nd\re\x1C" "f\vg\fh\n";
  // A CRLF pair is one boundary, and a multi-byte separator ends a line just as an ASCII one does.
  EXPECT_EQ(splitlines(text), (Lines{"a", "b", "c", "d", "e", "f", "g", "h"}));
  // With keepends set, each line keeps its terminator bytes, all of them for CRLF and for
  // multi-byte separators.
  EXPECT_EQ(splitlines(text, true), (Lines{"a\xE2\x80\xA8", "b\xC2\x85", "c\r\n", "d\r", "e\x1C", "f\v", "g\f",
                                           "h\n"}));
  // A final terminator adds no empty line, so "x\n\n" has two lines, not three, and the empty
  // string has none.
  EXPECT_EQ(splitlines("x\n\n"), (Lines{"x", ""}));
  EXPECT_EQ(splitlines("x\n\n", true), (Lines{"x\n", "\n"}));
  EXPECT_EQ(splitlines("\n"), (Lines{""}));
  EXPECT_EQ(splitlines(""), (Lines{}));
  EXPECT_EQ(splitlines("no end"), (Lines{"no end"}));
  // CR followed by CRLF is two boundaries, which leaves two empty lines.
  EXPECT_EQ(splitlines("\r\r\n"), (Lines{"", ""}));
  // U+001F (unit separator) and U+2029's neighbour U+202A are not boundaries.
  EXPECT_EQ(splitlines("a\x1F" "b\xE2\x80\xAA" "c"), (Lines{"a\x1F" "b\xE2\x80\xAA" "c"}));
  EXPECT_EQ(splitlines("a\xE2\x80\xA9" "b"), (Lines{"a", "b"}));
}

TEST(Text, StripUsesPythonWhitespace) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  x y \t\n", "x y"},
      {"\xC2\xA0\xE3\x80\x80x\xE2\x80\x83\xC2\x85", "x"},  // NBSP, ideographic space, em space, NEL
      {"\x1C\x1D\x1E\x1Fx\v\f\r", "x"},
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // zero-width space is not whitespace
      {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},                          // nor is the byte-order mark
      {" \t ", ""},
      {"", ""},
  };
  // Whitespace is judged per decoded code point, so multi-byte spaces are stripped from both ends
  // while non-whitespace format characters stay.
  for (const auto& [input, expected] : cases) EXPECT_EQ(strip(input), expected) << input;
  EXPECT_EQ(lstrip("  a  "), "a  ");
  EXPECT_EQ(rstrip("  a  "), "  a");
  // is_python_whitespace takes a code point, not a byte.
  EXPECT_TRUE(is_python_whitespace(0x2028));
  EXPECT_TRUE(is_python_whitespace(0x1680));
  EXPECT_FALSE(is_python_whitespace(0x180E));
  EXPECT_FALSE(is_python_whitespace(U'x'));
}

TEST(Text, FirstNonBlankLineKeepsItsOwnWhiteSpace) {
  // The first line that is not all whitespace is returned with its own leading and trailing white
  // space. A line holding only NBSP counts as blank, and form feed and the separators also end
  // lines. With no such line, or with empty text, the result is absent.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"\n  \n\t first one  \nsecond", "\t first one  "},
      {"\xC2\xA0\r\n x", " x"},
      {"first\r\nsecond", "first"},
      {"\fword", "word"},
      {"\x1c\x1d\x1e\n\u2028 tail", " tail"},
      {" \n\t\n", std::nullopt},
      {"\r\n\r \t", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, line] : cases) EXPECT_EQ(first_non_blank_line(text), line) << text;
}

TEST(Text, QuoteFollowsPythonRepr) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"python", "'python'"},
      {"", "''"},
      {"it's", "\"it's\""},
      {"say \"hi\"", "'say \"hi\"'"},
      {"both ' and \"", "'both \\' and \"'"},
      {"back\\slash", "'back\\\\slash'"},
      {"tab\there\nline\rret", "'tab\\there\\nline\\rret'"},
      {std::string("nul\0bell\x07" "del\x7F", 13), "'nul\\x00bell\\x07del\\x7f'"},
      {"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80", "'caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80'"},
      {"soft\xC2\xAD" "hyphen", "'soft\\xadhyphen'"},      // Cf below U+0100
      {"nbsp\xC2\xA0", "'nbsp\\xa0'"},                     // Zs other than the ASCII space
      {"zw\xE2\x80\x8B", "'zw\\u200b'"},                   // Cf
      {"ls\xE2\x80\xA8", "'ls\\u2028'"},                   // Zl
      {"ideo\xE3\x80\x80", "'ideo\\u3000'"},
      {"unassigned\xED\x9F\xBF", "'unassigned\\ud7ff'"},  // Cn
      {"tag\xF3\xA0\x80\x81", "'tag\\U000e0001'"},
      {"private\xF4\x8F\xBF\xBF", "'private\\U0010ffff'"},  // Co / noncharacter
      {"bad\xFF" "byte", "'bad\\udcffbyte'"},              // as a surrogateescape'd path shows
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(quote(input), expected) << input;
}

// The words a message hands to the user for pasting into a shell: each stands
// for exactly its text there, whatever the text holds, and runs nothing.
TEST(Text, ShellQuoteIsOneWordOfExactlyTheText) {
  // Every single quote closes the quoted run, adds a backslash-escaped quote, and opens a new run.
  const std::vector<std::pair<std::string, std::string>> exact = {
      {"/srv/repo", "'/srv/repo'"},
      {"", "''"},
      {"it's", "'it'\\''s'"},
      {"''", "''\\'''\\'''"},
  };
  for (const auto& [input, expected] : exact) EXPECT_EQ(shell_quote(input), expected) << input;

  // Any quoted text that ran a command substitution would create the marker file inside this
  // scratch directory.
  ScratchDir scratch = ScratchDir::create("kolvex-shell-quote-");
  const std::string marker = (scratch.path() / "ran").native();
  const std::vector<std::string> texts = {
      "/srv/it's $(touch " + marker + ")",
      "`touch " + marker + "`; touch " + marker,
      "$HOME ${PATH} \\n \\ \"double\" * ? [a] ~ # & | ; < > ( ) { } !",
      "line\nbreak\r\ttab",
      "bad\xFF\xFE" "bytes",
      "caf\xC3\xA9",
      "-starts-with-a-dash",
      "'",
  };
  for (const std::string& text : texts) {
    // printf %s prints its argument with no newline added, so the output equals the text only when
    // sh saw one word with exactly those bytes.
    const ProcessResult echoed = run_process({"sh", "-c", "printf %s " + shell_quote(text)});
    EXPECT_EQ(echoed.returncode, 0) << quote(text);
    EXPECT_EQ(echoed.stdout_bytes, text) << quote(text);
  }
  // Checked after every text has gone through sh: none of them ran touch.
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(Text, PrintableTextShowsOnOneLineAsItIs) {
  for (const char* text : {"/srv/repo", "/home/j\xC3\xBCrgen/it's \"x\" \\ y", "", "\xE6\x97\xA5"}) {
    EXPECT_TRUE(is_printable_text(text)) << quote(text);
  }
  // Line breaks, tabs, escape sequences, DEL, invalid bytes, line separators, NEL and zero-width
  // characters all make text not printable as it is.
  for (const char* text : {"a\nb", "a\rb", "a\tb", "a\x1B[31m", "a\x7F", "bad\xFF", "ls\xE2\x80\xA8",
                           "nel\xC2\x85", "zw\xE2\x80\x8B"}) {
    EXPECT_FALSE(is_printable_text(text)) << quote(text);
  }
}

// The cases expect the shortest digits that read back to the same double, with ".0" added to
// integral values. Exponent form is expected from 1e16 up and below 1e-4, with a signed exponent
// of at least two digits: 1234567890123456.0 stays positional, 1e16 prints as "1e+16".
TEST(Text, FormatFloatLikePythonRepr) {
  const std::vector<std::pair<double, std::string>> cases = {
      {5.0, "5.0"},
      {0.5, "0.5"},
      {1e16, "1e+16"},
      {1e-05, "1e-05"},
      {0.0001, "0.0001"},
      {123456789012345.0, "123456789012345.0"},
      {1234567890123456.0, "1234567890123456.0"},
      {12345678901234567.0, "1.2345678901234568e+16"},
      {1.5e-07, "1.5e-07"},
      {2.5e-05, "2.5e-05"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {-1.5, "-1.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e22, "1e+22"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::nan(""), "nan"},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(format_float(value), expected) << expected;
}

// Each case: the text, and Python's repr() of float(text), or none where
// float() raises ValueError.
TEST(Text, ParsePythonFloatLikeFloatOfAStr) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      // Decimal forms, signs, surrounding white space.
      {"1", "1.0"}, {"1.5", "1.5"}, {" 1.5 ", "1.5"}, {"\t2\n", "2.0"}, {"\v3\f\r", "3.0"}, {"007", "7.0"},
      {"1.", "1.0"}, {"1.e2", "100.0"}, {".5", "0.5"}, {"-0", "-0.0"}, {"+7", "7.0"}, {"-2.5", "-2.5"},
      {"1e3", "1000.0"}, {"1E+3", "1000.0"}, {"1e-3", "0.001"},
      // Underscores between digits only.
      {"1_000", "1000.0"}, {"1_000.000_1", "1000.0001"}, {"1_0e1_0", "100000000000.0"},
      {"1__000", std::nullopt}, {"_1", std::nullopt}, {"1_", std::nullopt}, {"1_.5", std::nullopt},
      {"1._5", std::nullopt}, {"1e_3", std::nullopt}, {"in_f", std::nullopt},
      // Words in any case, with a sign.
      {"inf", "inf"}, {"-Inf", "-inf"}, {"+INFINITY", "inf"}, {"iNfInItY", "inf"}, {"nan", "nan"},
      {"-NaN", "nan"}, {"infin", std::nullopt}, {"infinite", std::nullopt}, {"nan1", std::nullopt},
      // Past the range of a double.
      {"1e400", "inf"}, {"-1e400", "-inf"}, {"1e-400", "0.0"}, {"5e-324", "5e-324"},
      // Digits and white space of other scripts.
      {"\u0661\u0662", "12.0"}, {"\u0661_\u0662", "12.0"}, {"\uff11\uff10.5", "10.5"},
      {"\u00a01\u2003", "1.0"}, {"\u00853", "3.0"},
      {"\x1c" "3", std::nullopt}, {"3\x1f", std::nullopt}, {"\u2167", std::nullopt}, {"1\u00e9", std::nullopt},
      // Other number syntaxes and broken forms.
      {"0x10", std::nullopt}, {"0x1p3", std::nullopt}, {"0b1", std::nullopt}, {"1j", std::nullopt},
      {"1d3", std::nullopt}, {"1f", std::nullopt}, {"1,5", std::nullopt}, {"1.5.2", std::nullopt},
      {"1e", std::nullopt}, {"1e+", std::nullopt}, {"e5", std::nullopt}, {".", std::nullopt},
      {"", std::nullopt}, {"   ", std::nullopt}, {"1 0", std::nullopt}, {"- 1", std::nullopt},
      {"--1", std::nullopt}, {"+-1", std::nullopt}, {std::string("1\0", 2), std::nullopt},
      {"1\xff", std::nullopt},
  };
  // Each parsed value is turned back into text with format_float, so NaN cases compare equal as
  // text where doubles never would, and -0.0 is told apart from 0.0.
  for (const auto& [text, expected] : cases) {
    const std::optional<double> value = parse_python_float(text);
    EXPECT_EQ(value ? std::optional<std::string>(format_float(*value)) : std::nullopt, expected) << quote(text);
  }
  // The sign of a NaN is kept, as float("-nan") keeps it.
  EXPECT_TRUE(std::signbit(*parse_python_float("-nan")));
  // Without a sign, the parsed NaN must not carry one.
  EXPECT_FALSE(std::signbit(*parse_python_float("nan")));
}

TEST(Text, SmallHelpers) {
  // Only ASCII letters change case; the bytes of multi-byte characters are copied untouched.
  EXPECT_EQ(ascii_lower("MiXeD \xC3\x89"), "mixed \xC3\x89");
  EXPECT_EQ(ascii_upper("MiXeD \xC3\xA9"), "MIXED \xC3\xA9");
  EXPECT_EQ(join(std::vector<std::string>{"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(join(std::vector<std::string_view>{}, ","), "");
  EXPECT_TRUE(starts_with("prefix-rest", "prefix"));
  EXPECT_FALSE(ends_with("x", "xx"));
  // CRLF and a lone CR both become LF, so the final "\n\r" becomes two LFs.
  EXPECT_EQ(universal_newlines("a\r\nb\rc\n\r"), "a\nb\nc\n\n");
}

// Lowering uses full mappings, which may lengthen the text, and the final-sigma context. In "ΣΣ"
// the first sigma has no cased letter before it, so it maps to σ; the second follows one and has
// none after, so it maps to ς.
TEST(Text, UnicodeLowerFollowsPythonStrLower) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ReadFile_42", "readfile_42"},
      {"\u00C0\u00C9\u00CE \u00DF", "\u00E0\u00E9\u00EE \u00DF"},  // Latin-1; sharp s stays
      {"\u0100\u0102\u01C5\u01C4", "\u0101\u0103\u01C6\u01C6"},    // alternating runs, title case
      {"\u0130stanbul", "i\u0307stanbul"},                               // full mapping: two code points
      {"\u212A\u2126\u1E9E", "k\u03C9\u00DF"},                        // Kelvin, Ohm, capital sharp s
      {"\U00010400\U0001E900", "\U00010428\U0001E922"},                // Deseret, Adlam
      {"\u0410\u0411\u0412", "\u0430\u0431\u0432"},                  // Cyrillic
      // Final_Sigma: after a cased letter and not before one, case-ignorables skipped.
      {"\u039F\u0394\u039F\u03A3", "\u03BF\u03B4\u03BF\u03C2"},
      {"\u03A3", "\u03C3"},
      {"\u03A3A", "\u03C3a"},
      {"A\u03A3 b", "a\u03C2 b"},
      {"A'\u03A3", "a'\u03C2"},
      {"A\u03A3'b", "a\u03C3'b"},
      {"1\u03A3", "1\u03C3"},
      {"\u03A3\u03A3", "\u03C3\u03C2"},
      {"A\xFF\u03A3", "a\xFF\u03C3"},  // an invalid byte is copied and is not a letter
      {"\xC3(", "\xC3("},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(unicode_lower(text), expected) << text;
}

}  // namespace
}  // namespace kolvex::core
