#include "kolvex/repoctl/pipeline/index_run.h"

#include <algorithm>

#include <cstdlib>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "kolvex/chunker/chunk_file.h"
#include "kolvex/core/clock.h"
#include "kolvex/core/closing.h"
#include "kolvex/core/error.h"
#include "kolvex/core/fs.h"
#include "kolvex/core/hash.h"
#include "kolvex/core/kept_threads.h"
#include "kolvex/core/ordered_parallel.h"
#include "kolvex/core/sqlite.h"
#include "kolvex/core/process.h"
#include "kolvex/core/text.h"
#include "kolvex/declstore/build.h"
#include "kolvex/declstore/capture.h"
#include "kolvex/declstore/finalize.h"
#include "kolvex/declstore/merge.h"
#include "kolvex/declstore/previous_copy.h"
#include "kolvex/platform/config.h"
#include "kolvex/platform/graph.h"
#include "kolvex/platform/registry.h"
#include "kolvex/platform/registry_error.h"
#include "kolvex/platform/snapshot_layout.h"
#include "kolvex/repoctl/pipeline/capture_record.h"
#include "kolvex/repoctl/pipeline/config_lock.h"
#include "kolvex/repoctl/pipeline/errors.h"
#include "kolvex/repoctl/pipeline/git_answers.h"
#include "kolvex/repoctl/pipeline/index_run_internal.h"
#include "kolvex/repoctl/pipeline/language.h"
#include "kolvex/repoctl/pipeline/leftovers.h"
#include "kolvex/repoctl/pipeline/package_graph.h"
#include "kolvex/repoctl/pipeline/previous.h"
#include "kolvex/repoctl/pipeline/publish.h"
#include "kolvex/repoctl/pipeline/run_lock.h"
#include "kolvex/repoctl/pipeline/runner.h"
#include "kolvex/repoctl/pipeline/scip_attempt.h"
#include "kolvex/repoctl/pipeline/scip_indexers.h"
#include "kolvex/repoctl/pipeline/semantic_glue.h"
#include "kolvex/repoctl/pipeline/zoekt.h"
#include "kolvex/syntax/parser_pool.h"

namespace kolvex::pipeline {
namespace {

constexpr std::string_view REGISTRY_FILE = "registry.db";
// The copy of the previous snapshot's file made during capture, in the run's
// scratch directory, until a build over it takes it.
constexpr std::string_view PREVIOUS_COPY_FILE = "previous-copy.db";

// Everything set-up fixes for the rest of the run.
struct RunSetup {
  std::filesystem::path repo_path;
  std::string slug;
  std::string sha;
  std::optional<std::filesystem::path> root;
  std::optional<std::string> language_override;
  std::string resolved_language;
  std::optional<std::string> scheme;
  std::vector<std::string> semantic_include;
  bool scip_enabled = true;
  std::optional<platform::RegisteredRepo> existing;
  bool suppressed = false;
  bool scip_supported = false;
  bool attempt_scip = false;
  // The index listing, on a thread of its own from the start of set-up, while
  // HEAD, the lock and the registry are seen to: the one an earlier run kept
  // while git's index file is still the one it listed, else `git ls-files`.
  // Detection, capture and the blob count read it; listing() waits for it, and
  // raises what the reading raised.
  const declstore::IndexListing& listing() const { return listing_read_.get().listing; }
  // Whether the listing is the one an earlier run kept.
  bool listing_kept() const { return listing_read_.get().kept; }
  // git's answers kept by the last run (git_answers.h); `head_answer`: this run's
  // head commit with the files it depends on, when git gave it (none when it
  // came from the kept answers, or cannot be kept).
  std::optional<detail::KeptGitAnswers> kept_answers;
  std::optional<detail::KeptAnswer<std::string>> head_answer;
  // listing() for another thread, which may outlive this object.
  std::function<const declstore::IndexListing&()> listing_source() const {
    return [listed = listing_read_]() -> const declstore::IndexListing& { return listed.get().listing; };
  }
  void start_listing() {
    listing_read_ = std::async(std::launch::async, [slug = slug, root = root, path = repo_path] {
                      if (std::optional<declstore::IndexListing> kept = detail::load_listing(slug, root, path)) {
                        return Listed{std::move(*kept), true};
                      }
                      return Listed{declstore::list_index(path), false};
                    }).share();
  }

