#include "kolvex/repoctl/pipeline/git_answers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>

#include "kolvex/core/fs.h"
#include "kolvex/core/process.h"
#include "kolvex/core/sealed_fields.h"
#include "kolvex/core/text.h"
#include "kolvex/repoctl/pipeline/capture_record.h"

extern char** environ;

namespace kolvex::pipeline::detail {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view ANSWERS_NAME = "git";
// The first line of the kept answers: what the rest is, and in which format.
constexpr std::string_view MAGIC = "kolvex git answers 1\n";
// Fields of one noted file: path, kind, device, inode, size, modification time, change time.
constexpr std::size_t FIELDS_PER_FILE = 7;
// More than any of the small files read here holds.
constexpr std::size_t MAX_SMALL_FILE_BYTES = 64 * 1024;
// The refs a branch head names lie under this.
constexpr std::string_view BRANCHES = "refs/heads/";

// GIT_ variables that cannot change where git finds the repository, its refs
// or its own configuration: credentials, transports, editors, identities,
// tracing, and the choice of the user's and the system's configuration files
// (the repository is this user's, so none of theirs can redirect it).
constexpr std::string_view HARMLESS_GIT_VARIABLES[] = {
    "GIT_SSL_", "GIT_SSH", "GIT_ASKPASS", "GIT_EDITOR", "GIT_SEQUENCE_EDITOR", "GIT_PAGER", "GIT_TERMINAL_PROMPT",
    "GIT_AUTHOR_", "GIT_COMMITTER_", "GIT_HTTP_", "GIT_CURL_", "GIT_PROXY_", "GIT_TRACE", "GIT_CONFIG_GLOBAL=",
    "GIT_CONFIG_NOSYSTEM=", "GIT_CONFIG_SYSTEM="};

// Whether the settings git takes from GIT_CONFIG_COUNT and its KEY_<n> entries
// are at most those every child of kolvex gets (core/process.h), which a kolvex
// started by kolvex, or by anything that starts programs the same way, holds.
bool only_child_git_settings() {
  const char* count_text = std::getenv("GIT_CONFIG_COUNT");
  if (count_text == nullptr) return true;
  std::size_t count = 0;
  const std::string_view text(count_text);
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
  if (error != std::errc() || end != text.data() + text.size() || count > core::CHILD_GIT_SETTINGS.size()) return false;
  for (std::size_t n = 0; n < count; ++n) {
    const char* key = std::getenv(("GIT_CONFIG_KEY_" + std::to_string(n)).c_str());
    if (key == nullptr || std::none_of(core::CHILD_GIT_SETTINGS.begin(), core::CHILD_GIT_SETTINGS.end(),
                                       [&](const core::GitSetting& setting) { return setting.key == key; })) {
      return false;
    }
  }
  return true;
}

// Whether a GIT_ variable is set that might: git reads many, and some send it
// elsewhere (GIT_DIR, GIT_NAMESPACE, a GIT_CONFIG_COUNT setting, ...).
bool git_environment() {
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view variable(*entry);
    if (!variable.starts_with("GIT_") || variable.starts_with("GIT_CONFIG_KEY_") ||
        variable.starts_with("GIT_CONFIG_VALUE_") || variable.starts_with("GIT_CONFIG_COUNT=")) {
      continue;
    }
    if (std::none_of(std::begin(HARMLESS_GIT_VARIABLES), std::end(HARMLESS_GIT_VARIABLES),
                     [&](std::string_view prefix) { return variable.starts_with(prefix); })) {
      return true;
    }
  }
  return !only_child_git_settings();
}

std::optional<declstore::FileIdentity> identity_at(const fs::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return std::nullopt;
  return declstore::identity_of(status);
}

