#include "filters.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>

#include <tbb/enumerable_thread_specific.h>

#include "box_core.h"
#include "cpu.h"
#include "parallel.h"
#include "sep_sweep.h"

#if defined(K4_COLOR_AVX2_PATHS)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace k4::color {

using detail::clamp_index;
using detail::grain_for;
using detail::parallel_rows;
using detail::reflect101;

Plane box_filter(const Plane& src, std::size_t k) {
  Plane out(src.width, src.height);
  Buffer<double> hsum;
  const std::size_t w = src.width;
  detail::box_filter_core(
      src.width, src.height, k,
      [&](std::size_t y, double* dst) {
        const float* s = src.row(y);
        for (std::size_t x = 0; x < w; ++x) dst[x] = s[x];
      },
      [&](std::size_t y, std::size_t x0, std::size_t n, const double* mean) {
        float* o = out.row(y) + x0;
        for (std::size_t c = 0; c < n; ++c) o[c] = static_cast<float>(mean[c]);
      },
      hsum);
  return out;
}

namespace {

// One row of the horizontal pass: the row padded by reflect101, then the taps in kernel order,
// each over the whole row, so every output's sum runs in kernel order and the column loop
// vectorises.
[[gnu::always_inline]] inline void sep_row_h_body(const float* s, std::size_t w, const float* kv, std::size_t n,
                                                  bool symmetric, float* pad, float* o) {
  const std::ptrdiff_t r = static_cast<std::ptrdiff_t>(n / 2), nw = static_cast<std::ptrdiff_t>(w);
  const std::ptrdiff_t padded = nw + 2 * r;
  if (nw > r) {
    // Only the border needs the mirror rule.
    for (std::ptrdiff_t i = 0; i < r; ++i) pad[i] = s[reflect101(i - r, nw)];
    std::copy(s, s + w, pad + r);
    for (std::ptrdiff_t i = r + nw; i < padded; ++i) pad[i] = s[reflect101(i - r, nw)];
  } else {
    for (std::ptrdiff_t i = 0; i < padded; ++i) pad[i] = s[reflect101(i - r, nw)];
  }
  if (symmetric) {
    // Mirrored taps share their weight: each pair is added before it is weighed, half the
    // multiplies, in the same order for every output.
    const float* mid = pad + n / 2;
    const float km = kv[n / 2];
    for (std::size_t x = 0; x < w; ++x) o[x] = km * mid[x];
    for (std::size_t j = 0; j < n / 2; ++j) {
      const float kj = kv[j];
      const float* a = pad + j;
      const float* b = pad + (n - 1 - j);
      for (std::size_t x = 0; x < w; ++x) o[x] += kj * (a[x] + b[x]);
    }
    return;
  }
  std::fill(o, o + w, 0.0f);
  for (std::size_t j = 0; j < n; ++j) {
    const float kj = kv[j];
    const float* p = pad + j;
    for (std::size_t x = 0; x < w; ++x) o[x] += kj * p[x];
  }
}

// One row of the vertical pass from the n rows it reads, in kernel order.
[[gnu::always_inline]] inline void sep_row_v_body(const float* const* rows, std::size_t w, const float* kv,
                                                  std::size_t n, bool symmetric, float* o) {
  if (symmetric) {
    const float* mid = rows[n / 2];
    const float km = kv[n / 2];
    for (std::size_t x = 0; x < w; ++x) o[x] = km * mid[x];
    for (std::size_t j = 0; j < n / 2; ++j) {
      const float kj = kv[j];
      const float* a = rows[j];
      const float* b = rows[n - 1 - j];
      for (std::size_t x = 0; x < w; ++x) o[x] += kj * (a[x] + b[x]);
    }
    return;
  }
  std::fill(o, o + w, 0.0f);
  for (std::size_t j = 0; j < n; ++j) {
    const float kj = kv[j];
    const float* t = rows[j];
    for (std::size_t x = 0; x < w; ++x) o[x] += kj * t[x];
  }
}

void sep_row_h_plain(const float* s, std::size_t w, const float* kv, std::size_t n, bool sym, float* pad, float* o) {
  sep_row_h_body(s, w, kv, n, sym, pad, o);
}
void sep_row_v_plain(const float* const* rows, std::size_t w, const float* kv, std::size_t n, bool sym, float* o) {
  sep_row_v_body(rows, w, kv, n, sym, o);
}

#if defined(K4_COLOR_AVX2_PATHS)
// The same loops compiled for wider vectors (separate multiplies and adds: the products and
// sums stay the plain build's).
__attribute__((target("avx2"))) void sep_row_h_avx2(const float* s, std::size_t w, const float* kv,
                                                         std::size_t n, bool sym, float* pad, float* o) {
  sep_row_h_body(s, w, kv, n, sym, pad, o);
}
__attribute__((target("avx2"))) void sep_row_v_avx2(const float* const* rows, std::size_t w, const float* kv,
                                                         std::size_t n, bool sym, float* o) {
  sep_row_v_body(rows, w, kv, n, sym, o);
}
__attribute__((target("avx512f"))) void sep_row_h_avx512(const float* s, std::size_t w, const float* kv,
                                                         std::size_t n, bool sym, float* pad, float* o) {
  sep_row_h_body(s, w, kv, n, sym, pad, o);
}
__attribute__((target("avx512f"))) void sep_row_v_avx512(const float* const* rows, std::size_t w, const float* kv,
                                                         std::size_t n, bool sym, float* o) {
  sep_row_v_body(rows, w, kv, n, sym, o);
}
#endif

using SepRows = detail::SepRowFns;

SepRows sep_rows_for(VectorPath path) {
  SepRows r{sep_row_h_plain, sep_row_v_plain};
#if defined(K4_COLOR_AVX2_PATHS)
  if (path == VectorPath::Auto && detail::have_avx512()) {
    r.h = sep_row_h_avx512;
    r.v = sep_row_v_avx512;
  } else if (path != VectorPath::Plain && detail::have_avx2()) {
    r.h = sep_row_h_avx2;
    r.v = sep_row_v_avx2;
  }
#else
  (void)path;
#endif
  return r;
}

// The horizontal pass into `tmp`, then the vertical one row by row into `dst(y, scratch)` (a
// row of the output, or the scratch row), handed to `put(y, row)`. A caller may write the row
// over the source: the horizontal pass has read all of it by then.
template <class Dst, class Put>
void sep_conv_rows(const Plane& src, const std::vector<float>& kernel, VectorPath path, Dst&& dst, Put&& put) {
  const std::size_t w = src.width, h = src.height, n = kernel.size();
  const std::ptrdiff_t r = static_cast<std::ptrdiff_t>(n / 2), nh = static_cast<std::ptrdiff_t>(h);
  const float* kv = kernel.data();
  const SepRows rows = sep_rows_for(path);
  // Every Gaussian kernel is its own mirror image (the same value for each distance).
  bool symmetric = n % 2 == 1;
  for (std::size_t j = 0; symmetric && j < n / 2; ++j) symmetric = kv[j] == kv[n - 1 - j];
  Plane tmp(w, h);
  parallel_rows(h, [&](std::size_t y0, std::size_t y1) {
    std::vector<float> pad(w + 2 * static_cast<std::size_t>(r));
    for (std::size_t y = y0; y < y1; ++y) rows.h(src.row(y), w, kv, n, symmetric, pad.data(), tmp.row(y));
  }, grain_for(w));
  parallel_rows(h, [&](std::size_t y0, std::size_t y1) {
    std::vector<float> row(w);
    std::vector<const float*> taps(n);
    for (std::size_t y = y0; y < y1; ++y) {
      for (std::size_t j = 0; j < n; ++j)
        taps[j] = tmp.row(static_cast<std::size_t>(
            reflect101(static_cast<std::ptrdiff_t>(y) + static_cast<std::ptrdiff_t>(j) - r, nh)));
      float* o = dst(y, row.data());
      rows.v(taps.data(), w, kv, n, symmetric, o);
      put(y, static_cast<const float*>(o));
    }
  }, grain_for(w));
}

}  // namespace

