#pragma once
// Global colour transfer: one linear map for every pixel that gives the
// source's RGB distribution the reference's mean and covariance (MKL).

#include <array>
#include <string>
#include <vector>

#include "mat.h"

namespace k4::color {

using Vec3 = std::array<double, 3>;
using Mat3 = std::array<std::array<double, 3>, 3>;

Image3 match_global(const Image3& source, const Image3& reference, std::vector<std::string>& notes);

Vec3 channel_means(const Image3& img, std::size_t pixel_count);
// Sample covariance (divided by N - 1) with 1e-6 added to the diagonal.
Mat3 channel_covariance(const Image3& img, const Vec3& means);
// Power of a symmetric 3x3 matrix through its Jacobi eigen-decomposition;
// eigenvalues are floored at 1e-8 first.
Mat3 sym3_pow(const Mat3& s, double p);
Image3 apply_color_matrix(const Image3& source, const Mat3& t, const Vec3& mu_s, const Vec3& mu_r);

}  // namespace k4::color
