#include "template.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/core/hal/hal.hpp>
#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>


namespace k4::color {

GridGeometry grid_geometry(std::size_t width, std::size_t height) {
  GridGeometry g;
  g.width = width;
  g.height = height;
  const std::size_t m = std::min(width, height);
  g.patch = std::min({std::max<std::size_t>(m / 12, 16), width, height});
  g.radius = std::max<std::size_t>(static_cast<std::size_t>(std::floor(0.02 * static_cast<double>(m))), 4);
  auto centres = [](std::size_t len, std::array<std::size_t, kGridSide>& out) {
    const double q = (static_cast<double>(len) - 1.0) / 9.0;
    for (std::size_t i = 0; i + 1 < kGridSide; ++i)
      out[i] = static_cast<std::size_t>(std::floor(static_cast<double>(i) * q));
    out[kGridSide - 1] = len == 0 ? 0 : len - 1;
  };
  centres(width, g.xs);
  centres(height, g.ys);
  return g;
}

namespace {

// Everything about one cell that both the Fourier and the direct path need.
struct CellSetup {
  std::size_t left = 0, top = 0;        // patch corner in the source
  std::size_t wx0 = 0, wy0 = 0;         // window corner in the reference
  std::size_t ww = 0, wh = 0;           // window size
  double mean = 0.0, variance = 0.0;    // of the template, population
};

// nullopt: the cell cannot be measured (flat template or a window no larger
// than the patch) and scores (0, 0, 0).
std::optional<CellSetup> setup_cell(const Gray8& src, const GridGeometry& g, std::size_t row, std::size_t col) {
  const std::ptrdiff_t ps = static_cast<std::ptrdiff_t>(g.patch);
  const std::ptrdiff_t W = static_cast<std::ptrdiff_t>(g.width), H = static_cast<std::ptrdiff_t>(g.height);
  const std::ptrdiff_t R = static_cast<std::ptrdiff_t>(g.radius);
  auto corner = [&](std::size_t centre, std::ptrdiff_t len) {
    std::ptrdiff_t c = static_cast<std::ptrdiff_t>(centre) - ps / 2;
    c = std::min(c, len - ps);
    return std::max<std::ptrdiff_t>(c, 0);
  };
  const std::ptrdiff_t top = corner(g.ys[row], H), left = corner(g.xs[col], W);

  CellSetup s;
  s.left = static_cast<std::size_t>(left);
  s.top = static_cast<std::size_t>(top);
  // Integer sums are exact, and so is n·Σv² − (Σv)² in 128 bits, so the population variance
  // is the true value but for one conversion and one division.
  std::uint64_t sum = 0, sq = 0;
  for (std::ptrdiff_t y = 0; y < ps; ++y) {
    const std::uint8_t* r = src.row(static_cast<std::size_t>(top + y)) + left;
    std::uint32_t row1 = 0, row2 = 0;
    for (std::ptrdiff_t x = 0; x < ps; ++x) {
      row1 += r[x];
      row2 += static_cast<std::uint32_t>(r[x]) * r[x];
    }
    sum += row1;
    sq += row2;
  }
  const std::uint64_t n = static_cast<std::uint64_t>(ps) * static_cast<std::uint64_t>(ps);
  const double nd = static_cast<double>(n);
  s.mean = static_cast<double>(sum) / nd;
  using wide = unsigned __int128;
  s.variance = static_cast<double>(wide{n} * sq - wide{sum} * sum) / (nd * nd);
  if (std::sqrt(s.variance) < 3.0) return std::nullopt;

  const std::ptrdiff_t wy0 = std::max<std::ptrdiff_t>(top - R, 0), wy1 = std::min(H, top + ps + R);
  const std::ptrdiff_t wx0 = std::max<std::ptrdiff_t>(left - R, 0), wx1 = std::min(W, left + ps + R);
  if (!(wy1 - wy0 > ps && wx1 - wx0 > ps)) return std::nullopt;
  s.wx0 = static_cast<std::size_t>(wx0);
  s.wy0 = static_cast<std::size_t>(wy0);
  s.ww = static_cast<std::size_t>(wx1 - wx0);
  s.wh = static_cast<std::size_t>(wy1 - wy0);
  return s;
}

// Sums of the window's values and of their squares under the patch: per window column over
// the ps rows of the current row of offsets (slid down one row at a time), then across ps of
// those columns (slid along the row). All integers, so every sum is exact, and so is the double
// made from it.
struct BoxSums {
  std::vector<std::uint32_t> col1;  // at most 255 · ps
  std::vector<std::uint64_t> col2;
};

// Scores every offset from the numerator of its correlation, sum((t - mean) * w) under the
// patch (`num(x, y, S1)`, S1 the window's sum there), and picks the first strict maximum in
// row-major order.
template <class Corr>
GridMatch best_offset(const Gray8& ref, const CellSetup& s, std::size_t ps, BoxSums& box, Corr&& corr) {
  const double n = static_cast<double>(ps) * static_cast<double>(ps);
  const double tnorm = std::sqrt(s.variance * n);
  const std::size_t ww = s.ww, nx = s.ww - ps + 1, ny = s.wh - ps + 1;
  std::uint32_t* c1 = (box.col1.assign(ww, 0), box.col1.data());
  std::uint64_t* c2 = (box.col2.assign(ww, 0), box.col2.data());
  for (std::size_t v = 0; v < ps; ++v) {
    const std::uint8_t* r = ref.row(s.wy0 + v) + s.wx0;
    for (std::size_t x = 0; x < ww; ++x) {
      c1[x] += r[x];
      c2[x] += static_cast<std::uint32_t>(r[x]) * r[x];
    }
  }
  float best = -std::numeric_limits<float>::infinity();
  std::size_t bx = 0, by = 0;
  for (std::size_t y = 0; y < ny; ++y) {
    if (y > 0) {
      // Unsigned wrap-around: each column's true sum stays in range, so the result is exact.
      const std::uint8_t* out = ref.row(s.wy0 + y - 1) + s.wx0;
      const std::uint8_t* in = ref.row(s.wy0 + y + ps - 1) + s.wx0;
      for (std::size_t x = 0; x < ww; ++x) {
        const std::uint32_t a = in[x], b = out[x];
        c1[x] += a - b;
        c2[x] += static_cast<std::uint64_t>(a * a) - static_cast<std::uint64_t>(b * b);
      }
    }
    std::uint64_t a1 = 0, a2 = 0;
    for (std::size_t u = 0; u < ps; ++u) {
      a1 += c1[u];
      a2 += c2[u];
    }
    for (std::size_t x = 0; x < nx; ++x) {
      if (x > 0) {
        a1 += static_cast<std::uint64_t>(c1[x + ps - 1]) - c1[x - 1];
        a2 += c2[x + ps - 1] - c2[x - 1];
      }
      const double S1 = static_cast<double>(a1);
      const double S2 = static_cast<double>(a2);
      const double num = corr(x, y, S1);
      const double den = tnorm * std::sqrt(std::max(S2 - S1 * S1 / n, 0.0));
      double r;
      if (den > std::fabs(num)) r = num / den;
      else if (den * 1.125 > std::fabs(num)) r = num > 0 ? 1.0 : -1.0;
      else r = 0.0;
      const float rf = static_cast<float>(r);
      if (rf > best) {
        best = rf;
        bx = x;
        by = y;
      }
    }
  }
  GridMatch m;
  m.dx = static_cast<float>(static_cast<double>(bx + s.wx0) - static_cast<double>(s.left));
  m.dy = static_cast<float>(static_cast<double>(by + s.wy0) - static_cast<double>(s.top));
  m.score = best;
  return m;
}

// Transform length for n samples. OpenCV's real transforms of odd length run at about half
// the speed per sample of even ones, and its radix-2 and radix-4 stages faster than its
// radix-3 and radix-5 ones, so the length is the shortest even 2^a·3^b·5^c that holds n, or
// the power of two when that is at most an eighth longer.
int transform_length(int n) {
  const int even = 2 * cv::getOptimalDFTSize((n + 1) / 2);
  int pow2 = 1;
  while (pow2 < n) pow2 *= 2;
  return static_cast<long>(pow2) * 8 <= static_cast<long>(even) * 9 ? pow2 : even;
}

// The 2-D transforms are done as OpenCV row transforms only: real rows of length wp into
// their packed half spectra, then (after a transpose) complex rows of length hp, one per
// horizontal frequency. OpenCV's own 2-D form gathers its columns with a stride of a whole
// row, which on windows of a few hundred samples costs more than the transforms; here every
// pass reads consecutive memory. The inverse runs the same way back, and both halves
// transform only the rows that are not zero on the way in or read on the way out.
struct Plans {
  int wp = 0, hp = 0, ps = 0, rows = 0;
  cv::Ptr<cv::hal::DFT2D> window_rows, templ_rows, columns, columns_inverse, rows_inverse;
};

// The transforms run in single precision: the template goes in with its mean taken off and the
// window with the middle grey taken off, so the product the inverse gives is the zero-mean
// numerator itself, at a size the float rounding leaves about 1e-6 of a score (the products
// of raw bytes would cancel against mean * S1 and lose that).
using FftReal = float;
constexpr int kFftType = CV_32F;

inline void centred_row(const std::uint8_t* r, std::size_t n, FftReal centre, FftReal* o) {
  for (std::size_t x = 0; x < n; ++x) o[x] = static_cast<FftReal>(r[x]) - centre;
}

// Row strides padded off powers of two, so that a transpose's rows do not all fall on the
// same cache sets.
inline std::size_t real_stride(std::size_t wp) { return wp + 8; }
inline std::size_t complex_stride(std::size_t hp) { return 2 * (hp + 4); }

// Packed half spectra of `rows` real rows (OpenCV's CCS layout: Re0, Re1, Im1, ..., and
// Re(wp/2) last for an even length) to complex rows, one per frequency k < wp/2 + 1, each
// holding the rows' values in its first `rows` places and zeros up to hp.
void spectra_to_columns(const FftReal* ccs, std::size_t rs, std::size_t rows, std::size_t wp, std::size_t hp,
                        FftReal* t, std::size_t cs) {
  const std::size_t K = wp / 2 + 1;
  // Frequencies with both parts in the packed row: 1 .. K-2 for an even length, 1 .. K-1 for an odd one.
  const std::size_t inner_end = wp % 2 == 0 ? K - 1 : K;
  constexpr std::size_t B = 16;
  for (std::size_t y0 = 0; y0 < rows; y0 += B) {
    const std::size_t y1 = std::min(rows, y0 + B);
    for (std::size_t k0 = 1; k0 < inner_end; k0 += B) {
      const std::size_t k1 = std::min(inner_end, k0 + B);
      for (std::size_t y = y0; y < y1; ++y) {
        const FftReal* r = ccs + y * rs;
        for (std::size_t k = k0; k < k1; ++k) {
          FftReal* o = t + k * cs + 2 * y;
          o[0] = r[2 * k - 1];
          o[1] = r[2 * k];
        }
      }
    }
  }
  for (std::size_t y = 0; y < rows; ++y) {
    const FftReal* r = ccs + y * rs;
    t[2 * y] = r[0];
    t[2 * y + 1] = 0;
    if (inner_end == K - 1) {
      t[(K - 1) * cs + 2 * y] = r[wp - 1];
      t[(K - 1) * cs + 2 * y + 1] = 0;
    }
  }
  for (std::size_t k = 0; k < K; ++k) std::fill(t + k * cs + 2 * rows, t + k * cs + 2 * hp, FftReal{0});
}

// The way back for the first `rows` places of every frequency's row: packed half spectra of
// real rows. The imaginary parts at frequency 0 (and wp/2) are rounding noise of values that
// are real, and the packed layout has no place for them.
void columns_to_spectra(const FftReal* t, std::size_t cs, std::size_t rows, std::size_t wp, FftReal* ccs,
                        std::size_t rs) {
  const std::size_t K = wp / 2 + 1;
  const std::size_t inner_end = wp % 2 == 0 ? K - 1 : K;
  constexpr std::size_t B = 16;
  for (std::size_t y0 = 0; y0 < rows; y0 += B) {
    const std::size_t y1 = std::min(rows, y0 + B);
    for (std::size_t k0 = 1; k0 < inner_end; k0 += B) {
      const std::size_t k1 = std::min(inner_end, k0 + B);
      for (std::size_t y = y0; y < y1; ++y) {
        FftReal* r = ccs + y * rs;
        for (std::size_t k = k0; k < k1; ++k) {
          const FftReal* c = t + k * cs + 2 * y;
          r[2 * k - 1] = c[0];
          r[2 * k] = c[1];
        }
      }
    }
  }
  for (std::size_t y = 0; y < rows; ++y) {
    FftReal* r = ccs + y * rs;
    r[0] = t[2 * y];
    if (inner_end == K - 1) r[wp - 1] = t[(K - 1) * cs + 2 * y];
  }
}

}  // namespace

struct CellMatcher::Impl {
  std::vector<Plans> plans;
  Buffer<FftReal> real, ccs, cols, fa, fb;
  BoxSums box;