 private:
  struct Listed {
    declstore::IndexListing listing;
    bool kept = false;
  };
  std::shared_future<Listed> listing_read_;
};

// What the build stages and the publication found.
struct RunResult {
  // The zoekt.name pin as git gave it this run, with the files it depends on.
  std::optional<detail::KeptAnswer<std::optional<std::string>>> pin_answer;
  bool syntax_gap = false;
  std::optional<ScipAttempt> attempt;
  std::int64_t tracked = 0;
  bool semantic_ok = false;
  bool has_nav = false;
  std::string versioned_name;
  bool published = false;
  // The capture record of the published snapshot, stored on another thread once
  // the snapshot's digest is taken (store_capture_record never fails); the run
  // waits for it before it ends.
  std::future<void> record_stored;
};

// The text of a failure as reports show it: a database error names its file.
std::string message_of(const std::exception& error) { return core::text_naming_database(error); }

// The one-line reason of a failure text: its first non-blank line, else the
// error type's bare name.
std::string reason_of(const std::exception& error) {
  if (auto line = core::first_non_blank_line(message_of(error))) return *line;
  return core::error_type_name(error);
}

// Runs `body` on a connection that is closed on every path.
template <typename Body>
auto with_connection(core::Connection connection, Body&& body) {
  return core::with_closing(connection, [&] { return body(connection); });
}

// A connection to the run's final database in the scratch directory. The file is
// published by a copy that is flushed to stable storage; flushing the scratch
// file itself at every commit would write it to disk once more for nothing.
core::Connection open_scratch_database(const std::filesystem::path& path) {
  core::Connection connection = core::Connection::open(path);
  connection.exec("PRAGMA synchronous = OFF");
  return connection;
}

// --- set-up ---

RunSetup set_up(const std::filesystem::path& repo_path_arg, const IndexOptions& options,
                std::optional<platform::Registry>& registry, std::optional<RunLock>& lock,
                core::Diagnostics& diagnostics, const std::function<void(const RunSetup&)>& locked) {
  // An empty path names no directory (it is no "." either).
  if (repo_path_arg.empty()) throw core::ValueError(std::string(EMPTY_REPO_PATH));
  RunSetup run;
  run.root = options.root;
  run.repo_path = detail::canonical_repo_path(repo_path_arg);
  std::string name = options.slug && !options.slug->empty() ? *options.slug : run.repo_path.filename().string();
  run.slug = platform::repo_slug(name);
  run.start_listing();

  // git is asked for the head commit on another thread. Meanwhile a slug indexed
  // before, whose lock file exists, is locked and its stored state read; nothing
  // is created in the data directory until git has answered, so a path that is
  // no work tree leaves no trace there.
  // git is not asked at all while the files its last answer depends on are
  // unchanged (git_answers.h).
  run.kept_answers = detail::load_git_answers(run.slug, run.root, run.repo_path);
  std::future<std::string> head = std::async(std::launch::async, [&run] {
    if (run.kept_answers && run.kept_answers->head && run.kept_answers->head->files.unchanged()) {
      return run.kept_answers->head->answer;
    }
    std::optional<detail::NotedFiles> noted = detail::note_head_files(run.repo_path);
    std::string sha = git_head(run.repo_path);
    if (noted) run.head_answer = detail::KeptAnswer<std::string>{sha, std::move(*noted)};
    return sha;
  });
  std::filesystem::path data_dir = platform::data_dir(run.root);
  auto lock_and_read = [&] {
    remove_run_leftovers(run.slug, run.root, options.process_ends);
    locked(run);  // slug, root and repository path are set
  };
  if (std::optional<RunLock> existing = RunLock::take_existing(data_dir, run.slug, diagnostics)) {
    lock.emplace(std::move(*existing));
    lock_and_read();
  }
  run.sha = head.get();
  registry.emplace(data_dir / REGISTRY_FILE);
  // Checked here so that a path claimed by another slug, or a slug of another
  // repository, is the error even when a later step of set-up would fail (and
  // would record the failure in that slug's row), and before the lock file of
  // a new slug is made, so that a refused run leaves nothing behind; checked
  // again, atomically, below.
  try {
    detail::reject_duplicate_slug_for_path(*registry, run.slug, run.repo_path);
    detail::reject_slug_of_another_repository(*registry, run.slug, run.repo_path);
  } catch (const std::exception&) {
    registry->close();
    throw;
  }
  if (!lock) {
    lock.emplace(data_dir, run.slug, diagnostics);
    lock_and_read();
  }

  std::optional<std::string> resolved_language;
  try {
    run.language_override = detail::resolve_language(*registry, run.slug, options.language);
    if (!run.language_override) {
      try {
        resolved_language = detect_language(run.listing()).language;
      } catch (const UnsupportedLanguageError&) {
        resolved_language = std::string(platform::UNKNOWN_LANGUAGE);
      }
    } else if (!supports_scip(*run.language_override)) {
      std::vector<std::string> keys;
      for (const auto& [language, command] : indexer_by_language()) keys.push_back(core::quote(language));
      std::sort(keys.begin(), keys.end());
      throw UnsupportedLanguageError(core::quote(run.slug) + " has a persisted language override " +
                                     core::quote(*run.language_override) +
                                     " that is no longer supported (expected one of [" + core::join(keys, ", ") +
                                     "])");
    } else {
      resolved_language = *run.language_override;
    }
    run.scheme = detail::resolve_scheme(*registry, run.slug, options.scheme);
    run.semantic_include = detail::resolve_semantic_include(*registry, run.slug, options.semantic_include);
    run.scip_enabled = detail::resolve_scip_enabled(*registry, run.slug, options.scip);
    run.existing = registry->get(run.slug);
    run.suppressed = detail::scip_suppressed(run.existing, {.watch = options.watch,
                                                            .scip_enabled = run.scip_enabled,
                                                            .explicit_scip = options.scip,
                                                            .language = options.language,
                                                            .scheme = options.scheme,
                                                            .head = run.sha,
                                                            .resolved_language = resolved_language.value_or("")});
  } catch (const std::exception& error) {
    detail::record_failure_best_effort(*registry, run.slug, run.repo_path,
                                       resolved_language.value_or(std::string(platform::UNKNOWN_LANGUAGE)),
                                       reason_of(error), message_of(error), diagnostics);
    registry->close();
    throw;
  }
  run.resolved_language = *resolved_language;
  run.scip_supported = supports_scip(run.resolved_language);
  run.attempt_scip = run.scip_enabled && run.scip_supported && !run.suppressed;

  // Runs of other slugs do not share this run's lock: the path check and the
  // first row are one registry transaction, so of two slugs racing for one
  // path exactly one gets a row. The slug's own row is checked in the same step.
  try {
    registry->write_atomically([&] {
      detail::reject_duplicate_slug_for_path(*registry, run.slug, run.repo_path);
      detail::reject_slug_of_another_repository(*registry, run.slug, run.repo_path);
      registry->upsert(run.slug, run.repo_path.string(), run.resolved_language, std::nullopt,
                       platform::RepoStatus::INDEXING,
                       {.scheme_override = run.scheme,
                        .semantic_include = run.semantic_include,
                        .language_override = run.language_override,
                        .scip_enabled = run.scip_enabled});
    });
  } catch (const std::exception&) {
    registry->close();
    throw;
  }
  return run;
}

// --- build stages ---

// The run's shared-parse callback state: chunks cut from the syntax build's
// trees, and the first error met while cutting them.
struct ChunkCapture {
  syntax::ParserPool* pool = nullptr;
  PreparedChunks prepared;
  std::exception_ptr error;

