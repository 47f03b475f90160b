/*
 * Exercises finish_semantic and index_semantic against a temporary Git repository, a scratch data
 * root and a FakeModel whose recorded embed calls and switches (missing, width, loaded,
 * count_fails, oversized_bytes, short_by) steer each case. Each test prepares a work with
 * prepare_semantic and may change the tree or the fake between the halves. It then finishes the
 * work and reads the stored table back through SemanticStore to check rows, vectors and the
 * report. Failure cases compare the table with a snapshot taken before the failing finish, so a
 * thrown error must leave it as it was. detail::token_stats is tested on its own with a reversed
 * list of multiples of ten.
 */
#include "kolvex/semantic/finish.h"

#include <gtest/gtest.h>

#include <set>

#include "kolvex/chunker/chunk_file.h"
#include "kolvex/core/fs.h"
#include "kolvex/core/hash.h"
#include "kolvex/platform/config.h"
#include "kolvex/semantic/fake_model.h"
#include "kolvex/syntax/parser_pool.h"
#include "kolvex/testkit/git_repo.h"

namespace kolvex::semantic {
namespace {

using testing::FakeModel;

class FinishTest : public ::testing::Test {
 protected:
  // Every test uses the slug demo under the scratch root data_, which is where table() reads rows
  // back from.
  SemanticWork prepare() {
    return prepare_semantic(repo_.path(), "demo", {.root = data_.path(), .model = model_});
  }
  // An empty prepared map makes finish_semantic read and chunk every input again with the
  // fixture's pool_.
  SemanticIndexReport finish(SemanticWork& work, const PreparedChunkMap& prepared = {}) {
    return finish_semantic(work, prepared, pool_);
  }
  // Flattens the per-file groups from rows_by_path into one list in that order; tests that index
  // rows[0] rely on this order putting a.go before b.go.
  std::vector<Row> table() {
    std::vector<Row> rows;
    SemanticStore store(platform::lancedb_dir(data_.path()));
    for (const FileRows& file : store.rows_by_path("demo")) rows.insert(rows.end(), file.rows.begin(), file.rows.end());
    return rows;
  }
  static std::string sha(std::string_view bytes) { return core::sha256_hex(bytes); }

