#pragma once
// Warping a plane through absolute coordinate maps, bilinear at 1/32 pixel.

#include "mat.h"

namespace k4::color {

// Output has the size of map_x; positions outside the source repeat its edge,
// non-finite coordinates give 0.
// Vector forms (VectorPath) give the plain loop's values bit for bit.
Plane remap_flow(const Plane& src, const Plane& map_x, const Plane& map_y, VectorPath path = VectorPath::Auto);
// The same into a kept plane (reshaped to the maps' size; not the source itself).
void remap_flow_into(const Plane& src, const Plane& map_x, const Plane& map_y, Plane& out,
                     VectorPath path = VectorPath::Auto);

// Reference loop of remap_flow, one sample at a time exactly as the rule is
// written; the fast path of remap_flow is tested against it.
Plane remap_flow_reference(const Plane& src, const Plane& map_x, const Plane& map_y);

// One row of remap_flow: out[i] samples `src` at (mx[i], my[i]), the same values, for a caller
// that makes its maps a row at a time.
void remap_flow_row(const Plane& src, const float* mx, const float* my, std::size_t n, float* out,
                    VectorPath path = VectorPath::Auto);

// One row of remap_flow over each of the first three channels of interleaved bytes, widened:
// out_c[i] is remap_flow(channel c as a plane, ...) at map position (mx[i], my[i]), so a warp
// of an image that arrived as bytes needs no plane of its source. The three channels share
// one computation of the weights; RGBA has an AVX2 form (gathering each neighbour's four bytes
// at once) beside the plain loop, the same values either way.
void remap_bytes_row(const PixelBytes& src, const float* mx, const float* my, std::size_t n, float* out_r,
                     float* out_g, float* out_b, VectorPath path = VectorPath::Auto);

// map_x = x + ux, map_y = y + uy (coordinate converted to float first); the maps' storage is
// kept where it is large enough, and the maps may be the flow's own planes.
void flow_to_maps(const Plane& ux, const Plane& uy, Plane& map_x, Plane& map_y);

}  // namespace k4::color
