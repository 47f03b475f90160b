/*
 * Tests the embedding model wrapper in two groups. Configuration tests build EmbeddingModel from
 * options and environment variables, each starting from an environment reset by clean_env. They
 * check the resolved name, revision, prefixes, batch size and warning, and confirm that nothing is
 * loaded. Encoding tests share a tiny model file, written once per suite into a scratch directory,
 * and observe loads, encode slices and tokenize slices through the testing seam that the fixture
 * holds open for each test. They check that vectors are unit length, repeatable and independent of
 * batching and packing, and they cover truncation at the token limit, lazy and retried loading,
 * and the single default instance.
 */
#include "kolvex/embeddings/model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "kolvex/core/fs.h"
#include "kolvex/embeddings/runtime.h"
#include "kolvex/embeddings/testing.h"
#include "kolvex/embeddings/tiny_model.h"
#include "kolvex/testkit/fake_program.h"

namespace kolvex::embeddings {
namespace {

using ::kolvex::testkit::EnvOverlay;
using ::kolvex::testkit::ScopedEnv;

// Every variable the model reads, unset, with `overlay` laid over it.
EnvOverlay clean_env(const EnvOverlay& overlay = {}) {
  EnvOverlay env{{"KOLVEX_EMBEDDING_MODEL", std::nullopt},
                 {"KOLVEX_EMBEDDING_BATCH_SIZE", std::nullopt},
                 {"KOLVEX_EMBEDDING_QUERY_PREFIX", std::nullopt},
                 {"KOLVEX_EMBEDDING_DOC_PREFIX", std::nullopt}};
  // Each case starts with every model variable unset, so the environment of the process running
  // the tests cannot leak into a case; only the overlay's entries are set.
  return ::kolvex::testkit::merge_env(env, overlay);
}

// Builds the expected warning on its own, so tests compare the model's whole message rather than
// fragments of it.
std::string warning_for(const std::string& name) {
  return "embedding model " + name +
         " is not in the known-prefix map; no query/document prefix will be applied. If this model "
         "needs one, set KOLVEX_EMBEDDING_QUERY_PREFIX and KOLVEX_EMBEDDING_DOC_PREFIX.";
}

TEST(EmbeddingConstants, TablesAndTexts) {
  EXPECT_EQ(DEFAULT_MODEL, "BAAI/bge-m3");
  EXPECT_EQ(DEFAULT_REVISION, "5617a9f61b028005a4858fdac845db406aefb181");
  EXPECT_EQ(DEFAULT_BATCH_SIZE, 8);
  EXPECT_EQ(MAX_SEQ_LENGTH, 1024);
  ASSERT_EQ(MODEL_PREFIXES.size(), 3u);
  EXPECT_EQ(MODEL_PREFIXES[0].key, "bge-m3");
  EXPECT_EQ(MODEL_PREFIXES[1].query_prefix, "query: ");
  EXPECT_EQ(MODEL_PREFIXES[1].doc_prefix, "passage: ");
  EXPECT_EQ(MODEL_PREFIXES[2].query_prefix, "search_query: ");
  EXPECT_EQ(MODEL_PREFIXES[2].doc_prefix, "search_document: ");
  EXPECT_EQ(INSTALL_HINT,
            "semantic search requires the 'semantic' extra \xE2\x80\x94 install kolvex-mcp[semantic] (uv tool "
            "install, or uvx --from), or `uv sync --extra semantic` in a source checkout");
  // Checked at compile time: the error is a GenericError but not a core::RuntimeError, so a
  // handler for core::RuntimeError will not catch it.
  static_assert(std::is_base_of_v<core::GenericError, SemanticExtraMissingError>);
  static_assert(!std::is_base_of_v<core::RuntimeError, SemanticExtraMissingError>);
}

TEST(EmbeddingConstants, WarningTextHasItsFixedParts) {
  // "x" matches no table key and no prefix is given, so prefix_warning holds a value and may be
  // dereferenced.
  std::string text = *EmbeddingModel({.model_name = "x"}).prefix_warning();
  EXPECT_EQ(text, warning_for("x"));
  // Worked split: "embedding model " is 16 characters, the name "x" is 1, and the fixed tail is
  // 166.
  EXPECT_EQ(text.size(), 16u + 1u + 166u);
}

// One row of the configuration table: the environment overlay and constructor options in, then the
// expected identity, batch size, prefixes and whether a warning is expected.
struct ConfigCase {
  const char* label;
  EnvOverlay env;
  EmbeddingModelOptions options;
  std::string model_name;
  std::string revision;
  std::int64_t batch_size;
  std::string query_prefix;
  std::string doc_prefix;
  bool warns;
};

TEST(EmbeddingModelConfig, ResolvesArgumentsEnvironmentAndTables) {
  const std::string pin(DEFAULT_REVISION);
  // Rules the rows pin down. A non-empty name argument beats the variable, which beats the
  // default. Only the exact default name, compared case-sensitively, keeps the pinned revision.
  // For a name ending in .gguf, only the file name is matched against the table, never its
  // directories. The longest matching key wins: "acme/e5-nomic-embed" holds both "e5" and
  // "nomic-embed" but gets the search_ prefixes. Setting the query variable, even to an empty
  // string, counts as a given prefix and silences the warning.
  const std::vector<ConfigCase> cases = {
      {"defaults", {}, {}, "BAAI/bge-m3", pin, 8, "", "", false},
      {"env names the default", {{"KOLVEX_EMBEDDING_MODEL", "BAAI/bge-m3"}}, {}, "BAAI/bge-m3", pin, 8, "", "", false},
      {"other case is unpinned", {{"KOLVEX_EMBEDDING_MODEL", "baai/BGE-M3"}}, {}, "baai/BGE-M3", "unpinned", 8, "", "",
       false},
      {"empty env name", {{"KOLVEX_EMBEDDING_MODEL", ""}}, {}, "", "unpinned", 8, "", "", true},
      {"longest key wins", {}, {.model_name = "acme/e5-nomic-embed"}, "acme/e5-nomic-embed", "unpinned", 8,
       "search_query: ", "search_document: ", false},
      {"e5 table entry", {}, {.model_name = "intfloat/E5-base"}, "intfloat/E5-base", "unpinned", 8, "query: ",
       "passage: ", false},
      {"unlisted model", {}, {.model_name = "acme/unknown"}, "acme/unknown", "unpinned", 8, "", "", true},
      {"a name that is no path is matched whole", {}, {.model_name = "e5-org/model"}, "e5-org/model", "unpinned", 8,
       "query: ", "passage: ", false},
      // A model named by its file: the directories name no model.
      {"path in the variable, a key in a directory", {{"KOLVEX_EMBEDDING_MODEL", "/x/share5/model.gguf"}}, {},
       "/x/share5/model.gguf", "unpinned", 8, "", "", true},
      {"path whose directories hold every key", {}, {.model_name = "/srv/e5/nomic-embed/bge-m3/model.gguf"},
       "/srv/e5/nomic-embed/bge-m3/model.gguf", "unpinned", 8, "", "", true},
      {"path whose file name holds a key", {}, {.model_name = "/x/share5/multilingual-E5-small.gguf"},
       "/x/share5/multilingual-E5-small.gguf", "unpinned", 8, "query: ", "passage: ", false},
      {"relative path whose file name holds a key", {}, {.model_name = "e5/nomic-embed-text-v1.5.gguf"},
       "e5/nomic-embed-text-v1.5.gguf", "unpinned", 8, "search_query: ", "search_document: ", false},
      {"empty query variable silences the warning", {{"KOLVEX_EMBEDDING_QUERY_PREFIX", ""}},
       {.model_name = "acme/unknown"}, "acme/unknown", "unpinned", 8, "", "", false},
      {"query variable only", {{"KOLVEX_EMBEDDING_QUERY_PREFIX", "Q: "}}, {.model_name = "acme/unknown"},
       "acme/unknown", "unpinned", 8, "Q: ", "", false},
      {"empty query argument beats variable and table",
       {{"KOLVEX_EMBEDDING_QUERY_PREFIX", "Q: "}},
       {.model_name = "intfloat/e5", .query_prefix = ""}, "intfloat/e5", "unpinned", 8, "", "passage: ", false},
      {"empty model argument counts as absent", {{"KOLVEX_EMBEDDING_MODEL", "intfloat/e5"}},
       {.model_name = ""}, "intfloat/e5", "unpinned", 8, "query: ", "passage: ", false},
      {"empty revision argument is the revision", {}, {.revision = ""}, "BAAI/bge-m3", "", 8, "", "", false},
      {"four arguments ignore the environment but the batch size",
       {{"KOLVEX_EMBEDDING_MODEL", "intfloat/e5"},
        {"KOLVEX_EMBEDDING_QUERY_PREFIX", "Q: "},
        {"KOLVEX_EMBEDDING_DOC_PREFIX", "D: "},
        {"KOLVEX_EMBEDDING_BATCH_SIZE", "3"}},
       {.model_name = "acme/unknown", .revision = "unpinned", .query_prefix = "", .doc_prefix = "d "},
       "acme/unknown", "unpinned", 3, "", "d ", false},
      {"batch argument", {{"KOLVEX_EMBEDDING_BATCH_SIZE", "16"}}, {.batch_size = 2}, "BAAI/bge-m3", pin, 2, "", "",
       false},
      {"batch argument 0 falls back to the variable", {{"KOLVEX_EMBEDDING_BATCH_SIZE", " 16 "}},
       {.batch_size = 0}, "BAAI/bge-m3", pin, 16, "", "", false},
      {"signed batch variable", {{"KOLVEX_EMBEDDING_BATCH_SIZE", "+4"}}, {}, "BAAI/bge-m3", pin, 4, "", "", false},
  };
  // SCOPED_TRACE labels a failure with the row it came from, because every row runs in this one
  // loop.
  for (const ConfigCase& c : cases) {
    SCOPED_TRACE(c.label);
    // The ScopedEnv is destroyed at the end of each iteration, so one row's variables never reach
    // the next.
    ScopedEnv env(clean_env(c.env));
    EmbeddingModel model(c.options);
    // identity is the pair of resolved name and revision; "unpinned" is what a non-default name
    // resolves to.
    EXPECT_EQ(model.identity(), std::make_pair(c.model_name, c.revision));
    EXPECT_EQ(model.prefixes(), std::make_pair(c.query_prefix, c.doc_prefix));
    EXPECT_EQ(model.batch_size(), c.batch_size);
    if (c.warns) {
      EXPECT_EQ(model.prefix_warning(), warning_for(c.model_name));
    } else {
      EXPECT_EQ(model.prefix_warning(), std::nullopt);
    }
    // Resolving configuration never loads the model file, even for names that do not exist.
    EXPECT_FALSE(model.loaded());
  }
}

TEST(EmbeddingModelConfig, InvalidBatchSizesFailConstruction) {
  // Rejected variable values: non-numeric, empty, blank, decimal, hex, zero, negative and a
  // doubled sign. By contrast, surrounding spaces and a single leading plus are accepted, as the
  // table above shows.
  for (const char* value : {"abc", "", " ", "1.5", "0x10", "0", "-3", "+-2"}) {
    SCOPED_TRACE(value);
    ScopedEnv env(clean_env({{"KOLVEX_EMBEDDING_BATCH_SIZE", value}}));
    EXPECT_THROW(EmbeddingModel(), core::ValueError);
  }
  ScopedEnv env(clean_env({{"KOLVEX_EMBEDDING_BATCH_SIZE", "abc"}}));
  try {
    EmbeddingModel model;
    FAIL() << "no error";
  } catch (const core::ValueError& error) {
    // The message embeds the failing value quoted; it is compared exactly, so any change to its
    // wording fails here.
    EXPECT_STREQ(error.what(),
                 "KOLVEX_EMBEDDING_BATCH_SIZE must be an integer: invalid literal for int() with base 10: 'abc'");
  }
  ScopedEnv clean(clean_env());
  // A negative argument throws even with no variable set, whereas an argument of 0 falls back to
  // the variable.
  EXPECT_THROW(EmbeddingModel({.batch_size = -1}), core::ValueError);
}

// A tiny random-weight model written once for the suite, named by its path.
class EmbeddingModelEncoding : public ::testing::Test {
 protected:
  // The scratch directory and path are static raw pointers so that every test in the suite shares
  // one written file; they are created here and freed only in TearDownTestSuite.
  static void SetUpTestSuite() {
    scratch_ = new core::ScratchDir(core::ScratchDir::create("kolvex-embed-test-"));
    model_file_ = new std::string((scratch_->path() / "tiny.gguf").string());
    // Writes the model file once for the whole suite; tests that need other model shapes write
    // their own files beside it.
    fixtures::write_tiny_model(*model_file_);
  }
  static void TearDownTestSuite() {
    // The path string is freed before the scratch directory.
    delete model_file_;
    delete scratch_;
  }
  // Each test starts from a cleaned model environment, which is restored when the fixture is
  // destroyed.
  void SetUp() override { env_ = std::make_unique<ScopedEnv>(clean_env()); }