detail::SepRowFns detail::sep_row_fns(VectorPath path) { return sep_rows_for(path); }

Plane sep_conv(const Plane& src, const std::vector<float>& kernel, VectorPath path) {
  if (kernel.empty()) return src;
  Plane out(src.width, src.height);
  sep_conv_rows(
      src, kernel, path, [&](std::size_t y, float*) { return out.row(y); }, [](std::size_t, const float*) {});
  return out;
}

// Both in-place forms sweep down the plane with the horizontal pass kept in a ring of rows a
// window and a band tall: a row is written only once every horizontal row that reads it has
// been made, so no second plane is needed.
void gaussian_blur_inplace(Plane& p, std::size_t n) {
  if (n <= 1) return;
  const std::size_t w = p.width;
  detail::sep_conv_sweep<1>(
      w, p.height, gaussian_kernel(n), VectorPath::Auto,
      [&](std::size_t, std::size_t y, float*) { return static_cast<const float*>(p.row(y)); },
      [&](std::size_t y, const float* const out[1]) { std::copy_n(out[0], w, p.row(y)); });
}

void subtract_sep_conv_inplace(Plane& p, const std::vector<float>& kernel) {
  const std::size_t w = p.width;
  if (kernel.empty()) {
    for (float& v : p.samples) v = v - v;
    return;
  }
  detail::sep_conv_sweep<1>(
      w, p.height, kernel, VectorPath::Auto,
      [&](std::size_t, std::size_t y, float*) { return static_cast<const float*>(p.row(y)); },
      [&](std::size_t y, const float* const blur[1]) {
        float* s = p.row(y);
        for (std::size_t x = 0; x < w; ++x) s[x] = s[x] - blur[0][x];
      });
}

std::vector<float> gaussian_kernel(std::size_t n) {
  std::vector<float> k;
  switch (n) {
    case 0: return k;
    case 1: k = {1.0f}; break;
    case 3: k = {0.25f, 0.5f, 0.25f}; break;
    case 5: k = {0.0625f, 0.25f, 0.375f, 0.25f, 0.0625f}; break;
    case 7: k = {0.03125f, 0.109375f, 0.21875f, 0.28125f, 0.21875f, 0.109375f, 0.03125f}; break;
    default: {
      const double c = (static_cast<double>(n) - 1.0) * 0.5;
      const double sigma = 0.3 * (c - 1.0) + 0.8;
      const double coef = -0.5 / (sigma * sigma);
      k.resize(n);
      for (std::size_t i = 0; i < n; ++i) {
        const double d = static_cast<double>(i) - c;
        k[i] = static_cast<float>(std::exp(coef * d * d));
      }
    }
  }
  double sum = 0.0;
  for (float t : k) sum += t;
  const double inv = 1.0 / sum;
  for (float& t : k) t = static_cast<float>(t * inv);
  return k;
}