// The bytes of a small regular file; none when it is absent or cannot be read.
std::optional<std::string> small_file(const fs::path& path) {
  try {
    core::UniqueFd fd = core::open_regular_file_nofollow(path);
    return core::read_all(fd.get(), MAX_SMALL_FILE_BYTES);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool is_object_name(std::string_view text) {
  return (text.size() == 40 || text.size() == 64) &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// What identifies a directory across changes of its entries.
declstore::FileIdentity directory_identity(const struct stat& status) {
  return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino), 0, 0, 0};
}

// The git directory of a working tree and the common directory of its
// repository, the way git finds them from the working tree's .git, noting the
// files that told them; none where git might find them otherwise.
struct GitDirs {
  fs::path git_dir;
  fs::path common_dir;
};

class Noter {
 public:
  Noter() { noted_.noted_ns = declstore::coarse_now_ns(); }

  // Notes the file at `path` (its identity, or that it is absent).
  void note(const fs::path& path) { noted_.files.push_back({path.native(), identity_at(path), false}); }

  std::optional<GitDirs> dirs(const fs::path& repo_path) {
    if (git_environment()) return std::nullopt;
    // git refuses a repository whose working tree or git directory another user owns.
    struct stat status {};
    if (::lstat(repo_path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != ::geteuid()) {
      return std::nullopt;
    }
    noted_.files.push_back({repo_path.native(), directory_identity(status), true});
    const fs::path dot_git = repo_path / ".git";
    if (::lstat(dot_git.c_str(), &status) != 0 || status.st_uid != ::geteuid()) return std::nullopt;
    GitDirs dirs;
    if (S_ISDIR(status.st_mode)) {
      noted_.files.push_back({dot_git.native(), directory_identity(status), true});
      dirs.git_dir = dot_git;
    } else if (S_ISREG(status.st_mode)) {
      note(dot_git);
      const std::optional<std::string> text = small_file(dot_git);
      constexpr std::string_view GITDIR = "gitdir: ";
      if (!text || !text->starts_with(GITDIR)) return std::nullopt;
      const fs::path named(std::string(core::strip(std::string_view(*text).substr(GITDIR.size()))));
      if (named.empty()) return std::nullopt;
      dirs.git_dir = named.is_absolute() ? named : repo_path / named;
    } else {
      return std::nullopt;
    }
    const fs::path commondir = dirs.git_dir / "commondir";
    note(commondir);
    dirs.common_dir = dirs.git_dir;
    if (identity_at(commondir)) {
      const std::optional<std::string> text = small_file(commondir);
      if (!text) return std::nullopt;
      const fs::path named(std::string(core::strip(*text)));
      if (named.empty()) return std::nullopt;
      dirs.common_dir = named.is_absolute() ? named : dirs.git_dir / named;
    }
    // Refs in a reftable are not files of their own.
    const fs::path reftable = dirs.common_dir / "reftable";
    note(reftable);
    if (identity_at(reftable)) return std::nullopt;
    return dirs;
  }

  // Notes the repository's configuration; false when it includes other files.
  bool configuration(const GitDirs& dirs) {
    for (const fs::path& file : {dirs.common_dir / "config", dirs.git_dir / "config.worktree"}) {
      note(file);
      if (!identity_at(file)) continue;
      const std::optional<std::string> text = small_file(file);
      if (!text || core::ascii_lower(*text).find("include") != std::string::npos) return false;
    }
    return true;
  }

  NotedFiles take() { return std::move(noted_); }

 private:
  NotedFiles noted_;
};

void put_files(core::SealedWriter& out, const NotedFiles& noted) {
  out.number(noted.noted_ns);
  out.number(noted.files.size());
  for (const NotedFile& file : noted.files) {
    out.text(file.path);
    out.text(file.directory ? "d" : file.identity ? "1" : "0");
    const declstore::FileIdentity seen = file.identity.value_or(declstore::FileIdentity{});
    out.number(seen.device);
    out.number(seen.inode);
    out.number(seen.size);
    out.number(seen.mtime_ns);
    out.number(seen.ctime_ns);
  }
}

std::optional<NotedFiles> take_files(core::SealedReader& fields) {
  NotedFiles noted;
  std::size_t count = 0;
  // Every file takes at least one byte per field: a count beyond that is damage.
  if (!fields.number(noted.noted_ns) || !fields.number(count) || count > fields.remaining() / FIELDS_PER_FILE) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < count; ++i) {
    const std::optional<std::string_view> path = fields.text();
    const std::optional<std::string_view> kind = fields.text();
    declstore::FileIdentity seen;
    if (!path || path->empty() || (kind != "0" && kind != "1" && kind != "d") || !fields.number(seen.device) ||
        !fields.number(seen.inode) || !fields.number(seen.size) || !fields.number(seen.mtime_ns) ||
        !fields.number(seen.ctime_ns)) {
      return std::nullopt;
    }
    noted.files.push_back({std::string(*path),
                           kind == "0" ? std::nullopt : std::optional<declstore::FileIdentity>(seen), kind == "d"});
  }
  return noted;
}

}  // namespace

