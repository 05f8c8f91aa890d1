#include "resize.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>

#include "cpu.h"
#include "parallel.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(K4_COLOR_AVX2_PATHS)
#include <immintrin.h>
#endif

namespace k4::color {

using detail::grain_for;
using detail::parallel_rows;

namespace {

struct AreaEntry {
  std::size_t dst;
  std::size_t src;
  float weight;
};

std::vector<AreaEntry> area_table(std::size_t ssize, std::size_t dsize, double s) {
  std::vector<AreaEntry> t;
  const double slen = static_cast<double>(ssize);
  for (std::size_t d = 0; d < dsize; ++d) {
    const double f1 = static_cast<double>(d) * s;
    const double f2 = f1 + s;
    const double cell = std::min(s, slen - f1);
    const double i2 = std::min(std::floor(f2), slen - 1.0);
    const double i1 = std::min(std::ceil(f1), i2);
    if (i1 - f1 > 1e-3) t.push_back({d, static_cast<std::size_t>(i1) - 1, static_cast<float>((i1 - f1) / cell)});
    for (std::size_t i = static_cast<std::size_t>(i1); i < static_cast<std::size_t>(i2); ++i)
      t.push_back({d, i, static_cast<float>(1.0 / cell)});
    if (f2 - i2 > 1e-3)
      t.push_back({d, static_cast<std::size_t>(i2), static_cast<float>(std::min(std::min(f2 - i2, 1.0), cell) / cell)});
  }
  return t;
}

[[gnu::always_inline]] inline std::uint8_t round_even_byte(float v) {
  float r = std::nearbyint(v);
  r = r > 0.0f ? r : 0.0f;
  r = r < 255.0f ? r : 255.0f;
  return static_cast<std::uint8_t>(r);
}

std::size_t round_away_unsigned(double v) {
  const double r = std::round(v);
  return r <= 0.0 ? 0 : static_cast<std::size_t>(r);
}

#if defined(K4_COLOR_AVX2_PATHS)
// The horizontal table as four taps per output column: its source columns are consecutive,
// at most four of them for shrink factors under about 3 (pyramid levels are about 2), so one
// unaligned 32-bit read holds them all. Taps past a column's last are weight zero: adding
// their +0 products leaves each sum as the table's additions made it.
struct AreaTaps {
  std::size_t dw = 0;
  std::vector<std::int32_t> start;  // first source column of each output column
  std::vector<std::uint8_t> count;  // its number of source columns
  std::vector<float> w;             // tap-major: w[t * dw + d]
  std::size_t vector_end = 0;       // columns before this read their four bytes inside the row
};

std::optional<AreaTaps> area_taps(const std::vector<AreaEntry>& xt, std::size_t sw, std::size_t dw) {
  if (sw > (std::size_t{1} << 30)) return std::nullopt;
  AreaTaps t;
  t.dw = dw;
  t.start.assign(dw, 0);
  t.count.assign(dw, 0);
  t.w.assign(4 * dw, 0.0f);
  for (std::size_t i = 0; i < xt.size(); ++i) {
    const AreaEntry& e = xt[i];
    const std::size_t d = e.dst;
    if (d >= dw) return std::nullopt;
    if (t.count[d] == 0) t.start[d] = static_cast<std::int32_t>(e.src);
    const std::size_t k = t.count[d];
    if (k == 4 || e.src != static_cast<std::size_t>(t.start[d]) + k) return std::nullopt;
    t.w[k * dw + d] = e.weight;
    t.count[d] = static_cast<std::uint8_t>(k + 1);
  }
  t.vector_end = dw;
  for (std::size_t d = 0; d < dw; ++d) {
    if (t.count[d] == 0) return std::nullopt;
    if (static_cast<std::size_t>(t.start[d]) + 3 >= sw) {
      t.vector_end = d;
      break;
    }
  }
  return t;
}

// One source row through the taps, eight output columns at a time; the products and sums are
// the table loop's, in its order.
__attribute__((target("avx2"))) void area_row_h_avx2(const std::uint8_t* s, const AreaTaps& t, float* buf) {
  const std::size_t dw = t.dw;
  const __m256i low8 = _mm256_set1_epi32(0xff);
  std::size_t d = 0;
  for (; d + 8 <= t.vector_end; d += 8) {
    const __m256i idx = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t.start.data() + d));
    const __m256i g = _mm256_i32gather_epi32(reinterpret_cast<const int*>(s), idx, 1);
    __m256 acc = _mm256_setzero_ps();
    acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_and_si256(g, low8)), _mm256_loadu_ps(t.w.data() + d)));
    acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(g, 8), low8)),
                                           _mm256_loadu_ps(t.w.data() + dw + d)));
    acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(g, 16), low8)),
                                           _mm256_loadu_ps(t.w.data() + 2 * dw + d)));
    acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_srli_epi32(g, 24)),
                                           _mm256_loadu_ps(t.w.data() + 3 * dw + d)));
    _mm256_storeu_ps(buf + d, acc);
  }
  for (; d < dw; ++d) {
    float acc = 0.0f;
    for (std::size_t k = 0; k < t.count[d]; ++k)
      acc += static_cast<float>(s[static_cast<std::size_t>(t.start[d]) + k]) * t.w[k * dw + d];
    buf[d] = acc;
  }
}

