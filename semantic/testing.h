// Test seams of the semantic library: lets tests make the vector store read as
// not installed, so that binding it on first use fails with its load error, and
// force the SIMD width of the search's float screen, so that every kernel this
// CPU runs is tested on it.
//
// For tests only. The overrides are process-wide; VectorStoreMissing and
// ScreenWidthForced undo them when they go out of scope. Safe to call from any
// thread.
#pragma once

#include <optional>

#include "semantic/vector_screen.h"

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

}  // namespace kolvex::semantic::testing