  testkit::GitRepo repo_ = testkit::GitRepo::init();
  core::ScratchDir data_ = core::ScratchDir::create("semantic-finish-");
  // The spec gives model name, revision, query prefix and doc prefix, as the stored rows show; the
  // second argument comes back as the report's prefix_warning.
  std::shared_ptr<FakeModel> model_ = std::make_shared<FakeModel>(ModelSpec{"fake/model", "rev1", "q: ", "d: "},
                                                                  "no known prefixes");
  syntax::ParserPool pool_;
};

// Collecting into a set lets tests check which values appear without depending on row order or
// repeats.
std::set<std::string> column_values(const std::vector<Row>& rows, std::string_view column) {
  std::set<std::string> values;
  for (const Row& row : rows) values.insert(text_column(row, column));
  return values;
}

TEST_F(FinishTest, WritesOneRowPerChunkWithTheWorkIdentity) {
  repo_.write("lib.go", "package lib\n\nfunc A() {}\n");
  SemanticWork work = prepare();
  SemanticIndexReport report = finish(work);

  std::vector<Row> rows = table();
  ASSERT_EQ(rows.size(), 1u);
  const Row& row = rows[0];
  std::vector<std::string> columns;
  for (const auto& [name, value] : row.columns) columns.push_back(name);
  // Column names must come out exactly in ROW_COLUMNS order, not merely as the same set.
  EXPECT_EQ(columns, std::vector<std::string>(ROW_COLUMNS.begin(), ROW_COLUMNS.end()));
  EXPECT_EQ(text_column(row, "chunk_id").size(), 32u);
  EXPECT_EQ(text_column(row, "file_hash"), sha("package lib\n\nfunc A() {}\n"));
  EXPECT_EQ(text_column(row, "file_path"), "lib.go");
  EXPECT_EQ(text_column(row, "symbol_name"), "");  // a window has no symbol
  EXPECT_EQ(text_column(row, "language"), "go");
  EXPECT_EQ(text_column(row, "model_name"), "fake/model");
  EXPECT_EQ(text_column(row, "model_revision"), "rev1");
  EXPECT_EQ(text_column(row, "query_prefix"), "q: ");
  EXPECT_EQ(text_column(row, "doc_prefix"), "d: ");
  EXPECT_EQ(integer_column(row, "content_format"), 2);
  // The stored vector is that of the doc prefix plus the content, while embed_calls below records
  // the bare content.
  EXPECT_EQ(vector_column(row, "vector"), testing::unit_vector_of("d: " + text_column(row, "content")));

  std::int64_t estimate = chunker::tokens(text_column(row, "content"));
  // Fields in order: rows 1, files 1, nothing skipped, truncated 0, token stats whose p50, p90 and
  // max all equal the one chunk's estimate, and the fake's warning.
  EXPECT_EQ(report, (SemanticIndexReport{1, 1, {}, 0, TokenStats{estimate, estimate, estimate}, "no known prefixes"}));
  EXPECT_EQ(model_->embed_calls, (std::vector<std::vector<std::string>>{{text_column(row, "content")}}));
}

TEST_F(FinishTest, UnchangedRepositoryRewritesCarriedRowsAndStillLoadsTheModel) {
  repo_.write("a.py", "def a():\n    return 1\n");
  SemanticWork first = prepare();
  finish(first);
  std::vector<Row> before = table();

  model_->embed_calls.clear();
  SemanticWork work = prepare();
  // Nothing changed since the first finish, so prepare leaves no inputs and every row is carried.
  ASSERT_TRUE(work.inputs.empty());
  SemanticIndexReport report = finish(work);
  // One embed call with an empty list is still made; this is what lets a missing runtime fail the
  // stage below.
  EXPECT_EQ(model_->embed_calls, (std::vector<std::vector<std::string>>{{}}));
  EXPECT_EQ(report.rows, static_cast<std::int64_t>(before.size()));
  EXPECT_EQ(report.truncated, 0);
  // No chunk was collected, so token_stats stays absent while truncated is still counted as 0.
  EXPECT_EQ(report.token_stats, std::nullopt);
  EXPECT_EQ(table(), before);  // chunk ids included

  SCOPED_TRACE("a missing embedding runtime fails the stage even with every vector reused");
  model_->missing = true;
  SemanticWork again = prepare();
  // The error propagates before the overwrite, so the table stays as the first finish left it.
  EXPECT_THROW(finish(again), SemanticExtraMissingError);
  EXPECT_EQ(table(), before);
}

TEST_F(FinishTest, StoredVectorsOfAnotherWidthAreEncodedAgainAndTheTableRebuilt) {
  repo_.write("a.go", "package a\n");
  repo_.write("b.go", "package b\n");
  SemanticWork first = prepare();
  finish(first);
  const std::vector<Row> before = table();

  // The same identity now gives vectors of another width; one file changed.
  model_->width = 8;
  model_->embed_calls.clear();
  repo_.write("b.go", "package b\n\nfunc B() {}\n");
  SemanticWork work = prepare();
  // Only a.go is carried; the changed b.go is the one input.
  ASSERT_EQ(work.carried.size(), 1u);
  SemanticIndexReport report = finish(work);

  std::vector<Row> rows = table();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(report.rows, 2);
  for (const Row& row : rows) {
    EXPECT_EQ(vector_column(row, "vector"), model_->document_vector(text_column(row, "content")));
  }
  // The carried row keeps its chunk id even though its vector was encoded again at the new width.
  EXPECT_EQ(text_column(rows[0], "chunk_id"), text_column(before[0], "chunk_id"));  // still the carried row
  EXPECT_EQ(text_column(rows[0], "file_path"), "a.go");
  // The changed file first, then every text again in one call.
  ASSERT_EQ(model_->embed_calls.size(), 2u);
  // The second call holds the carried text first, then the new one, matching the row order.
  EXPECT_EQ(model_->embed_calls[1],
            (std::vector<std::string>{text_column(rows[0], "content"), text_column(rows[1], "content")}));
  EXPECT_EQ(report.truncated, 0);
}

TEST_F(FinishTest, LoadedWeightsOtherThanTheIdentityNamesLeaveTheTableAsItWas) {
  repo_.write("a.go", "package a\n");
  model_->loaded = "rev1";  // what the identity names: written as usual
  SemanticWork first = prepare();
  finish(first);
  const std::vector<Row> before = table();
  ASSERT_EQ(before.size(), 1u);

  repo_.write("a.go", "package a\n\nfunc A() {}\n");
  // Both another revision and an empty loaded value differ from rev1; a.go changed, so each work
  // has an input to encode.
  for (const std::string loaded : {"rev2", ""}) {
    SCOPED_TRACE(loaded);
    model_->loaded = loaded;
    SemanticWork work = prepare();
    EXPECT_THROW(finish(work), WeightsChangedError);
    // The mismatch is raised before the overwrite, so the rev1 table survives each attempt.
    EXPECT_EQ(table(), before);
  }
}

TEST_F(FinishTest, NoAdmittedFileDropsTheTable) {
  repo_.write("a.py", "x = 1\n");
  SemanticWork first = prepare();
  finish(first);
  ASSERT_TRUE(std::filesystem::exists(platform::lancedb_dir(data_.path()) / "demo.lance"));
  repo_.remove("a.py");
  SemanticWork work = prepare();
  SemanticIndexReport report = finish(work);
  EXPECT_EQ(report.rows, 0);
  EXPECT_EQ(report.files, 0);
  // With no admitted file the table directory itself is removed rather than written empty.
  EXPECT_FALSE(std::filesystem::exists(platform::lancedb_dir(data_.path()) / "demo.lance"));
}

TEST_F(FinishTest, PreparedChunksAreUsedOnlyWhenEveryChunkCarriesTheInputHash) {
  repo_.write("a.go", "package a\n");
  repo_.write("b.go", "package b\n");
  repo_.write("c.go", "package c\n");
  SemanticWork work = prepare();
  const std::string hash_a = sha("package a\n");
  const std::string hash_b = sha("package b\n");
  // a.go: its only chunk carries hash_a, so it is used; b.go: one chunk carries another hash, so
  // the file is read and chunked again; c.go: an empty list has no chunk with another hash and is
  // used as is, giving no rows.
  PreparedChunkMap prepared = {
      {"a.go", {chunker::make_chunk("a.go", "go", hash_a, "prepared a", 1, 1, "A")}},
      {"b.go",
       {chunker::make_chunk("b.go", "go", hash_b, "prepared b1", 1, 1, std::nullopt),
        chunker::make_chunk("b.go", "go", "stale", "prepared b2", 1, 1, std::nullopt)}},
      {"c.go", {}},
  };
  // Usable entries are not read again: their files may even be gone.
  repo_.remove("a.go");
  // Removing a.go and c.go shows their prepared entries are not read again; b.go stays because it
  // must be read.
  repo_.remove("c.go");
  SemanticIndexReport report = finish(work, prepared);

  std::vector<Row> rows = table();
  EXPECT_EQ(report.rows, 2);
  EXPECT_EQ(column_values(rows, "file_path"), (std::set<std::string>{"a.go", "b.go"}));
  std::set<std::string> contents = column_values(rows, "content");
  EXPECT_TRUE(contents.count("prepared a"));
  // Neither prepared b.go chunk is stored: that file's chunks come from the fresh read.
  EXPECT_FALSE(contents.count("prepared b1"));
  EXPECT_FALSE(contents.count("prepared b2"));
  // rows[0] is a.go, whose prepared chunk carried the symbol name A.
  EXPECT_EQ(text_column(rows[0], "symbol_name"), "A");
}

TEST_F(FinishTest, RereadFilesCarryTheHashOfTheBytesRead) {
  repo_.write("a.go", "package a\n");
  repo_.write("bad.go", "package bad // \xff\n");
  SemanticWork work = prepare();
  // a.go changes after prepare, so the stored hash must come from the bytes finish actually reads.
  repo_.write("a.go", "package a // changed\n");
  finish(work);

  std::vector<Row> rows = table();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(text_column(rows[0], "file_hash"), sha("package a // changed\n"));
  EXPECT_NE(text_column(rows[0], "content").find("changed"), std::string::npos);
  // Bytes that are not UTF-8 are chunked as U+FFFD; the hash is that of the raw bytes.
  EXPECT_NE(text_column(rows[1], "content").find("// \xef\xbf\xbd"), std::string::npos);
  EXPECT_EQ(text_column(rows[1], "file_hash"), sha("package bad // \xff\n"));

  // The next run sees the stored hash match and carries the file over.
  SemanticWork next = prepare();
  // Both stored hashes match the files on disk, so the next work has no input.
  EXPECT_TRUE(next.inputs.empty());
}

TEST_F(FinishTest, FileSwappedForALinkOutsideTheRepositoryIsNotRead) {
  core::ScratchDir outside = core::ScratchDir::create("semantic-outside-");
  core::write_file(outside.path() / "secret.go", "package secret\n");
  repo_.write("a.go", "package a\n");
  SemanticWork work = prepare();
  repo_.remove("a.go");
  // a.go is replaced after prepare by a link to a file outside the repository.
  repo_.symlink("a.go", (outside.path() / "secret.go").string());
  EXPECT_THROW(finish(work), core::OsError);
  // The read fails before any encoding, and since no table existed yet, none is created.
  EXPECT_TRUE(model_->embed_calls.empty());
  EXPECT_FALSE(std::filesystem::exists(platform::lancedb_dir(data_.path()) / "demo.lance"));
}

TEST_F(FinishTest, EqualContentIsEncodedOnceAndKnownVectorsAreReused) {
  repo_.write("a.go", "package x\n");
  repo_.write("b.go", "package y\n");
  SemanticWork work = prepare();
  const std::string hash_a = sha("package x\n");
  const std::string hash_b = sha("package y\n");
  chunker::Chunk shared_a = chunker::make_chunk("a.go", "go", hash_a, "same text", 1, 1, std::nullopt);
  chunker::Chunk shared_b = chunker::make_chunk("b.go", "go", hash_b, "same text", 1, 1, std::nullopt);
  chunker::Chunk known = chunker::make_chunk("b.go", "go", hash_b, "known text", 2, 2, std::nullopt);
  // Seeding vector_by_hash with the known chunk's content hash makes finish reuse that vector
  // instead of encoding its text.
  work.vector_by_hash[known.content_hash] = Vector{0.0f, 1.0f, 0.0f, 0.0f};
  SemanticIndexReport report = finish(work, {{"a.go", {shared_a}}, {"b.go", {shared_b, known}}});

  // Both chunks with "same text" share one content hash, so it is encoded once; "known text" is
  // not encoded at all.
  EXPECT_EQ(model_->embed_calls, (std::vector<std::vector<std::string>>{{"same text"}}));
  std::vector<Row> rows = table();
  ASSERT_EQ(rows.size(), 3u);
  // Rows of equal content share one vector yet keep distinct chunk ids.
  EXPECT_EQ(vector_column(rows[0], "vector"), vector_column(rows[1], "vector"));
  EXPECT_NE(text_column(rows[0], "chunk_id"), text_column(rows[1], "chunk_id"));
  EXPECT_EQ(vector_column(rows[2], "vector"), (Vector{0.0f, 1.0f, 0.0f, 0.0f}));
  // All three chunks count toward token_stats whether their vector was reused or not; each short
  // text is expected to estimate at 2.
  EXPECT_EQ(report.token_stats, (TokenStats{2, 2, 2}));
  // finish records the newly encoded vector in the work's vector_by_hash.
  EXPECT_TRUE(work.vector_by_hash.count(shared_a.content_hash));
}

TEST_F(FinishTest, TruncationCountFailureOnlyLeavesTheCountAbsent) {
  repo_.write("a.go", "package a\n");
  // A failing count only leaves report.truncated absent; the rows are still written.
  model_->count_fails = true;
  SemanticWork work = prepare();
  SemanticIndexReport report = finish(work);
  EXPECT_EQ(report.truncated, std::nullopt);
  EXPECT_EQ(report.rows, 1);
  EXPECT_EQ(table().size(), 1u);

  model_->count_fails = false;
  model_->oversized_bytes = 5;
  repo_.write("a.go", "package a2\n");
  SemanticWork again = prepare();
  // With oversized_bytes set to 5 and a.go changed, the count comes back as 1.
  EXPECT_EQ(finish(again).truncated, 1);
}

TEST_F(FinishTest, MissingVectorFailsBeforeAnythingIsWritten) {
  repo_.write("a.go", "package a\n");
  SemanticWork first = prepare();
  finish(first);
  std::vector<Row> before = table();
  repo_.write("a.go", "package b\n");
  // With short_by set, finish is expected to throw RuntimeError and leave the earlier table in
  // place.
  model_->short_by = 1;
  SemanticWork work = prepare();
  EXPECT_THROW(finish(work), core::RuntimeError);
  EXPECT_EQ(table(), before);
}

TEST(TokenStatsTest, UpperMiddleAndNinetiethPercentile) {
  auto range = [](int n) {
    std::vector<std::int64_t> values;
    // Values are 10 i for i from 0 to n - 1, given in reverse so token_stats must order them
    // itself.
    for (int i = n - 1; i >= 0; --i) values.push_back(i * 10);  // t_i = 10 i, given in reverse
    return values;
  };
  struct Case {
    int n;
    std::optional<TokenStats> expected;
  };
  // Traced on the sorted list: n = 10 (0..90) gives the upper middle 50 and p90 90; n = 20
  // (0..190) gives 100, 180 and max 190; n = 2 puts both percentiles on 10.
  for (const Case& c : std::vector<Case>{{0, std::nullopt},
                                         {1, TokenStats{0, 0, 0}},
                                         {2, TokenStats{10, 10, 10}},
                                         {10, TokenStats{50, 90, 90}},
                                         {20, TokenStats{100, 180, 190}}}) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(detail::token_stats(range(c.n)), c.expected);
  }
}

TEST_F(FinishTest, IndexSemanticBuildsFromTheWorkingTree) {
  repo_.write("pkg/a.py", "def a():\n    return 1\n");
  repo_.write("pkg/b.sh", "echo hi\n");
  // index_semantic runs both halves itself, with no prepared chunks and a parser pool of its own.
  SemanticIndexReport report = index_semantic(repo_.path(), "demo", {.root = data_.path(), .model = model_});
  EXPECT_EQ(report.files, 2);
  EXPECT_EQ(report.rows, static_cast<std::int64_t>(table().size()));
  EXPECT_EQ(column_values(table(), "file_path"), (std::set<std::string>{"pkg/a.py", "pkg/b.sh"}));
  // The Python def a yields a chunk with the symbol name a.
  EXPECT_EQ(column_values(table(), "symbol_name").count("a"), 1u);
}

TEST(ExtraMissing, OnlyMissingComponentsCountAsMissing) {
  // Only SemanticExtraMissingError counts as missing; other runtime and value errors do not.
  EXPECT_TRUE(is_extra_missing(SemanticExtraMissingError(std::string(INSTALL_HINT))));
  EXPECT_FALSE(is_extra_missing(core::RuntimeError("disk full")));
  EXPECT_FALSE(is_extra_missing(core::ValueError("bad batch size")));
}

}  // namespace
}  // namespace kolvex::semantic
