#include "kolvex/core/hash.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "kolvex/core/fs.h"

namespace kolvex::core {
namespace {

namespace fs = std::filesystem;

// Eight bytes, little-endian.
std::string little_endian(std::uint64_t value) {
  std::string bytes;
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  return bytes;
}

// file_digest taken the plain way: one piece after the other, on one thread.
std::string digest_by_pieces(const std::string& bytes) {
  std::string whole = little_endian(bytes.size());
  for (std::size_t at = 0; at < bytes.size(); at += FILE_DIGEST_PIECE) {
    whole += little_endian(xxhash64(std::string_view(bytes).substr(at, FILE_DIGEST_PIECE)));
  }
  return sha256_hex(whole);
}

// Lengths on both sides of the 32-byte stripe and of the 8- and 4-byte tails,
// against the values of the reference xxHash64 (seed 0).
TEST(Hash, XxHash64KnownValues) {
  const std::pair<std::size_t, std::uint64_t> cases[] = {
      {0, 0xef46db3751d8e999u},  {1, 0xa96c7f0ce858bbb7u},  {3, 0xbed43740ee6332bbu},  {4, 0xfa212ae44b3bb23du},
      {7, 0x2744460dd675d2c0u},  {8, 0x994b676b71ce94ddu},  {31, 0x6711d55e306b5d8fu}, {32, 0x07f7b8e3bc5d6e25u},
      {33, 0x09f85eeb4e1cbe9fu}, {63, 0xb7c9968c066cb6a5u}, {64, 0x50d4159a0411632eu}, {100, 0x9ddada11d3dc2d8fu},
      {1000, 0x0bf0bdbcc82eb373u},
  };
  for (const auto& [size, expected] : cases) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + 7) % 256);
    EXPECT_EQ(xxhash64(bytes), expected) << size;
  }
  EXPECT_EQ(xxhash64("abc"), 0x44bc2cf5ad770999u);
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
  // Lengths around the 64-byte block, the 56-byte padding boundary and several
  // blocks, fed to the incremental hasher in two pieces that split a block.
  for (std::size_t size : {0, 1, 3, 55, 56, 57, 63, 64, 65, 119, 120, 128, 1000, 100000}) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + 7) % 256);
    Sha256 hasher;
    const std::string_view view(bytes);
    hasher.update(view.substr(0, size / 3));
    hasher.update(view.substr(size / 3));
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
