#pragma once
// Separable convolution as one sweep down the rows: the horizontal pass runs a band ahead of
// the vertical one and keeps its rows in a ring a window and a band tall, so no plane of
// intermediate rows is held. Every row is the sum sep_conv makes, operation for operation.

#include <algorithm>
#include <cstddef>
#include <vector>

#include <tbb/enumerable_thread_specific.h>

#include "filters.h"
#include "mat.h"
#include "parallel.h"

namespace k4::color::detail {

inline constexpr std::size_t kSepBandRows = 64;

// load(i, y, float* scratch) returns row y of input i (w samples: in its plane, or written to
// scratch). emit(y, const float* const out[N]) receives row y of the N convolved inputs. Rows
// reach emit in bands, in order, within a band from several threads at once. Input rows are
// read a band and a half-window ahead of the rows emitted and never again, so emit may write
// its row over the input's own.
template <std::size_t N, class Load, class Emit>
void sep_conv_sweep(std::size_t w, std::size_t h, const std::vector<float>& kernel, VectorPath path, Load&& load,
                    Emit&& emit) {
  const std::size_t n = kernel.size();
  if (w == 0 || h == 0 || n == 0) return;
  const std::size_t r = n / 2;
  const SepRowFns fns = sep_row_fns(path);
  const float* kv = kernel.data();
  // Every Gaussian kernel is its own mirror image (the same value for each distance).
  bool symmetric = n % 2 == 1;
  for (std::size_t j = 0; symmetric && j < n / 2; ++j) symmetric = kv[j] == kv[n - 1 - j];
  const std::size_t span = 2 * r + kSepBandRows + 1;
  const std::size_t ring_rows = span >= h ? h : span;
  Buffer<float> ring(N * ring_rows * w);
  auto ring_row = [&](std::size_t i, std::size_t y) { return ring.data() + (i * ring_rows + y % ring_rows) * w; };
  const std::ptrdiff_t nh = static_cast<std::ptrdiff_t>(h), sr = static_cast<std::ptrdiff_t>(r);
  tbb::enumerable_thread_specific<std::vector<float>> scratch([&] { return std::vector<float>(2 * w + 2 * r); });
  tbb::enumerable_thread_specific<std::vector<float>> outs([&] { return std::vector<float>(N * w); });
  std::size_t made = 0;
  for (std::size_t y0 = 0; y0 < h; y0 += kSepBandRows) {
    const std::size_t rows = std::min(kSepBandRows, h - y0);
    // The band's vertical taps reach r rows below its last row (mirrored rows fall inside the
    // same window).
    const std::size_t need = std::min(h, y0 + rows + r);
    if (made < need) {
      const std::size_t first = made;
      parallel_rows(need - first, [&](std::size_t a, std::size_t b) {
        std::vector<float>& s = scratch.local();
        float* pad = s.data();
        float* tmp = s.data() + w + 2 * r;
        for (std::size_t j = a; j < b; ++j) {
          const std::size_t y = first + j;
          for (std::size_t i = 0; i < N; ++i) fns.h(load(i, y, tmp), w, kv, n, symmetric, pad, ring_row(i, y));
        }
      }, grain_for(w));
      made = need;
    }
    parallel_rows(rows, [&](std::size_t a, std::size_t b) {
      std::vector<float>& o = outs.local();
      std::vector<const float*> taps(n);
      const float* out[N];
      for (std::size_t bb = a; bb < b; ++bb) {
        const std::size_t y = y0 + bb;
        for (std::size_t i = 0; i < N; ++i) {
          for (std::size_t j = 0; j < n; ++j)
            taps[j] = ring_row(i, static_cast<std::size_t>(
                                      reflect101(static_cast<std::ptrdiff_t>(y + j) - sr, nh)));
          fns.v(taps.data(), w, kv, n, symmetric, o.data() + i * w);
          out[i] = o.data() + i * w;
        }
        emit(y, out);
      }
    }, grain_for(w));
  }
}

}  // namespace k4::color::detail
