// Places where nothing can exist, for tests of paths the system cannot use:
// below a regular file, through a loop of symbolic links, and a name longer
// than a file name may be (255 bytes on every Linux file system).
#pragma once

#include <filesystem>
#include <string>

#include "kolvex/core/fs.h"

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

}  // namespace kolvex::e2e
