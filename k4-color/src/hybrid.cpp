#include "hybrid.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <functional>
#include <optional>

#include <tbb/enumerable_thread_specific.h>

#include "dis.h"
#include "filters.h"
#include "guided.h"
#include "parallel.h"
#include "remap.h"
#include "resize.h"
#include "box_core.h"
#include "sep_sweep.h"

namespace k4::color {

using detail::parallel_rows;

namespace {

constexpr std::size_t kGrain = 65536;
constexpr float kChangedBelow = 0.35f;

// out[i] = f(i) over all samples, in parallel.
template <class F>
void for_each_sample(std::size_t n, F&& f) {
  parallel_rows(n, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) f(i);
  }, kGrain);
}

std::size_t count_below(const Plane& p, float limit) {
  tbb::enumerable_thread_specific<std::size_t> counts(0);
  const float* s = p.samples.data();
  parallel_rows(p.size(), [&](std::size_t b, std::size_t e) {
    std::size_t c = 0;
    for (std::size_t i = b; i < e; ++i) c += s[i] < limit ? 1 : 0;
    counts.local() += c;
  }, kGrain);
  return counts.combine([](std::size_t a, std::size_t b) { return a + b; });
}

Plane product(const Plane& a, const Plane& b) {
  require_same_size(a, b);
  Plane out(a.width, a.height);
  const float *pa = a.samples.data(), *pb = b.samples.data();
  float* o = out.samples.data();
  for_each_sample(out.size(), [&](std::size_t i) { o[i] = pa[i] * pb[i]; });
  return out;
}

double share_below(const Plane& p, float limit) {
  const std::size_t n = p.size();
  return n == 0 ? 0.0 : 100.0 * static_cast<double>(count_below(p, limit)) / static_cast<double>(n);
}

double mean_of(const Plane& p) {
  return plane_sum_f64(p.samples) / static_cast<double>(std::max<std::size_t>(p.size(), 1));
}

std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// Order-preserving key of a float: negative values below positive ones, and
// -0 equal to +0 so that it never sorts apart from zero.
inline std::uint32_t order_key(float v) {
  if (v == 0.0f) v = 0.0f;
  const std::uint32_t b = std::bit_cast<std::uint32_t>(v);
  return (b & 0x80000000u) ? ~b : (b | 0x80000000u);
}

inline float from_key(std::uint32_t k) {
  const std::uint32_t b = (k & 0x80000000u) ? (k & 0x7fffffffu) : ~k;
  return std::bit_cast<float>(b);
}

// Local structure similarity of S and R after warping: the clamped, shifted normalised
// correlation in a k2 window, blurred once more. S and R are the two 8-bit lumas, widened (and
// multiplied, which is exact in float) only where each statistic is read. The five blurred
// statistics are made in one sweep and folded row by row, so beside the result only rings of
// rows are held; every value is the one the plain formula gives over whole planes.
Plane structure_similarity(const Gray8& gs, const Gray8& gr, std::size_t k2) {
  const std::size_t w = gs.width, h = gs.height;
  Plane sim(w, h);
  const std::vector<float> kernel = k2 <= 1 ? std::vector<float>{1.0f} : gaussian_kernel(k2);
  detail::sep_conv_sweep<5>(
      w, h, kernel, VectorPath::Auto,
      [&](std::size_t i, std::size_t y, float* scratch) {
        const std::uint8_t *s = gs.row(y), *r = gr.row(y);
        auto widened = [](std::uint8_t v) { return static_cast<float>(v); };
        switch (i) {
          case 0: for (std::size_t x = 0; x < w; ++x) scratch[x] = widened(s[x]); break;
          case 1: for (std::size_t x = 0; x < w; ++x) scratch[x] = widened(r[x]); break;
          case 2: for (std::size_t x = 0; x < w; ++x) scratch[x] = widened(s[x]) * widened(s[x]); break;
          case 3: for (std::size_t x = 0; x < w; ++x) scratch[x] = widened(r[x]) * widened(r[x]); break;
          default: for (std::size_t x = 0; x < w; ++x) scratch[x] = widened(s[x]) * widened(r[x]); break;
        }
        return static_cast<const float*>(scratch);
      },
      [&](std::size_t y, const float* const blurred[5]) {
        const float *ms = blurred[0], *mr = blurred[1], *ss = blurred[2], *rr = blurred[3], *sr = blurred[4];
        float* o = sim.row(y);
        for (std::size_t x = 0; x < w; ++x) {
          const float vs = std::max(ss[x] - ms[x] * ms[x], 1e-6f);
          const float den = std::max(rr[x] - mr[x] * mr[x], 1e-6f) * vs;
          const float csr = sr[x] - ms[x] * mr[x];
          const float ncc = csr / std::sqrt(den);
          float v = (ncc - 0.25f) / std::max(1.0f - 0.25f, 1e-6f);
          v = v > 0.0f ? v : 0.0f;
          o[x] = v < 1.0f ? v : 1.0f;
        }
      });
  gaussian_blur_inplace(sim, k2);
  return sim;
}

}  // namespace

