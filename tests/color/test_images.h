#pragma once
// Synthetic inputs with known answers for the colour library tests, and the
// conversions between the library's types and OpenCV matrices (OpenCV is the
// independent oracle here, never a part of the library).

#include <cstdint>
#include <random>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "mat.h"

namespace k4::color::testing {

// The AddressSanitizer build runs the same cases on smaller inputs.
#ifdef K4_COLOR_ASAN
inline constexpr int kBig = 96;
#else
inline constexpr int kBig = 256;
#endif

inline Plane random_plane(std::size_t w, std::size_t h, std::uint32_t seed, float lo = 0.0f, float hi = 255.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(lo, hi);
  Plane p(w, h);
  for (float& v : p.samples) v = d(rng);
  return p;
}

inline cv::Mat to_mat(const Plane& p) {
  cv::Mat m(static_cast<int>(p.height), static_cast<int>(p.width), CV_32F);
  for (std::size_t y = 0; y < p.height; ++y)
    for (std::size_t x = 0; x < p.width; ++x) m.at<float>(static_cast<int>(y), static_cast<int>(x)) = p.at(x, y);
  return m;
}

inline cv::Mat to_mat(const Gray8& g) {
  cv::Mat m(static_cast<int>(g.height), static_cast<int>(g.width), CV_8U);
  for (std::size_t y = 0; y < g.height; ++y)
    for (std::size_t x = 0; x < g.width; ++x) m.at<std::uint8_t>(static_cast<int>(y), static_cast<int>(x)) = g.at(x, y);
  return m;
}

inline Plane to_plane(const cv::Mat& m32) {
  cv::Mat m;
  m32.convertTo(m, CV_32F);
  Plane p(static_cast<std::size_t>(m.cols), static_cast<std::size_t>(m.rows));
  for (int y = 0; y < m.rows; ++y)
    for (int x = 0; x < m.cols; ++x) p.at(static_cast<std::size_t>(x), static_cast<std::size_t>(y)) = m.at<float>(y, x);
  return p;
}

inline Gray8 to_gray(const cv::Mat& m8) {
  Gray8 g(static_cast<std::size_t>(m8.cols), static_cast<std::size_t>(m8.rows));
  for (int y = 0; y < m8.rows; ++y)
    for (int x = 0; x < m8.cols; ++x) g.bytes[static_cast<std::size_t>(y * m8.cols + x)] = m8.at<std::uint8_t>(y, x);
  return g;
}

// Smooth random texture: noise blurred so that patches have gradients at
// several scales, stretched to 0..255.
inline cv::Mat texture(int w, int h, std::uint32_t seed) {
  cv::Mat noise(h, w, CV_32F);
  cv::RNG rng(seed);
  rng.fill(noise, cv::RNG::UNIFORM, 0.0, 1.0);
  cv::Mat fine, coarse;
  cv::GaussianBlur(noise, fine, cv::Size(0, 0), 1.2);
  cv::GaussianBlur(noise, coarse, cv::Size(0, 0), 4.0);
  cv::Mat t = fine + 2.0 * coarse;
  cv::normalize(t, t, 0, 255, cv::NORM_MINMAX);
  cv::Mat out;
  t.convertTo(out, CV_8U);
  return out;
}

// A w x h crop of a texture and the same crop displaced so that
// I1(x + dx, y + dy) = I0(x, y) for integer shifts.
struct ShiftedPair {
  Gray8 i0, i1;
};
inline ShiftedPair shifted_pair(int w, int h, int dx, int dy, std::uint32_t seed) {
  const int m = 16;
  cv::Mat big = texture(w + 2 * m, h + 2 * m, seed);
  cv::Mat a = big(cv::Rect(m, m, w, h)).clone();
  cv::Mat b = big(cv::Rect(m - dx, m - dy, w, h)).clone();
  return {to_gray(a), to_gray(b)};
}

// I1 = I0 moved by a rotation of `degrees` about the centre plus a shift; the
// true flow at (x, y) is returned in fx, fy.
struct WarpedPair {
  Gray8 i0, i1;
  cv::Mat fx, fy;
};
inline WarpedPair warped_pair(int w, int h, double degrees, double dx, double dy, std::uint32_t seed) {
  cv::Mat a = texture(w, h, seed);
  cv::Mat rot = cv::getRotationMatrix2D(cv::Point2f(w / 2.0f, h / 2.0f), degrees, 1.0);
  rot.at<double>(0, 2) += dx;
  rot.at<double>(1, 2) += dy;
  cv::Mat b;
  cv::warpAffine(a, b, rot, a.size(), cv::INTER_LINEAR, cv::BORDER_REFLECT_101);
  WarpedPair p{to_gray(a), to_gray(b), cv::Mat(h, w, CV_32F), cv::Mat(h, w, CV_32F)};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const double X = rot.at<double>(0, 0) * x + rot.at<double>(0, 1) * y + rot.at<double>(0, 2);
      const double Y = rot.at<double>(1, 0) * x + rot.at<double>(1, 1) * y + rot.at<double>(1, 2);
      p.fx.at<float>(y, x) = static_cast<float>(X - x);
      p.fy.at<float>(y, x) = static_cast<float>(Y - y);
    }
  return p;
}

}  // namespace k4::color::testing
