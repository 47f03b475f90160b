// Parses that meet the end of input inside a grammar's external scanner.
//
// At the end of input the lookahead is 0 and advancing moves nowhere: a scanner
// loop that tests only the lookahead (`!iswspace(c)`, `c != '\n'`) never ends
// there, and the parse never returns, out of reach of its budget and of an
// interruption. The Kotlin scanner had two such loops, which made a file that
// ends inside an annotation hang; the Swift scanner read past the end of a
// directive's name at the end of input (both mended at build time,
// cmake/patches/grammar-*.patch). Every prefix of a source that takes a grammar
// through its scanner's loops (strings, comments, heredocs, raw strings,
// annotations, directives, ...) is parsed here, so that each of those loops
// meets the end of input at every point, for every grammar that has a scanner.
// The parses run in a child process killed at a deadline: a loop that does not
// end fails the test instead of hanging it. The Swift scanner, compiled into
// this test, also drives whole parses here, under AddressSanitizer and
// UndefinedBehaviorSanitizer in the sanitizer tree.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "kolvex/core/error.h"
#include "kolvex/syntax/parser_pool.h"

extern "C" bool kolvex_probe_swift_scan(const char* text, const uint16_t* valid, uint32_t count, uint16_t* symbol,
                                        uint32_t* token_end, uint32_t* advances_at_end);
extern "C" const TSLanguage* kolvex_probe_swift_language(const TSLanguage* module);
extern "C" char* kolvex_tree_dump(const TSLanguage* language, const char* source, uint32_t length, int encoding,
                                  const TSRange* ranges, uint32_t range_count);

