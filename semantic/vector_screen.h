// The float screen of the vector table's exact search: sums a stored vector's
// dot product with the query and its squared norm in single precision with SIMD
// kernels, and turns them into a lower bound of the distance that the search
// computes in double precision. A row whose bound is above the distance of the
// worst row kept so far cannot be among the nearest, and is never scored
// exactly; every other row is, so the search returns exactly what the double
// scan of every row returns, distances bit for bit.
//
// The kernel's SIMD width is chosen at run time from what the CPU supports (the
// widest), so one build runs on any x86-64; tests may force a narrower one
// (semantic/testing.h).
//
// Thread-safety: a VectorScreen is immutable once made and may be shared; the
// free functions may be called from any thread.
#pragma once

#include <cstddef>
#include <limits>
#include <string_view>
#include <vector>

#include "kolvex/semantic/row.h"

namespace kolvex::semantic {

// The SIMD widths of the screening kernel: plain code vectorised for the
// baseline x86-64 (SSE2) or any other target, AVX2 with FMA, AVX-512.
enum class ScreenWidth { portable, avx2, avx512 };

// "portable", "avx2", "avx512".
std::string_view screen_width_name(ScreenWidth width);

// The widths this CPU runs, narrowest first; portable is always among them.
std::vector<ScreenWidth> runnable_screen_widths();

// The single-precision dot product of `query` with the stored vector and the
// stored vector's squared norm.
struct ScreenSums {
  float dot;
  float norm;
};

// Sums with the kernel of `width`, which this CPU must run. `stored` holds
// `dimensions` little-endian float32 values at any alignment. Each sum is within
// screen_sum_error(dimensions) times the sum of the absolute values of its terms
// of the exact sum, unless a term or a partial sum leaves the range of normal
// floats.
ScreenSums screen_sums(ScreenWidth width, const float* query, const char* stored, std::size_t dimensions);
// One of the sums alone, equal to that sum of screen_sums with the same kernel.
float screen_dot(ScreenWidth width, const float* query, const char* stored, std::size_t dimensions);
float screen_norm(ScreenWidth width, const char* stored, std::size_t dimensions);

// The relative error bound of a single-precision sum of `terms` products, in any
// order, with or without fused multiply-add: terms * u / (1 - terms * u), u = 2^-24.
double screen_sum_error(std::size_t terms);

// The screen of one search: the query, its norm as the exact distances use it,
// and the kernel chosen for this CPU (or forced by a test).
class VectorScreen {
 public:
  // `query_norm` is the square root of the query's double-precision squared
  // norm, the denominator's first factor in every exact distance.
  VectorScreen(const Vector& query, double query_norm);

  ScreenWidth width() const noexcept { return width_; }
  // A lower bound of the exact distance 1 - dot / (|query| |stored|) in double
  // precision of the stored vector (`dimensions` float32 values at any
  // alignment), or -infinity when the float sums cannot bound it: a query or a
  // stored vector that is zero, tiny, huge or holds a NaN or an infinity, or a
  // dimension too large for the bound.
  double distance_floor(const char* stored) const;

  // The stored vector's squared norm summed in single precision, kept with the
  // vector so that later screens sum only its dot product with their query.
  float squared_norm(const char* stored) const;
  // distance_floor(stored), given the vector's squared_norm() as a screen of any
  // width summed it; equal to distance_floor(stored) when this screen summed it.
  double distance_floor(const char* stored, float squared_norm) const;

 private:
  static constexpr double UNBOUNDED = -std::numeric_limits<double>::infinity();
  double floor_of(const ScreenSums& sums) const;

  const Vector& query_;
  double query_norm_;
  ScreenWidth width_;
  bool usable_;     // false: every floor is -infinity
  double margin_;   // how far the screen's distance may be from the exact one
};

}  // namespace kolvex::semantic
