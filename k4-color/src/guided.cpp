#include "guided.h"

#include <algorithm>
#include <cmath>

#include "box_core.h"
#include "guided_sweep.h"
#include "parallel.h"

namespace k4::color {

using detail::box_filter_core;
using detail::box_stream;

// A sixteenth of the shorter side, rounded down, but at least 4. A 1920x1080 image gives 67 (from
// 67.5) and so a window of 135; a 48 pixel side would give 3 and is raised to 4.
std::size_t guided_radius(std::size_t width, std::size_t height) {
  const std::size_t m = std::min(width, height);
  const std::size_t r = static_cast<std::size_t>(std::floor(static_cast<double>(m) * 0.0625));
  return std::max<std::size_t>(r, 4);
}

namespace {

// Loads row y of a plane widened to double.
struct LoadPlane {
  const Plane& p;
  void operator()(std::size_t y, double* dst) const {
    const float* s = p.row(y);
    for (std::size_t x = 0; x < p.width; ++x) dst[x] = s[x];
  }
};

// Loads the element-wise product a*b (rounded to float, as a separate product
// plane would hold it) widened to double.
struct LoadProduct {
  const Plane& a;
  const Plane& b;
  void operator()(std::size_t y, double* dst) const {
    const float* sa = a.row(y);
    const float* sb = b.row(y);
    for (std::size_t x = 0; x < a.width; ++x) dst[x] = static_cast<float>(sa[x] * sb[x]);
  }
};

// Means arrive as runs of n values that start at column x0, so a sink has to offset its row
// pointer by x0 while it indexes mean from 0.
struct StoreMean {
  Plane& out;
  void operator()(std::size_t y, std::size_t x0, std::size_t n, const double* mean) const {
    float* o = out.row(y) + x0;
    for (std::size_t c = 0; c < n; ++c) o[c] = static_cast<float>(mean[c]);
  }
};

// The guide's samples of one row, from its plane or as the luma of its image, in luma_f32's
// arithmetic.
struct GuideRow {
  // A null plane selects the luma branch; r, g and b are read only then.
  const float* plane = nullptr;
  const float *r = nullptr, *g = nullptr, *b = nullptr;
  float operator[](std::size_t x) const {
    // The grouping of the additions matters: float addition is not associative, so another order
    // could differ in the last bit from a stored luma plane.
    return plane ? plane[x] : (r[x] * 0.299f + g[x] * 0.587f) + b[x] * 0.114f;
  }
};

// The returned pointers already include x0, so the caller indexes the row from 0.
GuideRow guide_row(const GuideStats& st, std::size_t y, std::size_t x0) {
  if (!st.luma_of) return {st.guide.row(y) + x0};
  const Image3& img = *st.luma_of;
  return {nullptr, img.r.row(y) + x0, img.g.row(y) + x0, img.b.row(y) + x0};
}

}  // namespace

GuideStats local_variance_reference(const Plane& guide, std::size_t radius) {
  GuideStats st;
  st.guide = guide;
  // Refers to the copy held by st, not to the argument.
  const Plane& g = st.guide;
  st.radius = radius;
  st.eps = kGuidedEps;
  const std::size_t k = 2 * radius + 1, w = g.width, h = g.height;
  st.mean_i = Plane(w, h);
  st.var_i = Plane(w, h);
  Buffer<double> scratch;
  // The mean has to be complete before the second pass, which reads mean_i to turn the mean of
  // squares into a variance.
  box_filter_core(w, h, k, LoadPlane{g}, StoreMean{st.mean_i}, scratch);
  const float eps = st.eps;
  box_filter_core(w, h, k, LoadProduct{g, g},
                  [&](std::size_t y, std::size_t x0, std::size_t n, const double* mean) {
                    const float* mi = st.mean_i.row(y) + x0;
                    float* v = st.var_i.row(y) + x0;
                    for (std::size_t c = 0; c < n; ++c) {
                      const float mii = static_cast<float>(mean[c]);
                      // eps is stored as part of var_i, so the filters divide by it directly and
                      // must not add eps again. A mean of 20 and a mean square of 425 store 25 +
                      // eps.
                      v[c] = (mii - mi[c] * mi[c]) + eps;
                    }
                  },
                  scratch);
  return st;
}

// Reads st.guide directly, so the statistics must carry a guide plane; those from
// local_variance_of_luma hold only a pointer to the image.
Plane guided_filter_reference(const GuideStats& st, const Plane& p) {
  require_same_size(st.guide, p);
  Buffer<double> scratch;
  const std::size_t k = 2 * st.radius + 1, w = p.width, h = p.height;
  // Two planes serve for mean_p, a and q: a is written over mean_p sample by sample once it
  // was read, and q over a once the box filter has taken all of a into its row sums. Every
  // value is the one the separate planes held.
  Plane q(w, h), b(w, h);
  box_filter_core(w, h, k, LoadPlane{p}, StoreMean{q}, scratch);
  box_filter_core(w, h, k, LoadProduct{st.guide, p},
                  [&](std::size_t y, std::size_t x0, std::size_t n, const double* mean) {
                    const float* mi = st.mean_i.row(y) + x0;
                    float* mp = q.row(y) + x0;
                    const float* vi = st.var_i.row(y) + x0;
                    float* pb = b.row(y) + x0;
                    for (std::size_t c = 0; c < n; ++c) {
                      const float mip = static_cast<float>(mean[c]);
                      const float cov = mip - mi[c] * mp[c];
                      // With p equal to the guide, a is var / (var + eps): near 0 in flat windows,
                      // where the result is the local mean, and near 1 across strong edges, which
                      // are kept.
                      const float av = cov / vi[c];
                      // b has to be computed before the next line, which replaces the mean of p by
                      // a.
                      pb[c] = mp[c] - av * mi[c];
                      mp[c] = av;
                    }
                  },
                  scratch);
  // q = box(a) * I + box(b): the first pass leaves box(a) * I in q, the second
  // adds box(b).
  box_filter_core(w, h, k, LoadPlane{q},
                  [&](std::size_t y, std::size_t x0, std::size_t n, const double* mean) {
                    const float* g = st.guide.row(y) + x0;
                    float* o = q.row(y) + x0;
                    for (std::size_t c = 0; c < n; ++c) o[c] = static_cast<float>(mean[c]) * g[c];
                  },
                  scratch);
  box_filter_core(w, h, k, LoadPlane{b},
                  [&](std::size_t y, std::size_t x0, std::size_t n, const double* mean) {
                    float* o = q.row(y) + x0;
                    for (std::size_t c = 0; c < n; ++c) o[c] = o[c] + static_cast<float>(mean[c]);
                  },
                  scratch);
  return q;
}

GuideStats local_variance(const Plane& guide, std::size_t radius) {
  // The temporary copy selects the rvalue overload; passing guide itself would call this function
  // again without end.
  return local_variance(Plane(guide), radius);
}

namespace {

// radius, eps and either guide or luma_of must be set in st before the call. Both means come from
// one sweep over two inputs, the guide and its square.
void fill_local_variance(GuideStats& st, std::size_t w, std::size_t h) {
  const std::size_t k = 2 * st.radius + 1;
  st.mean_i = Plane(w, h);
  st.var_i = Plane(w, h);
  const float eps = st.eps;
  box_stream<2>(
      w, h, k,
      [&](std::size_t y, std::size_t x0, std::size_t n, const float* src[2], float* const scratch[2]) {
        const GuideRow g = guide_row(st, y, x0);
        const float* s = g.plane;
        // A stored guide is read in place. Luma is written to scratch first, because each sample
        // is needed for the mean and again for the square.
        if (!s) {
          for (std::size_t x = 0; x < n; ++x) scratch[0][x] = g[x];
          s = scratch[0];
        }
        for (std::size_t x = 0; x < n; ++x) scratch[1][x] = s[x] * s[x];
        src[0] = s;
        src[1] = scratch[1];
      },
      [&](std::size_t y, const double* const mean[2]) {
        // Unlike the loader, which handles a run from x0, this callback handles a whole row of w
        // means.
        float* mi = st.mean_i.row(y);
        float* v = st.var_i.row(y);
        for (std::size_t x = 0; x < w; ++x) {
          const float m = static_cast<float>(mean[0][x]);
          const float mii = static_cast<float>(mean[1][x]);
          mi[x] = m;
          v[x] = (mii - m * m) + eps;
        }
      });
}

}  // namespace

GuideStats local_variance(Plane&& guide_in, std::size_t radius) {
  GuideStats st;
  st.guide = std::move(guide_in);
  st.radius = radius;
  st.eps = kGuidedEps;
  // The size comes from st.guide because guide_in has already been moved from.
  fill_local_variance(st, st.guide.width, st.guide.height);
  return st;
}

GuideStats local_variance_of_luma(const Image3& image, std::size_t radius) {
  for (int c = 1; c < 3; ++c) require_same_size(image.r, image.channel(c));
  GuideStats st;
  // Only the address is kept and luma is worked out again at each read, which saves a plane. The
  // image must therefore outlive the statistics and stay unchanged while they are in use.
  st.luma_of = &image;
  st.radius = radius;
  st.eps = kGuidedEps;
  fill_local_variance(st, image.r.width, image.r.height);
  return st;
}

namespace {

// load_p(y, x0, count, float* scratch) returns the count samples of p in row y from column x0:
// in its plane, or written to scratch.
template <class LoadP>
Plane guided_core(const GuideStats& st, LoadP&& load_p) {
  // The size is taken from mean_i, which exists for both kinds of statistics, whereas st.guide is
  // not filled when luma_of is set.
  const std::size_t k = 2 * st.radius + 1, w = st.mean_i.width, h = st.mean_i.height;
  // a and b in one sweep over p and I*p, then q from one sweep over a and b: four box means in
  // two passes over memory, with the formulas of the reference applied to the same floats.
  Plane a(w, h), b(w, h);
  box_stream<2>(
      w, h, k,
      [&](std::size_t y, std::size_t x0, std::size_t n, const float* src[2], float* const scratch[2]) {
        // sp may point into a plane or into scratch[0], so the product has to go to scratch[1].
        const float* sp = load_p(y, x0, n, scratch[0]);
        const GuideRow gi = guide_row(st, y, x0);
        // Testing once per run keeps the choice between plane and luma out of the inner loop for a
        // stored guide.
        if (const float* si = gi.plane)
          for (std::size_t x = 0; x < n; ++x) scratch[1][x] = si[x] * sp[x];
        else
          for (std::size_t x = 0; x < n; ++x) scratch[1][x] = gi[x] * sp[x];
        src[0] = sp;
        src[1] = scratch[1];
      },
      [&](std::size_t y, const double* const mean[2]) {
        const float* mi = st.mean_i.row(y);
        const float* vi = st.var_i.row(y);
        float* pa = a.row(y);
        float* pb = b.row(y);
        for (std::size_t x = 0; x < w; ++x) {
          const float mp = static_cast<float>(mean[0][x]);
          const float mip = static_cast<float>(mean[1][x]);
          const float cov = mip - mi[x] * mp;
          // With guide mean 20, input mean 50, mean product 1100 and var_i 200, cov is 100, a is
          // 0.5 and b is 40. If the neighbours agree, a guide sample of 30 then gives 55.
          const float av = cov / vi[x];
          pa[x] = av;
          pb[x] = mp - av * mi[x];
        }
      });
  // q is written over a as soon as the sweep reads no more of a row: finished rows wait in a
  // ring of the window's height until then, so the filter needs no third plane.
  const std::size_t ring_rows = std::min(h, st.radius + 1 + detail::kBandRows);
  // Row y waits in slot y % ring_rows; with 100 slots, rows 3 and 103 share slot 3. The ring must
  // therefore hold all finished rows that are not yet copied back, or a waiting row would be
  // overwritten.
  Buffer<float> ring(ring_rows * w);
  // Rows below this index of a already hold final output instead of coefficients.
  std::size_t flushed = 0;
  box_stream<2>(
      w, h, k,
      [&](std::size_t y, std::size_t x0, std::size_t, const float* src[2], float* const[2]) {
        // Both inputs lie in planes already, so the scratch rows stay unused.
        src[0] = a.row(y) + x0;
        src[1] = b.row(y) + x0;
      },
      [&](std::size_t y, const double* const mean[2]) {
        const GuideRow gi = guide_row(st, y, 0);
        float* o = ring.data() + (y % ring_rows) * w;
        if (const float* g = gi.plane)
          for (std::size_t x = 0; x < w; ++x)
            o[x] = static_cast<float>(mean[0][x]) * g[x] + static_cast<float>(mean[1][x]);
        else
          for (std::size_t x = 0; x < w; ++x)
            o[x] = static_cast<float>(mean[0][x]) * gi[x] + static_cast<float>(mean[1][x]);
      },
      [&](std::size_t end) {
        // Only rows the sweep has finished reading may be replaced. Copying one back earlier would
        // feed output values into the window sums of other rows as if they were coefficients.
        const std::size_t done = detail::box_rows_done(end, h, k);
        // The test guards an unsigned subtraction: done = 8 with flushed = 10 would wrap to a huge
        // row count instead of giving no work.
        detail::parallel_rows(done > flushed ? done - flushed : 0, [&](std::size_t i0, std::size_t i1) {
          for (std::size_t i = i0; i < i1; ++i) {
            const std::size_t y = flushed + i;
            std::copy_n(ring.data() + (y % ring_rows) * w, w, a.row(y));
          }
        }, detail::grain_for(w));
        // Advanced only after the copy, since the copying lambda reads flushed by reference.
        flushed = std::max(flushed, done);
      });
  // By now the rows of a have been overwritten with q, so the coefficient plane itself is the
  // result.
  return a;
}

}  // namespace

Plane guided_filter(const GuideStats& st, const Plane& p) {
  require_same_size(st.mean_i, p);
  return guided_core(st, [&](std::size_t y, std::size_t x0, std::size_t, float*) { return p.row(y) + x0; });
}

Plane guided_filter(const GuideStats& st, const ReferenceImage& reference, int c) {
  // When float planes exist, the plane overload reads them in place; the code below widens bytes
  // run by run, so no full float plane of the channel is built.
  if (const Image3* planes = reference.planes()) return guided_filter(st, planes->channel(c));
  if (reference.width != st.mean_i.width || reference.height != st.mean_i.height) stop_size_mismatch();
  // Starting at byte c lets the loader step by 4 for one channel. With width 100, row 2, column 5
  // and channel 1 the sample is byte (2 * 100 + 5) * 4 + 1 = 821.
  const std::uint8_t* bytes = reference.rgba().data() + c;
  const std::size_t w = reference.width;
  return guided_core(st, [&](std::size_t y, std::size_t x0, std::size_t n, float* scratch) {
    const std::uint8_t* s = bytes + (y * w + x0) * 4;
    for (std::size_t x = 0; x < n; ++x) scratch[x] = static_cast<float>(s[x * 4]);
    return static_cast<const float*>(scratch);
  });
}

// The filter is linear in its input for a fixed guide, so filtering reference - minus equals the
// difference of two filtered planes up to rounding, at the cost of one run. The subtraction
// happens in the loader and needs no plane of its own.
Plane guided_filter_difference(const GuideStats& st, const ReferenceImage& reference, int c, const Plane& minus) {
  require_same_size(st.mean_i, minus);
  if (reference.width != st.mean_i.width || reference.height != st.mean_i.height) stop_size_mismatch();
  const std::size_t w = reference.width;
  // Both operands are whole multiples of 1/1024 below 256 (bytes, and the grid warp's bilinear
  // mix of bytes at 1/32 steps), so their difference is exact in float.
  if (const Image3* planes = reference.planes()) {
    const Plane& r = planes->channel(c);
    require_same_size(r, minus);
    return guided_core(st, [&](std::size_t y, std::size_t x0, std::size_t n, float* scratch) {
      const float* a = r.row(y) + x0;
      const float* b = minus.row(y) + x0;
      for (std::size_t x = 0; x < n; ++x) scratch[x] = a[x] - b[x];
      return static_cast<const float*>(scratch);
    });
  }
  const std::uint8_t* bytes = reference.rgba().data() + c;
  return guided_core(st, [&](std::size_t y, std::size_t x0, std::size_t n, float* scratch) {
    const std::uint8_t* a = bytes + (y * w + x0) * 4;
    const float* b = minus.row(y) + x0;
    for (std::size_t x = 0; x < n; ++x) scratch[x] = static_cast<float>(a[x * 4]) - b[x];
    return static_cast<const float*>(scratch);
  });
}

// Computes guide statistics and output in one sweep and keeps no GuideStats. For several planes
// with the same guide, the overloads that take GuideStats avoid repeating the guide's part.
Plane guided_filter(const Plane& guide, const Plane& p, std::size_t radius) {
  require_same_size(guide, p);
  Plane q(p.width, p.height);
  detail::guided_sweep<1>(
      p.width, p.height, radius,
      [&](std::size_t y, std::size_t x0, std::size_t, float*) { return guide.row(y) + x0; },
      [&](std::size_t, std::size_t y, std::size_t x0, std::size_t, float*) { return p.row(y) + x0; },
      [&](std::size_t y, const float* const out[1]) { std::copy_n(out[0], p.width, q.row(y)); });
  return q;
}

namespace {

// Shared body of both row-wise overloads: row(c, y) supplies source rows, and three channels are
// filtered against one guide, the source's luma. emit is called without a test, so it must not be
// empty.
template <class Row, class Prepare>
void difference_rows(std::size_t w, std::size_t h, Row&& row, Prepare&& prepare, const ReferenceImage& reference,
                     std::size_t radius, const std::function<void(std::size_t, const float* const[3])>& emit,
                     const std::function<void(std::size_t)>& done) {
  const Image3* planes = reference.planes();
  const std::uint8_t* bytes = reference.rgba().data();
  auto guide = [&](std::size_t y, std::size_t x0, std::size_t n, float* scratch) {
    // The guide is built from the same rows that input subtracts, so row is asked for a given row
    // more than once and has to return the same values each time.
    const float *r = row(0, y) + x0, *g = row(1, y) + x0, *b = row(2, y) + x0;
    for (std::size_t x = 0; x < n; ++x) scratch[x] = (r[x] * 0.299f + g[x] * 0.587f) + b[x] * 0.114f;
    return static_cast<const float*>(scratch);
  };
  // As in guided_filter_difference: both operands are whole multiples of 1/1024 below 256, so
  // their difference is exact in float.
  auto input = [&](std::size_t c, std::size_t y, std::size_t x0, std::size_t n, float* scratch) {
    const float* s = row(static_cast<int>(c), y) + x0;
    if (planes) {
      const float* a = planes->channel(static_cast<int>(c)).row(y) + x0;
      for (std::size_t x = 0; x < n; ++x) scratch[x] = a[x] - s[x];
    } else {
      // The channel offset is added after scaling by 4, so the loop again steps over whole RGBA
      // pixels.
      const std::uint8_t* a = bytes + (y * w + x0) * 4 + c;
      for (std::size_t x = 0; x < n; ++x) scratch[x] = static_cast<float>(a[x * 4]) - s[x];
    }
    return static_cast<const float*>(scratch);
  };
  detail::guided_sweep<3>(
      w, h, radius, guide, input, [&](std::size_t y, const float* const q[3]) { emit(y, q); },
      [&](std::size_t rows) {
        // done is optional; calling an empty std::function would throw std::bad_function_call.
        if (done) done(rows);
      },
      prepare);
}

}  // namespace

void guided_filter_difference_rows(const Image3& source, const ReferenceImage& reference, std::size_t radius,
                                   const std::function<void(std::size_t, const float* const[3])>& emit,
                                   const std::function<void(std::size_t)>& done) {
  for (int c = 1; c < 3; ++c) require_same_size(source.r, source.channel(c));
  require_same_size(source, reference);
  difference_rows(
      source.width, source.height,
      [&](int c, std::size_t y) { return source.channel(c).row(y); }, [](std::size_t) {}, reference, radius, emit,
      done);
}

void guided_filter_difference_rows(const std::function<const float*(int, std::size_t)>& row,
                                   const std::function<void(std::size_t)>& prepare, const ReferenceImage& reference,
                                   std::size_t radius,
                                   const std::function<void(std::size_t, const float* const[3])>& emit,
                                   const std::function<void(std::size_t)>& done) {
  // The size comes from the reference because a row callback has none to check. row must therefore
  // deliver reference.width samples for each of the three channels and each row of the reference.
  difference_rows(reference.width, reference.height, row, prepare, reference, radius, emit, done);
}

std::size_t guided_rows_held(std::size_t radius) { return detail::guided_rows_kept(radius); }

Image3 guided_filter_differences(const Image3& source, const ReferenceImage& reference, std::size_t radius) {
  Image3 out(source.width, source.height);
  const std::size_t w = source.width;
  guided_filter_difference_rows(source, reference, radius, [&](std::size_t y, const float* const q[3]) {
    // q holds one row per channel, and each is copied into the plane of the same index.
    for (int c = 0; c < 3; ++c) std::copy_n(q[c], w, out.channel(c).row(y));
  });
  return out;
}

// Keeps the source's fine detail and takes the broad colour from the reference. A source sample of
// 120 with smoothed value 100 and smoothed reference 140 becomes 160; the sum is not clamped.
Image3 match_precise(const Image3& source, const ReferenceImage& reference, std::vector<std::string>& notes) {
  require_same_size(source, reference);
  // One set of statistics serves all six filter runs, so both smoothed planes follow the same
  // edges, those of the source's luma.
  const GuideStats st = local_variance_of_luma(source, guided_radius(source.width, source.height));
  Image3 out(source.width, source.height);
  for (int c = 0; c < 3; ++c) {
    const Plane ls = guided_filter(st, source.channel(c));
    const Plane lr = guided_filter(st, reference, c);
    const float* s = source.channel(c).samples.data();
    const float* pls = ls.samples.data();
    const float* plr = lr.samples.data();
    float* o = out.channel(c).samples.data();
    detail::parallel_rows(out.r.size(), [&](std::size_t b, std::size_t e) {
      // The detail is formed first and the new base added second; regrouping the terms could
      // change the rounding.
      for (std::size_t i = b; i < e; ++i) o[i] = (s[i] - pls[i]) + plr[i];
    }, 65536);
  }
  notes.emplace_back("全分辨率校色(低频替换·引导滤波)");
  return out;
}

}  // namespace k4::color