Plane gaussian_blur(const Plane& src, std::size_t n, VectorPath path) {
  if (n <= 1) return src;
  return sep_conv(src, gaussian_kernel(n), path);
}

Plane median3x3(const Plane& src) {
  const std::ptrdiff_t w = static_cast<std::ptrdiff_t>(src.width), h = static_cast<std::ptrdiff_t>(src.height);
  Plane out(src.width, src.height);
  parallel_rows(src.height, [&](std::size_t y0, std::size_t y1) {
    for (std::ptrdiff_t y = static_cast<std::ptrdiff_t>(y0); y < static_cast<std::ptrdiff_t>(y1); ++y) {
      for (std::ptrdiff_t x = 0; x < w; ++x) {
        std::array<float, 9> v;
        int n = 0;
        for (int dy = -1; dy <= 1; ++dy) {
          const std::ptrdiff_t yy = clamp_index(y + dy, h);
          for (int dx = -1; dx <= 1; ++dx) {
            const float s = src.at(static_cast<std::size_t>(clamp_index(x + dx, w)), static_cast<std::size_t>(yy));
            int j = n++;
            while (j > 0 && v[j - 1] > s) {
              v[j] = v[j - 1];
              --j;
            }
            v[j] = s;
          }
        }
        out.at(static_cast<std::size_t>(x), static_cast<std::size_t>(y)) = v[4];
      }
    }
  }, grain_for(src.width, 4096));
  return out;
}

namespace {

struct BilateralTables {
  std::array<float, 768> range;
  struct Offset {
    int dx, dy;
    float weight;
  };
  std::vector<Offset> offsets;

  BilateralTables() {
    for (int s = 0; s < 768; ++s) range[s] = static_cast<float>(std::exp(static_cast<double>(s) * s * -0.00125));
    for (int dy = -2; dy <= 2; ++dy)
      for (int dx = -2; dx <= 2; ++dx) {
        const double d = std::sqrt(static_cast<double>(dy * dy + dx * dx));
        if (d <= 2.0) offsets.push_back({dx, dy, static_cast<float>(std::exp(d * d * -0.02))});
      }
  }
};

const BilateralTables& bilateral_tables() {
  static const BilateralTables t;
  return t;
}

inline std::uint8_t round_to_byte(float v) {
  // nearbyint under the default rounding mode is round-half-to-even.
  float r = std::nearbyint(v);
  r = r > 0.0f ? r : 0.0f;
  r = r < 255.0f ? r : 255.0f;
  return static_cast<std::uint8_t>(r);
}

}  // namespace

Image3 bilateral_filter_reference(const Image3& img) {
  const std::vector<std::uint8_t> rgb = image3_to_rgb8(img);
  const std::ptrdiff_t w = static_cast<std::ptrdiff_t>(img.width), h = static_cast<std::ptrdiff_t>(img.height);
  std::vector<std::uint8_t> out(rgb.size());
  const BilateralTables& t = bilateral_tables();
  parallel_rows(img.height, [&](std::size_t y0, std::size_t y1) {
    for (std::ptrdiff_t y = static_cast<std::ptrdiff_t>(y0); y < static_cast<std::ptrdiff_t>(y1); ++y) {
      for (std::ptrdiff_t x = 0; x < w; ++x) {
        const std::uint8_t* c0 = &rgb[static_cast<std::size_t>((y * w + x) * 3)];
        float sr = 0.0f, sg = 0.0f, sb = 0.0f, tot = 0.0f;
        for (const auto& o : t.offsets) {
          const std::ptrdiff_t yy = reflect101(y + o.dy, h), xx = reflect101(x + o.dx, w);
          const std::uint8_t* c = &rgb[static_cast<std::size_t>((yy * w + xx) * 3)];
          const int diff = std::abs(c[0] - c0[0]) + std::abs(c[1] - c0[1]) + std::abs(c[2] - c0[2]);
          const float wgt = o.weight * t.range[diff];
          sr += c[0] * wgt;
          sg += c[1] * wgt;
          sb += c[2] * wgt;
          tot += wgt;
        }
        const float inv = 1.0f / tot;
        std::uint8_t* d = &out[static_cast<std::size_t>((y * w + x) * 3)];
        d[0] = round_to_byte(sr * inv);
        d[1] = round_to_byte(sg * inv);
        d[2] = round_to_byte(sb * inv);
      }
    }
  }, grain_for(img.width, 2048));
  return rgb8_to_image3(out, img.width, img.height);
}


namespace {

// The filter's window in the reference's tap order, each tap named by how its weight is found.
// A neighbour q = p + o and the pixel p share one range weight: the sum of channel differences
// is the same seen from either side, and so are the space weights of o and -o. So the weight of
// every forward offset (down, or right on the same row) is worked out once per pixel, and the
// mirrored tap of a pixel p reads the one its neighbour p - o already has. Each weight is the
// same product of the same two floats the plain loop forms, so the sums come out bit for bit.
struct BilateralPlan {
  struct Forward {
    int dx, dy;
    float space;
  };
  struct Tap {
    int dx, dy;
    int forward;  // index into `forward`, or -1 for the centre
    bool mirrored;
  };
  std::vector<Forward> forward;
  std::vector<Tap> taps;
  float centre = 1.0f;

