#include "filters.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "box_core.h"
#include "cpu.h"
#include "parallel.h"

#if defined(K4_COLOR_AVX2_PATHS)
#include <immintrin.h>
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

Plane sep_conv(const Plane& src, const std::vector<float>& kernel) {
  const std::size_t w = src.width, h = src.height, n = kernel.size();
  if (n == 0) return src;
  const std::ptrdiff_t r = static_cast<std::ptrdiff_t>(n / 2);
  const std::ptrdiff_t nw = static_cast<std::ptrdiff_t>(w), nh = static_cast<std::ptrdiff_t>(h);
  const float* kv = kernel.data();
  Plane tmp(w, h);
  parallel_rows(h, [&](std::size_t y0, std::size_t y1) {
    std::vector<float> pad(w + 2 * static_cast<std::size_t>(r));
    for (std::size_t y = y0; y < y1; ++y) {
      const float* s = src.row(y);
      for (std::ptrdiff_t i = 0; i < static_cast<std::ptrdiff_t>(pad.size()); ++i)
        pad[i] = s[reflect101(i - r, nw)];
      float* o = tmp.row(y);
      std::fill(o, o + w, 0.0f);
      // Tap-outer order keeps each output's sum in kernel order and lets the
      // column loop vectorise.
      for (std::size_t j = 0; j < n; ++j) {
        const float kj = kv[j];
        const float* p = pad.data() + j;
        for (std::size_t x = 0; x < w; ++x) o[x] += kj * p[x];
      }
    }
  }, grain_for(w));
  Plane out(w, h);
  parallel_rows(h, [&](std::size_t y0, std::size_t y1) {
    for (std::size_t y = y0; y < y1; ++y) {
      float* o = out.row(y);
      std::fill(o, o + w, 0.0f);
      for (std::size_t j = 0; j < n; ++j) {
        const float kj = kv[j];
        const float* t = tmp.row(static_cast<std::size_t>(
            reflect101(static_cast<std::ptrdiff_t>(y) + static_cast<std::ptrdiff_t>(j) - r, nh)));
        for (std::size_t x = 0; x < w; ++x) o[x] += kj * t[x];
      }
    }
  }, grain_for(w));
  return out;
}

namespace {

// The horizontal pass of sep_conv into `tmp`, then the vertical one row by row into a
// buffer handed to `put(y, row)`: the same sums in the same order as sep_conv, so a caller
// may write the row over the source (the horizontal pass has read all of it by then).
template <class Put>
void sep_conv_rows(const Plane& src, const std::vector<float>& kernel, Put&& put) {
  const std::size_t w = src.width, h = src.height, n = kernel.size();
  const std::ptrdiff_t r = static_cast<std::ptrdiff_t>(n / 2);
  const std::ptrdiff_t nw = static_cast<std::ptrdiff_t>(w), nh = static_cast<std::ptrdiff_t>(h);
  const float* kv = kernel.data();
  Plane tmp(w, h);
  parallel_rows(h, [&](std::size_t y0, std::size_t y1) {
    std::vector<float> pad(w + 2 * static_cast<std::size_t>(r));
    for (std::size_t y = y0; y < y1; ++y) {
      const float* s = src.row(y);
      for (std::ptrdiff_t i = 0; i < static_cast<std::ptrdiff_t>(pad.size()); ++i)
        pad[i] = s[reflect101(i - r, nw)];
      float* o = tmp.row(y);
      std::fill(o, o + w, 0.0f);
      for (std::size_t j = 0; j < n; ++j) {
        const float kj = kv[j];
        const float* p = pad.data() + j;
        for (std::size_t x = 0; x < w; ++x) o[x] += kj * p[x];
      }
    }
  }, grain_for(w));
  parallel_rows(h, [&](std::size_t y0, std::size_t y1) {
    std::vector<float> row(w);
    for (std::size_t y = y0; y < y1; ++y) {
      float* o = row.data();
      std::fill(o, o + w, 0.0f);
      for (std::size_t j = 0; j < n; ++j) {
        const float kj = kv[j];
        const float* t = tmp.row(static_cast<std::size_t>(
            reflect101(static_cast<std::ptrdiff_t>(y) + static_cast<std::ptrdiff_t>(j) - r, nh)));
        for (std::size_t x = 0; x < w; ++x) o[x] += kj * t[x];
      }
      put(y, static_cast<const float*>(o));
    }
  }, grain_for(w));
}

}  // namespace