HybridSizes hybrid_sizes(std::size_t width, std::size_t height) {
  const std::size_t m = std::min(width, height);
  HybridSizes s;
  s.k1 = std::min<std::size_t>(std::max<std::size_t>(m / 200, 2), 60);
  s.k2 = std::max<std::size_t>((m >> 6) | 1u, 5);
  s.kc = static_cast<std::size_t>(2.0 * std::max(static_cast<double>(m) / 90.0, 6.0) + 1.0) | 1u;
  s.k3 = std::max<std::size_t>((m / 40) | 1u, 5);
  s.r = guided_radius(width, height);
  return s;
}

namespace {

// percentile over the values value(i) for i in [0, n), each read where it is needed (twice),
// so that a run made of other planes needs no plane of its own.
template <class Value>
double percentile_of(std::size_t n, Value&& value, double p) {
  if (n == 0) return 0.0;
  const double q = p / 100.0;
  std::size_t rank = static_cast<std::size_t>(std::floor(static_cast<double>(n - 1) * q));
  rank = std::min(rank, n - 1);
  // Two 16-bit radix rounds over the order keys: the first finds the high half
  // of the key at that rank, the second the low half among keys sharing it.
  constexpr std::size_t kBins = 65536;
  using Hist = std::vector<std::size_t>;
  std::uint32_t prefix = 0;
  for (int round = 0; round < 2; ++round) {
    tbb::enumerable_thread_specific<Hist> local([] { return Hist(kBins, 0); });
    parallel_rows(n, [&](std::size_t b, std::size_t e) {
      Hist& h = local.local();
      for (std::size_t i = b; i < e; ++i) {
        const std::uint32_t k = order_key(value(i));
        if (round == 0) ++h[k >> 16];
        else if ((k >> 16) == prefix) ++h[k & 0xffffu];
      }
    }, kGrain);
    Hist total(kBins, 0);
    local.combine_each([&](const Hist& h) {
      for (std::size_t i = 0; i < kBins; ++i) total[i] += h[i];
    });
    std::size_t bin = 0;
    while (rank >= total[bin]) rank -= total[bin++];
    prefix = round == 0 ? static_cast<std::uint32_t>(bin) : (prefix << 16) | static_cast<std::uint32_t>(bin);
  }
  return static_cast<double>(from_key(prefix));
}

}  // namespace

double percentile(std::span<const float> values, double p) {
  const float* v = values.data();
  return percentile_of(values.size(), [v](std::size_t i) { return v[i]; }, p);
}

double percentile_reference(std::span<const float> values, double p) {
  if (values.empty()) return 0.0;
  std::vector<float> copy(values.begin(), values.end());
  const double q = p / 100.0;
  const std::size_t rank = static_cast<std::size_t>(std::floor(static_cast<double>(copy.size() - 1) * q));
  std::nth_element(copy.begin(), copy.begin() + static_cast<std::ptrdiff_t>(rank), copy.end());
  return static_cast<double>(copy[rank]);
}

Plane color_difference(const Image3& a, const Image3& b) {
  for (int c = 0; c < 3; ++c) require_same_size(a.channel(c), b.channel(c));
  Plane d(a.width, a.height);
  const float *ar = a.r.samples.data(), *ag = a.g.samples.data(), *ab = a.b.samples.data();
  const float *br = b.r.samples.data(), *bg = b.g.samples.data(), *bb = b.b.samples.data();
  float* o = d.samples.data();
  for_each_sample(d.size(), [&](std::size_t i) {
    o[i] = ((std::fabs(ar[i] - br[i]) + std::fabs(ag[i] - bg[i])) + std::fabs(ab[i] - bb[i])) / 3.0f;
  });
  return d;
}

