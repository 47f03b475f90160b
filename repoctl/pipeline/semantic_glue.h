// The pipeline's glue around the optional semantic stage.
//
// The glue calls the semantic library's prepare and finish halves directly. The
// stage is "not available" when no model is given and the embedding components
// are not installed (semantic::embedding_components_missing, which loads
// nothing): the prepare half then reports one "semantic indexing skipped — …"
// line and the run goes on without the stage. So it does, naming the file and
// what is wrong with it, when the process-wide model's file cannot be loaded
// (semantic::default_model_problem). Every failure of the two halves
// costs one line to the caller's diagnostics sink and an absent or false
// result; the navigation snapshot is published either way.
//
// Runs on the caller's thread; a work record belongs to one thread from the
// prepare half to the finish half.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kolvex/core/diagnostics.h"
#include "kolvex/core/thread_annotations.h"
#include "kolvex/semantic/finish.h"
#include "kolvex/semantic/model.h"
#include "kolvex/semantic/prepare.h"

namespace kolvex::syntax {
class ParserPool;
}
namespace kolvex::declstore {
struct SourceManifest;
}

namespace kolvex::pipeline {

// Repository-relative file path to the chunks cut from the build's parse tree.
using PreparedChunks = semantic::PreparedChunkMap;

// The start of the line of a semantic stage that failed, which says that the
// run publishes all the same.
inline constexpr std::string_view SEMANTIC_FAILED = "warning: semantic indexing failed (index still published): ";

// The diagnostics of an index run's semantic stage, which holds the line of a
// failed stage (SEMANTIC_FAILED) until the run knows whether it publishes:
// release(true) writes it as it is once the snapshot is published; a run that
// ends before (release(false), or the destructor) writes it without the claim,
// as "warning: semantic indexing failed: <text>". Every other line passes on
// at once. Thread-safe as the sink it writes to.
class SemanticStageDiagnostics final : public core::Diagnostics {
 public:
  explicit SemanticStageDiagnostics(core::Diagnostics& out) : out_(out) {}
  ~SemanticStageDiagnostics() override;
  SemanticStageDiagnostics(const SemanticStageDiagnostics&) = delete;
  SemanticStageDiagnostics& operator=(const SemanticStageDiagnostics&) = delete;

  void line(std::string_view text) override;
  // Writes the lines held, as of a run that published the snapshot or not.
  void release(bool published);

 private:
  core::Diagnostics& out_;
  core::Mutex mutex_;
  std::vector<std::string> held_ KOLVEX_GUARDED_BY(mutex_);  // the texts after SEMANTIC_FAILED
};

// The model of the stage: the one given (tests), else the process-wide
// default, which counts only when the embedding components are installed.
// Null when the stage is not available.
std::shared_ptr<semantic::SemanticModel> semantic_stage_model(std::shared_ptr<semantic::SemanticModel> model);

namespace detail {

// Prepare half: the work record, or none after one line to `diagnostics`
// (the stage is not available, or preparing failed). A null model means the
// process-wide default.
std::optional<semantic::SemanticWork> prepare_semantic_stage(
    const std::filesystem::path& repo_path, const std::string& slug, const std::optional<std::filesystem::path>& root,
    const std::vector<std::string>& include_prefixes, const declstore::SourceManifest* manifest,
    core::Diagnostics& diagnostics, std::shared_ptr<semantic::SemanticModel> model = nullptr);

// Finish half: true when the vector table was replaced and the report's lines
// went to `diagnostics`; false after one line.
bool finish_semantic_stage(semantic::SemanticWork& work, const PreparedChunks& prepared_chunks,
                           syntax::ParserPool& pool, core::Diagnostics& diagnostics);

// Both halves for callers that share no syntax build: no manifest, no prepared
// chunks, a fresh parser pool.
bool run_semantic_stage(const std::filesystem::path& repo_path, const std::string& slug,
                        const std::optional<std::filesystem::path>& root,
                        const std::vector<std::string>& include_prefixes, core::Diagnostics& diagnostics,
                        std::shared_ptr<semantic::SemanticModel> model = nullptr);

// Hands the report's lines to `diagnostics`, in order.
void report_semantic_summary(const semantic::SemanticIndexReport& report, core::Diagnostics& diagnostics);

}  // namespace detail
}  // namespace kolvex::pipeline
