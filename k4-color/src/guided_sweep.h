#pragma once
// The guided filter as one sweep down the rows: the guide's statistics, the coefficients a and
// b of every input and their box means are made band by band and handed on as soon as a row
// is finished. Nothing the size of the image is held: the coefficients wait in rings of rows
// as tall as two windows until the second sweep has read them. The values are those of
// local_variance and guided_filter over kept planes, operation for operation.

#include <algorithm>
#include <array>
#include <cstddef>
#include <vector>

#include <tbb/enumerable_thread_specific.h>

#include "box_core.h"
#include "guided.h"

namespace k4::color::detail {

// guide(y, x0, n, float* scratch) returns the n guide samples of row y from column x0 (in its
// plane, or written to scratch).
// input(m, y, x0, n, float* scratch) returns input m's samples likewise.
// emit(y, const float* const q[M]) receives row y of the M filtered inputs (w samples each).
// Rows reach emit in bands, in order; within a band from several threads at once.
// done(rows) runs after each band: no guide or input row before `rows` is read again, so a
// caller may write its results over them from then on.
// prepare(end) runs on the calling thread before any guide or input row at or past the `end`
// of the last call is read, for a caller that makes its rows as the sweep goes (guided_rows_kept
// says how many rows before `end` it must still hold).
template <std::size_t M, class Guide, class Input, class Emit, class Done, class Prepare>
void guided_sweep(std::size_t w, std::size_t h, std::size_t radius, Guide&& guide, Input&& input, Emit&& emit,
                  Done&& done, Prepare&& prepare) {
  if (w == 0 || h == 0) return;
  const std::size_t k = 2 * radius + 1;
  const float eps = kGuidedEps;
  // What the second sweep reads of a band (the window below it) and what the first may have
  // made ahead by then (one band), with the oldest row it still subtracts: all fit the ring.
  const std::size_t span = 2 * radius + 2 * kBandRows + 2;
  const std::size_t ring_rows = span >= h ? h : span;
  Buffer<float> ring(2 * M * ring_rows * w);
  auto ring_row = [&](std::size_t j, std::size_t y) { return ring.data() + (j * ring_rows + y % ring_rows) * w; };

  constexpr std::size_t N1 = 2 + 2 * M;
  BoxSweep<N1> first(w, h, k);
  auto load_first = [&](std::size_t y, std::size_t x0, std::size_t n, const float* src[N1], float* const scratch[N1]) {
    const float* g = guide(y, x0, n, scratch[0]);
    for (std::size_t x = 0; x < n; ++x) scratch[1][x] = g[x] * g[x];
    src[0] = g;
    src[1] = scratch[1];
    for (std::size_t m = 0; m < M; ++m) {
      const float* p = input(m, y, x0, n, scratch[2 + 2 * m]);
      float* gp = scratch[3 + 2 * m];
      for (std::size_t x = 0; x < n; ++x) gp[x] = g[x] * p[x];
      src[2 + 2 * m] = p;
      src[3 + 2 * m] = gp;
    }
  };
  auto emit_first = [&](std::size_t y, const double* const mean[N1]) {
    std::array<float*, M> pa, pb;
    for (std::size_t m = 0; m < M; ++m) {
      pa[m] = ring_row(2 * m, y);
      pb[m] = ring_row(2 * m + 1, y);
    }
    for (std::size_t x = 0; x < w; ++x) {
      const float mi = static_cast<float>(mean[0][x]);
      const float mii = static_cast<float>(mean[1][x]);
      const float vi = (mii - mi * mi) + eps;
      for (std::size_t m = 0; m < M; ++m) {
        const float mp = static_cast<float>(mean[2 + 2 * m][x]);
        const float mip = static_cast<float>(mean[3 + 2 * m][x]);
        const float cov = mip - mi * mp;
        const float av = cov / vi;
        pa[m][x] = av;
        pb[m][x] = mp - av * mi;
      }
    }
  };

  constexpr std::size_t N2 = 2 * M;
  BoxSweep<N2> second(w, h, k);
  auto load_second = [&](std::size_t y, std::size_t x0, std::size_t, const float* src[N2], float* const[N2]) {
    for (std::size_t j = 0; j < N2; ++j) src[j] = ring_row(j, y) + x0;
  };
  // The guide row and the M output rows of each thread.
  tbb::enumerable_thread_specific<std::vector<float>> rows([&] { return std::vector<float>((M + 1) * w); });
  auto emit_second = [&](std::size_t y, const double* const mean[N2]) {
    std::vector<float>& buf = rows.local();
    const float* g = guide(y, 0, w, buf.data());
    std::array<const float*, M> q;
    for (std::size_t m = 0; m < M; ++m) {
      float* o = buf.data() + (m + 1) * w;
      const double* ma = mean[2 * m];
      const double* mb = mean[2 * m + 1];
      for (std::size_t x = 0; x < w; ++x) o[x] = static_cast<float>(ma[x]) * g[x] + static_cast<float>(mb[x]);
      q[m] = o;
    }
    emit(y, q.data());
  };

  while (!second.done()) {
    // The next band of the second sweep reads rows up to y0 + kBandRows - 1 + radius.
    const std::size_t need = std::min(h, second.emitted() + kBandRows + radius);
    while (first.emitted() < need) {
      // The band reads rows up to its last plus the radius (the top edge's mirror reads less).
      prepare(std::min(h, first.emitted() + kBandRows + radius + 1));
      first.band(load_first, emit_first);
    }
    second.band(load_second, emit_second);
    // The second sweep reads the guide only at the rows it emits; the first reads nothing
    // above (its next row) - radius - 1 again, once that lies below the mirrored rows of the
    // top edge.
    const std::size_t e1 = first.emitted(), e2 = second.emitted();
    if (second.done()) done(h);
    else if (e1 > 2 * radius + 1) done(std::min(e2, e1 - radius - 1));
  }
}

template <std::size_t M, class Guide, class Input, class Emit, class Done>
void guided_sweep(std::size_t w, std::size_t h, std::size_t radius, Guide&& guide, Input&& input, Emit&& emit,
                  Done&& done) {
  guided_sweep<M>(w, h, radius, guide, input, emit, done, [](std::size_t) {});
}

// Rows before the last prepare(end) that the sweep may still read: the first sweep's oldest
// subtracted row and the second's guide rows, which trail the first by up to two bands and the
// radius.
inline std::size_t guided_rows_kept(std::size_t radius) { return 2 * radius + 3 * kBandRows + 4; }

template <std::size_t M, class Guide, class Input, class Emit>
void guided_sweep(std::size_t w, std::size_t h, std::size_t radius, Guide&& guide, Input&& input, Emit&& emit) {
  guided_sweep<M>(w, h, radius, guide, input, emit, [](std::size_t) {});
}

}  // namespace k4::color::detail