  void collect(const declstore::CapturedFile& captured, std::string_view data, const syntax::ParseTree& tree) {
    if (error) return;
    try {
      // The tree's offsets refer to the raw bytes: a file that is not UTF-8 is
      // chunked from its replaced text without the tree.
      bool valid = core::is_valid_utf8(data);
      std::string text = valid ? std::string(data) : core::decode_utf8_replace(data);
      prepared[captured.file_path] =
          chunker::chunk_file(captured.file_path, text, captured.file_hash.value_or(""),
                              captured.language.value_or(""), {.tree = valid ? &tree : nullptr, .pool = pool});
    } catch (const std::exception&) {
      error = std::current_exception();
    }
  }
};

void run_zoekt_build(const RunSetup& run, RunResult& result, const declstore::IndexListing& listing,
                     const std::optional<std::string>& pinned_name, core::Diagnostics& diagnostics) {
  const std::filesystem::path zoekt_dir = pipeline::zoekt_dir(run.root);
  platform::create_data_directory(zoekt_dir, ZOEKT_DIR_WHAT);
  detail::pin_zoekt_repo_name(run.repo_path, run.slug, pinned_name);
  result.tracked = tracked_blob_count(listing);
  CompletedProcess zoekt =
      detail::run(detail::zoekt_index_cmd(zoekt_dir, run.repo_path), run.repo_path, "zoekt-git-index");
  if (auto shortfall = detail::coverage_shortfall_warning(run.slug, result.tracked, zoekt.stderr_text)) {
    diagnostics.line(*shortfall);
  }
  detail::sweep_zoekt_tmp_orphans(run.slug, run.root);
}

// The core::file_digest of `file`, taken on another thread from the file as
// opened now, so that it may be moved meanwhile; empty when it cannot be taken.
std::future<std::string> digest_in_background(const std::filesystem::path& file) {
  core::UniqueFd fd;
  try {
    fd = core::open_regular_file_nofollow(file);
  } catch (const std::exception&) {
    std::promise<std::string> none;
    none.set_value(std::string());
    return none.get_future();
  }
  return std::async(std::launch::async, [fd = std::move(fd)] {
    try {
      return core::file_digest(fd.get());
    } catch (const std::exception&) {
      return std::string();
    }
  });
}

// The scip_state of the facts row when no converted database is published.
platform::ScipState facts_state_without_database(const RunSetup& run, const RunResult& result) {
  if (result.attempt) return result.attempt->state;
  if (!run.scip_enabled) return platform::ScipState::DISABLED;
  if (run.suppressed && run.existing && run.existing->scip_state) return *run.existing->scip_state;
  return platform::ScipState::UNSUPPORTED;
}

void finalize_and_publish(const RunSetup& run, RunResult& result, const declstore::SourceManifest& manifest,
                          detail::StoredRecord& record, const std::filesystem::path& syntax_db) {
  std::string generation = core::uuid4_hex();
  result.versioned_name = platform::versioned_snapshot_name(run.sha, generation);
  std::string published_at = core::isoformat_utc(core::utc_now());
  auto finalize_options = [&](platform::ScipState scip_state) {
    return declstore::FinalizeOptions{generation, run.sha, published_at, manifest.source_hash,
                                      std::string(platform::scip_state_text(scip_state))};
  };

  bool converted = result.attempt && result.attempt->db_path;
  std::filesystem::path final_db = converted ? *result.attempt->db_path : syntax_db;
  if (converted) {
    result.has_nav = with_connection(open_scratch_database(final_db), [&](core::Connection& connection) {
      declstore::copy_syntax_tables(syntax_db, connection);
      declstore::finalize_snapshot(connection, finalize_options(result.attempt->state));
      return index_has_navigation_data(connection);
    });
  } else {
    with_connection(open_scratch_database(final_db), [&](core::Connection& connection) {
      declstore::finalize_snapshot(connection, finalize_options(facts_state_without_database(run, result)));
    });
    result.has_nav = false;
  }
  core::check_interrupted();
  // The file published is never written again. Its digest, taken while it goes
  // to storage, lets the next run's check of its pages only compare digests; only
  // a plain syntax snapshot is ever built over.
  std::future<std::string> published_digest;
  if (!converted) published_digest = digest_in_background(final_db);

  platform::GraphStore store(platform::data_dir(run.root) / REGISTRY_FILE);
  core::with_closing(store, [&] {
    if (!converted) {
      platform::clear_graph_edges_for_repo(store, run.slug);
    } else {
      with_connection(core::Connection::open(final_db), [&](core::Connection& connection) {
        populate_graph_for_repo(store, run.slug, connection);
      });
    }
  });

  std::filesystem::path target_dir = platform::index_dir(run.slug, run.root);
  platform::create_data_directory(target_dir, "the snapshot directory");
  try {
    // The final database is the run's own file, never written again: it moves
    // into place rather than being copied.
    move_snapshot_database(final_db, target_dir, result.versioned_name);
    write_metadata_sibling(target_dir, result.versioned_name,
                           {std::string(platform::PROJECT), run.slug, std::string(platform::BRANCH), run.sha,
                            published_at, generation, manifest.source_hash});
    core::check_interrupted();
    detail::publish_atomically(target_dir, result.versioned_name, [&result] { result.published = true; });
    // What this capture saw lets the next run skip reading the files that have
    // not changed since; the record is tied to the generation now live. It waits
    // for the digest while the run records its outcome and retires what the new
    // snapshot superseded: a run that ends before it is stored leaves a record of
    // another generation, which the next run does not use.
    auto store = [&run, name = result.versioned_name, record = std::move(record),
                  digest = std::move(published_digest), pin_answer = result.pin_answer]() mutable {
      if (digest.valid()) record.snapshot_digest = digest.get();
      detail::store_capture_record(run.slug, run.root, name, run.repo_path, record);
      if (!run.listing_kept()) detail::store_listing(run.slug, run.root, run.listing());
      if (run.head_answer || pin_answer) {
        detail::KeptGitAnswers answers = run.kept_answers.value_or(detail::KeptGitAnswers{});
        if (run.head_answer) answers.head = run.head_answer;
        if (pin_answer) answers.pin = pin_answer;
        detail::store_git_answers(run.slug, run.root, run.repo_path, answers);
      }
    };
    // Shared, so that a thread that cannot be started leaves it whole to run here.
    auto store_record = std::make_shared<decltype(store)>(std::move(store));
    try {
      result.record_stored = std::async(std::launch::async, [store_record] { (*store_record)(); });
    } catch (const std::system_error&) {
      (*store_record)();  // no thread to be had: stored now
    }
  } catch (...) {
    // A generation that never went live must not keep the space it took: on a
    // full disk the failure could not even be recorded.
    if (!result.published) detail::discard_unpublished_snapshot(target_dir, result.versioned_name);
    throw;
  }
}

// Whether `connection` holds a plain syntax snapshot; false when that cannot be read.
bool is_plain_syntax_snapshot_or_false(core::Connection& connection) {
  try {
    return declstore::has_syntax_tables(connection) && declstore::is_plain_syntax_snapshot(connection);
  } catch (const core::SqliteError&) {
    return false;
  }
}

// The reads of what the slug has stored, and the capture, which need nothing of
// set-up but the run lock: they start as soon as the run holds it, and go on
// while set-up asks git for the head commit and sees to the registry. Only runs
// holding the slug's lock replace the live snapshot, so what is read stays the
// live state for the whole run. Destroying the reads stops or waits for every
// thread and removes the scratch directory.
struct StoredStateReads {
  core::ScratchDir scratch = core::ScratchDir::create_marked(RUN_SCRATCH_PREFIX);
  // What the capture of the live snapshot saw of each file lets this capture
  // skip reading the files that cannot have changed since; this capture takes
  // the record over. The check of the snapshot's pages reads the digest it holds.
  std::future<std::optional<detail::StoredRecord>> known;
  std::shared_future<std::string> known_digest;
  std::optional<detail::PreviousSnapshot> previous;
  // The previous snapshot is only read, and only during the build. A build over
  // a copy of its file needs every page of it checked: the check reads the whole
  // file on a thread of its own, so it starts here.
  std::optional<declstore::PageCheck> check;
  std::optional<declstore::LayoutRead> layout;  // where its rows lie, read meanwhile too
  // The copy a build over it starts from, made meanwhile too. A snapshot that is
  // not a plain syntax snapshot is never built over; one that cannot be read here
  // fails the build, which then meets the error itself. Whether its pages go to
  // storage as soon as it is made is chosen once set-up knows whether the build's
  // file is the one published (no SCIP attempt), and synced then.
  std::optional<declstore::CopyAhead> copy;
  // The capture, on a thread of its own: it needs the listing and the record.
  // Its failure is raised where the run's stages begin, after set-up, as if it
  // had begun there. Last, so that it is stopped first.
  struct Captured {
    declstore::SourceManifest manifest;
    // What this capture sees, stored once published: the record of the live
    // snapshot, brought up to date.
    detail::StoredRecord record;
  };
  std::future<Captured> capture;

