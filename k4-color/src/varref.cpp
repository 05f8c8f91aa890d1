#include "varref.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <tbb/enumerable_thread_specific.h>

#include "cpu.h"
#include "filters.h"
#include "parallel.h"
#include "remap.h"

namespace k4::color {

using detail::grain_for;
using detail::parallel_rows;

void variational_refine(const DisLevel& level, Plane& ux, Plane& uy, const VarRefParams& params) {
  VariationalRefinement r;
  r.apply(level, ux, uy, params);
}

namespace {

// The row passes of one fixed-point iteration. Each is written once, as a plain loop over a
// row, and compiled for the baseline and for AVX2 and AVX-512 beside it: every pixel's
// arithmetic is the same sequence of separate IEEE operations (no fused multiply-adds, no
// reassociation) whatever the vector width, so all builds give the same values.

struct DataRow {
  const float *du, *dv;                                // increments, padded row
  const float *ix, *iy, *iz, *ixx, *ixy, *iyy, *ixz, *iyz;
  float *a11, *a12, *a22, *b1, *b2;
  std::size_t w;
  float zeta2, eps2, half_delta, half_gamma;
};

// Data terms: overwrite the 2x2 systems.
[[gnu::always_inline]] inline void data_row_body(const DataRow& r) {
  // The arrays never overlap. GCC does not take restrict on local copies as proof of that, and
  // fifteen streams are too many for its run-time overlap checks, so the loops say it with ivdep.
  const float* __restrict pdu = r.du;
  const float* __restrict pdv = r.dv;
  const float* __restrict pix = r.ix;
  const float* __restrict piy = r.iy;
  const float* __restrict piz = r.iz;
  const float* __restrict pixx = r.ixx;
  const float* __restrict pixy = r.ixy;
  const float* __restrict piyy = r.iyy;
  const float* __restrict pixz = r.ixz;
  const float* __restrict piyz = r.iyz;
  float* __restrict q11 = r.a11;
  float* __restrict q12 = r.a12;
  float* __restrict q22 = r.a22;
  float* __restrict qb1 = r.b1;
  float* __restrict qb2 = r.b2;
  const float zeta2 = r.zeta2, eps2 = r.eps2, half_delta = r.half_delta, half_gamma = r.half_gamma;
  const std::size_t w = r.w;
#pragma GCC ivdep
  for (std::size_t x = 0; x < w; ++x) {
    const float Ix = pix[x], Iy = piy[x], Iz = piz[x];
    const float Ixx = pixx[x], Ixy = pixy[x], Iyy = piyy[x], Ixz = pixz[x], Iyz = piyz[x];
    const float du = pdu[x], dv = pdv[x];
    const float nc = (Ix * Ix + Iy * Iy) + zeta2;
    const float rr = (Ix * du + Iz) + Iy * dv;
    const float wc = (half_delta / std::sqrt(rr * rr / nc + eps2)) / nc;
    float a11 = (Ix * Ix) * wc + zeta2;
    float a12 = (Ix * Iy) * wc;
    float a22 = (Iy * Iy) * wc + zeta2;
    float b1 = (Ix * Iz) * (-wc);
    float b2 = (Iy * Iz) * (-wc);
    const float nx = (Ixx * Ixx + Ixy * Ixy) + zeta2;
    const float ny = (Ixy * Ixy + Iyy * Iyy) + zeta2;
    const float rx = (du * Ixx + Ixz) + dv * Ixy;
    const float ry = (du * Ixy + Iyz) + dv * Iyy;
    const float wg = half_gamma / std::sqrt((ry * ry / ny + rx * rx / nx) + eps2);
    a11 += ((Ixy * Ixy) / ny + (Ixx * Ixx) / nx) * wg;
    a12 += ((Ixy * Iyy) / ny + (Ixx * Ixy) / nx) * wg;
    a22 += ((Iyy * Iyy) / ny + (Ixy * Ixy) / nx) * wg;
    b1 -= ((Ixy * Iyz) / ny + (Ixx * Ixz) / nx) * wg;
    b2 -= ((Iyy * Iyz) / ny + (Ixy * Ixz) / nx) * wg;
    q11[x] = a11;
    q12[x] = a12;
    q22[x] = a22;
    qb1[x] = b1;
    qb2[x] = b2;
  }
}

struct WeightRow {
  const float *u, *v, *ud, *vd;  // totals of this row and of the one below (itself on the last)
  float *eh, *ev;                // padded row
  std::size_t w;
  bool has_down;
  float half_alpha, eps2;
};

// Smoothness weights from the current totals: eh the weight of the edge to the right
// neighbour, ev the one below, zero where that neighbour does not exist; both are s(x, y) of
// the same pixel. The last pixel of the row is its own right neighbour (a zero difference);
// it is taken out of the loop, which then reads its right neighbours without a select.
[[gnu::always_inline]] inline void weight_row_body(const WeightRow& r) {
  const float* __restrict u = r.u;
  const float* __restrict v = r.v;
  const float* __restrict ud = r.ud;
  const float* __restrict vd = r.vd;
  float* __restrict eh = r.eh;
  float* __restrict ev = r.ev;
  const float half_alpha = r.half_alpha, eps2 = r.eps2;
  const std::size_t w = r.w;
  const bool has_down = r.has_down;
#pragma GCC ivdep
  for (std::size_t x = 0; x + 1 < w; ++x) {
    const float uxd = u[x + 1] - u[x], vxd = v[x + 1] - v[x];
    const float uyd = ud[x] - u[x], vyd = vd[x] - v[x];
    const float s = half_alpha / std::sqrt((((uxd * uxd + vxd * vxd) + uyd * uyd) + vyd * vyd) + eps2);
    eh[x] = s;
    ev[x] = has_down ? s : 0.0f;
  }
  const std::size_t x = w - 1;
  const float uxd = u[x] - u[x], vxd = v[x] - v[x];
  const float uyd = ud[x] - u[x], vyd = vd[x] - v[x];
  const float s = half_alpha / std::sqrt((((uxd * uxd + vxd * vxd) + uyd * uyd) + vyd * vyd) + eps2);
  eh[x] = 0.0f;
  ev[x] = has_down ? s : 0.0f;
}

struct SmoothRow {
  const float *wh, *wv, *ux0, *uy0;  // padded, at the row's first pixel
  float *a11, *a22, *b1, *b2;        // at the row's first pixel
  std::size_t pw, w, y;
};

// Smoothness into the systems, with the entry flow (the increments carry the rest). The
// neighbour order alternates with the pixel's colour, so each colour is its own loop.
[[gnu::always_inline]] inline void smooth_row_body(const SmoothRow& r) {
  const float* __restrict wh = r.wh;
  const float* __restrict wv = r.wv;
  const float* __restrict ux0 = r.ux0;
  const float* __restrict uy0 = r.uy0;
  float* __restrict a11 = r.a11;
  float* __restrict a22 = r.a22;
  float* __restrict b1 = r.b1;
  float* __restrict b2 = r.b2;
  // Signed columns: the left and upper neighbours sit before the row's first pixel.
  const std::ptrdiff_t pw = static_cast<std::ptrdiff_t>(r.pw), w = static_cast<std::ptrdiff_t>(r.w);
  const std::ptrdiff_t odd_first = static_cast<std::ptrdiff_t>((r.y + 1) & 1), even_first = 1 - odd_first;
  // (x + y) odd: left, right, up, down.
#pragma GCC ivdep
  for (std::ptrdiff_t x = odd_first; x < w; x += 2) {
    const float wl = wh[x - 1], wr = wh[x], wu = wv[x - pw], wd = wv[x];
    const float u = ux0[x], v = uy0[x];
    float q11 = a11[x], q22 = a22[x], c1 = b1[x], c2 = b2[x];
    q11 += wl; q22 += wl; c1 -= (u - ux0[x - 1]) * wl; c2 -= (v - uy0[x - 1]) * wl;
    q11 += wr; q22 += wr; c1 += (ux0[x + 1] - u) * wr; c2 += (uy0[x + 1] - v) * wr;
    q11 += wu; q22 += wu; c1 -= (u - ux0[x - pw]) * wu; c2 -= (v - uy0[x - pw]) * wu;
    q11 += wd; q22 += wd; c1 += (ux0[x + pw] - u) * wd; c2 += (uy0[x + pw] - v) * wd;
    a11[x] = q11;
    a22[x] = q22;
    b1[x] = c1;
    b2[x] = c2;
  }
  // (x + y) even: right, left, down, up.
#pragma GCC ivdep
  for (std::ptrdiff_t x = even_first; x < w; x += 2) {
    const float wl = wh[x - 1], wr = wh[x], wu = wv[x - pw], wd = wv[x];
    const float u = ux0[x], v = uy0[x];
    float q11 = a11[x], q22 = a22[x], c1 = b1[x], c2 = b2[x];
    q11 += wr; q22 += wr; c1 += (ux0[x + 1] - u) * wr; c2 += (uy0[x + 1] - v) * wr;
    q11 += wl; q22 += wl; c1 -= (u - ux0[x - 1]) * wl; c2 -= (v - uy0[x - 1]) * wl;
    q11 += wd; q22 += wd; c1 += (ux0[x + pw] - u) * wd; c2 += (uy0[x + pw] - v) * wd;
    q11 += wu; q22 += wu; c1 -= (u - ux0[x - pw]) * wu; c2 -= (v - uy0[x - pw]) * wu;
    a11[x] = q11;
    a22[x] = q22;
    b1[x] = c1;
    b2[x] = c2;
  }
}

struct SorRow {
  float *du, *dv;                     // padded, at the row's first pixel
  const float *wh, *wv;               // padded, at the row's first pixel
  const float *a11, *a12, *a22, *b1, *b2;  // at the row's first pixel
  std::size_t pw, w, first;           // first: the column of the colour's first pixel
  float omega;
};

// One colour of one red-black SOR row: a pixel reads only pixels of the other colour.
[[gnu::always_inline]] inline void sor_row_body(const SorRow& r) {
  float* du = r.du;
  float* dv = r.dv;
  const float* __restrict wh = r.wh;
  const float* __restrict wv = r.wv;
  const float* __restrict a11 = r.a11;
  const float* __restrict a12 = r.a12;
  const float* __restrict a22 = r.a22;
  const float* __restrict b1 = r.b1;
  const float* __restrict b2 = r.b2;
  const std::ptrdiff_t pw = static_cast<std::ptrdiff_t>(r.pw), w = static_cast<std::ptrdiff_t>(r.w);
  const float omega = r.omega;
  // Pixels of one colour never read each other, so the loop carries no dependency through
  // du, dv.
#pragma GCC ivdep
  for (std::ptrdiff_t x = static_cast<std::ptrdiff_t>(r.first); x < w; x += 2) {
    const float wl = wh[x - 1], wr = wh[x], wu = wv[x - pw], wd = wv[x];
    const float su = ((wl * du[x - 1] + wr * du[x + 1]) + wu * du[x - pw]) + wd * du[x + pw];
    const float sv = ((wl * dv[x - 1] + wr * dv[x + 1]) + wu * dv[x - pw]) + wd * dv[x + pw];
    const float q12 = a12[x];
    const float cu = du[x], cv = dv[x];
    const float nu = (((su + b1[x]) - cv * q12) / a11[x] - cu) * omega + cu;
    const float nv = (((sv + b2[x]) - q12 * nu) / a22[x] - cv) * omega + cv;
    du[x] = nu;
    dv[x] = nv;
  }
}

void data_row_plain(const DataRow& r) { data_row_body(r); }
void weight_row_plain(const WeightRow& r) { weight_row_body(r); }
void smooth_row_plain(const SmoothRow& r) { smooth_row_body(r); }
void sor_row_plain(const SorRow& r) { sor_row_body(r); }

#if defined(K4_COLOR_AVX2_PATHS)
__attribute__((target("avx2"))) void data_row_avx2(const DataRow& r) { data_row_body(r); }
__attribute__((target("avx2"))) void weight_row_avx2(const WeightRow& r) { weight_row_body(r); }
__attribute__((target("avx2"))) void smooth_row_avx2(const SmoothRow& r) { smooth_row_body(r); }
__attribute__((target("avx2"))) void sor_row_avx2(const SorRow& r) { sor_row_body(r); }
__attribute__((target("avx512f"))) void data_row_avx512(const DataRow& r) { data_row_body(r); }
__attribute__((target("avx512f"))) void weight_row_avx512(const WeightRow& r) { weight_row_body(r); }
__attribute__((target("avx512f"))) void smooth_row_avx512(const SmoothRow& r) { smooth_row_body(r); }
__attribute__((target("avx512f"))) void sor_row_avx512(const SorRow& r) { sor_row_body(r); }
#endif

struct VarRows {
  void (*data)(const DataRow&) = data_row_plain;
  void (*weight)(const WeightRow&) = weight_row_plain;
  void (*smooth)(const SmoothRow&) = smooth_row_plain;
  void (*sor)(const SorRow&) = sor_row_plain;
};

VarRows var_rows_for(VectorPath path) {
  VarRows r;
#if defined(K4_COLOR_AVX2_PATHS)
  if (path == VectorPath::Auto && detail::have_avx512()) {
    r = {data_row_avx512, weight_row_avx512, smooth_row_avx512, sor_row_avx512};
  } else if (path != VectorPath::Plain && detail::have_avx2()) {
    r = {data_row_avx2, weight_row_avx2, smooth_row_avx2, sor_row_avx2};
  }
#else
  (void)path;
#endif
  return r;
}

// Central differences of one row as diff_x and diff_y make them over a plane (replicated
// border, no factor one half).
void diff_x_row(const float* s, std::size_t w, float* o) {
  if (w == 1) {
    o[0] = 0.0f;
    return;
  }
  o[0] = s[1] - s[0];
  for (std::size_t x = 1; x + 1 < w; ++x) o[x] = s[x + 1] - s[x - 1];
  o[w - 1] = s[w - 1] - s[w - 2];
}

void diff_y_row(const float* up, const float* dn, std::size_t w, float* o) {
  for (std::size_t x = 0; x < w; ++x) o[x] = dn[x] - up[x];
}

// Row y of the derivative planes: ix = diff_x(im), iy = diff_y(im), ixz = diff_x(iz),
// iyz = diff_y(iz), ixx = diff_x(ix), ixy = diff_y(ix), iyy = diff_y(iy), each value the one the
// whole planes hold.
struct DerivativeRows {
  std::vector<float> buf;
  float *ix = nullptr, *iy = nullptr, *ixx = nullptr, *ixy = nullptr, *iyy = nullptr, *ixz = nullptr, *iyz = nullptr;
  float *ix_up = nullptr, *ix_dn = nullptr, *iy_up = nullptr, *iy_dn = nullptr;

