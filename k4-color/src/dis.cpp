/*
 * Estimates dense optical flow between two equally sized 8-bit images, working from a coarse,
 * shrunken copy up to a finer one. At each level, gradient sums per patch feed a descent that
 * finds one displacement per patch, the overlapping patches are blended into a flow for every
 * pixel, and an optional refinement follows. That flow, doubled in size and value, is the starting
 * point of the next finer level. The result stays in pixels of the finest level until it is scaled
 * to the input size. Levels, sums and patch flow are members reused between calls, so calls on one
 * object must not overlap.
 */
#include "dis.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include <tbb/task_arena.h>

#include "filters.h"
#include "parallel.h"
#include "resize.h"
#include "varref.h"

#include "cpu.h"

#if defined(K4_COLOR_AVX2_PATHS)
#include <immintrin.h>
#endif

namespace k4::color {

using detail::grain_for;
using detail::parallel_rows;

namespace {

// Both texts are returned as the error value of std::expected; misuse of parameters, such as a
// zero stride, throws instead.
constexpr const char* kSizeMismatch = "光流两张图尺寸不一样";
constexpr const char* kTooSmall = "图太小，光流要求宽或高至少 12 像素";

// Truncation of a double to int with NaN as 0 and saturation at the range ends.
int trunc_saturate(double v) {
  // Converting NaN or an out-of-range double to int is undefined, so these cases are settled
  // before the cast. The level formulas do reach them: the logarithm of 0 is minus infinity and
  // comes out here as the smallest int.
  if (std::isnan(v)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
  if (v <= static_cast<double>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
  return static_cast<int>(v);
}

}  // namespace

// Derives from i0 and i1 what the later steps read: the sizes, a bordered copy of i1 and the
// gradients of i0. It must run again whenever the images change, and before a coarser level is
// built, because that level takes its size from w and h here.
void DisLevel::prepare() {
  w = i0.width;
  h = i0.height;
  const std::size_t pw = padded_stride(), ph = h + 2 * kBorder;
  i1_padded.resize(pw * ph);
  parallel_rows(ph, [&](std::size_t y0, std::size_t y1) {
    for (std::size_t py = y0; py < y1; ++py) {
      // Padded row 16 is image row 0, so padded row 20 copies image row 4. Rows above and below
      // the image repeat its first and last row, as the two fills below repeat the edge pixels
      // sideways; patches that slide off the image then still read defined values.
      const std::ptrdiff_t sy = detail::clamp_index(static_cast<std::ptrdiff_t>(py) - 16, static_cast<std::ptrdiff_t>(h));
      const std::uint8_t* s = i1.row(static_cast<std::size_t>(sy));
      std::uint8_t* d = i1_padded.data() + py * pw;
      std::fill(d, d + kBorder, s[0]);
      std::copy(s, s + w, d + kBorder);
      std::fill(d + kBorder + w, d + pw, s[w - 1]);
    }
  }, grain_for(pw));
  // Only i0 is differentiated. Its patches stay put during the descent, so their gradients and
  // sums are computed once per level and not once per iteration.
  SobelGradients g = sobel_gradients(i0);
  gx = std::move(g.gx);
  gy = std::move(g.gy);
}

// Chooses which halvings of the input to use. patch_size must not be 0, as it is a divisor here.
// The returned patch size can differ from the requested one, so callers must go on with the
// returned value.
std::expected<DisLevelRange, std::string> dis_level_range(std::size_t width, std::size_t height,
                                                          const DisParams& params) {
  const double W = static_cast<double>(width), H = static_cast<double>(height);
  std::size_t p = params.patch_size;
  // Example for 1920x1080 and patch 8: log2(1920/32) + 0.5 is about 6.4, so c0 is 6; 1080/8 is
  // 135, whose log2 is about 7.1, so c1 is 7; the coarsest level is 6.
  const int c0 = trunc_saturate(std::log(std::max(W, H) / (static_cast<double>(p) * 4.0)) / std::log(2.0) + 0.5);
  // The division is in integers. A side shorter than one patch gives 0, the logarithm gives minus
  // infinity, and the saturated result is negative, which ends in the error below.
  const int c1 = trunc_saturate(std::log(static_cast<double>(std::min(width, height) / p)) / std::log(2.0));
  int coarsest = std::min(c0, c1);
  if (params.max_level) coarsest = std::min(coarsest, *params.max_level);
  // Tested before the width rule, which never yields a negative level and would otherwise hide
  // that the input is too small.
  if (coarsest < 0) return std::unexpected(kTooSmall);
  int finest = 0;
  if (coarsest < static_cast<int>(params.finest_scale)) {
    // Too few levels for the requested finest scale: the levels follow the
    // width alone.
    p = 8;
    // Width 60 with patch 8 and finest_scale 2 reaches only level 1 above, so this rule applies:
    // 120/40 is 3, log2 is about 1.58, giving coarsest 1 and finest 0. Width 640 would give
    // coarsest 5 and finest 3.
    const float s = std::floor(std::log2((2.0f * static_cast<float>(width)) / 40.0f));
    const int si = trunc_saturate(s);
    coarsest = std::max(si, 0);
    finest = std::max(si - 2, 0);
  } else {
    finest = static_cast<int>(params.finest_scale);
  }
  // Every level that will be built must still hold one whole patch. The width
  // rule above ignores the height, so a thin pair (4000x12) would otherwise ask
  // for levels a few pixels (or zero) high.
  std::size_t lw = width >> finest, lh = height >> finest;
  if (finest >= 64) lw = lh = 0;
  // The halving rounds down at each step, just as the pyramid is built, so the sizes tested are
  // the sizes used. For 4000x12 under the width rule, finest is 5 and 12 >> 5 is 0, so the pair is
  // refused.
  for (int k = finest; k <= coarsest; ++k) {
    if (lw < p || lh < p) return std::unexpected(kTooSmall);
    lw /= 2;
    lh /= 2;
  }
  return DisLevelRange{coarsest, finest, p};
}

// Sums gx*gx, gy*gy, gx*gy, gx and gy over each p x p patch of the grid. Running sums go along the
// rows first and then down the columns, so the cost per pixel does not grow with p. Needs w and h
// of at least p and a nonzero stride.
void structure_sums(const DisLevel& level, std::size_t p, std::size_t stride, PatchSums& out) {
  const std::size_t w = level.w, h = level.h;
  // With w 20, p 8 and stride 4 there are 1 + 12/4 = 4 patch columns, starting at 0, 4, 8 and 12.
  // A remainder smaller than the stride gets no patch of its own.
  const std::size_t ws = 1 + (w - p) / stride, hs = 1 + (h - p) / stride;
  out.ws = ws;
  out.hs = hs;
  // Row sums: h rows x ws patch columns, five sums each.
  Buffer<float> rxx(h * ws), ryy(h * ws), rxy(h * ws), rx(h * ws), ry(h * ws);
  parallel_rows(h, [&](std::size_t y0, std::size_t y1) {
    for (std::size_t y = y0; y < y1; ++y) {
      const std::int16_t* gx = level.gx.data() + y * w;
      const std::int16_t* gy = level.gy.data() + y * w;
      float sxx = 0, syy = 0, sxy = 0, sx = 0, sy = 0;
      for (std::size_t c = 0; c < p; ++c) {
        const float fx = gx[c], fy = gy[c];
        sxx += fx * fx;
        syy += fy * fy;
        sxy += fx * fy;
        sx += fx;
        sy += fy;
      }
      std::size_t stored = 0;
      const std::size_t o = y * ws;
      auto store = [&] {
        rxx[o + stored] = sxx;
        ryy[o + stored] = syy;
        rxy[o + stored] = sxy;
        rx[o + stored] = sx;
        ry[o + stored] = sy;
        ++stored;
      };
      store();
      for (std::size_t c = p; c < w; ++c) {
        const float ax = gx[c], ay = gy[c], bx = gx[c - p], by = gy[c - p];
        // The window moves by one column: the entering column is added and the leaving one
        // subtracted. A float holds whole numbers exactly only up to 2^24, so larger sums round,
        // and regrouping these updates can change the last bits of the result.
        sxx += ax * ax - bx * bx;
        syy += ay * ay - by * by;
        sxy += ay * ax - bx * by;
        sx += ax - bx;
        sy += ay - by;
        // The window ending at column c starts at c - p + 1. With p 8 and stride 4, c = 11 means
        // start 4, so that sum is stored as patch column 1.
        if ((c - p + 1) % stride == 0 && stored < ws) store();
      }
    }
  }, grain_for(w, 8192));
  for (Buffer<float>* v : {&out.sxx, &out.syy, &out.sxy, &out.sx, &out.sy}) v->assign(hs * ws, 0.0f);
  // The second pass is split by patch column. Each task walks down its own columns and writes only
  // those entries of the output, so the tasks share no element.
  parallel_rows(ws, [&](std::size_t j0, std::size_t j1) {
    for (std::size_t js = j0; js < j1; ++js) {
      float sxx = 0, syy = 0, sxy = 0, sx = 0, sy = 0;
      for (std::size_t r = 0; r < p; ++r) {
        const std::size_t i = r * ws + js;
        sxx += rxx[i];
        syy += ryy[i];
        sxy += rxy[i];
        sx += rx[i];
        sy += ry[i];
      }
      std::size_t stored = 0;
      auto store = [&] {
        const std::size_t i = stored * ws + js;
        out.sxx[i] = sxx;
        out.syy[i] = syy;
        out.sxy[i] = sxy;
        out.sx[i] = sx;
        out.sy[i] = sy;
        ++stored;
      };
      store();
      for (std::size_t r = p; r < h; ++r) {
        const std::size_t a = r * ws + js, b = (r - p) * ws + js;
        sxx += rxx[a] - rxx[b];
        syy += ryy[a] - ryy[b];
        sxy += rxy[a] - rxy[b];
        sx += rx[a] - rx[b];
        sy += ry[a] - ry[b];
        if ((r + 1 - p) % stride == 0 && stored < hs) store();
      }
    }
  }, 16);
}

namespace {

// The comparison of one 8x8 patch of I0 at (j, i) with the bilinearly placed
// window of the padded I1 at displacement (u, v).
struct PatchProbe {
  // Held by reference, so the level must outlive the probe and keep its buffers while the probe is
  // in use.
  const DisLevel& lv;
  // Limits of the window's top-left corner in padded coordinates. At 9 the window's eighth column
  // is padded column 16, the first image column; at w + 15 its first column is the last image
  // column. The window reads nine columns and rows for interpolation, so it ends at w + 23 at
  // most, inside the border.
  float lo, hi_x, hi_y;
  bool avx2;  // the AVX2 sums, else the plain loops

  PatchProbe(const DisLevel& level, VectorPath path)
      : lv(level),
        lo(9.0f),
        hi_x(static_cast<float>(std::min(level.w + 15, level.w + 31 - 8))),
        hi_y(static_cast<float>(std::min(level.h + 15, level.h + 31 - 8))),
        avx2(path != VectorPath::Plain && detail::have_avx2()) {}

  struct Window {
    const std::uint8_t* p;  // padded I1 at (X, Y)
    // Bilinear weights of the upper left, upper right, lower left and lower right pixel. For
    // fractions fx 0.25 and fy 0.5 they are 0.375, 0.125, 0.375 and 0.125. The displacement is a
    // pure shift, so one set serves all 64 pixels.
    float a, b, c, d;
  };

  // Maps patch row i and column j, moved by (u, v), into the padded image. Column 8 with u = -20
  // becomes 8 - 20 + 16 = 4 and is held at 9.
  Window place(std::size_t i, std::size_t j, float u, float v) const {
    float yI = (v + static_cast<float>(i)) + 16.0f;
    float xI = (u + static_cast<float>(j)) + 16.0f;
    // NaN is tested first because std::clamp would hand it through, and converting it to an index
    // below is undefined.
    yI = std::isnan(yI) ? lo : std::clamp(yI, lo, hi_y);
    xI = std::isnan(xI) ? lo : std::clamp(xI, lo, hi_x);
    const float fy = yI - std::floor(yI), fx = xI - std::floor(xI);
    const std::size_t X = static_cast<std::size_t>(xI), Y = static_cast<std::size_t>(yI);
    return {lv.i1_padded.data() + Y * lv.padded_stride() + X, (1.0f - fy) * (1.0f - fx), fx * (1.0f - fy),
            fy * (1.0f - fx), fy * fx};
  }

  // Per-pixel differences of the 8x8 patch, row-major.
  void diffs(std::size_t i, std::size_t j, float u, float v, float* e) const {
    // The products are added in a fixed order: a and b, then c, then d. Float addition is not
    // associative, so row_diffs_avx2 must keep the same order for both paths to agree to the last
    // bit.
    const Window wdw = place(i, j, u, v);
    const std::size_t ps = lv.padded_stride();
    for (std::size_t r = 0; r < 8; ++r) {
      const std::uint8_t* p0 = wdw.p + r * ps;
      const std::uint8_t* p1 = p0 + ps;
      const std::uint8_t* i0 = lv.i0.row(i + r) + j;
      for (std::size_t k = 0; k < 8; ++k)
        e[r * 8 + k] = (wdw.d * static_cast<float>(p1[k + 1]) +
                        (wdw.c * static_cast<float>(p1[k]) +
                         (wdw.b * static_cast<float>(p0[k + 1]) + wdw.a * static_cast<float>(p0[k])))) -
                       static_cast<float>(i0[k]);
    }
  }

#if defined(K4_COLOR_AVX2_PATHS)
  // Each row's eight columns in one vector, each lane the plain loop's expression for its
  // column; the two halves (columns 0-3 and 4-7) are added per row before they join the
  // four-lane sums, and the sums fold in the plain loops' order, (v1 + v3) + (v0 + v2).
  static float fold(__m128 v) {
    alignas(16) float f[4];
    _mm_store_ps(f, v);
    return (f[1] + f[3]) + (f[0] + f[2]);
  }
  // Loads exactly eight bytes, so the vector form reads no further past the window than the plain
  // loop. The target names avx2 without fma; with fma enabled the compiler could fuse a product
  // and a sum into one rounding and the two paths would differ.
  __attribute__((target("avx2"))) static __m256 widen8_avx2(const std::uint8_t* p) {
    return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
  }
  __attribute__((target("avx2"))) static __m256 widen16_avx2(const std::int16_t* p) {
    return _mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
  }
  // Columns 0-3 plus columns 4-7.
  __attribute__((target("avx2"))) static __m128 halves_avx2(__m256 v) {
    return _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  }
  __attribute__((target("avx2"))) __m256 row_diffs_avx2(const Window& wdw, std::size_t i, std::size_t j,
                                                         std::size_t r) const {
    const std::size_t ps = lv.padded_stride();
    const std::uint8_t* p0 = wdw.p + r * ps;
    const std::uint8_t* p1 = p0 + ps;
    const __m256 t = _mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(wdw.b), widen8_avx2(p0 + 1)),
                                   _mm256_mul_ps(_mm256_set1_ps(wdw.a), widen8_avx2(p0)));
    const __m256 u = _mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(wdw.c), widen8_avx2(p1)), t);
    return _mm256_sub_ps(_mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(wdw.d), widen8_avx2(p1 + 1)), u),
                         widen8_avx2(lv.i0.row(i + r) + j));
  }

  // The caller must have checked the avx2 flag: on a processor without these instructions the
  // function would fault.
  __attribute__((target("avx2"))) float ssd_avx2(std::size_t i, std::size_t j, float u, float v) const {
    const Window wdw = place(i, j, u, v);
    __m128 D = _mm_setzero_ps(), Q = _mm_setzero_ps();
    for (std::size_t r = 0; r < 8; ++r) {
      const __m256 e = row_diffs_avx2(wdw, i, j, r);
      D = _mm_add_ps(D, halves_avx2(e));
      Q = _mm_add_ps(Q, halves_avx2(_mm256_mul_ps(e, e)));
    }
    const float dt = fold(D), qt = fold(Q);
    return qt - (dt * dt) / 64.0f;
  }

  // Produces the same cost and gradient as the plain body of ssd_grad. sx and sy must be the
  // gradient sums of this very patch, as structure_sums stores them.
  __attribute__((target("avx2"))) float ssd_grad_avx2(std::size_t i, std::size_t j, float u, float v, float sx,
                                                       float sy, float& dux, float& duy) const {
    const Window wdw = place(i, j, u, v);
    const std::size_t w = lv.w;
    __m128 D = _mm_setzero_ps(), Q = _mm_setzero_ps(), PX = _mm_setzero_ps(), PY = _mm_setzero_ps();
    for (std::size_t r = 0; r < 8; ++r) {
      const __m256 e = row_diffs_avx2(wdw, i, j, r);
      const __m256 gx = widen16_avx2(lv.gx.data() + (i + r) * w + j);
      const __m256 gy = widen16_avx2(lv.gy.data() + (i + r) * w + j);
      D = _mm_add_ps(D, halves_avx2(e));
      Q = _mm_add_ps(Q, halves_avx2(_mm256_mul_ps(e, e)));
      PX = _mm_add_ps(PX, halves_avx2(_mm256_mul_ps(gx, e)));
      PY = _mm_add_ps(PY, halves_avx2(_mm256_mul_ps(gy, e)));
    }
    const float dt = fold(D), qt = fold(Q), pxt = fold(PX), pyt = fold(PY);
    dux = pxt - (sx * dt) / 64.0f;
    duy = pyt - (dt * sy) / 64.0f;
    return qt - (dt * dt) / 64.0f;
  }
