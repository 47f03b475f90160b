/*
 * Lower-cases the keys of a platform::name_map into one merged, insertion-ordered list with a hash
 * index from key to list position, and hands such maps out through a process-wide cache. lower_map
 * reads the main database's file path first: an empty path always builds a fresh map, and any
 * other path is looked up, or built and then stored. A build that throws never reaches the store,
 * so a failed build leaves nothing in the cache.
 */
#include "kolvex/defmatch/lower_map.h"

#include <optional>
#include <utility>

#include "kolvex/core/lru_cache.h"
#include "kolvex/core/sqlite.h"
#include "kolvex/core/text.h"

namespace kolvex::defmatch::detail {
namespace {

using MapPtr = std::shared_ptr<const LowerNameMap>;

// Database path to lower-cased map, the most recently used kept.
core::LruCache<MapPtr>& lower_maps() {
  // A function-local static, so it is constructed once, on the first call from any thread, and
  // shared by every later call.
  static core::LruCache<MapPtr> cache(LOWER_MAP_CACHE_MAX_SIZE);
  return cache;
}

}  // namespace

LowerNameMap::LowerNameMap(const platform::NameMap& names) {
  for (const auto& [name, candidates] : names) {
    // try_emplace keeps the position of the first spelling seen, so "ReadFile" and then "readfile"
    // both land in the entry at index 0, and the second spelling's candidates are appended to it.
    auto [slot, inserted] = index_.try_emplace(core::unicode_lower(name), entries_.size());
    if (inserted) entries_.emplace_back(slot->first, std::vector<platform::Candidate>{});
    auto& merged = entries_[slot->second].second;
    merged.insert(merged.end(), candidates.begin(), candidates.end());
  }
}

const std::vector<platform::Candidate>* LowerNameMap::find(std::string_view lower_name) const {
  // index_ is keyed by std::string without heterogeneous lookup, so the view is copied into a
  // string for each look-up.
  auto it = index_.find(std::string(lower_name));
  return it == index_.end() ? nullptr : &entries_[it->second].second;
}

std::string db_path(core::Connection& connection) {
  auto statement = connection.prepare("PRAGMA database_list");
  // No row at all also gives "", which falls into the uncached path of lower_map.
  if (!statement.step()) return "";
  return statement.column_opt_text(2).value_or("");
}

std::shared_ptr<const LowerNameMap> build_lower_map(core::Connection& connection) {
  return std::make_shared<const LowerNameMap>(platform::name_map(connection));
}

std::shared_ptr<const LowerNameMap> lower_map(core::Connection& connection) {
  const std::string path = db_path(connection);
  if (path.empty()) return build_lower_map(connection);
  if (std::optional<MapPtr> cached = lower_maps().find(path)) return *cached;
  MapPtr built = build_lower_map(connection);
  lower_maps().store(path, built);
  return built;
}

}  // namespace kolvex::defmatch::detail
