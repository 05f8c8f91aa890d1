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

namespace k4::color::detail {

// Rows of a band whose column sums are made before the horizontal pass reads them: small enough
// that the band of two inputs stays in cache at 4096 columns, large enough that a band's two
// parallel passes outweigh their start.
inline constexpr std::size_t kBandRows = 32;
inline constexpr std::size_t kColumnStrip = 256;

// Box means of N inputs at once without a plane-sized scratch. The window's column sums run down
// every column from the top, band after band, so each of them is made by the same additions in
// the same order however the columns and rows are split over threads; a band's sums land in a
// buffer that stays in cache and its rows are summed across straight away.
//
// load(y, x0, count, const float* src[N], float* const scratch[N]) points src[i] at the count
// samples of input i in row y from column x0: into its plane where the input is one, else at
// scratch[i] after writing them there (a product, say).
// emit(y, const double* const mean[N]) receives the w means of row y of each input (accumulator
// times 1/(k*k), still in double).
// after_band(end) runs once the rows before `end` were emitted, before any later row is read.
// (box_stream below.) BoxSweep is the same sweep one band at a time, so that a caller can run
// two sweeps in step: the second reading, from a ring of rows, what the first has emitted.
template <std::size_t N>
class BoxSweep {
 public:
  BoxSweep(std::size_t w, std::size_t h, std::size_t k)
      : w_(w), h_(h), k_(k), band_(w == 0 || h == 0 ? 0 : N * (kBandRows + 1) * w, 0.0) {}

  bool done() const { return w_ == 0 || y0_ >= h_; }
  // Every row before this one has been emitted.
  std::size_t emitted() const { return done() ? h_ : y0_; }