// Output rows [y0, y1) as the table loop computes them. A source row shared by two output
// rows is resampled along x once (the same values either time).
__attribute__((target("avx2"))) void area_rows_avx2(const Gray8& img, const AreaTaps& xt,
                                                    const std::vector<AreaEntry>& yt,
                                                    const std::vector<std::size_t>& ystart, std::size_t y0,
                                                    std::size_t y1, Gray8& out) {
  const std::size_t dw = xt.dw;
  std::vector<float> buf(dw), sum(dw);
  std::size_t cached = static_cast<std::size_t>(-1);
  for (std::size_t y = y0; y < y1; ++y) {
    bool first = true;
    for (std::size_t e = ystart[y]; e < yt.size() && yt[e].dst == y; ++e) {
      if (yt[e].src != cached) {
        area_row_h_avx2(img.row(yt[e].src), xt, buf.data());
        cached = yt[e].src;
      }
      const float beta = yt[e].weight;
      float* __restrict sm = sum.data();
      const float* __restrict b = buf.data();
      if (first) {
        for (std::size_t x = 0; x < dw; ++x) sm[x] = b[x] * beta;
        first = false;
      } else {
        for (std::size_t x = 0; x < dw; ++x) sm[x] += b[x] * beta;
      }
    }
    std::uint8_t* __restrict o = out.row(y);
    const float* __restrict sm = sum.data();
    for (std::size_t x = 0; x < dw; ++x) o[x] = round_even_byte(sm[x]);
  }
}
#endif

}  // namespace

namespace {

#if defined(K4_COLOR_AVX2_PATHS)
// Thirty-two outputs of a halving at a time: each pair of bytes summed by one multiply-add
// with ones, the two rows added, then the plain loop's +2 >> 2. Returns how many outputs it
// wrote; the rest take the loops after it.
__attribute__((target("avx2"))) inline __m256i halved16(const std::uint8_t* a, const std::uint8_t* b) {
  const __m256i ones = _mm256_set1_epi8(1), two = _mm256_set1_epi16(2);
  const __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a));
  const __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b));
  const __m256i s4 = _mm256_add_epi16(_mm256_maddubs_epi16(va, ones), _mm256_maddubs_epi16(vb, ones));
  return _mm256_srli_epi16(_mm256_add_epi16(s4, two), 2);
}

__attribute__((target("avx2"))) std::size_t halve_row_avx2(const std::uint8_t* a, const std::uint8_t* b,
                                                           std::uint8_t* o, std::size_t dw) {
  std::size_t x = 0;
  for (; x + 32 <= dw; x += 32) {
    // packus works within each 128-bit half; the permute puts the four quarters in order.
    const __m256i packed =
        _mm256_packus_epi16(halved16(a + 2 * x, b + 2 * x), halved16(a + 2 * x + 32, b + 2 * x + 32));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + x), _mm256_permute4x64_epi64(packed, 0xd8));
  }
  return x;
}
#endif

}  // namespace

