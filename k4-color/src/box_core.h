#pragma once
// The running-sum box mean, open to callers that want to fuse an element-wise
// product into its input or an element-wise formula into its output. The guided
// filter uses both so that each of its box means costs one pass over memory
// instead of three; fusion does not change a single rounding, because every
// value the formulas see is the same 32-bit float the separate passes store.

#include <algorithm>
#include <cstddef>
#include <vector>

#include "mat.h"
#include "parallel.h"

namespace k4::color::detail {

inline constexpr std::size_t kBoxStrip = 64;

// Horizontal window sums of one row. `row` holds the w input samples, already
// widened; `pad` is scratch of w + k - 1 doubles; `out` receives w sums.
inline void box_row_sums(const double* row, std::size_t w, std::size_t k, double* pad, double* out) {
  const std::ptrdiff_t r = static_cast<std::ptrdiff_t>(k / 2);
  const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(w);
  const std::ptrdiff_t total = n + static_cast<std::ptrdiff_t>(k) - 1;
  for (std::ptrdiff_t i = 0; i < total; ++i) {
    const std::ptrdiff_t src = i - r;
    pad[i] = (src >= 0 && src < n) ? row[src] : row[reflect101(src, n)];
  }
  double s = -0.0;
  for (std::size_t i = 0; i < k; ++i) s += pad[i];
  out[0] = s;
  for (std::size_t j = 1; j < w; ++j) {
    s += pad[j - 1 + k] - pad[j - 1];
    out[j] = s;
  }
}

// load(y, double* dst) writes the w input samples of row y, widened to double.
// store(y, x0, count, const double* mean) receives the finished means
// (accumulator times 1/(k*k), still in double) of columns x0..x0+count-1.
template <class Load, class Store>
void box_filter_core(std::size_t w, std::size_t h, std::size_t k, Load&& load, Store&& store,
                     Buffer<double>& hsum) {
  if (w == 0 || h == 0) return;
  hsum.resize(w * h);
  double* hs = hsum.data();
  parallel_rows(h, [&](std::size_t y0, std::size_t y1) {
    std::vector<double> row(w), pad(w + k - 1);
    for (std::size_t y = y0; y < y1; ++y) {
      load(y, row.data());
      box_row_sums(row.data(), w, k, pad.data(), hs + y * w);
    }
  }, grain_for(w, 8192));

  const double dk = static_cast<double>(k);
  const double scale = 1.0 / (dk * dk);
  const std::ptrdiff_t r = static_cast<std::ptrdiff_t>(k / 2);
  const std::ptrdiff_t nh = static_cast<std::ptrdiff_t>(h);
  const std::size_t strips = (w + kBoxStrip - 1) / kBoxStrip;
  parallel_rows(strips, [&](std::size_t s0, std::size_t s1) {
    double acc[kBoxStrip];
    double mean[kBoxStrip];
    for (std::size_t s = s0; s < s1; ++s) {
      const std::size_t x0 = s * kBoxStrip;
      const std::size_t cw = std::min(kBoxStrip, w - x0);
      for (std::size_t c = 0; c < cw; ++c) acc[c] = 0.0;
      for (std::ptrdiff_t i = -r; i <= r; ++i) {
        const double* src = hs + static_cast<std::size_t>(reflect101(i, nh)) * w + x0;
        for (std::size_t c = 0; c < cw; ++c) acc[c] += src[c];
      }
      for (std::size_t c = 0; c < cw; ++c) mean[c] = acc[c] * scale;
      store(0, x0, cw, mean);
      for (std::ptrdiff_t j = 1; j < nh; ++j) {
        const double* add = hs + static_cast<std::size_t>(reflect101(j + r, nh)) * w + x0;
        const double* sub = hs + static_cast<std::size_t>(reflect101(j - r - 1, nh)) * w + x0;
        for (std::size_t c = 0; c < cw; ++c) {
          acc[c] += add[c] - sub[c];
          mean[c] = acc[c] * scale;
        }
        store(static_cast<std::size_t>(j), x0, cw, mean);
      }
    }
  });
}

}  // namespace k4::color::detail