  // The next band of rows: load and emit as for box_stream.
  template <class Load, class Emit>
  void band(Load&& load, Emit&& emit) {
    if (done()) return;
    const std::size_t w = w_, h = h_, k = k_, y0 = y0_;
    const std::ptrdiff_t r = static_cast<std::ptrdiff_t>(k / 2);
    const std::ptrdiff_t nh = static_cast<std::ptrdiff_t>(h);
    const std::ptrdiff_t nw = static_cast<std::ptrdiff_t>(w);
    const std::size_t strips = (w + kColumnStrip - 1) / kColumnStrip;
    const double dk = static_cast<double>(k);
    const double scale = 1.0 / (dk * dk);
    // Row b of input i's band is at band[(i * (kBandRows + 1) + 1 + b) * w]; the row before the
    // first (index 0) carries the last sums of the band before.
    auto band_row = [&](std::size_t i, std::ptrdiff_t b) {
      return band_.data() + (i * (kBandRows + 1) + static_cast<std::size_t>(b + 1)) * w;
    };
    const std::size_t row_grain = grain_for(w, 8192);
    const std::size_t rows = std::min(kBandRows, h - y0);
    parallel_rows(strips, [&](std::size_t s0, std::size_t s1) {
      float add_scratch[N][kColumnStrip], sub_scratch[N][kColumnStrip];
      float* add_to[N];
      float* sub_to[N];
      for (std::size_t i = 0; i < N; ++i) {
        add_to[i] = add_scratch[i];
        sub_to[i] = sub_scratch[i];
      }
      const float* add[N];
      const float* sub[N];
      for (std::size_t s = s0; s < s1; ++s) {
        const std::size_t x0 = s * kColumnStrip;
        const std::size_t cw = std::min(kColumnStrip, w - x0);
        for (std::size_t b = 0; b < rows; ++b) {
          const std::size_t y = y0 + b;
          const std::ptrdiff_t bb = static_cast<std::ptrdiff_t>(b);
          if (y == 0) {
            for (std::size_t i = 0; i < N; ++i) std::fill_n(band_row(i, 0) + x0, cw, 0.0);
            for (std::ptrdiff_t t = -r; t <= r; ++t) {
              load(static_cast<std::size_t>(reflect101(t, nh)), x0, cw, add, add_to);
              for (std::size_t i = 0; i < N; ++i) {
                double* c = band_row(i, 0) + x0;
                const float* a = add[i];
                for (std::size_t x = 0; x < cw; ++x) c[x] += static_cast<double>(a[x]);
              }
            }
            continue;
          }
          const std::ptrdiff_t yy = static_cast<std::ptrdiff_t>(y);
          load(static_cast<std::size_t>(reflect101(yy + r, nh)), x0, cw, add, add_to);
          load(static_cast<std::size_t>(reflect101(yy - r - 1, nh)), x0, cw, sub, sub_to);
          for (std::size_t i = 0; i < N; ++i) {
            const double* prev = band_row(i, bb - 1) + x0;
            double* c = band_row(i, bb) + x0;
            const float* a = add[i];
            const float* d = sub[i];
            for (std::size_t x = 0; x < cw; ++x)
              c[x] = prev[x] + (static_cast<double>(a[x]) - static_cast<double>(d[x]));
          }
        }
      }
    });
    parallel_rows(rows, [&](std::size_t b0, std::size_t b1) {
      std::vector<double> pad(N * (w + k - 1)), out(N * w);
      const double* means[N];
      for (std::size_t i = 0; i < N; ++i) means[i] = out.data() + i * w;
      for (std::size_t b = b0; b < b1; ++b) {
        double acc[N];
        const double* p[N];
        for (std::size_t i = 0; i < N; ++i) {
          const double* src = band_row(i, static_cast<std::ptrdiff_t>(b));
          double* q = pad.data() + i * (w + k - 1);
          if (r < nw) {
            // One mirror fold at each end: the edges by index, the middle as it stands.
            for (std::ptrdiff_t j = 0; j < r; ++j) q[j] = src[r - j];
            std::copy_n(src, w, q + r);
            for (std::ptrdiff_t j = 0; j < r; ++j) q[r + nw + j] = src[reflect101(nw + j, nw)];
          } else {
            for (std::ptrdiff_t j = 0; j < nw + 2 * r; ++j) q[j] = src[reflect101(j - r, nw)];
          }
          double s = -0.0;
          for (std::size_t j = 0; j < k; ++j) s += q[j];
          acc[i] = s;
          out[i * w] = s * scale;
          p[i] = q;
        }
        // The N running sums side by side: each is a chain of dependent additions, and
        // interleaved they overlap.
        for (std::size_t x = 1; x < w; ++x)
          for (std::size_t i = 0; i < N; ++i) {
            acc[i] += p[i][x - 1 + k] - p[i][x - 1];
            out[i * w + x] = acc[i] * scale;
          }
        emit(y0 + b, means);
      }
    }, row_grain);
    // The band's last sums start the next band.
    if (y0 + rows < h)
      for (std::size_t i = 0; i < N; ++i)
        std::copy_n(band_row(i, static_cast<std::ptrdiff_t>(rows) - 1), w, band_row(i, -1));
    y0_ = y0 + rows;
  }

 private:
  std::size_t w_, h_, k_;
  std::size_t y0_ = 0;
  std::vector<double> band_;
};

template <std::size_t N, class Load, class Emit, class AfterBand>
void box_stream(std::size_t w, std::size_t h, std::size_t k, Load&& load, Emit&& emit, AfterBand&& after_band) {
  if (w == 0 || h == 0) return;
  BoxSweep<N> sweep(w, h, k);
  while (!sweep.done()) {
    sweep.band(load, emit);
    after_band(sweep.emitted());
  }
}

template <std::size_t N, class Load, class Emit>
void box_stream(std::size_t w, std::size_t h, std::size_t k, Load&& load, Emit&& emit) {
  box_stream<N>(w, h, k, std::forward<Load>(load), std::forward<Emit>(emit), [](std::size_t) {});
}

// Rows of an input that box_stream never reads again once the output rows before `end` are
// done: the next rows need the window from end - r - 1 on (the mirror at the lower edge reads
// only rows above that too). Lets a pass write its output over its input as it goes.
inline std::size_t box_rows_done(std::size_t end, std::size_t h, std::size_t k) {
  const std::size_t r = k / 2;
  if (end >= h) return h;
  return end > r + 1 ? end - r - 1 : 0;
}

}  // namespace k4::color::detail
