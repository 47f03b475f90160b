/*
 * Checks the case-merging of LowerNameMap and the scoring and tie-breaking of ranked_candidates.
 * Each test builds a NameMap literal, ranks it through a temporary LowerNameMap, and compares only
 * the ranked symbols.
 */
#include "kolvex/defmatch/ranking.h"

#include <gtest/gtest.h>

#include "kolvex/defmatch/lower_map.h"
#include "kolvex/defmatch/tokens.h"

namespace kolvex::defmatch::detail {
namespace {

using platform::Candidate;
using platform::DescriptorKind;
using platform::NameMap;
using Tokens = std::vector<std::string>;

// The kind defaults to TERM, which ranks after TYPE and METHOD at equal scores.
Candidate cand(std::string symbol, std::string dotted_path, DescriptorKind kind = DescriptorKind::TERM) {
  return Candidate{std::move(symbol), std::move(dotted_path), kind};
}

std::vector<std::string> symbols_of(const std::vector<Candidate>& ranked) {
  std::vector<std::string> out;
  for (const auto& candidate : ranked) out.push_back(candidate.symbol);
  return out;
}

// The temporary map lives until the end of the full expression, and ranked_candidates returns
// copies of its candidates, so the result outlives the map.
std::vector<std::string> rank(const NameMap& names, const Tokens& tokens) {
  return symbols_of(ranked_candidates(LowerNameMap(names), tokens));
}

// The merged entry takes the position of its first spelling, "ReadFile", so "readfile" comes
// before the "ärger" entry.
TEST(LowerNameMap, MergesNamesThatDifferOnlyInCaseInNameMapOrder) {
  const NameMap names = {
      {"ReadFile", {cand("a", "io.ReadFile")}},
      {"\xC3\x84rger", {cand("u", "m.\xC3\x84rger")}},  // "Ärger"
      {"readfile", {cand("b", "io.readfile"), cand("c", "fs.readfile")}},
      {"READFILE", {cand("d", "x.READFILE")}},
  };
  const LowerNameMap lower(names);
  const NameMap expected = {
      {"readfile", {cand("a", "io.ReadFile"), cand("b", "io.readfile"), cand("c", "fs.readfile"),
                    cand("d", "x.READFILE")}},
      {"\xC3\xA4rger", {cand("u", "m.\xC3\x84rger")}},  // key lower-cased, dotted path kept
  };
  EXPECT_EQ(lower.entries(), expected);
  ASSERT_NE(lower.find("readfile"), nullptr);
  EXPECT_EQ(lower.find("readfile")->size(), 4u);
  // find compares the argument exactly against the lower-cased keys: it neither lower-cases the
  // argument nor matches a prefix.
  EXPECT_EQ(lower.find("ReadFile"), nullptr);
  EXPECT_EQ(lower.find("read"), nullptr);
}

TEST(RankedCandidates, ScoresSingleTokensAndAdjacentPairs) {
  struct Case {
    std::string name;
    NameMap names;
    Tokens tokens;
    std::vector<std::string> expected;
  };
  // In the first case, "read" scores 1 and the pair key "readfile" gives readFile 2, so the TERM
  // outranks the TYPE. In the second, username gets 1 from its token plus 2 from the pair
  // "user"+"name", for 3. user and name score 1 each, are both TYPE and have equal path lengths,
  // so "m.name" sorts before "m.user". In the third, "Widget" and "widget" merge, so "twice" is
  // listed twice and scores 2.
  const std::vector<Case> cases = {
      {"pair outscores single",
       {{"read", {cand("read", "io.read", DescriptorKind::TYPE)}}, {"readFile", {cand("readFile", "io.readFile")}}},
       {"read", "file"},
       {"readFile", "read"}},
      {"pair plus single scores three",
       {{"user", {cand("user", "m.user", DescriptorKind::TYPE)}},
        {"name", {cand("name", "m.name", DescriptorKind::TYPE)}},
        {"username", {cand("username", "m.username.long.path", DescriptorKind::LOCAL)}}},
       {"user", "name", "username"},
       {"username", "name", "user"}},
      {"a candidate listed twice counts twice",
       {{"Widget", {cand("twice", "ui.Widget", DescriptorKind::LOCAL)}},
        {"widget", {cand("twice", "ui.Widget", DescriptorKind::LOCAL), cand("once", "w", DescriptorKind::TYPE)}}},
       {"widget"},
       {"twice", "once"}},
      {"missing keys match nothing", {{"parser", {cand("p", "p")}}}, {"lexer", "token"}, {}},
      {"dotted token matches a dotted-path suffix without regard to case",
       {{"parse", {cand("method", "mod.Parser.parse", DescriptorKind::METHOD), cand("other", "mod.Lexer.parse")}},
        {"parseAll", {cand("all", "mod.Parser.parseAll")}},
        {"parser.parse", {cand("by-name", "x", DescriptorKind::TYPE)}},
        {"Parser", {cand("type", "Parser", DescriptorKind::TYPE)}}},
       {"parser.parse"},
       {"method"}},
      {"a pair with a dotted token is never looked up",
       {{"parser.parsetree", {cand("joined", "j")}}, {"tree", {cand("tree", "t")}}},
       {"parser.parse", "tree"},
       {"tree"}},
  };
  // The case name is streamed so that a failing comparison shows which case broke.
  for (const auto& c : cases) EXPECT_EQ(rank(c.names, c.tokens), c.expected) << c.name;
}

// The stop word is dropped before pairing, so "read" and "file" are adjacent and the joined key
// "readfile" scores 2 against 1 for "read".
TEST(RankedCandidates, PairsFormAcrossDroppedStopWords) {
  const NameMap names = {{"readFile", {cand("joined", "io.readFile")}}, {"read", {cand("read", "io.read")}}};
  const Tokens tokens = extract_tokens("read the file");
  ASSERT_EQ(tokens, (Tokens{"read", "file"}));
  EXPECT_EQ(rank(names, tokens), (std::vector<std::string>{"joined", "read"}));
}

// Every candidate scores 1. The TYPE candidates sort by path length in code points: "ééé.x" has 5,
// "a.item" and "b.item" have 6, "abcdef.x" has 8 and "zzzz.item" has 9. "a.item" comes before
// "b.item", and b2 stays ahead of b1 because the sort is stable. METHOD, TERM, NAMESPACE and META
// follow, then PARAMETER and LOCAL, which share priority 99 and the path "a" and so keep their
// listing order.
TEST(RankedCandidates, BreaksTiesByKindPathLengthPathAndFirstEntry) {
  using K = DescriptorKind;
  // All listed under one name, so every candidate scores 1.
  const NameMap names = {{"item",
                          {
                              cand("parameter", "a", K::PARAMETER),
                              cand("local", "a", K::LOCAL),
                              cand("meta", "zzzz.item", K::META),
                              cand("namespace", "zzzz.item", K::NAMESPACE),
                              cand("term", "zzzz.item", K::TERM),
                              cand("method", "zzzz.item", K::METHOD),
                              cand("type-long", "zzzz.item", K::TYPE),
                              // 8 code points in 8 bytes, after 5 code points in 8 bytes.
                              cand("type-ascii", "abcdef.x", K::TYPE),
                              cand("type-accented", "\xC3\xA9\xC3\xA9\xC3\xA9.x", K::TYPE),
                              // Equal in every key: first entry first.
                              cand("type-b2", "b.item", K::TYPE),
                              cand("type-b1", "b.item", K::TYPE),
                              cand("type-a", "a.item", K::TYPE),
                          }}};
  EXPECT_EQ(rank(names, {"item"}), (std::vector<std::string>{"type-accented", "type-a", "type-b2", "type-b1",
                                                              "type-ascii", "type-long", "method", "term",
                                                              "namespace", "meta", "parameter", "local"}));
}

TEST(RankedCandidates, FirstEntryOrderSpansTokens) {
  // "second" enters the score table through the first token, "first" through
  // the second; both score 1 with equal keys otherwise.
  const NameMap names = {{"alpha", {cand("first", "p.x")}}, {"beta", {cand("second", "p.x")}}};
  // "second" enters the table first through "beta", so it leads although its key is listed later
  // in the map.
  EXPECT_EQ(rank(names, {"beta", "alpha"}), (std::vector<std::string>{"second", "first"}));
}

}  // namespace
}  // namespace kolvex::defmatch::detail
