// Places where nothing can exist, for tests of paths the system cannot use:
// below a regular file, through a loop of symbolic links, and a name longer
// than a file name may be (255 bytes on every Linux file system). And places
// that exist but cannot be used: file permissions, which bind root too once it
// gives up the capabilities that pass them by.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kolvex/core/fs.h"
#include "kolvex/core/process.h"

namespace kolvex::e2e {

struct UnusablePlaces {
  std::filesystem::path below_a_file;
  std::filesystem::path through_a_loop;
  std::filesystem::path too_long;
  std::filesystem::path loop;  // the link that leads back to itself
  std::filesystem::path file;  // the regular file
};

// Makes the file "a-file" and the link "loop" (to itself) in `dir`, made first.
inline UnusablePlaces make_unusable_places(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  UnusablePlaces places;
  places.file = dir / "a-file";
  core::write_file(places.file, "");
  places.loop = dir / "loop";
  std::filesystem::create_directory_symlink("loop", places.loop);
  places.below_a_file = places.file / "below";
  places.through_a_loop = places.loop / "through";
  places.too_long = dir / std::string(300, 'n');
  return places;
}

// `argv` run so that file permissions bind it (and every program it starts):
// as root, through setpriv without the capabilities that pass them by
// (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH); as another user, unchanged. None
// when root has no setpriv.
inline std::optional<std::vector<std::string>> bound_by_permissions(const std::vector<std::string>& argv) {
  if (::geteuid() != 0) return argv;
  if (!core::find_program("setpriv", "/usr/bin:/bin")) return std::nullopt;
  const std::string dropped = "-dac_override,-dac_read_search";
  std::vector<std::string> bound = {"setpriv", "--inh-caps=" + dropped, "--bounding-set=" + dropped, "--"};
  bound.insert(bound.end(), argv.begin(), argv.end());
  return bound;
}

}  // namespace kolvex::e2e
