// Answers of git kept from one run of a slug to the next.
//
// Every run asks git for the repository's head commit (`git rev-parse
// --is-inside-work-tree HEAD`, git_head) and for its zoekt.name pin (`git config
// --local --get zoekt.name`). Each answer depends on a few files of the
// repository's git directory only, and git replaces such a file by a rename
// whenever it changes it. A run notes those files (device, inode, size, times,
// or that a file is absent) just before it asks git, and keeps the answer with
// them beside the capture record. The next run takes the answer without asking
// git while every one of those files is still as noted and was settled before
// it was noted (declstore::settled_before: a file changed in the same step of
// the file system's clock could change again unseen). Where an answer may
// depend on anything else, nothing is noted and git is asked every time: a GIT_
// environment variable (it can send git elsewhere), a repository owned by
// another user (git's safe.directory check), refs kept in a reftable, a head
// that is not a branch or names a symbolic ref, or a configuration that
// includes other files.
//
// Thread-safety: the functions keep no state and may be called from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kolvex/declstore/index_listing.h"

namespace kolvex::pipeline::detail {

// One file an answer depends on: its identity, or none when it was absent. Of
// the working tree and of its .git directory only the directory itself counts
// (device and inode, owned by this user): entries come and go all the time.
struct NotedFile {
  std::string path;
  std::optional<declstore::FileIdentity> identity;
  bool directory = false;

  bool operator==(const NotedFile&) const = default;
};

// The files an answer depends on, as the file system showed them at `noted_ns`
// (the coarse clock that stamps files, read before the first of them was looked
// at).
struct NotedFiles {
  std::vector<NotedFile> files;
  std::int64_t noted_ns = 0;

  // Whether every file is still as noted and was settled before then.
  bool unchanged() const;
};

// The files that git's head commit of the working tree at `repo_path` depends
// on, noted now; none when the answer may depend on others.
std::optional<NotedFiles> note_head_files(const std::filesystem::path& repo_path);
// The same for the repository's own configuration (the zoekt.name pin).
std::optional<NotedFiles> note_config_files(const std::filesystem::path& repo_path);

// An answer and the files it depends on.
template <typename Answer>
struct KeptAnswer {
  Answer answer;
  NotedFiles files;
};

struct KeptGitAnswers {
  std::optional<KeptAnswer<std::string>> head;                 // the head commit
  std::optional<KeptAnswer<std::optional<std::string>>> pin;   // zoekt.name, none when git reported none
};

// The answers' bytes, and the answers of such bytes when they are sound and were
// kept for the working tree at `repo_path`.
std::string encode_git_answers(const KeptGitAnswers& answers, const std::filesystem::path& repo_path);
std::optional<KeptGitAnswers> decode_git_answers(std::string_view bytes, const std::filesystem::path& repo_path);

// The answers kept in the slug's capture record directory (capture_record.h) for
// `repo_path`; none when there are none or they cannot be read.
std::optional<KeptGitAnswers> load_git_answers(std::string_view slug, const std::optional<std::filesystem::path>& root,
                                               const std::filesystem::path& repo_path);
// Keeps `answers` there, replacing what was kept. Best effort, never flushed.
void store_git_answers(std::string_view slug, const std::optional<std::filesystem::path>& root,
                       const std::filesystem::path& repo_path, const KeptGitAnswers& answers) noexcept;

}  // namespace kolvex::pipeline::detail