  // Options that name the model by `file`. A path can hold a key of the prefix
  // table (a random directory name may hold "e5"), so the prefixes not given are
  // empty: the table never picks them from the path.
  static EmbeddingModelOptions named_by(const std::string& file, EmbeddingModelOptions options = {}) {
    // Only prefixes left unset are filled with empty strings; a prefix the caller gives, including
    // an empty one, is kept.
    options.model_name = file;
    if (!options.query_prefix) options.query_prefix = "";
    if (!options.doc_prefix) options.doc_prefix = "";
    return options;
  }
  static EmbeddingModelOptions tiny(EmbeddingModelOptions options = {}) { return named_by(*model_file_, options); }

  static core::ScratchDir* scratch_;
  static std::string* model_file_;
  std::unique_ptr<ScopedEnv> env_;
  // Starts engaged, so loads and calls are recorded by default; a test resets it to observe the
  // model with recording off and can emplace it again.
  std::optional<testing::Overrides> seam_{std::in_place};
};
core::ScratchDir* EmbeddingModelEncoding::scratch_ = nullptr;
std::string* EmbeddingModelEncoding::model_file_ = nullptr;

double norm(const std::vector<float>& v) {
  double sum = 0;
  // Squares are summed in double, so the unit-length checks within 1e-5 are not disturbed by float
  // rounding in the sum.
  for (float x : v) sum += double(x) * x;
  return std::sqrt(sum);
}

std::vector<std::string> numbered(int n) {
  std::vector<std::string> texts;
  // Each text differs, so each gets its own vector.
  for (int i = 0; i < n; ++i) texts.push_back("def function_" + std::to_string(i) + "(): return " + std::to_string(i));
  return texts;
}

TEST_F(EmbeddingModelEncoding, VectorsAreUnitLengthDeterministicAndDistinct) {
  EmbeddingModel model(tiny());
  std::vector<std::string> texts = {"def parse(source): pass", "class Store:", "def parse(source): pass", ""};
  auto first = model.embed_texts(texts);
  ASSERT_EQ(first.size(), 4u);
  for (const auto& v : first) {
    // The tiny model gives 32-wide vectors; the empty text still yields one, so it tokenizes to at
    // least the added markers.
    EXPECT_EQ(v.size(), 32u);
    EXPECT_NEAR(norm(v), 1.0, 1e-5);
  }
  EXPECT_EQ(first[0], first[2]);
  EXPECT_NE(first[0], first[1]);
  EXPECT_EQ(model.embed_texts(texts), first);
  EmbeddingModel other(tiny());
  EXPECT_EQ(other.embed_texts(texts), first);
  // Two instances give two loads: repeated calls on one model reuse its load, and the second
  // instance loads again yet yields the same vectors.
  EXPECT_EQ(testing::loads(), 2u);
}

TEST_F(EmbeddingModelEncoding, EncodesInSlicesOfTheBatchSizeWithTheSameVectors) {
  EmbeddingModel reference(tiny({.batch_size = 64}));
  const auto texts = numbered(17);
  const auto expected = reference.embed_texts(texts);
  struct Case {
    std::int64_t batch_size;
    std::vector<std::size_t> calls;
  };
  // Slices are cut in input order with the remainder last: 17 texts at batch size 8 make 8, 8 and
  // 1; at size 3 they make five 3s and a 2.
  for (const Case& c : {Case{8, {8, 8, 1}}, Case{1, std::vector<std::size_t>(17, 1)}, Case{3, {3, 3, 3, 3, 3, 2}}}) {
    SCOPED_TRACE(c.batch_size);
    testing::reset();
    EmbeddingModel model(tiny({.batch_size = c.batch_size}));
    EXPECT_EQ(model.embed_texts(texts), expected);
    EXPECT_EQ(testing::encode_calls(), c.calls);
  }
  testing::reset();
  EmbeddingModel by_default(tiny());
  EXPECT_EQ(by_default.count_oversized(texts), 0);
  // count_oversized also tokenizes in slices of the default batch size, 8, 8 and 1, without any
  // encode call.
  EXPECT_EQ(testing::tokenize_calls(), (std::vector<std::size_t>{8, 8, 1}));
}

TEST_F(EmbeddingModelEncoding, QueryAndDocumentPrefixesGoInFront) {
  EmbeddingModel plain(tiny());
  EmbeddingModel prefixed(tiny({.query_prefix = "query: ", .doc_prefix = "passage: "}));
  const auto as_query = prefixed.embed_query("open the store");
  const auto as_doc = prefixed.embed_texts({"open the store"}).at(0);
  // The query prefix goes only to embed_query and the document prefix only to embed_texts, each
  // put literally before the text.
  EXPECT_NE(as_query, as_doc);
  EXPECT_EQ(as_query, plain.embed_texts({"query: open the store"}).at(0));
  EXPECT_EQ(as_doc, plain.embed_texts({"passage: open the store"}).at(0));
  // With no prefixes configured, a query and a document of the same text give the same vector.
  EXPECT_EQ(plain.embed_query("open the store"), plain.embed_texts({"open the store"}).at(0));
}

TEST_F(EmbeddingModelEncoding, CountsTextsOverTheAppliedLimitAndTruncatesThem) {
  // Each "hello" is one token; the tokenizer adds [CLS] and [SEP].
  auto words = [](int n) {
    std::string text;
    // The tokenizer adds two markers, so words(n) is n + 2 tokens: with a 64-token limit, 62 words
    // fit exactly and 63 words make 65 tokens, one over.
    for (int i = 0; i < n; ++i) text += i ? " hello" : "hello";
    return text;
  };
  // The limit applied is MAX_SEQ_LENGTH, or the training context when that is shorter.
  const std::string short_context = (scratch_->path() / "short-context.gguf").string();
  // This file records a training context of 64, shorter than MAX_SEQ_LENGTH, so it sets the
  // applied limit.
  fixtures::write_tiny_model(short_context, {.context_length = 64});
  struct Case {
    std::string model_file;
    int limit;
  };
  for (const Case& c : {Case{*model_file_, MAX_SEQ_LENGTH}, Case{short_context, 64}}) {
    SCOPED_TRACE(c.limit);
    EmbeddingModel model(named_by(c.model_file, {.batch_size = 2}));
    const std::string exact = words(c.limit - 2);
    const std::string over = words(c.limit - 1);
    EXPECT_EQ(model.count_oversized({exact}), 0);
    EXPECT_EQ(model.count_oversized({over}), 1);
    // "short", exact and "x" fit; over and 3000 words exceed the limit, giving 2.
    EXPECT_EQ(model.count_oversized({"short", over, exact, words(3000), "x"}), 2);
    // The document prefix counts: it turns the exact text into an oversized one.
    EmbeddingModel prefixed(named_by(c.model_file, {.doc_prefix = "hello "}));
    // The "hello " prefix adds one token, so the exact text becomes limit + 1 tokens.
    EXPECT_EQ(prefixed.count_oversized({exact}), 1);
    // Truncation keeps the first tokens and the closing separator.
    const auto vectors = model.embed_texts({exact, over, words(3000)});
    // Truncated to the limit with its closing separator kept, over becomes the first marker, limit
    // - 2 hellos and the separator, exactly the tokens of exact, so their vectors match bit for
    // bit.
    EXPECT_EQ(vectors[1], vectors[0]);
    EXPECT_EQ(vectors[2], vectors[0]);
    EXPECT_NEAR(norm(vectors[2]), 1.0, 1e-5);
  }
  // Under a short training context, texts between it and MAX_SEQ_LENGTH are
  // truncated, so they are counted.
  EmbeddingModel model(named_by(short_context));
  // Under the 64-token limit, 100 words make 102 tokens and MAX_SEQ_LENGTH - 2 words make
  // MAX_SEQ_LENGTH tokens, so both are counted; 62 words make exactly 64 tokens and fit.
  EXPECT_EQ(model.count_oversized({words(100), words(MAX_SEQ_LENGTH - 2), words(62)}), 2);
}

// The largest difference between two vectors' components; infinite when their
// lengths differ.
double max_difference(const std::vector<float>& a, const std::vector<float>& b) {
  // An infinite result makes any EXPECT_LE against a tolerance fail when the lengths differ.
  if (a.size() != b.size()) return INFINITY;
  double worst = 0;
  for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::fabs(double(a[i]) - b[i]));
  return worst;
}

// `word` n times, separated by spaces.
std::string repeat(const std::string& word, int n) {
  std::string text;
  for (int i = 0; i < n; ++i) text += i ? " " + word : word;
  return text;
}

TEST_F(EmbeddingModelEncoding, BatchesEncodeEveryTextAsItWouldBeEncodedAlone) {
  // Lengths from one token to far past the limit; the cut texts use different
  // words so that a mix-up between them shows.
  const std::vector<std::string> texts = {
      "x",
      repeat("alpha", 3000),
      "def parse(source):\n    return Parser(source).run()",
      "",
      repeat("beta", MAX_SEQ_LENGTH - 1),
      repeat("def gamma(): pass", 60),
      "caf\xC3\xA9 \xE2\x80\x94 na\xC3\xAFve",
      repeat("delta", MAX_SEQ_LENGTH - 2),
      "class Store:\n    def open(self): ...",
      repeat("epsilon", 1500),
  };
  // Batch size 1 encodes each text on its own, giving the reference vectors.
  EmbeddingModel alone_model(tiny({.batch_size = 1}));
  std::vector<std::vector<float>> alone;
  for (const std::string& text : texts) alone.push_back(alone_model.embed_texts({text}).at(0));
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // The reference vectors must all differ, or a swap of texts within a batch could pass
    // unnoticed.
    for (std::size_t j = 0; j < i; ++j) ASSERT_NE(alone[i], alone[j]) << i << " " << j;
  }
  for (std::int64_t batch_size : {std::int64_t{4}, std::int64_t{8}, std::int64_t{16}}) {
    SCOPED_TRACE(batch_size);
    EmbeddingModel model(tiny({.batch_size = batch_size}));
    const auto batched = model.embed_texts(texts);
    ASSERT_EQ(batched.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
      // A tolerance rather than equality: only closeness to the text encoded alone is claimed
      // here; the pooling test below demands equal bits.
      EXPECT_LE(max_difference(batched[i], alone[i]), 1e-5) << "text " << i;
    }
  }
}