  BilateralPlan() {
    const BilateralTables& t = bilateral_tables();
    for (const auto& o : t.offsets)
      if (o.dy > 0 || (o.dy == 0 && o.dx > 0)) forward.push_back({o.dx, o.dy, o.weight});
    for (const auto& o : t.offsets) {
      Tap tap{o.dx, o.dy, -1, false};
      for (std::size_t f = 0; f < forward.size(); ++f) {
        if (forward[f].dx == o.dx && forward[f].dy == o.dy) tap.forward = static_cast<int>(f);
        if (forward[f].dx == -o.dx && forward[f].dy == -o.dy) {
          tap.forward = static_cast<int>(f);
          tap.mirrored = true;
        }
      }
      if (tap.forward < 0) centre = o.weight * t.range[0];
      taps.push_back(tap);
    }
  }
};

const BilateralPlan& bilateral_plan() {
  static const BilateralPlan p;
  return p;
}

constexpr std::ptrdiff_t kBilateralPadX = 4;  // forward weights are made two past each edge
constexpr std::size_t kBilateralInputRows = 5;
constexpr std::size_t kBilateralWeightRows = 3;

// A stripe's rolling window: the five input rows the current output row reads (as the bytes
// the reference converts to, held as floats, padded by four on each side with the reflect101
// border) and the last three rows of forward weights. Kept per worker thread and reused by
// every stripe it runs.
struct BilateralScratch {
  std::size_t stride = 0;
  std::vector<float> input;    // [row slot][channel][stride]
  std::vector<float> weights;  // [row slot][forward offset][stride]

