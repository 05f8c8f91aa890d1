/*
 * Reads an image at arbitrary float coordinates, rounded to 1/32 of a pixel, and blends the four
 * neighbours, with positions outside clamped to the edge. sample_one sets the rule for planes and
 * sample_bytes_one the same rule for interleaved bytes. The faster row loops repeat its arithmetic
 * in the same order and fall back to it for coordinates that are huge or not finite. The entry
 * points fill zeros for an empty source before any loop runs, because the loops clamp to the last
 * row and column, and then choose a loop by the requested path, the processor and whether offsets
 * fit 32 bits. remap_flow_into spreads rows over threads, while the single-row forms run on the
 * caller's thread.
 */
#include "remap.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "cpu.h"
#include "parallel.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace k4::color {

using detail::grain_for;
using detail::parallel_rows;

namespace {

// Turns a coordinate into 1/32 pixel steps: 1.5 becomes 48. Halves go to the even step, so
// 0.015625, which is 0.5 steps, becomes 0. NaN must be filtered out by the caller, since it passes
// both range tests and has no integer value.
inline std::int64_t to_fixed32(float v) {
  // v * 32 in float, rounded half to even, saturating.
  const float s = v * 32.0f;
  const float r = std::nearbyint(s);
  // The limit is 2^63 as a float, one past the largest int64, so it has to be caught before the
  // cast. A finite input whose product overflows to infinity is caught here too.
  if (r >= 9.2233720368547758e18f) return std::numeric_limits<std::int64_t>::max();
  if (r <= -9.2233720368547758e18f) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

// hi must be at least 0, which means the source may not be empty.
inline std::int64_t clamp64(std::int64_t v, std::int64_t hi) { return v < 0 ? 0 : (v > hi ? hi : v); }

// The exact rule for one sample. For X = 2.25 and Y = 0, KX is 72, so kx is 2 and fx is 8/32 =
// 0.25, and the result is 0.75 of column 2 plus 0.25 of column 3.
inline float sample_one(const Plane& src, float X, float Y) {
  // Infinity and NaN give 0, whereas a finite coordinate far outside gives the nearest edge
  // sample.
  if (!std::isfinite(X) || !std::isfinite(Y)) return 0.0f;
  const std::int64_t KX = to_fixed32(X), KY = to_fixed32(Y);
  // The shift rounds towards minus infinity and the mask leaves a remainder of 0 to 31, so
  // negative coordinates split correctly: X = -0.25 gives KX = -8, kx = -1 and fx = 24/32 = 0.75.
  // Both columns then clamp to 0.
  const std::int64_t kx = KX >> 5, ky = KY >> 5;
  const float fx = static_cast<float>(KX & 31) / 32.0f;
  const float fy = static_cast<float>(KY & 31) / 32.0f;
  const std::int64_t mx = static_cast<std::int64_t>(src.width) - 1, my = static_cast<std::int64_t>(src.height) - 1;
  const std::size_t x0 = static_cast<std::size_t>(clamp64(kx, mx));
  // kx + 1 cannot overflow in a way that matters: kx is at most INT64_MAX >> 5.
  const std::size_t x1 = static_cast<std::size_t>(clamp64(kx + 1, mx));
  const std::size_t y0 = static_cast<std::size_t>(clamp64(ky, my));
  const std::size_t y1 = static_cast<std::size_t>(clamp64(ky + 1, my));
  // The grouping of the weights and the order of the sums are part of the rule. Float addition is
  // not associative, so a loop that added the neighbours in another order could differ in the last
  // bits.
  float t = ((1.0f - fx) * (1.0f - fy)) * src.at(x0, y0);
  t = ((1.0f - fy) * fx) * src.at(x1, y0) + t;
  t = ((1.0f - fx) * fy) * src.at(x0, y1) + t;
  return (fx * fy) * src.at(x1, y1) + t;
}

}  // namespace

// Applies sample_one to every position with no fast path and no threads, which makes it a
// yardstick for the row loops.
Plane remap_flow_reference(const Plane& src, const Plane& map_x, const Plane& map_y) {
  require_same_size(map_x, map_y);
  Plane out(map_x.width, map_x.height);
  // With no samples the clamped indices would still point at something, so the output is zeroed
  // instead.
  if (src.size() == 0) {
    std::fill(out.samples.begin(), out.samples.end(), 0.0f);
    return out;
  }
  for (std::size_t i = 0; i < out.size(); ++i) out.samples[i] = sample_one(src, map_x.samples[i], map_y.samples[i]);
  return out;
}

// Allocates a new output on each call; a caller that warps repeatedly can keep a plane and use
// remap_flow_into.
Plane remap_flow(const Plane& src, const Plane& map_x, const Plane& map_y, VectorPath path) {
  Plane out;
  remap_flow_into(src, map_x, map_y, out, path);
  return out;
}

namespace {

// Coordinates within +-2^20 pixels keep X*32 well inside int32 and are the only ones a real
// warp produces; anything else takes the exact slow rule.
constexpr float kFastLimit = 1048576.0f;

// One output row on the baseline instruction set.
void remap_row_baseline(const Plane& src, const float* mx, const float* my, float* o, std::size_t w, int sw,
                        int sh) {
  // x is shared by both loops: the vector loop stops at the first sample it cannot take in a group
  // of four, and the plain loop goes on from there. A row of 10 is done as 8 and 2.
  std::size_t x = 0;
#if defined(__SSE2__)
  // Four samples at a time: the fixed-point split and the weights in SIMD
  // (cvtps rounds half to even under the default rounding mode, as
  // nearbyint does), the four neighbour reads scalar. Same operations in
  // the same order as the plain loop below, so the results are identical.
  const __m128 lim = _mm_set1_ps(kFastLimit), abs_mask = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
  // 1/32 is a power of two, so multiplying by it gives exactly the value that sample_one gets by
  // dividing.
  const __m128 k32 = _mm_set1_ps(32.0f), inv32 = _mm_set1_ps(1.0f / 32.0f), one = _mm_set1_ps(1.0f);
  const __m128 zero = _mm_setzero_ps();
  const __m128 xmax = _mm_set1_ps(static_cast<float>(sw - 1)), ymax = _mm_set1_ps(static_cast<float>(sh - 1));
  const __m128i low5 = _mm_set1_epi32(31);
  for (; x + 4 <= w; x += 4) {
    const __m128 X = _mm_loadu_ps(mx + x), Y = _mm_loadu_ps(my + x);
    // The mask clears the sign bit for an absolute value. A NaN compares false, so it also counts
    // as outside.
    const __m128 inside = _mm_and_ps(_mm_cmplt_ps(_mm_and_ps(X, abs_mask), lim),
                                     _mm_cmplt_ps(_mm_and_ps(Y, abs_mask), lim));
    // All four lanes must be inside; a single outlier sends its whole group through sample_one,
    // which gives the same values more slowly.
    if (_mm_movemask_ps(inside) != 15) {
      for (std::size_t k = x; k < x + 4; ++k) o[k] = sample_one(src, mx[k], my[k]);
      continue;
    }
    // Inside the limit, X * 32 stays below 2^25 in size, so the conversion to int32 cannot
    // overflow.
    const __m128i KX = _mm_cvtps_epi32(_mm_mul_ps(X, k32)), KY = _mm_cvtps_epi32(_mm_mul_ps(Y, k32));
    const __m128 fx = _mm_mul_ps(_mm_cvtepi32_ps(_mm_and_si128(KX, low5)), inv32);
    const __m128 fy = _mm_mul_ps(_mm_cvtepi32_ps(_mm_and_si128(KY, low5)), inv32);
    // The whole parts go back to float because SSE2 has no minimum or maximum for signed 32-bit
    // integers. Nothing is lost: they are at most 2^20 in size, and float holds integers exactly
    // up to 2^24.
    const __m128 kx = _mm_cvtepi32_ps(_mm_srai_epi32(KX, 5)), ky = _mm_cvtepi32_ps(_mm_srai_epi32(KY, 5));
    alignas(16) std::int32_t x0[4], x1[4], y0[4], y1[4];
    // The clamped values are whole numbers, so the truncating conversion changes nothing.
    _mm_store_si128(reinterpret_cast<__m128i*>(x0), _mm_cvttps_epi32(_mm_min_ps(_mm_max_ps(kx, zero), xmax)));
    _mm_store_si128(reinterpret_cast<__m128i*>(x1),
                    _mm_cvttps_epi32(_mm_min_ps(_mm_max_ps(_mm_add_ps(kx, one), zero), xmax)));
    _mm_store_si128(reinterpret_cast<__m128i*>(y0), _mm_cvttps_epi32(_mm_min_ps(_mm_max_ps(ky, zero), ymax)));
    _mm_store_si128(reinterpret_cast<__m128i*>(y1),
                    _mm_cvttps_epi32(_mm_min_ps(_mm_max_ps(_mm_add_ps(ky, one), zero), ymax)));
    alignas(16) float s00[4], s10[4], s01[4], s11[4];
    for (int k = 0; k < 4; ++k) {
      // SSE2 has no gather, so the neighbours are collected one by one into aligned arrays.
      const float* r0 = src.row(static_cast<std::size_t>(y0[k]));
      const float* r1 = src.row(static_cast<std::size_t>(y1[k]));
      s00[k] = r0[x0[k]];
      s10[k] = r0[x1[k]];
      s01[k] = r1[x0[k]];
      s11[k] = r1[x1[k]];
    }
    const __m128 gx = _mm_sub_ps(one, fx), gy = _mm_sub_ps(one, fy);
    __m128 t = _mm_mul_ps(_mm_mul_ps(gx, gy), _mm_load_ps(s00));
    t = _mm_add_ps(_mm_mul_ps(_mm_mul_ps(gy, fx), _mm_load_ps(s10)), t);
    t = _mm_add_ps(_mm_mul_ps(_mm_mul_ps(gx, fy), _mm_load_ps(s01)), t);
    t = _mm_add_ps(_mm_mul_ps(_mm_mul_ps(fx, fy), _mm_load_ps(s11)), t);
    _mm_storeu_ps(o + x, t);
  }
#endif
  for (; x < w; ++x) {
    const float X = mx[x], Y = my[x];
    // Written as a negated "both inside" so that NaN, for which every comparison is false, takes
    // the slow branch.
    if (!(std::fabs(X) < kFastLimit && std::fabs(Y) < kFastLimit)) {
      o[x] = sample_one(src, X, Y);
      continue;
    }
    const int KX = static_cast<int>(std::nearbyint(X * 32.0f));
    const int KY = static_cast<int>(std::nearbyint(Y * 32.0f));
    const int kx = KX >> 5, ky = KY >> 5;
    const float fx = static_cast<float>(KX & 31) * (1.0f / 32.0f);
    const float fy = static_cast<float>(KY & 31) * (1.0f / 32.0f);
    // std::clamp needs an upper bound no smaller than the lower one, so sw and sh must be at least
    // 1; the entry points return early for an empty source.
    const int x0 = std::clamp(kx, 0, sw - 1), x1 = std::clamp(kx + 1, 0, sw - 1);
    const int yy0 = std::clamp(ky, 0, sh - 1), yy1 = std::clamp(ky + 1, 0, sh - 1);
    const float* r0 = src.row(static_cast<std::size_t>(yy0));
    const float* r1 = src.row(static_cast<std::size_t>(yy1));
    float t = ((1.0f - fx) * (1.0f - fy)) * r0[x0];
    t = ((1.0f - fy) * fx) * r0[x1] + t;
    t = ((1.0f - fx) * fy) * r1[x0] + t;
    o[x] = (fx * fy) * r1[x1] + t;
  }
}

#if defined(K4_COLOR_AVX2_PATHS)
// Four neighbour pairs (x0, x0 + 1) of one row as two vectors, left samples then right ones.
__attribute__((target("avx2"))) inline void load_pairs(const float* base, const std::int32_t* off, __m128& left,
                                                        __m128& right) {
  // Each 8-byte load brings in a sample and its right neighbour, so off[k] + 1 must be a valid
  // index as well. With offsets 5 and 9, a holds samples 5, 6, 9 and 10.
  const __m128 a = _mm_loadh_pi(_mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(base + off[0])),
                                reinterpret_cast<const __m64*>(base + off[1]));
  const __m128 b = _mm_loadh_pi(_mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(base + off[2])),
                                reinterpret_cast<const __m64*>(base + off[3]));
  // The even positions are the left samples and the odd ones the right: 5 and 9 go to left, 6 and
  // 10 to right.
  left = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
  right = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
}

