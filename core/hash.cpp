#include "kolvex/core/hash.h"

// The plain SHA-256 functions are deprecated in OpenSSL 3 but are the fast
// path for small inputs: see sha256_hex.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <vector>

#include "kolvex/core/cores.h"
#include "kolvex/core/fs.h"
#include "kolvex/core/kept_threads.h"
#include "kolvex/core/thread_annotations.h"

namespace kolvex::core {
namespace {

// Appends the digits in place: a character at a time, the checks of a growing
// string cost as much as hashing a short input.
void append_hex(const unsigned char* digest, unsigned length, std::string& out) {
  static constexpr char HEX[] = "0123456789abcdef";
  const std::size_t start = out.size();
  out.resize(start + 2 * std::size_t{length});
  char* digits = out.data() + start;
  for (unsigned i = 0; i < length; ++i) {
    digits[2 * i] = HEX[digest[i] >> 4];
    digits[2 * i + 1] = HEX[digest[i] & 0xF];
  }
}

std::string to_hex(const unsigned char* digest, unsigned length) {
  std::string out;
  append_hex(digest, length, out);
  return out;
}

// What one pread asks for while a piece is hashed: small enough to stay in the
// cache between the copy and the hash, and to keep a buffer per thread small. A
// buffer's pages are new to the process, and each costs a page fault when it is
// first written: four times as large a buffer made a fresh process's digest of a
// large file slower, not faster. A multiple of the 32-byte stripe of the piece hash.
constexpr std::size_t FILE_DIGEST_READ = std::size_t{64} << 10;

// xxHash64 (seed 0) of a piece: a file's digest only tells whether its bytes
// are the ones digested before, and a hash of this kind takes a fraction of the
// time SHA-256 takes per byte. Fed in stripes of 32 bytes; the bytes after the
// last whole stripe come with finish().
class PieceHash {
 public:
  void stripes(const unsigned char* data, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i, data += STRIPE) {
      for (int lane = 0; lane < 4; ++lane) lanes_[lane] = round(lanes_[lane], read64(data + 8 * lane));
    }
    length_ += count * STRIPE;
  }

  std::uint64_t finish(const unsigned char* rest, std::size_t size) const {
    std::uint64_t hash = 0;
    if (length_ >= STRIPE) {
      hash = std::rotl(lanes_[0], 1) + std::rotl(lanes_[1], 7) + std::rotl(lanes_[2], 12) + std::rotl(lanes_[3], 18);
      for (std::uint64_t lane : lanes_) hash = (hash ^ round(0, lane)) * PRIME_1 + PRIME_4;
    } else {
      hash = PRIME_5;
    }
    hash += length_ + size;
    for (; size >= 8; size -= 8, rest += 8) hash = std::rotl(hash ^ round(0, read64(rest)), 27) * PRIME_1 + PRIME_4;
    if (size >= 4) {
      hash = std::rotl(hash ^ (read32(rest) * PRIME_1), 23) * PRIME_2 + PRIME_3;
      size -= 4;
      rest += 4;
    }
    for (; size > 0; --size, ++rest) hash = std::rotl(hash ^ (*rest * PRIME_5), 11) * PRIME_1;
    hash ^= hash >> 33;
    hash *= PRIME_2;
    hash ^= hash >> 29;
    hash *= PRIME_3;
    hash ^= hash >> 32;
    return hash;
  }

  static constexpr std::size_t STRIPE = 32;

 private:
  static constexpr std::uint64_t PRIME_1 = 0x9E3779B185EBCA87u;
  static constexpr std::uint64_t PRIME_2 = 0xC2B2AE3D27D4EB4Fu;
  static constexpr std::uint64_t PRIME_3 = 0x165667B19E3779F9u;
  static constexpr std::uint64_t PRIME_4 = 0x85EBCA77C2B2AE63u;
  static constexpr std::uint64_t PRIME_5 = 0x27D4EB2F165667C5u;

  static std::uint64_t read64(const unsigned char* at) {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | at[i];
    return value;
  }
  static std::uint64_t read32(const unsigned char* at) {
    return std::uint64_t{at[0]} | std::uint64_t{at[1]} << 8 | std::uint64_t{at[2]} << 16 | std::uint64_t{at[3]} << 24;
  }
  static std::uint64_t round(std::uint64_t lane, std::uint64_t input) {
    return std::rotl(lane + input * PRIME_2, 31) * PRIME_1;
  }

  std::uint64_t lanes_[4] = {PRIME_1 + PRIME_2, PRIME_2, 0, 0 - PRIME_1};
  std::uint64_t length_ = 0;
};

using PieceDigest = std::array<unsigned char, 8>;

// The digest of the piece at `offset`, `length` bytes long, read into `buffer`:
// its hash, little-endian.
PieceDigest piece_digest(int fd, std::uint64_t offset, std::size_t length, std::vector<char>& buffer) {
  PieceHash hash;
  const auto* data = reinterpret_cast<const unsigned char*>(buffer.data());
  std::size_t done = 0;
  std::size_t held = 0;  // bytes in the buffer not yet hashed (fewer than a stripe, at its start)
  while (done < length) {
    const std::size_t want = std::min(buffer.size() - held, length - done);
    const ssize_t got = ::pread(fd, buffer.data() + held, want, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      throw OsError(std::string("cannot read the file to digest: ") + std::strerror(errno), errno);
    }
    if (got == 0) throw OsError("the file to digest was cut short while it was read", EIO);
    done += static_cast<std::size_t>(got);
    held += static_cast<std::size_t>(got);
    const std::size_t whole = held / PieceHash::STRIPE;
    hash.stripes(data, whole);
    std::memmove(buffer.data(), buffer.data() + whole * PieceHash::STRIPE, held - whole * PieceHash::STRIPE);
    held -= whole * PieceHash::STRIPE;
  }
  const std::uint64_t value = hash.finish(data, held);
  PieceDigest digest;
  for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<unsigned char>(value >> (8 * i));
  return digest;
}

}  // namespace