#endif

  // Mean-normalised SSD, accumulated four lanes wide as the descent does.
  float ssd(std::size_t i, std::size_t j, float u, float v) const {
#if defined(K4_COLOR_AVX2_PATHS)
    if (avx2) return ssd_avx2(i, j, u, v);
#endif
    float e[64];
    diffs(i, j, u, v, e);
    float D[4] = {0, 0, 0, 0}, Q[4] = {0, 0, 0, 0};
    for (std::size_t r = 0; r < 8; ++r)
      for (std::size_t q = 0; q < 4; ++q) {
        // Columns q and q + 4 are added to each other before they join the running sum. This is
        // the order of halves_avx2, and the fold after the loop repeats that of fold.
        const float lo4 = e[r * 8 + q], hi4 = e[r * 8 + q + 4];
        D[q] += lo4 + hi4;
        Q[q] += lo4 * lo4 + hi4 * hi4;
      }
    const float dt = (D[1] + D[3]) + (D[0] + D[2]);
    const float qt = (Q[1] + Q[3]) + (Q[0] + Q[2]);
    // The sum of squares about the mean equals Q - D*D/64 for 64 pixels. If every difference is 3,
    // D is 192 and Q is 576, so the cost is 0: a uniform change of brightness does not count as a
    // mismatch.
    return qt - (dt * dt) / 64.0f;
  }

  // SSD and the gradient of the normalised SSD with respect to (u, v).
  float ssd_grad(std::size_t i, std::size_t j, float u, float v, float sx, float sy, float& dux, float& duy) const {
#if defined(K4_COLOR_AVX2_PATHS)
    if (avx2) return ssd_grad_avx2(i, j, u, v, sx, sy, dux, duy);
#endif
    float e[64];
    diffs(i, j, u, v, e);
    const std::size_t w = lv.w;
    float D[4] = {0, 0, 0, 0}, Q[4] = {0, 0, 0, 0}, PX[4] = {0, 0, 0, 0}, PY[4] = {0, 0, 0, 0};
    for (std::size_t r = 0; r < 8; ++r) {
      const std::int16_t* gx = lv.gx.data() + (i + r) * w + j;
      const std::int16_t* gy = lv.gy.data() + (i + r) * w + j;
      for (std::size_t q = 0; q < 4; ++q) {
        const float lo4 = e[r * 8 + q], hi4 = e[r * 8 + q + 4];
        D[q] += lo4 + hi4;
        Q[q] += lo4 * lo4 + hi4 * hi4;
        PX[q] += static_cast<float>(gx[q]) * lo4 + static_cast<float>(gx[q + 4]) * hi4;
        PY[q] += static_cast<float>(gy[q]) * lo4 + static_cast<float>(gy[q + 4]) * hi4;
      }
    }
    const float dt = (D[1] + D[3]) + (D[0] + D[2]);
    const float qt = (Q[1] + Q[3]) + (Q[0] + Q[2]);
    const float pxt = (PX[1] + PX[3]) + (PX[0] + PX[2]);
    const float pyt = (PY[1] + PY[3]) + (PY[0] + PY[2]);
    // The mean difference is removed from the gradient as well: the sum of gx*(e - mean) is the
    // sum of gx*e minus sx*D/64. This is half the true derivative; the factor 2 is left out
    // because the inverse matrix in the caller omits it too.
    dux = pxt - (sx * dt) / 64.0f;
    duy = pyt - (dt * sy) / 64.0f;
    return qt - (dt * dt) / 64.0f;
  }
};

}  // namespace