void gaussian_blur_inplace(Plane& p, std::size_t n) {
  if (n <= 1) return;
  const std::size_t w = p.width;
  sep_conv_rows(p, gaussian_kernel(n), [&](std::size_t y, const float* row) { std::copy(row, row + w, p.row(y)); });
}

void subtract_sep_conv_inplace(Plane& p, const std::vector<float>& kernel) {
  const std::size_t w = p.width;
  if (kernel.empty()) {
    for (float& v : p.samples) v = v - v;
    return;
  }
  sep_conv_rows(p, kernel, [&](std::size_t y, const float* blur) {
    float* s = p.row(y);
    for (std::size_t x = 0; x < w; ++x) s[x] = s[x] - blur[x];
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

Plane gaussian_blur(const Plane& src, std::size_t n) {
  if (n <= 1) return src;
  return sep_conv(src, gaussian_kernel(n));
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

// The rows a stripe of the bilateral filter reads, as bytes (truncated like the reference's
// conversion), planar and padded by two on every side with the reflect101 border, so that
// every tap is a plain offset from the centre.
struct BilateralRows {
  std::size_t stride = 0;
  std::ptrdiff_t y_first = 0;
  std::vector<std::uint8_t> bytes[3];

  void fill(const Image3& img, std::ptrdiff_t y0, std::ptrdiff_t y1) {
    const std::ptrdiff_t w = static_cast<std::ptrdiff_t>(img.width), h = static_cast<std::ptrdiff_t>(img.height);
    stride = img.width + 4;
    y_first = y0 - 2;
    const std::size_t rows = static_cast<std::size_t>(y1 - y0 + 4);
    for (int c = 0; c < 3; ++c) {
      std::vector<std::uint8_t>& b = bytes[c];
      b.resize(rows * stride);
      const Plane& p = img.channel(c);
      for (std::size_t r = 0; r < rows; ++r) {
        const float* s = p.row(static_cast<std::size_t>(reflect101(y_first + static_cast<std::ptrdiff_t>(r), h)));
        std::uint8_t* o = b.data() + r * stride + 2;
        for (std::ptrdiff_t x = 0; x < w; ++x) o[x] = float_to_byte(s[x]);
        for (std::ptrdiff_t x = -2; x < 0; ++x) o[x] = o[reflect101(x, w)];
        for (std::ptrdiff_t x = w; x < w + 2; ++x) o[x] = o[reflect101(x, w)];
      }
    }
  }
  // The byte of channel c at (x, y), x from -2, y within the stripe's reach.
  const std::uint8_t* at(int c, std::ptrdiff_t x, std::ptrdiff_t y) const {
    return bytes[c].data() + static_cast<std::size_t>(y - y_first) * stride + static_cast<std::size_t>(x + 2);
  }
};

// Pixels [x0, x1) of row y, one at a time, in the reference's order of taps and sums.
void bilateral_plain_span(const BilateralRows& rows, std::ptrdiff_t y, std::ptrdiff_t x0, std::ptrdiff_t x1,
                          float* out_r, float* out_g, float* out_b) {
  const BilateralTables& t = bilateral_tables();
  for (std::ptrdiff_t x = x0; x < x1; ++x) {
    const int c0 = *rows.at(0, x, y), c1 = *rows.at(1, x, y), c2 = *rows.at(2, x, y);
    float sr = 0.0f, sg = 0.0f, sb = 0.0f, tot = 0.0f;
    for (const auto& o : t.offsets) {
      const int n0 = *rows.at(0, x + o.dx, y + o.dy), n1 = *rows.at(1, x + o.dx, y + o.dy),
                n2 = *rows.at(2, x + o.dx, y + o.dy);
      const int diff = std::abs(n0 - c0) + std::abs(n1 - c1) + std::abs(n2 - c2);
      const float wgt = o.weight * t.range[diff];
      sr += n0 * wgt;
      sg += n1 * wgt;
      sb += n2 * wgt;
      tot += wgt;
    }
    const float inv = 1.0f / tot;
    out_r[x] = round_to_byte(sr * inv);
    out_g[x] = round_to_byte(sg * inv);
    out_b[x] = round_to_byte(sb * inv);
  }
}

#if defined(K4_COLOR_AVX2_PATHS)
__attribute__((target("avx2"))) inline __m256i load8(const std::uint8_t* p) {
  return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
}

// Eight pixels at a time with the same per-pixel arithmetic: every lane adds its taps in the
// reference's order, multiplies in the same order and rounds half to even, so the bytes are
// the plain loop's. Returns where the plain loop takes over.
__attribute__((target("avx2"))) std::ptrdiff_t bilateral_avx2_span(const BilateralRows& rows, std::ptrdiff_t y,
                                                                    std::ptrdiff_t w, float* out_r, float* out_g,
                                                                    float* out_b) {
  const BilateralTables& t = bilateral_tables();
  const std::size_t taps = t.offsets.size();
  std::ptrdiff_t off[3][32];
  for (std::size_t k = 0; k < taps; ++k)
    for (int c = 0; c < 3; ++c) off[c][k] = rows.at(c, t.offsets[k].dx, y + t.offsets[k].dy) - rows.at(c, 0, y);
  const std::uint8_t* base[3] = {rows.at(0, 0, y), rows.at(1, 0, y), rows.at(2, 0, y)};
  const __m256 zero = _mm256_setzero_ps(), top = _mm256_set1_ps(255.0f), one = _mm256_set1_ps(1.0f);
  std::ptrdiff_t x = 0;
  for (; x + 8 <= w; x += 8) {
    const __m256i c0 = load8(base[0] + x), c1 = load8(base[1] + x), c2 = load8(base[2] + x);
    __m256 sr = zero, sg = zero, sb = zero, tot = zero;
    for (std::size_t k = 0; k < taps; ++k) {
      const __m256i n0 = load8(base[0] + x + off[0][k]);
      const __m256i n1 = load8(base[1] + x + off[1][k]);
      const __m256i n2 = load8(base[2] + x + off[2][k]);
      const __m256i d = _mm256_add_epi32(
          _mm256_add_epi32(_mm256_abs_epi32(_mm256_sub_epi32(n0, c0)), _mm256_abs_epi32(_mm256_sub_epi32(n1, c1))),
          _mm256_abs_epi32(_mm256_sub_epi32(n2, c2)));
      const __m256 wgt = _mm256_mul_ps(_mm256_set1_ps(t.offsets[k].weight), _mm256_i32gather_ps(t.range.data(), d, 4));
      sr = _mm256_add_ps(sr, _mm256_mul_ps(_mm256_cvtepi32_ps(n0), wgt));
      sg = _mm256_add_ps(sg, _mm256_mul_ps(_mm256_cvtepi32_ps(n1), wgt));
      sb = _mm256_add_ps(sb, _mm256_mul_ps(_mm256_cvtepi32_ps(n2), wgt));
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
#endif

}  // namespace

Image3 bilateral_filter(const Image3& img) {
  const std::ptrdiff_t w = static_cast<std::ptrdiff_t>(img.width);
  Image3 out(img.width, img.height);
  if (img.width == 0 || img.height == 0) return out;
  parallel_rows(img.height, [&](std::size_t y0, std::size_t y1) {
    BilateralRows rows;
    rows.fill(img, static_cast<std::ptrdiff_t>(y0), static_cast<std::ptrdiff_t>(y1));
    for (std::size_t y = y0; y < y1; ++y) {
      float* r = out.r.row(y);
      float* g = out.g.row(y);
      float* b = out.b.row(y);
      std::ptrdiff_t x = 0;
#if defined(K4_COLOR_AVX2_PATHS)
      if (detail::have_avx2()) x = bilateral_avx2_span(rows, static_cast<std::ptrdiff_t>(y), w, r, g, b);
#endif
      bilateral_plain_span(rows, static_cast<std::ptrdiff_t>(y), x, w, r, g, b);
    }
  }, std::max<std::size_t>(16, grain_for(img.width, 65536)));
  return out;
}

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
  const std::size_t w = src.width;
  Plane out(src.width, src.height);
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
  return out;
}

Plane diff_y(const Plane& src) {
  const std::size_t w = src.width, h = src.height;
  Plane out(w, h);
  parallel_rows(h, [&](std::size_t y0, std::size_t y1) {
    for (std::size_t y = y0; y < y1; ++y) {
      const float* up = src.row(y == 0 ? 0 : y - 1);
      const float* dn = src.row(y + 1 < h ? y + 1 : h - 1);
      float* o = out.row(y);
      for (std::size_t x = 0; x < w; ++x) o[x] = dn[x] - up[x];
    }
  }, grain_for(w));
  return out;
}

}  // namespace k4::color
