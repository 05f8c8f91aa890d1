// The retouch-trace detectors' heavy steps composed from OpenCV, for
// bench/ui/trace-detectors.bench.mjs: the 5-tap smoothing as sepFilter2D, the 3-pixel step
// differences with their 41-position box mean (boxFilter) on both axes, the diagonal
// high-passes at 1, 2 and 4 pixels as filter2D, and per-cell means of their magnitudes.
//   trace_detectors_reference <width> <height> <seed> <runs>
// prints "<median ms> <cells>".
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace {

struct Mulberry32 {
  uint32_t a;
  uint32_t next() {
    a += 0x6D2B79F5u;
    uint32_t t = (a ^ (a >> 15)) * (a | 1u);
    t = (t + (t ^ (t >> 7)) * (t | 61u)) ^ t;
    return t ^ (t >> 14);
  }
};

// The same picture as the page benchmark's: shading and grain with a smoothed, shifted square.
cv::Mat picture(int w, int h, uint32_t seed) {
  cv::Mat img(h, w, CV_8UC3);
  Mulberry32 rng{seed};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int g = static_cast<int>(rng.next() % 25) - 12;
      const bool in = x >= w / 4 && x < w / 2 && y >= h / 4 && y < h / 2;
      const int base = 90 + (x * 37 / w) + (y * 23 / h);
      const int v = base + (in ? g / 4 + 14 : g);
      cv::Vec3b& p = img.at<cv::Vec3b>(y, x);
      p[0] = cv::saturate_cast<uint8_t>(v); p[1] = cv::saturate_cast<uint8_t>(v - 8); p[2] = cv::saturate_cast<uint8_t>(v - (in ? 28 : 14));
    }
  return img;
}

int run(const cv::Mat& img) {
  cv::Mat f;
  img.convertTo(f, CV_32F);
  const cv::Matx<float, 5, 1> k(0.0545f, 0.2442f, 0.4026f, 0.2442f, 0.0545f);
  cv::Mat sm;
  cv::sepFilter2D(f, sm, CV_32F, k, k, cv::Point(-1, -1), 0, cv::BORDER_REPLICATE);
  for (int axis = 0; axis < 2; ++axis) {
    cv::Mat step;
    if (axis == 0) step = sm.colRange(3, sm.cols) - sm.colRange(0, sm.cols - 3);
    else step = sm.rowRange(3, sm.rows) - sm.rowRange(0, sm.rows - 3);
    cv::Mat mean;
    cv::boxFilter(step, mean, -1, axis == 0 ? cv::Size(41, 1) : cv::Size(1, 41), cv::Point(-1, -1), true, cv::BORDER_REPLICATE);
    cv::Mat res = step - mean;
    cv::Mat sums;
    cv::reduce(res, sums, axis == 0 ? 0 : 1, cv::REDUCE_SUM);
  }
  cv::Mat lum;
  cv::transform(f, lum, cv::Matx13f(0.0722f, 0.7152f, 0.2126f));
  int cells = 0;
  for (int d : {1, 2, 4}) {
    cv::Mat kd = cv::Mat::zeros(d + 1, d + 1, CV_32F);
    kd.at<float>(0, 0) = 0.5f; kd.at<float>(0, d) = -0.5f; kd.at<float>(d, 0) = -0.5f; kd.at<float>(d, d) = 0.5f;
    cv::Mat q;
    cv::filter2D(lum, q, CV_32F, kd, cv::Point(0, 0), 0, cv::BORDER_REPLICATE);
    q = cv::abs(q);
    cv::Mat per;
    cv::resize(q, per, cv::Size((q.cols + 15) / 16, (q.rows + 15) / 16), 0, 0, cv::INTER_AREA);
    cells = per.rows * per.cols;
  }
  return cells;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) { std::fprintf(stderr, "usage: trace_detectors_reference width height seed runs\n"); return 2; }
  const int w = std::atoi(argv[1]), h = std::atoi(argv[2]), runs = std::max(1, std::atoi(argv[4]));
  const cv::Mat img = picture(w, h, static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)));
  std::vector<double> times;
  int cells = 0;
  for (int k = 0; k <= runs; ++k) {
    const auto start = std::chrono::steady_clock::now();
    cells = run(img);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (k) times.push_back(ms);
  }
  std::sort(times.begin(), times.end());
  std::printf("%.3f %d\n", times[times.size() / 2], cells);
  return 0;
}