// Eight samples at a time. Where all eight fall inside the source with their right and lower
// neighbours, each pair of neighbours is one 8-byte read instead of two; at the edges the
// indices are clamped as in the baseline loop. The weights and their sums are the baseline's,
// in its order, so every value is the same.
__attribute__((target("avx2"))) void remap_row_avx2(const Plane& src, const float* mx, const float* my, float* o,
                                                    std::size_t w, int sw, int sh) {
  // Plane rows have no padding, so base + stride addresses the row below with the same offsets.
  const float* base = src.samples.data();
  const int stride = sw;
  const __m256 lim = _mm256_set1_ps(kFastLimit), abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  const __m256 k32 = _mm256_set1_ps(32.0f), inv32 = _mm256_set1_ps(1.0f / 32.0f), one = _mm256_set1_ps(1.0f);
  const __m256i low5 = _mm256_set1_epi32(31), izero = _mm256_setzero_si256(), ione = _mm256_set1_epi32(1);
  const __m256i minus1 = _mm256_set1_epi32(-1);
  const __m256i xlast = _mm256_set1_epi32(sw - 1), ylast = _mm256_set1_epi32(sh - 1);
  const __m256i vstride = _mm256_set1_epi32(stride);
  std::size_t x = 0;
  for (; x + 8 <= w; x += 8) {
    const __m256 X = _mm256_loadu_ps(mx + x), Y = _mm256_loadu_ps(my + x);
    const __m256 inside = _mm256_and_ps(_mm256_cmp_ps(_mm256_and_ps(X, abs_mask), lim, _CMP_LT_OQ),
                                        _mm256_cmp_ps(_mm256_and_ps(Y, abs_mask), lim, _CMP_LT_OQ));
    // Only this group of eight takes the slow rule; the next one starts again in vector form.
    if (_mm256_movemask_ps(inside) != 0xff) {
      for (std::size_t k = x; k < x + 8; ++k) o[k] = sample_one(src, mx[k], my[k]);
      continue;
    }
    const __m256i KX = _mm256_cvtps_epi32(_mm256_mul_ps(X, k32)), KY = _mm256_cvtps_epi32(_mm256_mul_ps(Y, k32));
    const __m256 fx = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_and_si256(KX, low5)), inv32);
    const __m256 fy = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_and_si256(KY, low5)), inv32);
    const __m256i kx = _mm256_srai_epi32(KX, 5), ky = _mm256_srai_epi32(KY, 5);
    // True in a lane where kx is from 0 to sw - 2 and ky from 0 to sh - 2. The last column and row
    // are left out because the pair reads need a neighbour to the right and below.
    const __m256i interior = _mm256_and_si256(
        _mm256_and_si256(_mm256_cmpgt_epi32(kx, minus1), _mm256_cmpgt_epi32(xlast, kx)),
        _mm256_and_si256(_mm256_cmpgt_epi32(ky, minus1), _mm256_cmpgt_epi32(ylast, ky)));
    __m256 s00, s10, s01, s11;
    // The byte mask is -1 when all 32 bytes are set, which means all eight lanes are interior.
    if (_mm256_movemask_epi8(interior) == -1) {
      alignas(32) std::int32_t off[8];
      // With a stride of 100, ky = 3 and kx = 7 give offset 307, and the sample below it is read
      // at 407. The caller has checked that these offsets fit 32 bits.
      _mm256_store_si256(reinterpret_cast<__m256i*>(off), _mm256_add_epi32(_mm256_mullo_epi32(ky, vstride), kx));
      __m128 l0, r0, l1, r1, l2, r2, l3, r3;
      load_pairs(base, off, l0, r0);
      load_pairs(base, off + 4, l1, r1);
      load_pairs(base + stride, off, l2, r2);
      load_pairs(base + stride, off + 4, l3, r3);
      // The first argument is the upper half, so the later four samples come first in the call.
      s00 = _mm256_set_m128(l1, l0);
      s10 = _mm256_set_m128(r1, r0);
      s01 = _mm256_set_m128(l3, l2);
      s11 = _mm256_set_m128(r3, r2);
    } else {
      // At least one lane touches an edge, so both neighbours are clamped separately and may be
      // the same sample; at the right edge x0 and x1 are both sw - 1.
      const __m256i x0 = _mm256_min_epi32(_mm256_max_epi32(kx, izero), xlast);
      const __m256i x1 = _mm256_min_epi32(_mm256_max_epi32(_mm256_add_epi32(kx, ione), izero), xlast);
      const __m256i y0 = _mm256_min_epi32(_mm256_max_epi32(ky, izero), ylast);
      const __m256i y1 = _mm256_min_epi32(_mm256_max_epi32(_mm256_add_epi32(ky, ione), izero), ylast);
      alignas(32) std::int32_t ix0[8], ix1[8], iy0[8], iy1[8];
      _mm256_store_si256(reinterpret_cast<__m256i*>(ix0), x0);
      _mm256_store_si256(reinterpret_cast<__m256i*>(ix1), x1);
      _mm256_store_si256(reinterpret_cast<__m256i*>(iy0), y0);
      _mm256_store_si256(reinterpret_cast<__m256i*>(iy1), y1);
      alignas(32) float a00[8], a10[8], a01[8], a11[8];
      for (int k = 0; k < 8; ++k) {
        const float* q0 = src.row(static_cast<std::size_t>(iy0[k]));
        const float* q1 = src.row(static_cast<std::size_t>(iy1[k]));
        a00[k] = q0[ix0[k]];
        a10[k] = q0[ix1[k]];
        a01[k] = q1[ix0[k]];
        a11[k] = q1[ix1[k]];
      }
      s00 = _mm256_load_ps(a00);
      s10 = _mm256_load_ps(a10);
      s01 = _mm256_load_ps(a01);
      s11 = _mm256_load_ps(a11);
    }
    const __m256 gx = _mm256_sub_ps(one, fx), gy = _mm256_sub_ps(one, fy);
    // Each product is rounded before it is added, as in the baseline. A fused multiply-add would
    // round once and could change the last bit.
    __m256 t = _mm256_mul_ps(_mm256_mul_ps(gx, gy), s00);
    t = _mm256_add_ps(_mm256_mul_ps(_mm256_mul_ps(gy, fx), s10), t);
    t = _mm256_add_ps(_mm256_mul_ps(_mm256_mul_ps(gx, fy), s01), t);
    t = _mm256_add_ps(_mm256_mul_ps(_mm256_mul_ps(fx, fy), s11), t);
    _mm256_storeu_ps(o + x, t);
  }
  // The last few samples of the row take the baseline loop, which gives the same values.
  if (x < w) remap_row_baseline(src, mx + x, my + x, o + x, w - x, sw, sh);
}
#endif

}  // namespace

