// `kolvex index` with the semantic stage: the real program, a tiny embedding
// model in the model store of a temporary data directory, fake external tools.
#include <gtest/gtest.h>

#include <filesystem>

#include "kolvex/core/fs.h"
#include "kolvex/core/hash.h"
#include "kolvex/core/process.h"
#include "kolvex/embeddings/model.h"
#include "kolvex/embeddings/runtime.h"
#include "kolvex/embeddings/tiny_model.h"
#include "kolvex/embeddings/weights_revision.h"
#include "kolvex/platform/config.h"
#include "kolvex/platform/registry.h"
#include "kolvex/semantic/store.h"
#include "kolvex/testkit/fake_program.h"
#include "kolvex/testkit/git_repo.h"
#include "kolvex/tests/e2e/kolvex_fixture.h"

namespace kolvex {
namespace {

namespace fs = std::filesystem;
using testkit::EnvOverlay;

class SemanticIndexCommand : public e2e::KolvexFixture {
 protected:
  SemanticIndexCommand() : repo_(testkit::GitRepo::init("repo")) {
    repo_.write("app/main.py", "class App:\n    def run(self):\n        return 1\n");
    repo_.write("app/util.go", "package app\n\nfunc Helper() int { return 2 }\n");
    repo_.write("README.md", "# demo\n");
    repo_.commit_all("initial");
  }

  // Where the model store looks for the default model under this data directory.
  fs::path default_model_file() const { return data_root() / "models" / "BAAI--bge-m3.gguf"; }

  testkit::GitRepo repo_;
};

TEST_F(SemanticIndexCommand, WithTheModelInstalledTheRunBuildsTheVectorTable) {
  embeddings::fixtures::write_tiny_model(default_model_file());
  core::ProcessResult run = kolvex({"index", repo_.path().string(), "--no-scip"});
  ASSERT_EQ(run.returncode, 0) << run.stderr_text();
  EXPECT_EQ(run.stdout_text(), "indexed repo\n");
  const std::string err = run.stderr_text();
  EXPECT_TRUE(err.starts_with("semantic: 2 chunks from 2 files\nsemantic: chunk tokens p50=")) << err;
  EXPECT_EQ(err.find("semantic indexing skipped"), std::string::npos) << err;
  EXPECT_EQ(err.find("warning:"), std::string::npos) << err;
  EXPECT_TRUE(fs::is_directory(platform::lancedb_dir(data_root()) / "repo.lance"));
  auto stored = row("repo");
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->semantic_indexed_at.has_value());

  // Nothing changed: every row carries over and nothing new is chunked.
  core::ProcessResult again = kolvex({"reindex", "repo", "--no-scip"});
  ASSERT_EQ(again.returncode, 0) << again.stderr_text();
  EXPECT_TRUE(again.stderr_text().starts_with("semantic: 2 chunks from 2 files\n")) << again.stderr_text();
  EXPECT_EQ(again.stderr_text().find("chunk tokens"), std::string::npos) << again.stderr_text();
}

TEST_F(SemanticIndexCommand, ModelFileSwappedUnderItsNameGivesATableOfTheNewModelOnly) {
  embeddings::fixtures::write_tiny_model(default_model_file(), {.seed = 1});
  core::ProcessResult first = kolvex({"index", repo_.path().string(), "--no-scip"});
  ASSERT_EQ(first.returncode, 0) << first.stderr_text();

  struct Case {
    const char* name;
    embeddings::fixtures::TinyModelOptions options;
  };
  for (const Case& c : {Case{"same width, other weights", {.seed = 2}},
                        Case{"another width", {.seed = 3, .embedding_length = 48}}}) {
    SCOPED_TRACE(c.name);
    // A new file under a temporary name renamed over the old one, as a download would.
    const fs::path temporary = data_root() / "models" / "incoming.gguf";
    embeddings::fixtures::write_tiny_model(temporary, c.options);
    fs::rename(temporary, default_model_file());
    // One file changes too, so that unchanged and changed files meet in the table.
    repo_.write("app/util.go", std::string("package app\n\n// ") + c.name + "\nfunc Helper() int { return 2 }\n");
    repo_.commit_all(c.name);

    core::ProcessResult run = kolvex({"reindex", "repo", "--no-scip"});
    ASSERT_EQ(run.returncode, 0) << run.stderr_text();
    EXPECT_TRUE(run.stderr_text().starts_with("semantic: 2 chunks from 2 files\n")) << run.stderr_text();

    semantic::SemanticStore store(platform::lancedb_dir(data_root()));
    std::vector<semantic::Row> rows;
    for (const semantic::FileRows& file : store.rows_by_path("repo")) {
      rows.insert(rows.end(), file.rows.begin(), file.rows.end());
    }
    ASSERT_EQ(rows.size(), 2u);
    const std::string revision = std::string(embeddings::DIGEST_REVISION_PREFIX) +
                                 core::sha256_hex(core::read_file(default_model_file()));
    EXPECT_EQ(store.table_identity("repo")->model_revision, revision);
    // Every vector is the new model's own for the stored text.
    embeddings::EmbeddingModel model(
        {.model_name = default_model_file().string(), .query_prefix = "", .doc_prefix = ""});
    std::vector<std::string> contents;
    for (const semantic::Row& row : rows) contents.push_back(semantic::text_column(row, "content"));
    const std::vector<std::vector<float>> expected = model.embed_texts(contents);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      SCOPED_TRACE(semantic::text_column(rows[i], "file_path"));
      EXPECT_EQ(semantic::text_column(rows[i], "model_revision"), revision);
      const semantic::Vector& stored = semantic::vector_column(rows[i], "vector");
      ASSERT_EQ(stored.size(), expected[i].size());
      for (std::size_t d = 0; d < stored.size(); ++d) EXPECT_NEAR(stored[d], expected[i][d], 1e-6) << d;
    }
  }
}