TEST_F(EmbeddingModelEncoding, EveryPoolingGivesATextTheSameBitsWhateverSharesItsDecode) {
  // Token counts (the tokenizer adds [CLS] and [SEP] to the words) around whole
  // attention tiles: one short of a tile, a tile, one over (most padding), far
  // over, and past the limit.
  const std::vector<std::string> texts = {
      repeat("alpha", 61), repeat("beta", 62),  repeat("gamma", 63), "x",
      repeat("delta", 126), repeat("epsilon", 200), repeat("zeta", 1500), "class Store:\n    def open(self): ...",
      repeat("eta", 63),   repeat("theta", 1),
  };
  // Reversing the list moves each text to another place in its decode and among other companions.
  std::vector<std::string> reversed(texts.rbegin(), texts.rend());
  std::map<fixtures::Pooling, std::vector<float>> first_vector;
  for (const auto pooling : {fixtures::Pooling::cls, fixtures::Pooling::mean, fixtures::Pooling::none}) {
    SCOPED_TRACE(static_cast<int>(pooling));
    // Each pooling gets its own file, named by the enum's integer value, beside the suite's model.
    const std::string file = (scratch_->path() / ("pooling-" + std::to_string(static_cast<int>(pooling)) + ".gguf")).string();
    fixtures::write_tiny_model(file, {.pooling = pooling});
    EmbeddingModel alone_model(named_by(file, {.batch_size = 1}));
    std::vector<std::vector<float>> alone;
    for (const std::string& text : texts) alone.push_back(alone_model.embed_texts({text}).at(0));
    for (const auto& vector : alone) EXPECT_NEAR(norm(vector), 1.0, 1e-5);
    first_vector[pooling] = alone.front();
    // Batch sizes both below and above the texts' count, including ones that leave a decode partly
    // filled.
    for (std::int64_t batch_size : {2, 3, 4, 5, 8, 16}) {
      SCOPED_TRACE(batch_size);
      EmbeddingModel model(named_by(file, {.batch_size = batch_size}));
      const auto batched = model.embed_texts(texts);
      ASSERT_EQ(batched.size(), texts.size());
      // Exact equality: a text's vector must not depend on which texts share its decode or where
      // it sits in it.
      for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(batched[i], alone[i]) << "text " << i;
      const auto backwards = model.embed_texts(reversed);
      ASSERT_EQ(backwards.size(), texts.size());
      // In the reversed run, result k belongs to text count - 1 - k, which is compared with that
      // text's vector encoded alone.
      for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(backwards[texts.size() - 1 - i], alone[i]) << "text " << i;
    }
  }
  // The pooling is the model's: the first token's vector or the mean, which a
  // model that names none gets.
  EXPECT_NE(first_vector[fixtures::Pooling::cls], first_vector[fixtures::Pooling::mean]);
  // A model that names no pooling is pooled by the mean of its token vectors.
  EXPECT_EQ(first_vector[fixtures::Pooling::none], first_vector[fixtures::Pooling::mean]);
}