Gray8 resize_area(const Gray8& img, std::size_t dw, std::size_t dh, VectorPath path) {
  const std::size_t sw = img.width, sh = img.height;
  if (dw > sw || dh > sh) throw std::logic_error("resize_area 只能缩小");
  Gray8 out(dw, dh);
  if (dw == 0 || dh == 0) return out;
  const double sx = 1.0 / (static_cast<double>(dw) / static_cast<double>(sw));
  const double sy = 1.0 / (static_cast<double>(dh) / static_cast<double>(sh));
  const std::size_t isx = round_away_unsigned(sx), isy = round_away_unsigned(sy);
  const double tiny = 0x1p-52;
  const bool integral = std::abs(sx - static_cast<double>(isx)) < tiny && std::abs(sy - static_cast<double>(isy)) < tiny;

  if (integral && isx == 2 && isy == 2) {
#if defined(K4_COLOR_AVX2_PATHS)
    const bool avx2 = path != VectorPath::Plain && detail::have_avx2();
#endif
    parallel_rows(dh, [&](std::size_t y0, std::size_t y1) {
      for (std::size_t y = y0; y < y1; ++y) {
        const std::uint8_t* a = img.row(2 * y);
        const std::uint8_t* b = img.row(2 * y + 1);
        std::uint8_t* o = out.row(y);
        std::size_t x = 0;
#if defined(K4_COLOR_AVX2_PATHS)
        if (avx2) x = halve_row_avx2(a, b, o, dw);
#endif
#if defined(__SSE2__)
        // Sixteen outputs at a time in 16-bit lanes: even and odd bytes split by
        // mask and shift, summed with the same +2 >> 2 as the plain loop.
        const __m128i even = _mm_set1_epi16(0x00ff), two = _mm_set1_epi16(2);
        for (; x + 16 <= dw; x += 16) {
          auto quad = [&](std::size_t at) {
            const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + at));
            const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + at));
            __m128i s4 = _mm_add_epi16(_mm_and_si128(va, even), _mm_srli_epi16(va, 8));
            s4 = _mm_add_epi16(s4, _mm_add_epi16(_mm_and_si128(vb, even), _mm_srli_epi16(vb, 8)));
            return _mm_srli_epi16(_mm_add_epi16(s4, two), 2);
          };
          _mm_storeu_si128(reinterpret_cast<__m128i*>(o + x), _mm_packus_epi16(quad(2 * x), quad(2 * x + 16)));
        }
#endif
        for (; x < dw; ++x)
          o[x] = static_cast<std::uint8_t>((a[2 * x] + a[2 * x + 1] + b[2 * x] + b[2 * x + 1] + 2) >> 2);
      }
    }, grain_for(dw));
    return out;
  }
  if (integral) {
    const float inv = 1.0f / static_cast<float>(isx * isy);
    parallel_rows(dh, [&](std::size_t y0, std::size_t y1) {
      for (std::size_t y = y0; y < y1; ++y) {
        std::uint8_t* o = out.row(y);
        for (std::size_t x = 0; x < dw; ++x) {
          std::uint32_t sum = 0;
          for (std::size_t by = 0; by < isy; ++by) {
            const std::uint8_t* s = img.row(y * isy + by) + x * isx;
            for (std::size_t bx = 0; bx < isx; ++bx) sum += s[bx];
          }
          o[x] = round_even_byte(static_cast<float>(sum) * inv);
        }
      }
    }, grain_for(dw));
    return out;
  }

  const std::vector<AreaEntry> xt = area_table(sw, dw, sx);
  const std::vector<AreaEntry> yt = area_table(sh, dh, sy);
  // Index of the first vertical entry of every output row.
  std::vector<std::size_t> ystart(dh + 1, yt.size());
  for (std::size_t i = yt.size(); i-- > 0;) ystart[yt[i].dst] = i;
  for (std::size_t d = dh; d-- > 0;) ystart[d] = std::min(ystart[d], ystart[d + 1]);
#if defined(K4_COLOR_AVX2_PATHS)
  if (path != VectorPath::Plain && detail::have_avx2()) {
    if (const auto taps = area_taps(xt, sw, dw)) {
      parallel_rows(dh, [&](std::size_t y0, std::size_t y1) { area_rows_avx2(img, *taps, yt, ystart, y0, y1, out); },
                    1);
      return out;
    }
  }
#else
  (void)path;
#endif
  parallel_rows(dh, [&](std::size_t y0, std::size_t y1) {
    std::vector<float> buf(dw), sum(dw);
    for (std::size_t y = y0; y < y1; ++y) {
      bool first = true;
      for (std::size_t e = ystart[y]; e < yt.size() && yt[e].dst == y; ++e) {
        std::fill(buf.begin(), buf.end(), 0.0f);
        const std::uint8_t* s = img.row(yt[e].src);
        for (const AreaEntry& h : xt) buf[h.dst] += static_cast<float>(s[h.src]) * h.weight;
        const float beta = yt[e].weight;
        if (first) {
          for (std::size_t x = 0; x < dw; ++x) sum[x] = buf[x] * beta;
          first = false;
        } else {
          for (std::size_t x = 0; x < dw; ++x) sum[x] += buf[x] * beta;
        }
      }
      std::uint8_t* o = out.row(y);
      for (std::size_t x = 0; x < dw; ++x) o[x] = round_even_byte(sum[x]);
    }
  }, 1);
  return out;
}