// A model named by the path of its file takes its prefixes from the file name
// alone: a directory whose name holds a key of the prefix table ("share5" holds
// "e5") gives none, and the run says that no prefix is applied.
TEST_F(SemanticIndexCommand, AModelNamedByPathTakesNoPrefixesFromItsDirectories) {
  const fs::path model_file = data_root() / "share5" / "tiny.gguf";
  embeddings::fixtures::write_tiny_model(model_file);
  core::ProcessResult run =
      kolvex({"index", repo_.path().string(), "--no-scip"}, {{"KOLVEX_EMBEDDING_MODEL", model_file.string()}});
  ASSERT_EQ(run.returncode, 0) << run.stderr_text();
  const std::string warning = "\nwarning: embedding model " + model_file.string() +
                              " is not in the known-prefix map; no query/document prefix will be applied. If this "
                              "model needs one, set KOLVEX_EMBEDDING_QUERY_PREFIX and KOLVEX_EMBEDDING_DOC_PREFIX.\n";
  EXPECT_NE(run.stderr_text().find(warning), std::string::npos) << run.stderr_text();

  // Every stored vector is the model's own for the text alone.
  semantic::SemanticStore store(platform::lancedb_dir(data_root()));
  std::vector<semantic::Row> rows;
  for (const semantic::FileRows& file : store.rows_by_path("repo")) {
    rows.insert(rows.end(), file.rows.begin(), file.rows.end());
  }
  ASSERT_EQ(rows.size(), 2u);
  embeddings::EmbeddingModel model({.model_name = model_file.string(), .query_prefix = "", .doc_prefix = ""});
  std::vector<std::string> contents;
  for (const semantic::Row& row : rows) contents.push_back(semantic::text_column(row, "content"));
  const std::vector<std::vector<float>> expected = model.embed_texts(contents);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(semantic::text_column(rows[i], "file_path"));
    const semantic::Vector& stored = semantic::vector_column(rows[i], "vector");
    ASSERT_EQ(stored.size(), expected[i].size());
    for (std::size_t d = 0; d < stored.size(); ++d) EXPECT_NEAR(stored[d], expected[i][d], 1e-6) << d;
  }
}

TEST_F(SemanticIndexCommand, WithoutTheModelTheStageIsSkippedBeforeItStarts) {
  core::ProcessResult run = kolvex({"index", repo_.path().string(), "--no-scip"});
  ASSERT_EQ(run.returncode, 0) << run.stderr_text();
  EXPECT_EQ(run.stderr_text(),
            "semantic indexing skipped \u2014 install kolvex-mcp[semantic] (uv tool install), or `uv sync --extra "
            "semantic` in a source checkout\n");
  EXPECT_FALSE(fs::exists(platform::lancedb_dir(data_root())));
}

// A model that KOLVEX_EMBEDDING_MODEL names and that cannot be loaded is the
// user's to mend, not a component to install: the one line of the skipped
// stage names the file and what is wrong with it, before the stage starts.
TEST_F(SemanticIndexCommand, ANamedModelThatCannotBeLoadedIsNamedWithItsProblem) {
  const fs::path models = home() / "own-models";
  fs::create_directories(models / "directory.gguf");
  core::write_file(models / "text.gguf", "these are no weights\n");
  core::write_file(models / "model.bin", "GGUF and then nothing\n");
  // A model file whose copy stopped half-way.
  embeddings::fixtures::write_tiny_model(models / "whole.gguf");
  const std::string whole = core::read_file(models / "whole.gguf");
  core::write_file(models / "cut.gguf", whole.substr(0, whole.size() / 2));
  const std::string skipped = "semantic indexing skipped \u2014 embedding model ";
  // Where the model store looks for a name that is no .gguf path: "/" written as "--".
  std::string stored_name;
  for (char c : (models / "model.bin").string()) stored_name += c == '/' ? std::string("--") : std::string(1, c);
  struct Case {
    fs::path named;
    std::string line;
  };
  const Case cases[] = {
      {models / "missing.gguf", "not found: no model file at " + (models / "missing.gguf").string()},
      {models / "directory.gguf", "cannot be loaded: " + (models / "directory.gguf").string() +
                                      " is a directory, not a model file"},
      {models / "text.gguf", "cannot be loaded: " + (models / "text.gguf").string() + " is not a GGUF model file"},
      {models / "cut.gguf", "cannot be loaded: " + (models / "cut.gguf").string() + " is cut short: it holds " +
                                std::to_string(whole.size() / 2) + " of the " + std::to_string(whole.size()) +
                                " bytes that its header describes"},
      {models / "model.bin",
       "not found: no model file at " + (data_root() / "models" / (stored_name + ".gguf")).string() +
           " (a path names a model file only when it ends in .gguf)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.named.filename().string());
    core::ProcessResult run =
        kolvex({"index", repo_.path().string(), "--no-scip"}, {{"KOLVEX_EMBEDDING_MODEL", c.named.string()}});
    EXPECT_EQ(run.returncode, 0) << run.stderr_text();
    EXPECT_EQ(run.stdout_text(), "indexed repo\n");
    EXPECT_EQ(run.stderr_text(), skipped + c.named.string() + " " + c.line + "\n");
    EXPECT_FALSE(fs::exists(platform::lancedb_dir(data_root())));
  }
}

}  // namespace
}  // namespace kolvex
