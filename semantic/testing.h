// Test seams of the semantic library: lets tests make the vector store read as
// not installed, so that binding it on first use fails with its load error,
// force the SIMD width of the search's float screen, so that every kernel this
// CPU runs is tested on it, and give searches a fresh cache of vectors with
// bounds of their own, whose counts they can read.
//
// For tests (and benchmarks) only. The overrides are process-wide;
// VectorStoreMissing, ScreenWidthForced and FreshVectorCache undo them when they
// go out of scope. Safe to call from any thread.
#pragma once

#include <optional>

#include "kolvex/semantic/vector_cache.h"
#include "kolvex/semantic/vector_screen.h"

namespace kolvex::semantic::testing {

// While set, bind_vector_store() throws VectorStoreLoadError.
void set_vector_store_missing(bool missing);

class VectorStoreMissing {
 public:
  VectorStoreMissing() { set_vector_store_missing(true); }
  ~VectorStoreMissing() { set_vector_store_missing(false); }
  VectorStoreMissing(const VectorStoreMissing&) = delete;
  VectorStoreMissing& operator=(const VectorStoreMissing&) = delete;
};

// While set, searches screen with the kernel of this width (it must run on this
// CPU, else a search throws core::ValueError); none restores the widest.
void set_screen_width(std::optional<ScreenWidth> width);

class ScreenWidthForced {
 public:
  explicit ScreenWidthForced(ScreenWidth width) { set_screen_width(width); }
  ~ScreenWidthForced() { set_screen_width(std::nullopt); }
  ScreenWidthForced(const ScreenWidthForced&) = delete;
  ScreenWidthForced& operator=(const ScreenWidthForced&) = delete;
};

struct VectorCacheLimits {
  std::size_t max_bytes = VECTOR_CACHE_MAX_BYTES;
  std::size_t max_tables = VECTOR_CACHE_MAX_TABLES;
};

// Makes searches use a new, empty cache of vectors with these bounds (none: the
// default ones). Searches already running keep the cache they started with.
void replace_vector_cache(std::optional<VectorCacheLimits> limits);

// The counts of the cache that searches use now.
VectorCache::Stats vector_cache_stats();

// An empty cache while it lives, and a new empty one of the default bounds after.
class FreshVectorCache {
 public:
  explicit FreshVectorCache(VectorCacheLimits limits = {}) { replace_vector_cache(limits); }
  ~FreshVectorCache() { replace_vector_cache(std::nullopt); }
  FreshVectorCache(const FreshVectorCache&) = delete;
  FreshVectorCache& operator=(const FreshVectorCache&) = delete;
};

}  // namespace kolvex::semantic::testing
