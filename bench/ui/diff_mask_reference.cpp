// The difference mask composed from OpenCV, for bench/ui/diff-mask.bench.mjs: absdiff and the
// channel mean, the Otsu threshold, connectedComponentsWithStats for the speckle removal, the
// outward growth as masked 3 × 3 dilations, distanceTransform for keep-connected and the
// outward blur, GaussianBlur and an elliptic morphologyEx open for the smoothing.
//   diff_mask_reference <size> <seed> <runs> <smooth> <feather> <keep>
// prints "<median ms> <threshold> <selected pixels>".
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace {

// Builds one synthetic picture pair from the seed and times turning their difference into a soft
// selection mask. The pair stays fixed, so the rounds all do the same work. Within a round the
// selection is carried as bytes of 0 or 1, which lets stages combine masks with bitwise operators,
// and becomes 0 to 255 coverage only in the last step.
struct Mulberry32 {
  uint32_t a;
  uint32_t next() {
    a += 0x6D2B79F5u;
    uint32_t t = (a ^ (a >> 15)) * (a | 1u);
    t = (t + (t ^ (t >> 7)) * (t | 61u)) ^ t;
    return t ^ (t >> 14);
  }
};

// The same pair as the page benchmark's: a noisy texture, and the same with a bright disc.
void pair(int n, uint32_t seed, cv::Mat& a, cv::Mat& b) {
  a.create(n, n, CV_8UC3);
  Mulberry32 rng{seed};
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      // One draw per pixel, in row order, feeds all three channels from separate groups of four
      // bits; another loop order would change the picture for a given seed.
      const uint32_t u = rng.next();
      cv::Vec3b& p = a.at<cv::Vec3b>(y, x);
      // The largest sum is 60 + 6 · 20 + 15 = 195, so the byte never wraps and the disc at 235
      // stays brighter.
      p[0] = static_cast<uint8_t>(60 + ((x / 8 + y / 8) % 7) * 20 + (u & 15));
      p[1] = static_cast<uint8_t>(50 + ((x / 16) % 5) * 30 + ((u >> 4) & 15));
      p[2] = static_cast<uint8_t>(70 + ((y / 16) % 5) * 25 + ((u >> 8) & 15));
    }
  // A deep copy: plain assignment would share the pixels and put the disc in both pictures.
  b = a.clone();
  cv::circle(b, {n / 2, n / 2}, n / 6, cv::Scalar(235, 235, 235), cv::FILLED, cv::LINE_8);
}

int run(const cv::Mat& a, const cv::Mat& b, int smooth, int feather, int keep, cv::Mat& out) {
  const int n = a.cols;
  cv::Mat diff, d;
  cv::absdiff(a, b, diff);
  cv::transform(diff, d, cv::Matx13f(1.f / 3, 1.f / 3, 1.f / 3));
  cv::Mat du;
  d.convertTo(du, CV_8U);
  cv::Mat m0;
  // This call is made for the level Otsu returns. With the floor of 1 and the strict comparison
  // below, a mean difference of 1 is never selected.
  const double t = std::max(1.0, cv::threshold(du, m0, 0, 1, cv::THRESH_BINARY | cv::THRESH_OTSU));
  cv::threshold(du, m0, t, 1, cv::THRESH_BINARY);
  cv::Mat labels, stats, cent;
  const int cnt = cv::connectedComponentsWithStats(m0, labels, stats, cent, 8, CV_32S);
  // The smallest kept area lies 0.33 of the way, on a log scale, from 4 pixels to the larger of
  // 400 and 1% of the picture: 18 for n = 200, 53 for n = 1000.
  const double hi = std::log10(std::max(400.0, n * n * 0.01)), lo = std::log10(4.0);
  const int minPx = static_cast<int>(std::lround(std::pow(10, lo + (hi - lo) * 0.33)));
  cv::Mat keepLut(1, cnt, CV_8U, cv::Scalar(0));
  for (int c = 1; c < cnt; ++c) keepLut.at<uint8_t>(c) = stats.at<int>(c, cv::CC_STAT_AREA) >= minPx ? 1 : 0;
  cv::Mat m1(n, n, CV_8U);
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) m1.at<uint8_t>(y, x) = keepLut.at<uint8_t>(labels.at<int>(y, x));
  cv::Mat allow = (d > t * 0.5) / 255;
  cv::Mat grown = m1.clone();
  const int steps = std::max(4, static_cast<int>(std::lround(n / 100.0)));
  // Masking after every step stops the growth at gaps; masking once at the end would let it jump
  // across them.
  for (int s = 0; s < steps; ++s) { cv::dilate(grown, grown, cv::Mat()); grown &= allow; }
  cv::Mat mask = grown;
  if (keep > 0) {
    cv::Mat inv = 1 - mask, dist;
    cv::distanceTransform(inv, dist, cv::DIST_L2, 3);
    mask = (dist <= n / 100.0) / 255 & mask;
  }
  if (smooth > 0) {
    const double sigma = smooth / 100.0 * std::max(4.0, n / 170.0);
    cv::Mat f, blurred;
    mask.convertTo(f, CV_32F);
    cv::GaussianBlur(f, blurred, cv::Size(), sigma, sigma, cv::BORDER_REFLECT_101);
    cv::Mat opened;
    const int r = std::max(1, static_cast<int>(std::lround(sigma)));
    cv::morphologyEx(mask, opened, cv::MORPH_OPEN, cv::getStructuringElement(cv::MORPH_ELLIPSE, {2 * r + 1, 2 * r + 1}));
    // The majority vote rounds the outline but can erase thin strokes; those are what the opening
    // removes, so the difference puts them back.
    mask = ((blurred > 0.5) / 255) | (mask - opened);
  }
  if (feather > 0) {
    const double sigma = feather / 100.0 * std::max(4.0, n / 100.0);
    // distanceTransform measures to the nearest zero, so the inversion makes q the distance
    // outward from the selection.
    cv::Mat inv = 1 - mask, q;
    cv::distanceTransform(inv, q, cv::DIST_L2, 5);
    cv::Mat e;
    cv::exp(q.mul(q) * (-0.5 / (sigma * sigma)), e);
    e.setTo(0, q > 3.6 * sigma);
    e.setTo(1, mask);
    e.convertTo(out, CV_8U, 255, 0.5);
  } else {
    cv::Mat f, g;
    mask.convertTo(f, CV_32F);
    cv::GaussianBlur(f, g, {3, 3}, 0.7, 0.7, cv::BORDER_REFLECT_101);
    g.convertTo(out, CV_8U, 255, 0.5);
  }
  return static_cast<int>(t);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) { std::fprintf(stderr, "usage: diff_mask_reference size seed runs smooth feather keep\n"); return 2; }
  const int n = std::atoi(argv[1]), runs = std::max(1, std::atoi(argv[3]));
  const int smooth = std::atoi(argv[4]), feather = std::atoi(argv[5]), keep = std::atoi(argv[6]);
  cv::Mat a, b, out;
  pair(n, static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)), a, b);
  std::vector<double> times;
  int t = 0;
  // Round 0 warms up and is not recorded.
  for (int k = 0; k <= runs; ++k) {
    const auto start = std::chrono::steady_clock::now();
    t = run(a, b, smooth, feather, keep, out);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (k) times.push_back(ms);
  }
  std::sort(times.begin(), times.end());
  std::printf("%.3f %d %d\n", times[times.size() / 2], t, cv::countNonZero(out > 127));
  return 0;
}
