/*
 * Tests the model store's name-to-path mapping, and RuntimeModel's loading, tokenizing, encoding
 * and rejection of bad files, using small model files that the tiny_model fixture writes into
 * scratch directories. Each model test writes its own file and loads it by path. The store-mapping
 * test points XDG_DATA_HOME at a scratch directory, so no test reads the real data directory.
 */
#include "kolvex/embeddings/runtime.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "kolvex/core/fs.h"
#include "kolvex/embeddings/tiny_model.h"
#include "kolvex/testkit/fake_program.h"
#include "kolvex/testkit/process_probe.h"

namespace kolvex::embeddings {
namespace {

using testkit::resident_bytes;

TEST(ModelStore, NamesMapToFilesUnderTheDataDirectoryAndPathsToThemselves) {
  core::ScratchDir data = core::ScratchDir::create("kolvex-embed-data-");
  ::kolvex::testkit::ScopedEnv xdg({{"XDG_DATA_HOME", data.path().string()}});
  const auto models = data.path() / "kolvex" / "models";
  EXPECT_EQ(model_path("BAAI/bge-m3"), models / "BAAI--bge-m3.gguf");
  EXPECT_EQ(model_path("nomic-ai/nomic-embed-text-v1.5"), models / "nomic-ai--nomic-embed-text-v1.5.gguf");
  // Every "/" in the name is replaced, not only the first one.
  EXPECT_EQ(model_path("a/b/c"), models / "a--b--c.gguf");
  // A name ending in ".gguf" comes back unchanged, whether the path is absolute or relative.
  EXPECT_EQ(model_path("/opt/models/e5.gguf"), std::filesystem::path("/opt/models/e5.gguf"));
  EXPECT_EQ(model_path("rel/e5.gguf"), std::filesystem::path("rel/e5.gguf"));
}

TEST(RuntimeModel, TokenizesWithSpecialTokensAndEncodesToTheModelWidth) {
  core::ScratchDir scratch = core::ScratchDir::create("kolvex-embed-rt-");
  const auto file = scratch.path() / "wide.gguf";
  fixtures::write_tiny_model(file, {.seed = 7, .embedding_length = 48, .context_length = 64});
  auto model = RuntimeModel::load(file.string(), std::nullopt);
  EXPECT_EQ(model->dimensions(), 48);
  // Without a set length the model's own context bounds the input.
  EXPECT_EQ(model->max_seq_length(), 64);
  const auto ids = model->tokenize({"hello hello", ""});
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0].size(), 4u);  // [CLS] hello hello [SEP]
  EXPECT_EQ(ids[1].size(), 2u);
  EXPECT_EQ(ids[0].front(), ids[1].front());
  EXPECT_EQ(ids[0].back(), ids[1].back());
  // Tokenizing never truncates; encoding longer inputs than the model takes does.
  std::string long_text;
  for (int i = 0; i < 100; ++i) long_text += "hello ";
  // 100 words plus the two special tokens give 102 ids, which is past the model's context of 64,
  // and tokenize cuts none of them.
  EXPECT_EQ(model->tokenize({long_text})[0].size(), 102u);
  // This is above the training context of 64, so token_limit stays at 64 and the 102-token text is
  // truncated to 64 tokens when it is encoded.
  model->set_max_seq_length(1024);
  const auto rows = model->encode({long_text, "hello"});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].size(), 48u);
  // Even after truncation the long input keeps more tokens than "hello" does, so the two vectors
  // differ.
  EXPECT_NE(rows[0], rows[1]);
}

TEST(RuntimeModel, ALongInputTakesNoRoomForLogitsTheModelNeverMakes) {
  core::ScratchDir scratch = core::ScratchDir::create("kolvex-embed-rt-");
  const auto file = scratch.path() / "tiny.gguf";
  fixtures::write_tiny_model(file, {.context_length = 2048});
  auto model = RuntimeModel::load(file.string(), std::nullopt);
  model->encode({"hello"});  // the context, sized for the longest input, exists from here
  std::string long_text;
  for (int i = 0; i < 1500; ++i) long_text += "hello ";
  // 1,500 words give 1,502 tokens, which fits in the 2,048-token context, so the whole text is
  // decoded as one sequence.
  const std::size_t before = resident_bytes();
  const auto rows = model->encode({long_text});
  const std::size_t after = resident_bytes();
  ASSERT_EQ(rows.size(), 1u);
  // Logits of every token of this decode would take 1,502 x 30,522 floats
  // (183 MB), cleared before the decode; its embeddings take 1,502 x 32.
  EXPECT_LT(after > before ? after - before : 0, std::size_t{16} << 20);
}

