#include "kolvex/snapmount/connection_cache.h"

#include <algorithm>
#include <exception>
#include <system_error>
#include <tuple>
#include <vector>

#include "kolvex/snapmount/testing_state.h"

namespace kolvex::snapmount {

namespace fs = std::filesystem;

namespace {

// The most times one lookup reads the pointer. Each time after the first
// follows a publication that retired the version read the time before, which
// a run does once per index; the last time answers as if no run had raced it.
constexpr int LOOKUP_ROUNDS = 8;

// Whether anything is at `path` (symbolic links followed); a failing test is
// taken as nothing.
bool anything_at(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error);
}

}  // namespace

IndexConnectionCache::IndexConnectionCache(fs::path filestore_root, int max_size)
    : filestore_root_(std::move(filestore_root)), max_size_(std::max(max_size, 1)) {}

SnapshotConnection IndexConnectionCache::get_connection(std::string_view project, std::string_view repo,
                                                        std::string_view branch) {
  for (int round = 1;; ++round) {
    if (std::optional<SnapshotConnection> served = look_up(project, repo, branch, round < LOOKUP_ROUNDS)) {
      return std::move(*served);
    }
  }
}

std::optional<SnapshotConnection> IndexConnectionCache::look_up(std::string_view project, std::string_view repo,
                                                                std::string_view branch, bool may_look_again) {
  // The pointer is read on every call and outside the lock: a switch is seen
  // at once, and a slow file system delays no other caller.
  const Key coordinates{std::string(project), std::string(repo), std::string(branch), ""};
  std::string pointer;
  try {
    pointer = read_pointer(filestore_root_, project, repo, branch);
  } catch (const IndexNotFoundError&) {
    release(coordinates);
    throw;
  }
  testing_state::reached(testing::LookupStep::pointer_read, pointer);
  const Key key{std::string(project), std::string(repo), std::string(branch), pointer};
  const fs::path database = detail::snapshot_dir(filestore_root_, project, repo, branch) / pointer;
  // A run retires the version before its own right after the pointer swap, so
  // the version this lookup read may be gone by now. It went because a
  // publication replaced it when its database is no longer there and the
  // pointer names another version: the lookup then starts over.
  auto replaced_and_gone = [&] {
    return may_look_again && !anything_at(database) && names_another_version(project, repo, branch, pointer);
  };
  auto missing_file = [&] {
    release(coordinates);
    return IndexNotFoundError("pointer for " + detail::coordinates_text(project, repo, branch) +
                              " references missing file " + database.string());
  };

  std::optional<core::Connection> hit;
  std::optional<IndexMetadata> metadata;
  {
    core::MutexLock guard(lock_);
    auto found = index_.find(key);
    if (found != index_.end()) {
      entries_.splice(entries_.end(), entries_, found->second);
      hit = found->second->second;
      metadata = read_metadata(filestore_root_, project, repo, branch, pointer);
    }
  }
  if (hit) {
    // The connection reads its file even once it is deleted; only the
    // metadata may have gone with a retirement.
    if (!metadata && replaced_and_gone()) return std::nullopt;
    return SnapshotConnection{std::move(*hit), std::move(metadata)};
  }

  if (!anything_at(database)) {
    if (replaced_and_gone()) return std::nullopt;
    throw missing_file();
  }
  testing_state::reached(testing::LookupStep::existence_tested, pointer);
  core::Connection connection;
  try {
    // SQLite opens the file here, not at the first statement: once this
    // returns, a retirement no longer takes the database from the connection.
    connection = core::Connection::open(database, {.read_only = true, .immutable = true});
  } catch (const core::SqliteError&) {
    // A file that is still there failed to open for a reason of its own.
    if (anything_at(database)) throw;
    if (replaced_and_gone()) return std::nullopt;
    throw missing_file();
  }
  testing_state::reached(testing::LookupStep::database_opened, pointer);
  {
    // Declared before the lock, so the cache's copies of superseded versions
    // are released (and closed, when no caller holds them) after it.
    std::vector<core::Connection> superseded;
    core::MutexLock guard(lock_);
    insert_locked(key, connection, superseded);
  }
  metadata = read_metadata(filestore_root_, project, repo, branch, pointer);
  // A lookup that saw a newer pointer, or none, may have let go of the
  // coordinates' entries between this call's pointer read and its insertion.
  // The pointer read once more after the insertion settles it: when it no
  // longer names this version, the entry just made leaves the cache again
  // (the connection stays with this caller). A failure of that read other
  // than "nothing published" leaves the entry to the next lookup.
  std::optional<std::string> current;
  try {
    current = read_pointer(filestore_root_, project, repo, branch);
  } catch (const IndexNotFoundError&) {
  } catch (const core::Error&) {
    current = pointer;
  }
  if (current != pointer) release(key);
  // The metadata went with a retirement that followed the open.
  if (!metadata && may_look_again && current && *current != pointer && !anything_at(database)) return std::nullopt;
  return SnapshotConnection{std::move(connection), std::move(metadata)};
}

