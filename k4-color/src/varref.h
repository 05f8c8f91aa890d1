#pragma once
// Variational refinement of one level's dense flow: linearised colour- and
// gradient-constancy data terms with a robust penaliser plus smoothness, solved
// by fixed-point iterations of red-black SOR.

#include "dis.h"

namespace k4::color {

struct VarRefParams {
  std::size_t fixed_point_iterations = 5;
  std::size_t sor_iterations = 5;
  float alpha = 20.0f;
  float gamma = 10.0f;
  float delta = 5.0f;
  float epsilon = 0.01f;
  float omega = 1.6f;
  float zeta = 0.1f;
  // The row passes' widest vector build, AVX2 at most, or the plain one (the same values).
  VectorPath vector_path = VectorPath::Auto;
};

// Replaces ux and uy with the refined flow; reads only i0 and i1 of the level.
void variational_refine(const DisLevel& level, Plane& ux, Plane& uy, const VarRefParams& params);

// The same with every derivative and the flow's totals kept as whole planes and the plain row
// loops: what the refinement above, which makes them a row at a time, is tested against.
void variational_refine_reference(const DisLevel& level, Plane& ux, Plane& uy, const VarRefParams& params);

}  // namespace k4::color

namespace k4::color {

// The refinement as an object that keeps its working planes between calls (one
// per pyramid level size is enough: each call resizes without freeing).
class VariationalRefinement {
 public:
  // Kept: the working planes stay for the next call. Released: a refinement made once (the
  // finest level of a flow made once) lets them go as soon as the refined flow no longer needs
  // them, before its planes are made: the level's working set then never holds both.
  enum class Working { Kept, Released };
  void apply(const DisLevel& level, Plane& ux, Plane& uy, const VarRefParams& params,
             Working working = Working::Kept);

 private:
  void release();

  // Padded planes have a one-sample border so that missing neighbours read a
  // zero weight instead of testing bounds per pixel.
  std::size_t w_ = 0, h_ = 0, pw_ = 0;
  // The mean of the two images and their difference after the warp; the eight derivative
  // planes the data terms read are made from them a row at a time where they are read.
  Plane im_, iz_;
  // Before the data terms fill them, the systems hold the warp's intermediates.
  Buffer<float> a11_, a12_, a22_, b1_, b2_;
  // Padded. The flow in the making (the totals) is always ux0 + du, uy0 + dv, added where read.
  Buffer<float> du_, dv_, ux0_, uy0_, wh_, wv_;
};

}  // namespace k4::color
