#include "kolvex/repoctl/pipeline/config_lock.h"

#include <vector>

#include "kolvex/core/text.h"

namespace kolvex::pipeline {
namespace {

// git's words for a configuration it could not lock, followed by the file's
// name, ": " and the reason (config.c, error_errno).
constexpr std::string_view COULD_NOT_LOCK = "could not lock config file ";
// The reason when the lock file is there already (EEXIST).
constexpr std::string_view LOCK_EXISTS = ": File exists";

// What git puts before a message of its own.
constexpr std::string_view GIT_MESSAGE_WORDS[] = {"error: ", "fatal: "};

std::vector<std::string> git_lines(std::string_view git_stderr) {
  const std::string decoded = decode_output(git_stderr);
  std::vector<std::string> lines;
  for (std::string_view line : core::splitlines(decoded)) {
    std::string_view text = core::strip(line);
    for (std::string_view word : GIT_MESSAGE_WORDS) {
      if (core::starts_with(text, word)) {
        text.remove_prefix(word.size());
        break;
      }
    }
    if (!text.empty()) lines.emplace_back(text);
  }
  return lines;
}

}  // namespace

std::optional<std::filesystem::path> config_lock_in_the_way(const std::filesystem::path& repo_path,
                                                            std::string_view git_stderr) {
  for (const std::string& line : git_lines(git_stderr)) {
    if (!core::starts_with(line, COULD_NOT_LOCK) || !core::ends_with(line, LOCK_EXISTS)) continue;
    const std::string file =
        line.substr(COULD_NOT_LOCK.size(), line.size() - COULD_NOT_LOCK.size() - LOCK_EXISTS.size());
    if (file.empty()) continue;
    return repo_path / (file + ".lock");  // an absolute name stays as it is
  }
  return std::nullopt;
}

std::string git_text_on_one_line(std::string_view git_stderr) { return core::join(git_lines(git_stderr), "; "); }

std::string lock_in_the_way_text(std::string_view named_lock) {
  return "the lock file " + std::string(named_lock) + " is held by a running git or was left by one that did not finish";
}

}  // namespace kolvex::pipeline
