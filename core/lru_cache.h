// A small least-recently-used map for process-wide caches.
//
// LruCache<V> maps text keys to values and keeps at most `capacity` entries,
// evicting the least recently used one. Each entry may also carry a charge (what
// it costs to keep, in any unit, such as bytes; 0 by default): the entries kept
// are then also bounded by the sum of their charges, `charge_limit`, and an
// entry charged more than the limit alone is never stored. find() promotes the
// entry it returns; store() inserts or replaces an entry as the most recently
// used; erase() and erase_if() drop entries. Every call is one short critical
// section of map work: callers compute a value outside the cache (never holding
// its lock) and store it afterwards, so two callers that miss at once both
// compute and the later store wins. Values that leave the cache are destroyed
// after its lock is released.
//
// Thread-safety: every member function may be called from any thread.
#pragma once

#include <cstddef>
#include <iterator>
#include <limits>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kolvex/core/thread_annotations.h"

namespace kolvex::core {

template <typename V>
class LruCache {
 public:
  explicit LruCache(std::size_t capacity, std::size_t charge_limit = std::numeric_limits<std::size_t>::max())
      : capacity_(capacity < 1 ? 1 : capacity), charge_limit_(charge_limit) {}
  LruCache(const LruCache&) = delete;
  LruCache& operator=(const LruCache&) = delete;

  std::optional<V> find(const std::string& key) {
    MutexLock lock(mutex_);
    auto found = index_.find(key);
    if (found == index_.end()) return std::nullopt;
    entries_.splice(entries_.end(), entries_, found->second);
    return found->second->value;
  }

  // Stores `value` under `key` as the most recently used entry, then evicts the
  // least recently used entries until both bounds hold. False, changing nothing,
  // when `charge` alone is over the charge limit.
  bool store(const std::string& key, V value, std::size_t charge = 0) {
    if (charge > charge_limit_) return false;
    std::vector<V> dropped;
    MutexLock lock(mutex_);
    auto found = index_.find(key);
    if (found != index_.end()) {
      charged_ -= found->second->charge;
      dropped.push_back(std::exchange(found->second->value, std::move(value)));
      found->second->charge = charge;
      entries_.splice(entries_.end(), entries_, found->second);
    } else {
      entries_.push_back(Entry{key, std::move(value), charge});
      index_.emplace(key, std::prev(entries_.end()));
    }
    charged_ += charge;
    // The entry just stored is the newest and within the limit alone: it stays.
    while (entries_.size() > capacity_ || charged_ > charge_limit_) drop(entries_.begin(), dropped);
    return true;
  }

  // Removes the entry of `key`, if there is one.
  void erase(const std::string& key) {
    std::vector<V> dropped;
    MutexLock lock(mutex_);
    auto found = index_.find(key);
    if (found != index_.end()) drop(found->second, dropped);
  }

  // Removes every entry whose value satisfies `pred`. `pred` runs under the
  // cache's lock: it must be short and must not call the cache.
  template <typename Pred>
  void erase_if(Pred pred) {
    std::vector<V> dropped;
    MutexLock lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      auto next = std::next(it);
      if (pred(std::as_const(it->value))) drop(it, dropped);
      it = next;
    }
  }

  // The values held, least recently used first, so that a caller can examine
  // them without holding the cache's lock.
  std::vector<V> values() {
    MutexLock lock(mutex_);
    std::vector<V> held;
    held.reserve(entries_.size());
    for (const Entry& entry : entries_) held.push_back(entry.value);
    return held;
  }

  // The keys held, least recently used first.
  std::vector<std::string> keys() {
    MutexLock lock(mutex_);
    std::vector<std::string> held;
    held.reserve(entries_.size());
    for (const Entry& entry : entries_) held.push_back(entry.key);
    return held;
  }

  std::size_t size() {
    MutexLock lock(mutex_);
    return entries_.size();
  }

  // The sum of the charges of the entries held.
  std::size_t charge() {
    MutexLock lock(mutex_);
    return charged_;
  }

 private:
  struct Entry {
    std::string key;
    V value;
    std::size_t charge;
  };
  using Entries = std::list<Entry>;

  // Removes `entry`, moving its value to `dropped`, which the caller declares
  // before its lock so that the value outlives the critical section.
  void drop(typename Entries::iterator entry, std::vector<V>& dropped) KOLVEX_REQUIRES(mutex_) {
    dropped.push_back(std::move(entry->value));
    charged_ -= entry->charge;
    index_.erase(entry->key);
    entries_.erase(entry);
  }

  const std::size_t capacity_;
  const std::size_t charge_limit_;
  Mutex mutex_;
  Entries entries_ KOLVEX_GUARDED_BY(mutex_);
  std::unordered_map<std::string, typename Entries::iterator> index_ KOLVEX_GUARDED_BY(mutex_);
  std::size_t charged_ KOLVEX_GUARDED_BY(mutex_) = 0;
};

}  // namespace kolvex::core