TEST_F(EmbeddingModelEncoding, LoadsOnlyWhenAVectorOrATokenCountIsNeeded) {
  EmbeddingModel model(tiny());
  model.identity();
  model.prefixes();
  model.prefix_warning();
  // count_oversized of an empty list needs no tokens, so it returns 0 without loading, like the
  // accessors before it.
  EXPECT_EQ(model.count_oversized({}), 0);
  EXPECT_FALSE(model.loaded());
  EXPECT_EQ(testing::loads(), 0u);
  // embed_texts of an empty list still loads, although it makes no encode call.
  EXPECT_TRUE(model.embed_texts({}).empty());
  EXPECT_TRUE(model.loaded());
  model.embed_query("again");
  model.count_oversized({"x"});
  EXPECT_EQ(testing::loads(), 1u);
  // Only embed_query was encoded, one text; the empty embed_texts call and count_oversized add no
  // encode calls.
  EXPECT_EQ(testing::encode_calls(), std::vector<std::size_t>{1});
}

TEST_F(EmbeddingModelEncoding, NothingIsRecordedWithoutTheSeam) {
  // Destroying the overrides stops recording: the encodes and counts that follow leave every
  // counter empty.
  seam_.reset();
  EmbeddingModel model(tiny({.batch_size = 1}));
  for (int round = 0; round < 3; ++round) EXPECT_EQ(model.embed_texts(numbered(4)).size(), 4u);
  EXPECT_EQ(model.count_oversized(numbered(4)), 0);
  EXPECT_EQ(testing::loads(), 0u);
  EXPECT_TRUE(testing::encode_calls().empty());
  EXPECT_TRUE(testing::tokenize_calls().empty());
  seam_.emplace();
  // Recording resumes once the seam exists again, and shows only what follows.
  model.embed_query("observed");
  EXPECT_EQ(testing::encode_calls(), std::vector<std::size_t>{1});
}