// The output takes the size of the maps, which may differ from the source's. out must be a
// different plane from src and the maps, since it is reshaped before they are read and workers
// write it while others still read the source.
void remap_flow_into(const Plane& src, const Plane& map_x, const Plane& map_y, Plane& out, VectorPath path) {
  require_same_size(map_x, map_y);
  out.reshape(map_x.width, map_x.height);
  const std::size_t w = out.width;
  if (src.size() == 0) {
    std::fill(out.samples.begin(), out.samples.end(), 0.0f);
    return;
  }
  // The cap keeps the cast to int positive. It does not alter a result, because fast coordinates
  // stay within 2^20 and the slow rule uses the plane's own size.
  const int sw = static_cast<int>(std::min<std::size_t>(src.width, 1u << 30));
  const int sh = static_cast<int>(std::min<std::size_t>(src.height, 1u << 30));
  // Both row loops share one signature, so the choice is made once here and not for each row.
  auto row = remap_row_baseline;
#if defined(K4_COLOR_AVX2_PATHS)
  // The vector form indexes the source with 32-bit offsets.
  const bool fits = src.size() + src.width < (std::size_t{1} << 31);
  // Plain rules out the AVX2 loop only; the baseline still uses SSE2 where it is compiled in.
  if (path != VectorPath::Plain && fits && detail::have_avx2()) row = remap_row_avx2;
#else
  (void)path;
#endif
  // Each worker writes its own output rows and only reads the source and maps, so the split cannot
  // affect the values. At a width of 1024 the grain is 8 rows.
  parallel_rows(out.height, [&](std::size_t y0, std::size_t y1) {
    for (std::size_t y = y0; y < y1; ++y) row(src, map_x.row(y), map_y.row(y), out.row(y), w, sw, sh);
  }, grain_for(w, 8192));
}

