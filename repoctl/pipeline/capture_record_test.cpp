/*
 * Tests the record's byte format first on its own, then the files kept in a scratch data
 * directory. The first two tests call encode and decode directly: one checks the round trip, the
 * other checks that foreign or damaged bytes are refused. The StoredCaptureRecord fixture makes
 * the "api" slug's index directory, so that point_to can write the pointer from which
 * load_capture_record learns the live snapshot name. The fixture tests cover records written in
 * pieces, temporaries left by a killed writer, and directories reached through symbolic links.
 */
#include "kolvex/repoctl/pipeline/capture_record.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "kolvex/core/fs.h"
#include "kolvex/core/hash.h"
#include "kolvex/platform/config.h"
#include "kolvex/platform/snapshot_layout.h"

namespace kolvex::pipeline::detail {
namespace {

namespace fs = std::filesystem;

const std::string SNAPSHOT = "index-abc-0123456789abcdef0123456789abcdef.db";
const fs::path REPO = "/work/repo";
// File times are set against this value: BEGAN - 1 and 1 count as settled before the capture, and
// BEGAN does not, so fresh.py never survives encoding.
constexpr std::int64_t BEGAN = 2'000'000'000'000'000'000;
// Sixty-four lowercase hex digits that appear nowhere else in a record, so find(DIGEST) in the
// rejection cases lands on the snapshot digest alone.
const std::string DIGEST = std::string(63, 'd') + "e";  // of the snapshot's file

// Every sample file has the same device, inode and size; only the times and the one repeated hash
// digit differ.
declstore::CaptureRecords::Seen seen(std::int64_t time_ns, char hash_digit) {
  return {{.device = 2049, .inode = 77, .size = 12, .mtime_ns = time_ns, .ctime_ns = time_ns},
          std::string(64, hash_digit)};
}

// Two files a later capture may trust, one written as the capture began and one
// with an odd name.
declstore::CaptureRecords sample() {
  declstore::CaptureRecords records{.began_ns = BEGAN, .files = {}};
  records.files.emplace("src/app.py", seen(BEGAN - 1, 'a'));
  // A tab and a newline in the path check that a name holding separator-like bytes still comes
  // back whole.
  records.files.emplace("we\tird\nname.py", seen(1, 'b'));
  records.files.emplace("fresh.py", seen(BEGAN, 'c'));
  return records;
}

// Looks each path of a up in b rather than walking both in order, because the order of files is
// not part of the comparison.
bool same(const declstore::CaptureRecords& a, const declstore::CaptureRecords& b) {
  if (a.began_ns != b.began_ns || a.files.size() != b.files.size()) return false;
  return std::all_of(a.files.begin(), a.files.end(), [&](const auto& entry) {
    auto found = b.files.find(entry.first);
    return found != b.files.end() && found->second.identity == entry.second.identity &&
           found->second.file_hash == entry.second.file_hash;
  });
}

// The bytes with a valid digest over a changed body: damage the digest alone
// would not catch.
std::string resigned(std::string bytes, const std::function<void(std::string&)>& change) {
  bytes.resize(bytes.size() - 64);
  change(bytes);
  return bytes + core::sha256_hex(bytes);
}

TEST(CaptureRecord, KeepsWhatALaterCaptureCanTrustAndReadsItBack) {
  // An empty snapshot digest is legal and must round-trip as empty, just as a full one does.
  for (const std::string& digest : {DIGEST, std::string()}) {
    SCOPED_TRACE(digest.empty() ? "without a snapshot digest" : "with a snapshot digest");
    const std::string bytes = encode_capture_record({sample(), digest}, SNAPSHOT, REPO);
    std::optional<StoredRecord> decoded = decode_capture_record(bytes, SNAPSHOT, REPO);
    ASSERT_TRUE(decoded.has_value());
    declstore::CaptureRecords trusted = sample();
    trusted.files.erase("fresh.py");  // written as the capture began: never trusted later
    EXPECT_TRUE(same(decoded->captured, trusted));
    EXPECT_EQ(decoded->snapshot_digest, digest);
    // Re-encoding gives identical bytes because fresh.py was already dropped and files are written
    // sorted by path.
    EXPECT_EQ(encode_capture_record(*decoded, SNAPSHOT, REPO), bytes);
  }
}

struct RejectedCase {
  std::string name;
  std::function<std::string(const std::string&)> bytes;
  std::string snapshot = SNAPSHOT;
  fs::path repo = REPO;
};

TEST(CaptureRecord, AStaleForeignOrDamagedRecordIsNeverTrusted) {
  const std::string good = encode_capture_record({sample(), DIGEST}, SNAPSHOT, REPO);
  const auto as_is = [](const std::string& bytes) { return bytes; };
  const std::vector<RejectedCase> cases = {
      {"of another snapshot", as_is, "index-abc-ffffffffffffffffffffffffffffffff.db"},
      {"of another repository", as_is, SNAPSHOT, "/work/other"},
      {"empty", [](const std::string&) { return std::string(); }},
      {"cut short", [](const std::string& bytes) { return bytes.substr(0, bytes.size() / 2); }},
      {"one byte changed",
       [](const std::string& bytes) {
         std::string changed = bytes;
         changed[changed.size() / 2] ^= 1;
         return changed;
       }},
      {"of the format before", [](const std::string& bytes) { return resigned(bytes, [](std::string& b) { b[22] = '1'; }); }},
      {"a snapshot digest that is not one",
       [](const std::string& bytes) {
         // A one-digit "d" is neither empty nor 64 hex digits, so is_file_hash rejects it.
         return resigned(bytes, [](std::string& b) { b.replace(b.find(DIGEST), DIGEST.size(), "d"); });
       }},
      {"a count beyond its files",
       [](const std::string& bytes) {
         // The kept-file count, 2, sits between separator bytes; raising it to 3 makes decode look
         // for a third file that is not there.
         return resigned(bytes, [](std::string& b) { b.replace(b.find(std::string("\0002\0", 3)), 3, std::string("\0003\0", 3)); });
       }},
      {"a size that is not a number",
       [](const std::string& bytes) {
         // Only the sample size 12 appears as "12" between separators, so exactly that field turns
         // into "1x".
         return resigned(bytes, [](std::string& b) { b.replace(b.find(std::string("\00012\0", 4)), 4, std::string("\0001x\0", 4)); });
       }},
      {"a hash that is not one",
       [](const std::string& bytes) {
         // Upper case fails is_file_hash, which accepts only lowercase hex.
         return resigned(bytes, [](std::string& b) { b.replace(b.find(std::string(64, 'a')), 1, "A"); });
       }},
      {"trailing fields", [](const std::string& bytes) { return resigned(bytes, [](std::string& b) { b += "x"; }); }},
  };
  for (const RejectedCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case uses its own snapshot and repository, defaulting to the ones good was written for.
    EXPECT_FALSE(decode_capture_record(c.bytes(good), c.snapshot, c.repo).has_value());
  }
}

class StoredCaptureRecord : public ::testing::Test {
 protected:
  // The index directory must exist before point_to can write the pointer file into it.
  StoredCaptureRecord() : data_(core::ScratchDir::create("kolvex-record-")) {
    fs::create_directories(platform::index_dir("api", data_.path()));
  }

