// ParseMemoryBudget: the first parse in order never waits, the next one has the
// budget whatever later ones hold, the later ones half of it together, by what
// they expect to hold;
// an interruption ends a wait; pools that share a budget parse large sources on
// several threads within it, to the trees they make alone; the stacks of a deep
// parse make room for its tree, and the walk of the tree is counted with it.
#include "kolvex/syntax/parse_memory_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "kolvex/core/error.h"
#include "kolvex/syntax/extract.h"
#include "kolvex/syntax/parser_pool.h"

namespace kolvex::syntax {
namespace {

using Ticket = ParseMemoryBudget::Ticket;

// Waits until `budget` has seen `waits` reports wait (never for good: the test
// is ended by its time limit otherwise).
void await_waits(const ParseMemoryBudget& budget, std::uint64_t waits) {
  while (budget.seen().waits < waits) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// A report on a thread of its own, which says when it went on.
class ReportOnThread {
 public:
  ReportOnThread(ParseMemoryBudget& budget, const Ticket& ticket, std::size_t held, std::size_t expected)
      : thread_([this, &budget, ticket, held, expected] {
          budget.report(ticket, held, expected);
          gone_on_ = true;
        }) {}
  ~ReportOnThread() { join(); }

  bool gone_on() const { return gone_on_; }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> gone_on_{false};
  std::thread thread_;
};

TEST(ParseMemoryBudget, TheFirstNeverWaitsTheNextHasTheBudgetLaterOnesHalfOfIt) {
  ParseMemoryBudget budget(20);  // later ones: 10 together
  const Ticket first = budget.enter(0);
  const Ticket second = budget.enter(1);
  const Ticket third = budget.enter(2);
  const Ticket fourth = budget.enter(3);
  budget.report(first, 1000, 1000);  // the first in order never waits
  budget.report(third, 4, 10);       // expects the later ones' share
  budget.report(second, 20, 20);     // within the budget, whatever later ones hold
  EXPECT_EQ(budget.seen().waits, 0u);

  // The third holds 4 but expects 10: the fourth's 1 is over the share.
  ReportOnThread later(budget, fourth, 1, 1);
  await_waits(budget, 1);
  ReportOnThread next(budget, second, 21, 21);  // over the budget
  await_waits(budget, 2);
  // The first's tree still counts, and a tree never waits.
  budget.parsed(first, 900);
  EXPECT_FALSE(later.gone_on());
  EXPECT_FALSE(next.gone_on());

  // Once the first's tree went, the second is the first in order and the third
  // next: the fourth alone is a later one, within the share.
  budget.leave(first);
  next.join();
  later.join();
  EXPECT_TRUE(next.gone_on());
  EXPECT_TRUE(later.gone_on());

  // What a waiting parse is to hold counts once it went on.
  const ParseMemoryBudget::Seen seen = budget.seen();
  EXPECT_EQ(seen.held, 21u + 4u + 1u);
  EXPECT_EQ(seen.most_held, 1000u + 20u + 4u);
  EXPECT_EQ(seen.most_beyond_first, 20u + 4u);
  for (const Ticket& ticket : {second, third, fourth}) budget.leave(ticket);
  EXPECT_EQ(budget.seen().held, 0u);
}

// A later parse that expects more than the later ones' share waits, whatever
// the next one in order takes meanwhile, until it is next in order itself.
TEST(ParseMemoryBudget, ALaterParseWaitsUntilItIsNextInOrder) {
  ParseMemoryBudget budget(20);
  const Ticket first = budget.enter(0);
  const Ticket second = budget.enter(1);
  const Ticket third = budget.enter(2);
  budget.report(second, 10, 10);
  ReportOnThread later(budget, third, 6, 12);
  await_waits(budget, 1);
  budget.report(second, 18, 18);  // the next one's growth never waits on later ones
  EXPECT_FALSE(later.gone_on());
  budget.leave(second);
  later.join();
  EXPECT_TRUE(later.gone_on());
  budget.leave(third);
  budget.leave(first);
}

// A parse can enter after one later in order went on as the next: that one is
// a later one then, over the later ones' share, and the next one has only what
// it leaves of one and a half budgets; a parse that entered first and went on
// as the first, before an earlier one entered, keeps what it took as the first.
// Nothing else goes on while the memory held would exceed them.
TEST(ParseMemoryBudget, AParseThatEntersLateHasTheRoomThatOthersLeave) {
  {
    ParseMemoryBudget budget(20);  // later ones: 10 together
    const Ticket first = budget.enter(0);
    const Ticket third = budget.enter(2);
    budget.report(third, 20, 20);  // the next in order, within the budget
    const Ticket second = budget.enter(1);
    budget.report(second, 10, 10);  // 10 beside the third's 20: one and a half budgets
    EXPECT_EQ(budget.seen().waits, 0u);
    ReportOnThread next(budget, second, 11, 11);
    await_waits(budget, 1);
    ReportOnThread later(budget, third, 21, 21);
    await_waits(budget, 2);
    EXPECT_FALSE(next.gone_on());
    EXPECT_FALSE(later.gone_on());
    // The second is the first in order once the first's tree went; the third,
    // the next, still holds at most the budget.
    budget.leave(first);
    next.join();
    EXPECT_TRUE(next.gone_on());
    EXPECT_FALSE(later.gone_on());
    budget.leave(second);
    later.join();
    EXPECT_TRUE(later.gone_on());
    EXPECT_EQ(budget.seen().most_beyond_first, 30u);
    budget.leave(third);
  }
  {
    ParseMemoryBudget budget(20);
    const Ticket second = budget.enter(1);
    budget.report(second, 100, 100);  // the first in order never waits
    const Ticket third = budget.enter(2);
    budget.report(third, 20, 20);
    const Ticket fourth = budget.enter(3);
    budget.report(fourth, 10, 10);
    const Ticket first = budget.enter(0);
    budget.report(fourth, 10, 10);  // goes on: nothing more is held
    ReportOnThread next(budget, second, 101, 101);
    await_waits(budget, 1);
    ReportOnThread later(budget, fourth, 11, 11);
    await_waits(budget, 2);
    EXPECT_FALSE(next.gone_on());
    EXPECT_FALSE(later.gone_on());
    EXPECT_EQ(budget.seen().most_beyond_first, 30u);
    budget.leave(first);
    next.join();
    budget.leave(third);
    later.join();
    budget.leave(second);
    budget.leave(fourth);
    EXPECT_EQ(budget.seen().most_beyond_first, 30u);
    EXPECT_EQ(budget.seen().held, 0u);
  }
}

TEST(ParseMemoryBudget, AnInterruptionEndsAWait) {
  ParseMemoryBudget budget(10);
  const Ticket first = budget.enter(0);
  const Ticket second = budget.enter(1);
  ReportOnThread waiting(budget, second, 20, 20);
  await_waits(budget, 1);
  core::set_interrupted(true);
  waiting.join();
  core::set_interrupted(false);
  EXPECT_TRUE(waiting.gone_on());
  budget.leave(second);
  budget.leave(first);
}

TEST(ParseMemoryBudget, NoBoundNeverWaits) {
  ParseMemoryBudget budget(ParseMemoryBudget::UNBOUNDED);
  std::vector<Ticket> tickets;
  for (std::uint64_t order = 0; order < 4; ++order) tickets.push_back(budget.enter(order));
  for (auto it = tickets.rbegin(); it != tickets.rend(); ++it) {
    budget.report(*it, std::size_t{1} << 40, ParseMemoryBudget::UNBOUNDED);
  }
  EXPECT_EQ(budget.seen().waits, 0u);
  for (const Ticket& ticket : tickets) budget.leave(ticket);
}

// A C file of `size` bytes holding one initializer of parentheses nested as
// deep as fits: its parse takes some 125 times its bytes.
std::string nested_parentheses(std::size_t size) {
  const std::size_t depth = (size - 16) / 2;
  std::string source = "int x = " + std::string(depth, '(') + "1" + std::string(depth, ')') + ";\n";
  source.append(size - source.size(), '\n');
  return source;
}

TEST(ParseMemoryBudget, PoolsSharingABudgetParseWithinItToTheSameTrees) {
  constexpr std::size_t FILES = 6;
  constexpr std::size_t THREADS = 3;
  constexpr std::size_t BOUND = std::size_t{8} << 20;
  const std::string source = nested_parentheses(160 * 1024);
  std::uint32_t alone_nodes = 0;
  {
    ParserPool pool;
    alone_nodes = ts_node_descendant_count(pool.parse("c", source).root_node());
  }

  ParseMemoryBudget budget(BOUND);
  std::atomic<std::size_t> next{0};
  std::vector<std::uint32_t> nodes(FILES);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < THREADS; ++t) {
    threads.emplace_back([&] {
      ParserPool pool;
      pool.share_memory_budget(&budget);
      for (std::size_t file = next++; file < FILES; file = next++) {
        pool.set_parse_order(file);
        const ParseTree tree = pool.parse("c", source);
        nodes[file] = ts_node_descendant_count(tree.root_node());
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  EXPECT_EQ(nodes, std::vector<std::uint32_t>(FILES, alone_nodes));
  const ParseMemoryBudget::Seen seen = budget.seen();
  EXPECT_EQ(seen.held, 0u);
  EXPECT_GT(seen.waits, 0u);
  EXPECT_LE(seen.most_beyond_first, BOUND + BOUND / 2);
}

// The stack nodes of a deeply nested parse, as many as it is deep, are freed as
// its tree is made, and their blocks hold the tree's nodes: the parse holds at
// its most little more than its tree (it took twice as much when they were
// not reused).
TEST(ParseMemoryBudget, TheStacksOfADeepParseMakeRoomForItsTree) {
  ParseMemoryBudget budget(ParseMemoryBudget::UNBOUNDED);
  ParserPool pool;
  pool.share_memory_budget(&budget);
  const ParseTree tree = pool.parse("c", nested_parentheses(400 * 1024));
  const ParseMemoryBudget::Seen seen = budget.seen();
  EXPECT_GT(seen.held, std::size_t{400} * 1024 * 64);
  EXPECT_LT(seen.most_held, seen.held + seen.held / 4);
}

// A tree parsed in memory of its own is walked in it: the walk's stacks, as deep
// as the tree, are counted with the tree while it is walked, and the walk finds
// what a walk of the same tree in the C library's memory finds.
TEST(ParseMemoryBudget, TheWalkOfATreeIsCountedWithIt) {
  constexpr std::size_t DEPTH = 200 * 1024;
  const std::string source =
      "int deep(void) { return " + std::string(DEPTH, '(') + "1" + std::string(DEPTH, ')') + "; }\n";
  ParseMemoryBudget budget(ParseMemoryBudget::UNBOUNDED);
  ParserPool pool;
  pool.share_memory_budget(&budget);
  std::size_t parse_most = 0;
  std::vector<SyntaxSymbol> outside;
  {
    ParseTree tree = pool.parse("c", source);
    parse_most = budget.seen().most_held;
    outside = extract_file("deep.c", source, "c", pool, std::move(tree)).symbols;
  }
  EXPECT_EQ(budget.seen().most_held, parse_most);  // a supplied tree is walked outside its memory

  const ParsedSyntax walked = extract_file("deep.c", source, "c", pool);
  // A cursor entry for each of two nodes a level of nesting, and a frame of the
  // walk's own.
  EXPECT_GT(budget.seen().most_held, parse_most + (std::size_t{8} << 20));
  ASSERT_EQ(walked.symbols.size(), 1u);
  EXPECT_EQ(walked.symbols[0].name, "deep");
  EXPECT_EQ(walked.symbols, outside);
}

}  // namespace
}  // namespace kolvex::syntax
