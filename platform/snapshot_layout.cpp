/*
 * Builds snapshot directory paths and file names, and tests names against the snapshot naming
 * rules. metadata_name and temporary_copy_name share database_stem, so both sibling names derive
 * from a database name the same way.
 */
#include "kolvex/platform/snapshot_layout.h"

namespace kolvex::platform {
namespace {

// The name without one trailing ".db".
std::string_view database_stem(std::string_view name) noexcept {
  // Removes at most one suffix, case-sensitively: "index-c.db.db" gives "index-c.db", while
  // "index-abc-0123.DB" and "current" stay whole.
  if (name.ends_with(DATABASE_SUFFIX)) name.remove_suffix(DATABASE_SUFFIX.size());
  return name;
}

}  // namespace

std::filesystem::path snapshot_dir(const std::filesystem::path& data_dir, std::string_view project,
                                   std::string_view repo, std::string_view branch) {
  return data_dir / SNAPSHOTS_DIR / std::filesystem::path(project) / std::filesystem::path(repo) /
         std::filesystem::path(branch);
}

std::string versioned_snapshot_name(std::string_view commit, std::string_view generation) {
  std::string name(SNAPSHOT_PREFIX);
  name += commit;
  name += "-";
  name += generation;
  name += DATABASE_SUFFIX;
  return name;
}

// The size check keeps prefix and suffix from overlapping. Temporary copies such as
// "index-c-g.incomplete.db" also pass, because only the two ends are checked.
bool is_snapshot_database_name(std::string_view name) noexcept {
  return name.size() >= SNAPSHOT_PREFIX.size() + DATABASE_SUFFIX.size() && name.starts_with(SNAPSHOT_PREFIX) &&
         name.ends_with(DATABASE_SUFFIX);
}

std::string metadata_name(std::string_view db_filename) {
  return std::string(database_stem(db_filename)) + std::string(METADATA_SUFFIX);
}

std::string temporary_copy_name(std::string_view versioned_name) {
  return std::string(database_stem(versioned_name)) + std::string(TEMP_COPY_SUFFIX);
}

// Accepts "..db" but rejects "", ".", "..", and any name containing '/' or a NUL byte.
bool is_bare_file_name(std::string_view name) noexcept {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace kolvex::platform
