// The handlers that work from the registry: reindex, list and forget.
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <iostream>

#include "kolvex/core/closing.h"
#include "kolvex/core/error.h"
#include "kolvex/core/fs.h"
#include "kolvex/core/process.h"
#include "kolvex/core/text.h"
#include "kolvex/platform/config.h"
#include "kolvex/platform/graph.h"
#include "kolvex/platform/registry.h"
#include "kolvex/platform/registry_error.h"
#include "kolvex/platform/snapshot_layout.h"
#include "kolvex/repoctl/cli/commands.h"
#include "kolvex/repoctl/pipeline/capture_record.h"
#include "kolvex/repoctl/pipeline/config_lock.h"
#include "kolvex/repoctl/pipeline/publish.h"
#include "kolvex/repoctl/pipeline/run_lock.h"
#include "kolvex/repoctl/pipeline/zoekt.h"

namespace kolvex::cli {
namespace {

namespace fs = std::filesystem;

platform::Registry open_registry() { return platform::Registry(platform::data_dir() / "registry.db"); }

// The normalised slug, or none after the "error: " line of an unusable one.
std::optional<std::string> normalised_slug(const Namespace& args) {
  try {
    return platform::repo_slug(args.slug.value_or(""));
  } catch (const core::ValueError& error) {
    std::cerr << "error: " << error.what() << std::endl;
    return std::nullopt;
  }
}

// The "error: " line of a registry or lock-directory failure, whose text names
// the file and the remedy.
int registry_trouble(const platform::RegistryError& error) {
  std::cerr << "error: " << error.what() << std::endl;
  return 1;
}

int no_such_repo(const std::string& slug) {
  std::cerr << "error: no such repo: " << slug << std::endl;
  return 1;
}

std::string mark_of(platform::RepoStatus status) {
  switch (status) {
    case platform::RepoStatus::FAILED:
      return "✗";
    case platform::RepoStatus::DEGRADED:
    case platform::RepoStatus::SEARCH_ONLY:
      return "◐";
    case platform::RepoStatus::INDEXING:
    case platform::RepoStatus::INDEXED:
    case platform::RepoStatus::PARTIAL:
      break;
  }
  return "✓";
}

bool is_directory_no_follow(const fs::path& path) {
  std::error_code ignored;
  return fs::is_directory(fs::symlink_status(path, ignored));
}

// What would stop forget half-way: a directory where it removes one of its
// files, or a Zoekt directory that cannot be listed (nothing could tell which
// shards of the slug are there). Looked at before anything of the slug is
// removed.
std::optional<std::string> obstacle_to_forget(const std::string& slug) {
  const fs::path pointer = platform::index_dir(slug) / platform::POINTER_NAME;
  if (is_directory_no_follow(pointer)) {
    return pipeline::detail::directory_in_place_message("remove the pointer", pointer);
  }
  std::vector<fs::path> shards;
  try {
    shards = pipeline::zoekt_shards_of(slug, std::nullopt);
  } catch (const platform::RegistryError& error) {
    return error.what();
  }
  for (const fs::path& shard : shards) {
    if (is_directory_no_follow(shard)) {
      return pipeline::detail::directory_in_place_message("remove the Zoekt shard", shard);
    }
  }
  return std::nullopt;
}

// Whether anything is at `path` (a link is not followed).
bool exists_no_follow(const fs::path& path) {
  std::error_code ignored;
  return fs::exists(fs::symlink_status(path, ignored));
}

// Removes the tree at `path`, if it can; a failure is ignored.
void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

// How long forget waits for git to remove the zoekt.name pin.
constexpr std::chrono::seconds UNPIN_WAIT{5};
// git config's exit status when no value of the key matches: none of the slug
// is there to remove.
constexpr int GIT_CONFIG_NO_SUCH_VALUE = 5;
// What a gitfile (a ".git" that is a file, as in a linked work tree) holds
// before the name of the repository it leads to.
constexpr std::string_view GITFILE_WORDS = "gitdir: ";

// The arguments of git, between "git -C <path>" and the slug, that remove
// every zoekt.name value equal to the slug, and no other value, from the
// configuration git finds for <path>.
constexpr std::array<std::string_view, 5> UNSET_PIN_ARGUMENTS = {"config", "--local", "--fixed-value", "--unset-all",
                                                                 "zoekt.name"};

// Whether the ".git" at `dot_git` leads nowhere: a gitfile whose repository
// does not exist (a linked work tree whose main repository went). git goes no
// further than such a ".git": nothing can hold a pin there. What cannot be
// looked at may lead somewhere.
bool leads_nowhere(const fs::path& dot_git, const fs::file_status& status) {
  if (!fs::is_regular_file(status)) return false;
  std::string text;
  try {
    text = core::read_file(dot_git);
  } catch (const std::exception&) {
    return false;
  }
  if (!core::starts_with(text, GITFILE_WORDS)) return false;
  std::string_view named = std::string_view(text).substr(GITFILE_WORDS.size());
  while (!named.empty() && (named.back() == '\n' || named.back() == '\r')) named.remove_suffix(1);
  if (named.empty()) return false;
  const fs::path repository = dot_git.parent_path() / std::string(named);  // an absolute name stays as it is
  std::error_code error;
  const fs::file_status there = fs::status(repository, error);
  return error ? core::nothing_can_exist_there(error.value()) : !fs::exists(there);
}

// Whether a repository may still hold a zoekt.name pin for `path`: it is a
// directory, in a directory tree where git finds a repository (a ".git" in it
// or above it, the nearest of which leads somewhere). When it is not, git
// fails, and there is no pin to remove: the repository went. What cannot be
// looked at may hold one.
bool may_hold_a_pin(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  if (error) return !core::nothing_can_exist_there(error.value());
  if (!fs::is_directory(status)) return false;
  for (fs::path directory = fs::absolute(path).lexically_normal();; directory = directory.parent_path()) {
    const fs::path dot_git = directory / ".git";
    const fs::file_status git = fs::symlink_status(dot_git, error);
    if (error ? !core::nothing_can_exist_there(error.value()) : fs::exists(git)) {
      return error || !leads_nowhere(dot_git, git);
    }
    if (!directory.has_relative_path()) return false;  // the root
  }
}

// The text of a failed removal step, as an OsError reads: for the data
// directory's trouble, the failure it translates (its remedy is for a command
// run again, which forget, once the row is gone, cannot be).
std::string failure_text(const std::exception& error) {
  if (const auto* failed = dynamic_cast<const fs::filesystem_error*>(&error)) {
    return core::os_error(failed->code().value(), failed->path1()).what();
  }
  if (const auto* trouble = dynamic_cast<const platform::RegistryError*>(&error); trouble && trouble->cause()) {
    return core::describe(trouble->cause());
  }
  return error.what();
}

// What forget could not remove after the row went, and the commands that
// remove it by hand. The line names each thing as messages name things; the
// commands are for the POSIX shell, so that pasted they remove exactly that.
//
// forget never follows a symbolic link: a link where one of the slug's places
// is (or where its snapshot directory is, inside the slug's directory) is
// removed as a link, and what it leads to is left alone and named with the
// link, so that nothing of the slug stays unnamed. The commands remove only
// the slug's own places, never what a link led to: that may be a directory
// above them, or another slug's snapshots.
class Leftovers {
 public:
  // Runs `step`, the removal of the place `path`, unless nothing is there: a
  // failure to look at `path` itself that says nothing can exist there. Any
  // other failure, about `path` or about anything below it, leaves `path` on
  // the list. A link at `path` is removed as a link instead.
  template <typename Step>
  void remove(const fs::path& path, Step&& step) {
    std::error_code error;
    const fs::file_status status = fs::symlink_status(path, error);
    if (error) {
      if (!core::nothing_can_exist_there(error.value())) left(path, core::os_error(error.value(), path).what());
      return;
    }
    if (!fs::exists(status)) return;
    try {
      if (fs::is_symlink(status)) {
        name_what_it_leads_to(path);
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw core::os_error(errno, path);
      } else {
        step();
      }
    } catch (const std::exception& failure) {
      left(path, failure_text(failure));
    }
  }
  // Names what the symbolic link `link` leads to as left alone, with the
  // link, unless it leads nowhere. No command removes it.
  void name_what_it_leads_to(const fs::path& link) {
    std::error_code error;
    fs::path target = fs::canonical(link, error);
    if (error) {
      if (core::nothing_can_exist_there(error.value())) return;
      // Not to be looked at: named as the link reads.
      const fs::path read = fs::read_symlink(link, error);
      if (error) return;  // no link any more
      target = (link.parent_path() / read).lexically_normal();
    }
    items_.push_back(core::quote(target.native()) + ", where the link " + core::quote(link.native()) +
                     " led (left alone: forget removes nothing through a link)");
  }
  // The zoekt.name pin of `slug` in the repository at `repo_path`, which git
  // did not remove: the commands remove the lock file in git's way first, if
  // any, then the values of the slug alone.
  void pin(const std::string& repo_path, const std::string& slug, const detail::PinLeft& left) {
    std::string reason = left.reason;
    std::string command = "git -C " + core::shell_quote(repo_path);
    for (std::string_view argument : UNSET_PIN_ARGUMENTS) command += " " + std::string(argument);
    command += " " + core::shell_quote(slug);
    if (left.lock_file) {
      reason += "; " + pipeline::lock_in_the_way_text(core::quote(left.lock_file->native())) +
                ": remove it once no git runs there";
      command = "rm -f -- " + core::shell_quote(left.lock_file->native()) + "; " + command;
    }
    items_.push_back("the zoekt.name setting of " + core::quote(repo_path) + " (" + reason + ")");
    commands_.push_back(std::move(command));
    ++removable_;
  }
  // Something else, `what`, that `command` removes.
  void other(const std::string& what, const std::string& command) {
    items_.push_back(what);
    commands_.push_back(command);
    ++removable_;
  }
  bool empty() const { return items_.empty(); }
  // "forgot <slug>, but left …; remove it with: …", the commands for what
  // they remove, if anything.
  std::string message(const std::string& slug) const {
    std::vector<std::string> commands;
    if (!paths_.empty()) commands.push_back("rm -rf -- " + core::join(paths_, " "));
    commands.insert(commands.end(), commands_.begin(), commands_.end());
    std::string text = "forgot " + slug + ", but left " + core::join(items_, ", ");
    if (commands.empty()) return text;
    return text + "; remove " + (removable_ == 1 ? "it" : "them") + " with: " + core::join(commands, "; ");
  }

