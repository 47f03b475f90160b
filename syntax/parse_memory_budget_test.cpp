// ParseMemoryBudget: over the budget only the first parse in order goes on, a
// tree of the first counted holds the others back until it goes, the parse
// next in order has room that later ones cannot take, and half of what the
// first gave back, an interruption ends a wait, and pools that share a budget parse large sources on several threads
// within it, to the trees they make alone, holding after a parse only what its
// tree takes.
#include "kolvex/syntax/parse_memory_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "kolvex/core/error.h"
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
  ReportOnThread(ParseMemoryBudget& budget, const Ticket& ticket, std::size_t held)
      : thread_([this, &budget, ticket, held] {
          budget.report(ticket, held);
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

TEST(ParseMemoryBudget, OverTheBudgetOnlyTheFirstInOrderGoesOn) {
  ParseMemoryBudget budget(100);
  const Ticket first = budget.enter(0);
  const Ticket second = budget.enter(1);
  const Ticket third = budget.enter(2);
  budget.report(second, 60);  // within the budget

  ReportOnThread over(budget, third, 50);  // 110 besides the first: waits
  await_waits(budget, 1);
  budget.report(first, 500);  // the first in order never waits
  EXPECT_FALSE(over.gone_on());

  // The first's tree still counts: the second, no longer within the budget
  // besides it, waits too.
  budget.parsed(first, 500);
  ReportOnThread held_back(budget, second, 70);
  await_waits(budget, 2);
  EXPECT_FALSE(held_back.gone_on());
  EXPECT_FALSE(over.gone_on());

  // Once the tree went, the second is the first in order, and the third is
  // within the budget besides it.
  budget.leave(first);
  held_back.join();
  over.join();
  EXPECT_TRUE(held_back.gone_on());
  EXPECT_TRUE(over.gone_on());

  const ParseMemoryBudget::Seen seen = budget.seen();
  EXPECT_EQ(seen.held, 70u + 50u);
  EXPECT_EQ(seen.most_held, 500u + 70u + 50u);
  EXPECT_EQ(seen.most_beyond_first, 60u);
  budget.leave(second);
  budget.leave(third);
  EXPECT_EQ(budget.seen().held, 0u);
}

TEST(ParseMemoryBudget, TheNextInOrderHasTheBudgetTheLaterOnesHalfOfIt) {
  ParseMemoryBudget budget(100);
  const Ticket first = budget.enter(0);
  const Ticket second = budget.enter(1);
  const Ticket third = budget.enter(2);
  budget.report(third, 40);   // within half the budget
  budget.report(second, 50);  // 90: within the budget
  ReportOnThread later(budget, third, 45);  // 95: over half of it
  await_waits(budget, 1);
  EXPECT_FALSE(later.gone_on());
  budget.leave(second);  // now next in order after the first
  later.join();
  EXPECT_TRUE(later.gone_on());
  EXPECT_EQ(budget.seen().most_beyond_first, 90u);
  budget.leave(third);
  budget.leave(first);
}

TEST(ParseMemoryBudget, HalfOfWhatTheFirstGaveBackIsRoomForTheNext) {
  ParseMemoryBudget budget(100);
  const Ticket first = budget.enter(0);
  const Ticket second = budget.enter(1);
  const Ticket third = budget.enter(2);
  budget.report(first, 500);
  budget.report(third, 40);
  ReportOnThread next(budget, second, 140);  // 180 besides the first: waits
  await_waits(budget, 1);
  EXPECT_FALSE(next.gone_on());
  budget.parsed(first, 300);  // 200 given back: room for 100 + 100
  next.join();
  EXPECT_TRUE(next.gone_on());
  ReportOnThread later(budget, third, 41);  // later ones keep half the budget
  await_waits(budget, 2);
  EXPECT_FALSE(later.gone_on());
  // With the second gone, the third is next in order after the first, whose
  // tree leaves it room.
  budget.leave(second);
  later.join();
  EXPECT_TRUE(later.gone_on());
  EXPECT_EQ(budget.seen().most_beyond_first, 40u);
  budget.leave(first);
  budget.leave(third);
}

TEST(ParseMemoryBudget, AnInterruptionEndsAWait) {
  ParseMemoryBudget budget(10);
  const Ticket first = budget.enter(0);
  const Ticket second = budget.enter(1);
  ReportOnThread waiting(budget, second, 20);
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
  for (auto it = tickets.rbegin(); it != tickets.rend(); ++it) budget.report(*it, std::size_t{1} << 40);
  EXPECT_EQ(budget.seen().waits, 0u);
  for (const Ticket& ticket : tickets) budget.leave(ticket);
}

// A C file of `size` bytes holding one initializer of parentheses nested as
// deep as fits: its parse takes some 250 times its bytes, half of it stacks.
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
  EXPECT_LE(seen.most_beyond_first, BOUND);
}

TEST(ParseMemoryBudget, AParseHoldsOnlyItsTreeOnceItEnded) {
  ParseMemoryBudget budget(ParseMemoryBudget::UNBOUNDED);
  ParserPool pool;
  pool.share_memory_budget(&budget);
  const ParseTree tree = pool.parse("c", nested_parentheses(400 * 1024));
  const ParseMemoryBudget::Seen seen = budget.seen();
  // The stacks the parse took as deep as the nesting are given back: its tree
  // takes about half of what the parse held.
  EXPECT_GT(seen.held, 0u);
  EXPECT_LT(seen.held * 3, seen.most_held * 2);
}

}  // namespace
}  // namespace kolvex::syntax
