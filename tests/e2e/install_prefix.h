// Checks of an install prefix for whole-command tests: what in it still refers
// to a directory that must not be needed once installed (a checkout, a build
// tree).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kolvex/core/fs.h"
#include "kolvex/core/process.h"
#include "kolvex/core/text.h"

namespace kolvex::e2e {

inline bool is_elf(const std::filesystem::path& file) { return core::read_file(file).starts_with("\x7f" "ELF"); }

// Every way a file under `prefix` could refer to `gone`: a symbolic link's
// target, an ELF file's RUNPATH or RPATH, a text file's contents. Also links
// whose target is missing or outside the prefix. One line per finding.
inline std::vector<std::string> prefix_references(const std::filesystem::path& prefix,
                                                  const std::vector<std::filesystem::path>& gone) {
  namespace fs = std::filesystem;
  std::vector<std::string> found;
  auto mentions = [&](std::string_view text) {
    for (const fs::path& dir : gone) {
      if (text.find(dir.string()) != std::string_view::npos) return true;
    }
    return false;
  };
  const fs::path real_prefix = fs::canonical(prefix);
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(prefix)) {
    const fs::path& path = entry.path();
    if (entry.is_symlink()) {
      const fs::path target = fs::read_symlink(path);
      std::error_code error;
      const fs::path resolved = fs::canonical(path, error);
      if (mentions(target.string())) found.push_back("link " + path.string() + " -> " + target.string());
      if (error) {
        found.push_back("dangling link " + path.string() + " -> " + target.string());
      } else if (!resolved.string().starts_with(real_prefix.string() + "/") && target.is_relative()) {
        found.push_back("link out of the prefix " + path.string() + " -> " + target.string());
      }
    } else if (entry.is_regular_file()) {
      if (is_elf(path)) {
        const core::ProcessResult dynamic = core::run_process({"readelf", "-d", path.string()});
        const std::string listing = dynamic.stdout_text();  // the lines below point into it
        for (std::string_view line : core::splitlines(listing)) {
          if ((line.find("RUNPATH") != std::string_view::npos || line.find("RPATH") != std::string_view::npos) &&
              mentions(line)) {
            found.push_back("ELF " + path.string() + ": " + std::string(line));
          }
        }
      } else if (mentions(core::read_file(path))) {
        found.push_back("text " + path.string());
      }
    }
  }
  return found;
}

}  // namespace kolvex::e2e