  explicit DerivativeRows(std::size_t w) : buf(11 * w) {}

  void make(const Plane& im, const Plane& iz, std::size_t y) {
    const std::size_t w = im.width, h = im.height;
    float* p = buf.data();
    for (float** row : {&ix, &iy, &ixx, &ixy, &iyy, &ixz, &iyz, &ix_up, &ix_dn, &iy_up, &iy_dn}) {
      *row = p;
      p += w;
    }
    auto up = [&](std::size_t j) { return j == 0 ? 0 : j - 1; };
    auto dn = [&](std::size_t j) { return j + 1 < h ? j + 1 : h - 1; };
    const std::size_t ym = up(y), yp = dn(y);
    diff_x_row(im.row(y), w, ix);
    diff_x_row(im.row(ym), w, ix_up);
    diff_x_row(im.row(yp), w, ix_dn);
    diff_y_row(im.row(up(y)), im.row(dn(y)), w, iy);
    diff_y_row(im.row(up(ym)), im.row(dn(ym)), w, iy_up);
    diff_y_row(im.row(up(yp)), im.row(dn(yp)), w, iy_dn);
    diff_x_row(iz.row(y), w, ixz);
    diff_y_row(iz.row(ym), iz.row(yp), w, iyz);
    diff_x_row(ix, w, ixx);
    diff_y_row(ix_up, ix_dn, w, ixy);
    diff_y_row(iy_up, iy_dn, w, iyy);
  }
};

}  // namespace

void VariationalRefinement::apply(const DisLevel& level, Plane& ux, Plane& uy, const VarRefParams& prm,
                                  Working working) {
  if (prm.fixed_point_iterations == 0) return;
  const std::size_t w = level.w, h = level.h;
  require_same_size(ux, uy);
  if (ux.width != w || ux.height != h) stop_size_mismatch();
  if (w == 0 || h == 0) return;
  w_ = w;
  h_ = h;
  pw_ = w + 2;
  const std::size_t pw = pw_, n = w * h, pn = (w + 2) * (h + 2);
  const VarRows rows = var_rows_for(prm.vector_path);

  const float zeta2 = prm.zeta * prm.zeta;
  const float eps2 = prm.epsilon * prm.epsilon;
  const float half_alpha = 0.5f * prm.alpha;
  const float half_gamma = prm.gamma * 0.5f;
  const float half_delta = prm.delta * 0.5f;
  const float omega = prm.omega;

  // Warp once; every fixed-point iteration linearises around the same warp. Its intermediate
  // planes borrow the storage of the systems and totals, which are first written after it:
  // the level's working set does not grow, and a repeated call of the same size faults
  // nothing in.
  {
    auto borrow = [](Buffer<float>& b) {
      Plane p;
      p.samples = std::move(b);
      return p;
    };
    Plane i0f = borrow(a11_), i1f = borrow(a12_), mx = borrow(a22_), my = borrow(b1_), warped = borrow(b2_);
    gray8_to_plane_into(level.i0, i0f);
    gray8_to_plane_into(level.i1, i1f);
    flow_to_maps(ux, uy, mx, my);
    remap_flow_into(i1f, mx, my, warped);
    require_same_size(warped, i0f);
    plane_average_into(i0f, warped, im_);
    plane_sub_into(warped, i0f, iz_);
    a11_ = std::move(i0f.samples);
    a12_ = std::move(i1f.samples);
    a22_ = std::move(mx.samples);
    b1_ = std::move(my.samples);
    b2_ = std::move(warped.samples);
  }
  for (Buffer<float>* b : {&a11_, &a12_, &a22_, &b1_, &b2_}) b->resize(n);
  for (Buffer<float>* b : {&ux0_, &uy0_}) b->resize(pn);

  // Entry flow padded by replication, so that a zero-weight neighbour contributes an exact
  // zero.
  parallel_rows(h + 2, [&](std::size_t y0, std::size_t y1) {
    for (std::size_t y = y0; y < y1; ++y) {
      const std::size_t sy = y == 0 ? 0 : (y > h ? h - 1 : y - 1);
      const float* su = ux.row(sy);
      const float* sv = uy.row(sy);
      float* pu = ux0_.data() + y * pw;
      float* pv = uy0_.data() + y * pw;
      pu[0] = su[0];
      pv[0] = sv[0];
      std::copy(su, su + w, pu + 1);
      std::copy(sv, sv + w, pv + 1);
      pu[w + 1] = su[w - 1];
      pv[w + 1] = sv[w - 1];
    }
  }, grain_for(pw, 4096));
  // The padded copies are all the iterations read of the entry flow: its planes go before the
  // increments and weights are made, and take the refined flow at the end.
  ux.samples = Buffer<float>();
  uy.samples = Buffer<float>();
  // Increments from zero; weights zero on the border (the passes write the inside).
  for (Buffer<float>* b : {&du_, &dv_, &wh_, &wv_}) b->resize(pn);
  parallel_rows(h + 2, [&](std::size_t y0, std::size_t y1) {
    for (std::size_t y = y0; y < y1; ++y)
      for (Buffer<float>* b : {&du_, &dv_, &wh_, &wv_}) std::fill_n(b->data() + y * pw, pw, 0.0f);
  }, grain_for(pw, 4096));

  // The totals of row y (entry flow plus increments), as the weights read them.
  auto totals = [&](std::size_t y, float* u, float* v) {
    const std::size_t pr = (y + 1) * pw + 1;
    const float *pu = ux0_.data() + pr, *pv = uy0_.data() + pr, *pdu = du_.data() + pr, *pdv = dv_.data() + pr;
    for (std::size_t x = 0; x < w; ++x) {
      u[x] = pu[x] + pdu[x];
      v[x] = pv[x] + pdv[x];
    }
  };
  tbb::enumerable_thread_specific<DerivativeRows> derivative_rows([&] { return DerivativeRows(w); });
  tbb::enumerable_thread_specific<std::vector<float>> total_rows([&] { return std::vector<float>(4 * w); });

  const std::size_t grain = grain_for(w, 4096);
  for (std::size_t it = 0; it < prm.fixed_point_iterations; ++it) {
    parallel_rows(h, [&](std::size_t y0, std::size_t y1) {
      DerivativeRows& d = derivative_rows.local();
      for (std::size_t y = y0; y < y1; ++y) {
        const std::size_t o = y * w, pr = (y + 1) * pw + 1;
        d.make(im_, iz_, y);
        rows.data(DataRow{du_.data() + pr, dv_.data() + pr, d.ix, d.iy, iz_.samples.data() + o, d.ixx, d.ixy, d.iyy,
                          d.ixz, d.iyz, a11_.data() + o, a12_.data() + o, a22_.data() + o, b1_.data() + o,
                          b2_.data() + o, w, zeta2, eps2, half_delta, half_gamma});
      }
    }, grain);

    parallel_rows(h, [&](std::size_t y0, std::size_t y1) {
      std::vector<float>& t = total_rows.local();
      float *u = t.data(), *v = u + w, *ud = v + w, *vd = ud + w;
      for (std::size_t y = y0; y < y1; ++y) {
        const std::size_t yd = y + 1 < h ? y + 1 : y, pr = (y + 1) * pw + 1;
        totals(y, u, v);
        totals(yd, ud, vd);
        rows.weight(WeightRow{u, v, ud, vd, wh_.data() + pr, wv_.data() + pr, w, y + 1 < h, half_alpha, eps2});
      }
    }, grain);

    parallel_rows(h, [&](std::size_t y0, std::size_t y1) {
      for (std::size_t y = y0; y < y1; ++y) {
        const std::size_t o = y * w, pr = (y + 1) * pw + 1;
        rows.smooth(SmoothRow{wh_.data() + pr, wv_.data() + pr, ux0_.data() + pr, uy0_.data() + pr,
                              a11_.data() + o, a22_.data() + o, b1_.data() + o, b2_.data() + o, pw, w, y});
      }
    }, grain);

    // Red-black SOR: a pixel reads only pixels of the other colour, so each colour's rows can
    // run in parallel without changing the result.
    for (std::size_t sweep = 0; sweep < prm.sor_iterations; ++sweep) {
      for (std::size_t colour = 0; colour < 2; ++colour) {
        parallel_rows(h, [&](std::size_t y0, std::size_t y1) {
          for (std::size_t y = y0; y < y1; ++y) {
            const std::size_t o = y * w, pr = (y + 1) * pw + 1;
            rows.sor(SorRow{du_.data() + pr, dv_.data() + pr, wh_.data() + pr, wv_.data() + pr, a11_.data() + o,
                            a12_.data() + o, a22_.data() + o, b1_.data() + o, b2_.data() + o, pw, w, (y + colour) & 1,
                            omega});
          }
        }, grain);
      }
    }

  }
  // The totals read only the entry flow and the increments.
  if (working == Working::Released) {
    im_ = Plane();
    iz_ = Plane();
    for (Buffer<float>* b : {&a11_, &a12_, &a22_, &b1_, &b2_, &wh_, &wv_}) *b = Buffer<float>();
  }
  ux.reshape(w, h);
  uy.reshape(w, h);
  parallel_rows(h, [&](std::size_t y0, std::size_t y1) {
    for (std::size_t y = y0; y < y1; ++y) totals(y, ux.row(y), uy.row(y));
  }, grain);
  if (working == Working::Released) release();
}

void VariationalRefinement::release() {
  im_ = Plane();
  iz_ = Plane();
  for (Buffer<float>* b : {&a11_, &a12_, &a22_, &b1_, &b2_, &du_, &dv_, &ux0_, &uy0_, &wh_, &wv_}) *b = Buffer<float>();
  w_ = h_ = pw_ = 0;
}

void variational_refine_reference(const DisLevel& level, Plane& ux, Plane& uy, const VarRefParams& prm) {
  // Every derivative and the totals kept as whole planes, one pass over each at a time.
  Plane ix_, iy_, iz_, ixx_, ixy_, iyy_, ixz_, iyz_;
  Buffer<float> a11_, a12_, a22_, b1_, b2_;
  Buffer<float> du_, dv_, ux0_, uy0_, wh_, wv_;
  Buffer<float> tu_, tv_;
  if (prm.fixed_point_iterations == 0) return;
  const std::size_t w = level.w, h = level.h;
  require_same_size(ux, uy);
  if (ux.width != w || ux.height != h) stop_size_mismatch();
  if (w == 0 || h == 0) return;
  const std::size_t pw = w + 2, n = w * h, pn = (w + 2) * (h + 2);
  const VarRows rows = var_rows_for(VectorPath::Plain);

  const float zeta2 = prm.zeta * prm.zeta;
  const float eps2 = prm.epsilon * prm.epsilon;
  const float half_alpha = 0.5f * prm.alpha;
  const float half_gamma = prm.gamma * 0.5f;
  const float half_delta = prm.delta * 0.5f;
  const float omega = prm.omega;

  // Warp once; every fixed-point iteration linearises around the same warp.
  {
    auto borrow = [](Buffer<float>& b) {
      Plane p;
      p.samples = std::move(b);
      return p;
    };
    Plane i0f = borrow(a11_), i1f = borrow(a12_), mx = borrow(a22_), my = borrow(b1_), warped = borrow(b2_),
          im = borrow(tu_);
    gray8_to_plane_into(level.i0, i0f);
    gray8_to_plane_into(level.i1, i1f);
    flow_to_maps(ux, uy, mx, my);
    remap_flow_into(i1f, mx, my, warped);
    require_same_size(warped, i0f);
    plane_average_into(i0f, warped, im);
    plane_sub_into(warped, i0f, iz_);
    diff_x_into(im, ix_);
    diff_y_into(im, iy_);
    diff_x_into(iz_, ixz_);
    diff_y_into(iz_, iyz_);
    diff_x_into(ix_, ixx_);
    diff_y_into(ix_, ixy_);
    diff_y_into(iy_, iyy_);
    a11_ = std::move(i0f.samples);
    a12_ = std::move(i1f.samples);
    a22_ = std::move(mx.samples);
    b1_ = std::move(my.samples);
    b2_ = std::move(warped.samples);
    tu_ = std::move(im.samples);
  }
  for (Buffer<float>* b : {&a11_, &a12_, &a22_, &b1_, &b2_, &tu_, &tv_}) b->resize(n);
  for (Buffer<float>* b : {&du_, &dv_, &ux0_, &uy0_, &wh_, &wv_}) b->resize(pn);

  // Entry flow padded by replication, so that a zero-weight neighbour contributes an exact
  // zero; increments from zero; weights zero on the border (the passes write the inside).
  parallel_rows(h + 2, [&](std::size_t y0, std::size_t y1) {
    for (std::size_t y = y0; y < y1; ++y) {
      const std::size_t sy = y == 0 ? 0 : (y > h ? h - 1 : y - 1);
      const float* su = ux.row(sy);
      const float* sv = uy.row(sy);
      float* pu = ux0_.data() + y * pw;
      float* pv = uy0_.data() + y * pw;
      pu[0] = su[0];
      pv[0] = sv[0];
      std::copy(su, su + w, pu + 1);
      std::copy(sv, sv + w, pv + 1);
      pu[w + 1] = su[w - 1];
      pv[w + 1] = sv[w - 1];
      for (Buffer<float>* b : {&du_, &dv_, &wh_, &wv_}) std::fill_n(b->data() + y * pw, pw, 0.0f);
      if (y >= 1 && y <= h) {
        std::copy(su, su + w, tu_.data() + (y - 1) * w);
        std::copy(sv, sv + w, tv_.data() + (y - 1) * w);
      }
    }
  }, grain_for(pw, 4096));

  const std::size_t grain = grain_for(w, 4096);
  for (std::size_t it = 0; it < prm.fixed_point_iterations; ++it) {
    parallel_rows(h, [&](std::size_t y0, std::size_t y1) {
      for (std::size_t y = y0; y < y1; ++y) {
        const std::size_t o = y * w, pr = (y + 1) * pw + 1;
        rows.data(DataRow{du_.data() + pr, dv_.data() + pr, ix_.samples.data() + o, iy_.samples.data() + o,
                          iz_.samples.data() + o, ixx_.samples.data() + o, ixy_.samples.data() + o,
                          iyy_.samples.data() + o, ixz_.samples.data() + o, iyz_.samples.data() + o, a11_.data() + o,
                          a12_.data() + o, a22_.data() + o, b1_.data() + o, b2_.data() + o, w, zeta2, eps2,
                          half_delta, half_gamma});
      }
    }, grain);

    parallel_rows(h, [&](std::size_t y0, std::size_t y1) {
      for (std::size_t y = y0; y < y1; ++y) {
        const std::size_t yd = y + 1 < h ? y + 1 : y, pr = (y + 1) * pw + 1;
        rows.weight(WeightRow{tu_.data() + y * w, tv_.data() + y * w, tu_.data() + yd * w, tv_.data() + yd * w,
                              wh_.data() + pr, wv_.data() + pr, w, y + 1 < h, half_alpha, eps2});
      }
    }, grain);

    parallel_rows(h, [&](std::size_t y0, std::size_t y1) {
      for (std::size_t y = y0; y < y1; ++y) {
        const std::size_t o = y * w, pr = (y + 1) * pw + 1;
        rows.smooth(SmoothRow{wh_.data() + pr, wv_.data() + pr, ux0_.data() + pr, uy0_.data() + pr,
                              a11_.data() + o, a22_.data() + o, b1_.data() + o, b2_.data() + o, pw, w, y});
      }
    }, grain);

    // Red-black SOR: a pixel reads only pixels of the other colour, so each colour's rows can
    // run in parallel without changing the result.
    for (std::size_t sweep = 0; sweep < prm.sor_iterations; ++sweep) {
      for (std::size_t colour = 0; colour < 2; ++colour) {
        parallel_rows(h, [&](std::size_t y0, std::size_t y1) {
          for (std::size_t y = y0; y < y1; ++y) {
            const std::size_t o = y * w, pr = (y + 1) * pw + 1;
            rows.sor(SorRow{du_.data() + pr, dv_.data() + pr, wh_.data() + pr, wv_.data() + pr, a11_.data() + o,
                            a12_.data() + o, a22_.data() + o, b1_.data() + o, b2_.data() + o, pw, w, (y + colour) & 1,
                            omega});
          }
        }, grain);
      }
    }

    parallel_rows(h, [&](std::size_t y0, std::size_t y1) {
      for (std::size_t y = y0; y < y1; ++y) {
        const float* pu = ux0_.data() + (y + 1) * pw + 1;
        const float* pv = uy0_.data() + (y + 1) * pw + 1;
        const float* pdu = du_.data() + (y + 1) * pw + 1;
        const float* pdv = dv_.data() + (y + 1) * pw + 1;
        float* tu = tu_.data() + y * w;
        float* tv = tv_.data() + y * w;
        for (std::size_t x = 0; x < w; ++x) {
          tu[x] = pu[x] + pdu[x];
          tv[x] = pv[x] + pdv[x];
        }
      }
    }, grain);
  }
  parallel_rows(h, [&](std::size_t y0, std::size_t y1) {
    std::copy(tu_.data() + y0 * w, tu_.data() + y1 * w, ux.row(y0));
    std::copy(tv_.data() + y0 * w, tv_.data() + y1 * w, uy.row(y0));
  }, grain);
}

}  // namespace k4::color