 private:
  // `path`, which `reason` kept from being removed.
  void left(const fs::path& path, const std::string& reason) {
    items_.push_back(core::quote(path.native()) + " (" + reason + ")");
    paths_.push_back(core::shell_quote(path.native()));
    ++removable_;
  }

  std::vector<std::string> items_;
  std::vector<std::string> paths_;
  std::vector<std::string> commands_;
  std::size_t removable_ = 0;  // the items that the commands remove
};

}  // namespace

namespace detail {

std::optional<PinLeft> unpin_zoekt_repo_name(const std::string& path, const std::string& slug,
                                             std::chrono::milliseconds wait) {
  // Left to finish, never signalled, whether forget is killed, interrupted or
  // done waiting: a git killed while it holds the configuration's lock file
  // leaves the lock behind, and so does one that SIGTERM reaches while the
  // kernel holds it in the open of that file. A git that does not answer in
  // `wait` (a repository on a mount that stopped answering) goes on, and may
  // still remove the pin once the mount answers.
  core::ProcessOptions options{.timeout = wait, .finishes_if_orphaned = true};
  for (const auto& [name, value] : pipeline::CONFIG_WRITE_ENV) options.env[name] = value;
  std::vector<std::string> argv = {"git", "-C", path};
  argv.insert(argv.end(), UNSET_PIN_ARGUMENTS.begin(), UNSET_PIN_ARGUMENTS.end());
  argv.push_back(slug);
  core::ProcessResult unset;
  try {
    unset = core::run_process(argv, options);
  } catch (const core::ProcessTimeoutError&) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait).count();
    return PinLeft{
        "git did not answer within " + std::to_string(seconds) + " s; it is left running and may still remove it",
        std::nullopt};
  } catch (const core::ProcessStartError& error) {
    return PinLeft{error.what(), std::nullopt};  // no git to be started
  }
  if (unset.returncode == 0 || unset.returncode == GIT_CONFIG_NO_SUCH_VALUE) return std::nullopt;
  if (!may_hold_a_pin(path)) return std::nullopt;
  const std::string text = pipeline::git_text_on_one_line(unset.stderr_bytes);
  if (std::optional<fs::path> lock = pipeline::config_lock_in_the_way(path, unset.stderr_bytes)) {
    return PinLeft{"git " + text, std::move(lock)};
  }
  return PinLeft{"git exited with status " + std::to_string(unset.returncode) + (text.empty() ? "" : ": " + text),
                 std::nullopt};
}

}  // namespace detail