  // `rows`: the window's own rows (the rest of the padded transform is zero); the offsets
  // read are the first rows - ps + 1 rows of the inverse, so only those are computed.
  const Plans& plans_for(int wp, int hp, int ps, int rows) {
    for (const Plans& p : plans)
      if (p.wp == wp && p.hp == hp && p.ps == ps && p.rows == rows) return p;
    Plans p;
    p.wp = wp;
    p.hp = hp;
    p.ps = ps;
    p.rows = rows;
    const int K = wp / 2 + 1;
    p.window_rows = cv::hal::DFT2D::create(wp, rows, kFftType, 1, 1, CV_HAL_DFT_ROWS);
    p.templ_rows = cv::hal::DFT2D::create(wp, ps, kFftType, 1, 1, CV_HAL_DFT_ROWS);
    p.columns = cv::hal::DFT2D::create(hp, K, kFftType, 2, 2, CV_HAL_DFT_ROWS);
    p.columns_inverse = cv::hal::DFT2D::create(hp, K, kFftType, 2, 2, CV_HAL_DFT_ROWS | CV_HAL_DFT_INVERSE);
    p.rows_inverse = cv::hal::DFT2D::create(wp, rows - ps + 1, kFftType, 1, 1,
                                            CV_HAL_DFT_ROWS | CV_HAL_DFT_INVERSE | CV_HAL_DFT_REAL_OUTPUT);
    plans.push_back(std::move(p));
    return plans.back();
  }
};

CellMatcher::CellMatcher() : impl_(std::make_unique<Impl>()) {}
CellMatcher::~CellMatcher() = default;
CellMatcher::CellMatcher(CellMatcher&&) noexcept = default;
CellMatcher& CellMatcher::operator=(CellMatcher&&) noexcept = default;
std::size_t CellMatcher::plan_count() const { return impl_->plans.size(); }

GridMatch CellMatcher::match(const Gray8& src, const Gray8& ref, const GridGeometry& g, std::size_t row,
                             std::size_t col) {
  const auto setup = setup_cell(src, g, row, col);
  if (!setup) return {};
  const CellSetup& s = *setup;
  const std::size_t ps = g.patch;
  // Zero padding to a fast length changes nothing for the offsets we read:
  // the patch placed at any of them stays inside the window, so no product
  // wraps around.
  const int wp = transform_length(static_cast<int>(s.ww));
  const int hp = transform_length(static_cast<int>(s.wh));
  const Plans& p = impl_->plans_for(wp, hp, static_cast<int>(ps), static_cast<int>(s.wh));
  const std::size_t W = static_cast<std::size_t>(wp), H = static_cast<std::size_t>(hp), K = W / 2 + 1;
  const std::size_t rs = real_stride(W), cs = complex_stride(H), out_rows = s.wh - ps + 1;
  Impl& m = *impl_;
  m.real.resize(s.wh * rs);
  m.ccs.resize(s.wh * rs);
  m.cols.resize(K * cs);
  m.fa.resize(K * cs);
  m.fb.resize(K * cs);
  auto bytes = [](auto* v) { return reinterpret_cast<uchar*>(v); };
  auto cbytes = [](const auto* v) { return reinterpret_cast<const uchar*>(v); };
  const std::size_t rstep = rs * sizeof(FftReal), cstep = cs * sizeof(FftReal);

  // Window: rows of the reference, zero past its width.
  for (std::size_t y = 0; y < s.wh; ++y) {
    const std::uint8_t* r = ref.row(s.wy0 + y) + s.wx0;
    FftReal* o = m.real.data() + y * rs;
    centred_row(r, s.ww, FftReal{128}, o);
    std::fill(o + s.ww, o + W, FftReal{0});
  }
  p.window_rows->apply(cbytes(m.real.data()), rstep, bytes(m.ccs.data()), rstep);
  spectra_to_columns(m.ccs.data(), rs, s.wh, W, H, m.cols.data(), cs);
  p.columns->apply(cbytes(m.cols.data()), cstep, bytes(m.fa.data()), cstep);

  // Template: the patch in the top-left corner of a zero field.
  for (std::size_t y = 0; y < ps; ++y) {
    const std::uint8_t* r = src.row(s.top + y) + s.left;
    FftReal* o = m.real.data() + y * rs;
    centred_row(r, ps, static_cast<FftReal>(s.mean), o);
    std::fill(o + ps, o + W, FftReal{0});
  }
  p.templ_rows->apply(cbytes(m.real.data()), rstep, bytes(m.ccs.data()), rstep);
  spectra_to_columns(m.ccs.data(), rs, ps, W, H, m.cols.data(), cs);
  p.columns->apply(cbytes(m.cols.data()), cstep, bytes(m.fb.data()), cstep);

  // P = A * conj(B), over the half spectrum the real inverse reads.
  for (std::size_t k = 0; k < K; ++k) {
    const FftReal* a = m.fa.data() + k * cs;
    FftReal* b = m.fb.data() + k * cs;
    for (std::size_t j = 0; j < H; ++j) {
      const FftReal ar = a[2 * j], ai = a[2 * j + 1], br = b[2 * j], bi = b[2 * j + 1];
      b[2 * j] = ar * br + ai * bi;
      b[2 * j + 1] = ai * br - ar * bi;
    }
  }
  p.columns_inverse->apply(cbytes(m.fb.data()), cstep, bytes(m.cols.data()), cstep);
  columns_to_spectra(m.cols.data(), cs, out_rows, W, m.ccs.data(), rs);
  p.rows_inverse->apply(cbytes(m.ccs.data()), rstep, bytes(m.real.data()), rstep);

  const double scale = 1.0 / (static_cast<double>(W) * static_cast<double>(H));
  const FftReal* corr = m.real.data();
  return best_offset(ref, s, ps, m.box,
                     [&](std::size_t x, std::size_t y, double) { return static_cast<double>(corr[y * rs + x]) * scale; });
}

GridMatch match_grid_cell(const Gray8& src, const Gray8& ref, const GridGeometry& g, std::size_t row,
                          std::size_t col) {
  CellMatcher m;
  return m.match(src, ref, g, row, col);
}

GridMatch match_grid_cell_direct(const Gray8& src, const Gray8& ref, const GridGeometry& g, std::size_t row,
                                 std::size_t col) {
  const auto setup = setup_cell(src, g, row, col);
  if (!setup) return {};
  const CellSetup& s = *setup;
  const std::size_t ps = g.patch;
  BoxSums box;
  return best_offset(ref, s, ps, box, [&](std::size_t x, std::size_t y, double S1) {
    double c = 0.0;
    for (std::size_t v = 0; v < ps; ++v) {
      const std::uint8_t* t = src.row(s.top + v) + s.left;
      const std::uint8_t* w = ref.row(s.wy0 + y + v) + s.wx0 + x;
      for (std::size_t u = 0; u < ps; ++u) c += static_cast<double>(t[u]) * static_cast<double>(w[u]);
    }
    return c - s.mean * S1;
  });
}

std::array<GridMatch, kGridCells> match_grid(const Gray8& src, const Gray8& ref, const GridGeometry& g) {
  std::array<GridMatch, kGridCells> out{};
  tbb::enumerable_thread_specific<CellMatcher> matchers;
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, kGridCells, 1), [&](const tbb::blocked_range<std::size_t>& r) {
    CellMatcher& m = matchers.local();
    for (std::size_t c = r.begin(); c < r.end(); ++c) out[c] = m.match(src, ref, g, c / kGridSide, c % kGridSide);
  });
  return out;
}

float grid_median(std::span<const float, kGridCells> values, std::span<const std::uint8_t, kGridCells> usable) {
  std::vector<float> v;
  v.reserve(kGridCells);
  for (std::size_t i = 0; i < kGridCells; ++i)
    if (usable[i]) v.push_back(values[i]);
  if (v.empty()) return 0.0f;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  if (n % 2 == 1) return v[n / 2];
  return (v[n / 2 - 1] + v[n / 2]) * 0.5f;
}

}  // namespace k4::color
