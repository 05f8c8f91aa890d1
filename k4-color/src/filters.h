#pragma once
// Neighbourhood filters: box mean with running sums, separable convolution,
// Gaussian kernel and blur, 3x3 median, fixed bilateral filter, Sobel
// gradients and central differences.

#include <cstdint>
#include <utility>
#include <vector>

#include "mat.h"

namespace k4::color {

// Mean over a k x k window (k odd), reflect101 border. Cost per sample does not
// depend on k.
Plane box_filter(const Plane& src, std::size_t k);

// Horizontal then vertical convolution with the same 1-D kernel, reflect101.
// Vector forms (VectorPath) give the plain loops' values bit for bit.
Plane sep_conv(const Plane& src, const std::vector<float>& kernel, VectorPath path = VectorPath::Auto);

std::vector<float> gaussian_kernel(std::size_t n);
Plane gaussian_blur(const Plane& src, std::size_t n, VectorPath path = VectorPath::Auto);
// The same values written over the input, with one plane of scratch instead of two.
void gaussian_blur_inplace(Plane& p, std::size_t n);
// p - sep_conv(p, kernel), written over p.
void subtract_sep_conv_inplace(Plane& p, const std::vector<float>& kernel);

namespace detail {
// The row kernels of sep_conv for a vector path: h(src, w, kernel, n, symmetric, pad, out) is
// one row of the horizontal pass (pad: w + n - 1 floats of scratch), v(rows, w, kernel, n,
// symmetric, out) one row of the vertical pass from the n rows it reads.
struct SepRowFns {
  void (*h)(const float*, std::size_t, const float*, std::size_t, bool, float*, float*);
  void (*v)(const float* const*, std::size_t, const float*, std::size_t, bool, float*);
};
SepRowFns sep_row_fns(VectorPath path);
}  // namespace detail

// Median of the 3x3 neighbourhood, replicated border.
Plane median3x3(const Plane& src);

// Edge-preserving smoothing with fixed parameters; every output value is an
// integer from 0 to 255.
Image3 bilateral_filter(const Image3& img, VectorPath path = VectorPath::Auto);
// The same into `out`, whose planes are kept where they already have the size (not `img`).
void bilateral_filter_into(const Image3& img, Image3& out, VectorPath path = VectorPath::Auto);
// The same filter giving interleaved RGB8 (its values are whole numbers from 0 to 255 anyway),
// from planes or from bytes (whose values, widened, are the planes'): a third of the memory of
// three float planes.
Buffer<std::uint8_t> bilateral_filter_rgb8(const Image3& img, VectorPath path = VectorPath::Auto);
Buffer<std::uint8_t> bilateral_filter_rgb8(const PixelBytes& img, VectorPath path = VectorPath::Auto);
// The plain per-pixel loop of the same filter, kept beside the vector path as its test oracle.
Image3 bilateral_filter_reference(const Image3& img);

struct SobelGradients {
  Buffer<std::int16_t> gx;
  Buffer<std::int16_t> gy;
};
// 3x3 Sobel of an 8-bit image, reflect101 border, values within -1020..1020.
SobelGradients sobel_gradients(const Gray8& img);

// Central differences without the factor one half, replicated border.
Plane diff_x(const Plane& src);
Plane diff_y(const Plane& src);
// The same into a kept plane (reshaped to the source's size; not the source itself).
void diff_x_into(const Plane& src, Plane& out);
void diff_y_into(const Plane& src, Plane& out);

}  // namespace k4::color