namespace kolvex::syntax {
namespace {

using Clock = std::chrono::steady_clock;

// Bound on the parses of one child; they take milliseconds when they end.
constexpr auto DEADLINE = std::chrono::seconds(60);

// What a child wrote by the time it ended, or by the deadline, when it was
// killed then.
struct ChildOutput {
  std::string text;
  bool ended = false;
};

// Runs `work` in a child process, which writes its results through the given
// function; the child is killed if it has not ended by the deadline.
ChildOutput run_in_child(const std::function<void(const std::function<void(const std::string&)>&)>& work) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    // Nothing may return or unwind into the test program's copy here.
    ::close(fds[0]);
    try {
      work([&](const std::string& text) {
        for (std::size_t done = 0; done < text.size();) {
          const ssize_t n = ::write(fds[1], text.data() + done, text.size() - done);
          if (n <= 0) ::_exit(2);
          done += static_cast<std::size_t>(n);
        }
      });
    } catch (...) {
      ::_exit(3);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  ChildOutput output;
  const Clock::time_point until = Clock::now() + DEADLINE;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) break;
    pollfd readable{fds[0], POLLIN, 0};
    const int ready = ::poll(&readable, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buffer[4096];
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n <= 0) {
      output.ended = true;
      break;
    }
    output.text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  if (!output.ended) ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  output.ended = output.ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return output;
}

std::string tree_text(const ParseTree& tree) {
  const std::unique_ptr<char, decltype(&std::free)> text(ts_node_string(tree.root_node()), &std::free);
  return text.get();
}

struct ScannerSource {
  const char* language;
  const char* source;
};

// Sources that take each grammar with an external scanner through the loops of
// its scanner.
const ScannerSource SCANNER_SOURCES[] = {
    {"python",
     "def f(x):\n"
     "    s = f\"a{x}b{{c}}\" + r'\\d\\'' + b\"\\N\\x00\" + \"\"\"doc \"q\"\n"
     "more\"\"\" + 'it\\'s'\n"
     "    # comment\n"
     "    if x:\\\n"
     "        return \\\n"
     "            x\n"
     "    return [x,\n"
     "            s]\n"},
    {"javascript",
     "let a = `t${x}u\\`` // c\n"
     "/* block\n */ let b = /re[/]x/g;\n"
     "if (a) { b }\n"
     "c\n"
     "++d\n"
     "x = y ? z : w\n"
     "<!-- html\n"
     "const e = <div>text {a} more &amp;</div>;\n"},
    {"typescript",
     "type F = ({a}: {a: number}) => number;\n"
     "function g(x?: number): void\n"
     "let t = `a${b}c`; /* c */\n"
     "x?.y; a ? b : c\n"
     "i\n"
     "// c\n"
     "/* d */ instanceof\n"},
    {"tsx",
     "const e = <div a=\"b\">text {a} more</div>;\n"
     "let t = `a${b}c` // c\n"
     "x\n"
     "// c\n"
     "/* d */ ? y : z\n"},
    {"kotlin",
     "package a\n"
     "\n"
     "@Suppress(\"x\") class A constructor(val p: Int) {\n"
     "    var y: Int\n"
     "        get() = 1\n"
     "        @Inject set(value) {}\n"
     "    @Inject constructor() : this(1)\n"
     "    val s = \"\"\"multi $x ${y} \"q\" \"\"\"\n"
     "    /* nested /* c */ */\n"
     "    fun f() = a?.b !is C\n"
     "    fun g() = x in y\n"
     "    fun h() = if (a) b\n"
     "    else c\n"
     "}\n"
     "val x = 1\n"
     "private val w = 2\n"
     "@Suppress val z = 2\n"
     "class B\n"
     "@Inject constructor(val q: Int)\n"},
    {"swift",
     "let s = #\"raw \\#(x) \"q\" \"#\n"
     "#if os(iOS)\n"
     "let a = b ?? c\n"
     "#elseif X\n"
     "/* c /* n */ */\n"
     "#else\n"
     "x\n"
     "  .y\n"
     "#endif\n"
     "let o = a +++ b\n"},
    {"ruby",
     "x = <<~EOS + <<-'RAW'\n"
     "  text #{a} $b @c\n"
     "EOS\n"
     "  raw\n"
     "  RAW\n"
     "y = %w[a b] + %q(c) + :sym + :\"s#{x}\" + \"s#{x}\\n\" + /re/i\n"
     "z = a ? b : c\n"
     "w = a *b, **c, &d\n"},
    {"rust",
     "let s = r#\"raw \"x\" \"#; /* c /*n*/ */\n"
     "/// doc\n"
     "/** outer */ /*! inner */\n"
     "let f = 1.5e10f32; let t = \"a\\\"b\"; let b = br\"x\";\n"},
    {"cpp",
     "auto s = R\"d(raw )\" )d\"; int x;\n"
     "auto t = R\"(plain)\";\n"},
    {"csharp",
     "var s = $\"a{x}b\\n\"; var r = \"\"\"raw \"q\" \"\"\"; var v = @$\"v{{x}}{y}\";\n"
     "var w = $$\"\"\"a{{x}}b\"\"\";\n"},
    {"php",
     "<?php\n"
     "$a = \"s $x {$y} $z->w $v[1] \\n\";\n"
     "$h = <<<EOT\n"
     "  text $a {$b}\n"
     "  EOT;\n"
     "$n = <<<'N'\n"
     "raw\n"
     "N;\n"
     "$e = `ls $d`; // c\n"
     "?>\n"},
    {"scala",
     "object A {\n"
     "  val s = s\"a $x ${y}\" + raw\"\\d\\\"\" + \"\"\"m \"q\" \"\"\" + f\"\"\"$a\"\"\"\n"
     "  /* c */ val t = 1\n"
     "  if (a) b\n"
     "  else c\n"
     "  def g =\n"
     "    1\n"
     "}\n"},
    {"bash",
     "cat <<-EOF\n"
     "\ta $x ${y}\n"
     "\tEOF\n"
     "cat <<'R'\n"
     "raw\n"
     "R\n"
     "if [[ $a =~ ^[a-z]+$ ]]; then echo ${b:-c} ${#d} ${e//x/y}; fi\n"
     "[[ -f a && \\\n"
     "  -d b ]]\n"
     "case $x in *.c|@(a|b)) echo c;; esac\n"
     "echo $(( 1 + 2 )) `date` $'x' a\\\n"
     "b {1..3}\n"},
    {"sql",
     "SELECT $$body$$, $tag$ x $tag$ FROM t;\n"
     "CREATE FUNCTION f() RETURNS int AS $$ select 1 $$ LANGUAGE sql;\n"},
};

// Every prefix of every source parses to a tree: each scanner loop the source
// reaches ends at the end of input wherever it meets it.
TEST(ScannerEnd, EveryPrefixOfTheSourcesParses) {
  for (const ScannerSource& entry : SCANNER_SOURCES) {
    const std::string language = entry.language;
    const std::string source = entry.source;
    SCOPED_TRACE(language);
    // The child writes the length of each prefix before it parses it, and an
    // error line after a prefix that gave no tree.
    const ChildOutput output = run_in_child([&](const auto& write) {
      ParserPool pool;
      for (std::size_t length = 0; length <= source.size(); ++length) {
        write(std::to_string(length) + "\n");
        try {
          pool.parse(language, std::string_view(source).substr(0, length));
        } catch (const core::Error& error) {
          write("error " + std::string(error.type_name()) + ": " + error.message() + "\n");
        }
      }
    });
    std::vector<std::string> errors;
    std::string last_length;
    for (std::size_t start = 0, end; (end = output.text.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string line = output.text.substr(start, end - start);
      if (line.starts_with("error ")) {
        errors.push_back("the first " + last_length + " bytes: " + line);
      } else {
        last_length = line;
      }
    }
    ASSERT_TRUE(output.ended) << "the parse of the first " << last_length << " bytes did not end: "
                              << source.substr(0, std::stoul(last_length.empty() ? "0" : last_length));
    EXPECT_EQ(last_length, std::to_string(source.size()));
    EXPECT_EQ(errors, std::vector<std::string>{});
  }
}

// Whole files that end inside a scanner loop, each parsed to its tree: Kotlin
// files that end in an annotation without a final newline (a file an editor
// saves mid-annotation), and Swift files that end in a directive.
TEST(ScannerEnd, FilesEndingInsideAScannerLoopParseToTheirTrees) {
  struct Case {
    const char* language;
    const char* source;
    const char* tree;
  };
  const Case cases[] = {
      {"kotlin", "package a\n\nval x = 1\n@Suppress",
       "(source_file (package_header (qualified_identifier (identifier))) (property_declaration "
       "(variable_declaration (identifier)) (number_literal)) (ERROR (annotation (user_type (identifier)))))"},
      {"kotlin", "class A\n@x",
       "(source_file (class_declaration name: (identifier)) (ERROR (annotation (user_type (identifier)))))"},
      {"kotlin", "interface I\n@Foo",
       "(source_file (class_declaration name: (identifier)) (ERROR (annotation (user_type (identifier)))))"},
      {"kotlin", "val x\n@x(a",
       "(source_file (property_declaration (variable_declaration (identifier))) (ERROR (user_type (identifier)) "
       "(identifier)))"},
      {"kotlin", "var y: Int\n  get() = 1\n@x",
       "(source_file (property_declaration (variable_declaration (identifier) (user_type (identifier))) (getter "
       "(function_body (number_literal)))) (ERROR (annotation (user_type (identifier)))))"},
      {"swift", "#if", "(source_file (ERROR))"},
      {"swift", "let x = 1\n#else",
       "(source_file (property_declaration (value_binding_pattern) name: (pattern bound_identifier: "
       "(simple_identifier)) value: (integer_literal)) (directive))"},
      {"swift", "#endif", "(source_file (directive))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    const ChildOutput output = run_in_child([&](const auto& write) {
      ParserPool pool;
      write(tree_text(pool.parse(c.language, c.source)));
    });
    ASSERT_TRUE(output.ended) << "the parse did not end";
    EXPECT_EQ(output.text, c.tree);
  }
}

// The Swift scanner matches a compiler directive after `#` letter by letter. It
// ends the token after the directive's name, and asks to advance at the end of
// input no more than anywhere else: it once kept a fully matched name in the
// running there and read on past the end of the name's string.
TEST(ScannerEnd, TheSwiftScannerEndsADirectiveAtTheEndOfInput) {
  // Token numbers of the scanner (its enum TokenType).
  constexpr uint16_t RAW_STR_PART = 1;
  constexpr uint16_t HASH_SYMBOL = 27;
  constexpr uint16_t DIRECTIVE_IF = 28;
  constexpr uint16_t DIRECTIVE_ELSEIF = 29;
  constexpr uint16_t DIRECTIVE_ELSE = 30;
  constexpr uint16_t DIRECTIVE_ENDIF = 31;
  struct Case {
    const char* text;
    uint16_t symbol;
    uint32_t token_end;
  };
  const Case cases[] = {
      {"#if", DIRECTIVE_IF, 3},         {"#elseif", DIRECTIVE_ELSEIF, 7}, {"#else", DIRECTIVE_ELSE, 5},
      {"#endif", DIRECTIVE_ENDIF, 6},   {"#if os(iOS)", DIRECTIVE_IF, 3}, {"#else\n", DIRECTIVE_ELSE, 5},
      {"#ifdef", DIRECTIVE_IF, 3},      {"#e", HASH_SYMBOL, 1},           {"#", HASH_SYMBOL, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    uint16_t symbol = 0;
    uint32_t token_end = 0;
    uint32_t advances_at_end = 0;
    ASSERT_TRUE(kolvex_probe_swift_scan(c.text, &RAW_STR_PART, 1, &symbol, &token_end, &advances_at_end));
    EXPECT_EQ(symbol, c.symbol);
    EXPECT_EQ(token_end, c.token_end);
    EXPECT_EQ(advances_at_end, 0u);
  }
}

// Whole parses through the Swift scanner compiled into this test, in place of
// the module's: the sources of the Swift rule cases, raw strings, and `!` as a
// prefix, a postfix and after `try`. Each gives the module's tree, node for node.
// The scanner once allocated its state with calloc(0, ...) and then read and
// wrote it on nearly every token (AddressSanitizer: a heap buffer overflow), and
// once tested bits 31 and 32 of its 64-bit mask of the symbols that suppress `!`
// with an int shift (UndefinedBehaviorSanitizer). The symbol it tested is still
// the one it tests: where an `#endif` may follow, the grammar lexes a prefix `!`
// itself, and the tree keeps its anonymous `!` node.
TEST(ScannerEnd, TheSwiftScannerParsesWithinItsStateAndItsMask) {
  std::ifstream in(std::filesystem::path(KOLVEX_TEST_SYNTAX_TESTDATA).parent_path().parent_path() /
                       "bench/corpus/swift/rule_cases_00.swift",
                   std::ios::binary);
  const std::string rule_cases((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(rule_cases.empty());
  const std::string sources[] = {
      rule_cases,
      "let s = #\"x\"#\n",
      "let t = ##\"a\"#b\"##\nlet u = #\"\"\"\n  line \\#(x)\n  \"\"\"#\n",
      "let e = !flag\nif !x.isEmpty { y = z! }\nlet c = try! f()\nlet d = a as! B\nlet g = x != y\n",
      "#if DEBUG\nlet i = !opt!\n#endif\n",
  };
  ParserPool pool;
  const TSLanguage* module = ts_node_language(pool.parse("swift", "").root_node());
  const TSLanguage* compiled_here = kolvex_probe_swift_language(module);
  const auto dump = [](const TSLanguage* language, const std::string& source) {
    const std::unique_ptr<char, decltype(&std::free)> text(
        kolvex_tree_dump(language, source.data(), static_cast<uint32_t>(source.size()), 0, nullptr, 0), &std::free);
    if (!text) ADD_FAILURE() << "the runtime gave no tree";
    return text ? std::string(text.get()) : std::string();
  };
  for (const std::string& source : sources) {
    SCOPED_TRACE(source.substr(0, 40));
    EXPECT_EQ(dump(compiled_here, source), dump(module, source));
  }

  const ParseTree tree = pool.parse("swift", "let e = !flag\n");
  EXPECT_EQ(tree_text(tree),
            "(source_file (property_declaration (value_binding_pattern) name: (pattern bound_identifier: "
            "(simple_identifier)) value: (prefix_expression operation: (bang) target: (simple_identifier))))");
  const TSNode bang = ts_node_child_by_field_name(
      ts_node_child_by_field_name(ts_node_named_child(tree.root_node(), 0), "value", 5), "operation", 9);
  ASSERT_EQ(ts_node_child_count(bang), 1u);
  EXPECT_STREQ(ts_node_type(ts_node_child(bang, 0)), "!");
}

}  // namespace
}  // namespace kolvex::syntax
