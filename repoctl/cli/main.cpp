// Entry point of the `kolvex` program.
//
// Ctrl+C, SIGTERM and SIGHUP set a flag that long operations look at; the
// interruption unwinds the run (external tools are stopped, the scratch
// directory is removed, the registry row stays "indexing") and the process then
// ends by the signal that arrived, so its parent sees how it ended. A command
// that cannot unwind in time is ended by its last resort (core/last_resort.h).
// A signal that was ignored when the program started (nohup) stays ignored.
#include <malloc.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "kolvex/core/error.h"
#include "kolvex/core/fs.h"
#include "kolvex/core/last_resort.h"
#include "kolvex/core/page_memory.h"
#include "kolvex/platform/registry_error.h"
#include "kolvex/repoctl/cli/commands.h"

namespace {

constexpr int HEAP_GROWTH = 16 << 20;  // bytes

// The errors of a path that cannot be used as it is written, whichever
// command met it: too long, too many links, a component that is no directory.
constexpr int UNUSABLE_PATH_ERRORS[] = {ENAMETOOLONG, ELOOP, ENOTDIR};

// The text of `error` when it says a path cannot be used, as an OsError
// reads ("[Errno 36] File name too long: 'path'"); none otherwise.
std::optional<std::string> unusable_path(const std::exception& error) {
  const std::optional<int> number = kolvex::core::file_error_number(error);
  if (!number || std::find(std::begin(UNUSABLE_PATH_ERRORS), std::end(UNUSABLE_PATH_ERRORS), *number) ==
                     std::end(UNUSABLE_PATH_ERRORS)) {
    return std::nullopt;
  }
  if (const auto* failed = dynamic_cast<const std::filesystem::filesystem_error*>(&error)) {
    return kolvex::core::os_error(*number, failed->path1()).what();
  }
  return error.what();
}

}  // namespace

int main(int argc, char** argv) {
  // The threads of an index run grow their heaps while they work, and each growth
  // changes the mappings of the whole process, which holds up the page faults of
  // every other thread meanwhile. Grown 16 MiB at a time instead of a few hundred
  // KiB, a heap changes mappings a small fraction as often; the pages of the
  // margin that are never touched take no memory.
  mallopt(M_TOP_PAD, HEAP_GROWTH);
  kolvex::core::use_page_memory();  // before anything starts SQLite
  kolvex::core::install_interrupt_handler();
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    return kolvex::cli::kolvex_main(args);
  } catch (const kolvex::core::Interrupted&) {
    std::cout.flush();
    const int number = kolvex::core::interrupt_signal() != 0 ? kolvex::core::interrupt_signal() : SIGINT;
    kolvex::core::end_by_signal(number);
  } catch (const std::exception& error) {
    // Registry and lock-directory trouble that a handler let through (forget's,
    // the install offer's) is the user's to mend: its text says how.
    if (const auto* trouble = dynamic_cast<const kolvex::platform::RegistryError*>(&error)) {
      std::cerr << "error: " << trouble->what() << std::endl;
      return 1;
    }
    if (std::optional<std::string> path = unusable_path(error)) {
      std::cerr << "error: " << *path << std::endl;
      return 1;
    }
    // No handler expected this error: report it and fail.
    std::cerr << "kolvex: unexpected " << kolvex::core::error_type_name(error) << ": " << error.what()
              << std::endl;
    return 1;
  }
}
