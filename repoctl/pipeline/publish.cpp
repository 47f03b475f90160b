/*
 * Places a snapshot database in a slug's directory under its versioned name, beside a JSON
 * metadata sibling, then makes it live. publish_atomically writes a pointer file under a temporary
 * name and renames it over the pointer, and that rename is the moment readers switch. So the
 * database and its metadata must be complete before the swap, and superseded databases are retired
 * only afterwards. Retiring never touches `keep` or the database the pointer names;
 * read_pointer_name reads that name back. discard_unpublished_snapshot removes the files of a
 * version whose swap never happened.
 */
#include "kolvex/repoctl/pipeline/publish.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "kolvex/core/fs.h"
#include "kolvex/core/json.h"
#include "kolvex/core/sqlite.h"
#include "kolvex/core/text.h"
#include "kolvex/platform/config.h"
#include "kolvex/platform/snapshot_layout.h"

namespace kolvex::pipeline {
namespace {

// Deletes a file; a missing one is no error.
void unlink_if_exists(const std::filesystem::path& path) {
  // ENOENT is tolerated, so a file already gone does not stop a retire pass; any other failure
  // throws with the path.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw core::os_error(errno, path);
}

// Deletes a file on a path that already failed; the first failure is the one reported.
void remove_quietly(const std::filesystem::path& path) noexcept { ::unlink(path.c_str()); }

// Moves the file at `path` into the directory `below` the data directory
// `data_dir` (made when missing) and adds its new path to `moved`; false, with
// nothing moved, when that cannot be done or a component of `below` is a
// symbolic link (what it leads to is not kolvex's).
bool move_aside(const std::filesystem::path& path, const std::filesystem::path& data_dir,
                const std::filesystem::path& below, std::vector<std::filesystem::path>& moved) {
  // Errors come back through `error` instead of throwing, so the caller can fall back to deleting
  // the file.
  std::error_code error;
  std::filesystem::create_directories(data_dir / below, error);
  if (error) return false;
  // An empty descriptor, including one refused because of a symbolic link, ends the move with
  // nothing moved.
  const core::UniqueFd directory = core::open_directory_below(data_dir, below);
  if (!directory) return false;
  // The target is resolved through the opened directory's descriptor, not by path. A rename across
  // file systems fails here, and the caller then unlinks the file instead.
  if (::renameat(AT_FDCWD, path.c_str(), directory.get(), path.filename().c_str()) != 0) return false;
  moved.push_back(data_dir / below / path.filename());
  return true;
}

}  // namespace

std::string metadata_json(const SnapshotMetadata& metadata) {
  core::Json object = core::Json::object();
  object["project"] = metadata.project;
  object["repo"] = metadata.repo;
  object["branch"] = metadata.branch;
  object["commit_sha"] = metadata.commit_sha;
  object["published_at"] = metadata.published_at;
  object["generation"] = metadata.generation;
  object["source_hash"] = metadata.source_hash;
  return core::dump_json(object);
}

void copy_snapshot_database(const std::filesystem::path& source, const std::filesystem::path& target_dir,
                            std::string_view versioned_name) {
  // The copy first lands under the temporary copy name and reaches the versioned name only when it
  // is complete. An interrupted copy therefore leaves the temporary name that the leftovers sweep
  // removes.
  core::copy_file_synced(source, target_dir / platform::temporary_copy_name(versioned_name),
                         target_dir / versioned_name);
}

void move_snapshot_database(const std::filesystem::path& source, const std::filesystem::path& target_dir,
                            std::string_view versioned_name) {
  // Syncing before the rename makes the data durable under the new name.
  core::fsync_file(source);
  const std::filesystem::path target = target_dir / versioned_name;
  if (::rename(source.c_str(), target.c_str()) == 0) return;
  // EXDEV means the source is on another file system, so the file is copied instead; the source
  // then stays in place.
  if (errno != EXDEV) throw core::os_error(errno, target);
  copy_snapshot_database(source, target_dir, versioned_name);
}

void write_metadata_sibling(const std::filesystem::path& target_dir, std::string_view versioned_name,
                            const SnapshotMetadata& metadata) {
  std::filesystem::path target = target_dir / platform::metadata_name(versioned_name);
  try {
    core::write_file_synced(target, metadata_json(metadata));
  } catch (...) {
    // A half-written sibling is removed and the original exception rethrown.
    remove_quietly(target);
    throw;
  }
}

std::optional<std::string> read_pointer_name(const std::filesystem::path& target_dir) {
  std::string content;
  try {
    content = core::read_file(target_dir / platform::POINTER_NAME);
  } catch (const core::OsError&) {
    // A missing or unreadable pointer counts as nothing published; only OsError is caught.
    return std::nullopt;
  }
  if (!core::is_valid_utf8(content)) return std::nullopt;
  std::string name(core::strip(content));
  // Surrounding whitespace is stripped, and the rest must pass is_bare_file_name, or no name is
  // returned.
  if (!platform::is_bare_file_name(name)) return std::nullopt;
  return name;
}

bool index_has_navigation_data(core::Connection& conn) {
  std::optional<std::int64_t> chunks = conn.query_int("SELECT COUNT(*) FROM chunks");
  std::optional<std::int64_t> mentions = conn.query_int("SELECT COUNT(*) FROM mentions");
  // A null count counts as zero, so both tables need at least one row.
  return chunks.value_or(0) > 0 && mentions.value_or(0) > 0;
}

namespace detail {

std::string directory_in_place_message(std::string_view action, const std::filesystem::path& path) {
  return "cannot " + std::string(action) + " " + path.string() +
         ": it is a directory — move it aside, then run the command again";
}

void publish_atomically(const std::filesystem::path& target_dir, std::string_view versioned_name,
                        const std::function<void()>& on_live) {
  std::filesystem::path pointer = target_dir / platform::POINTER_NAME;
  // The pid suffix keeps processes from sharing a temporary; this prefix is what the leftovers
  // sweep removes.
  std::filesystem::path temporary = target_dir / (std::string(platform::TEMP_POINTER_PREFIX) + std::to_string(::getpid()));
  try {
    core::write_file_synced(temporary, versioned_name);
    if (::rename(temporary.c_str(), pointer.c_str()) != 0) {
      const int error = errno;
      // A directory in the pointer's place gets a message telling the user to move it aside.
      if (error == EISDIR) throw core::OsError(directory_in_place_message("replace the pointer", pointer), error);
      throw core::os_error(error, pointer);
    }
  } catch (...) {
    // Any failure before the swap removes the temporary and leaves the old pointer in effect.
    remove_quietly(temporary);
    throw;
  }
  // The rename is the moment of publication: whatever fails after it fails a
  // run whose snapshot readers already see.
  if (on_live) on_live();
  // The directory is synced after on_live, so a failure here fails a run whose snapshot is already
  // visible.
  core::fsync_directory(target_dir);
}

// If the pointer already named this file, removing it would leave a pointer to a missing database,
// which open_previous_snapshot treats as nothing published.
void discard_unpublished_snapshot(const std::filesystem::path& target_dir, std::string_view versioned_name) noexcept {
  remove_quietly(target_dir / platform::temporary_copy_name(versioned_name));
  remove_quietly(target_dir / versioned_name);
  remove_quietly(target_dir / platform::metadata_name(versioned_name));
}

std::filesystem::path retired_dir(std::string_view slug, const std::optional<std::filesystem::path>& root) {
  return platform::data_dir(root) / retired_dir_in_data_dir(slug);
}

// Relative, so it can be opened with open_directory_below from the data directory without
// following links.
std::filesystem::path retired_dir_in_data_dir(std::string_view slug) {
  return std::filesystem::path(".retired") / std::string(slug);
}

std::vector<std::filesystem::path> retire_superseded_snapshots(std::string_view slug,
                                                               const std::optional<std::filesystem::path>& root,
                                                               std::string_view keep,
                                                               std::vector<std::filesystem::path>* set_aside) {
  std::filesystem::path directory = platform::index_dir(slug, root);
  if (!std::filesystem::is_directory(directory)) return {};
  // The pointer may name another database than `keep` (a run that failed after
  // its swap, or a concurrent one): the live database is never deleted.
  std::optional<std::string> live = read_pointer_name(directory);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    std::string name = entry.path().filename().string();
    if (platform::is_snapshot_database_name(name)) names.push_back(std::move(name));
  }
  // Sorting gives the returned list a fixed order.
  std::sort(names.begin(), names.end());
  std::vector<std::filesystem::path> deleted;
  for (const std::string& name : names) {
    // Example: with databases A, B and C, keep C and a pointer naming B, only A is retired. An
    // absent pointer matches no name.
    if (name == keep || name == live) continue;
    std::filesystem::path path = directory / name;
    // The database is moved aside only when `set_aside` is given and the move succeeds; otherwise
    // it is unlinked. Its metadata is always unlinked, and the original path is reported either
    // way.
    const bool moved =
        set_aside != nullptr && move_aside(path, platform::data_dir(root), retired_dir_in_data_dir(slug), *set_aside);
    if (!moved) unlink_if_exists(path);
    unlink_if_exists(directory / platform::metadata_name(name));
    deleted.push_back(std::move(path));
  }
  return deleted;
}

}  // namespace detail
}  // namespace kolvex::pipeline
