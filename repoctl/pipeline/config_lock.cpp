#include "kolvex/repoctl/pipeline/config_lock.h"

#include <chrono>
#include <vector>

#include "kolvex/core/process.h"
#include "kolvex/core/text.h"

namespace kolvex::pipeline {
namespace {

namespace fs = std::filesystem;

// git's words for a configuration it could not lock, followed by the file's
// name, ": " and the reason (config.c, error_errno).
constexpr std::string_view COULD_NOT_LOCK = "could not lock config file ";
// The reason when the lock file is there already (EEXIST).
constexpr std::string_view LOCK_EXISTS = ": File exists";

// How long git may take to say where the configuration is.
constexpr std::chrono::seconds CONFIG_PATH_WAIT{5};
// How many symbolic links git follows to the file it locks (lockfile.c).
constexpr int LINKS_GIT_FOLLOWS = 5;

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

// The configuration file git finds for the directory `repo_path`, as git says
// (relative to `repo_path`, or absolute); none when git cannot be asked.
std::optional<fs::path> configuration_file(const fs::path& repo_path) {
  core::ProcessOptions options{.timeout = CONFIG_PATH_WAIT};
  for (const auto& [name, value] : CONFIG_WRITE_ENV) options.env[name] = value;
  core::ProcessResult answer;
  try {
    answer = core::run_process({"git", "-C", repo_path.string(), "rev-parse", "--git-path", "config"}, options);
  } catch (const core::ProcessTimeoutError&) {
    return std::nullopt;
  } catch (const core::ProcessStartError&) {
    return std::nullopt;
  }
  // The name as it is, bytes that are not UTF-8 included, and a line end.
  std::string name = answer.stdout_bytes;
  if (!answer.ok() || !core::ends_with(name, "\n")) return std::nullopt;
  name.pop_back();
  if (name.empty()) return std::nullopt;
  return repo_path / name;  // an absolute name stays as it is
}

// The top of the work tree git finds for `repo_path`: the nearest directory at
// or above it that holds a ".git"; `repo_path` itself when none does.
fs::path work_tree_top(const fs::path& repo_path) {
  std::error_code error;
  fs::path start = fs::canonical(repo_path, error);
  if (error) start = fs::absolute(repo_path).lexically_normal();
  for (fs::path directory = start;; directory = directory.parent_path()) {
    if (fs::exists(fs::symlink_status(directory / ".git", error))) return directory;
    if (!directory.has_relative_path()) return repo_path;  // the root
  }
}

// The file git locks for `file`: the end of its chain of symbolic links, as
// git follows it (an absolute target in place of the name, a relative one in
// place of its last component), up to LINKS_GIT_FOLLOWS links. The names are
// put together as git does, so that the kernel resolves them as it does git's.
std::string file_git_locks(std::string file) {
  for (int followed = 0; followed < LINKS_GIT_FOLLOWS; ++followed) {
    std::error_code error;
    const fs::path target = fs::read_symlink(file, error);
    if (error) break;
    if (target.is_absolute()) {
      file = target.native();
      continue;
    }
    std::size_t end = file.size();
    while (end > 0 && file[end - 1] == '/') --end;
    while (end > 0 && file[end - 1] != '/') --end;
    file = file.substr(0, end) + target.native();
  }
  return file;
}

// `file` named by its directory without links or "..", which the kernel
// resolves to the same file; as it is when the directory cannot be resolved.
fs::path named_plainly(const fs::path& file) {
  std::error_code error;
  const fs::path directory = fs::canonical(file.parent_path(), error);
  return error ? file : directory / file.filename();
}

}  // namespace

std::optional<std::filesystem::path> config_lock_in_the_way(const std::filesystem::path& repo_path,
                                                            std::string_view git_stderr) {
  for (const std::string& line : git_lines(git_stderr)) {
    if (!core::starts_with(line, COULD_NOT_LOCK) || !core::ends_with(line, LOCK_EXISTS)) continue;
    const std::string reported =
        line.substr(COULD_NOT_LOCK.size(), line.size() - COULD_NOT_LOCK.size() - LOCK_EXISTS.size());
    if (reported.empty()) continue;
    std::optional<fs::path> file = configuration_file(repo_path);
    if (!file) file = work_tree_top(repo_path) / reported;  // an absolute name stays as it is
    return named_plainly(file_git_locks(fs::absolute(*file).native()) + ".lock");
  }
  return std::nullopt;
}

std::string git_text_on_one_line(std::string_view git_stderr) { return core::join(git_lines(git_stderr), "; "); }

std::string lock_in_the_way_text(std::string_view named_lock) {
  return "the lock file " + std::string(named_lock) + " is held by a running git or was left by one that did not finish";
}

}  // namespace kolvex::pipeline