namespace {

// sample_one over bytes: channel c of the pixel at (x, y), widened.
inline float byte_at(const PixelBytes& src, std::size_t x, std::size_t y, int c) {
  // With a width of 100 and a stride of 4, channel 1 of the pixel at (5, 2) is byte 205 * 4 + 1 =
  // 821.
  return static_cast<float>(src.data[(y * src.width + x) * src.stride + static_cast<std::size_t>(c)]);
}

// Splits the coordinates once and blends three channels with the same weights. Bytes widen to
// float exactly, so the values equal those sample_one gives on planes made from them.
void sample_bytes_one(const PixelBytes& src, float X, float Y, float out[3]) {
  if (!std::isfinite(X) || !std::isfinite(Y)) {
    out[0] = out[1] = out[2] = 0.0f;
    return;
  }
  const std::int64_t KX = to_fixed32(X), KY = to_fixed32(Y);
  const std::int64_t kx = KX >> 5, ky = KY >> 5;
  const float fx = static_cast<float>(KX & 31) / 32.0f;
  const float fy = static_cast<float>(KY & 31) / 32.0f;
  const std::int64_t mx = static_cast<std::int64_t>(src.width) - 1, my = static_cast<std::int64_t>(src.height) - 1;
  const std::size_t x0 = static_cast<std::size_t>(clamp64(kx, mx));
  const std::size_t x1 = static_cast<std::size_t>(clamp64(kx + 1, mx));
  const std::size_t y0 = static_cast<std::size_t>(clamp64(ky, my));
  const std::size_t y1 = static_cast<std::size_t>(clamp64(ky + 1, my));
  for (int c = 0; c < 3; ++c) {
    float t = ((1.0f - fx) * (1.0f - fy)) * byte_at(src, x0, y0, c);
    t = ((1.0f - fy) * fx) * byte_at(src, x1, y0, c) + t;
    t = ((1.0f - fx) * fy) * byte_at(src, x0, y1, c) + t;
    out[c] = (fx * fy) * byte_at(src, x1, y1, c) + t;
  }
}

// The plain loop: remap_row_baseline's scalar rule with the three channels read per position.
void remap_bytes_row_plain(const PixelBytes& src, const float* mx, const float* my, std::size_t n, float* o0,
                           float* o1, float* o2) {
  const int sw = static_cast<int>(src.width), sh = static_cast<int>(src.height);
  for (std::size_t x = 0; x < n; ++x) {
    const float X = mx[x], Y = my[x];
    float v[3];
    // NaN fails this test as well and gets its zeros from sample_bytes_one.
    if (!(std::fabs(X) < kFastLimit && std::fabs(Y) < kFastLimit)) {
      sample_bytes_one(src, X, Y, v);
    } else {
      const int KX = static_cast<int>(std::nearbyint(X * 32.0f));
      const int KY = static_cast<int>(std::nearbyint(Y * 32.0f));
      const int kx = KX >> 5, ky = KY >> 5;
      const float fx = static_cast<float>(KX & 31) * (1.0f / 32.0f);
      const float fy = static_cast<float>(KY & 31) * (1.0f / 32.0f);
      const std::size_t x0 = static_cast<std::size_t>(std::clamp(kx, 0, sw - 1));
      const std::size_t x1 = static_cast<std::size_t>(std::clamp(kx + 1, 0, sw - 1));
      const std::size_t y0 = static_cast<std::size_t>(std::clamp(ky, 0, sh - 1));
      const std::size_t y1 = static_cast<std::size_t>(std::clamp(ky + 1, 0, sh - 1));
      for (int c = 0; c < 3; ++c) {
        float t = ((1.0f - fx) * (1.0f - fy)) * byte_at(src, x0, y0, c);
        t = ((1.0f - fy) * fx) * byte_at(src, x1, y0, c) + t;
        t = ((1.0f - fx) * fy) * byte_at(src, x0, y1, c) + t;
        v[c] = (fx * fy) * byte_at(src, x1, y1, c) + t;
      }
    }
    // The pixel is complete in v before it is split over the three output rows.
    o0[x] = v[0];
    o1[x] = v[1];
    o2[x] = v[2];
  }
}

#if defined(K4_COLOR_AVX2_PATHS)
// Byte `shift / 8` of each 32-bit lane, widened to float.
__attribute__((target("avx2"))) inline __m256 byte_lanes(__m256i words, int shift, __m256i byte) {
  // x86 is little-endian, so shifts of 0, 8 and 16 pick R, G and B. For the word 0xFF302010 a
  // shift of 8 gives 0x20, or 32.0.
  return _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(words, shift), byte));
}

