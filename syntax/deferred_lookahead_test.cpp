// Where a state's own lex fails, the lexer goes on as in the error state, and
// the lookahead it finds there often only decides that the version of the
// parse pauses, to be dropped while another goes on. That lookahead is
// deferred where the scanner can tell the state takes no token it would lex
// there, and lexed in full only if the version resumes
// (cmake/patches/tree-sitter-deferred-lookahead.patch); the Kotlin scanner
// tells so instead of reading a raw string's content on to the end of the file
// (cmake/patches/grammar-kotlin.deferred-lookahead.patch). Parses must not
// change: Kotlin of every construct with strings and templates, raw strings
// open at the end of the file, ordinary methods that read a member before an
// operator, and damaged Kotlin that defers lookaheads and lexes them in full on
// resuming, make the same trees, down to every subtree and all the runtime
// keeps of it, as with the runtime without that patch and the Kotlin grammar
// without its scanner's, each loaded from a module of its own. Either patch
// alone changes nothing, the work included; and the other grammars, whose
// scanners never defer, parse with the same work and trees. Stopped and
// resumed, a parse ends with a tree; stopped half-way and then reset, it gives
// the same tree; deleted while stopped, it leaves nothing behind (the
// sanitizer tree sees that).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kolvex/syntax/grammar_loader.h"
#include "kolvex/syntax/parse_probe_test_support.h"
#include "kolvex/syntax/parser_pool.h"
#include "kolvex/syntax/reference_runtime_test_support.h"
#include "kolvex/testkit/slow_parses.h"

// The test program's own function of the name of the Kotlin grammar's entry
// point, exported to the modules it loads: the Kotlin module's scanner, which
// asks its own grammar for its tables, must not call this one. It counts its
// calls, and gives the Kotlin module's language so that a call changes nothing
// else.
namespace {
std::atomic<int> program_entry_point_calls{0};
const TSLanguage* program_kotlin_language = nullptr;
}  // namespace

extern "C" __attribute__((visibility("default"))) const TSLanguage* tree_sitter_kotlin() {
  ++program_entry_point_calls;
  return program_kotlin_language;
}