// Finds one displacement per patch. Each patch starts from the incoming flow, may adopt a better
// one from a neighbour, and then descends with a matrix that stays fixed through the iterations.
// sums must come from the same level, patch size and stride, and ux and uy must have the level's
// size.
void patch_inverse_search(const DisLevel& level, const PatchSums& sums, const Plane& ux, const Plane& uy,
                          const DisParams& params, SparseFlow& sparse) {
  if (params.patch_size != 8) throw std::invalid_argument("patch_inverse_search: only 8x8 patches");
  const std::size_t p = 8, stride = params.patch_stride;
  const std::size_t ws = sums.ws, hs = sums.hs;
  sparse.su.assign(hs * ws, 0.0f);
  sparse.sv.assign(hs * ws, 0.0f);
  const bool prop = params.spatial_propagation;
  // With propagation the stripes are fixed, so the flow is the same on every
  // machine; without it every patch is independent and any split will do.
  const std::size_t stripes =
      prop ? 8 : std::max<std::size_t>(1, static_cast<std::size_t>(tbb::this_task_arena::max_concurrency()));
  // Rounded up so that the stripes cover all rows. With 20 patch rows and 8 stripes the height is
  // 3: stripe 6 holds only rows 18 and 19, and stripe 7 would start at 21 and returns at once.
  const std::size_t stripe_h =
      static_cast<std::size_t>(std::ceil(static_cast<double>(hs) / static_cast<double>(stripes)));
  const std::size_t passes = prop ? 2 : 1;
  // The iterations are shared between the passes: 25 become 12 in each of two. A single iteration
  // with propagation rounds to 0, which leaves only the exchange between neighbours.
  const std::size_t iters = static_cast<std::size_t>(
      std::floor(static_cast<float>(params.descent_iterations) / static_cast<float>(passes)));
  const PatchProbe probe(level, params.vector_path);
  float* su = sparse.su.data();
  float* sv = sparse.sv.data();

  auto run_stripe = [&](std::size_t s) {
    const std::size_t is0 = s * stripe_h;
    if (is0 >= hs) return;
    const std::size_t is1 = std::min(hs, is0 + stripe_h);
    for (std::size_t pass = 0; pass < passes; ++pass) {
      const bool fwd = pass == 0;
      for (std::size_t n = 0; n < is1 - is0; ++n) {
        // The first pass runs from the top left and the second from the bottom right, so a good
        // displacement can spread both ways. The neighbours consulted are the ones this pass has
        // already visited.
        const std::size_t is = fwd ? is0 + n : is1 - 1 - n;
        for (std::size_t m = 0; m < ws; ++m) {
          const std::size_t js = fwd ? m : ws - 1 - m;
          const std::size_t idx = is * ws + js;
          const std::size_t i = is * stride, j = js * stride;
          // Only the first pass reads the incoming flow, at the pixel just past the patch's
          // middle. The second continues from what the first stored, so seeding again would
          // discard that work.
          if (fwd) {
            su[idx] = ux.at(j + p / 2, i + p / 2);
            sv[idx] = uy.at(j + p / 2, i + p / 2);
          }
          if (prop) {
            float best = probe.ssd(i, j, su[idx], sv[idx]);
            auto consider = [&](std::size_t other) {
              const float c = probe.ssd(i, j, su[other], sv[other]);
              // The strict comparison keeps the patch's own displacement on a tie, and a NaN cost
              // can never win.
              if (c < best) {
                su[idx] = su[other];
                sv[idx] = sv[other];
                best = c;
              }
            };
            if (m > 0) consider(fwd ? idx - 1 : idx + 1);
            // n counts from the start of the stripe, so its first row does not look into the
            // adjoining stripe. Another thread may be writing there, and reading it would be a
            // data race and make the flow depend on timing.
            if (n > 0) consider(fwd ? idx - ws : idx + ws);
          }
          const float sxx = sums.sxx[idx], syy = sums.syy[idx], sxy = sums.sxy[idx];
          const float sx = sums.sx[idx], sy = sums.sy[idx];
          float det = sxx * syy - sxy * sxy;
          // A patch without texture in two directions has a determinant near 0. The floor avoids
          // dividing by it; for a wholly flat patch the three entries below become 0, so the steps
          // are 0 and the starting displacement stays.
          if (std::fabs(det) < 0.001f) det = 0.001f;
          // Inverse of the symmetric 2x2 matrix of gradient sums. For sxx 200, syy 50 and sxy 0
          // the determinant is 10000, so h11 is 0.005 and h22 is 0.02: the direction with weaker
          // gradients takes the larger step per unit of gradient.
          const float h11 = syy / det, h12 = -sxy / det, h22 = sxx / det;
          float cu = su[idx], cv = sv[idx];
          // Larger than any cost 64 byte differences can reach (64 * 255 * 255 is about 4.2
          // million), so the first iteration does not stop the loop.
          float prev = 1e10f;
          for (std::size_t t = 0; t < iters; ++t) {
            float dux, duy;
            const float e = probe.ssd_grad(i, j, cu, cv, sx, sy, dux, duy);
            cu = cu - (h12 * duy + h11 * dux);
            cv = cv - (duy * h22 + dux * h12);
            // The step is applied before this test, so the move computed where the cost stopped
            // falling is still part of the result. The negated form also stops when the cost is
            // NaN.
            if (!(prev > e)) break;
            prev = e;
          }
          const double du = static_cast<double>(cu) - su[idx], dv = static_cast<double>(cv) - sv[idx];
          // A descent that ends more than one patch width from its start is dropped and the start
          // is kept. A NaN distance fails the comparison too, so a broken descent never reaches
          // the stored flow.
          if (std::sqrt(du * du + dv * dv) <= static_cast<double>(p)) {
            su[idx] = cu;
            sv[idx] = cv;
          }
        }
      }
    }
  };
  tbb::parallel_for(std::size_t{0}, stripes, [&](std::size_t s) { run_stripe(s); });
}

