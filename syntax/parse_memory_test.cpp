// ParseMemory: blocks reused within a parse, every page back to the system when
// it goes, and large sources parsed in it giving the trees a parse in the C
// library's memory gives. Trees are used and destroyed on other threads than
// their parse, so the program also runs under ThreadSanitizer.
#include "kolvex/syntax/parse_memory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kolvex/syntax/parser_pool.h"
#include "kolvex/syntax/walk.h"
#include "kolvex/testkit/process_probe.h"

namespace kolvex::syntax {
namespace {

// A sanitizer keeps shadow memory of every page touched, resident after the page
// went: there the resident size says nothing of the pages given back.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool RESIDENT_SIZE_TELLS = false;
#else
constexpr bool RESIDENT_SIZE_TELLS = true;
#endif

using testkit::resident_bytes;

TEST(ParseMemory, BlocksAreReusedOnlyWhileInUseOnTheirThread) {
  ASSERT_TRUE(install_parse_memory());
  ParseMemory memory;
  void* outside = std::malloc(64);
  EXPECT_EQ(ParseMemory::owner_of(outside), nullptr);
  std::free(outside);
  {
    ParseMemory::Use use(memory);
    for (std::size_t bytes : {std::size_t{1}, std::size_t{40}, std::size_t{1024}, std::size_t{1025}, std::size_t{3000},
                              std::size_t{200000}, std::size_t{256} << 10, (std::size_t{256} << 10) + 1,
                              std::size_t{3} << 20}) {
      SCOPED_TRACE(bytes);
      void* block = memory.allocate(bytes);
      ASSERT_NE(block, nullptr);
      EXPECT_EQ(ParseMemory::owner_of(block), &memory);
      EXPECT_GE(ParseMemory::block_size(block), bytes);
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % 16, 0u);
      std::memset(block, 0xab, bytes);
      memory.release(block);
      if (bytes < (std::size_t{1} << 20)) {
        EXPECT_EQ(memory.allocate(bytes), block);  // the freed block of its size
      }
    }
  }
  // Once no longer in use, a freed block stays where it is until the memory goes.
  void* kept = nullptr;
  {
    ParseMemory::Use use(memory);
    kept = memory.allocate(48);
  }
  memory.release(kept);
  ParseMemory::Use again(memory);
  EXPECT_NE(memory.allocate(48), kept);
}

// Blocks freed by a parse (its stack nodes, as many as the nesting is deep) make
// room for smaller ones (its tree's nodes): a free block of a larger small class
// is split, the rest a free block of its own, instead of more memory being
// taken. Split blocks still go back with their span once all of them are free.
TEST(ParseMemory, FreedBlocksAreSplitForSmallerOnes) {
  ASSERT_TRUE(install_parse_memory());
  constexpr std::size_t BLOCKS = 40000;  // 240 bytes each and their headers: several spans
  ParseMemory memory;
  ParseMemory::Use use(memory);
  std::vector<void*> large;
  for (std::size_t i = 0; i < BLOCKS; ++i) large.push_back(memory.allocate(240));
  void* last = memory.allocate(16);  // keeps the span blocks are carved from in use
  for (void* block : large) memory.release(block);
  const std::size_t held = memory.span_bytes();

  // Each freed block of 240 bytes holds two of 112: one, and the rest after its
  // header.
  std::vector<void*> small;
  for (std::size_t i = 0; i < 2 * BLOCKS; ++i) {
    void* block = memory.allocate(112);
    EXPECT_EQ(ParseMemory::block_size(block), 112u);
    std::memset(block, 0xab, 112);
    small.push_back(block);
  }
  EXPECT_EQ(memory.span_bytes(), held);

  for (void* block : small) memory.release(block);
  memory.trim();
  EXPECT_LE(memory.span_bytes(), std::size_t{2} << 20);  // the span of `last` alone
  memory.release(last);
}

// Free blocks of the classes above 1 KiB are never split: a small block is
// carved anew.
TEST(ParseMemory, LargerBlocksAreNotSplit) {
  ASSERT_TRUE(install_parse_memory());
  ParseMemory memory;
  ParseMemory::Use use(memory);
  for (std::size_t bytes : {std::size_t{3000}, std::size_t{200000}}) memory.release(memory.allocate(bytes));
  void* carved = memory.allocate(16);
  ASSERT_NE(carved, nullptr);
  EXPECT_EQ(ParseMemory::block_size(carved), 16u);
  std::memset(carved, 0xef, 16);
  memory.release(carved);
}

TEST(ParseMemory, EveryPageGoesBackWithTheMemory) {
  ASSERT_TRUE(install_parse_memory());
  constexpr std::size_t BYTES = std::size_t{96} << 20;
  const std::size_t before = resident_bytes();
  {
    ParseMemory memory;
    ParseMemory::Use use(memory);
    for (std::size_t done = 0; done < BYTES; done += 4096) std::memset(memory.allocate(4000), 1, 4000);
    EXPECT_GE(memory.span_bytes(), BYTES);
    if (RESIDENT_SIZE_TELLS) {
      EXPECT_GE(resident_bytes(), before + BYTES / 2);
    }
  }
  if (RESIDENT_SIZE_TELLS) {
    EXPECT_LT(resident_bytes(), before + BYTES / 4);
  }
}

// A Python module of `functions` functions in `classes` classes.
std::string python_source(int classes, int functions) {
  std::string text;
  for (int c = 0; c < classes; ++c) {
    text += "class Holder" + std::to_string(c) + ":\n";
    for (int f = 0; f < functions; ++f) {
      text += "    def method_" + std::to_string(f) + "(self, value):\n        return value + " + std::to_string(f) + "\n";
    }
    text += "\n";
  }
  return text;
}

std::vector<std::string> declarations(const ParseTree& tree, const std::string& source) {
  std::vector<std::string> found;
  for (const SyntaxSymbol& symbol : walk_declarations("python", tree.root_node(), source, "m.py", "hash")) {
    found.push_back(symbol.symbol + " " + symbol.qualified_name + " " + std::to_string(symbol.declaration.start_byte));
  }
  return found;
}

// A source large enough for memory of its own gives the declarations of the same
// source parsed in the C library's memory by a parser of the caller's; its tree
// stays valid in copies used on other threads after the pool and the first
// handle are gone, and its memory goes with the last copy.
TEST(ParseMemory, ALargeSourceParsedInItsOwnMemoryGivesTheSameTree) {
  const std::string large = python_source(80, 60);
  ASSERT_GT(large.size(), std::size_t{256} << 10);
  std::vector<std::string> expected;
  {
    ParserPool pool;
    const ParseTree small = pool.parse("python", "x = 1\n");
    TSParser* parser = ts_parser_new();
    ASSERT_TRUE(ts_parser_set_language(parser, small.language()));
    const ParseTree reference(ts_parser_parse_string(parser, nullptr, large.data(), static_cast<uint32_t>(large.size())));
    ts_parser_delete(parser);
    expected = declarations(reference, large);
  }
  ASSERT_EQ(expected.size(), 80u * 61u);

  const std::size_t before = resident_bytes();
  std::vector<ParseTree> copies;
  {
    ParserPool pool;
    ParseTree tree = pool.parse("python", large);
    EXPECT_NE(ParseMemory::owner_of(tree.get()), nullptr);
    EXPECT_EQ(ParseMemory::owner_of(pool.parse("python", "x = 1\n").get()), nullptr);
    EXPECT_EQ(declarations(tree, large), expected);
    for (int i = 0; i < 4; ++i) copies.push_back(tree);
  }
  std::vector<std::thread> threads;
  for (ParseTree& copy : copies) {
    threads.emplace_back([&large, &expected, copy = std::move(copy)]() mutable {
      EXPECT_EQ(declarations(copy, large), expected);
      ParseTree last = std::move(copy);
    });
  }
  for (std::thread& thread : threads) thread.join();
  copies.clear();
  if (RESIDENT_SIZE_TELLS) {
    EXPECT_LT(resident_bytes(), before + (std::size_t{8} << 20));
  }
}

// Large and small sources parsed at once on several threads, each with a pool
// of its own, their trees destroyed on the main thread.
TEST(ParseMemory, ParsesOnSeveralThreadsKeepTheirMemoryApart) {
  const std::string large = python_source(40, 80);
  const std::string small = python_source(2, 3);
  ASSERT_GT(large.size(), std::size_t{128} << 10);
  std::vector<std::string> expected_large;
  std::vector<std::string> expected_small;
  {
    ParserPool pool;
    expected_large = declarations(pool.parse("python", large), large);
    expected_small = declarations(pool.parse("python", small), small);
  }
  std::vector<std::vector<ParseTree>> trees(4);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < trees.size(); ++t) {
    threads.emplace_back([&, t] {
      ParserPool pool;
      for (int round = 0; round < 3; ++round) {
        trees[t].push_back(pool.parse("python", large));
        trees[t].push_back(pool.parse("python", small));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::vector<ParseTree>& made : trees) {
    for (std::size_t i = 0; i < made.size(); ++i) {
      EXPECT_EQ(declarations(made[i], i % 2 == 0 ? large : small), i % 2 == 0 ? expected_large : expected_small);
    }
  }
  trees.clear();
}

}  // namespace
}  // namespace kolvex::syntax