namespace {

struct LinearAxis {
  std::vector<std::size_t> i0;
  std::vector<double> f;
};

LinearAxis linear_axis(std::size_t slen, std::size_t dlen) {
  LinearAxis a;
  a.i0.resize(dlen);
  a.f.resize(dlen);
  const double scale = 1.0 / (static_cast<double>(dlen) / static_cast<double>(slen));
  const double last = static_cast<double>(slen) - 1.0;
  for (std::size_t i = 0; i < dlen; ++i) {
    const double p = scale * (static_cast<double>(i) + 0.5) - 0.5;
    const double e = std::floor(p);
    const double c = std::clamp(e, 0.0, last);
    a.i0[i] = static_cast<std::size_t>(c);
    a.f[i] = (e >= 0.0 && c < last) ? p - e : 0.0;
  }
  return a;
}

}  // namespace

namespace {

// One source row resampled along x, in double, as `s[i0 + 1] * f + s[i0] * (1 - f)`.
template <bool Exact2x>
[[gnu::always_inline]] inline void bilinear_row_x(const float* s, std::size_t sw, std::size_t dw, const LinearAxis& ax, double* m) {
  if constexpr (Exact2x) {
    // Twice the width: f is 0.25 or 0.75 exactly, the same products as the table gives,
    // without its indexed loads.
    m[0] = sw > 1 ? static_cast<double>(s[1]) * 0.0 + static_cast<double>(s[0]) * 1.0 : static_cast<double>(s[0]);
    for (std::size_t k = 1; k < sw; ++k) m[2 * k] = static_cast<double>(s[k]) * 0.75 + static_cast<double>(s[k - 1]) * 0.25;
    for (std::size_t k = 0; k + 1 < sw; ++k)
      m[2 * k + 1] = static_cast<double>(s[k + 1]) * 0.25 + static_cast<double>(s[k]) * 0.75;
    m[dw - 1] = static_cast<double>(s[sw - 1]);
  } else {
    for (std::size_t x = 0; x < dw; ++x) {
      const std::size_t i0 = ax.i0[x];
      const double f = ax.f[x];
      m[x] = i0 + 1 < sw ? static_cast<double>(s[i0 + 1]) * f + static_cast<double>(s[i0]) * (1.0 - f)
                         : static_cast<double>(s[i0]);
    }
  }
}

[[gnu::always_inline]] inline void bilinear_row_y(const double* a, const double* b, double f, double g,
                                                  std::size_t dw, float* o) {
  for (std::size_t x = 0; x < dw; ++x) o[x] = static_cast<float>(b[x] * f + a[x] * g);
}

// The same with every value then multiplied by `factor` in float, as a separate pass over the
// result would.
[[gnu::always_inline]] inline void bilinear_row_y(const double* a, const double* b, double f, double g,
                                                  std::size_t dw, float factor, float* o) {
  for (std::size_t x = 0; x < dw; ++x) o[x] = static_cast<float>(b[x] * f + a[x] * g) * factor;
}

// Output rows [y0, y1): the source rows they read are resampled along x once into `mid`,
// then blended along y. The arithmetic is the same whichever rows a stripe holds. Always
// inlined, loops and all, so that the AVX2 wrapper below compiles every loop for AVX2.
template <bool Exact2x>
[[gnu::always_inline]] inline void bilinear_rows(const Plane& src, std::size_t dw, const LinearAxis& ax, const LinearAxis& ay,
                          std::size_t y0, std::size_t y1, float factor, Plane& out, std::vector<double>& mid,
                          std::size_t out_first = 0) {
  const std::size_t sw = src.width, sh = src.height;
  const std::size_t first = ay.i0[y0], last = std::min(ay.i0[y1 - 1] + 1, sh - 1);
  mid.resize((last - first + 1) * dw);
  for (std::size_t r = first; r <= last; ++r) bilinear_row_x<Exact2x>(src.row(r), sw, dw, ax, mid.data() + (r - first) * dw);
  for (std::size_t y = y0; y < y1; ++y) {
    const std::size_t i0 = ay.i0[y];
    const std::size_t i1 = std::min(i0 + 1, sh - 1);
    const double f = ay.f[y], g = 1.0 - f;
    const double* a = mid.data() + (i0 - first) * dw;
    const double* b = mid.data() + (i1 - first) * dw;
    if (factor == 1.0f) bilinear_row_y(a, b, f, g, dw, out.row(y - out_first));
    else bilinear_row_y(a, b, f, g, dw, factor, out.row(y - out_first));
  }
}

#if defined(K4_COLOR_AVX2_PATHS)
// The same loops compiled for AVX2 (no fused multiply-add: the products and sums stay the
// plain build's), picked at run time.
template <bool Exact2x>
__attribute__((target("avx2"))) void bilinear_rows_avx2(const Plane& src, std::size_t dw, const LinearAxis& ax,
                                                         const LinearAxis& ay, std::size_t y0, std::size_t y1,
                                                         float factor, Plane& out, std::vector<double>& mid,
                                                         std::size_t out_first = 0) {
  bilinear_rows<Exact2x>(src, dw, ax, ay, y0, y1, factor, out, mid, out_first);
}
#endif

}  // namespace

