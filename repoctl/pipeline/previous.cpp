#include "kolvex/repoctl/pipeline/previous.h"

#include <system_error>

#include "kolvex/core/text.h"
#include "kolvex/declstore/schema.h"
#include "kolvex/platform/config.h"
#include "kolvex/platform/registry.h"
#include "kolvex/repoctl/pipeline/errors.h"
#include "kolvex/repoctl/pipeline/publish.h"
#include "kolvex/repoctl/pipeline/runner.h"

namespace kolvex::pipeline::detail {

std::filesystem::path canonical_text_form(const std::filesystem::path& path) {
  std::filesystem::path normal = path.lexically_normal();
  // "/repo/" and "/repo/." name the same directory as "/repo".
  while (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  return normal;
}

std::filesystem::path canonical_repo_path(const std::filesystem::path& path) {
  return canonical_text_form(std::filesystem::weakly_canonical(std::filesystem::absolute(path)));
}

std::optional<PreviousSnapshot> open_previous_snapshot(std::string_view slug,
                                                       const std::optional<std::filesystem::path>& root) {
  std::filesystem::path directory = platform::index_dir(slug, root);
  std::optional<std::string> name = read_pointer_name(directory);
  if (!name) return std::nullopt;
  std::filesystem::path database = directory / *name;
  std::error_code error;
  if (!std::filesystem::is_regular_file(database, error)) return std::nullopt;
  try {
    core::Connection connection = core::Connection::open(database, {.read_only = true});
    // Touch the schema and the table the build reads: a file that is not a
    // database, or a damaged one, fails here rather than in the middle of the build.
    if (declstore::has_syntax_tables(connection)) connection.query_int("SELECT COUNT(*) FROM syntax_files");
    return PreviousSnapshot{database, connection};
  } catch (const core::SqliteError&) {
    return std::nullopt;
  }
}

namespace {

// True when `stored`, another row's path, names the repository at `repo_path`
// (canonical), whose last component lower-cased is `lower_name`. Rows are
// canonical as they were registered, so equal text is the common match. The
// stored path is looked up on disk only when its last component is the
// repository's name ignoring case: resolved, it catches a parent directory that
// became a symbolic link; by device and inode, a bind mount and another
// spelling on a file system that ignores case. Rows of other names are never
// touched, so that a directory of theirs that stopped answering (a dead network
// or FUSE mount) holds up no run.
bool names_repository(const std::string& stored, const std::filesystem::path& repo_path,
                      const std::string& lower_name) {
  const std::filesystem::path text = canonical_text_form(stored);
  if (text == repo_path) return true;
  if (core::unicode_lower(text.filename().string()) != lower_name) return false;
  std::filesystem::path resolved;
  try {
    resolved = canonical_repo_path(text);
  } catch (const std::filesystem::filesystem_error&) {
    return false;  // a loop of links, for instance: no directory to compare
  }
  if (resolved == repo_path) return true;
  std::error_code error;
  return std::filesystem::equivalent(resolved, repo_path, error) && !error;
}

}  // namespace

void reject_duplicate_slug_for_path(platform::Registry& registry, std::string_view slug,
                                    const std::filesystem::path& repo_path) {
  const std::string lower_name = core::unicode_lower(repo_path.filename().string());
  for (const platform::RegisteredRepo& row : registry.list()) {
    if (row.slug == slug) continue;
    if (!names_repository(row.path, repo_path, lower_name)) continue;
    throw IndexingError(repo_path.string() + " is already indexed as " + core::quote(row.slug) +
                        ". One slug per repo — run `kolvex forget " + row.slug +
                        "` first, or reindex that slug instead.");
  }
}

void reject_slug_of_another_repository(platform::Registry& registry, std::string_view slug,
                                       const std::filesystem::path& repo_path) {
  const std::optional<platform::RegisteredRepo> row = registry.get(slug);
  if (!row) return;
  // Only a path other than this one is looked at on disk.
  if (canonical_text_form(row->path) == repo_path) return;
  std::filesystem::path stored;
  try {
    stored = canonical_repo_path(row->path);
  } catch (const std::filesystem::filesystem_error&) {
    return;  // a path that cannot be resolved is no repository to protect
  }
  if (stored == repo_path) return;
  std::error_code error;
  // Gone, or the same directory under another name (a bind mount): the
  // repository moved, or this is it.
  if (!std::filesystem::is_directory(stored, error)) return;
  if (std::filesystem::equivalent(stored, repo_path, error) || error) return;
  if (!is_git_work_tree(stored)) return;
  throw IndexingError(repo_path.string() + " cannot be indexed as " + core::quote(slug) +
                      ": the slug belongs to another repository, " + row->path +
                      ". Give this one its own slug with --slug, or run `kolvex forget " + std::string(slug) +
                      "` first.");
}

}  // namespace kolvex::pipeline::detail