  void reserve(std::size_t width, std::size_t forward) {
    stride = width + 2 * static_cast<std::size_t>(kBilateralPadX);
    input.resize(kBilateralInputRows * 3 * stride);
    weights.resize(kBilateralWeightRows * forward * stride);
  }
  // Column x (from -4) of channel c of image row y.
  float* in(int c, std::ptrdiff_t y) {
    const std::size_t slot = static_cast<std::size_t>(y + 8) % kBilateralInputRows;
    return input.data() + (slot * 3 + static_cast<std::size_t>(c)) * stride + kBilateralPadX;
  }
  float* wt(std::size_t f, std::size_t forward, std::ptrdiff_t y) {
    const std::size_t slot = static_cast<std::size_t>(y + 8) % kBilateralWeightRows;
    return weights.data() + (slot * forward + f) * stride + kBilateralPadX;
  }
};

// The same from interleaved bytes (`stride` a pixel, R, G, B first): the values the planes those
// bytes widen to would give.
void bilateral_load_row(const PixelBytes& img, std::ptrdiff_t y, BilateralScratch& s, VectorPath) {
  const std::ptrdiff_t w = static_cast<std::ptrdiff_t>(img.width), h = static_cast<std::ptrdiff_t>(img.height);
  const std::uint8_t* src = img.data + static_cast<std::size_t>(reflect101(y, h)) * img.width * img.stride;
  for (int c = 0; c < 3; ++c) {
    float* o = s.in(c, y);
    for (std::ptrdiff_t x = 0; x < w; ++x) o[x] = static_cast<float>(src[static_cast<std::size_t>(x) * img.stride + c]);
    for (std::ptrdiff_t x = -kBilateralPadX; x < 0; ++x) o[x] = o[reflect101(x, w)];
    for (std::ptrdiff_t x = w; x < w + kBilateralPadX; ++x) o[x] = o[reflect101(x, w)];
  }
}

void bilateral_load_row(const Image3& img, std::ptrdiff_t y, BilateralScratch& s, VectorPath path) {
  const std::ptrdiff_t w = static_cast<std::ptrdiff_t>(img.width), h = static_cast<std::ptrdiff_t>(img.height);
  const std::size_t src_row = static_cast<std::size_t>(reflect101(y, h));
  for (int c = 0; c < 3; ++c) {
    const float* src = img.channel(c).row(src_row);
    float* o = s.in(c, y);
    std::ptrdiff_t x = 0;
#if defined(__SSE2__)
    // float_to_byte's value kept in float: max and min put NaN at 0 as its selects do, and
    // within 0..255 truncating through int gives the same integer.
    if (path != VectorPath::Plain) {
      const __m128 zero = _mm_setzero_ps(), top = _mm_set1_ps(255.0f);
      for (; x + 4 <= w; x += 4) {
        const __m128 v = _mm_min_ps(_mm_max_ps(_mm_loadu_ps(src + x), zero), top);
        _mm_storeu_ps(o + x, _mm_cvtepi32_ps(_mm_cvttps_epi32(v)));
      }
    }
#endif
    for (; x < w; ++x) o[x] = static_cast<float>(float_to_byte(src[x]));
    for (std::ptrdiff_t x = -kBilateralPadX; x < 0; ++x) o[x] = o[reflect101(x, w)];
    for (std::ptrdiff_t x = w; x < w + kBilateralPadX; ++x) o[x] = o[reflect101(x, w)];
  }
}

// Weight of every forward offset at row y, columns [x0, x1) (from -2 to w + 2).
void bilateral_weights_plain(BilateralScratch& s, std::ptrdiff_t y, std::ptrdiff_t x0, std::ptrdiff_t x1) {
  const BilateralPlan& plan = bilateral_plan();
  const BilateralTables& t = bilateral_tables();
  const std::size_t nf = plan.forward.size();
  const float *c0 = s.in(0, y), *c1 = s.in(1, y), *c2 = s.in(2, y);
  for (std::size_t f = 0; f < nf; ++f) {
    const auto& o = plan.forward[f];
    const float *n0 = s.in(0, y + o.dy) + o.dx, *n1 = s.in(1, y + o.dy) + o.dx, *n2 = s.in(2, y + o.dy) + o.dx;
    float* out = s.wt(f, nf, y);
    for (std::ptrdiff_t x = x0; x < x1; ++x) {
      const int diff = static_cast<int>(std::fabs(n0[x] - c0[x]) + std::fabs(n1[x] - c1[x]) + std::fabs(n2[x] - c2[x]));
      out[x] = o.space * t.range[diff];
    }
  }
}

// Output row y, columns [x0, x1), in the reference's order of taps and sums.
void bilateral_sum_plain(BilateralScratch& s, std::ptrdiff_t y, std::ptrdiff_t x0, std::ptrdiff_t x1, float* out_r,
                         float* out_g, float* out_b) {
  const BilateralPlan& plan = bilateral_plan();
  const std::size_t nf = plan.forward.size();
  for (std::ptrdiff_t x = x0; x < x1; ++x) {
    float sr = 0.0f, sg = 0.0f, sb = 0.0f, tot = 0.0f;
    for (const auto& tap : plan.taps) {
      float wgt;
      if (tap.forward < 0) wgt = plan.centre;
      else if (tap.mirrored) wgt = s.wt(static_cast<std::size_t>(tap.forward), nf, y + tap.dy)[x + tap.dx];
      else wgt = s.wt(static_cast<std::size_t>(tap.forward), nf, y)[x];
      sr += s.in(0, y + tap.dy)[x + tap.dx] * wgt;
      sg += s.in(1, y + tap.dy)[x + tap.dx] * wgt;
      sb += s.in(2, y + tap.dy)[x + tap.dx] * wgt;
      tot += wgt;
    }
    const float inv = 1.0f / tot;
    out_r[x] = round_to_byte(sr * inv);
    out_g[x] = round_to_byte(sg * inv);
    out_b[x] = round_to_byte(sb * inv);
  }
}

#if defined(K4_COLOR_AVX2_PATHS)
// Per tap of output row y: where its weight (null: the centre's) and its neighbour's three
// channels start for column 0. Made once a row for whichever vector form sums it.
struct BilateralTapRows {
  std::size_t taps = 0;
  const float* w[32];
  const float* n[32][3];
};

BilateralTapRows bilateral_tap_rows(BilateralScratch& s, std::ptrdiff_t y) {
  const BilateralPlan& plan = bilateral_plan();
  const std::size_t nf = plan.forward.size();
  BilateralTapRows r;
  r.taps = plan.taps.size();
  for (std::size_t k = 0; k < r.taps; ++k) {
    const auto& tap = plan.taps[k];
    if (tap.forward < 0) r.w[k] = nullptr;
    else if (tap.mirrored) r.w[k] = s.wt(static_cast<std::size_t>(tap.forward), nf, y + tap.dy) + tap.dx;
    else r.w[k] = s.wt(static_cast<std::size_t>(tap.forward), nf, y);
    for (int c = 0; c < 3; ++c) r.n[k][c] = s.in(c, y + tap.dy) + tap.dx;
  }
  return r;
}

// Eight columns at a time with each lane doing the plain loop's arithmetic; both return where
// the plain loop takes over.
__attribute__((target("avx2"))) std::ptrdiff_t bilateral_weights_avx2(BilateralScratch& s, std::ptrdiff_t y,
                                                                       std::ptrdiff_t x0, std::ptrdiff_t x1) {
  const BilateralPlan& plan = bilateral_plan();
  const BilateralTables& t = bilateral_tables();
  const std::size_t nf = plan.forward.size();
  const float *c0 = s.in(0, y), *c1 = s.in(1, y), *c2 = s.in(2, y);
  const __m256 sign = _mm256_set1_ps(-0.0f);
  std::ptrdiff_t x = x0;
  for (std::size_t f = 0; f < nf; ++f) {
    const auto& o = plan.forward[f];
    const float *n0 = s.in(0, y + o.dy) + o.dx, *n1 = s.in(1, y + o.dy) + o.dx, *n2 = s.in(2, y + o.dy) + o.dx;
    const __m256 space = _mm256_set1_ps(o.space);
    float* out = s.wt(f, nf, y);
    for (x = x0; x + 8 <= x1; x += 8) {
      const __m256 d0 = _mm256_andnot_ps(sign, _mm256_sub_ps(_mm256_loadu_ps(n0 + x), _mm256_loadu_ps(c0 + x)));
      const __m256 d1 = _mm256_andnot_ps(sign, _mm256_sub_ps(_mm256_loadu_ps(n1 + x), _mm256_loadu_ps(c1 + x)));
      const __m256 d2 = _mm256_andnot_ps(sign, _mm256_sub_ps(_mm256_loadu_ps(n2 + x), _mm256_loadu_ps(c2 + x)));
      const __m256i diff = _mm256_cvttps_epi32(_mm256_add_ps(_mm256_add_ps(d0, d1), d2));
      _mm256_storeu_ps(out + x, _mm256_mul_ps(space, _mm256_i32gather_ps(t.range.data(), diff, 4)));
    }
  }
  return x;
}

__attribute__((target("avx2"))) std::ptrdiff_t bilateral_sum_avx2(const BilateralTapRows& rows, std::ptrdiff_t x0,
                                                                   std::ptrdiff_t w, float* out_r, float* out_g,
                                                                   float* out_b) {
  const BilateralPlan& plan = bilateral_plan();
  const std::size_t taps = rows.taps;
  const float* const* wsrc = rows.w;
  const float* const(*nsrc)[3] = rows.n;
  const __m256 zero = _mm256_setzero_ps(), top = _mm256_set1_ps(255.0f), one = _mm256_set1_ps(1.0f);
  const __m256 centre = _mm256_set1_ps(plan.centre);
  std::ptrdiff_t x = x0;
  for (; x + 8 <= w; x += 8) {
    __m256 sr = zero, sg = zero, sb = zero, tot = zero;
    for (std::size_t k = 0; k < taps; ++k) {
      const __m256 wgt = wsrc[k] ? _mm256_loadu_ps(wsrc[k] + x) : centre;
      sr = _mm256_add_ps(sr, _mm256_mul_ps(_mm256_loadu_ps(nsrc[k][0] + x), wgt));
      sg = _mm256_add_ps(sg, _mm256_mul_ps(_mm256_loadu_ps(nsrc[k][1] + x), wgt));
      sb = _mm256_add_ps(sb, _mm256_mul_ps(_mm256_loadu_ps(nsrc[k][2] + x), wgt));
      tot = _mm256_add_ps(tot, wgt);
    }
    const __m256 inv = _mm256_div_ps(one, tot);
    constexpr int mode = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;
    const __m256 rr = _mm256_round_ps(_mm256_mul_ps(sr, inv), mode);
    const __m256 rg = _mm256_round_ps(_mm256_mul_ps(sg, inv), mode);
    const __m256 rb = _mm256_round_ps(_mm256_mul_ps(sb, inv), mode);
    _mm256_storeu_ps(out_r + x, _mm256_min_ps(_mm256_max_ps(rr, zero), top));
    _mm256_storeu_ps(out_g + x, _mm256_min_ps(_mm256_max_ps(rg, zero), top));
    _mm256_storeu_ps(out_b + x, _mm256_min_ps(_mm256_max_ps(rb, zero), top));
  }
  return x;
}
// The same with sixteen lanes. GCC 12 flags the undefined pass-through operand inside its own
// AVX-512 intrinsics as maybe uninitialised; the warning is about the header, not this code.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
__attribute__((target("avx512f,avx2"))) std::ptrdiff_t bilateral_weights_avx512(BilateralScratch& s, std::ptrdiff_t y,
                                                                                std::ptrdiff_t x0, std::ptrdiff_t x1) {
  const BilateralPlan& plan = bilateral_plan();
  const BilateralTables& t = bilateral_tables();
  const std::size_t nf = plan.forward.size();
  const float *c0 = s.in(0, y), *c1 = s.in(1, y), *c2 = s.in(2, y);
  std::ptrdiff_t x = x0;
  for (std::size_t f = 0; f < nf; ++f) {
    const auto& o = plan.forward[f];
    const float *n0 = s.in(0, y + o.dy) + o.dx, *n1 = s.in(1, y + o.dy) + o.dx, *n2 = s.in(2, y + o.dy) + o.dx;
    const __m512 space = _mm512_set1_ps(o.space);
    float* out = s.wt(f, nf, y);
    for (x = x0; x + 16 <= x1; x += 16) {
      const __m512 d0 = _mm512_abs_ps(_mm512_sub_ps(_mm512_loadu_ps(n0 + x), _mm512_loadu_ps(c0 + x)));
      const __m512 d1 = _mm512_abs_ps(_mm512_sub_ps(_mm512_loadu_ps(n1 + x), _mm512_loadu_ps(c1 + x)));
      const __m512 d2 = _mm512_abs_ps(_mm512_sub_ps(_mm512_loadu_ps(n2 + x), _mm512_loadu_ps(c2 + x)));
      const __m512i diff = _mm512_cvttps_epi32(_mm512_add_ps(_mm512_add_ps(d0, d1), d2));
      _mm512_storeu_ps(out + x, _mm512_mul_ps(space, _mm512_i32gather_ps(diff, t.range.data(), 4)));
    }
  }
  return x;
}

__attribute__((target("avx512f,avx2"))) std::ptrdiff_t bilateral_sum_avx512(const BilateralTapRows& rows,
                                                                            std::ptrdiff_t w, float* out_r,
                                                                            float* out_g, float* out_b) {
  const BilateralPlan& plan = bilateral_plan();
  const std::size_t taps = rows.taps;
  const float* const* wsrc = rows.w;
  const float* const(*nsrc)[3] = rows.n;
  const __m512 zero = _mm512_setzero_ps(), top = _mm512_set1_ps(255.0f), one = _mm512_set1_ps(1.0f);
  const __m512 centre = _mm512_set1_ps(plan.centre);
  std::ptrdiff_t x = 0;
  for (; x + 16 <= w; x += 16) {
    __m512 sr = zero, sg = zero, sb = zero, tot = zero;
    for (std::size_t k = 0; k < taps; ++k) {
      const __m512 wgt = wsrc[k] ? _mm512_loadu_ps(wsrc[k] + x) : centre;
      sr = _mm512_add_ps(sr, _mm512_mul_ps(_mm512_loadu_ps(nsrc[k][0] + x), wgt));
      sg = _mm512_add_ps(sg, _mm512_mul_ps(_mm512_loadu_ps(nsrc[k][1] + x), wgt));
      sb = _mm512_add_ps(sb, _mm512_mul_ps(_mm512_loadu_ps(nsrc[k][2] + x), wgt));
      tot = _mm512_add_ps(tot, wgt);
    }
    const __m512 inv = _mm512_div_ps(one, tot);
    constexpr int mode = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;
    const __m512 rr = _mm512_roundscale_ps(_mm512_mul_ps(sr, inv), mode);
    const __m512 rg = _mm512_roundscale_ps(_mm512_mul_ps(sg, inv), mode);
    const __m512 rb = _mm512_roundscale_ps(_mm512_mul_ps(sb, inv), mode);
    _mm512_storeu_ps(out_r + x, _mm512_min_ps(_mm512_max_ps(rr, zero), top));
    _mm512_storeu_ps(out_g + x, _mm512_min_ps(_mm512_max_ps(rg, zero), top));
    _mm512_storeu_ps(out_b + x, _mm512_min_ps(_mm512_max_ps(rb, zero), top));
  }
  return x;
}
#pragma GCC diagnostic pop
#endif

void bilateral_weights(BilateralScratch& s, std::ptrdiff_t y, std::ptrdiff_t w, VectorPath path) {
  std::ptrdiff_t x = -2;
#if defined(K4_COLOR_AVX2_PATHS)
  if (path == VectorPath::Auto && detail::have_avx512()) x = bilateral_weights_avx512(s, y, x, w + 2);
  if (path != VectorPath::Plain && detail::have_avx2()) x = bilateral_weights_avx2(s, y, x, w + 2);
#endif
  (void)path;
  bilateral_weights_plain(s, y, x, w + 2);
}

}  // namespace