namespace {

// First and last covering patch, both inclusive, for each pixel index.
struct Cover {
  std::vector<std::uint32_t> a, b;
};

// Covering patch indices [a, b] of every pixel index along one axis.
Cover covering(std::size_t n, std::size_t p, std::size_t stride) {
  Cover c;
  c.a.resize(n);
  c.b.resize(n);
  // b is the last patch begun and a the first not yet ended. With n 20, p 8 and stride 4, pixel 9
  // gets patches 1 (4 to 11) and 2 (8 to 15). n must be at least p, or b stays at -1.
  std::ptrdiff_t a = 0, b = -1;
  for (std::size_t i = 0; i < n; ++i) {
    if (i % stride == 0 && i + p <= n) ++b;
    // The test a < b keeps the range from becoming empty. With n 22 in the same example, pixels 20
    // and 21 lie past the last patch and still use patch 3. Since b is advanced first, a patch
    // starting at this pixel already counts.
    if (i >= p && (i - p) % stride == 0 && a < b) ++a;
    c.a[i] = static_cast<std::uint32_t>(a);
    c.b[i] = static_cast<std::uint32_t>(b);
  }
  return c;
}

// What the pixel loops need from one level, shared read-only by the threads. It holds references,
// so the level, the sparse flow and both covers must outlive it.
struct DensifyRow {
  const DisLevel& level;
  const SparseFlow& sparse;
  const Cover &cx, &cy;
  std::size_t ws;
  float xmax, ymax;
};

// Pixels [x0, x1) of row y: every covering patch's displacement, weighted by how well it
// maps the pixel (its bilinear I1 sample against I0), in patch order (rows, then columns).
void densify_pixels_plain(const DensifyRow& d, std::size_t y, std::size_t x0, std::size_t x1, float* ou,
                          float* ov) {
  const DisLevel& level = d.level;
  const std::uint8_t* i0r = level.i0.row(y);
  for (std::size_t x = x0; x < x1; ++x) {
    float sc = 0, scu = 0, scv = 0;
    const float i0v = static_cast<float>(i0r[x]);
    for (std::size_t is = d.cy.a[y]; is <= d.cy.b[y]; ++is)
      for (std::size_t js = d.cx.a[x]; js <= d.cx.b[x]; ++js) {
        const float u = d.sparse.su[is * d.ws + js], v = d.sparse.sv[is * d.ws + js];
        float xs = static_cast<float>(x) + u, ys = static_cast<float>(y) + v;
        // NaN becomes 0 before the conversion to an index. After the clamp the value is not
        // negative, so the conversion rounds down.
        xs = std::isnan(xs) ? 0.0f : std::min(d.xmax, std::max(xs, 0.0f));
        ys = std::isnan(ys) ? 0.0f : std::min(d.ymax, std::max(ys, 0.0f));
        const std::size_t xl = static_cast<std::size_t>(xs), yl = static_cast<std::size_t>(ys);
        const float fxl = static_cast<float>(xl), fyl = static_cast<float>(yl);
        const float fxu = fxl + 1.0f, fyu = fyl + 1.0f;
        const std::uint8_t* r0 = level.i1.row(yl);
        const std::uint8_t* r1 = level.i1.row(yl + 1);
        const float diff = (static_cast<float>(r0[xl]) * ((fyu - ys) * (fxu - xs)) +
                            (static_cast<float>(r0[xl + 1]) * ((xs - fxl) * (fyu - ys)) +
                             (static_cast<float>(r1[xl]) * ((ys - fyl) * (fxu - xs)) +
                              static_cast<float>(r1[xl + 1]) * ((xs - fxl) * (ys - fyl))))) -
                           i0v;
        // A patch that predicts the pixel to within one gray level has weight 1, one that misses
        // by 4 has 0.25. With u of 2 and 6 and these weights, the result is (2 + 1.5) / 1.25 =
        // 2.8. The floor of 1 also avoids a division by 0 on a perfect match.
        const float c = 1.0f / std::max(std::fabs(diff), 1.0f);
        sc += c;
        scu += c * u;
        scv += c * v;
      }
    ou[x] = scu / sc;
    ov[x] = scv / sc;
  }
}

#if defined(K4_COLOR_AVX2_PATHS)
// min(hi, max(v, 0)) as std::min and std::max compute it (a compare and a select each), then
// NaN to zero.
__attribute__((target("avx2"))) inline __m256 clamp_avx2(__m256 v, __m256 hi) {
  const __m256 zero = _mm256_setzero_ps();
  // A NaN passes this select unchanged and would leave the next one as hi, because its comparison
  // is false. The last select is therefore needed to turn it into 0.
  const __m256 m = _mm256_blendv_ps(v, zero, _mm256_cmp_ps(v, zero, _CMP_LT_OQ));
  const __m256 c = _mm256_blendv_ps(hi, m, _mm256_cmp_ps(m, hi, _CMP_LT_OQ));
  return _mm256_blendv_ps(c, zero, _mm256_cmp_ps(v, v, _CMP_UNORD_Q));
}

// Eight pixels at a time: lane k takes pixel x + k through the same operations in the same
// order as the plain loop (the clamps as the same compare-and-select, so NaN and signed
// zeros come out alike); a lane whose pixel has fewer covering patch columns than the widest
// keeps its sums where it is masked off. Both bytes of an I1 row pair come from one 32-bit
// read of the padded copy (the same bytes as I1 inside it, and 16 bytes to spare past it).
__attribute__((target("avx2"))) void densify_pixels_avx2(const DensifyRow& d, std::size_t y, std::size_t x0,
                                                         std::size_t x1, float* ou, float* ov) {
  const DisLevel& level = d.level;
  const std::uint8_t* i0r = level.i0.row(y);
  const std::uint8_t* pad = level.i1_padded.data();
  // The gathers take signed 32-bit offsets, so the padded copy's size and the number of patches
  // must both fit an int.
  const int ps = static_cast<int>(level.padded_stride());
  const int border = static_cast<int>(DisLevel::kBorder);
  const float* su = d.sparse.su.data();
  const float* sv = d.sparse.sv.data();
  const __m256 zero = _mm256_setzero_ps(), one = _mm256_set1_ps(1.0f);
  const __m256 xmax = _mm256_set1_ps(d.xmax), ymax = _mm256_set1_ps(d.ymax);
  const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  const __m256i low8 = _mm256_set1_epi32(0xff);
  const __m256 yf = _mm256_set1_ps(static_cast<float>(y));
  const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const int ws = static_cast<int>(d.ws);
  std::size_t x = x0;
  for (; x + 8 <= x1; x += 8) {
    const __m256i ja = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d.cx.a.data() + x));
    const __m256i jb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d.cx.b.data() + x));
    // Patch columns per lane, the widest of them, all small.
    alignas(32) std::int32_t span[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(span), _mm256_sub_epi32(jb, ja));
    int kmax = 0;
    for (int k = 0; k < 8; ++k) kmax = std::max(kmax, span[k]);
    const __m256 xf = _mm256_cvtepi32_ps(_mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(x)), lane));
    const __m256 i0v = _mm256_cvtepi32_ps(
        _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(i0r + x))));
    __m256 sc = zero, scu = zero, scv = zero;
    for (std::size_t is = d.cy.a[y]; is <= d.cy.b[y]; ++is) {
      const __m256i row = _mm256_set1_epi32(static_cast<int>(is) * ws);
      for (int k = 0; k <= kmax; ++k) {
        const __m256i js = _mm256_add_epi32(ja, _mm256_set1_epi32(k));
        // A lane is active while js <= jb. The gathers load nothing for an inactive lane, whose
        // patch index may not belong to its pixel.
        const __m256 on = _mm256_castsi256_ps(_mm256_cmpgt_epi32(_mm256_add_epi32(jb, _mm256_set1_epi32(1)), js));
        const __m256i idx = _mm256_add_epi32(row, js);
        const __m256 u = _mm256_mask_i32gather_ps(zero, su, idx, on, 4);
        const __m256 v = _mm256_mask_i32gather_ps(zero, sv, idx, on, 4);
        const __m256 xs = clamp_avx2(_mm256_add_ps(xf, u), xmax), ys = clamp_avx2(_mm256_add_ps(yf, v), ymax);
        const __m256i xl = _mm256_cvttps_epi32(xs), yl = _mm256_cvttps_epi32(ys);
        const __m256 fxl = _mm256_cvtepi32_ps(xl), fyl = _mm256_cvtepi32_ps(yl);
        const __m256 fxu = _mm256_add_ps(fxl, one), fyu = _mm256_add_ps(fyl, one);
        // Byte offset of pixel (xl, yl) in the padded copy, moved in by the border on both axes;
        // hence the gather's scale of 1.
        const __m256i at0 = _mm256_add_epi32(_mm256_mullo_epi32(_mm256_add_epi32(yl, _mm256_set1_epi32(border)),
                                                                _mm256_set1_epi32(ps)),
                                             _mm256_add_epi32(xl, _mm256_set1_epi32(border)));
        const __m256i at1 = _mm256_add_epi32(at0, _mm256_set1_epi32(ps));
        const __m256i g0 = _mm256_mask_i32gather_epi32(_mm256_setzero_si256(), reinterpret_cast<const int*>(pad), at0,
                                                       _mm256_castps_si256(on), 1);
        const __m256i g1 = _mm256_mask_i32gather_epi32(_mm256_setzero_si256(), reinterpret_cast<const int*>(pad), at1,
                                                       _mm256_castps_si256(on), 1);
        // x86 is little-endian, so the lowest byte is the pixel at xl and the next one its right
        // neighbour.
        const __m256 p00 = _mm256_cvtepi32_ps(_mm256_and_si256(g0, low8));
        const __m256 p01 = _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(g0, 8), low8));
        const __m256 p10 = _mm256_cvtepi32_ps(_mm256_and_si256(g1, low8));
        const __m256 p11 = _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(g1, 8), low8));
        const __m256 gx = _mm256_sub_ps(fxu, xs), gy = _mm256_sub_ps(fyu, ys);
        const __m256 hx = _mm256_sub_ps(xs, fxl), hy = _mm256_sub_ps(ys, fyl);
        // Summed from the lower row upwards, in the nesting of the plain loop's expression, so the
        // rounding is the same.
        const __m256 t3 = _mm256_add_ps(_mm256_mul_ps(p10, _mm256_mul_ps(hy, gx)), _mm256_mul_ps(p11, _mm256_mul_ps(hx, hy)));
        const __m256 t2 = _mm256_add_ps(_mm256_mul_ps(p01, _mm256_mul_ps(hx, gy)), t3);
        const __m256 diff = _mm256_sub_ps(_mm256_add_ps(_mm256_mul_ps(p00, _mm256_mul_ps(gy, gx)), t2), i0v);
        const __m256 ad = _mm256_and_ps(diff, abs_mask);
        const __m256 c = _mm256_div_ps(one, _mm256_blendv_ps(ad, one, _mm256_cmp_ps(ad, one, _CMP_LT_OQ)));
        sc = _mm256_blendv_ps(sc, _mm256_add_ps(sc, c), on);
        scu = _mm256_blendv_ps(scu, _mm256_add_ps(scu, _mm256_mul_ps(c, u)), on);
        scv = _mm256_blendv_ps(scv, _mm256_add_ps(scv, _mm256_mul_ps(c, v)), on);
      }
    }
    _mm256_storeu_ps(ou + x, _mm256_div_ps(scu, sc));
    _mm256_storeu_ps(ov + x, _mm256_div_ps(scv, sc));
  }
  // The plain loop finishes the last 0 to 7 pixels, starting where the vector loop stopped.
  densify_pixels_plain(d, y, x, x1, ou, ov);
}
#endif

}  // namespace

