// Two read-only looks at what is already stored, made by an index run: the live
// snapshot of the slug (offered to the syntax build for reuse) and the one-slug-
// per-path rule.
//
// Runs on the caller's thread; no locks.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "kolvex/core/sqlite.h"

namespace kolvex::platform {
class Registry;
}

namespace kolvex::pipeline::detail {

// Absolute, every symbolic link followed, "." and ".." removed, no trailing
// separator; the path does not have to exist.
std::filesystem::path canonical_repo_path(const std::filesystem::path& path);
// The lexically normal form of a path without a trailing separator.
std::filesystem::path canonical_text_form(const std::filesystem::path& path);

// The live snapshot of a slug, opened read-only.
struct PreviousSnapshot {
  std::filesystem::path database;  // the file the pointer names
  core::Connection connection;
};

// The database the slug's pointer names, or none when nothing usable is
// published: no pointer, a pointer that is not a bare file name of its directory,
// a named file that is missing, or a database that cannot be opened and read (a
// corrupt previous snapshot only disables reuse). Damage found only later, while
// the build reads the snapshot's rows, is the build's PreviousSnapshotError.
std::optional<PreviousSnapshot> open_previous_snapshot(std::string_view slug,
                                                       const std::optional<std::filesystem::path>& root);

// Throws IndexingError when another slug of the registry holds `repo_path` (the
// canonical path). The stored paths, canonical when registered, are compared as
// text; only those whose last component is the repository's name, compared
// without regard to case, are also looked up on disk and compared as
// directories (a parent directory that became a symbolic link, a bind mount,
// another spelling on a file system that ignores case). Other repositories'
// paths are never touched; a dead mount under one of the same name delays the
// run (the last resort still ends it on a signal).
void reject_duplicate_slug_for_path(platform::Registry& registry, std::string_view slug,
                                    const std::filesystem::path& repo_path);

// Throws IndexingError when the row of `slug` names another repository that
// still exists: its path, resolved, is not `repo_path` (the canonical path) nor
// the same directory, and it is still a git working tree. A repository that
// moved (its old path gone, or no work tree any more) keeps its slug. The stored
// path is resolved only when its text is not `repo_path`; a dead mount there
// delays the run (the last resort still ends it on a signal).
void reject_slug_of_another_repository(platform::Registry& registry, std::string_view slug,
                                       const std::filesystem::path& repo_path);

}  // namespace kolvex::pipeline::detail
