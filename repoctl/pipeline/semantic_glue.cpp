/*
 * Wraps the semantic library's prepare and finish halves so that each thrown failure becomes one
 * diagnostics line and a null or false result. prepare_semantic_stage chooses the model and
 * returns a work record. finish_semantic_stage consumes that record together with chunks cut by
 * the syntax build, and run_semantic_stage chains the two with nothing shared.
 * SemanticStageDiagnostics sits between the stage and the caller's sink and holds failure lines
 * until release decides their final wording.
 */
#include "kolvex/repoctl/pipeline/semantic_glue.h"

#include "kolvex/core/sqlite.h"
#include "kolvex/syntax/parser_pool.h"

namespace kolvex::pipeline {
namespace {

constexpr const char* SKIPPED_PREFIX = "semantic indexing skipped — ";
// A std::string copy, so it can start a concatenation with operator+.
const std::string FAILED_PREFIX(SEMANTIC_FAILED);
// The line of a failed stage in a run that published nothing.
constexpr std::string_view FAILED_UNPUBLISHED = "warning: semantic indexing failed: ";

}  // namespace

SemanticStageDiagnostics::~SemanticStageDiagnostics() {
  try {
    // A run that never called release reports its held failure as unpublished. After an earlier
    // release the list is already empty and nothing more is written. Exceptions are swallowed
    // because a destructor must not throw.
    release(false);
  } catch (...) {
    // A sink that cannot write loses the line.
  }
}

void SemanticStageDiagnostics::line(std::string_view text) {
  // Only the text after the prefix is held, so release can put either prefix back in front of it.
  // Every other line goes straight to the sink without taking the lock.
  if (text.starts_with(SEMANTIC_FAILED)) {
    core::MutexLock lock(mutex_);
    held_.emplace_back(text.substr(SEMANTIC_FAILED.size()));
    return;
  }
  out_.line(text);
}

void SemanticStageDiagnostics::release(bool published) {
  std::vector<std::string> held;
  {
    core::MutexLock lock(mutex_);
    // Swapping under the lock and writing afterwards keeps the sink out of the critical section.
    // It also leaves the list empty, so a second release writes nothing.
    held.swap(held_);
  }
  for (const std::string& text : held) {
    out_.line((published ? FAILED_PREFIX : std::string(FAILED_UNPUBLISHED)) + text);
  }
}

std::shared_ptr<semantic::SemanticModel> semantic_stage_model(std::shared_ptr<semantic::SemanticModel> model) {
  if (model) return model;
  // Checked before the default model is built, so nothing is loaded when the components are
  // absent.
  if (semantic::embedding_components_missing()) return nullptr;
  return semantic::default_semantic_model();
}

namespace detail {

std::optional<semantic::SemanticWork> prepare_semantic_stage(
    const std::filesystem::path& repo_path, const std::string& slug, const std::optional<std::filesystem::path>& root,
    const std::vector<std::string>& include_prefixes, const declstore::SourceManifest* manifest,
    core::Diagnostics& diagnostics, std::shared_ptr<semantic::SemanticModel> model) {
  try {
    // Captured before the call below, which leaves the model non-null in both cases; only the
    // process-wide default has its file checked.
    const bool process_wide = model == nullptr;
    model = semantic_stage_model(std::move(model));
    if (!model) {
      diagnostics.line(std::string(SKIPPED_PREFIX) +
                       "install kolvex-mcp[semantic] (uv tool install), or `uv sync --extra semantic` in a source "
                       "checkout");
      return std::nullopt;
    }
    // A model file that cannot be loaded is named, with what is wrong with it,
    // before any work of the stage.
    if (process_wide) {
      if (std::optional<std::string> problem = semantic::default_model_problem()) {
        diagnostics.line(SKIPPED_PREFIX + *problem);
        return std::nullopt;
      }
    }
    return semantic::prepare_semantic(
        repo_path, slug, {.root = root, .model = model, .include_prefixes = include_prefixes, .manifest = manifest});
  } catch (const std::exception& error) {
    // Any exception from choosing the model, checking its file or preparing becomes one line with
    // the failure prefix.
    diagnostics.line(FAILED_PREFIX + core::text_naming_database(error));
    return std::nullopt;
  }
}

bool finish_semantic_stage(semantic::SemanticWork& work, const PreparedChunks& prepared_chunks,
                           syntax::ParserPool& pool, core::Diagnostics& diagnostics) {
  // This pass only reports: it breaks at a file's first chunk whose hash differs from its input's,
  // so each file gets at most one debug line. prepared_chunks is passed on unchanged, and entries
  // for paths that are not inputs are never examined.
  for (const semantic::SemanticInput& input : work.inputs) {
    auto entry = prepared_chunks.find(input.file_path);
    if (entry == prepared_chunks.end()) continue;
    for (const chunker::Chunk& chunk : entry->second) {
      if (chunk.file_hash != input.file_hash) {
        diagnostics.line("debug: semantic: discarding prepared chunks for " + input.file_path +
                         " — file hash changed between syntax capture and semantic finish; re-chunking from source");
        break;
      }
    }
  }
  try {
    report_semantic_summary(semantic::finish_semantic(work, prepared_chunks, pool), diagnostics);
    return true;
  } catch (const std::exception& error) {
    // A missing extra is reported as a skip; every other failure uses the failure prefix.
    diagnostics.line((semantic::is_extra_missing(error) ? SKIPPED_PREFIX : FAILED_PREFIX) +
                     core::text_naming_database(error));
    return false;
  }
}

bool run_semantic_stage(const std::filesystem::path& repo_path, const std::string& slug,
                        const std::optional<std::filesystem::path>& root,
                        const std::vector<std::string>& include_prefixes, core::Diagnostics& diagnostics,
                        std::shared_ptr<semantic::SemanticModel> model) {
  std::optional<semantic::SemanticWork> work =
      prepare_semantic_stage(repo_path, slug, root, include_prefixes, nullptr, diagnostics, std::move(model));
  if (!work) return false;
  syntax::ParserPool pool;
  // With an empty chunk map, the stale-hash pass writes nothing and finish has no prepared chunks
  // to use.
  return finish_semantic_stage(*work, PreparedChunks{}, pool, diagnostics);
}

void report_semantic_summary(const semantic::SemanticIndexReport& report, core::Diagnostics& diagnostics) {
  diagnostics.line("semantic: " + std::to_string(report.rows) + " chunks from " + std::to_string(report.files) +
                   " files");
  for (const semantic::SkippedFile& skipped : report.skipped) {
    diagnostics.line("semantic: skipped " + skipped.file_path + " (" + skipped.reason + ")");
  }
  if (report.token_stats) {
    diagnostics.line("semantic: chunk tokens p50=" + std::to_string(report.token_stats->p50) +
                     " p90=" + std::to_string(report.token_stats->p90) +
                     " max=" + std::to_string(report.token_stats->max));
  }
  // A present but empty prefix warning writes no line.
  if (report.prefix_warning && !report.prefix_warning->empty()) {
    diagnostics.line("warning: " + *report.prefix_warning);
  }
  // An absent count means truncation could not be measured; 0 writes nothing, and 4 writes
  // "warning: 4 chunks exceeded…".
  if (!report.truncated) {
    diagnostics.line("semantic: could not measure truncation");
  } else if (*report.truncated > 0) {
    diagnostics.line("warning: " + std::to_string(*report.truncated) +
                     " chunks exceeded the model's token limit and were truncated");
  }
}

}  // namespace detail
}  // namespace kolvex::pipeline
