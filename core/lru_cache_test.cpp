// The least-recently-used cache: bounds by entries and by charges, promotion
// on a hit, replacement, removal, and values released outside the lock.
#include "kolvex/core/lru_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kolvex::core {
namespace {

TEST(LruCache, KeepsTheMostRecentlyUsedWithinItsBound) {
  LruCache<int> cache(3);
  for (int i = 1; i <= 3; ++i) cache.store("k" + std::to_string(i), i);
  EXPECT_EQ(cache.find("k1"), 1);  // a hit promotes k1: k2 is now the oldest
  cache.store("k4", 4);
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_FALSE(cache.find("k2"));
  EXPECT_EQ(cache.find("k1"), 1);
  EXPECT_EQ(cache.find("k3"), 3);
  EXPECT_EQ(cache.find("k4"), 4);
}

TEST(LruCache, StoringAgainReplacesAndPromotes) {
  LruCache<std::string> cache(2);
  cache.store("a", "first");
  cache.store("b", "b");
  cache.store("a", "second");
  cache.store("c", "c");  // evicts b, the oldest after a was stored again
  EXPECT_EQ(cache.find("a"), "second");
  EXPECT_FALSE(cache.find("b"));
  EXPECT_EQ(cache.size(), 2u);
}

TEST(LruCache, ErasingDropsOneEntryAndKeysListTheRestOldestFirst) {
  LruCache<int> cache(4);
  for (const char* key : {"a", "b", "c"}) cache.store(key, 1);
  cache.find("a");
  EXPECT_EQ(cache.keys(), (std::vector<std::string>{"b", "c", "a"}));
  cache.erase("c");
  cache.erase("missing");
  EXPECT_EQ(cache.keys(), (std::vector<std::string>{"b", "a"}));
  EXPECT_FALSE(cache.find("c"));
  cache.store("c", 3);  // stored again as the newest
  EXPECT_EQ(cache.keys(), (std::vector<std::string>{"b", "a", "c"}));
}

TEST(LruCache, ABoundBelowOneKeepsOneEntry) {
  LruCache<int> cache(0);
  cache.store("a", 1);
  cache.store("b", 2);
  EXPECT_FALSE(cache.find("a"));
  EXPECT_EQ(cache.find("b"), 2);
}

TEST(LruCache, ChargesBoundTheEntriesKeptAndAnEntryOverTheLimitAloneIsNotStored) {
  LruCache<int> cache(10, 100);
  EXPECT_TRUE(cache.store("a", 1, 40));
  EXPECT_TRUE(cache.store("b", 2, 40));
  EXPECT_EQ(cache.charge(), 80u);
  cache.find("a");                        // b is now the oldest
  EXPECT_TRUE(cache.store("c", 3, 30));  // 110 is over the limit: b goes
  EXPECT_EQ(cache.keys(), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(cache.charge(), 70u);
  EXPECT_FALSE(cache.store("d", 4, 101));
  EXPECT_EQ(cache.keys(), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(cache.charge(), 70u);
  EXPECT_TRUE(cache.store("a", 5, 100));  // a replaced at the whole limit: c goes, a stays
  EXPECT_EQ(cache.keys(), std::vector<std::string>{"a"});
  EXPECT_EQ(cache.find("a"), 5);
  EXPECT_EQ(cache.charge(), 100u);
  cache.erase("a");
  EXPECT_EQ(cache.charge(), 0u);
  EXPECT_EQ(cache.size(), 0u);
}

TEST(LruCache, EraseIfDropsTheEntriesWhoseValuesMatch) {
  LruCache<int> cache(10, 100);
  for (int i = 1; i <= 6; ++i) cache.store("k" + std::to_string(i), i, 10);
  cache.erase_if([](int value) { return value % 2 == 0; });
  EXPECT_EQ(cache.keys(), (std::vector<std::string>{"k1", "k3", "k5"}));
  EXPECT_EQ(cache.values(), (std::vector<int>{1, 3, 5}));
  EXPECT_EQ(cache.charge(), 30u);
}

// A value whose destruction asks the cache, from another thread, for its size:
// answered at once when the value is destroyed outside the cache's lock, only
// after the destructor has given up waiting when destroyed under it.
struct Probe {
  Probe(LruCache<std::shared_ptr<Probe>>* cache, std::vector<std::thread>* askers, std::atomic<int>* answered_at_once)
      : cache(cache), askers(askers), answered_at_once(answered_at_once) {}
  LruCache<std::shared_ptr<Probe>>* cache;
  std::vector<std::thread>* askers;
  std::atomic<int>* answered_at_once;
  ~Probe() {
    auto answered = std::make_shared<std::atomic<bool>>(false);
    askers->emplace_back([cache = cache, answered] {
      (void)cache->size();
      answered->store(true);
    });
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!answered->load() && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    if (answered->load()) answered_at_once->fetch_add(1);
  }
};

TEST(LruCache, ValuesThatLeaveTheCacheAreDestroyedOutsideItsLock) {
  LruCache<std::shared_ptr<Probe>> cache(1);
  std::vector<std::thread> askers;
  std::atomic<int> answered_at_once{0};
  auto probe = [&] { return std::make_shared<Probe>(&cache, &askers, &answered_at_once); };
  cache.store("a", probe());
  cache.store("a", probe());  // replaced
  cache.store("b", probe());  // evicted: a
  cache.store("c", probe());
  cache.erase("c");
  cache.store("d", probe());
  cache.erase_if([](const std::shared_ptr<Probe>&) { return true; });
  for (std::thread& asker : askers) asker.join();
  EXPECT_EQ(askers.size(), 5u);
  EXPECT_EQ(answered_at_once.load(), 5);
}

}  // namespace
}  // namespace kolvex::core