// Eight positions at a time: the baseline's weights, each neighbour's four bytes one gathered
// 32-bit word, and each channel's sum in the plain loop's order, stored straight into its row.
// RGBA only, and only where every index fits 32 bits.
__attribute__((target("avx2"))) void remap_bytes_row_avx2(const PixelBytes& src, const float* mx, const float* my,
                                                          std::size_t n, float* o0, float* o1, float* o2) {
  const int sw = static_cast<int>(src.width), sh = static_cast<int>(src.height);
  // Seen as 32-bit words, one RGBA pixel is one element, so the indices below count pixels and not
  // bytes.
  const auto* words = reinterpret_cast<const int*>(src.data);
  const __m256 lim = _mm256_set1_ps(kFastLimit), abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  const __m256 k32 = _mm256_set1_ps(32.0f), inv32 = _mm256_set1_ps(1.0f / 32.0f), one = _mm256_set1_ps(1.0f);
  const __m256i low5 = _mm256_set1_epi32(31), izero = _mm256_setzero_si256(), ione = _mm256_set1_epi32(1);
  const __m256i xlast = _mm256_set1_epi32(sw - 1), ylast = _mm256_set1_epi32(sh - 1);
  const __m256i vstride = _mm256_set1_epi32(sw), byte = _mm256_set1_epi32(255);
  std::size_t x = 0;
  for (; x + 8 <= n; x += 8) {
    const __m256 X = _mm256_loadu_ps(mx + x), Y = _mm256_loadu_ps(my + x);
    const __m256 inside = _mm256_and_ps(_mm256_cmp_ps(_mm256_and_ps(X, abs_mask), lim, _CMP_LT_OQ),
                                        _mm256_cmp_ps(_mm256_and_ps(Y, abs_mask), lim, _CMP_LT_OQ));
    if (_mm256_movemask_ps(inside) != 0xff) {
      // The plain loop handles the whole group, with the outputs moved on by the same x as the
      // maps.
      remap_bytes_row_plain(src, mx + x, my + x, 8, o0 + x, o1 + x, o2 + x);
      continue;
    }
    const __m256i KX = _mm256_cvtps_epi32(_mm256_mul_ps(X, k32)), KY = _mm256_cvtps_epi32(_mm256_mul_ps(Y, k32));
    const __m256 fx = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_and_si256(KX, low5)), inv32);
    const __m256 fy = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_and_si256(KY, low5)), inv32);
    const __m256i kx = _mm256_srai_epi32(KX, 5), ky = _mm256_srai_epi32(KY, 5);
    // There is no separate interior case as in the plane loop: a gather takes any set of indices,
    // so clamping every lane is enough.
    const __m256i x0 = _mm256_min_epi32(_mm256_max_epi32(kx, izero), xlast);
    const __m256i x1 = _mm256_min_epi32(_mm256_max_epi32(_mm256_add_epi32(kx, ione), izero), xlast);
    // The row is clamped before it is multiplied, so the product stays inside the image and, by
    // the caller's check, inside 32 bits.
    const __m256i r0 = _mm256_mullo_epi32(_mm256_min_epi32(_mm256_max_epi32(ky, izero), ylast), vstride);
    const __m256i r1 =
        _mm256_mullo_epi32(_mm256_min_epi32(_mm256_max_epi32(_mm256_add_epi32(ky, ione), izero), ylast), vstride);
    // Each lane reads the four bytes of one clamped pixel, which stays within the buffer because
    // the stride is 4. With three-byte pixels the scale would be wrong and the read at the last
    // pixel would run past the end.
    const __m256i p00 = _mm256_i32gather_epi32(words, _mm256_add_epi32(r0, x0), 4);
    const __m256i p10 = _mm256_i32gather_epi32(words, _mm256_add_epi32(r0, x1), 4);
    const __m256i p01 = _mm256_i32gather_epi32(words, _mm256_add_epi32(r1, x0), 4);
    const __m256i p11 = _mm256_i32gather_epi32(words, _mm256_add_epi32(r1, x1), 4);
    const __m256 gx = _mm256_sub_ps(one, fx), gy = _mm256_sub_ps(one, fy);
    // The weights are worked out once, and the loop below reuses them for the three channels.
    const __m256 w00 = _mm256_mul_ps(gx, gy), w10 = _mm256_mul_ps(gy, fx), w01 = _mm256_mul_ps(gx, fy),
                 w11 = _mm256_mul_ps(fx, fy);
    float* out[3] = {o0, o1, o2};
    for (int c = 0; c < 3; ++c) {
      // 8 * c moves channel c's byte to the bottom of each lane; alpha, at shift 24, is not read.
      __m256 t = _mm256_mul_ps(w00, byte_lanes(p00, 8 * c, byte));
      t = _mm256_add_ps(_mm256_mul_ps(w10, byte_lanes(p10, 8 * c, byte)), t);
      t = _mm256_add_ps(_mm256_mul_ps(w01, byte_lanes(p01, 8 * c, byte)), t);
      t = _mm256_add_ps(_mm256_mul_ps(w11, byte_lanes(p11, 8 * c, byte)), t);
      _mm256_storeu_ps(out[c] + x, t);
    }
  }
  // Up to seven positions are left over for the plain loop.
  if (x < n) remap_bytes_row_plain(src, mx + x, my + x, n - x, o0 + x, o1 + x, o2 + x);
}
#endif

}  // namespace