std::uint64_t xxhash64(std::string_view bytes) {
  PieceHash hash;
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t whole = bytes.size() / PieceHash::STRIPE;
  hash.stripes(data, whole);
  return hash.finish(data + whole * PieceHash::STRIPE, bytes.size() - whole * PieceHash::STRIPE);
}

std::string file_digest(int fd, unsigned threads) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    throw OsError(std::string("cannot read the file to digest: ") + std::strerror(errno), errno);
  }
  const std::uint64_t size = static_cast<std::uint64_t>(status.st_size);
  const std::size_t pieces = static_cast<std::size_t>((size + FILE_DIGEST_PIECE - 1) / FILE_DIGEST_PIECE);
  std::vector<PieceDigest> digests(pieces);

  // Threads take pieces in turn; the first failure stops every thread.
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  Mutex mutex;
  std::exception_ptr failure;
  auto work = [&]() noexcept {
    try {
      std::vector<char> buffer(FILE_DIGEST_READ);
      for (std::size_t piece = next++; piece < pieces && !failed; piece = next++) {
        const std::uint64_t offset = std::uint64_t{piece} * FILE_DIGEST_PIECE;
        const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(FILE_DIGEST_PIECE, size - offset));
        digests[piece] = piece_digest(fd, offset, length, buffer);
      }
    } catch (...) {
      failed = true;
      MutexLock lock(mutex);
      if (!failure) failure = std::current_exception();
    }
  };
  {
    TaskGroup helpers;
    const std::size_t helping = std::min<std::size_t>(pieces, threads == 0 ? available_cores() : threads);
    for (std::size_t i = 1; i < helping; ++i) {
      try {
        helpers.start(work);
      } catch (const std::system_error&) {
        break;  // fewer threads: the ones running take every piece
      }
    }
    work();
  }  // every helper returned
  if (failure) std::rethrow_exception(failure);

  SHA256_CTX context;
  SHA256_Init(&context);
  unsigned char size_bytes[8];
  for (int i = 0; i < 8; ++i) size_bytes[i] = static_cast<unsigned char>(size >> (8 * i));
  SHA256_Update(&context, size_bytes, sizeof size_bytes);
  for (const PieceDigest& digest : digests) SHA256_Update(&context, digest.data(), digest.size());
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256_Final(digest, &context);
  return to_hex(digest, SHA256_DIGEST_LENGTH);
}

std::string file_digest(const std::filesystem::path& path, unsigned threads) {
  const UniqueFd fd = open_regular_file_nofollow(path);
  return file_digest(fd.get(), threads);
}

// On the plain functions too: the first digest context of a process makes
// OpenSSL set up its providers and name tables, 2.4 ms here, once per run.
struct Sha256::Impl {
  SHA256_CTX context;
  bool finished = false;
};

// One call hashes on a context on the stack with the plain SHA-256 functions:
// OpenSSL's digest contexts, and its one-shot SHA256 too, look the algorithm up
// by name on every call, which costs several times more than hashing a
// declaration id or a small file.
std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256_CTX context;
  SHA256_Init(&context);
  SHA256_Update(&context, bytes.data(), bytes.size());
  SHA256_Final(digest, &context);
  return to_hex(digest, SHA256_DIGEST_LENGTH);
}

struct Sha256Prefix::State {
  SHA256_CTX after_prefix;
};

Sha256Prefix::Sha256Prefix(std::string_view prefix) : state_(std::make_unique<State>()) {
  SHA256_Init(&state_->after_prefix);
  SHA256_Update(&state_->after_prefix, prefix.data(), prefix.size());
}

Sha256Prefix::~Sha256Prefix() = default;
Sha256Prefix::Sha256Prefix(Sha256Prefix&&) noexcept = default;
Sha256Prefix& Sha256Prefix::operator=(Sha256Prefix&&) noexcept = default;

void Sha256Prefix::append_hex_digest(std::string_view rest, std::string& out) const {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256_CTX context = state_->after_prefix;
  SHA256_Update(&context, rest.data(), rest.size());
  SHA256_Final(digest, &context);
  append_hex(digest, SHA256_DIGEST_LENGTH, out);
}

Sha256::Sha256() : impl_(std::make_unique<Impl>()) { SHA256_Init(&impl_->context); }

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view bytes) {
  if (!impl_ || impl_->finished) throw std::logic_error("Sha256::update after hex_digest");
  SHA256_Update(&impl_->context, bytes.data(), bytes.size());
}

std::string Sha256::hex_digest() {
  if (!impl_ || impl_->finished) throw std::logic_error("Sha256::hex_digest called twice");
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256_Final(digest, &impl_->context);
  impl_->finished = true;
  return to_hex(digest, SHA256_DIGEST_LENGTH);
}

}  // namespace kolvex::core