void densify(const DisLevel& level, const PatchSums& sums, const SparseFlow& sparse, std::size_t p,
             std::size_t stride, Plane& ux, Plane& uy, VectorPath path) {
  const std::size_t w = level.w, h = level.h;
  // The patch grid is regular, so the patches over a pixel are a row range times a column range.
  // Two one-dimensional tables therefore serve the whole level.
  const Cover cx = covering(w, p, stride), cy = covering(h, p, stride);
  // The limits lie just below the last index because the loops also read the right and lower
  // neighbour. For w = 100 the limit is 98.999, so xl is at most 98 and xl + 1 is the last column.
  const DensifyRow d{level, sparse, cx, cy, sums.ws, static_cast<float>(w - 1) - 0.001f,
                     static_cast<float>(h - 1) - 0.001f};
  auto pixels = densify_pixels_plain;
#if defined(K4_COLOR_AVX2_PATHS)
  // The padded copy must hold the level (a caller's level without it takes the plain loop).
  if (path != VectorPath::Plain && detail::have_avx2() &&
      level.i1_padded.size() == level.padded_stride() * (h + 2 * DisLevel::kBorder))
    pixels = densify_pixels_avx2;
#else
  (void)path;
#endif
  // The incoming flow may be overwritten here: the search has already taken its starting values
  // from it into the sparse flow.
  ux.reshape(w, h);
  uy.reshape(w, h);
  parallel_rows(h, [&](std::size_t y0, std::size_t y1) {
    for (std::size_t y = y0; y < y1; ++y) pixels(d, y, 0, w, ux.row(y), uy.row(y));
  }, grain_for(w, 4096));
}