TEST_F(EmbeddingModelEncoding, MissingModelFileFailsAtFirstUseAndIsRetried) {
  core::ScratchDir data = core::ScratchDir::create("kolvex-embed-data-");
  // XDG_DATA_HOME moves the data directory, so the model store lies under this scratch directory.
  ScopedEnv xdg({{"XDG_DATA_HOME", data.path().string()}});
  EmbeddingModel model({.model_name = "acme/missing-model"});
  // An empty list needs no model, so the missing file is not noticed yet.
  EXPECT_EQ(model.count_oversized({}), 0);
  // A name that does not end in .gguf maps into the store with each '/' turned into "--".
  const auto expected = data.path() / "kolvex" / "models" / "acme--missing-model.gguf";
  EXPECT_EQ(model_path("acme/missing-model"), expected);
  try {
    model.embed_texts({});
    FAIL() << "no error";
  } catch (const ModelNotFoundError& error) {
    EXPECT_EQ(std::string(error.what()),
              "embedding model acme/missing-model not found: no model file at " + expected.string());
  }
  // The failed load is not remembered: each use tries to load again and fails the same way.
  EXPECT_THROW(model.count_oversized({"x"}), ModelNotFoundError);
  EXPECT_FALSE(model.loaded());
  fixtures::write_tiny_model(expected);
  // Once the file exists, the same instance loads it on its next use.
  EXPECT_EQ(model.embed_texts({"x"}).size(), 1u);
  EXPECT_TRUE(model.loaded());
}