Image3 high_pass(Image3 img, std::size_t k1) {
  const std::vector<float> kernel = gaussian_kernel(2 * k1 + 1);
  for (int c = 0; c < 3; ++c) subtract_sep_conv_inplace(img.channel(c), kernel);
  return img;
}

Plane detail_energy(const Image3& high, std::size_t k3) {
  Plane l = luma_f32(high);
  float* s = l.samples.data();
  for_each_sample(l.size(), [&](std::size_t i) { s[i] = s[i] * s[i]; });
  gaussian_blur_inplace(l, k3);
  float* o = l.samples.data();
  for_each_sample(l.size(), [&](std::size_t i) { o[i] = std::sqrt(std::max(o[i], 0.0f)); });
  return l;
}

Plane detail_energy_of_smoothed(Image3 smooth, std::size_t k1, std::size_t k3) {
  // The luma of the high-pass image is gathered channel by channel over the red plane, and
  // each channel goes as soon as it has been added: (r * 0.299 + g * 0.587) + b * 0.114 in the
  // order the luma of the whole high-pass image takes, so the values are detail_energy's.
  const std::vector<float> kernel = gaussian_kernel(2 * k1 + 1);
  Plane l = std::move(smooth.r);
  subtract_sep_conv_inplace(l, kernel);
  float* o = l.samples.data();
  for_each_sample(l.size(), [&](std::size_t i) { o[i] = o[i] * 0.299f; });
  for (int c = 1; c < 3; ++c) {
    Plane& p = smooth.channel(c);
    require_same_size(l, p);
    subtract_sep_conv_inplace(p, kernel);
    const float* s = p.samples.data();
    const float weight = c == 1 ? 0.587f : 0.114f;
    for_each_sample(l.size(), [&](std::size_t i) { o[i] = o[i] + s[i] * weight; });
    p = Plane();
  }
  for_each_sample(l.size(), [&](std::size_t i) { o[i] = o[i] * o[i]; });
  gaussian_blur_inplace(l, k3);
  for_each_sample(l.size(), [&](std::size_t i) { o[i] = std::sqrt(std::max(o[i], 0.0f)); });
  return l;
}

Plane detail_energy_of_smoothed(const PixelBytes& smooth, std::size_t k1, std::size_t k3) {
  const std::size_t w = smooth.width, h = smooth.height, stride = smooth.stride;
  // The three channels' blurs in one sweep; each row's high-pass luma is gathered as it comes,
  // (r * 0.299 + g * 0.587) + b * 0.114 as above, and squared into the one plane kept.
  Plane l(w, h);
  detail::sep_conv_sweep<3>(
      w, h, gaussian_kernel(2 * k1 + 1), VectorPath::Auto,
      [&](std::size_t c, std::size_t y, float* scratch) {
        const std::uint8_t* src = smooth.data + y * w * stride + c;
        for (std::size_t x = 0; x < w; ++x) scratch[x] = static_cast<float>(src[x * stride]);
        return static_cast<const float*>(scratch);
      },
      [&](std::size_t y, const float* const blur[3]) {
        const std::uint8_t* src = smooth.data + y * w * stride;
        float* o = l.row(y);
        for (std::size_t x = 0; x < w; ++x) {
          const float hr = static_cast<float>(src[x * stride]) - blur[0][x];
          const float hg = static_cast<float>(src[x * stride + 1]) - blur[1][x];
          const float hb = static_cast<float>(src[x * stride + 2]) - blur[2][x];
          float v = hr * 0.299f;
          v = v + hg * 0.587f;
          v = v + hb * 0.114f;
          o[x] = v * v;
        }
      });
  gaussian_blur_inplace(l, k3);
  float* o = l.samples.data();
  for_each_sample(l.size(), [&](std::size_t i) { o[i] = std::sqrt(std::max(o[i], 0.0f)); });
  return l;
}

Image3 match_hybrid(const Image3& source, Image3 reference, std::vector<std::string>& notes) {
  for (int c = 0; c < 3; ++c) require_same_size(source.channel(c), reference.channel(c));
  return match_hybrid(source, ReferenceImage(reference), notes);
}

Image3 match_hybrid(const Image3& source, const ReferenceImage& reference, std::vector<std::string>& notes) {
  Image3 work = source;
  match_hybrid_in_place(work, reference, notes);
  return work;
}