int cmd_reindex(const Namespace& args) {
  std::optional<std::string> slug = normalised_slug(args);
  if (!slug) return 1;
  std::optional<platform::RegisteredRepo> row;
  try {
    platform::Registry registry = open_registry();
    row = core::with_closing(registry, [&] { return registry.get(*slug); });
  } catch (const platform::RegistryError& error) {
    return registry_trouble(error);
  }
  if (!row) return no_such_repo(*slug);
  Namespace record;
  record.command = "index";
  record.path = row->path;
  record.slug = row->slug;
  record.scheme = row->scheme_override;
  record.semantic_include = row->semantic_include;
  record.language = row->language_override;
  record.scip = args.scip;
  return cmd_index(record);
}

int cmd_list(const Namespace&) {
  std::vector<platform::RegisteredRepo> rows;
  try {
    platform::Registry registry = open_registry();
    rows = core::with_closing(registry, [&] { return registry.list(); });
  } catch (const platform::RegistryError& error) {
    return registry_trouble(error);
  }
  for (const platform::RegisteredRepo& row : rows) {
    std::string commit = row.commit_sha && !row.commit_sha->empty() ? *row.commit_sha : "-";
    const std::string status(platform::status_text(row.status));
    // One repository, one line: a path that would not show on one line as it
    // is (a line break, a tab or another control character, bytes that are not
    // UTF-8) is written in the quoted form of names in messages.
    const std::string path = core::is_printable_text(row.path) ? row.path : core::quote(row.path);
    std::string line =
        row.slug + "\t" + mark_of(row.status) + " " + status + "\t" + row.language + "\t" + commit + "\t" + path;
    if (row.status == platform::RepoStatus::FAILED || row.status == platform::RepoStatus::DEGRADED) {
      line += "\t" + (row.status_reason && !row.status_reason->empty() ? *row.status_reason : status);
    }
    std::cout << line << "\n";
  }
  detail::flush_stdout();
  return 0;
}

