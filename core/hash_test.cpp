#include "core/hash.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/fs.h"

namespace kolvex::core {
namespace {

namespace fs = std::filesystem;

// The 32 bytes a digest's hexadecimal digits stand for.
std::string digest_bytes(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

// file_digest taken the plain way: one piece after the other, on one thread.
std::string digest_by_pieces(const std::string& bytes) {
  std::string whole;
  for (int i = 0; i < 8; ++i) whole.push_back(static_cast<char>((bytes.size() >> (8 * i)) & 0xFF));
  for (std::size_t at = 0; at < bytes.size(); at += FILE_DIGEST_PIECE) {
    whole += digest_bytes(sha256_hex(std::string_view(bytes).substr(at, FILE_DIGEST_PIECE)));
  }
  return sha256_hex(whole);
}

TEST(Hash, Sha256KnownDigests) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(std::string("\0\xFF", 2)), "06eb7d6a69ee19e5fbdf749018d3d2abfa04bcbd1365db312eb86dc7169389b8");
}

TEST(Hash, IncrementalMatchesOneShot) {
  Sha256 hasher;
  hasher.update("a");
  hasher.update("");
  hasher.update("bc");
  EXPECT_EQ(hasher.hex_digest(), sha256_hex("abc"));
  EXPECT_THROW(hasher.update("x"), std::logic_error);
}

TEST(Hash, OneShotAgreesWithIncrementalAroundBlockBoundaries) {
  // The one-shot and the incremental hasher run on different OpenSSL entry
  // points: lengths around the 64-byte block, the 56-byte padding boundary and
  // several blocks.
  for (std::size_t size : {0, 1, 3, 55, 56, 57, 63, 64, 65, 119, 120, 128, 1000, 100000}) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + 7) % 256);
    Sha256 hasher;
    hasher.update(bytes);
    EXPECT_EQ(sha256_hex(bytes), hasher.hex_digest()) << size;
  }
}

TEST(Hash, PrefixDigestsEqualOneShotDigestsOfTheWholeInput) {
  // Prefixes that end inside, at and past the first 64-byte block; rests that
  // cross the padding boundary; the same prefix used again after other digests.
  for (std::size_t prefix_size : {0, 1, 55, 63, 64, 65, 100, 128, 200}) {
    std::string prefix(prefix_size, '\0');
    for (std::size_t i = 0; i < prefix_size; ++i) prefix[i] = static_cast<char>((i * 37 + 1) % 256);
    const Sha256Prefix hasher(prefix);
    for (const std::string& rest :
         {std::string(), std::string("x"), std::string(60, 'r'), std::string(130, '\xfe')}) {
      std::string out = "id:";
      hasher.append_hex_digest(rest, out);
      EXPECT_EQ(out, "id:" + sha256_hex(prefix + rest)) << prefix_size << "+" << rest.size();
    }
  }
}

// A file's digest is the same on any number of threads, for sizes at and around
// the piece boundaries, and changes with any byte of any piece.
TEST(Hash, FileDigestHashesEveryPieceOnAnyNumberOfThreads) {
  const ScratchDir scratch = ScratchDir::create("kolvex-digest-");
  const fs::path file = scratch.path() / "data";
  constexpr std::size_t PIECE = FILE_DIGEST_PIECE;
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, PIECE - 1, PIECE, PIECE + 1, 3 * PIECE + 7}) {
    SCOPED_TRACE(size);
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
    write_file(file, bytes);
    const std::string expected = digest_by_pieces(bytes);
    for (unsigned threads : {0u, 1u, 3u}) EXPECT_EQ(file_digest(file, threads), expected) << threads << " threads";
    if (size == 0) continue;
    for (std::size_t at : {std::size_t{0}, size / 2, size - 1}) {
      std::string changed = bytes;
      changed[at] = static_cast<char>(changed[at] ^ 0x20);
      write_file(file, changed);
      EXPECT_NE(file_digest(file), expected) << "byte " << at << " changed";
    }
    write_file(file, bytes + std::string(1, '\0'));
    EXPECT_NE(file_digest(file), expected) << "a byte added";
  }
}

TEST(Hash, FileDigestOfAFileThatCannotBeReadRaises) {
  const ScratchDir scratch = ScratchDir::create("kolvex-digest-");
  EXPECT_THROW(file_digest(scratch.path() / "missing"), OsError);
  EXPECT_THROW(file_digest(scratch.path()), OsError);  // a directory
}

}  // namespace
}  // namespace kolvex::core