namespace {

// The hybrid method's source as kept planes.
class PlaneSource {
 public:
  explicit PlaneSource(const Image3& img) : img_(img) {}
  std::size_t width() const { return img_.width; }
  std::size_t height() const { return img_.height; }
  Gray8 luma() const { return luma_plane(img_); }
  // The bilateral filter of the source, and its luma beside.
  Buffer<std::uint8_t> smoothed(Gray8& luma) const {
    luma = luma_plane(img_);
    return bilateral_filter_rgb8(img_);
  }
  const float* row(int c, std::size_t y) const { return img_.channel(c).row(y); }
  void restart(std::size_t) {}
  void prepare(std::size_t) {}

 private:
  const Image3& img_;
};

// The hybrid method's source made where it is read. Its luma and its bilateral filter read the
// source only as bytes (float_to_byte of every sample), which a band at a time gives; the two
// guided-filter sweeps read its exact values, which a ring of rows holds as far back as a sweep
// reads.
class MadeSource {
 public:
  explicit MadeSource(const MadeRows& rows) : rows_(rows), w_(rows.width), h_(rows.height) {}
  std::size_t width() const { return w_; }
  std::size_t height() const { return h_; }

  Gray8 luma() const {
    Gray8 out(w_, h_);
    in_bands([&](std::size_t y0, std::size_t y1, const float* r, const float* g, const float* b) {
      std::uint8_t* o = out.row(y0);
      for (std::size_t i = 0, n = (y1 - y0) * w_; i < n; ++i) {
        const std::uint32_t r8 = float_to_byte(r[i]), g8 = float_to_byte(g[i]), b8 = float_to_byte(b[i]);
        o[i] = static_cast<std::uint8_t>((r8 * 4899u + g8 * 9617u + b8 * 1868u + 8192u) >> 14);
      }
    });
    return out;
  }
  Buffer<std::uint8_t> smoothed(Gray8& luma) const {
    Buffer<std::uint8_t> bytes(w_ * h_ * 3);
    in_bands([&](std::size_t y0, std::size_t y1, const float* r, const float* g, const float* b) {
      std::uint8_t* o = bytes.data() + y0 * w_ * 3;
      for (std::size_t i = 0, n = (y1 - y0) * w_; i < n; ++i) {
        o[3 * i] = float_to_byte(r[i]);
        o[3 * i + 1] = float_to_byte(g[i]);
        o[3 * i + 2] = float_to_byte(b[i]);
      }
    });
    const PixelBytes px{bytes.data(), w_, h_, 3};
    luma = luma_plane(px);
    return bilateral_filter_rgb8(px);
  }

  // A sweep begins: rows are made again from the top, `held` of them kept.
  void restart(std::size_t held) {
    made_ = 0;
    ring_rows_ = std::min(h_, held);
    ring_.resize(3 * ring_rows_ * w_);
  }
  void prepare(std::size_t end) {
    if (end <= made_) return;
    // Runs of rows that do not wrap around the ring, a few rows each, made in parallel.
    constexpr std::size_t kRun = 8;
    std::vector<std::pair<std::size_t, std::size_t>> runs;
    for (std::size_t y = made_; y < end;) {
      const std::size_t slot = y % ring_rows_;
      const std::size_t n = std::min({kRun, end - y, ring_rows_ - slot});
      runs.emplace_back(y, y + n);
      y += n;
    }
    parallel_rows(runs.size(), [&](std::size_t a, std::size_t b) {
      for (std::size_t i = a; i < b; ++i)
        rows_.make(runs[i].first, runs[i].second, slot_row(0, runs[i].first), slot_row(1, runs[i].first),
                   slot_row(2, runs[i].first));
    });
    made_ = end;
  }
  const float* row(int c, std::size_t y) const { return slot_row(c, y); }

 private:
  float* slot_row(int c, std::size_t y) const {
    return ring_.data() + (static_cast<std::size_t>(c) * ring_rows_ + y % ring_rows_) * w_;
  }
  // f(y0, y1, r, g, b) over bands of rows, in parallel.
  template <class F>
  void in_bands(F&& f) const {
    constexpr std::size_t kRows = 16;
    const std::size_t bands = (h_ + kRows - 1) / kRows;
    tbb::enumerable_thread_specific<std::vector<float>> scratch([&] { return std::vector<float>(3 * kRows * w_); });
    parallel_rows(bands, [&](std::size_t a, std::size_t b) {
      std::vector<float>& t = scratch.local();
      for (std::size_t i = a; i < b; ++i) {
        const std::size_t y0 = i * kRows, y1 = std::min(h_, y0 + kRows), n = (y1 - y0) * w_;
        rows_.make(y0, y1, t.data(), t.data() + n, t.data() + 2 * n);
        f(y0, y1, t.data(), t.data() + n, t.data() + 2 * n);
      }
    });
  }

