// The vectors of searched tables kept in memory, so that a process that searches
// the same tables again and again (the query server) scans memory instead of
// reading every table file on every search.
//
// A table's data file is written once and renamed into place, never changed
// afterwards (semantic/vector_table.h), so what one data file holds can be kept
// for as long as the file exists. Entries are keyed by the identity of the data
// file that a table opened (device, inode, size and modification time of the
// open descriptor, never a path), and each entry keeps that file open: its inode
// cannot be reused by a later file while the entry lives, so a table replaced
// under the same path, however quickly and whatever its size, never meets the
// entry of an earlier version.
//
// An entry holds the rows' vectors as packed float32, side by side in stored
// order, aligned for the SIMD screen, with their squared norms; search fetches
// the other columns of the rows it returns from the data file. The first search of a table version
// builds its entry while it reads the rows. A search reads the rows as if there
// were no cache when it misses while another search builds the same entry, when
// its table is larger than the cache may hold, when its table was dropped or
// replaced since it was opened, or when the rows are not numbered 0, 1, 2, ...
// in stored order (as the store writes them). The cache holds at most
// VECTOR_CACHE_MAX_BYTES of entries and VECTOR_CACHE_MAX_TABLES tables (each
// keeps its data file open), evicting the least recently used; entries of files
// that are gone (a table dropped or replaced since) are dropped, and their files
// closed, by every search that looks the cache up, whether it hits or misses, and
// evicted entries stay valid for the searches using them. The bounds are on what
// is kept: first searches of several tables at once each hold the vectors they
// are reading until they store them.
//
// Thread-safety: every function may be called from any thread; an entry is
// immutable once stored. A Claim belongs to one thread; threads may fill
// different rows of a PackedVectors before it is stored.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kolvex/core/fs.h"
#include "kolvex/core/lru_cache.h"
#include "kolvex/core/thread_annotations.h"

namespace kolvex::semantic {

// Bounds of the process-wide cache: the packed vectors of a table of 1,000,000
// rows of 384 dimensions take 1.5 GB, of 100,000 rows of 1,024 dimensions 0.4 GB.
inline constexpr std::size_t VECTOR_CACHE_MAX_BYTES = std::size_t{4} << 30;
inline constexpr std::size_t VECTOR_CACHE_MAX_TABLES = 256;

// A data file held open, with the cache key of its identity.
class PinnedFile {
 public:
  // The file at `path`, opened for reading; none when it cannot be opened.
  static std::optional<PinnedFile> open(const std::filesystem::path& path);

  // "<device>:<inode>:<size>:<mtime seconds>.<nanoseconds>".
  const std::string& key() const noexcept { return key_; }
  // Whether `path` names this very file (the same device and inode).
  bool is_at(const std::filesystem::path& path) const;
  // Whether the file still has a name: false once its table was dropped or
  // replaced (or when it cannot be examined).
  bool is_linked() const;
  // Another descriptor of the same file; none when no descriptor is left.
  std::optional<PinnedFile> duplicate() const;

 private:
  PinnedFile(core::UniqueFd fd, std::string key) : fd_(std::move(fd)), key_(std::move(key)) {}
  core::UniqueFd fd_;
  std::string key_;
};

// The vectors of one table version with the file they came from: the vector of
// the row with id i at position i (a data file numbers its rows 0, 1, 2, ... in
// stored order), and its squared norm as the float screen sums it
// (semantic/vector_screen.h), so that a search sums only dot products.
class PackedVectors {
 public:
  // Memory for `rows` vectors of `dimensions` floats and their norms, to be
  // filled through vector() and squared_norm(); throws std::bad_alloc when there
  // is none.
  PackedVectors(PinnedFile file, std::size_t rows, std::size_t dimensions);
  ~PackedVectors();
  PackedVectors(const PackedVectors&) = delete;
  PackedVectors& operator=(const PackedVectors&) = delete;

  // What an entry of `rows` rows of `dimensions` floats costs the cache, in
  // bytes (the largest size_t when that does not fit in one).
  static std::size_t bytes_for(std::size_t rows, std::size_t dimensions);

  std::size_t rows() const noexcept { return rows_; }
  std::size_t dimensions() const noexcept { return dimensions_; }
  // The vector of the row with id `row`, 64-byte aligned when `dimensions` is a
  // multiple of 16.
  const float* vector(std::size_t row) const noexcept { return data_ + row * dimensions_; }
  float* vector(std::size_t row) noexcept { return data_ + row * dimensions_; }
  float squared_norm(std::size_t row) const noexcept { return norms_[row]; }
  float& squared_norm(std::size_t row) noexcept { return norms_[row]; }
  std::size_t bytes() const noexcept { return bytes_for(rows_, dimensions_); }
  const PinnedFile& file() const noexcept { return file_; }

 private:
  PinnedFile file_;
  std::size_t rows_;
  std::size_t dimensions_;
  void* mapping_ = nullptr;
  std::size_t mapped_ = 0;  // bytes of the mapping
  float* data_ = nullptr;   // the vectors
  float* norms_ = nullptr;  // after them
};

using PackedVectorsPtr = std::shared_ptr<const PackedVectors>;

// A cache of packed vectors bounded by bytes and by tables.
class VectorCache {
 public:
  VectorCache(std::size_t max_bytes, std::size_t max_tables);
  VectorCache(const VectorCache&) = delete;
  VectorCache& operator=(const VectorCache&) = delete;

  // The right of one search to build the entry of a file, given up when the
  // claim ends. A claim must not outlive its cache.
  class Claim {
   public:
    Claim(Claim&& other) noexcept : cache_(std::exchange(other.cache_, nullptr)), key_(std::move(other.key_)) {}
    Claim& operator=(Claim&& other) noexcept;
    ~Claim() { release(); }

   private:
    friend class VectorCache;
    Claim(VectorCache* cache, std::string key) : cache_(cache), key_(std::move(key)) {}
    void release() noexcept;
    VectorCache* cache_;
    std::string key_;
  };

  // The entry of the file, promoted to the most recently used; null when none.
  // Drops the entries of files that are gone first.
  PackedVectorsPtr find(const PinnedFile& file);
  // The right to build the entry of `file`, of `rows` rows of `dimensions`
  // floats; none when another search is building it or when it would not fit
  // in the cache alone.
  std::optional<Claim> claim(const PinnedFile& file, std::size_t rows, std::size_t dimensions);
  // Keeps `vectors`, built under `claim`, as the most recently used entry,
  // evicting what no longer fits.
  void store(Claim claim, PackedVectorsPtr vectors);

  struct Stats {
    std::size_t tables;    // entries held
    std::size_t bytes;     // what they cost
    std::uint64_t hits;    // entries found
    std::uint64_t builds;  // entries stored
  };
  Stats stats();

 private:
  void drop_removed();

  const std::size_t max_bytes_;
  core::LruCache<PackedVectorsPtr> entries_;
  core::Mutex mutex_;
  std::set<std::string, std::less<>> building_ KOLVEX_GUARDED_BY(mutex_);
  std::atomic<std::uint64_t> hits_{0};
  std::atomic<std::uint64_t> builds_{0};
};

// The process-wide cache that searches use (tests may replace it, see
// semantic/testing.h); a search keeps the one it started with.
std::shared_ptr<VectorCache> vector_cache();

}  // namespace kolvex::semantic