bool IndexConnectionCache::names_another_version(std::string_view project, std::string_view repo,
                                                 std::string_view branch, std::string_view pointer) const {
  try {
    return read_pointer(filestore_root_, project, repo, branch) != pointer;
  } catch (const core::Error&) {
    // Nothing published, or a pointer that cannot be read: no version to turn to.
    return false;
  }
}

void IndexConnectionCache::release(const Key& key) {
  // Declared before the lock, so the cache's copies are released (and closed,
  // when no caller holds them) after it.
  std::vector<core::Connection> released;
  core::MutexLock guard(lock_);
  take_locked(key, released);
}

void IndexConnectionCache::take_locked(const Key& key, std::vector<core::Connection>& taken) {
  const bool whole_coordinates = std::get<3>(key).empty();
  auto same_coordinates = [&key](const Key& other) {
    return std::get<0>(other) == std::get<0>(key) && std::get<1>(other) == std::get<1>(key) &&
           std::get<2>(other) == std::get<2>(key);
  };
  auto entry = whole_coordinates ? index_.lower_bound(key) : index_.find(key);
  while (entry != index_.end() && same_coordinates(entry->first) &&
         (whole_coordinates || entry->first == key)) {
    taken.push_back(std::move(entry->second->second));
    entries_.erase(entry->second);
    entry = index_.erase(entry);
  }
}

void IndexConnectionCache::insert_locked(const Key& key, const core::Connection& connection,
                                         std::vector<core::Connection>& superseded) {
  // Every other entry of the coordinates: the same version opened meanwhile by
  // another caller, whose connection stays with that caller, and versions the
  // pointer no longer names, which no later call looks up. None is closed here:
  // a caller may still be reading through it; each closes with its last holder.
  take_locked(Key{std::get<0>(key), std::get<1>(key), std::get<2>(key), ""}, superseded);
  entries_.emplace_back(key, connection);
  index_[key] = std::prev(entries_.end());
  while (entries_.size() > static_cast<std::size_t>(max_size_)) {
    core::Connection evicted = std::move(entries_.front().second);
    index_.erase(entries_.front().first);
    entries_.pop_front();
    evicted.close();
  }
}

void IndexConnectionCache::close_all() {
  core::MutexLock guard(lock_);
  std::exception_ptr first_failure;
  for (auto entry = entries_.begin(); entry != entries_.end();) {
    try {
      entry->second.close();
    } catch (const std::exception&) {
      if (!first_failure) first_failure = std::current_exception();
      ++entry;
      continue;
    }
    index_.erase(entry->first);
    entry = entries_.erase(entry);
  }
  if (first_failure) std::rethrow_exception(first_failure);
}

std::size_t IndexConnectionCache::size() const {
  core::MutexLock guard(lock_);
  return entries_.size();
}

}  // namespace kolvex::snapmount