  const MadeRows& rows_;
  std::size_t w_, h_;
  mutable Buffer<float> ring_;
  std::size_t ring_rows_ = 1, made_ = 0;
};

using CorrectedRow = std::function<void(std::size_t, const float*, const float*, const float*)>;

// The method over either source. The corrected rows go to emit (in order of bands, within a
// band from several threads at once), and done(rows) follows each band once no source row
// before `rows` is read again. False where the flow fails: nothing is emitted, the source
// stands. before_correction runs once the criteria are made, before the first row is emitted.
template <class Source>
bool hybrid_core(Source& source, const ReferenceImage& reference, std::vector<std::string>& notes,
                 const CorrectedRow& emit, const std::function<void(std::size_t)>& done,
                 const std::function<void()>& before_correction) {
  const std::size_t w = source.width(), h = source.height(), n = w * h;
  const HybridSizes k = hybrid_sizes(w, h);

  // The flow first, while nothing else is held: its pyramid and refinement are the largest
  // working set of the method. The two lumas go into it and leave with its finest level.
  std::optional<DisOpticalFlow::LevelFlow> level;
  {
    auto level_flow = DisOpticalFlow().calc_level(source.luma(), reference.luma());
    if (level_flow) level = std::move(*level_flow);
  }
  if (!level) {
    notes.emplace_back("光流失败，跳过校色（混合判据要看位置，没有它就没有内容保护）");
    return false;
  }

  Plane Er;
  Gray8 gr;  // the warped reference's luma
  {
    // The warped reference is read only through its bytes (its luma and the bilateral filter
    // both take each sample as float_to_byte makes it), so it is made as RGB8 a band at a time,
    // its maps carried from the flow's level band by band too: the full-size flow is never
    // held.
    Buffer<std::uint8_t> warped(n * 3);
    const float scale = static_cast<float>(std::ldexp(1.0, level->finest));
    const PixelBytes ref_bytes{reference.rgba().data(), w, h, 4};
    constexpr std::size_t kRows = 16;
    const std::size_t bands = (h + kRows - 1) / kRows;
    struct Scratch {
      Plane mx, my;
      std::vector<float> out;
    };
    tbb::enumerable_thread_specific<Scratch> scratch;
    parallel_rows(bands, [&](std::size_t a, std::size_t b) {
      Scratch& t = scratch.local();
      t.out.resize(3 * w);
      for (std::size_t i = a; i < b; ++i) {
        const std::size_t y0 = i * kRows, y1 = std::min(h, y0 + kRows);
        resize_bilinear_rows(level->flow.ux, w, h, y0, y1, t.mx, scale);
        resize_bilinear_rows(level->flow.uy, w, h, y0, y1, t.my, scale);
        for (std::size_t y = y0; y < y1; ++y) {
          float* mx = t.mx.row(y - y0);
          float* my = t.my.row(y - y0);
          const float fy = static_cast<float>(y);
          for (std::size_t x = 0; x < w; ++x) {
            mx[x] = static_cast<float>(x) + mx[x];
            my[x] = fy + my[x];
          }
          float *r = t.out.data(), *g = r + w, *bl = g + w;
          if (const Image3* planes = reference.planes()) {
            remap_flow_row(planes->r, mx, my, w, r);
            remap_flow_row(planes->g, mx, my, w, g);
            remap_flow_row(planes->b, mx, my, w, bl);
          } else {
            remap_bytes_row(ref_bytes, mx, my, w, r, g, bl);
          }
          std::uint8_t* d = warped.data() + y * w * 3;
          for (std::size_t x = 0; x < w; ++x) {
            d[3 * x] = float_to_byte(r[x]);
            d[3 * x + 1] = float_to_byte(g[x]);
            d[3 * x + 2] = float_to_byte(bl[x]);
          }
        }
      }
    });
    level.reset();
    const PixelBytes warped_bytes{warped.data(), w, h, 3};
    gr = luma_plane(warped_bytes);
    // The warped reference is only needed for its detail energy; it is dropped
    // as soon as its smoothed copy exists.
    Buffer<std::uint8_t> smooth = bilateral_filter_rgb8(warped_bytes);
    warped = Buffer<std::uint8_t>();
    Er = detail_energy_of_smoothed(PixelBytes{smooth.data(), w, h, 3}, k.k1, k.k3);
  }
  Gray8 gs;
  Plane Es;
  {
    const Buffer<std::uint8_t> smooth = source.smoothed(gs);
    Es = detail_energy_of_smoothed(PixelBytes{smooth.data(), w, h, 3}, k.k1, k.k3);
  }
  Plane simB = structure_similarity(gs, gr, k.k2);
  gs = Gray8();
  gr = Gray8();

  // Criterion two: structure and detail agreement after the flow. It needs nothing of the
  // low frequencies, so it is made first and its three inputs go before the guided filter
  // needs its rows; its note still comes second.
  Plane Ws;
  std::string structure_note;
  {
    // The sum of the two energies is made again wherever it is read instead of kept, and the
    // weight is written over the warped reference's energy, each sample read first.
    float* er = Er.samples.data();
    const float* es = Es.samples.data();
    auto sum = [&](std::size_t i) { return er[i] + es[i]; };
    const float t1 = static_cast<float>(0.12 * percentile_of(n, sum, 50.0) + 0.001);
    const float t2 = static_cast<float>(0.25 * percentile_of(n, sum, 70.0));
    const float* sb = simB.samples.data();
    for_each_sample(n, [&](std::size_t i) {
      const float e_r = er[i], e_s = es[i];
      const bool textured = std::min(e_r, e_s) > t2;
      float keep = 1.0f;
      if (textured) {
        keep = sb[i] > 0.0f ? sb[i] : 0.0f;
        keep = keep < 1.0f ? keep : 1.0f;
      }
      float a = std::fabs(e_r - e_s) / ((e_r + e_s) + t1);
      a = a > 0.0f ? a : 0.0f;
      a = a < 1.0f ? a : 1.0f;
      er[i] = keep * (1.0f - a);
    });
    Es = Plane();
    simB = Plane();
    gaussian_blur_inplace(Er, k.kc);
    Ws = std::move(Er);
    structure_note = "②结构判据 · 判'内容变了'占 " + fixed(share_below(Ws, kChangedBelow), 1) + "% · 阀均值 " +
                     fixed(mean_of(Ws), 2);
  }

  // Criterion one: colour distance of the low frequencies under the source's guide. Both it
  // and the correction read only their difference Lr - Ls, which a first sweep of the guided
  // filter hands over row by row for the distance, and a second one again for the correction:
  // no plane of the three differences is kept.
  const std::size_t held = guided_rows_held(k.r);
  auto row = [&](int c, std::size_t y) { return source.row(c, y); };
  auto prepare = [&](std::size_t end) { source.prepare(end); };
  Plane Wc(w, h);
  {
    source.restart(held);
    guided_filter_difference_rows(row, prepare, reference, k.r, [&](std::size_t y, const float* const q[3]) {
      float* pd = Wc.row(y);
      for (std::size_t x = 0; x < w; ++x) pd[x] = ((std::fabs(q[0][x]) + std::fabs(q[1][x])) + std::fabs(q[2][x])) / 3.0f;
    });
    const double p50d = percentile(Wc.samples, 50.0);
    float* pw = Wc.samples.data();
    for_each_sample(n, [&](std::size_t i) { pw[i] = ramp_weight(pw[i]); });
    gaussian_blur_inplace(Wc, k.kc);
    notes.push_back("①颜色判据 · 低频色差中位 " + fixed(p50d, 1) + " · 判'差得多'占 " +
                    fixed(share_below(Wc, kChangedBelow), 1) + "%");
  }

  notes.push_back(std::move(structure_note));

  // Criterion three: both together weigh the correction, written over the structure weight.
  {
    require_same_size(Wc, Ws);
    const float* pc = Wc.samples.data();
    float* ps = Ws.samples.data();
    for_each_sample(n, [&](std::size_t i) { ps[i] = pc[i] * ps[i]; });
  }
  Wc = Plane();
  Plane W = std::move(Ws);
  gaussian_blur_inplace(W, k.kc);
  notes.push_back("③混合判据 · 判'内容变了'占 " + fixed(share_below(W, kChangedBelow), 1) + "% · 阀均值 " +
                  fixed(mean_of(W), 2));

  // Planes freed since the flow (the criteria's) are kept for reuse, but none of their size is
  // made again: beside the correction's rings and its output they would only raise the peak.
  release_cached_samples();
  if (before_correction) before_correction();
  tbb::enumerable_thread_specific<std::vector<float>> out_rows([&] { return std::vector<float>(3 * w); });
  source.restart(held);
  guided_filter_difference_rows(
      row, prepare, reference, k.r,
      [&](std::size_t y, const float* const q[3]) {
        const float* pw = W.row(y);
        std::vector<float>& t = out_rows.local();
        for (int c = 0; c < 3; ++c) {
          const float* s = source.row(c, y);
          float* o = t.data() + static_cast<std::size_t>(c) * w;
          for (std::size_t x = 0; x < w; ++x) o[x] = s[x] + pw[x] * q[c][x];
        }
        emit(y, t.data(), t.data() + w, t.data() + 2 * w);
      },
      done);
  notes.emplace_back("校色(混合判据)");
  return true;
}

}  // namespace

