// The watch handler: reindex a repository after each burst of changes.
//
// The watcher's thread only filters events and notifies the debouncer; the main
// thread sleeps, polls and runs each reindex synchronously, so two runs never
// overlap. Ctrl+C, whether it comes while idle, during a poll or during a
// reindex, stops and joins the watcher and ends the command with status 0; an
// interrupted run records no outcome (its registry row stays "indexing"). When
// that cannot be done within the time the last resort gives it, the process
// ends by the signal (core/last_resort.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "kolvex/core/closing.h"
#include "kolvex/core/error.h"
#include "kolvex/core/fs.h"
#include "kolvex/core/text.h"
#include "kolvex/platform/config.h"
#include "kolvex/platform/registry.h"
#include "kolvex/platform/registry_error.h"
#include "kolvex/repoctl/cli/commands.h"
#include "kolvex/repoctl/pipeline/errors.h"
#include "kolvex/repoctl/pipeline/index_run.h"
#include "kolvex/repoctl/pipeline/previous.h"
#include "kolvex/repoctl/pipeline/run_lock.h"
#include "kolvex/watch/debouncer.h"
#include "kolvex/watch/ignore.h"
#include "kolvex/watch/watcher.h"

namespace kolvex::cli {
namespace {

namespace fs = std::filesystem;

constexpr double POLL_INTERVAL_SECONDS = 0.5;
// Ctrl+C is looked at this often while the loop sleeps.
constexpr auto INTERRUPT_CHECK_INTERVAL = std::chrono::milliseconds(50);

constexpr const char* WATCHER_MISSING =
    "error: `watchdog` is required for `kolvex watch` — install with `uv sync --extra watch`";

// Sleeps for `seconds`, throwing core::Interrupted as soon as Ctrl+C arrives.
void sleep_interruptibly(double seconds) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point until =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (true) {
    core::check_interrupted();
    Clock::time_point now = Clock::now();
    if (now >= until) return;
    std::this_thread::sleep_for(std::min<Clock::duration>(until - now, INTERRUPT_CHECK_INTERVAL));
  }
}

// The PATH argument (not empty) made absolute with links and ".." resolved; a
// path that does not exist is resolved as far as it goes, and one that cannot
// be resolved (too long, a loop of links) is left as it is, for the check of
// what can be watched to name.
fs::path resolve_repo_path(const std::string& text) {
  const fs::path absolute = fs::absolute(fs::path(text));
  std::error_code unresolvable;
  fs::path resolved = fs::weakly_canonical(absolute, unresolvable);
  if (unresolvable) resolved = absolute;
  std::string value = resolved.string();
  while (value.size() > 1 && value.ends_with('/')) value.pop_back();
  return fs::path(value);
}

// Why the watcher cannot watch `path` (missing, not a directory), in its words,
// or none.
std::optional<std::string> unwatchable(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return "cannot watch " + path.string() + ": " + std::strerror(errno);
  if (!S_ISDIR(info.st_mode)) return "cannot watch " + path.string() + ": " + std::strerror(ENOTDIR);
  return std::nullopt;
}

// Reads the slug's registry row, makes the lock directory and checks that its
// lock file can be opened for writing, as a reindex will; raises
// platform::RegistryError when one of them is impossible, and
// pipeline::IndexingError when the slug belongs to another repository.
void check_data_files(const std::string& slug, const fs::path& repo_path) {
  const fs::path data_dir = platform::data_dir();
  platform::Registry registry(data_dir / "registry.db");
  core::with_closing(registry,
                     [&] { pipeline::detail::reject_slug_of_another_repository(registry, slug, repo_path); });
  const fs::path lock_file = pipeline::run_lock_path(data_dir, slug);
  platform::create_lock_directory(lock_file.parent_path());
  // The lock file must be writable, or creatable: a read-only data directory
  // can still be read.
  core::UniqueFd opened(::open(lock_file.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  if (!opened && errno != ENOENT) throw platform::lock_file_failure(lock_file, errno);
  if (!opened && ::access(lock_file.parent_path().c_str(), W_OK) != 0) {
    throw platform::lock_file_failure(lock_file, errno);
  }
}

// Stops and joins the watcher on every way out of the loop.
class WatcherStopper {
 public:
  explicit WatcherStopper(watch::Watcher& watcher) : watcher_(watcher) {}
  ~WatcherStopper() {
    watcher_.stop();
    watcher_.join();
  }
  WatcherStopper(const WatcherStopper&) = delete;
  WatcherStopper& operator=(const WatcherStopper&) = delete;

 private:
  watch::Watcher& watcher_;
};

}  // namespace

int cmd_watch(const Namespace& args) {
  // 1. Bind the watcher before looking at anything else.
  std::optional<watch::Watcher> watcher;
  try {
    watcher.emplace();
  } catch (const watch::WatcherUnavailableError&) {
    std::cerr << WATCHER_MISSING << std::endl;
    return 1;
  }

  // 2, 3. The repository path and its slug.
  if (args.path.value_or("").empty()) {
    std::cerr << "error: " << pipeline::EMPTY_REPO_PATH << std::endl;
    return 1;
  }
  const fs::path repo_path = resolve_repo_path(*args.path);
  std::string slug;
  try {
    slug = platform::repo_slug(args.slug && !args.slug->empty() ? *args.slug : repo_path.filename().string());
  } catch (const core::ValueError& error) {
    std::cerr << "error: " << error.what() << std::endl;
    return 1;
  }
  const double debounce = args.debounce.value_or(DEFAULT_DEBOUNCE);
  // A path that cannot be watched is the error before anything in the data
  // directory is read or made.
  if (std::optional<std::string> problem = unwatchable(repo_path)) {
    std::cerr << "error: " << *problem << std::endl;
    return 1;
  }

  // Trouble with the registry or the lock directory, or a slug that belongs to
  // another repository, would fail every reindex:
  // it ends the command before watching starts. Later trouble is reported by the
  // reindex that meets it, and watching goes on.
  try {
    check_data_files(slug, repo_path);
  } catch (const platform::RegistryError& error) {
    std::cerr << "error: " << error.what() << std::endl;
    return 1;
  } catch (const pipeline::IndexingError& error) {
    std::cerr << "error: " << error.what() << std::endl;
    return 1;
  }

  // 4. The debouncer and its action, which runs on this thread inside poll().
  auto reindex = [&] {
    std::cout << "[watch] change detected, reindexing " << slug << " ..." << std::endl;
    pipeline::IndexOptions options;
    options.slug = slug;
    options.scheme = args.scheme;
    options.language = args.language;
    options.scip = args.scip;
    options.watch = true;
    try {
      pipeline::index_repo(repo_path, options, detail::standard_error());
    } catch (const std::exception& error) {
      // core::Interrupted is not a std::exception: Ctrl+C passes through.
      std::cerr << "[watch] reindex failed: " << error.what() << std::endl;
      return;
    }
    std::cout << "[watch] " << slug << " reindexed" << std::endl;
  };
  watch::Debouncer debouncer(debounce, reindex);

  // 5. Watch the tree. Events below ignored directories of the repository never
  // count; the directories above its root do not matter.
  const std::string root = repo_path.string();
  auto ignored = [root](const std::string& path) { return watch::should_ignore_repo_path(root, path); };
  watcher->schedule(
      [&](const watch::WatchEvent& event) {
        if (event.is_directory || ignored(event.src_path)) return;
        debouncer.notify();
      },
      repo_path, {.skip_directory = ignored});
  try {
    watcher->start();
  } catch (const watch::WatcherError& error) {
    // The tree changed meanwhile, or the watch limit was reached.
    std::cerr << "error: " << error.what() << std::endl;
    return 1;
  }
  try {
    WatcherStopper stopper(*watcher);

    // 6. The start line.
    std::cout << "[watch] watching " << root << " (slug=" << slug << ", debounce=" << core::format_float(debounce)
              << "s) — Ctrl+C to stop" << std::endl;

    // 7, 8. Sleep and poll until Ctrl+C; the stopper ends the watcher on every way out.
    while (true) {
      sleep_interruptibly(POLL_INTERVAL_SECONDS);
      try {
        debouncer.poll();
      } catch (const std::exception& error) {
        std::cerr << "[watch] unexpected error, still watching: " << error.what() << std::endl;
      }
    }
  } catch (const core::Interrupted&) {
    // Consumed only once the watcher is joined (until then the interruption is
    // in force, and the last resort ends a watch whose watcher never stops):
    // the command ends normally.
    core::set_interrupted(false);
    return 0;
  }
}

}  // namespace kolvex::cli