bool NotedFiles::unchanged() const {
  for (const NotedFile& file : files) {
    if (file.directory) {
      struct stat status {};
      if (::lstat(file.path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != ::geteuid() ||
          directory_identity(status) != file.identity) {
        return false;
      }
      continue;
    }
    const std::optional<declstore::FileIdentity> now = identity_at(file.path);
    if (now != file.identity) return false;
    if (now && !declstore::settled_before(*now, noted_ns)) return false;
  }
  return !files.empty();
}

std::optional<NotedFiles> note_head_files(const fs::path& repo_path) {
  Noter noter;
  const std::optional<GitDirs> dirs = noter.dirs(repo_path);
  if (!dirs || !noter.configuration(*dirs)) return std::nullopt;
  const fs::path head = dirs->git_dir / "HEAD";
  noter.note(head);
  const std::optional<std::string> text = small_file(head);
  if (!text) return std::nullopt;
  const std::string_view content = core::strip(*text);
  constexpr std::string_view SYMBOLIC = "ref: ";
  if (content.starts_with(SYMBOLIC)) {
    const std::string_view ref = core::strip(content.substr(SYMBOLIC.size()));
    if (!ref.starts_with(BRANCHES) || ref.find("..") != std::string_view::npos) return std::nullopt;
    const fs::path loose = dirs->common_dir / std::string(ref);
    noter.note(loose);
    noter.note(dirs->common_dir / "packed-refs");
    if (identity_at(loose)) {
      const std::optional<std::string> named = small_file(loose);
      if (!named || !is_object_name(core::strip(*named))) return std::nullopt;  // a symbolic ref, say
    }
  } else if (!is_object_name(content)) {
    return std::nullopt;
  }
  return noter.take();
}

std::optional<NotedFiles> note_config_files(const fs::path& repo_path) {
  Noter noter;
  const std::optional<GitDirs> dirs = noter.dirs(repo_path);
  if (!dirs || !noter.configuration(*dirs)) return std::nullopt;
  return noter.take();
}

std::string encode_git_answers(const KeptGitAnswers& answers, const fs::path& repo_path) {
  core::SealedWriter out(MAGIC);
  out.text(repo_path.native());
  out.text(answers.head ? "1" : "0");
  if (answers.head) {
    out.text(answers.head->answer);
    put_files(out, answers.head->files);
  }
  out.text(answers.pin ? "1" : "0");
  if (answers.pin) {
    out.text(answers.pin->answer ? "1" : "0");
    out.text(answers.pin->answer.value_or(""));
    put_files(out, answers.pin->files);
  }
  return std::move(out).seal();
}

std::optional<KeptGitAnswers> decode_git_answers(std::string_view bytes, const fs::path& repo_path) {
  std::optional<core::SealedReader> fields = core::SealedReader::open(bytes, MAGIC);
  if (!fields || fields->text() != std::string_view(repo_path.native())) return std::nullopt;
  KeptGitAnswers answers;
  const std::optional<std::string_view> has_head = fields->text();
  if (has_head == "1") {
    const std::optional<std::string_view> sha = fields->text();
    if (!sha || !is_object_name(*sha)) return std::nullopt;
    std::optional<NotedFiles> files = take_files(*fields);
    if (!files) return std::nullopt;
    answers.head = KeptAnswer<std::string>{std::string(*sha), std::move(*files)};
  } else if (has_head != "0") {
    return std::nullopt;
  }
  const std::optional<std::string_view> has_pin = fields->text();
  if (has_pin == "1") {
    const std::optional<std::string_view> set = fields->text();
    const std::optional<std::string_view> value = fields->text();
    if ((set != "0" && set != "1") || !value) return std::nullopt;
    std::optional<NotedFiles> files = take_files(*fields);
    if (!files) return std::nullopt;
    answers.pin = KeptAnswer<std::optional<std::string>>{
        set == "1" ? std::optional<std::string>(std::string(*value)) : std::nullopt, std::move(*files)};
  } else if (has_pin != "0") {
    return std::nullopt;
  }
  if (!fields->done()) return std::nullopt;
  return answers;
}

std::optional<KeptGitAnswers> load_git_answers(std::string_view slug, const std::optional<fs::path>& root,
                                               const fs::path& repo_path) {
  const std::optional<std::string> bytes = kept_file(slug, root, ANSWERS_NAME);
  if (!bytes) return std::nullopt;
  return decode_git_answers(*bytes, repo_path);
}

void store_git_answers(std::string_view slug, const std::optional<fs::path>& root, const fs::path& repo_path,
                       const KeptGitAnswers& answers) noexcept {
  try {
    keep_file(slug, root, ANSWERS_NAME, encode_git_answers(answers, repo_path));
  } catch (const std::exception&) {
  }
}

}  // namespace kolvex::pipeline::detail