bool match_hybrid_rows(const MadeRows& source, const ReferenceImage& reference, std::vector<std::string>& notes,
                       const CorrectedRow& emit, const std::function<void()>& before_correction) {
  if (source.width != reference.width || source.height != reference.height) stop_size_mismatch();
  MadeSource made(source);
  return hybrid_core(made, reference, notes, emit, {}, before_correction);
}

void match_hybrid_in_place(Image3& source, const ReferenceImage& reference, std::vector<std::string>& notes,
                           const std::function<void(const Image3&)>& before_correction) {
  require_same_size(source, reference);
  const std::size_t w = source.width, h = source.height;
  const HybridSizes k = hybrid_sizes(w, h);
  PlaneSource planes(source);
  // The correction is written over the source: a finished row waits in a ring until the sweep
  // reads no source row at or above it again.
  // Until the sweep is past the rows the top edge mirrors (2r + 1), nothing is let go; an image
  // no taller than that waits whole.
  const std::size_t ring_rows = h <= 2 * k.r + 1 ? h : std::min(h, k.r + 2 * detail::kBandRows + 4);
  Buffer<float> ring;
  auto ring_row = [&](int c, std::size_t y) {
    return ring.data() + (static_cast<std::size_t>(c) * ring_rows + y % ring_rows) * w;
  };
  std::size_t written = 0, made = 0;
  const bool corrected = hybrid_core(
      planes, reference, notes,
      [&](std::size_t y, const float* r, const float* g, const float* b) {
        std::copy_n(r, w, ring_row(0, y));
        std::copy_n(g, w, ring_row(1, y));
        std::copy_n(b, w, ring_row(2, y));
      },
      [&](std::size_t rows) {
        made = std::max(made, rows);
        if (made <= written) return;
        if (made - written > ring_rows) throw std::logic_error("match_hybrid: 改正行的环不够大");
        detail::parallel_rows(made - written, [&](std::size_t a, std::size_t b) {
          for (std::size_t i = a; i < b; ++i)
            for (int c = 0; c < 3; ++c) std::copy_n(ring_row(c, written + i), w, source.channel(c).row(written + i));
        }, detail::grain_for(w));
        written = made;
      },
      [&] {
        if (before_correction) before_correction(source);
        ring.resize(3 * ring_rows * w);
      });
  if (!corrected && before_correction) before_correction(source);
}