Plane resize_bilinear(const Plane& src, std::size_t dw, std::size_t dh, float factor) {
  const std::size_t sw = src.width, sh = src.height;
  Plane out(dw, dh);
  if (dw == 0 || dh == 0) return out;
  if (sw == 0 || sh == 0) throw std::logic_error("resize_bilinear 输入为空");
  const LinearAxis ax = linear_axis(sw, dw), ay = linear_axis(sh, dh);
  const bool exact2x = dw == 2 * sw;
  parallel_rows(dh, [&](std::size_t y0, std::size_t y1) {
    std::vector<double> mid;
#if defined(K4_COLOR_AVX2_PATHS)
    if (detail::have_avx2()) {
      if (exact2x) bilinear_rows_avx2<true>(src, dw, ax, ay, y0, y1, factor, out, mid);
      else bilinear_rows_avx2<false>(src, dw, ax, ay, y0, y1, factor, out, mid);
      return;
    }
#endif
    if (exact2x) bilinear_rows<true>(src, dw, ax, ay, y0, y1, factor, out, mid);
    else bilinear_rows<false>(src, dw, ax, ay, y0, y1, factor, out, mid);
  }, std::max<std::size_t>(8, grain_for(dw, 32768)));
  return out;
}

void resize_bilinear_rows(const Plane& src, std::size_t dw, std::size_t dh, std::size_t y0, std::size_t y1,
                          Plane& band, float factor) {
  band.reshape(dw, y1 > y0 ? y1 - y0 : 0);
  if (dw == 0 || y1 <= y0) return;
  if (src.width == 0 || src.height == 0) throw std::logic_error("resize_bilinear 输入为空");
  const LinearAxis ax = linear_axis(src.width, dw), ay = linear_axis(src.height, dh);
  const bool exact2x = dw == 2 * src.width;
  parallel_rows(y1 - y0, [&](std::size_t a, std::size_t b) {
    std::vector<double> mid;
#if defined(K4_COLOR_AVX2_PATHS)
    if (detail::have_avx2()) {
      if (exact2x) bilinear_rows_avx2<true>(src, dw, ax, ay, y0 + a, y0 + b, factor, band, mid, y0);
      else bilinear_rows_avx2<false>(src, dw, ax, ay, y0 + a, y0 + b, factor, band, mid, y0);
      return;
    }
#endif
    if (exact2x) bilinear_rows<true>(src, dw, ax, ay, y0 + a, y0 + b, factor, band, mid, y0);
    else bilinear_rows<false>(src, dw, ax, ay, y0 + a, y0 + b, factor, band, mid, y0);
  }, std::max<std::size_t>(8, grain_for(dw, 32768)));
}

// The plain two-pass form: every source row resampled along x into one buffer, then blended
// along y; the test oracle of the stripe form.
Plane resize_bilinear_reference(const Plane& src, std::size_t dw, std::size_t dh) {
  const std::size_t sw = src.width, sh = src.height;
  Plane out(dw, dh);
  if (dw == 0 || dh == 0) return out;
  if (sw == 0 || sh == 0) throw std::logic_error("resize_bilinear 输入为空");
  const LinearAxis ax = linear_axis(sw, dw), ay = linear_axis(sh, dh);
  std::vector<double> mid(dw * sh);
  for (std::size_t y = 0; y < sh; ++y) bilinear_row_x<false>(src.row(y), sw, dw, ax, mid.data() + y * dw);
  for (std::size_t y = 0; y < dh; ++y) {
    const std::size_t i0 = ay.i0[y];
    const std::size_t i1 = std::min(i0 + 1, sh - 1);
    const double f = ay.f[y], g = 1.0 - f;
    bilinear_row_y(mid.data() + i0 * dw, mid.data() + i1 * dw, f, g, dw, out.row(y));
  }
  return out;
}

}  // namespace k4::color
