#include "varref.h"

#include <algorithm>
#include <cmath>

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

void VariationalRefinement::apply(const DisLevel& level, Plane& ux, Plane& uy, const VarRefParams& prm) {
  if (prm.fixed_point_iterations == 0) return;
  const std::size_t w = level.w, h = level.h;
  require_same_size(ux, uy);
  if (ux.width != w || ux.height != h) stop_size_mismatch();
  if (w == 0 || h == 0) return;
  w_ = w;
  h_ = h;
  pw_ = w + 2;
  const std::size_t pw = pw_, n = w * h, pn = (w + 2) * (h + 2);

  const float zeta2 = prm.zeta * prm.zeta;
  const float eps2 = prm.epsilon * prm.epsilon;
  const float half_alpha = 0.5f * prm.alpha;
  const float half_gamma = prm.gamma * 0.5f;
  const float half_delta = prm.delta * 0.5f;
  const float omega = prm.omega;

  // Warp once; every fixed-point iteration linearises around the same warp.
  {
    const Plane i0f = gray8_to_plane(level.i0);
    const Plane i1f = gray8_to_plane(level.i1);
    Plane mx, my;
    flow_to_maps(ux, uy, mx, my);
    const Plane warped = remap_flow(i1f, mx, my);
    require_same_size(warped, i0f);
    const Plane im = plane_average(i0f, warped);
    const Plane iz = plane_sub(warped, i0f);
    const Plane ix = diff_x(im), iy = diff_y(im);
    const Plane ixz = diff_x(iz), iyz = diff_y(iz);
    const Plane ixx = diff_x(ix), ixy = diff_y(ix), iyy = diff_y(iy);
    auto keep = [](Buffer<float>& dst, const Plane& p) { dst.assign(p.samples.begin(), p.samples.end()); };
    keep(ix_, ix);
    keep(iy_, iy);
    keep(iz_, iz);
    keep(ixx_, ixx);
    keep(ixy_, ixy);
    keep(iyy_, iyy);
    keep(ixz_, ixz);
    keep(iyz_, iyz);
  }
  for (Buffer<float>* b : {&a11_, &a12_, &a22_, &b1_, &b2_, &tu_, &tv_}) b->resize(n);
  for (Buffer<float>* b : {&du_, &dv_, &ux0_, &uy0_, &wh_, &wv_}) b->assign(pn, 0.0f);

  // Entry flow, padded by replication so that a zero-weight neighbour
  // contributes an exact zero.
  for (std::size_t y = 0; y < h + 2; ++y) {
    const std::size_t sy = y == 0 ? 0 : (y > h ? h - 1 : y - 1);
    for (std::size_t x = 0; x < w + 2; ++x) {
      const std::size_t sx = x == 0 ? 0 : (x > w ? w - 1 : x - 1);
      ux0_[y * pw + x] = ux.samples[sy * w + sx];
      uy0_[y * pw + x] = uy.samples[sy * w + sx];
    }
  }
  std::copy(ux.samples.begin(), ux.samples.end(), tu_.begin());
  std::copy(uy.samples.begin(), uy.samples.end(), tv_.begin());

  const std::size_t grain = grain_for(w, 4096);
  for (std::size_t it = 0; it < prm.fixed_point_iterations; ++it) {
    // Data terms: overwrite the 2x2 systems.
    parallel_rows(h, [&](std::size_t y0, std::size_t y1) {
      for (std::size_t y = y0; y < y1; ++y) {
        const std::size_t o = y * w;
        // Restrict-qualified row pointers: the arrays never overlap, and
        // saying so lets the compiler vectorise the row.
        const float* __restrict pdu = du_.data() + (y + 1) * pw + 1;
        const float* __restrict pdv = dv_.data() + (y + 1) * pw + 1;
        const float* __restrict pix = ix_.data() + o;
        const float* __restrict piy = iy_.data() + o;
        const float* __restrict piz = iz_.data() + o;
        const float* __restrict pixx = ixx_.data() + o;
        const float* __restrict pixy = ixy_.data() + o;
        const float* __restrict piyy = iyy_.data() + o;
        const float* __restrict pixz = ixz_.data() + o;
        const float* __restrict piyz = iyz_.data() + o;
        float* __restrict q11 = a11_.data() + o;
        float* __restrict q12 = a12_.data() + o;
        float* __restrict q22 = a22_.data() + o;
        float* __restrict qb1 = b1_.data() + o;
        float* __restrict qb2 = b2_.data() + o;
        for (std::size_t x = 0; x < w; ++x) {
          const float Ix = pix[x], Iy = piy[x], Iz = piz[x];
          const float Ixx = pixx[x], Ixy = pixy[x], Iyy = piyy[x], Ixz = pixz[x], Iyz = piyz[x];
          const float du = pdu[x], dv = pdv[x];
          const float nc = (Ix * Ix + Iy * Iy) + zeta2;
          const float r = (Ix * du + Iz) + Iy * dv;
          const float wc = (half_delta / std::sqrt(r * r / nc + eps2)) / nc;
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
    }, grain);

    // Smoothness weights from the current totals. wh_ holds the weight of the
    // edge to the right neighbour and wv_ the one below, zero where that
    // neighbour does not exist; both are s(x, y) of the same pixel.
    parallel_rows(h, [&](std::size_t y0, std::size_t y1) {
      for (std::size_t y = y0; y < y1; ++y) {
        const float* __restrict u = tu_.data() + y * w;
        const float* __restrict v = tv_.data() + y * w;
        const float* __restrict ud = tu_.data() + (y + 1 < h ? y + 1 : y) * w;
        const float* __restrict vd = tv_.data() + (y + 1 < h ? y + 1 : y) * w;
        float* __restrict eh = wh_.data() + (y + 1) * pw + 1;
        float* __restrict ev = wv_.data() + (y + 1) * pw + 1;
        for (std::size_t x = 0; x < w; ++x) {
          const std::size_t xr = x + 1 < w ? x + 1 : x;
          const float uxd = u[xr] - u[x], vxd = v[xr] - v[x];
          const float uyd = ud[x] - u[x], vyd = vd[x] - v[x];
          const float s = half_alpha / std::sqrt((((uxd * uxd + vxd * vxd) + uyd * uyd) + vyd * vyd) + eps2);
          eh[x] = x + 1 < w ? s : 0.0f;
          ev[x] = y + 1 < h ? s : 0.0f;
        }
      }
    }, grain);

    // Smoothness into the systems, with the entry flow (the increments carry
    // the rest). The neighbour order alternates with the pixel's colour.
    parallel_rows(h, [&](std::size_t y0, std::size_t y1) {
      for (std::size_t y = y0; y < y1; ++y) {
        const std::size_t pr = (y + 1) * pw + 1;
        for (std::size_t x = 0; x < w; ++x) {
          const std::size_t i = y * w + x, p = pr + x;
          const float wl = wh_[p - 1], wr = wh_[p], wu = wv_[p - pw], wd = wv_[p];
          const float u = ux0_[p], v = uy0_[p];
          float a11 = a11_[i], a22 = a22_[i], b1 = b1_[i], b2 = b2_[i];
          auto left = [&] { a11 += wl; a22 += wl; b1 -= (u - ux0_[p - 1]) * wl; b2 -= (v - uy0_[p - 1]) * wl; };
          auto right = [&] { a11 += wr; a22 += wr; b1 += (ux0_[p + 1] - u) * wr; b2 += (uy0_[p + 1] - v) * wr; };
          auto up = [&] { a11 += wu; a22 += wu; b1 -= (u - ux0_[p - pw]) * wu; b2 -= (v - uy0_[p - pw]) * wu; };
          auto down = [&] { a11 += wd; a22 += wd; b1 += (ux0_[p + pw] - u) * wd; b2 += (uy0_[p + pw] - v) * wd; };
          if ((x + y) & 1) {
            left(); right(); up(); down();
          } else {
            right(); left(); down(); up();
          }
          a11_[i] = a11;
          a22_[i] = a22;
          b1_[i] = b1;
          b2_[i] = b2;
        }
      }
    }, grain);

    // Red-black SOR: a pixel reads only pixels of the other colour, so each
    // colour's rows can run in parallel without changing the result.
    for (std::size_t sweep = 0; sweep < prm.sor_iterations; ++sweep) {
      for (std::size_t colour = 0; colour < 2; ++colour) {
        parallel_rows(h, [&](std::size_t y0, std::size_t y1) {
          for (std::size_t y = y0; y < y1; ++y) {
            const std::size_t pr = (y + 1) * pw + 1;
            float* du = du_.data();
            float* dv = dv_.data();
            // Pixels of one colour never read each other, so the loop carries
            // no dependency through du, dv.
#pragma GCC ivdep
            for (std::size_t x = (y + colour) & 1; x < w; x += 2) {
              const std::size_t i = y * w + x, p = pr + x;
              const float wl = wh_[p - 1], wr = wh_[p], wu = wv_[p - pw], wd = wv_[p];
              const float su = ((wl * du[p - 1] + wr * du[p + 1]) + wu * du[p - pw]) + wd * du[p + pw];
              const float sv = ((wl * dv[p - 1] + wr * dv[p + 1]) + wu * dv[p - pw]) + wd * dv[p + pw];
              const float a12 = a12_[i];
              const float cu = du[p], cv = dv[p];
              const float nu = (((su + b1_[i]) - cv * a12) / a11_[i] - cu) * omega + cu;
              const float nv = (((sv + b2_[i]) - a12 * nu) / a22_[i] - cv) * omega + cv;
              du[p] = nu;
              dv[p] = nv;
            }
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
  std::copy(tu_.begin(), tu_.end(), ux.samples.begin());
  std::copy(tv_.begin(), tv_.end(), uy.samples.begin());
}

}  // namespace k4::color