Image3 match_hybrid_reference(const Image3& source, const ReferenceImage& reference, std::vector<std::string>& notes) {
  require_same_size(source, reference);
  const std::size_t w = source.width, h = source.height, n = w * h;
  const HybridSizes k = hybrid_sizes(w, h);
  const Image3 ref = reference.to_image3();
  auto each = [&](Plane out, auto&& f) {
    for (std::size_t i = 0; i < n; ++i) out.samples[i] = f(i);
    return out;
  };
  auto blur = [](const Plane& p, std::size_t taps) { return gaussian_blur(p, taps, VectorPath::Plain); };

  const Gray8 gs = luma_plane(source);
  auto flow = DisOpticalFlow().calc(gs, luma_plane(ref));
  if (!flow) {
    notes.emplace_back("光流失败，跳过校色（混合判据要看位置，没有它就没有内容保护）");
    return source;
  }
  Plane mx, my;
  flow_to_maps(flow->ux, flow->uy, mx, my);
  Image3 warped(w, h);
  for (int c = 0; c < 3; ++c) warped.channel(c) = remap_flow_reference(ref.channel(c), mx, my);

  const Plane S = gray8_to_plane(gs), R = gray8_to_plane(luma_plane(warped));
  const Plane muS = blur(S, k.k2), muR = blur(R, k.k2);
  const Plane SS = blur(each(Plane(w, h), [&](std::size_t i) { return S.samples[i] * S.samples[i]; }), k.k2);
  const Plane RR = blur(each(Plane(w, h), [&](std::size_t i) { return R.samples[i] * R.samples[i]; }), k.k2);
  const Plane SR = blur(each(Plane(w, h), [&](std::size_t i) { return S.samples[i] * R.samples[i]; }), k.k2);
  const Plane sim = each(Plane(w, h), [&](std::size_t i) {
    const float vS = std::max(SS.samples[i] - muS.samples[i] * muS.samples[i], 1e-6f);
    const float vR = std::max(RR.samples[i] - muR.samples[i] * muR.samples[i], 1e-6f);
    const float cSR = SR.samples[i] - muS.samples[i] * muR.samples[i];
    const float ncc = cSR / std::sqrt(vR * vS);
    return std::clamp((ncc - 0.25f) / std::max(1.0f - 0.25f, 1e-6f), 0.0f, 1.0f);
  });
  const Plane simB = blur(sim, k.k2);

  auto energy = [&](const Image3& smooth) {
    Image3 high(w, h);
    const std::vector<float> kernel = gaussian_kernel(2 * k.k1 + 1);
    for (int c = 0; c < 3; ++c) {
      const Plane low = sep_conv(smooth.channel(c), kernel, VectorPath::Plain);
      high.channel(c) = plane_sub(smooth.channel(c), low);
    }
    const Plane L = luma_f32(high);
    const Plane E2 = blur(each(Plane(w, h), [&](std::size_t i) { return L.samples[i] * L.samples[i]; }), k.k3);
    return each(Plane(w, h), [&](std::size_t i) { return std::sqrt(std::max(E2.samples[i], 0.0f)); });
  };
  const Plane Er = energy(bilateral_filter_reference(warped)), Es = energy(bilateral_filter_reference(source));

  // The low frequencies' difference as one filter of the difference (linear in its input).
  const GuideStats st = local_variance_of_luma(source, k.r);
  Image3 low(w, h);
  for (int c = 0; c < 3; ++c) low.channel(c) = guided_filter_difference(st, ref, c, source.channel(c));

  const Plane d = each(Plane(w, h), [&](std::size_t i) {
    return ((std::fabs(low.r.samples[i]) + std::fabs(low.g.samples[i])) + std::fabs(low.b.samples[i])) / 3.0f;
  });
  const double p50d = percentile_reference(d.samples, 50.0);
  const Plane Wc = blur(each(Plane(w, h), [&](std::size_t i) { return ramp_weight(d.samples[i]); }), k.kc);
  notes.push_back("①颜色判据 · 低频色差中位 " + fixed(p50d, 1) + " · 判'差得多'占 " +
                  fixed(share_below(Wc, kChangedBelow), 1) + "%");

  const Plane sum = each(Plane(w, h), [&](std::size_t i) { return Er.samples[i] + Es.samples[i]; });
  const float t1 = static_cast<float>(0.12 * percentile_reference(sum.samples, 50.0) + 0.001);
  const float t2 = static_cast<float>(0.25 * percentile_reference(sum.samples, 70.0));
  const Plane ws = each(Plane(w, h), [&](std::size_t i) {
    const float er = Er.samples[i], es = Es.samples[i];
    const float keep = std::min(er, es) > t2 ? std::clamp(simB.samples[i], 0.0f, 1.0f) : 1.0f;
    const float agree = 1.0f - std::clamp(std::fabs(er - es) / (sum.samples[i] + t1), 0.0f, 1.0f);
    return keep * agree;
  });
  const Plane Ws = blur(ws, k.kc);
  notes.push_back("②结构判据 · 判'内容变了'占 " + fixed(share_below(Ws, kChangedBelow), 1) + "% · 阀均值 " +
                  fixed(mean_of(Ws), 2));

  const Plane W = blur(product(Wc, Ws), k.kc);
  notes.push_back("③混合判据 · 判'内容变了'占 " + fixed(share_below(W, kChangedBelow), 1) + "% · 阀均值 " +
                  fixed(mean_of(W), 2));

  Image3 out(w, h);
  for (int c = 0; c < 3; ++c) {
    const Plane& src = source.channel(c);
    out.channel(c) = each(Plane(w, h), [&](std::size_t i) {
      return src.samples[i] + W.samples[i] * low.channel(c).samples[i];
    });
  }
  notes.emplace_back("校色(混合判据)");
  return out;
}

}  // namespace k4::color
