#include "kolvex/declstore/index_listing.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "kolvex/core/fs.h"
#include "kolvex/core/process.h"
#include "kolvex/core/sealed_fields.h"
#include "kolvex/core/text.h"

namespace kolvex::declstore {
namespace {

namespace fs = std::filesystem;

// The status tag `ls-files -t` gives an entry with the skip-worktree bit.
constexpr char SKIP_WORKTREE_TAG = 'S';
// A .git file of a linked worktree or a submodule: "gitdir: <path>".
constexpr std::string_view GITDIR_PREFIX = "gitdir: ";
// More than any .git file holds.
constexpr std::size_t MAX_GIT_FILE_BYTES = 64 * 1024;
// The first line of a listing kept between runs: what the rest is, and in which format.
constexpr std::string_view LISTING_MAGIC = "kolvex index listing 1\n";

// The index file `git -C <repo_path>` reads, when it can be told without git.
std::optional<fs::path> index_file_of(const fs::path& repo_path) {
  if (std::getenv("GIT_DIR") != nullptr || std::getenv("GIT_INDEX_FILE") != nullptr) return std::nullopt;
  const fs::path dot_git = repo_path / ".git";
  struct stat status {};
  if (::lstat(dot_git.c_str(), &status) != 0) return std::nullopt;
  if (S_ISDIR(status.st_mode)) return dot_git / "index";
  if (!S_ISREG(status.st_mode)) return std::nullopt;
  std::string text;
  try {
    core::UniqueFd fd = core::open_regular_file_nofollow(dot_git);
    text = core::read_all(fd.get(), MAX_GIT_FILE_BYTES);
  } catch (const core::OsError&) {
    return std::nullopt;
  }
  if (!text.starts_with(GITDIR_PREFIX)) return std::nullopt;
  const std::string_view named = core::strip(std::string_view(text).substr(GITDIR_PREFIX.size()));
  if (named.empty()) return std::nullopt;
  const fs::path git_dir(named);
  return (git_dir.is_absolute() ? git_dir : repo_path / git_dir) / "index";
}

std::optional<FileIdentity> identity_at(const fs::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  return identity_of(status);
}

}  // namespace

IndexListing list_index(const std::filesystem::path& repo_path) {
  const std::optional<fs::path> index_file = index_file_of(repo_path);
  const std::int64_t began_ns = coarse_now_ns();
  const std::optional<FileIdentity> before = index_file ? identity_at(*index_file) : std::nullopt;
  core::ProcessResult result =
      core::run_process({"git", "-C", repo_path.string(), "ls-files", "--stage", "-t", "-z"});
  IndexListing listing{.repo_path = repo_path, .ok = result.ok(), .git_stderr = std::move(result.stderr_bytes)};
  if (!listing.ok) return listing;
  // A file written in the step of the file system's clock the listing began in
  // could be written again in that step, keeping its times; one written before
  // cannot, unless replaced.
  if (before && settled_before(*before, began_ns) && identity_at(*index_file) == before) {
    listing.index_file = IndexFileSeen{*index_file, *before};
  }

  // Records end with NUL; the path keeps every later TAB and newline (-z never quotes).
  std::string_view output = result.stdout_bytes;
  listing.entries.reserve(static_cast<std::size_t>(std::count(output.begin(), output.end(), '\0')));
  while (!output.empty()) {
    const std::size_t end = output.find('\0');
    const std::string_view record = output.substr(0, end);
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    const std::size_t tab = record.find('\t');
    if (tab == std::string_view::npos) continue;
    std::string_view header = record.substr(0, tab);
    // "<tag> " first: one letter, "S" for an entry outside the sparse checkout.
    if (header.size() < 2 || header[1] != ' ') continue;
    const bool skip_worktree = header[0] == SKIP_WORKTREE_TAG;
    header.remove_prefix(2);
    // "<mode> <object> <stage>": exactly three fields split at single spaces.
    const std::size_t first = header.find(' ');
    if (first == std::string_view::npos) continue;
    const std::size_t second = header.find(' ', first + 1);
    if (second == std::string_view::npos || header.find(' ', second + 1) != std::string_view::npos) continue;
    listing.entries.push_back({std::string(header.substr(0, first)), std::string(header.substr(second + 1)),
                               std::string(record.substr(tab + 1)), skip_worktree});
  }
  return listing;
}

bool index_file_unchanged(const IndexListing& listing) {
  return listing.index_file && identity_at(listing.index_file->path) == listing.index_file->identity;
}

std::optional<std::string> encode_listing(const IndexListing& listing) {
  if (!listing.ok || !listing.index_file) return std::nullopt;
  const IndexFileSeen& seen = *listing.index_file;
  core::SealedWriter out(LISTING_MAGIC);
  out.text(listing.repo_path.native());
  out.text(seen.path.native());
  out.number(seen.identity.device);
  out.number(seen.identity.inode);
  out.number(seen.identity.size);
  out.number(seen.identity.mtime_ns);
  out.number(seen.identity.ctime_ns);
  out.number(listing.entries.size());
  for (const IndexEntry& entry : listing.entries) {
    out.text(entry.mode);
    out.text(entry.stage);
    out.text(entry.path);
    out.text(entry.skip_worktree ? "1" : "0");
  }
  return std::move(out).seal();
}

std::optional<IndexListing> decode_listing(std::string_view bytes, const fs::path& repo_path) {
  std::optional<core::SealedReader> fields = core::SealedReader::open(bytes, LISTING_MAGIC);
  if (!fields || fields->text() != std::string_view(repo_path.native())) return std::nullopt;
  const std::optional<std::string_view> index_path = fields->text();
  FileIdentity identity;
  std::size_t count = 0;
  if (!index_path || !fields->number(identity.device) || !fields->number(identity.inode) ||
      !fields->number(identity.size) || !fields->number(identity.mtime_ns) || !fields->number(identity.ctime_ns) ||
      !fields->number(count)) {
    return std::nullopt;
  }
  // The index file git would read now must be the one listed, unchanged.
  const std::optional<fs::path> index_file = index_file_of(repo_path);
  if (!index_file || index_file->native() != *index_path || identity_at(*index_file) != identity) return std::nullopt;
  // Every entry takes at least one byte per field: a count beyond that is damage.
  if (count > fields->remaining() / 4) return std::nullopt;
  IndexListing listing{.repo_path = repo_path, .ok = true, .git_stderr = {}, .entries = {},
                       .index_file = IndexFileSeen{*index_file, identity}};
  listing.entries.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::optional<std::string_view> mode = fields->text();
    const std::optional<std::string_view> stage = fields->text();
    const std::optional<std::string_view> path = fields->text();
    const std::optional<std::string_view> skip = fields->text();
    if (!mode || !stage || !path || (skip != "0" && skip != "1")) return std::nullopt;
    listing.entries.push_back({std::string(*mode), std::string(*stage), std::string(*path), skip == "1"});
  }
  if (!fields->done()) return std::nullopt;
  return listing;
}

}  // namespace kolvex::declstore