  void point_to(const std::string& name) const {
    core::write_file(platform::index_dir("api", data_.path()) / platform::POINTER_NAME, name);
  }

  std::optional<StoredRecord> load() const { return load_capture_record("api", data_.path(), REPO); }

  std::vector<std::string> record_files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(capture_record_dir("api", data_.path()))) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  core::ScratchDir data_;
};

TEST_F(StoredCaptureRecord, OnlyTheRecordOfTheLiveSnapshotIsLoaded) {
  EXPECT_FALSE(load().has_value()) << "no record yet";
  // Storing does not need a pointer; only loading compares the record's snapshot name with the
  // live one.
  store_capture_record("api", data_.path(), SNAPSHOT, REPO, {sample(), DIGEST});
  EXPECT_EQ(record_files(), std::vector<std::string>{"record"});
  EXPECT_FALSE(load().has_value()) << "no pointer";
  point_to(SNAPSHOT);
  ASSERT_TRUE(load().has_value());
  // Two, not three: fresh.py was left out when the record was stored.
  EXPECT_EQ(load()->captured.files.size(), 2u);
  EXPECT_EQ(load()->snapshot_digest, DIGEST);
  EXPECT_FALSE(load_capture_record("other", data_.path(), REPO).has_value()) << "another slug";
  point_to("index-abc-ffffffffffffffffffffffffffffffff.db");
  EXPECT_FALSE(load().has_value()) << "a newer snapshot went live without a record";
}

TEST_F(StoredCaptureRecord, ARecordOfManyFilesIsWrittenInPiecesUnderOneSeal) {
  // Several hundred KiB: written to its file a piece at a time, hashed whole.
  declstore::CaptureRecords many{.began_ns = BEGAN, .files = {}};
  // All 3000 times fall before BEGAN, so every file is kept, and the paths differ so none replaces
  // another.
  for (int i = 0; i < 3000; ++i) {
    many.files.emplace("src/module_" + std::to_string(i) + "/file.py", seen(BEGAN - 1 - i, "0123456789abcdef"[i % 16]));
  }
  point_to(SNAPSHOT);
  store_capture_record("api", data_.path(), SNAPSHOT, REPO, {many, DIGEST});
  const std::string stored = core::read_file(capture_record_dir("api", data_.path()) / "record");
  // Well over RECORD_PIECE, so write_capture_record hands the file several pieces before the
  // sealed tail.
  EXPECT_GT(stored.size(), std::size_t{256} * 1024);
  EXPECT_EQ(stored, encode_capture_record({many, DIGEST}, SNAPSHOT, REPO));
  // One seal covers the whole body even though it was written in pieces.
  EXPECT_EQ(stored.substr(stored.size() - 64), core::sha256_hex(std::string_view(stored).substr(0, stored.size() - 64)));
  std::optional<StoredRecord> loaded = load();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_TRUE(same(loaded->captured, many));
  EXPECT_EQ(record_files(), std::vector<std::string>{"record"});
}

TEST_F(StoredCaptureRecord, AKilledWritersTemporaryFileIsRemovedAndNotRead) {
  point_to(SNAPSHOT);
  fs::create_directories(capture_record_dir("api", data_.path()));
  const std::string bytes = encode_capture_record({sample(), DIGEST}, SNAPSHOT, REPO);
  // Valid bytes under a temporary's name: load opens only "record", so it finds nothing.
  core::write_file(capture_record_dir("api", data_.path()) / "record.tmp-12345", bytes);
  EXPECT_FALSE(load().has_value());
  remove_stale_capture_record_files("api", data_.path());
  EXPECT_EQ(record_files(), std::vector<std::string>{});
}

// Where the record's directory, or the directory of every record, is a link
// to another directory, nothing is written or removed there: what the link
// leads to is not the record's. The run only goes without a record.
TEST_F(StoredCaptureRecord, NothingIsWrittenOrRemovedThroughALink) {
  const fs::path elsewhere = data_.path() / "elsewhere";
  const fs::path records = capture_record_dir("api", data_.path()).parent_path();
  struct Case {
    const char* name;
    fs::path files_dir;
    std::function<void()> link;
  };
  const Case cases[] = {
      {"the slug's directory is a link", elsewhere,
       [&] {
         fs::create_directories(records);
         fs::create_directory_symlink(elsewhere, records / "api");
       }},
      {"the directory of every record is a link", elsewhere / "api",
       [&] { fs::create_directory_symlink(elsewhere, records); }},
  };
  // Sorted, so it can be compared with the sorted names read back below.
  const std::vector<std::string> files = {"listing", "record", "record.tmp-12345"};  // sorted
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from nothing, since the previous case left a link in place.
    fs::remove_all(records);
    fs::remove_all(elsewhere);
    // The files are written where the link will lead, and the link is made afterwards.
    fs::create_directories(c.files_dir);
    for (const std::string& name : files) core::write_file(c.files_dir / name, name);
    c.link();
    point_to(SNAPSHOT);

    // Every writer and cleaner of the slug's directory runs; the real directory must keep the same
    // three files with their contents, the temporary included.
    remove_stale_capture_record_files("api", data_.path());
    store_capture_record("api", data_.path(), SNAPSHOT, REPO, {sample(), DIGEST});
    keep_file("api", data_.path(), "head", "answer");
    store_listing("api", data_.path(), declstore::IndexListing{});

    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(c.files_dir)) left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, files);
    for (const std::string& name : files) EXPECT_EQ(core::read_file(c.files_dir / name), name);
  }
}

}  // namespace
}  // namespace kolvex::pipeline::detail
