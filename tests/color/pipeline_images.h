#pragma once
// Colour pairs with a known answer for the alignment, hybrid and pipeline
// tests: a three-channel texture, the same texture shifted, offset in colour
// or with a patch of other content.

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "mat.h"
#include "test_images.h"

namespace k4::color::testing {

// A texture in three channels kept within lo..hi so that colour offsets never clip.
inline Image3 colour_texture(int w, int h, std::uint32_t seed, float lo = 20.0f, float hi = 200.0f) {
  Image3 img(w, h);
  for (int c = 0; c < 3; ++c) {
    const cv::Mat t = texture(w, h, seed * 7 + static_cast<std::uint32_t>(c));
    Plane& p = img.channel(c);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) p.at(x, y) = std::round(lo + (hi - lo) * t.at<std::uint8_t>(y, x) / 255.0f);
  }
  return img;
}

// Fine grain: a patch moved by a pixel or more no longer correlates with
// itself, so a cell either finds the true offset or scores too low to count.
inline Image3 colour_grain(int w, int h, std::uint32_t seed) {
  Image3 img(w, h);
  cv::RNG rng(seed);
  for (int c = 0; c < 3; ++c) {
    cv::Mat t(h, w, CV_8U);
    rng.fill(t, cv::RNG::UNIFORM, 0, 256);
    Plane& p = img.channel(c);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) p.at(x, y) = std::round(20.0f + 180.0f * t.at<std::uint8_t>(y, x) / 255.0f);
  }
  return img;
}

// Two crops of one larger texture with ref(x + dx, y + dy) = src(x, y): real
// content everywhere, also where the shift brings in what lay outside the source.
struct CropPair {
  Image3 src, ref;
};
inline CropPair shifted_crops(int w, int h, int dx, int dy, std::uint32_t seed) {
  const int m = 16;
  const Image3 big = colour_grain(w + 2 * m, h + 2 * m, seed);
  CropPair p{Image3(w, h), Image3(w, h)};
  for (int c = 0; c < 3; ++c)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        p.src.channel(c).at(x, y) = big.channel(c).at(x + m, y + m);
        p.ref.channel(c).at(x, y) = big.channel(c).at(x + m - dx, y + m - dy);
      }
  return p;
}

// out(x, y) = img(x - dx, y - dy): the content moved by (dx, dy), edges replicated.
inline Image3 shifted(const Image3& img, int dx, int dy) {
  Image3 out(img.width, img.height);
  const int w = static_cast<int>(img.width), h = static_cast<int>(img.height);
  for (int c = 0; c < 3; ++c)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        out.channel(c).at(x, y) = img.channel(c).at(std::clamp(x - dx, 0, w - 1), std::clamp(y - dy, 0, h - 1));
  return out;
}

inline Image3 offset(const Image3& img, float v) {
  Image3 out = img;
  for (int c = 0; c < 3; ++c)
    for (float& s : out.channel(c).samples) s += v;
  return out;
}

inline bool same_pixels(const Image3& a, const Image3& b) {
  if (a.width != b.width || a.height != b.height) return false;
  for (int c = 0; c < 3; ++c)
    if (!std::equal(a.channel(c).samples.begin(), a.channel(c).samples.end(), b.channel(c).samples.begin()))
      return false;
  return true;
}

// Mean of (a - b) over all channels inside the rectangle [x0, x1) x [y0, y1).
inline double mean_diff(const Image3& a, const Image3& b, int x0, int y0, int x1, int y1) {
  double s = 0;
  long n = 0;
  for (int c = 0; c < 3; ++c)
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x, ++n) s += a.channel(c).at(x, y) - b.channel(c).at(x, y);
  return s / static_cast<double>(n);
}

inline double mean_abs_diff(const Image3& a, const Image3& b, int x0, int y0, int x1, int y1) {
  double s = 0;
  long n = 0;
  for (int c = 0; c < 3; ++c)
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x, ++n) s += std::fabs(a.channel(c).at(x, y) - b.channel(c).at(x, y));
  return s / static_cast<double>(n);
}

inline double max_abs_diff(const Image3& a, const Image3& b, int x0, int y0, int x1, int y1) {
  double m = 0;
  for (int c = 0; c < 3; ++c)
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x)
        m = std::max(m, static_cast<double>(std::fabs(a.channel(c).at(x, y) - b.channel(c).at(x, y))));
  return m;
}

}  // namespace k4::color::testing
