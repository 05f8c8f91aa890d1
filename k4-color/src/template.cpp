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
  const double n = static_cast<double>(ps) * static_cast<double>(ps);
  double sum = 0.0;
  for (std::ptrdiff_t y = 0; y < ps; ++y) {
    const std::uint8_t* r = src.row(static_cast<std::size_t>(top + y)) + left;
    for (std::ptrdiff_t x = 0; x < ps; ++x) sum += r[x];
  }
  s.mean = sum / n;
  double sq = 0.0;
  for (std::ptrdiff_t y = 0; y < ps; ++y) {
    const std::uint8_t* r = src.row(static_cast<std::size_t>(top + y)) + left;
    for (std::ptrdiff_t x = 0; x < ps; ++x) {
      const double d = static_cast<double>(r[x]) - s.mean;
      sq += d * d;
    }
  }
  s.variance = sq / n;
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

// Summed-area tables of the window's values and squares, (ww + 1) x (wh + 1).
// The values are bytes, so both sums are exact in double.
void window_tables(const Gray8& ref, const CellSetup& s, std::vector<double>& sat1, std::vector<double>& sat2) {
  const std::size_t tw = s.ww + 1;
  sat1.assign(tw * (s.wh + 1), 0.0);
  sat2.assign(tw * (s.wh + 1), 0.0);
  for (std::size_t y = 0; y < s.wh; ++y) {
    const std::uint8_t* r = ref.row(s.wy0 + y) + s.wx0;
    double row1 = 0.0, row2 = 0.0;
    for (std::size_t x = 0; x < s.ww; ++x) {
      const double v = r[x];
      row1 += v;
      row2 += v * v;
      sat1[(y + 1) * tw + x + 1] = sat1[y * tw + x + 1] + row1;
      sat2[(y + 1) * tw + x + 1] = sat2[y * tw + x + 1] + row2;
    }
  }
}

// Scores every offset from its raw correlation and picks the first strict
// maximum in row-major order.
template <class Corr>
GridMatch best_offset(const CellSetup& s, std::size_t ps, const std::vector<double>& sat1,
                      const std::vector<double>& sat2, Corr&& corr) {
  const double n = static_cast<double>(ps) * static_cast<double>(ps);
  const double tnorm = std::sqrt(s.variance * n);
  const std::size_t tw = s.ww + 1;
  float best = -std::numeric_limits<float>::infinity();
  std::size_t bx = 0, by = 0;
  for (std::size_t y = 0; y + ps <= s.wh; ++y) {
    const double* a1 = sat1.data() + y * tw;
    const double* b1 = sat1.data() + (y + ps) * tw;
    const double* a2 = sat2.data() + y * tw;
    const double* b2 = sat2.data() + (y + ps) * tw;
    for (std::size_t x = 0; x + ps <= s.ww; ++x) {
      const double S1 = b1[x + ps] - b1[x] - a1[x + ps] + a1[x];
      const double S2 = b2[x + ps] - b2[x] - a2[x + ps] + a2[x];
      const double num = corr(x, y) - s.mean * S1;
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

// Forward transforms of the window (all rows) and of the zero-padded template
// (only its first ps rows are non-zero) and the inverse back to real values,
// for one padded window size.
struct Plans {
  int wp = 0, hp = 0, ps = 0, rows = 0;
  cv::Ptr<cv::hal::DFT2D> window, templ, inverse;
};

}  // namespace

struct CellMatcher::Impl {
  std::vector<Plans> plans;
  std::vector<double> a, b, fa, fb, corr, sat1, sat2;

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
    // Real transforms in the packed (CCS) layout: half the spectrum a complex layout would
    // hold, which is all a real input has.
    p.window = cv::hal::DFT2D::create(wp, hp, CV_64F, 1, 1, CV_HAL_DFT_IS_CONTINUOUS, rows);
    p.templ = cv::hal::DFT2D::create(wp, hp, CV_64F, 1, 1, CV_HAL_DFT_IS_CONTINUOUS, ps);
    p.inverse = cv::hal::DFT2D::create(wp, hp, CV_64F, 1, 1,
                                       CV_HAL_DFT_IS_CONTINUOUS | CV_HAL_DFT_INVERSE | CV_HAL_DFT_REAL_OUTPUT,
                                       rows - ps + 1);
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
  const int wp = cv::getOptimalDFTSize(static_cast<int>(s.ww));
  const int hp = cv::getOptimalDFTSize(static_cast<int>(s.wh));
  const Plans& p = impl_->plans_for(wp, hp, static_cast<int>(ps), static_cast<int>(s.wh));
  const std::size_t W = static_cast<std::size_t>(wp), H = static_cast<std::size_t>(hp);
  Impl& m = *impl_;

  m.a.assign(W * H, 0.0);
  m.b.assign(W * H, 0.0);
  for (std::size_t y = 0; y < s.wh; ++y) {
    const std::uint8_t* r = ref.row(s.wy0 + y) + s.wx0;
    double* o = m.a.data() + y * W;
    for (std::size_t x = 0; x < s.ww; ++x) o[x] = r[x];
  }
  for (std::size_t y = 0; y < ps; ++y) {
    const std::uint8_t* r = src.row(s.top + y) + s.left;
    double* o = m.b.data() + y * W;
    for (std::size_t x = 0; x < ps; ++x) o[x] = r[x];
  }
  m.fa.resize(W * H);
  m.fb.resize(W * H);
  m.corr.resize(W * H);
  const std::size_t rstep = W * sizeof(double);
  p.window->apply(reinterpret_cast<const uchar*>(m.a.data()), rstep, reinterpret_cast<uchar*>(m.fa.data()), rstep);
  p.templ->apply(reinterpret_cast<const uchar*>(m.b.data()), rstep, reinterpret_cast<uchar*>(m.fb.data()), rstep);
  // P = A * conj(B) in the packed layout, in place in fa.
  {
    cv::Mat fa(static_cast<int>(H), static_cast<int>(W), CV_64F, m.fa.data());
    const cv::Mat fb(static_cast<int>(H), static_cast<int>(W), CV_64F, m.fb.data());
    cv::mulSpectrums(fa, fb, fa, 0, true);
  }
  p.inverse->apply(reinterpret_cast<const uchar*>(m.fa.data()), rstep, reinterpret_cast<uchar*>(m.corr.data()),
                   rstep);
  window_tables(ref, s, m.sat1, m.sat2);
  const double scale = 1.0 / (static_cast<double>(W) * static_cast<double>(H));
  const double* corr = m.corr.data();
  return best_offset(s, ps, m.sat1, m.sat2, [&](std::size_t x, std::size_t y) { return corr[y * W + x] * scale; });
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
  std::vector<double> sat1, sat2;
  window_tables(ref, s, sat1, sat2);
  return best_offset(s, ps, sat1, sat2, [&](std::size_t x, std::size_t y) {
    double c = 0.0;
    for (std::size_t v = 0; v < ps; ++v) {
      const std::uint8_t* t = src.row(s.top + v) + s.left;
      const std::uint8_t* w = ref.row(s.wy0 + y + v) + s.wx0 + x;
      for (std::size_t u = 0; u < ps; ++u) c += static_cast<double>(t[u]) * static_cast<double>(w[u]);
    }
    return c;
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
