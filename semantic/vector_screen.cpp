#include "kolvex/semantic/vector_screen.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>

#include "kolvex/core/error.h"
#include "kolvex/semantic/testing.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KOLVEX_SCREEN_X86 1
#endif

namespace kolvex::semantic {

namespace {

// The width a test forces, or -1 for the CPU's widest.
std::atomic<int> forced_width{-1};

// Unit roundoff of float and of double.
constexpr double FLOAT_ROUNDOFF = 0x1p-24;
constexpr double DOUBLE_ROUNDOFF = 0x1p-53;

// Dimensions beyond which the float sums may be off by more than 1/64 of their
// terms: the screen then bounds nothing and every row is scored exactly.
constexpr std::size_t MAX_SCREENED_DIMENSIONS = std::size_t{1} << 18;

// The squared norms, summed in float, within which a vector is screened. Above
// the floor, products that underflow change a cosine by less than 2^-70; below
// the ceiling, every element is below 2^50, so no product and no partial sum
// can overflow. Zero vectors and vectors holding NaN or infinity fall outside.
constexpr float MIN_SCREENED_NORM = 0x1p-60f;
constexpr float MAX_SCREENED_NORM = 0x1p100f;

float load(const char* stored, std::size_t d) {
  float x;
  std::memcpy(&x, stored + d * sizeof(float), sizeof x);
  return x;
}

// Each kernel sums the dot product (DOT), the squared norm (NORM) or both, the
// same way whichever it sums: a sum alone equals that sum of the pair, bit for bit.

// The dimensions past the last whole SIMD block, one at a time.
template <bool DOT, bool NORM>
void add_tail(const float* query, const char* stored, std::size_t from, std::size_t n, ScreenSums& sums) {
  for (std::size_t d = from; d < n; ++d) {
    const float x = load(stored, d);
    if constexpr (DOT) sums.dot += query[d] * x;
    if constexpr (NORM) sums.norm += x * x;
  }
}

// Sixteen independent lanes that the compiler turns into vector instructions of
// whatever target the library is built for.
template <bool DOT, bool NORM>
ScreenSums sums_portable(const float* query, const char* stored, std::size_t n) {
  constexpr std::size_t LANES = 16;
  float dot[LANES] = {};
  float norm[LANES] = {};
  std::size_t d = 0;
  for (; d + LANES <= n; d += LANES) {
    float x[LANES];
    std::memcpy(x, stored + d * sizeof(float), sizeof x);
    for (std::size_t lane = 0; lane < LANES; ++lane) {
      if constexpr (DOT) dot[lane] += query[d + lane] * x[lane];
      if constexpr (NORM) norm[lane] += x[lane] * x[lane];
    }
  }
  ScreenSums sums{0.0f, 0.0f};
  for (std::size_t lane = 0; lane < LANES; ++lane) {
    if constexpr (DOT) sums.dot += dot[lane];
    if constexpr (NORM) sums.norm += norm[lane];
  }
  add_tail<DOT, NORM>(query, stored, d, n, sums);
  return sums;
}

#ifdef KOLVEX_SCREEN_X86

__attribute__((target("avx2,fma"))) float horizontal_sum(__m256 v) {
  __m128 x = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  x = _mm_add_ps(x, _mm_movehl_ps(x, x));
  x = _mm_add_ss(x, _mm_movehdup_ps(x));
  return _mm_cvtss_f32(x);
}

// Four accumulators of each sum keep both FMA units busy.
template <bool DOT, bool NORM>
__attribute__((target("avx2,fma"))) ScreenSums sums_avx2(const float* query, const char* stored,
                                                         std::size_t n) {
  constexpr std::size_t STEP = 8;
  const auto* s = reinterpret_cast<const float*>(stored);  // read only through unaligned loads
  __m256 dot0 = _mm256_setzero_ps(), dot1 = dot0, dot2 = dot0, dot3 = dot0;
  __m256 norm0 = dot0, norm1 = dot0, norm2 = dot0, norm3 = dot0;
  std::size_t d = 0;
  for (; d + 4 * STEP <= n; d += 4 * STEP) {
    const __m256 x0 = _mm256_loadu_ps(s + d);
    const __m256 x1 = _mm256_loadu_ps(s + d + STEP);
    const __m256 x2 = _mm256_loadu_ps(s + d + 2 * STEP);
    const __m256 x3 = _mm256_loadu_ps(s + d + 3 * STEP);
    if constexpr (DOT) {
      dot0 = _mm256_fmadd_ps(_mm256_loadu_ps(query + d), x0, dot0);
      dot1 = _mm256_fmadd_ps(_mm256_loadu_ps(query + d + STEP), x1, dot1);
      dot2 = _mm256_fmadd_ps(_mm256_loadu_ps(query + d + 2 * STEP), x2, dot2);
      dot3 = _mm256_fmadd_ps(_mm256_loadu_ps(query + d + 3 * STEP), x3, dot3);
    }
    if constexpr (NORM) {
      norm0 = _mm256_fmadd_ps(x0, x0, norm0);
      norm1 = _mm256_fmadd_ps(x1, x1, norm1);
      norm2 = _mm256_fmadd_ps(x2, x2, norm2);
      norm3 = _mm256_fmadd_ps(x3, x3, norm3);
    }
  }
  for (; d + STEP <= n; d += STEP) {
    const __m256 x = _mm256_loadu_ps(s + d);
    if constexpr (DOT) dot0 = _mm256_fmadd_ps(_mm256_loadu_ps(query + d), x, dot0);
    if constexpr (NORM) norm0 = _mm256_fmadd_ps(x, x, norm0);
  }
  ScreenSums sums{0.0f, 0.0f};
  if constexpr (DOT) sums.dot = horizontal_sum(_mm256_add_ps(_mm256_add_ps(dot0, dot1), _mm256_add_ps(dot2, dot3)));
  if constexpr (NORM) {
    sums.norm = horizontal_sum(_mm256_add_ps(_mm256_add_ps(norm0, norm1), _mm256_add_ps(norm2, norm3)));
  }
  add_tail<DOT, NORM>(query, stored, d, n, sums);
  return sums;
}

// The masked shuffles with every lane selected are the plain ones; their
// unmasked forms trip GCC 12's uninitialised-variable warning in its header.
__attribute__((target("avx512f"))) float horizontal_sum(__m512 v) {
  constexpr __mmask16 ALL = 0xffff;
  v = _mm512_add_ps(v, _mm512_mask_shuffle_f32x4(v, ALL, v, v, 0x4e));  // halves
  v = _mm512_add_ps(v, _mm512_mask_shuffle_f32x4(v, ALL, v, v, 0xb1));  // quarters
  v = _mm512_add_ps(v, _mm512_mask_shuffle_ps(v, ALL, v, v, 0x4e));     // pairs
  v = _mm512_add_ps(v, _mm512_mask_shuffle_ps(v, ALL, v, v, 0xb1));     // elements
  return _mm512_cvtss_f32(v);
}

template <bool DOT, bool NORM>
__attribute__((target("avx512f"))) ScreenSums sums_avx512(const float* query, const char* stored,
                                                          std::size_t n) {
  constexpr std::size_t STEP = 16;
  const auto* s = reinterpret_cast<const float*>(stored);  // read only through unaligned loads
  __m512 dot0 = _mm512_setzero_ps(), dot1 = dot0, dot2 = dot0, dot3 = dot0;
  __m512 norm0 = dot0, norm1 = dot0, norm2 = dot0, norm3 = dot0;
  std::size_t d = 0;
  for (; d + 4 * STEP <= n; d += 4 * STEP) {
    const __m512 x0 = _mm512_loadu_ps(s + d);
    const __m512 x1 = _mm512_loadu_ps(s + d + STEP);
    const __m512 x2 = _mm512_loadu_ps(s + d + 2 * STEP);
    const __m512 x3 = _mm512_loadu_ps(s + d + 3 * STEP);
    if constexpr (DOT) {
      dot0 = _mm512_fmadd_ps(_mm512_loadu_ps(query + d), x0, dot0);
      dot1 = _mm512_fmadd_ps(_mm512_loadu_ps(query + d + STEP), x1, dot1);
      dot2 = _mm512_fmadd_ps(_mm512_loadu_ps(query + d + 2 * STEP), x2, dot2);
      dot3 = _mm512_fmadd_ps(_mm512_loadu_ps(query + d + 3 * STEP), x3, dot3);
    }
    if constexpr (NORM) {
      norm0 = _mm512_fmadd_ps(x0, x0, norm0);
      norm1 = _mm512_fmadd_ps(x1, x1, norm1);
      norm2 = _mm512_fmadd_ps(x2, x2, norm2);
      norm3 = _mm512_fmadd_ps(x3, x3, norm3);
    }
  }
  for (; d + STEP <= n; d += STEP) {
    const __m512 x = _mm512_loadu_ps(s + d);
    if constexpr (DOT) dot0 = _mm512_fmadd_ps(_mm512_loadu_ps(query + d), x, dot0);
    if constexpr (NORM) norm0 = _mm512_fmadd_ps(x, x, norm0);
  }
  ScreenSums sums{0.0f, 0.0f};
  if constexpr (DOT) sums.dot = horizontal_sum(_mm512_add_ps(_mm512_add_ps(dot0, dot1), _mm512_add_ps(dot2, dot3)));
  if constexpr (NORM) {
    sums.norm = horizontal_sum(_mm512_add_ps(_mm512_add_ps(norm0, norm1), _mm512_add_ps(norm2, norm3)));
  }
  add_tail<DOT, NORM>(query, stored, d, n, sums);
  return sums;
}

#endif  // KOLVEX_SCREEN_X86

template <bool DOT, bool NORM>
ScreenSums sums_of(ScreenWidth width, const float* query, const char* stored, std::size_t dimensions) {
  switch (width) {
#ifdef KOLVEX_SCREEN_X86
    case ScreenWidth::avx512:
      return sums_avx512<DOT, NORM>(query, stored, dimensions);
    case ScreenWidth::avx2:
      return sums_avx2<DOT, NORM>(query, stored, dimensions);
#endif
    default:
      return sums_portable<DOT, NORM>(query, stored, dimensions);
  }
}

bool runs(ScreenWidth width) {
#ifdef KOLVEX_SCREEN_X86
  __builtin_cpu_init();
  switch (width) {
    case ScreenWidth::portable:
      return true;
    case ScreenWidth::avx2:
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    case ScreenWidth::avx512:
      return __builtin_cpu_supports("avx512f");
  }
  return false;
#else
  return width == ScreenWidth::portable;
#endif
}

ScreenWidth widest_runnable() {
  static const ScreenWidth widest = runnable_screen_widths().back();
  return widest;
}

// The error bound of n terms at unit roundoff u: n u / (1 - n u).
double sum_error(std::size_t terms, double roundoff) {
  const double nu = static_cast<double>(terms) * roundoff;
  return nu / (1.0 - nu);
}

}  // namespace

std::string_view screen_width_name(ScreenWidth width) {
  switch (width) {
    case ScreenWidth::portable:
      return "portable";
    case ScreenWidth::avx2:
      return "avx2";
    case ScreenWidth::avx512:
      return "avx512";
  }
  return "unknown";
}

std::vector<ScreenWidth> runnable_screen_widths() {
  std::vector<ScreenWidth> widths;
  for (ScreenWidth width : {ScreenWidth::portable, ScreenWidth::avx2, ScreenWidth::avx512}) {
    if (runs(width)) widths.push_back(width);
  }
  return widths;
}

ScreenSums screen_sums(ScreenWidth width, const float* query, const char* stored, std::size_t dimensions) {
  return sums_of<true, true>(width, query, stored, dimensions);
}

float screen_dot(ScreenWidth width, const float* query, const char* stored, std::size_t dimensions) {
  return sums_of<true, false>(width, query, stored, dimensions).dot;
}

float screen_norm(ScreenWidth width, const char* stored, std::size_t dimensions) {
  return sums_of<false, true>(width, nullptr, stored, dimensions).norm;
}

double screen_sum_error(std::size_t terms) { return sum_error(terms, FLOAT_ROUNDOFF); }

// How far apart the screen's distance and the exact one can be. With
// c = dot / (|q| |b|) of the real numbers (|c| <= 1) and g_f, g_d the sum error
// bounds of n terms in float and in double:
// - the exact distance sums exact products in double, divides by the product of
//   two rounded square roots and subtracts from 1: within 3.03 g_d + 6.05 u_d
//   of 1 - c;
// - the screen's float dot product is within g_f |q| |b| of the real one, its
//   squared norm within g_f |b|^2 (the norm floor adds less than 2^-70 for
//   underflow), and the same double division follows: within
//   2.2 g_f + 1.1 g_d + 6.5 u_d + 2^-68 of 1 - c, as long as g_f <= 1/64.
// The margin is twice their sum, which also covers the rounding of the bound's
// own subtraction.
VectorScreen::VectorScreen(const Vector& query, double query_norm)
    : query_(query), query_norm_(query_norm), width_(widest_runnable()), usable_(false), margin_(0.0) {
  if (int forced = forced_width.load(); forced >= 0) {
    width_ = static_cast<ScreenWidth>(forced);
    if (!runs(width_)) {
      throw core::ValueError("the screen width " + std::string(screen_width_name(width_)) +
                             " does not run on this CPU");
    }
  }
  const std::size_t n = query_.size();
  if (n == 0 || n > MAX_SCREENED_DIMENSIONS) return;
  const float query_squared =
      screen_sums(width_, query_.data(), reinterpret_cast<const char*>(query_.data()), n).norm;
  if (!(query_squared >= MIN_SCREENED_NORM && query_squared <= MAX_SCREENED_NORM)) return;
  usable_ = true;
  margin_ = 4.0 * sum_error(n, FLOAT_ROUNDOFF) + 8.0 * sum_error(n, DOUBLE_ROUNDOFF) + 32.0 * DOUBLE_ROUNDOFF +
            0x1p-60;
}

double VectorScreen::distance_floor(const char* stored) const {
  if (!usable_) return UNBOUNDED;
  const ScreenSums sums = screen_sums(width_, query_.data(), stored, query_.size());
  return floor_of(sums);
}

float VectorScreen::squared_norm(const char* stored) const { return screen_norm(width_, stored, query_.size()); }

double VectorScreen::distance_floor(const char* stored, float squared_norm) const {
  if (!usable_ || !(squared_norm >= MIN_SCREENED_NORM && squared_norm <= MAX_SCREENED_NORM)) return UNBOUNDED;
  return floor_of(ScreenSums{screen_dot(width_, query_.data(), stored, query_.size()), squared_norm});
}

double VectorScreen::floor_of(const ScreenSums& sums) const {
  if (!(sums.norm >= MIN_SCREENED_NORM && sums.norm <= MAX_SCREENED_NORM)) return UNBOUNDED;
  const double cosine =
      static_cast<double>(sums.dot) / (query_norm_ * std::sqrt(static_cast<double>(sums.norm)));
  return (1.0 - cosine) - margin_;
}

namespace testing {
void set_screen_width(std::optional<ScreenWidth> width) {
  forced_width.store(width ? static_cast<int>(*width) : -1);
}
}  // namespace testing

}  // namespace kolvex::semantic
