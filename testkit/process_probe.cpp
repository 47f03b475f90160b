/*
 * Linux /proc probes for tests. They answer whether a process has ended or a file is gone, whether
 * any process still works in a directory, and what a pid file holds. They also report resident
 * memory and the deleted files this process still holds open. The "eventually" checks and
 * wait_for_pid_file share poll_until, which retries a condition every PROBE_STEP until PROBE_LIMIT
 * has passed. stat_fields parses /proc/<pid>/stat, and a start time saved by process_start_time
 * lets process_gone tell a reused pid from the original process.
 */
#include "kolvex/testkit/process_probe.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kolvex/core/fs.h"

namespace kolvex::testkit {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds PROBE_STEP{20};

template <typename Condition>
bool poll_until(Condition condition) {
  // After the deadline the condition is checked once more, so a change during the last sleep is
  // still seen.
  for (auto until = Clock::now() + PROBE_LIMIT; Clock::now() < until; std::this_thread::sleep_for(PROBE_STEP)) {
    if (condition()) return true;
  }
  return condition();
}

// The fields of /proc/<pid>/stat after the parenthesised command name: the
// state letter first (field 3); none when there is no such process.
std::optional<std::vector<std::string>> stat_fields(pid_t pid) {
  std::string text;
  try {
    text = core::read_file("/proc/" + std::to_string(pid) + "/stat");
  } catch (const core::OsError&) {
    return std::nullopt;
  }
  // The command name may contain blanks and ")", so the last ")" ends it and the fields start two
  // characters later. For "7 (a) b) S 1 ...", the fields begin with "S".
  const auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return std::nullopt;
  std::vector<std::string> fields;
  std::istringstream rest(text.substr(close + 2));
  for (std::string field; rest >> field;) fields.push_back(field);
  if (fields.empty()) return std::nullopt;
  return fields;
}

// Field 22 of /proc/<pid>/stat, the start time, among the fields from field 3 on.
constexpr std::size_t START_TIME_FIELD = 22 - 3;

// Index 19 in the vector, because the vector starts at field 3.
std::optional<unsigned long long> start_time_of(const std::vector<std::string>& fields) {
  if (fields.size() <= START_TIME_FIELD) return std::nullopt;
  return std::stoull(fields[START_TIME_FIELD]);
}

}  // namespace

std::optional<unsigned long long> process_start_time(pid_t pid) {
  const std::optional<std::vector<std::string>> fields = stat_fields(pid);
  if (!fields) return std::nullopt;
  return start_time_of(*fields);
}

bool process_gone(pid_t pid, std::optional<unsigned long long> started) {
  int status = 0;
  ::waitpid(pid, &status, WNOHANG);
  // ESRCH means no such pid. EPERM still means the process exists.
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  const std::optional<std::vector<std::string>> fields = stat_fields(pid);
  // A missing stat file or the state "Z" (ended but not reaped) counts as gone. A different start
  // time means the pid now belongs to another process.
  if (!fields || (*fields)[0] == "Z") return true;
  if (!started) return false;
  const std::optional<unsigned long long> now = start_time_of(*fields);
  return now && *now != *started;
}

bool process_gone_eventually(pid_t pid, std::optional<unsigned long long> started) {
  return poll_until([pid, started] { return process_gone(pid, started); });
}

bool file_gone_eventually(const fs::path& path) {
  return poll_until([&path] {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() == fs::file_type::not_found;
  });
}

bool no_process_works_in_eventually(const fs::path& dir) {
  return poll_until([&dir] {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      std::error_code unreadable;  // a process that ended meanwhile, or a zombie
      // For a process whose cwd link cannot be read, equivalent fails into `unreadable` and
      // returns false, so that process is skipped.
      if (fs::equivalent(fs::read_symlink(entry.path() / "cwd", unreadable), dir, unreadable)) return false;
    }
    return true;
  });
}

std::optional<pid_t> wait_for_pid_file(const fs::path& path) {
  std::optional<pid_t> pid;
  poll_until([&] {
    std::error_code ec;
    if (!fs::exists(path, ec)) return false;
    const std::string text = core::read_file(path);
    // The trailing line feed marks a complete write, so a number still being written is not read.
    // The result stays nullopt if the file never completes before the limit.
    if (text.empty() || text.back() != '\n') return false;
    pid = static_cast<pid_t>(std::stol(text));
    return true;
  });
  return pid;
}

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0;
  std::size_t resident = 0;
  statm >> size >> resident;
  // The second field of statm is the count of resident pages. For example, 2560 pages with
  // 4096-byte pages gives 10485760 bytes.
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

std::vector<fs::path> deleted_files_held(const fs::path& dir) {
  constexpr std::string_view DELETED = " (deleted)";
  std::vector<fs::path> held;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::string target = fs::read_symlink(entry.path(), error).native();
    // /proc/self/fd links to deleted files end in " (deleted)". Stripping that suffix gives the
    // former path, which is kept only when `dir` is its direct parent. The list is sorted so
    // results compare stably.
    if (error || !target.ends_with(DELETED)) continue;
    const fs::path file = target.substr(0, target.size() - DELETED.size());
    if (file.parent_path() == dir) held.push_back(file);
  }
  std::sort(held.begin(), held.end());
  return held;
}

}  // namespace kolvex::testkit