namespace kolvex::syntax {
namespace {

using test::DELETE;
using test::first_difference;
using test::ParseCase;
using test::ParseProbe;
using test::reference_probe;
using test::RESET;
using test::RESUME;
using test::STOPS_PER_PARSE;
using test::take;

// The Kotlin grammar without its scanner's patch, from a module of its own.
const TSLanguage* reference_kotlin() {
  using Factory = const TSLanguage* (*)();
  const Factory factory = test::reference_function<Factory>(KOLVEX_TEST_REFERENCE_KOTLIN, "tree_sitter_kotlin");
  return factory == nullptr ? nullptr : factory();
}

// The tree of a record of a parse that gave one: what follows its last work line.
std::string tree_of(const std::string& record) {
  const std::string finished = test::finished(record);
  const std::size_t line = finished.find('\n');
  return line == std::string::npos ? finished : finished.substr(line + 1);
}

// The characters of the last work line of a record.
std::uint64_t characters_of(const std::string& record) {
  const std::size_t line = record.rfind("done after ");
  const std::size_t at = line == std::string::npos ? line : record.find("characters ", line);
  unsigned long long characters = 0;
  if (at == std::string::npos || std::sscanf(record.c_str() + at, "characters %llu", &characters) != 1) return 0;
  return characters;
}

// Kotlin that goes through every construct with strings, and damaged Kotlin:
// each one a source of its own, and all of them one after the other.
std::vector<ParseCase> kotlin_cases() {
  const char* const sources[][2] = {
      {"raw strings", R"kt(val a = """plain"""
val b = """multi $x ${y.z} "q" ""q"" $ $$ $1
    |line two
    """.trimMargin()
val c = """"quoted""""
val d = """""
val e = """$"""
)kt"},
      {"templates", R"kt(fun f(x: Int, name: String) = "x is $x, ${x + 1}, ${name.length}, $ and \$x, ${if (x > 0) "a" else "b"}"
val g = "${"nested ${"deep $name"}"}"
val h = '$' + '"' + "\"" + "$$name"
)kt"},
      {"strings after member reads", R"kt(class S(val i: I, val d: Int) {
    fun f(): String {
        val x = i.c * d
        val y = i.c - d
        return "value $x and ${y}"
    }
    fun g(): String {
        val z = i.c / d
        return """raw $z
            "q"
        """
    }
}
)kt"},
      {"comments and annotations", R"kt(/* a """ raw """ in a comment, $x ${y} */
// and "$name" in a line comment
@Suppress("UNCHECKED_CAST") val a = b.c * d
@Deprecated("""old""") fun f() = a.b % "${c}"
/** doc with "quotes" and ${'$'}x */
class A { val s = "a" /* "b" */ + "c" }
)kt"},
      {"an unterminated raw string", R"kt(val a = i.c * d
val s = """never closed $x
fun f() = "done"
)kt"},
      {"a file ending in a raw string", "val a = i.c * d\nval s = \"\"\"open $x ${y} \"q\""},
      {"a file ending in a template", "val a = i.c * d\nval s = \"a ${b.c * d"},
      {"a file ending in a string", "val a = i.c * d\nval s = \"a $b"},
      {"a statement the lexer does not know", "val x = 1 # hash\nval y = 2\nfun g() = 3\n"},
      {"a statement the lexer does not know, then a template",
       "val x = 1 # hash\nval y = \"a$b\"\nfun g() = i.c * d\n"},
      {"a broken import", "package a\n\nimport oimport org.junit.Assert.*\n\n/** doc */\nclass A {\n}\n"},
      {"a class cut after its header", "package a.b\n\nabstract class C0(val d: Int) {\n  "},
      {"a comment left open after the package", "package a.b/*\nclass A {\n    val s = \"a $b\"\n}\n"},
      {"an operator in a return type", "fun f(): i.c * d\nval s = \"a $b\"\nval t = i.c * d\n"},
      {"member reads and a stray quote", "class C {\n    fun f() = i.c * d\n    fun g() = i.c \" d\n    val x = 1\n}\n"},
      {"member reads and a stray dollar", "class C {\n    fun f() = i.c * d $\n    fun g() = i.c ${ d\n}\n"},
  };
  std::vector<ParseCase> cases;
  std::string all;
  for (const auto& [title, source] : sources) {
    cases.push_back({title, "kotlin", source});
    all += source;
    all += '\n';
  }
  cases.push_back({"all of them", "kotlin", all});
  for (const std::size_t bytes : {std::size_t{600}, std::size_t{3000}}) {
    cases.push_back({"member reads before operators, " + std::to_string(bytes) + " bytes", "kotlin",
                     testkit::member_reads_before_operators(bytes)});
  }
  // The rule tests' cases of Kotlin, as they are and with a raw string opened
  // half-way.
  for (const ParseCase& real : test::real_source_cases({"kotlin"})) {
    cases.push_back(real);
    std::string opened = real.source;
    opened.insert(opened.find('\n', opened.size() / 2) + 1, "val open = \"\"\"\n");
    cases.push_back({real.title + ", a raw string opened half-way", "kotlin", opened});
  }
  return cases;
}

// Parses `c` with the project's runtime and Kotlin module, and with the
// runtime without its patch and the module without its scanner's: the same
// tree, unstopped, and stopped half-way then reset; stopped and resumed again
// and again, a tree; deleted while stopped, nothing left behind. With either
// patch alone, the same record as without both, work included. Returns the
// characters the project's parse took.
std::uint64_t expect_kotlin_parses_as_without_the_patches(ParseProbe reference, const TSLanguage* reference_grammar,
                                                          const ParseCase& c) {
  SCOPED_TRACE(c.title);
  const TSLanguage* grammar = load_grammar("kotlin");
  const char* bytes = c.source.data();
  const auto size = static_cast<std::uint32_t>(c.source.size());
  std::uint64_t reports = 0;
  std::uint64_t patched_reports = 0;
  const std::string expected = take(reference(reference_grammar, bytes, size, 0, RESUME, 0, &reports));
  EXPECT_EQ(expected.find("no tree"), std::string::npos);
  const std::string unstopped = take(kolvex_parse_probe(grammar, bytes, size, 0, RESUME, 0, &patched_reports));
  EXPECT_EQ(tree_of(unstopped) == tree_of(expected), true)
      << "unstopped: " << first_difference(tree_of(unstopped), tree_of(expected));

  std::uint64_t ignored = 0;
  const std::string runtime_alone = take(kolvex_parse_probe(reference_grammar, bytes, size, 0, RESUME, 0, &ignored));
  EXPECT_EQ(runtime_alone == expected, true) << "runtime alone: " << first_difference(runtime_alone, expected);
  const std::string scanner_alone = take(reference(grammar, bytes, size, 0, RESUME, 0, &ignored));
  EXPECT_EQ(scanner_alone == expected, true) << "scanner alone: " << first_difference(scanner_alone, expected);

  if (patched_reports > 0) {
    const std::uint64_t every = std::max<std::uint64_t>(1, patched_reports / STOPS_PER_PARSE);
    const std::string resumed = take(
        kolvex_parse_probe(grammar, bytes, size, every, RESUME, 4 * STOPS_PER_PARSE * patched_reports, &ignored));
    const std::size_t done = resumed.rfind("done after ");
    EXPECT_NE(done, std::string::npos) << "stopped and resumed: " << resumed.substr(0, 200);
    if (done != std::string::npos) {
      EXPECT_EQ(resumed.find("no tree", done), std::string::npos);
    }
    const std::uint64_t half_way = std::max<std::uint64_t>(1, patched_reports / 2);
    const std::string reset = take(kolvex_parse_probe(grammar, bytes, size, half_way, RESET, 0, &ignored));
    EXPECT_EQ(tree_of(reset) == tree_of(expected), true)
        << "stopped half-way and reset: " << first_difference(tree_of(reset), tree_of(expected));
    const std::string deleted = take(kolvex_parse_probe(grammar, bytes, size, half_way, DELETE, 0, &ignored));
    EXPECT_EQ(deleted.rfind("stop 1 at report ", 0), 0u) << deleted.substr(0, 200);
  }
  return characters_of(unstopped);
}

// The probe of the runtime without the patch and the Kotlin grammar without
// its scanner's, or a failure.
struct References {
  ParseProbe probe = reference_probe();
  const TSLanguage* kotlin = reference_kotlin();
};

TEST(DeferredLookahead, KotlinParsesAsWithoutThePatches) {
  const References references;
  ASSERT_NE(references.probe, nullptr) << dlerror();
  ASSERT_NE(references.kotlin, nullptr) << dlerror();
  for (const ParseCase& c : kotlin_cases()) {
    expect_kotlin_parses_as_without_the_patches(references.probe, references.kotlin, c);
  }
}

// Every prefix of a few sources, so that the file ends at every point of a raw
// string, a template and a member read before an operator.
TEST(DeferredLookahead, EveryPrefixOfKotlinStringsParsesAsWithoutThePatches) {
  const References references;
  ASSERT_NE(references.probe, nullptr) << dlerror();
  ASSERT_NE(references.kotlin, nullptr) << dlerror();
  const std::string sources[] = {
      "class S(val i: I) {\n    fun f() = i.c * d\n    val s = \"\"\"a $x ${y.z} \"q\" \"\"\"\"\n    val t = \"b $c ${"
      "i.c * d}\"\n}\n",
      "val a = i.c + d\nval b = \"\"\"\"\"\"\nval c = i.c % \"$\"\n",
  };
  for (const std::string& source : sources) {
    for (std::size_t length = 0; length <= source.size(); ++length) {
      expect_kotlin_parses_as_without_the_patches(
          references.probe, references.kotlin,
          {"the first " + std::to_string(length) + " bytes", "kotlin", source.substr(0, length)});
    }
  }
}

// Methods that each read a member before an operator: without the patches the
// characters read grow with the square of the file (the scanner read from each
// to the end of the file); with them, the parse reads each character about
// twice, at any size, and the trees are the same.
TEST(DeferredLookahead, MemberReadsBeforeOperatorsAreReadAFewTimesEach) {
  const References references;
  ASSERT_NE(references.probe, nullptr) << dlerror();
  ASSERT_NE(references.kotlin, nullptr) << dlerror();
  for (const std::size_t bytes : {std::size_t{4000}, std::size_t{16000}}) {
    SCOPED_TRACE(bytes);
    const ParseCase c{"member reads before operators", "kotlin", testkit::member_reads_before_operators(bytes)};
    const std::uint64_t characters = expect_kotlin_parses_as_without_the_patches(references.probe, references.kotlin, c);
    EXPECT_LE(characters, 3 * c.source.size());
    std::uint64_t reports = 0;
    const std::string without = take(references.probe(references.kotlin, c.source.data(),
                                                      static_cast<std::uint32_t>(c.source.size()), 0, RESUME, 0,
                                                      &reports));
    EXPECT_GT(characters_of(without), c.source.size() * (bytes / 500));
  }
}

// The logger's messages of the project's runtime that say a lookahead was
// deferred, and that one was lexed in full as its version resumed.
struct Deferrals {
  int deferred = 0;
  int lexed_in_full = 0;
};

void count_deferrals(void* payload, TSLogType, const char* message) {
  auto* deferrals = static_cast<Deferrals*>(payload);
  if (std::strcmp(message, "defer_lookahead") == 0) ++deferrals->deferred;
  if (std::strcmp(message, "lex_deferred_lookahead") == 0) ++deferrals->lexed_in_full;
}

// The cases above hold parses that defer lookaheads, and damaged ones in which
// a version resumes with a deferred lookahead, which is then lexed in full.
TEST(DeferredLookahead, TheKotlinCasesDeferLookaheadsAndLexSomeInFull) {
  TSParser* parser = ts_parser_new();
  ASSERT_TRUE(ts_parser_set_language(parser, load_grammar("kotlin")));
  Deferrals all;
  int cases_lexing_in_full = 0;
  for (const ParseCase& c : kotlin_cases()) {
    Deferrals deferrals;
    ts_parser_set_logger(parser, {&deferrals, count_deferrals});
    TSTree* tree = ts_parser_parse_string(parser, nullptr, c.source.data(), static_cast<uint32_t>(c.source.size()));
    ASSERT_NE(tree, nullptr) << c.title;
    ts_tree_delete(tree);
    all.deferred += deferrals.deferred;
    all.lexed_in_full += deferrals.lexed_in_full;
    if (deferrals.lexed_in_full > 0) ++cases_lexing_in_full;
  }
  ts_parser_delete(parser);
  EXPECT_GE(all.deferred, 50);
  EXPECT_GE(cases_lexing_in_full, 4);
}

// Real sources of every other grammar, as they are and cut half-way, a quote
// inserted after the cut: the same records as with the runtime without the
// patch, work included, also when stopped and resumed, reset or deleted.
TEST(DeferredLookahead, OtherGrammarsParseAsWithoutThePatch) {
  std::vector<ParseCase> cases;
  for (const ParseCase& real : test::real_source_cases({"python", "javascript", "typescript", "tsx", "java", "swift",
                                                        "go", "ruby", "rust", "c", "cpp", "csharp", "php", "scala",
                                                        "bash", "sql"})) {
    cases.push_back(real);
    const std::size_t half = real.source.size() / 2;
    cases.push_back({real.title + ", cut half-way", real.language, real.source.substr(0, half)});
    cases.push_back({real.title + ", a quote half-way", real.language,
                     real.source.substr(0, half) + "\"" + real.source.substr(half)});
  }
  test::expect_all_parse_as_without_the_patch(cases);
}

// The Kotlin module's scanner asks its own grammar for its tables, never a
// function of the same name that the program (here, this test) or another
// library defines: before the grammar modules bound their calls within
// themselves, it called the program's, with a language of another module.
TEST(DeferredLookahead, TheKotlinScannerAsksItsOwnGrammar) {
  program_kotlin_language = load_grammar("kotlin");
  ASSERT_NE(dlsym(RTLD_DEFAULT, "tree_sitter_kotlin"), nullptr) << "the test exports no entry point of its own";
  ParserPool pool;
  const ParseTree tree = pool.parse("kotlin", testkit::member_reads_before_operators(4000));
  EXPECT_FALSE(tree.has_error());
  EXPECT_EQ(program_entry_point_calls.load(), 0);
  EXPECT_LE(pool.last_parse_work().characters, 3 * 4000u);
}

}  // namespace
}  // namespace kolvex::syntax