TEST_F(EmbeddingModelEncoding, DefaultModelIsResolvedInTheModelStoreWithItsRevision) {
  core::ScratchDir data = core::ScratchDir::create("kolvex-embed-data-");
  ScopedEnv xdg({{"XDG_DATA_HOME", data.path().string()}});
  const auto file = data.path() / "kolvex" / "models" / "BAAI--bge-m3.gguf";
  fixtures::write_tiny_model(file, {.revision = "0000000000000000000000000000000000000000"});
  EmbeddingModel pinned;
  try {
    // The stored file records a revision other than the pinned default, so loading fails with
    // ModelNotFoundError naming both revisions.
    pinned.embed_query("x");
    FAIL() << "no error";
  } catch (const ModelNotFoundError& error) {
    EXPECT_EQ(std::string(error.what()),
              "embedding model BAAI/bge-m3 has no revision 5617a9f61b028005a4858fdac845db406aefb181: " +
                  file.string() + " holds revision 0000000000000000000000000000000000000000");
  }
  // The "unpinned" revision loads the same file despite its recorded revision.
  EmbeddingModel unpinned({.revision = "unpinned"});
  EXPECT_EQ(unpinned.embed_query("x").size(), 32u);
  fixtures::write_tiny_model(file, {.revision = std::string(DEFAULT_REVISION)});
  // After the file is rewritten with the pinned revision, the instance that failed before loads
  // it.
  EXPECT_EQ(pinned.embed_query("x").size(), 32u);
  // A file that records no revision is accepted for any pin.
  fixtures::write_tiny_model(file);
  EmbeddingModel other_pin({.revision = "abc"});
  // The rewritten file records no revision, so a pin of "abc" still loads.
  EXPECT_EQ(other_pin.embed_query("x").size(), 32u);
}

