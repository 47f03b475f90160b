// The handlers of the `kolvex` subcommands. Each takes the parsed Namespace and
// returns the exit status: 0 for success, 1 after its own "error: " line.
//
// The index handler's install offer for semantic search support is built from
// three replaceable steps (component probe, terminal check, installer) and reads
// the answer from a replaceable input, so that tests can drive it.
//
// Handlers run on the main thread and write to standard output and error.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <istream>
#include <optional>
#include <string>

#include "kolvex/core/diagnostics.h"
#include "kolvex/repoctl/cli/parser.h"

namespace kolvex::cli {

inline constexpr std::string_view INSTALL_PROMPT = "Install semantic search support for this repo? [y/N] ";
inline constexpr std::string_view SEMANTIC_PACKAGE = "kolvex-mcp[semantic]";
inline constexpr int INSTALL_TIMEOUT_SECONDS = 600;

// The replaceable steps of the install offer.
struct OfferSteps {
  std::function<bool()> semantic_extra_missing;
  std::function<bool()> at_interactive_tty;
  std::function<bool()> install_semantic_extra;
  // The answer to the prompt; none for end of input, an interruption or
  // undecodable input (all taken as the empty answer).
  std::function<std::optional<std::string>()> read_answer;
};

// The real steps: the semantic components' presence, isatty on standard input and
// output, `uv pip install`, and one line read from standard input.
OfferSteps default_offer_steps();

// The executable that runs this program (its `--python` value for the installer).
std::string runtime_executable();

int cmd_index(const Namespace& args, const OfferSteps& steps);
int cmd_index(const Namespace& args);
int cmd_reindex(const Namespace& args);
int cmd_list(const Namespace& args);
int cmd_status(const Namespace& args);
int cmd_forget(const Namespace& args);
int cmd_watch(const Namespace& args);

namespace detail {
// What stays of the zoekt.name pin that git could not remove: why, and the
// lock file in the way of git's write when that is the reason.
struct PinLeft {
  std::string reason;
  std::optional<std::filesystem::path> lock_file;
};
// Removes the zoekt.name pin of `slug` from the git configuration of the
// repository at `path`: every value equal to the slug, and no other value, in
// the configuration git finds for `path` (`git config --local --fixed-value
// --unset-all zoekt.name <slug>`). Done (none) when git removed them or
// reported none of the slug (exit status 5), or when nothing can hold a pin
// any more: no directory at `path`, no ".git" in it or above it, or a nearest
// ".git" that leads nowhere (a gitfile whose repository does not exist).
// Otherwise what stays: git failed, could not be started, or did not answer
// within `wait` (it is left running then, never signalled, and may still
// remove them).
std::optional<PinLeft> unpin_zoekt_repo_name(const std::string& path, const std::string& slug,
                                             std::chrono::milliseconds wait);
// Flushes standard output and throws core::OsError when a write to it failed
// (a full disk, a closed pipe): a report that never arrived must not exit 0.
void flush_stdout();
// The sink that writes the notes and warnings of the commands' library calls to
// standard error, one line each.
core::Diagnostics& standard_error();
}  // namespace detail

// The handlers bound to the parser tree.
Handlers default_handlers();

// The program: everything `kolvex` does for `args` (without the program name)
// short of ending the process; returns the exit status.
int kolvex_main(const std::vector<std::string>& args);

}  // namespace kolvex::cli