TEST(RuntimeModel, RejectsAFileThatIsNotAModel) {
  core::ScratchDir scratch = core::ScratchDir::create("kolvex-embed-rt-");
  const auto file = scratch.path() / "junk.gguf";
  core::write_file_atomic(file, "not a gguf file");
  EXPECT_THROW(RuntimeModel::load(file.string(), std::nullopt), EmbeddingRuntimeError);
  // The bundled vocab file has no weights.
  EXPECT_THROW(RuntimeModel::load(fixtures::vocab_path().string(), std::nullopt), EmbeddingRuntimeError);
}

// A model file that starts as a GGUF file but ends early (a copy or a
// download that stopped) is named with what is wrong with it, by the check that
// comes before any work and by the load.
TEST(RuntimeModel, NamesAModelFileThatIsCutShort) {
  core::ScratchDir scratch = core::ScratchDir::create("kolvex-embed-rt-");
  const auto whole = scratch.path() / "whole.gguf";
  fixtures::write_tiny_model(whole);
  // The whole file's size and bytes are the source of each truncated copy below.
  const std::uintmax_t size = std::filesystem::file_size(whole);
  const std::string bytes = core::read_file(whole);
  struct Case {
    const char* name;
    std::uintmax_t kept;
    std::string problem;
  };
  // A 64-byte prefix cuts into the header itself. Half the file and all but one byte both leave
  // the header readable, so their messages report how many of the described bytes are present.
  const Case cases[] = {
      {"in its header", 64, "is cut short or damaged: its GGUF header cannot be read"},
      {"in its tensor data", size / 2,
       "is cut short: it holds " + std::to_string(size / 2) + " of the " + std::to_string(size) +
           " bytes that its header describes"},
      {"by one byte", size - 1,
       "is cut short: it holds " + std::to_string(size - 1) + " of the " + std::to_string(size) +
           " bytes that its header describes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the same file, so each expected message names the same path.
    const auto file = scratch.path() / "cut.gguf";
    core::write_file_atomic(file, std::string_view(bytes).substr(0, c.kept));
    // The model name is the file's path here, so the path appears twice: once as the model and
    // once as the file.
    const std::string message = "embedding model " + file.string() + " cannot be loaded: " + file.string() + " " + c.problem;
    const std::optional<ModelFileProblem> problem = model_file_problem(file.string());
    ASSERT_TRUE(problem);
    // The file exists in every case, so the problem is never a not-found one.
    EXPECT_FALSE(problem->not_found);
    EXPECT_EQ(problem->message, message);
    // Loading must fail with the same message that the check before loading gives.
    try {
      RuntimeModel::load(file.string(), std::nullopt);
      ADD_FAILURE() << "loaded";
    } catch (const EmbeddingRuntimeError& error) {
      EXPECT_EQ(std::string(error.what()), message);
    }
  }
  // The untruncated file has no problem.
  EXPECT_FALSE(model_file_problem(whole.string()));
}

TEST(RuntimeModel, EncodesTextThatIsNotValidUtf8) {
  core::ScratchDir scratch = core::ScratchDir::create("kolvex-embed-rt-");
  const auto file = scratch.path() / "tiny.gguf";
  fixtures::write_tiny_model(file);
  auto model = RuntimeModel::load(file.string(), std::nullopt);
  // A cut-off two-byte sequence and bytes that are never valid UTF-8 still yield one vector each,
  // at the tiny model's default width.
  const auto rows = model->encode({std::string("caf\xC3"), std::string("\xFF\xFE x"), "caf"});
  ASSERT_EQ(rows.size(), 3u);
  for (const auto& row : rows) EXPECT_EQ(row.size(), 32u);
}

}  // namespace
}  // namespace kolvex::embeddings
