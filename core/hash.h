// Content identity: SHA-256 written as 64 lower-case hexadecimal digits.
// Sha256 is a single-owner incremental hasher; the free functions are thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace kolvex::core {

std::string sha256_hex(std::string_view bytes);

// xxHash64 of `bytes` with seed 0: a fast hash that tells whether bytes are the
// ones hashed before, not one that withstands a forger.
std::uint64_t xxhash64(std::string_view bytes);

// The identity of a whole file's bytes, as 64 lower-case hexadecimal digits:
// SHA-256 of the file's size (eight bytes, little-endian) followed by the
// xxhash64 of each of its consecutive pieces of FILE_DIGEST_PIECE bytes (the last
// one shorter), each eight bytes, little-endian. It tells that a file still
// holds the bytes it held when it was digested. The pieces are hashed at once
// on kept threads, one per core, so a large file takes a fraction of the time
// one hash would; the value depends on the bytes alone. Reads with pread from
// the start of the file to the size fstat gives it when the call begins; a read
// that fails, or a file cut short meanwhile, raises OsError.
// `threads` bounds the threads that hash (0: one per core).
inline constexpr std::size_t FILE_DIGEST_PIECE = std::size_t{4} << 20;
std::string file_digest(int fd, unsigned threads = 0);
// The same of the regular file at `path`, opened without following a final link.
std::string file_digest(const std::filesystem::path& path, unsigned threads = 0);

// SHA-256 of many inputs that begin with the same bytes: the state after the
// common prefix is computed once, and each digest hashes only the rest. Const
// calls may run on several threads at once.
class Sha256Prefix {
 public:
  explicit Sha256Prefix(std::string_view prefix);
  ~Sha256Prefix();
  Sha256Prefix(const Sha256Prefix&) = delete;
  Sha256Prefix& operator=(const Sha256Prefix&) = delete;
  Sha256Prefix(Sha256Prefix&&) noexcept;
  Sha256Prefix& operator=(Sha256Prefix&&) noexcept;

  // Appends sha256_hex(prefix + rest) to `out`.
  void append_hex_digest(std::string_view rest, std::string& out) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(std::string_view bytes);
  // The digest of everything fed so far; the hasher cannot be updated afterwards.
  std::string hex_digest();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kolvex::core
