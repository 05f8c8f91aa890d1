#include "filters.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "box_core.h"
#include "parallel.h"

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

Image3 bilateral_filter(const Image3& img) {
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
