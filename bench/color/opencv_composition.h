#pragma once
// The same colour-match stages composed from OpenCV (with contrib), the
// reference our pipeline is timed against: grid of matchTemplate cells,
// medianBlur / sepFilter2D / resize / remap for the grid, DIS flow, remap,
// bilateralFilter, GaussianBlur, ximgproc's guided filter and nth_element
// percentiles for the hybrid weights. Benchmarks only.
//
// Each stage is written in the fastest form OpenCV offers for the same result, so that a
// ratio against it means what it says:
// - OpenCV's separable filters, its bilateral filter and its element-wise functions run on one
//   thread. On a band of rows (a view into the whole image) each gives exactly the rows it
//   gives for the whole image (the filters read the real rows beyond the band's edges and
//   apply the border only at the image's own), so they run over bands in parallel.
// - Per-pixel index arithmetic uses OpenCV's functions on rows, never Mat::at in a loop.
// - Large planes are made once and filled in place where OpenCV's functions allow it.
// - OpenCV's planes come from the same allocator as the library's (SampleAllocator): freed
//   large blocks reused, huge pages, given back after a whole match. With malloc every fresh
//   plane is faulted in page by page, which on a loaded virtual machine costs more than the
//   pixel work, and the ratio would measure the allocators.

#include <algorithm>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>
#include <opencv2/ximgproc.hpp>

#include "guided.h"
#include "mat.h"
#include "hybrid.h"
#include "template.h"