DisOpticalFlow::DisOpticalFlow(DisParams params)
    : params_(params), refiner_(std::make_unique<VariationalRefinement>()) {}
// Defaulted here, where VariationalRefinement is a complete type, as the owning pointer needs in
// order to delete it.
DisOpticalFlow::~DisOpticalFlow() = default;
// The moved-from object has no refiner left, so it must be assigned to again before it computes a
// flow with refinement.
DisOpticalFlow::DisOpticalFlow(DisOpticalFlow&&) noexcept = default;
DisOpticalFlow& DisOpticalFlow::operator=(DisOpticalFlow&&) noexcept = default;

std::expected<Flow, std::string> DisOpticalFlow::calc(const Gray8& i0, const Gray8& i1) {
  auto level = calc_level(i0, i1);
  if (!level) return std::unexpected(level.error());
  return to_full_size(std::move(*level), i0.width, i0.height);
}

std::expected<DisOpticalFlow::LevelFlow, std::string> DisOpticalFlow::calc_level(const Gray8& i0, const Gray8& i1) {
  return calc_level_of(i0, i1, nullptr, nullptr);
}

// Gives up both images to save memory. Once the finest level is built they are empty; if the sizes
// or the level range are refused, they are left untouched.
std::expected<DisOpticalFlow::LevelFlow, std::string> DisOpticalFlow::calc_level(Gray8&& i0, Gray8&& i1) {
  return calc_level_of(i0, i1, &i0, &i1);
}