Image3 bilateral_filter(const Image3& img, VectorPath path) {
  Image3 out;
  bilateral_filter_into(img, out, path);
  return out;
}

namespace {

// The filter's sweep over any input `img` (width, height, and a bilateral_load_row for it);
// rows(y, float*& r, float*& g, float*& b) gives where output row y goes, done(y) runs once it
// is written.
template <class In, class Rows, class Done>
void bilateral_sweep(const In& img, VectorPath path, Rows&& rows, Done&& done) {
  const std::ptrdiff_t w = static_cast<std::ptrdiff_t>(img.width);
  if (img.width == 0 || img.height == 0) return;
  const std::size_t nf = bilateral_plan().forward.size();
  tbb::enumerable_thread_specific<BilateralScratch> scratch;
  parallel_rows(img.height, [&](std::size_t y0, std::size_t y1) {
    BilateralScratch& s = scratch.local();
    s.reserve(img.width, nf);
    const std::ptrdiff_t first = static_cast<std::ptrdiff_t>(y0), end = static_cast<std::ptrdiff_t>(y1);
    // Prime the window: input rows up to first + 1, forward weights of the two rows above.
    for (std::ptrdiff_t y = first - 2; y < first + 2; ++y) bilateral_load_row(img, y, s, path);
    for (std::ptrdiff_t y = first - 2; y < first; ++y) bilateral_weights(s, y, w, path);
    for (std::ptrdiff_t y = first; y < end; ++y) {
      bilateral_load_row(img, y + 2, s, path);
      bilateral_weights(s, y, w, path);
      const std::size_t row = static_cast<std::size_t>(y);
      float *r = nullptr, *g = nullptr, *b = nullptr;
      rows(row, r, g, b);
      std::ptrdiff_t x = 0;
#if defined(K4_COLOR_AVX2_PATHS)
      if (path != VectorPath::Plain && detail::have_avx2()) {
        const BilateralTapRows taps = bilateral_tap_rows(s, y);
        if (path == VectorPath::Auto && detail::have_avx512()) x = bilateral_sum_avx512(taps, w, r, g, b);
        x = bilateral_sum_avx2(taps, x, w, r, g, b);
      }
#endif
      bilateral_sum_plain(s, y, x, w, r, g, b);
      done(row, r, g, b);
    }
  }, std::max<std::size_t>(16, grain_for(img.width, 32768)));
}

}  // namespace

