#pragma once
// Resampling: pixel-area shrinking of 8-bit images (pyramids) and
// centre-aligned bilinear resampling of float planes (flow fields, grids).

#include "mat.h"

namespace k4::color {

// Shrinks by pixel-area averaging; dw <= width and dh <= height. Fractional factors have an
// AVX2 form beside the plain table loop (Plain picks the loop; the same bytes either way).
Gray8 resize_area(const Gray8& img, std::size_t dw, std::size_t dh, VectorPath path = VectorPath::Auto);

// Bilinear resampling to any size with pixel centres aligned; every value is then multiplied
// by `factor` (in float), as flow fields are when carried to a finer level.
Plane resize_bilinear(const Plane& src, std::size_t dw, std::size_t dh, float factor = 1.0f);
// Rows [y0, y1) of resize_bilinear(src, dw, dh, factor) into `band` (reshaped to dw x (y1 - y0)):
// the same values, for a caller that needs a band of a large result at a time.
void resize_bilinear_rows(const Plane& src, std::size_t dw, std::size_t dh, std::size_t y0, std::size_t y1,
                          Plane& band, float factor = 1.0f);
// The plain whole-image form of the same resampling, kept as the test oracle of the fast one.
Plane resize_bilinear_reference(const Plane& src, std::size_t dw, std::size_t dh);

}  // namespace k4::color
