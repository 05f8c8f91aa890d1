// The image scopes' counts composed from OpenCV: calcHist for R, G, B and luma, 2-D histograms
// of (level, column bin) for the luma waveform and the RGB parade, cvtColor to YCrCb and a 2-D
// calcHist of (Cr, Cb) for the vectorscope; pixels with alpha 0 are left out by the mask, as the
// page's counting skips them.
//   image_scopes_reference <size> <seed> <runs>
// prints "<median ms> <counted pixels> <sum of level × count over the red histogram>"; the last
// two let the page benchmark check that both sides counted the same picture.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace {

// The same generator and picture as the page benchmark's (mulberry32): a horizontal red and a
// vertical green ramp with noise, noisy blue, one pixel in twenty or so transparent.
struct Mulberry32 {
  uint32_t a;
  uint32_t next() {
    a += 0x6D2B79F5u;
    uint32_t t = (a ^ (a >> 15)) * (a | 1u);
    t = (t + (t ^ (t >> 7)) * (t | 61u)) ^ t;
    return t ^ (t >> 14);
  }
};

int clamp255(int v) { return v < 0 ? 0 : v > 255 ? 255 : v; }

cv::Mat picture(int n, uint32_t seed) {
  cv::Mat rgba(n, n, CV_8UC4);
  Mulberry32 rng{seed};
  for (int y = 0; y < n; ++y) {
    uint8_t* row = rgba.ptr<uint8_t>(y);
    for (int x = 0; x < n; ++x) {
      const uint32_t u = rng.next();
      row[x * 4] = static_cast<uint8_t>(clamp255(x * 255 / (n - 1) + static_cast<int>(u & 31u) - 16));
      row[x * 4 + 1] = static_cast<uint8_t>(clamp255(y * 255 / (n - 1) + static_cast<int>((u >> 5) & 31u) - 16));
      row[x * 4 + 2] = static_cast<uint8_t>((u >> 10) & 255u);
      row[x * 4 + 3] = (u >> 24) < 13u ? 0 : 255;
    }
  }
  return rgba;
}

struct Counts {
  cv::Mat r, g, b, luma, wave, paradeR, paradeG, paradeB, vectors;
};

Counts count(const cv::Mat& rgba) {
  const int n = rgba.cols;
  std::vector<cv::Mat> ch;
  cv::split(rgba, ch);
  cv::Mat mask = ch[3] != 0;
  cv::Mat gray, ycrcb, rgb;
  cv::cvtColor(rgba, gray, cv::COLOR_RGBA2GRAY);
  cv::cvtColor(rgba, rgb, cv::COLOR_RGBA2RGB);
  cv::cvtColor(rgb, ycrcb, cv::COLOR_RGB2YCrCb);
  // The column bin of every pixel: one row of bins repeated down the picture.
  cv::Mat binRow(1, n, CV_8U);
  for (int x = 0; x < n; ++x) binRow.at<uint8_t>(0, x) = static_cast<uint8_t>(std::min(255, x * 256 / n));
  cv::Mat bins;
  cv::repeat(binRow, n, 1, bins);

  const int one[] = {256};
  const int two[] = {256, 256};
  const float span[] = {0, 256};
  const float* range1[] = {span};
  const float* range2[] = {span, span};
  const int c0[] = {0};
  const int c01[] = {0, 1};
  const int c12[] = {1, 2};
  Counts out;
  cv::calcHist(&ch[0], 1, c0, mask, out.r, 1, one, range1);
  cv::calcHist(&ch[1], 1, c0, mask, out.g, 1, one, range1);
  cv::calcHist(&ch[2], 1, c0, mask, out.b, 1, one, range1);
  cv::calcHist(&gray, 1, c0, mask, out.luma, 1, one, range1);
  const cv::Mat waveIn[] = {gray, bins};
  cv::calcHist(waveIn, 2, c01, mask, out.wave, 2, two, range2);
  const cv::Mat rIn[] = {ch[0], bins}, gIn[] = {ch[1], bins}, bIn[] = {ch[2], bins};
  cv::calcHist(rIn, 2, c01, mask, out.paradeR, 2, two, range2);
  cv::calcHist(gIn, 2, c01, mask, out.paradeG, 2, two, range2);
  cv::calcHist(bIn, 2, c01, mask, out.paradeB, 2, two, range2);
  cv::calcHist(&ycrcb, 1, c12, mask, out.vectors, 2, two, range2);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: image_scopes_reference <size> <seed> <runs>\n");
    return 2;
  }
  const int n = std::atoi(argv[1]);
  const uint32_t seed = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
  const int runs = std::max(1, std::atoi(argv[3]));
  if (n < 2) return 2;
  const cv::Mat rgba = picture(n, seed);
  count(rgba);  // warm-up: the first call pays for OpenCV's own start
  std::vector<double> ms;
  Counts last;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    last = count(rgba);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  double pixels = 0, weighted = 0;
  for (int i = 0; i < 256; ++i) {
    const double c = last.r.at<float>(i);
    pixels += c;
    weighted += c * i;
  }
  std::printf("%.2f %.0f %.0f\n", ms[ms.size() / 2], pixels, weighted);
  return 0;
}