TEST_F(EmbeddingModelEncoding, AbsentRuntimeRaisesTheInstallHint) {
  testing::set_runtime_unbindable(true);
  EmbeddingModel model(tiny());
  // An empty count needs no runtime, so it succeeds while the runtime cannot be bound.
  EXPECT_EQ(model.count_oversized({}), 0);
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      model.embed_texts({});
      FAIL() << "no error";
    } catch (const SemanticExtraMissingError& error) {
      EXPECT_EQ(error.message(), INSTALL_HINT);
      // The error carries a cause besides the install hint; the loop shows the same error on a
      // second attempt.
      EXPECT_NE(error.cause(), nullptr);
    }
  }
  EXPECT_THROW(model.embed_query("x"), SemanticExtraMissingError);
  EXPECT_FALSE(model.loaded());
  testing::set_runtime_unbindable(false);
  // Once the runtime can be bound again, the same instance loads and encodes.
  EXPECT_EQ(model.embed_query("x").size(), 32u);
}

TEST_F(EmbeddingModelEncoding, DefaultModelIsBuiltOnceFromTheEnvironment) {
  {
    ScopedEnv bad(clean_env({{"KOLVEX_EMBEDDING_BATCH_SIZE", "abc"}}));
    // A construction that throws leaves no default behind; the next call builds from the
    // environment as it is then.
    EXPECT_THROW(default_model(), core::ValueError);
  }
  ScopedEnv env(clean_env({{"KOLVEX_EMBEDDING_MODEL", *model_file_}, {"KOLVEX_EMBEDDING_BATCH_SIZE", "2"}}));
  EmbeddingModel& first = default_model();
  EXPECT_EQ(first.model_name(), *model_file_);
  EXPECT_EQ(first.batch_size(), 2);
  ScopedEnv later(clean_env({{"KOLVEX_EMBEDDING_MODEL", "other"}}));
  // Later changes to the environment do not matter: every call returns the same instance, built
  // with the first good configuration.
  EXPECT_EQ(&default_model(), &first);
  EXPECT_EQ(default_model().model_name(), *model_file_);
}

}  // namespace
}  // namespace kolvex::embeddings