// Shared body of both calc_level forms. take0 and take1 are either both null or both set, and when
// set they point to the same objects as i0 and i1.
std::expected<DisOpticalFlow::LevelFlow, std::string> DisOpticalFlow::calc_level_of(const Gray8& i0, const Gray8& i1,
                                                                                    Gray8* take0, Gray8* take1) {
  if (i0.width != i1.width || i0.height != i1.height) return std::unexpected(kSizeMismatch);
  // The stride is a divisor in the patch grid, so 0 is refused before any work is done.
  if (params_.patch_stride == 0) throw std::invalid_argument("DisOpticalFlow: patch_stride 0");
  const auto range = dis_level_range(i0.width, i0.height, params_);
  if (!range) return std::unexpected(range.error());
  const int coarsest = range->coarsest, finest = range->finest;
  DisParams prm = params_;
  // The width rule may have replaced the patch size, so every later step must use this copy and
  // not params_.
  prm.patch_size = range->patch_size;
  const std::size_t p = prm.patch_size, stride = prm.patch_stride;

  // Index 0 is the finest level. With coarsest 5 and finest 3 there are three entries, and level 5
  // is levels_[2].
  levels_.resize(static_cast<std::size_t>(coarsest - finest + 1));
  for (int k = finest; k <= coarsest; ++k) {
    DisLevel& lv = levels_[static_cast<std::size_t>(k - finest)];
    if (k == finest) {
      const std::size_t lw = i0.width >> finest, lh = i0.height >> finest;
      if (finest == 0 && take0) {
        lv.i0 = std::move(*take0);
        lv.i1 = std::move(*take1);
      } else {
        lv.i0 = finest == 0 ? i0 : resize_area(i0, lw, lh);
        lv.i1 = finest == 0 ? i1 : resize_area(i1, lw, lh);
      }
      // i0 and i1 name these same objects, so neither may be read after this point. The coarser
      // levels are made from the level before them.
      if (take0) {
        *take0 = Gray8();
        *take1 = Gray8();
      }
    } else {
      // Built from finest to coarsest, since each level shrinks the previous one and needs the w
      // and h its prepare has set.
      const DisLevel& prev = levels_[static_cast<std::size_t>(k - finest - 1)];
      lv.i0 = resize_area(prev.i0, prev.w / 2, prev.h / 2);
      lv.i1 = resize_area(prev.i1, prev.w / 2, prev.h / 2);
    }
    lv.prepare();
  }

  VarRefParams vr;
  vr.fixed_point_iterations = prm.refine_iterations;
  vr.alpha = prm.alpha;
  vr.gamma = prm.gamma;
  vr.delta = prm.delta;
  vr.epsilon = prm.epsilon;
  vr.vector_path = prm.vector_path;

  const DisLevel& top = levels_.back();
  // Nothing is known yet at the coarsest level, so every patch there starts from zero
  // displacement.
  Plane ux(top.w, top.h, 0.0f), uy(top.w, top.h, 0.0f);
  for (int k = coarsest; k >= finest; --k) {
    const DisLevel& lv = levels_[static_cast<std::size_t>(k - finest)];
    // The order is fixed: the search needs the sums of this level, and the blending needs the
    // search's result as well as the grid width kept in the sums.
    structure_sums(lv, p, stride, sums_);
    patch_inverse_search(lv, sums_, ux, uy, prm, sparse_);
    densify(lv, sums_, sparse_, p, stride, ux, uy, prm.vector_path);
    // At the finest level lv is levels_[0]. Shrinking a vector moves none of the elements that
    // remain, so the reference stays valid for the refinement below.
    if (k == finest && take0) {
      // A flow made once: what the refinement does not read goes before its planes are made,
      // where the flow's memory peaks (the coarser levels, the patch sums and the finest
      // level's padded copy and gradients).
      levels_.resize(1);
      sums_ = PatchSums();
      sparse_ = SparseFlow();
      levels_[0].i1_padded = Buffer<std::uint8_t>();
      levels_[0].gx = Buffer<std::int16_t>();
      levels_[0].gy = Buffer<std::int16_t>();
    }
    if (prm.refine_iterations > 0)
      refiner_->apply(lv, ux, uy, vr,
                      k == finest && take0 ? VariationalRefinement::Working::Released
                                           : VariationalRefinement::Working::Kept);
    // One pixel here is two at the next level, so a displacement of 1.5 becomes 3. The target is
    // that level's own size and not twice this one, because halving drops odd pixels: 135 rows
    // became 67 and must return to 135.
    if (k > finest) {
      const DisLevel& next = levels_[static_cast<std::size_t>(k - finest - 1)];
      ux = resize_bilinear(ux, next.w, next.h, 2.0f);
      uy = resize_bilinear(uy, next.w, next.h, 2.0f);
    }
  }
  return LevelFlow{Flow{std::move(ux), std::move(uy)}, finest};
}

// Enlarges the flow to the given size and scales the displacements by 2^finest, so at finest level
// 3 a value of 1.5 becomes 12.
Flow DisOpticalFlow::to_full_size(LevelFlow level_flow, std::size_t width, std::size_t height) {
  Flow f;
  const float scale = static_cast<float>(std::ldexp(1.0, level_flow.finest));
  f.ux = resize_bilinear(level_flow.flow.ux, width, height, scale);
  // Each small plane is released as soon as it has been enlarged, so the first is gone before the
  // second large plane is made.
  level_flow.flow.ux = Plane();
  f.uy = resize_bilinear(level_flow.flow.uy, width, height, scale);
  level_flow.flow.uy = Plane();
  return f;
}

// For a single pair. A caller with many pairs should keep one DisOpticalFlow, whose levels and
// sums are then reused and not allocated afresh each time.
std::expected<Flow, std::string> dis_flow(const Gray8& i0, const Gray8& i1, const DisParams& params) {
  DisOpticalFlow dis(params);
  return dis.calc(i0, i1);
}

}  // namespace k4::color