namespace k4::color::bench {

// cv::Mat storage from the library's sample allocator, in the manner of OpenCV's own
// standard allocator.
class SampleAllocator : public cv::MatAllocator {
 public:
  cv::UMatData* allocate(int dims, const int* sizes, int type, void* data0, size_t* step, cv::AccessFlag,
                         cv::UMatUsageFlags) const override {
    size_t total = CV_ELEM_SIZE(type);
    for (int i = dims - 1; i >= 0; --i) {
      if (step) {
        if (data0 && step[i] != cv::Mat::AUTO_STEP) total = step[i];
        else step[i] = total;
      }
      total *= static_cast<size_t>(sizes[i]);
    }
    auto* u = new cv::UMatData(this);
    u->data = u->origdata = static_cast<uchar*>(data0 ? data0 : detail::allocate_samples(total));
    u->size = total;
    if (data0) u->flags |= cv::UMatData::USER_ALLOCATED;
    return u;
  }
  bool allocate(cv::UMatData* u, cv::AccessFlag, cv::UMatUsageFlags) const override { return u != nullptr; }
  void deallocate(cv::UMatData* u) const override {
    if (!u) return;
    CV_Assert(u->urefcount == 0 && u->refcount == 0);
    if (!(u->flags & cv::UMatData::USER_ALLOCATED)) detail::free_samples(u->origdata, u->size);
    delete u;
  }
};

// Declared once in each benchmark program, before any plane is made.
struct UseSampleAllocator {
  UseSampleAllocator() {
    static SampleAllocator a;
    cv::Mat::setDefaultAllocator(&a);
  }
};

// f(rows) over horizontal bands in parallel: two bands per thread (measured fastest for the
// large Gaussians, whose bands each read a kernel's height of extra rows).
template <class F>
void bands(int rows, F&& f) {
  cv::parallel_for_(cv::Range(0, rows), [&](const cv::Range& r) { f(r); }, 2.0 * cv::getNumThreads());
}

inline cv::Mat like(const cv::Mat& m, int type = CV_32F) { return cv::Mat(m.rows, m.cols, type); }

// n x n Gaussian (sigma from n), reflect101, into a plane other than the source.
inline void gauss(const cv::Mat& src, cv::Mat& dst, int n) {
  CV_Assert(src.data != dst.data);
  dst.create(src.size(), src.type());
  bands(src.rows, [&](const cv::Range& r) {
    cv::Mat d = dst.rowRange(r);
    cv::GaussianBlur(src.rowRange(r), d, cv::Size(n, n), 0, 0, cv::BORDER_REFLECT_101);
  });
}

inline cv::Mat gauss(const cv::Mat& src, int n) {
  cv::Mat dst;
  gauss(src, dst, n);
  return dst;
}

// 0.299 R + 0.587 G + 0.114 B of float planes, in float.
inline void luma_into(const std::vector<cv::Mat>& rgb, cv::Mat& out) {
  out.create(rgb[0].size(), CV_32F);
  bands(out.rows, [&](const cv::Range& r) {
    cv::Mat o = out.rowRange(r);
    cv::addWeighted(rgb[0].rowRange(r), 0.299, rgb[1].rowRange(r), 0.587, 0.0, o);
    cv::scaleAdd(rgb[2].rowRange(r), 0.114, o, o);
  });
}

// The same, rounded to bytes.
inline cv::Mat grey_of(const std::vector<cv::Mat>& rgb) {
  cv::Mat g(rgb[0].size(), CV_8U);
  bands(g.rows, [&](const cv::Range& r) {
    cv::Mat l;
    cv::addWeighted(rgb[0].rowRange(r), 0.299, rgb[1].rowRange(r), 0.587, 0.0, l);
    cv::scaleAdd(rgb[2].rowRange(r), 0.114, l, l);
    cv::Mat o = g.rowRange(r);
    l.convertTo(o, CV_8U);
  });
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

// The grid's shifts made dense and the planes resampled: X = x - DX, Y = y - DY.
inline void cv_align_with(std::vector<cv::Mat>& src, const std::vector<cv::Vec3f>& cells) {
  cv::Mat dx(10, 10, CV_32F), dy(10, 10, CV_32F);
  for (int i = 0; i < 100; ++i) {
    dx.at<float>(i / 10, i % 10) = cells[i][0];
    dy.at<float>(i / 10, i % 10) = cells[i][1];
  }
  const cv::Mat k = (cv::Mat_<float>(3, 1) << 0.25f, 0.5f, 0.25f);
  const int w = src[0].cols, h = src[0].rows;
  cv::Mat mx, my;
  for (cv::Mat* m : {&dx, &dy}) {
    cv::Mat t;
    cv::medianBlur(*m, t, 3);
    cv::sepFilter2D(t, *m, CV_32F, k, k);
  }
  cv::resize(dx, mx, cv::Size(w, h), 0, 0, cv::INTER_LINEAR);
  cv::resize(dy, my, cv::Size(w, h), 0, 0, cv::INTER_LINEAR);
  cv::Mat xs(1, w, CV_32F);
  for (int x = 0; x < w; ++x) xs.at<float>(0, x) = static_cast<float>(x);
  bands(h, [&](const cv::Range& r) {
    for (int y = r.start; y < r.end; ++y) {
      cv::Mat a = mx.row(y), b = my.row(y);
      cv::subtract(xs, a, a);
      cv::subtract(cv::Scalar(y), b, b);
    }
  });
  for (cv::Mat& p : src) {
    cv::Mat o;
    cv::remap(p, o, mx, my, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    p = o;
  }
}

inline void cv_align(std::vector<cv::Mat>& src, const std::vector<cv::Mat>& ref) {
  cv_align_with(src, cv_grid(grey_of(src), grey_of(ref)));
}

inline double cv_percentile(const cv::Mat& m, double p) {
  std::vector<float> v(m.begin<float>(), m.end<float>());
  const std::size_t rank = static_cast<std::size_t>(std::floor((v.size() - 1) * (p / 100.0)));
  std::nth_element(v.begin(), v.begin() + rank, v.end());
  return v[rank];
}

// Bilateral filter of bytes, over bands.
inline void cv_bilateral(const cv::Mat& rgb8, cv::Mat& out) {
  out.create(rgb8.size(), rgb8.type());
  bands(rgb8.rows, [&](const cv::Range& r) {
    cv::Mat o = out.rowRange(r);
    cv::bilateralFilter(rgb8.rowRange(r), o, 5, 20.0, 5.0, cv::BORDER_REFLECT_101);
  });
}

inline cv::Mat cv_detail_energy(const std::vector<cv::Mat>& rgb, const HybridSizes& k) {
  const int h = rgb[0].rows;
  cv::Mat rgb8(rgb[0].size(), CV_8UC3), bil;
  bands(h, [&](const cv::Range& r) {
    std::vector<cv::Mat> band{rgb[0].rowRange(r), rgb[1].rowRange(r), rgb[2].rowRange(r)};
    cv::Mat m;
    cv::merge(band, m);
    cv::Mat o = rgb8.rowRange(r);
    m.convertTo(o, CV_8UC3);
  });
  cv_bilateral(rgb8, bil);
  std::vector<cv::Mat> f{like(rgb[0]), like(rgb[0]), like(rgb[0])};
  bands(h, [&](const cv::Range& r) {
    std::vector<cv::Mat> ch;
    cv::split(bil.rowRange(r), ch);
    for (int c = 0; c < 3; ++c) {
      cv::Mat o = f[c].rowRange(r);
      ch[c].convertTo(o, CV_32F);
    }
  });
  // High pass per channel, then its luma squared.
  cv::Mat l = like(rgb[0]), b = like(rgb[0]);
  for (int c = 0; c < 3; ++c) {
    gauss(f[c], b, static_cast<int>(2 * k.k1 + 1));
    const double wc = c == 0 ? 0.299 : (c == 1 ? 0.587 : 0.114);
    bands(h, [&](const cv::Range& r) {
      cv::Mat hb = b.rowRange(r), lb = l.rowRange(r);
      cv::subtract(f[c].rowRange(r), hb, hb);
      if (c == 0) cv::multiply(hb, cv::Scalar(wc), lb);
      else cv::scaleAdd(hb, wc, lb, lb);
      if (c == 2) cv::multiply(lb, lb, lb);
    });
  }
  cv::Mat e;
  gauss(l, e, static_cast<int>(k.k3));
  bands(h, [&](const cv::Range& r) {
    cv::Mat eb = e.rowRange(r);
    cv::max(eb, 0.0f, eb);
    cv::sqrt(eb, eb);
  });
  return e;
}

inline std::vector<cv::Mat> cv_hybrid(const std::vector<cv::Mat>& src, const std::vector<cv::Mat>& ref) {
  const int w = src[0].cols, h = src[0].rows;
  const HybridSizes k = hybrid_sizes(w, h);
  const cv::Mat gs = grey_of(src), gr = grey_of(ref);
  cv::Mat flow;
  cv::DISOpticalFlow::create(cv::DISOpticalFlow::PRESET_MEDIUM)->calc(gs, gr, flow);
  cv::Mat xs(1, w, CV_32FC2);
  for (int x = 0; x < w; ++x) xs.at<cv::Vec2f>(0, x) = cv::Vec2f(static_cast<float>(x), 0.0f);
  bands(h, [&](const cv::Range& r) {
    for (int y = r.start; y < r.end; ++y) {
      cv::Mat f = flow.row(y);
      cv::add(f, xs, f);
      cv::add(f, cv::Scalar(0.0, y), f);
    }
  });
  std::vector<cv::Mat> warped(3);
  for (int c = 0; c < 3; ++c) cv::remap(ref[c], warped[c], flow, cv::noArray(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
  flow.release();

  // Structure similarity of the greys after the flow.
  const int k2 = static_cast<int>(k.k2), kc = static_cast<int>(k.kc);
  cv::Mat S = like(gs), R = like(gs);
  {
    const cv::Mat gw = grey_of(warped);
    bands(h, [&](const cv::Range& r) {
      cv::Mat s = S.rowRange(r), q = R.rowRange(r);
      gs.rowRange(r).convertTo(s, CV_32F);
      gw.rowRange(r).convertTo(q, CV_32F);
    });
  }
  const cv::Mat muS = gauss(S, k2), muR = gauss(R, k2);
  cv::Mat t = like(S), vS, vR, cSR;
  auto moment = [&](const cv::Mat& a, const cv::Mat& b, const cv::Mat& ma, const cv::Mat& mb, cv::Mat& out) {
    bands(h, [&](const cv::Range& r) {
      cv::Mat tb = t.rowRange(r);
      cv::multiply(a.rowRange(r), b.rowRange(r), tb);
    });
    gauss(t, out, k2);
    bands(h, [&](const cv::Range& r) {
      cv::Mat ob = out.rowRange(r), m;
      cv::multiply(ma.rowRange(r), mb.rowRange(r), m);
      cv::subtract(ob, m, ob);
    });
  };
  moment(S, S, muS, muS, vS);
  moment(R, R, muR, muR, vR);
  moment(S, R, muS, muR, cSR);
  bands(h, [&](const cv::Range& r) {
    cv::Mat a = vR.rowRange(r), b = vS.rowRange(r), c = cSR.rowRange(r);
    cv::max(a, 1e-6f, a);
    cv::max(b, 1e-6f, b);
    cv::multiply(a, b, a);
    cv::sqrt(a, a);
    cv::divide(c, a, c);
    cv::subtract(c, cv::Scalar(0.25f), c);
    cv::multiply(c, cv::Scalar(1.0 / 0.75), c);
    cv::max(c, 0.0f, c);
    cv::min(c, 1.0f, c);
  });
  const cv::Mat simB = gauss(cSR, k2);
  S.release();
  R.release();
  const cv::Mat Er = cv_detail_energy(warped, k), Es = cv_detail_energy(src, k);

  cv::Mat guide;
  luma_into(src, guide);
  auto gf = cv::ximgproc::createGuidedFilter(guide, static_cast<int>(k.r), kGuidedEps);
  std::vector<cv::Mat> diff(3);
  cv::Mat d = cv::Mat::zeros(h, w, CV_32F);
  for (int c = 0; c < 3; ++c) {
    cv::Mat ls, lr;
    gf->filter(src[c], ls, CV_32F);
    gf->filter(ref[c], lr, CV_32F);
    bands(h, [&](const cv::Range& r) {
      cv::Mat l = lr.rowRange(r), db = d.rowRange(r), a;
      cv::subtract(l, ls.rowRange(r), l);
      a = cv::abs(l);
      cv::add(db, a, db);
    });
    diff[c] = lr;
  }
  bands(h, [&](const cv::Range& r) {
    cv::Mat db = d.rowRange(r);
    cv::multiply(db, cv::Scalar(1.0 / 3.0), db);
  });
  (void)cv_percentile(d, 50);
  // Colour weight: the ramp of the low-frequency distance, blurred.
  bands(h, [&](const cv::Range& r) {
    cv::Mat db = d.rowRange(r);
    cv::subtract(db, cv::Scalar(11.2f), db);
    cv::multiply(db, cv::Scalar(-1.0 / 16.8), db);
    cv::add(db, cv::Scalar(1.0f), db);
    cv::max(db, 0.0f, db);
    cv::min(db, 1.0f, db);
  });
  const cv::Mat Wc = gauss(d, kc);
  d.release();
  cv::Mat sum = like(Er);
  bands(h, [&](const cv::Range& r) {
    cv::Mat sb = sum.rowRange(r);
    cv::add(Er.rowRange(r), Es.rowRange(r), sb);
  });
  const float t1 = static_cast<float>(0.12 * cv_percentile(sum, 50) + 0.001);
  const float t2 = static_cast<float>(0.25 * cv_percentile(sum, 70));
  // Structure weight: the similarity where both are textured, times the detail agreement.
  cv::Mat keep = like(Er);
  bands(h, [&](const cv::Range& r) {
    cv::Mat kb = keep.rowRange(r), sb = sum.rowRange(r), mn, textured, agree;
    cv::min(Er.rowRange(r), Es.rowRange(r), mn);
    textured = mn > t2;
    kb.setTo(1.0f);
    cv::Mat simC;
    cv::max(simB.rowRange(r), 0.0f, simC);
    cv::min(simC, 1.0f, simC);
    simC.copyTo(kb, textured);
    cv::absdiff(Er.rowRange(r), Es.rowRange(r), agree);
    cv::add(sb, cv::Scalar(t1), sb);
    cv::divide(agree, sb, agree);
    cv::max(agree, 0.0f, agree);
    cv::min(agree, 1.0f, agree);
    cv::subtract(cv::Scalar(1.0f), agree, agree);
    cv::multiply(kb, agree, kb);
  });
  const cv::Mat Ws = gauss(keep, kc);
  (void)cv::countNonZero(Wc < 0.35f);
  (void)cv::countNonZero(Ws < 0.35f);
  bands(h, [&](const cv::Range& r) {
    cv::Mat kb = keep.rowRange(r);
    cv::multiply(Wc.rowRange(r), Ws.rowRange(r), kb);
  });
  const cv::Mat W = gauss(keep, kc);
  (void)cv::countNonZero(W < 0.35f);
  (void)cv::sum(Ws);
  (void)cv::sum(W);
  std::vector<cv::Mat> out(3);
  for (int c = 0; c < 3; ++c) {
    out[c] = like(W);
    bands(h, [&](const cv::Range& r) {
      cv::Mat o = out[c].rowRange(r);
      cv::multiply(W.rowRange(r), diff[c].rowRange(r), o);
      cv::add(o, src[c].rowRange(r), o);
    });
  }
  return out;
}

// The whole match from RGBA bytes to the reply's RGBA pixels (result and base).
inline std::vector<cv::Mat> cv_color_match(const cv::Mat& src_rgba, const cv::Mat& ref_rgba) {
  const int h = src_rgba.rows;
  std::vector<cv::Mat> src(3), ref(3);
  for (int c = 0; c < 3; ++c) {
    src[c] = like(src_rgba);
    ref[c] = like(src_rgba);
  }
  bands(h, [&](const cv::Range& r) {
    for (auto [rgba, planes] : {std::pair{&src_rgba, &src}, std::pair{&ref_rgba, &ref}}) {
      std::vector<cv::Mat> ch;
      cv::split(rgba->rowRange(r), ch);
      for (int c = 0; c < 3; ++c) {
        cv::Mat o = (*planes)[c].rowRange(r);
        ch[c].convertTo(o, CV_32F);
      }
    }
  });
  // The greys of the RGBA bytes are the luma bytes the library makes.
  cv::Mat gs, gr;
  cv::cvtColor(src_rgba, gs, cv::COLOR_RGBA2GRAY);
  cv::cvtColor(ref_rgba, gr, cv::COLOR_RGBA2GRAY);
  cv_align_with(src, cv_grid(gs, gr));
  std::vector<cv::Mat> res = cv_hybrid(src, ref);
  cv::Mat a(src_rgba.size(), CV_8UC4), b(src_rgba.size(), CV_8UC4);
  bands(h, [&](const cv::Range& r) {
    for (auto [planes, out] : {std::pair{&res, &a}, std::pair{&src, &b}}) {
      std::vector<cv::Mat> ch(4);
      for (int c = 0; c < 3; ++c) (*planes)[c].rowRange(r).convertTo(ch[c], CV_8U);
      ch[3] = cv::Mat(r.size(), src_rgba.cols, CV_8U, cv::Scalar(255));
      cv::Mat o = out->rowRange(r);
      cv::merge(ch, o);
    }
  });
  return {a, b};
}

}  // namespace k4::color::bench
