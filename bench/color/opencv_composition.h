#pragma once
// The same colour-match stages composed from OpenCV (with contrib), the
// reference our pipeline is timed against: grid of matchTemplate cells,
// medianBlur / sepFilter2D / resize / remap for the grid, DIS flow, remap,
// bilateralFilter, GaussianBlur, ximgproc's guided filter and nth_element
// percentiles for the hybrid weights. Benchmarks only.

#include <algorithm>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>
#include <opencv2/ximgproc.hpp>

#include "guided.h"
#include "hybrid.h"
#include "template.h"

namespace k4::color::bench {

inline cv::Mat grey_of(const std::vector<cv::Mat>& rgb) {
  cv::Mat l = rgb[0] * 0.299f + rgb[1] * 0.587f + rgb[2] * 0.114f;
  cv::Mat g;
  l.convertTo(g, CV_8U);
  return g;
}

// 100 cells, each a TM_CCOEFF_NORMED search over its window, in parallel.
inline std::vector<cv::Vec3f> cv_grid(const cv::Mat& gs, const cv::Mat& gr) {
  const GridGeometry g = grid_geometry(gs.cols, gs.rows);
  const int ps = static_cast<int>(g.patch), R = static_cast<int>(g.radius), W = gs.cols, H = gs.rows;
  std::vector<cv::Vec3f> out(kGridCells);
  cv::parallel_for_(cv::Range(0, static_cast<int>(kGridCells)), [&](const cv::Range& r) {
    for (int c = r.start; c < r.end; ++c) {
      const int top = std::max(std::min(static_cast<int>(g.ys[c / 10]) - ps / 2, H - ps), 0);
      const int left = std::max(std::min(static_cast<int>(g.xs[c % 10]) - ps / 2, W - ps), 0);
      const int x0 = std::max(left - R, 0), y0 = std::max(top - R, 0);
      const cv::Rect win(x0, y0, std::min(W, left + ps + R) - x0, std::min(H, top + ps + R) - y0);
      cv::Mat scores;
      cv::matchTemplate(gr(win), gs(cv::Rect(left, top, ps, ps)), scores, cv::TM_CCOEFF_NORMED);
      double best;
      cv::Point at;
      cv::minMaxLoc(scores, nullptr, &best, nullptr, &at);
      out[c] = cv::Vec3f(static_cast<float>(at.x + x0 - left), static_cast<float>(at.y + y0 - top),
                         static_cast<float>(best));
    }
  });
  return out;
}

inline void cv_align(std::vector<cv::Mat>& src, const std::vector<cv::Mat>& ref) {
  const auto cells = cv_grid(grey_of(src), grey_of(ref));
  cv::Mat dx(10, 10, CV_32F), dy(10, 10, CV_32F);
  for (int i = 0; i < 100; ++i) {
    dx.at<float>(i / 10, i % 10) = cells[i][0];
    dy.at<float>(i / 10, i % 10) = cells[i][1];
  }
  const cv::Mat k = (cv::Mat_<float>(3, 1) << 0.25f, 0.5f, 0.25f);
  const int w = src[0].cols, h = src[0].rows;
  cv::Mat DX, DY;
  for (cv::Mat* m : {&dx, &dy}) {
    cv::Mat t;
    cv::medianBlur(*m, t, 3);
    cv::sepFilter2D(t, *m, CV_32F, k, k);
  }
  cv::resize(dx, DX, cv::Size(w, h), 0, 0, cv::INTER_LINEAR);
  cv::resize(dy, DY, cv::Size(w, h), 0, 0, cv::INTER_LINEAR);
  cv::Mat gx(h, w, CV_32F), gy(h, w, CV_32F);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      gx.at<float>(y, x) = static_cast<float>(x);
      gy.at<float>(y, x) = static_cast<float>(y);
    }
  const cv::Mat mx = gx - DX, my = gy - DY;
  for (cv::Mat& p : src) {
    cv::Mat o;
    cv::remap(p, o, mx, my, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    p = o;
  }
}

inline double cv_percentile(const cv::Mat& m, double p) {
  std::vector<float> v(m.begin<float>(), m.end<float>());
  const std::size_t rank = static_cast<std::size_t>(std::floor((v.size() - 1) * (p / 100.0)));
  std::nth_element(v.begin(), v.begin() + rank, v.end());
  return v[rank];
}

inline cv::Mat cv_detail_energy(const std::vector<cv::Mat>& rgb, const HybridSizes& k) {
  cv::Mat rgb8, bil;
  cv::merge(rgb, rgb8);
  rgb8.convertTo(rgb8, CV_8UC3);
  cv::bilateralFilter(rgb8, bil, 5, 20.0, 5.0, cv::BORDER_REFLECT_101);
  std::vector<cv::Mat> ch;
  cv::split(bil, ch);
  std::vector<cv::Mat> high(3);
  for (int c = 0; c < 3; ++c) {
    cv::Mat f, b;
    ch[c].convertTo(f, CV_32F);
    cv::GaussianBlur(f, b, cv::Size(2 * k.k1 + 1, 2 * k.k1 + 1), 0, 0, cv::BORDER_REFLECT_101);
    high[c] = f - b;
  }
  cv::Mat l = high[0] * 0.299f + high[1] * 0.587f + high[2] * 0.114f, e;
  cv::GaussianBlur(l.mul(l), e, cv::Size(k.k3, k.k3), 0, 0, cv::BORDER_REFLECT_101);
  cv::sqrt(cv::max(e, 0.0f), e);
  return e;
}

inline std::vector<cv::Mat> cv_hybrid(const std::vector<cv::Mat>& src, const std::vector<cv::Mat>& ref) {
  const int w = src[0].cols, h = src[0].rows;
  const HybridSizes k = hybrid_sizes(w, h);
  const cv::Mat gs = grey_of(src), gr = grey_of(ref);
  cv::Mat flow;
  cv::DISOpticalFlow::create(cv::DISOpticalFlow::PRESET_MEDIUM)->calc(gs, gr, flow);
  cv::Mat map(h, w, CV_32FC2);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const cv::Vec2f f = flow.at<cv::Vec2f>(y, x);
      map.at<cv::Vec2f>(y, x) = cv::Vec2f(x + f[0], y + f[1]);
    }
  std::vector<cv::Mat> warped(3);
  for (int c = 0; c < 3; ++c) cv::remap(ref[c], warped[c], map, cv::noArray(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
  cv::Mat S, R;
  gs.convertTo(S, CV_32F);
  grey_of(warped).convertTo(R, CV_32F);
  auto G = [&](const cv::Mat& m, int n) {
    cv::Mat o;
    cv::GaussianBlur(m, o, cv::Size(n, n), 0, 0, cv::BORDER_REFLECT_101);
    return o;
  };
  const int k2 = static_cast<int>(k.k2), kc = static_cast<int>(k.kc);
  const cv::Mat muS = G(S, k2), muR = G(R, k2);
  const cv::Mat vS = G(S.mul(S), k2) - muS.mul(muS), vR = G(R.mul(R), k2) - muR.mul(muR);
  const cv::Mat cSR = G(S.mul(R), k2) - muS.mul(muR);
  cv::Mat den;
  cv::sqrt(cv::max(vR, 1e-6f).mul(cv::max(vS, 1e-6f)), den);
  cv::Mat sim = cv::min(cv::max((cSR / den - 0.25f) / 0.75f, 0.0f), 1.0f);
  const cv::Mat simB = G(sim, k2);
  const cv::Mat Er = cv_detail_energy(warped, k), Es = cv_detail_energy(src, k);

  cv::Mat guide = src[0] * 0.299f + src[1] * 0.587f + src[2] * 0.114f;
  auto gf = cv::ximgproc::createGuidedFilter(guide, static_cast<int>(k.r), kGuidedEps);
  std::vector<cv::Mat> diff(3);
  cv::Mat d = cv::Mat::zeros(h, w, CV_32F);
  for (int c = 0; c < 3; ++c) {
    cv::Mat ls, lr;
    gf->filter(src[c], ls, CV_32F);
    gf->filter(ref[c], lr, CV_32F);
    diff[c] = lr - ls;
    d += cv::abs(diff[c]);
  }
  d /= 3.0f;
  (void)cv_percentile(d, 50);
  const cv::Mat Wc = G(cv::min(cv::max(1.0f - (d - 11.2f) / 16.8f, 0.0f), 1.0f), kc);
  const cv::Mat sum = Er + Es;
  const float t1 = static_cast<float>(0.12 * cv_percentile(sum, 50) + 0.001);
  const float t2 = static_cast<float>(0.25 * cv_percentile(sum, 70));
  cv::Mat textured = cv::min(Er, Es) > t2, keep = cv::Mat::ones(h, w, CV_32F);
  const cv::Mat simC = cv::min(cv::max(simB, 0.0f), 1.0f);
  simC.copyTo(keep, textured);
  const cv::Mat agree = 1.0f - cv::min(cv::max(cv::abs(Er - Es) / (sum + t1), 0.0f), 1.0f);
  const cv::Mat Ws = G(keep.mul(agree), kc);
  (void)cv::countNonZero(Wc < 0.35f);
  (void)cv::countNonZero(Ws < 0.35f);
  const cv::Mat W = G(Wc.mul(Ws), kc);
  (void)cv::countNonZero(W < 0.35f);
  (void)cv::sum(Ws);
  (void)cv::sum(W);
  std::vector<cv::Mat> out(3);
  for (int c = 0; c < 3; ++c) out[c] = src[c] + W.mul(diff[c]);
  return out;
}

// The whole match from RGBA bytes to the reply's RGBA pixels (result and base).
inline std::vector<cv::Mat> cv_color_match(const cv::Mat& src_rgba, const cv::Mat& ref_rgba) {
  std::vector<cv::Mat> src(4), ref(4);
  cv::split(src_rgba, src);
  cv::split(ref_rgba, ref);
  src.resize(3);
  ref.resize(3);
  for (auto* v : {&src, &ref})
    for (cv::Mat& m : *v) m.convertTo(m, CV_32F);
  cv_align(src, ref);
  std::vector<cv::Mat> base(3);
  for (int c = 0; c < 3; ++c) base[c] = src[c].clone();
  std::vector<cv::Mat> res = cv_hybrid(src, ref);
  const cv::Mat alpha(src_rgba.rows, src_rgba.cols, CV_8U, cv::Scalar(255));
  cv::Mat a, b;
  for (auto* v : {&res, &base})
    for (cv::Mat& m : *v) m.convertTo(m, CV_8U);
  cv::merge(std::vector<cv::Mat>{res[0], res[1], res[2], alpha}, a);
  cv::merge(std::vector<cv::Mat>{base[0], base[1], base[2], alpha}, b);
  return {a, b};
}

}  // namespace k4::color::bench
