#include "kolvex/repoctl/pipeline/leftovers.h"

#include <unistd.h>

#include <string>
#include <system_error>
#include <vector>

#include "kolvex/core/fs.h"
#include "kolvex/core/process.h"
#include "kolvex/core/scratch_sweep.h"
#include "kolvex/platform/config.h"
#include "kolvex/platform/snapshot_layout.h"
#include "kolvex/repoctl/pipeline/capture_record.h"
#include "kolvex/repoctl/pipeline/publish.h"

namespace kolvex::pipeline {
namespace {

// A file only a publication in progress has: a temporary pointer or a database
// copy not yet renamed to its versioned name.
bool is_publication_temporary(const std::string& name) {
  return name.starts_with(platform::TEMP_POINTER_PREFIX) ||
         (name.starts_with(platform::SNAPSHOT_PREFIX) && name.ends_with(platform::TEMP_COPY_SUFFIX));
}

void remove_stale_publication_files(std::string_view slug, const std::optional<std::filesystem::path>& root) {
  std::error_code error;
  std::filesystem::directory_iterator entries(platform::index_dir(slug, root), error);
  if (error) return;  // no snapshot directory yet
  for (const auto& entry : entries) {
    if (!is_publication_temporary(entry.path().filename().string())) continue;
    std::error_code ignored;
    if (entry.is_symlink(ignored) || entry.is_regular_file(ignored)) std::filesystem::remove(entry.path(), ignored);
  }
}

// The snapshots of `slug` set aside for deletion and still there, by name in
// the open directory `set_aside_dir`: only database files, which is all a
// publication sets aside there.
std::vector<std::string> set_aside_snapshots(int set_aside_dir) {
  std::vector<std::string> names = core::regular_file_names(set_aside_dir);
  std::erase_if(names, [](const std::string& name) { return !platform::is_snapshot_database_name(name); });
  return names;
}

}  // namespace

void remove_run_leftovers(std::string_view slug, const std::optional<std::filesystem::path>& root, bool detached) {
  core::remove_abandoned_scratch_dirs(core::scratch_parent(), RUN_SCRATCH_PREFIX, UNMARKED_SCRATCH_AGE);
  try {
    remove_stale_publication_files(slug, root);
  } catch (const std::exception&) {
    // A snapshot directory that cannot be listed is reported by the publication
    // that needs it, not by this clean-up.
  }
  detail::remove_stale_capture_record_files(slug, root);
  try {
    // Never through a link: a `.retired` or `.retired/<slug>` that leads
    // elsewhere is not where a publication set anything aside.
    const core::UniqueFd directory =
        core::open_directory_below(platform::data_dir(root), detail::retired_dir_in_data_dir(slug));
    if (!directory) return;  // none set aside
    const std::vector<std::string> names = set_aside_snapshots(directory.get());
    if (detached) {
      std::vector<std::filesystem::path> files;
      for (const std::string& name : names) files.push_back(detail::retired_dir(slug, root) / name);
      core::delete_files_detached(files);
    } else {
      for (const std::string& name : names) ::unlinkat(directory.get(), name.c_str(), 0);
    }
  } catch (const std::exception&) {
    // Left for a later run.
  }
}

}  // namespace kolvex::pipeline