void bilateral_filter_into(const Image3& img, Image3& out, VectorPath path) {
  if (&img == &out) throw std::logic_error("bilateral_filter_into 不能原地");
  if (out.width != img.width || out.height != img.height || !out.r.same_size(img.r) || !out.g.same_size(img.r) ||
      !out.b.same_size(img.r))
    out = Image3(img.width, img.height);
  bilateral_sweep(
      img, path,
      [&](std::size_t y, float*& r, float*& g, float*& b) {
        r = out.r.row(y);
        g = out.g.row(y);
        b = out.b.row(y);
      },
      [](std::size_t, const float*, const float*, const float*) {});
}

namespace {

template <class In>
Buffer<std::uint8_t> bilateral_to_rgb8(const In& img, VectorPath path) {
  const std::size_t w = img.width;
  Buffer<std::uint8_t> out(w * img.height * 3);
  tbb::enumerable_thread_specific<std::vector<float>> rows([&] { return std::vector<float>(3 * w); });
  bilateral_sweep(
      img, path,
      [&](std::size_t, float*& r, float*& g, float*& b) {
        std::vector<float>& t = rows.local();
        r = t.data();
        g = r + w;
        b = g + w;
      },
      [&](std::size_t y, const float* r, const float* g, const float* b) {
        // Every sum is already a whole number from 0 to 255.
        std::uint8_t* o = out.data() + y * w * 3;
        for (std::size_t x = 0; x < w; ++x) {
          o[3 * x] = static_cast<std::uint8_t>(r[x]);
          o[3 * x + 1] = static_cast<std::uint8_t>(g[x]);
          o[3 * x + 2] = static_cast<std::uint8_t>(b[x]);
        }
      });
  return out;
}

}  // namespace