  StoredStateReads(const StoredStateReads&) = delete;  // its threads know where it is
  StoredStateReads& operator=(const StoredStateReads&) = delete;
  explicit StoredStateReads(const RunSetup& run) {
    std::promise<std::string> digest;
    known_digest = digest.get_future().share();
    known = std::async(std::launch::async, [slug = run.slug, root = run.root, repo_path = run.repo_path,
                                            digest = std::move(digest)]() mutable {
      std::optional<detail::StoredRecord> record = detail::load_capture_record(slug, root, repo_path);
      digest.set_value(record ? record->snapshot_digest : std::string());
      return record;
    });
    capture = std::async(std::launch::async, [this, repo_path = run.repo_path, listing = run.listing_source()] {
      Captured captured;
      std::optional<detail::StoredRecord> earlier = known.get();
      declstore::CaptureRecords& records = captured.record.captured;
      if (earlier) records = std::move(earlier->captured);
      captured.manifest = declstore::capture_sources(
          repo_path, scratch.path(), {.listing = &listing(), .records = &records, .known = earlier ? &records : nullptr});
      return captured;
    });
    previous = detail::open_previous_snapshot(run.slug, run.root);
    if (!previous || !previous->connection.is_open()) return;
    const std::filesystem::path file = declstore::main_database_file(previous->connection);
    if (file.empty()) return;
    check.emplace(file, [digest = known_digest]() -> std::optional<std::string> {
      const std::string& recorded = digest.get();
      if (recorded.empty()) return std::nullopt;
      return recorded;
    });
    layout.emplace(file);
    if (is_plain_syntax_snapshot_or_false(previous->connection)) {
      copy.emplace(file, scratch.path() / PREVIOUS_COPY_FILE, /*write_back=*/std::nullopt);
    }
  }
};

void build_and_publish(const RunSetup& run, StoredStateReads& reads, RunResult& result,
                       core::Diagnostics& diagnostics) {
  core::ScratchDir& scratch = reads.scratch;
  const declstore::IndexListing& listing = run.listing();
  // The zoekt.name pin is read meanwhile, by a git process of its own unless the
  // last run's answer holds; the zoekt stage writes it if need be.
  std::future<std::optional<std::string>> pinned_name = std::async(std::launch::async, [&run, &result] {
    if (run.kept_answers && run.kept_answers->pin && run.kept_answers->pin->files.unchanged()) {
      return run.kept_answers->pin->answer;
    }
    std::optional<detail::NotedFiles> noted = detail::note_config_files(run.repo_path);
    std::optional<std::string> pinned = detail::read_zoekt_repo_name(run.repo_path);
    if (noted) result.pin_answer = detail::KeptAnswer<std::optional<std::string>>{pinned, std::move(*noted)};
    return pinned;
  });
  // What the capture saw of each file lets revalidation skip reading the files
  // that cannot have changed since.
  StoredStateReads::Captured captured_state = reads.capture.get();
  std::optional<detail::PreviousSnapshot>& previous = reads.previous;
  core::Connection connection = previous ? previous->connection : core::Connection();
  std::optional<declstore::PageCheck>& previous_check = reads.check;
  std::optional<declstore::LayoutRead>& previous_layout = reads.layout;
  std::optional<declstore::CopyAhead>& previous_copy = reads.copy;
  if (previous_copy) previous_copy->choose_write_back(!run.attempt_scip);  // when made after set-up
  declstore::SourceManifest& manifest = captured_state.manifest;
  detail::StoredRecord& record = captured_state.record;
  declstore::CaptureRecords& captured = record.captured;
  std::filesystem::path syntax_db = scratch.path() / "syntax.db";
  core::check_interrupted();

  syntax::ParserPool pool;
  ChunkCapture capture{.pool = &pool};
  // The line of a failed semantic stage says that the run publishes: it waits
  // until the run has.
  SemanticStageDiagnostics semantic_diagnostics(diagnostics);
  std::optional<semantic::SemanticWork> sem_work = detail::prepare_semantic_stage(
      run.repo_path, run.slug, run.root, run.semantic_include, &manifest, semantic_diagnostics);

  // Without a SCIP attempt the syntax database is the file published: its pages
  // start on their way to storage as soon as the build has written them, while
  // the rest of the run goes on, so the sync before publication finds little left
  // to write. Starting the writes of a large file can itself take a while, so
  // another thread does it: once for the pages written before the indexes, once
  // for the rest.
  std::jthread writeback_so_far;
  std::jthread writeback_rest;
  auto start_writeback = [&](std::jthread& thread) {
    if (!run.attempt_scip) thread = std::jthread([&syntax_db] { core::start_writeback(syntax_db); });
  };

  // The stages from the SCIP attempt to revalidation need nothing of the syntax
  // database: they run while a build from nothing makes its indexes, or, on
  // another thread, from the moment a build finds it can start from a copy of the
  // previous snapshot (the build makes no callback meanwhile), or after a build
  // that failed before. They run once.
  bool stages_after_build_ran = false;
  auto stages_after_build = [&] {
    if (stages_after_build_ran) return;
    stages_after_build_ran = true;
    start_writeback(writeback_so_far);
    core::check_interrupted();

    if (run.attempt_scip) {
      result.attempt = detail::attempt_scip(run.repo_path, run.resolved_language, run.scheme, run.slug, scratch.path(),
                                            detail::tracks_typescript(listing));
    }
    core::check_interrupted();

    run_zoekt_build(run, result, listing, pinned_name.get(), diagnostics);

    if (sem_work) {
      if (capture.error) {
        try {
          std::rethrow_exception(capture.error);
        } catch (const std::exception& error) {
          semantic_diagnostics.line(std::string(SEMANTIC_FAILED) + message_of(error));
        }
      } else {
        result.semantic_ok = detail::finish_semantic_stage(*sem_work, capture.prepared, pool, semantic_diagnostics);
      }
    }

    declstore::validate_sources(run.repo_path, manifest, 0, &captured, &listing);
    core::check_interrupted();
  };

  declstore::BuildOptions build_options;
  build_options.alongside = stages_after_build;
  if (sem_work) {
    for (const std::string& path : semantic::semantic_parse_paths(*sem_work)) build_options.parse_for.insert(path);
    build_options.on_parsed = [&capture](const declstore::CapturedFile& captured, std::string_view data,
                                         const syntax::ParseTree& tree) { capture.collect(captured, data, tree); };
  }
  {
    // When reading the previous snapshot fails, the run builds again without it:
    // a damaged snapshot costs one full build, never the run. The callback still
    // sees each file once.
    if (connection.is_open()) build_options.previous = &connection;
    if (previous_check) build_options.previous_check = &*previous_check;
    if (previous_layout) build_options.previous_layout = &*previous_layout;
    if (previous_copy) build_options.previous_copy = &*previous_copy;
    std::unordered_set<std::string> delivered;
    if (build_options.on_parsed) {
      build_options.on_parsed = [&delivered, chunk = build_options.on_parsed](
                                    const declstore::CapturedFile& captured, std::string_view data,
                                    const syntax::ParseTree& tree) {
        if (delivered.insert(captured.file_path).second) chunk(captured, data, tree);
      };
    }
    declstore::SyntaxBuildReport report = core::with_closing(connection, [&] {
      try {
        return declstore::build_declstore(syntax_db, manifest, pool, build_options);
      } catch (const declstore::PreviousSnapshotError& error) {
        diagnostics.line("warning: " + run.slug + ": the previous snapshot " + previous->database.string() +
             " cannot be read (" + error.what() + "); rebuilding every file from scratch");
      }
      connection.close();
      build_options.previous = nullptr;
      build_options.previous_check = nullptr;
      build_options.previous_layout = nullptr;
      build_options.previous_copy = nullptr;
      return declstore::build_declstore(syntax_db, manifest, pool, build_options);
    });
    previous_check.reset();  // a check the build did not wait for stops here
    previous_layout.reset();
    previous_copy.reset();  // a copy the build did not take is removed here
    result.syntax_gap = report.counts.failed != 0 || report.counts.partial != 0 || report.counts.skipped != 0;
  }
  start_writeback(writeback_rest);
  stages_after_build();

  try {
    finalize_and_publish(run, result, manifest, record, syntax_db);
  } catch (...) {
    semantic_diagnostics.release(result.published);
    throw;
  }
  semantic_diagnostics.release(true);
  // Nothing of the run holds a file of the scratch tree open while it goes.
  writeback_so_far = std::jthread();
  writeback_rest = std::jthread();
  try {
    scratch.remove();
  } catch (const core::OsError&) {
    // The snapshot is live: a scratch directory that cannot be removed (a file
    // system that still holds a file of it) is left to the sweep of a later run.
  }
}

// --- outcome ---

std::optional<platform::ScipStageFields> stage_record(const RunSetup& run, const RunResult& result) {
  if (!result.attempt) {
    if (!run.scip_enabled) return platform::ScipStageFields{.state = platform::ScipState::DISABLED};
    if (!run.scip_supported) return platform::ScipStageFields{.state = platform::ScipState::UNSUPPORTED};
    return std::nullopt;  // suppressed: the stored failure and its commit stay
  }
  if (result.attempt->state == platform::ScipState::AVAILABLE) {
    return platform::ScipStageFields{.state = platform::ScipState::AVAILABLE};
  }
  return platform::ScipStageFields{.state = result.attempt->state,
                                   .failure_reason = result.attempt->reason,
                                   .failure_stderr = result.attempt->stderr,
                                   .failed_at_sha = run.sha};
}

bool attempt_failed(const RunResult& result) {
  return result.attempt && (result.attempt->state == platform::ScipState::FAILED ||
                            result.attempt->state == platform::ScipState::UNAVAILABLE);
}

platform::RepoStatus final_status(const RunSetup& run, const RunResult& result) {
  if (attempt_failed(result)) return platform::RepoStatus::DEGRADED;
  if (run.suppressed) return platform::RepoStatus::DEGRADED;
  if (result.syntax_gap) return platform::RepoStatus::PARTIAL;
  if (result.attempt && !result.has_nav) return platform::RepoStatus::PARTIAL;
  return platform::RepoStatus::INDEXED;
}

std::optional<std::string> degraded_reason(const RunSetup& run, const RunResult& result,
                                           platform::RepoStatus status) {
  if (status != platform::RepoStatus::DEGRADED) return std::nullopt;
  if (result.attempt) return result.attempt->reason;
  if (run.existing) return run.existing->scip_failure_reason;
  return std::nullopt;
}

void report_scip_notes(const RunSetup& run, const RunResult& result, core::Diagnostics& diagnostics) {
  auto or_none = [](const std::optional<std::string>& value) { return value.value_or("None"); };
  if (run.existing && run.suppressed) {
    const std::optional<platform::ScipState>& stored = run.existing->scip_state;
    const std::string stored_state = stored ? std::string(platform::scip_state_text(*stored)) : "None";
    diagnostics.line("note: " + run.slug + ": SCIP skipped — the previous attempt (" + stored_state +
         ") failed at this commit (" + or_none(run.existing->scip_failure_reason) +
         "). Syntax and search were refreshed; force a SCIP retry with: kolvex index " + run.repo_path.string() +
         " --scip");
  } else if (result.attempt && result.attempt->state != platform::ScipState::AVAILABLE) {
    diagnostics.line("warning: " + run.slug + ": SCIP enrichment " +
                     std::string(platform::scip_state_text(result.attempt->state)) + " — " +
         or_none(result.attempt->reason) +
         ". The syntax baseline and search were still published (exit-0 degraded).");
  }
  if (result.attempt && result.attempt->state == platform::ScipState::AVAILABLE && !result.has_nav) {
    diagnostics.line("warning: " + run.slug +
                     " published with symbols but no navigable positions (chunks/mentions empty) — per-file navigation will "
         "return no results. Check that the indexer emits occurrence ranges and that scip is >= v0.9.0.");
  }
}

void record_outcome(const RunSetup& run, const RunResult& result, platform::Registry& registry,
                    core::Diagnostics& diagnostics) {
  const platform::RepoStatus status = final_status(run, result);
  registry.upsert(run.slug, run.repo_path.string(), run.resolved_language, run.sha, status,
                  {.scheme_override = run.scheme,
                   .semantic_include = run.semantic_include,
                   .language_override = run.language_override,
                   .scip_enabled = run.scip_enabled,
                   .status_reason = degraded_reason(run, result, status),
                   .scip_stage = stage_record(run, result)});
  registry.mark_tracked_files(run.slug, result.tracked);
  if (result.semantic_ok) registry.mark_semantic_indexed(run.slug);
  report_scip_notes(run, result, diagnostics);
}

[[noreturn]] void fail_run(const RunSetup& run, const RunResult& result, platform::Registry& registry,
                           const std::exception& error, core::Diagnostics& diagnostics) {
  std::string text = message_of(error);
  std::string first = reason_of(error);
  if (!result.published) {
    detail::record_failure_best_effort(registry, run.slug, run.repo_path, run.resolved_language, first, text,
                                       diagnostics);
    throw IndexingError(text, std::current_exception());
  }
  std::string reason = first + " — the navigation snapshot is already live (" + result.versioned_name +
                       "); recording its registry state failed";
  detail::record_failure_best_effort(registry, run.slug, run.repo_path, run.resolved_language, reason, text,
                                     diagnostics);
  throw IndexingError(reason, std::current_exception());
}

}  // namespace

namespace detail {

void record_failure_best_effort(platform::Registry& registry, std::string_view slug,
                                const std::filesystem::path& repo_path, std::string_view language,
                                std::string_view reason, std::string_view text, core::Diagnostics& diagnostics) {
  try {
    registry.record_failure(slug, repo_path.string(), language, platform::ORIGIN_FAILED_HARD, reason, text);
  } catch (const std::exception& error) {
    diagnostics.line("warning: recording the failed run for " + std::string(slug) + " also failed — " + reason_of(error) +
         "; the original failure (" + std::string(reason) +
         ") is still raised and reported, but the registry row was not updated.");
  }
}

std::optional<std::string> read_zoekt_repo_name(const std::filesystem::path& repo_path) {
  const core::ProcessResult pinned = core::run_process(
      {"git", "-C", repo_path.string(), "config", "--local", "--get-all", "zoekt.name"}, {.cwd = repo_path});
  if (!pinned.ok()) return std::nullopt;
  const std::string value = decode_output(pinned.stdout_bytes);
  return std::string(core::strip(value));
}

void pin_zoekt_repo_name(const std::filesystem::path& repo_path, std::string_view slug,
                         const std::optional<std::string>& pinned) {
  // Writing the repository's configuration takes git's lock on it
  // (.git/config.lock); a git killed while it holds that lock leaves it behind
  // and every later write of the configuration fails, kolvex's and the user's
  // alike. So the value is written only when it differs, and the write is left
  // to finish, never signalled, even when kolvex is interrupted or killed
  // meanwhile. It takes the place of every value there was: the pin is one
  // value, the slug.
  if (pinned == slug) return;
  constexpr std::string_view step = "git config zoekt.name";
  const CompletedProcess written = run_to_completion(
      {"git", "-C", repo_path.string(), "config", "--replace-all", "zoekt.name", std::string(slug)}, repo_path, step,
      CONFIG_WRITE_ENV, /*finishes_if_orphaned=*/true);
  if (written.returncode == 0) return;
  if (std::ranges::find(NOT_STARTED_EXIT_STATUSES, written.returncode) != std::end(NOT_STARTED_EXIT_STATUSES)) {
    check_exit_status(written, step);
  }
  // One line, git's text in it: above all a lock file left behind, which
  // every later run meets until someone removes it.
  const std::string text = git_text_on_one_line(written.stderr_text);
  std::string message = std::string(step) + " failed (" + core::join(written.args, " ") +
                        "): " + (text.empty() ? "exit status " + std::to_string(written.returncode) : text);
  if (const std::optional<std::filesystem::path> lock = config_lock_in_the_way(repo_path, written.stderr_text)) {
    message += " — " + lock_in_the_way_text(lock->string()) + ": once no git runs in " + repo_path.string() +
               ", remove it (rm -f -- " + core::shell_quote(lock->native()) + "), then run the command again";
  }
  throw IndexingError(message);
}

}  // namespace detail

std::string index_repo(const std::filesystem::path& repo_path, const IndexOptions& options,
                       core::Diagnostics& diagnostics) {
  std::optional<platform::Registry> registry;
  std::optional<RunLock> lock;
  // Capture, the build and revalidation each work on a thread per core: made
  // now, while the process is quiet, they are kept for all three.
  core::keep_threads(core::default_worker_count());
  std::optional<StoredStateReads> reads;
  RunSetup run = set_up(repo_path, options, registry, lock, diagnostics, [&reads](const RunSetup& locked) {
    try {
      reads.emplace(locked);
    } catch (const std::exception&) {
      // Met again below, where a failure of the build is recorded.
    }
  });
  // Once set-up knows whether the build's file is the one published, the copy
  // the build starts from goes to storage, or never: not before, since set-up's
  // registry write waits for whatever the file system is writing out.
  if (reads && reads->copy) reads->copy->choose_write_back(!run.attempt_scip);

  RunResult result;
  try {
    if (!reads) reads.emplace(run);
    build_and_publish(run, *reads, result, diagnostics);
    reads.reset();
    record_outcome(run, result, *registry, diagnostics);
  } catch (const std::exception& error) {
    reads.reset();  // threads stopped, scratch removed before the failure is recorded
    fail_run(run, result, *registry, error, diagnostics);
  }

  // The registry is closed first: closing its last connection writes the log
  // into the database and flushes it, and a flush would wait for the file system
  // to free the blocks of whatever was deleted just before.
  std::exception_ptr close_error;
  try {
    registry->close();
  } catch (const std::exception&) {
    close_error = std::current_exception();
  }

  // Superseded generations go only once the new state is recorded: a run that
  // dies or fails between the pointer swap and the final registry write leaves
  // them in place, and the next successful run retires them.
  try {
    // A process that ends with the run leaves the freeing of their blocks to a
    // process of its own: they leave the snapshot directory here all the same.
    std::vector<std::filesystem::path> set_aside;
    detail::retire_superseded_snapshots(run.slug, run.root, result.versioned_name,
                                        options.process_ends ? &set_aside : nullptr);
    core::delete_files_detached(set_aside);
  } catch (const std::exception& error) {
    diagnostics.line("warning: retiring superseded snapshots for " + run.slug + " failed — " + message_of(error) +
         ". The new snapshot is live and recorded; the next successful index cleans them up.");
  }
  if (result.record_stored.valid()) result.record_stored.get();
  if (close_error) std::rethrow_exception(close_error);
  return run.slug;
}

}  // namespace kolvex::pipeline
