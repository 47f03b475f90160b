// git's report of a write of a repository's configuration that failed, for
// the zoekt.name pin that a run sets and forget removes.
//
// git writes the configuration under a lock file, the configuration file's
// name (once its symbolic links are followed) followed by ".lock", which it
// creates first and removes when it ends, also when SIGTERM ends it after the
// lock file's open returned. A git that ended any other way (SIGKILL, SIGTERM
// while the kernel held it in that open, a crash, a power loss) leaves the
// lock file behind, and every later write of that configuration, by kolvex or
// by hand, fails with "could not lock config file <file>: File exists" until
// someone removes it. So a message of such a failure names the lock file and
// says how to remove it, once no git runs in the repository.
//
// A git whose report is to be read runs with CONFIG_WRITE_ENV: its messages
// are then git's own, untranslated.
//
// Stateless functions; any thread may call them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kolvex/repoctl/pipeline/runner.h"

namespace kolvex::pipeline {

// Laid over the environment of a git that writes the configuration.
inline const EnvOverrides CONFIG_WRITE_ENV = {{"LC_ALL", "C"}};

// The lock file in the way of git's write, when git's standard error
// `git_stderr` reports one ("could not lock config file <file>: File exists")
// for a git run in the directory `repo_path`; none otherwise. It is the lock
// file git uses: git is asked where the configuration is (`git rev-parse
// --git-path config` in `repo_path`, for 5 s at most), and a symbolic link
// there is followed as git's lock files follow it (a chain of up to 5 links, a
// relative one against the link's directory); the lock is that file's name
// followed by ".lock", in its directory named without links or "..". When git
// cannot be asked, the file git's report names is taken instead, relative to
// the top of the work tree (git reports it from there), the nearest directory
// at or above `repo_path` that holds a ".git".
std::optional<std::filesystem::path> config_lock_in_the_way(const std::filesystem::path& repo_path,
                                                            std::string_view git_stderr);

// git's standard error on one line: each line stripped, blank ones left out,
// git's own "error: " or "fatal: " at its start taken off, joined by "; ".
std::string git_text_on_one_line(std::string_view git_stderr);

// What a message says of the lock file in the way, named `named_lock` as the
// message names things: "the lock file <named_lock> is held by a running git
// or was left by one that did not finish".
std::string lock_in_the_way_text(std::string_view named_lock);

}  // namespace kolvex::pipeline