Buffer<std::uint8_t> bilateral_filter_rgb8(const Image3& img, VectorPath path) { return bilateral_to_rgb8(img, path); }

Buffer<std::uint8_t> bilateral_filter_rgb8(const PixelBytes& img, VectorPath path) { return bilateral_to_rgb8(img, path); }

SobelGradients sobel_gradients(const Gray8& img) {
  const std::size_t w = img.width, h = img.height;
  SobelGradients g;
  g.gx.resize(w * h);
  g.gy.resize(w * h);
  const std::ptrdiff_t nw = static_cast<std::ptrdiff_t>(w), nh = static_cast<std::ptrdiff_t>(h);
  parallel_rows(h, [&](std::size_t y0, std::size_t y1) {
    for (std::size_t y = y0; y < y1; ++y) {
      const std::uint8_t* rm = img.row(static_cast<std::size_t>(reflect101(static_cast<std::ptrdiff_t>(y) - 1, nh)));
      const std::uint8_t* rc = img.row(y);
      const std::uint8_t* rp = img.row(static_cast<std::size_t>(reflect101(static_cast<std::ptrdiff_t>(y) + 1, nh)));
      std::int16_t* ox = g.gx.data() + y * w;
      std::int16_t* oy = g.gy.data() + y * w;
      auto at = [&](std::ptrdiff_t x) {
        const std::size_t xm = static_cast<std::size_t>(reflect101(x - 1, nw));
        const std::size_t xp = static_cast<std::size_t>(reflect101(x + 1, nw));
        const std::size_t xc = static_cast<std::size_t>(x);
        ox[xc] = static_cast<std::int16_t>(rm[xp] + rp[xp] + 2 * rc[xp] - rm[xm] - rp[xm] - 2 * rc[xm]);
        oy[xc] = static_cast<std::int16_t>(2 * rp[xc] - 2 * rm[xc] + rp[xp] + rp[xm] - rm[xp] - rm[xm]);
      };
      if (nw <= 2) {
        for (std::ptrdiff_t x = 0; x < nw; ++x) at(x);
        continue;
      }
      at(0);
      // Interior without border tests, so the compiler can vectorise it.
      for (std::size_t x = 1; x + 1 < w; ++x) {
        ox[x] = static_cast<std::int16_t>(rm[x + 1] + rp[x + 1] + 2 * rc[x + 1] - rm[x - 1] - rp[x - 1] - 2 * rc[x - 1]);
        oy[x] = static_cast<std::int16_t>(2 * rp[x] - 2 * rm[x] + rp[x + 1] + rp[x - 1] - rm[x + 1] - rm[x - 1]);
      }
      at(nw - 1);
    }
  }, grain_for(w));
  return g;
}

Plane diff_x(const Plane& src) {
  Plane out;
  diff_x_into(src, out);
  return out;
}

Plane diff_y(const Plane& src) {
  Plane out;
  diff_y_into(src, out);
  return out;
}

void diff_x_into(const Plane& src, Plane& out) {
  const std::size_t w = src.width;
  out.reshape(src.width, src.height);
  parallel_rows(src.height, [&](std::size_t y0, std::size_t y1) {
    for (std::size_t y = y0; y < y1; ++y) {
      const float* s = src.row(y);
      float* o = out.row(y);
      if (w == 1) {
        o[0] = 0.0f;
        continue;
      }
      o[0] = s[1] - s[0];
      for (std::size_t x = 1; x + 1 < w; ++x) o[x] = s[x + 1] - s[x - 1];
      o[w - 1] = s[w - 1] - s[w - 2];
    }
  }, grain_for(w));
}

void diff_y_into(const Plane& src, Plane& out) {
  const std::size_t w = src.width, h = src.height;
  out.reshape(w, h);
  parallel_rows(h, [&](std::size_t y0, std::size_t y1) {
    for (std::size_t y = y0; y < y1; ++y) {
      const float* up = src.row(y == 0 ? 0 : y - 1);
      const float* dn = src.row(y + 1 < h ? y + 1 : h - 1);
      float* o = out.row(y);
      for (std::size_t x = 0; x < w; ++x) o[x] = dn[x] - up[x];
    }
  }, grain_for(w));
}

}  // namespace k4::color