// Resamples n positions into three separate channel rows on the calling thread; aligned_rows calls
// it once per output row. The coordinates refer to the whole source image, and n need not equal
// its width.
void remap_bytes_row(const PixelBytes& src, const float* mx, const float* my, std::size_t n, float* out_r,
                     float* out_g, float* out_b, VectorPath path) {
  if (n == 0) return;
  if (src.width == 0 || src.height == 0) {
    for (float* o : {out_r, out_g, out_b}) std::fill_n(o, n, 0.0f);
    return;
  }
#if defined(K4_COLOR_AVX2_PATHS)
  // The gathers index pixels with 32-bit offsets.
  if (path != VectorPath::Plain && src.stride == 4 && src.width * src.height < (std::size_t{1} << 31) &&
      detail::have_avx2()) {
    remap_bytes_row_avx2(src, mx, my, n, out_r, out_g, out_b);
    return;
  }
#else
  (void)path;
#endif
  // Three-byte pixels come here whatever the path, since the vector loop reads four bytes per
  // pixel.
  remap_bytes_row_plain(src, mx, my, n, out_r, out_g, out_b);
}

// One row by the same choice of loop as remap_flow_into, for callers that hold a single row of
// maps and do their own threading. out needs room for n values and must not overlap the source or
// the maps.
void remap_flow_row(const Plane& src, const float* mx, const float* my, std::size_t n, float* out, VectorPath path) {
  if (n == 0) return;
  if (src.size() == 0) {
    std::fill_n(out, n, 0.0f);
    return;
  }
  const int sw = static_cast<int>(std::min<std::size_t>(src.width, 1u << 30));
  const int sh = static_cast<int>(std::min<std::size_t>(src.height, 1u << 30));
#if defined(K4_COLOR_AVX2_PATHS)
  // The extra row width leaves room for the reads one row below the offset.
  const bool fits = src.size() + src.width < (std::size_t{1} << 31);
  if (path != VectorPath::Plain && fits && detail::have_avx2()) {
    remap_row_avx2(src, mx, my, out, n, sw, sh);
    return;
  }
#else
  (void)path;
#endif
  remap_row_baseline(src, mx, my, out, n, sw, sh);
}

// Adds each displacement to its own position: column 10 with u = -1.5 reads from 8.5. The sign is
// the opposite of apply_alignment's, which subtracts its shifts, so the two kinds of grid cannot
// be swapped.
void flow_to_maps(const Plane& ux, const Plane& uy, Plane& map_x, Plane& map_y) {
  require_same_size(ux, uy);
  map_x.reshape(ux.width, ux.height);
  map_y.reshape(ux.width, ux.height);
  const std::size_t w = ux.width;
  parallel_rows(ux.height, [&](std::size_t y0, std::size_t y1) {
    for (std::size_t y = y0; y < y1; ++y) {
      const float fy = static_cast<float>(y);
      const float* u = ux.row(y);
      const float* v = uy.row(y);
      float* mx = map_x.row(y);
      float* my = map_y.row(y);
      for (std::size_t x = 0; x < w; ++x) {
        mx[x] = static_cast<float>(x) + u[x];
        my[x] = fy + v[x];
      }
    }
  }, grain_for(w));
}

}  // namespace k4::color