int cmd_forget(const Namespace& args) {
  std::optional<std::string> slug = normalised_slug(args);
  if (!slug) return 1;
  // A run of the slug finishes (or a later one waits) before anything of the
  // slug is removed: forget never deletes what a run is publishing. A run holds
  // the lock file that every run of the slug made; without one, the slug is
  // looked up first, so that an unknown slug leaves no lock file behind.
  const fs::path data_dir = platform::data_dir();
  std::optional<pipeline::RunLock> lock = pipeline::RunLock::take_existing(data_dir, *slug, detail::standard_error());
  if (!lock) {
    if (!exists_no_follow(pipeline::run_lock_path(data_dir, *slug))) {
      platform::Registry registry = open_registry();
      if (!core::with_closing(registry, [&] { return registry.get(*slug); })) return no_such_repo(*slug);
    }
    lock.emplace(data_dir, *slug, detail::standard_error());  // raises what stands in the lock file's way
  }
  platform::Registry registry = open_registry();
  std::optional<std::string> obstacle;
  // From the removal of the row on, an interruption waits until everything of
  // the slug is removed: a slug without its row cannot be forgotten again, so
  // what was left of it would stay for good. The wait begins in the transaction
  // that removes the row, once the registry's write lock is held, so that a
  // wait for a registry that another program keeps locked still ends at a
  // signal. A second signal ends forget at once all the same.
  std::optional<core::DeferredInterruption> finishing;
  std::optional<platform::RegisteredRepo> row;
  bool removed = false;
  core::with_closing(registry, [&] {
    if (!registry.get(*slug)) return;  // no registry to lock, or no row in it
    // The slug's places are looked at before the registry is locked: they may
    // be on a mount that stopped answering, and a wait there holds up only this
    // slug, whose run lock forget holds, never the runs of other repositories.
    if ((obstacle = obstacle_to_forget(*slug))) return;
    registry.write_atomically([&] {
      row = registry.get(*slug);
      if (!row) return;
      core::check_interrupted();
      finishing.emplace();
      removed = registry.forget(*slug);
    });
  });
  if (obstacle) {
    std::cerr << "error: " << *obstacle << std::endl;
    return 1;
  }
  if (!removed) return no_such_repo(*slug);

  // The row and the graph entries are gone: the files follow, each step on its
  // own, so that one that fails leaves the others done. Nothing here waits for
  // the registry or for the repository's mount; git, which may wait on that
  // mount, comes last and for a bounded time.
  Leftovers left;
  // The slug's own directory goes whole, with the snapshot directory in it.
  const fs::path snapshots = platform::index_dir(*slug);
  const fs::path slug_dir = snapshots.parent_path();
  left.remove(slug_dir, [&] {
    std::error_code error;
    const fs::file_status status = fs::symlink_status(snapshots, error);
    if (fs::is_symlink(status)) {
      left.name_what_it_leads_to(snapshots);
    } else if (fs::is_directory(status)) {
      // The pointer goes first: a reader never follows it into a half-removed directory.
      core::remove_file_if_exists(snapshots / platform::POINTER_NAME);
      core::fsync_directory(snapshots);
    }
    fs::remove_all(slug_dir);  // removes links, never what they lead to
  });
  std::vector<fs::path> shards;
  try {
    shards = pipeline::zoekt_shards_of(*slug, std::nullopt);
  } catch (const std::exception& error) {
    const fs::path shard_dir = pipeline::zoekt_dir(std::nullopt);
    left.other("the Zoekt shards of " + *slug + " in " + core::quote(shard_dir.native()) + " (" +
                   failure_text(error) + ")",
               "rm -f -- " + core::shell_quote(shard_dir.native()) + "/" + *slug + "_v*.zoekt");
  }
  for (const fs::path& shard : shards) left.remove(shard, [&] { core::remove_file_if_exists(shard); });
  for (const fs::path& directory : {pipeline::detail::capture_record_dir(*slug, std::nullopt),
                                    pipeline::detail::retired_dir(*slug, std::nullopt)}) {
    left.remove(directory, [&] { fs::remove_all(directory); });
  }
  // The vector table and the scip-swift cache go if they can: what stays of
  // them is never an error, and forget does not mention it.
  try {
    remove_quietly(platform::lancedb_dir() / (*slug + ".lance"));
    remove_quietly(platform::swift_cache_dir(*slug));
  } catch (const std::exception&) {
    // No cache directory can be named (no home directory): there is none.
  }
  if (std::optional<detail::PinLeft> pin = detail::unpin_zoekt_repo_name(row->path, *slug, UNPIN_WAIT)) {
    left.pin(row->path, *slug, *pin);
  }

  // Everything is removed: an interruption that came meanwhile ends forget
  // now, once the line says what is left (nothing else would: the slug has no
  // row any more).
  finishing.reset();
  if (!left.empty()) {
    std::cerr << "error: " << left.message(*slug) << std::endl;
    core::check_interrupted();
    return 1;
  }
  core::check_interrupted();
  std::cout << "forgot " << *slug << std::endl;
  return 0;
}

}  // namespace kolvex::cli
