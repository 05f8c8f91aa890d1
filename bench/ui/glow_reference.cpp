// The glow composed from OpenCV, the reference bench/ui/glow.bench.mjs times the page's glow
// pipeline against on the same seeded picture: the highlight weight plane, three cv::blur
// passes (box 2r+1, edges repeated) of the weight plane and of each weighted channel, then the
// division and the soft-light blend as matrix operations.
//   glow_reference <size> <seed> <runs> <radius %>
// prints "<median ms> <sum of the output's red channel>".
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

// The same generator and picture as the page benchmark's (mulberry32): ramps with noise and a
// sprinkle of bright spots, so the highlight mask is neither empty nor everything.
struct Mulberry32 {
  uint32_t a;
  uint32_t next() {
    a += 0x6D2B79F5u;
    uint32_t t = (a ^ (a >> 15)) * (a | 1u);
    t = (t + (t ^ (t >> 7)) * (t | 61u)) ^ t;
    return t ^ (t >> 14);
  }
};

cv::Mat picture(int n, uint32_t seed) {
  cv::Mat rgba(n, n, CV_8UC4);
  Mulberry32 rng{seed};
  for (int y = 0; y < n; ++y) {
    uint8_t* row = rgba.ptr<uint8_t>(y);
    for (int x = 0; x < n; ++x) {
      const uint32_t u = rng.next();
      const bool spot = (u >> 24) < 8u;
      row[x * 4] = spot ? 250 : static_cast<uint8_t>((x * 200 / n + (u & 31u)) & 255u);
      row[x * 4 + 1] = spot ? 245 : static_cast<uint8_t>((y * 200 / n + ((u >> 5) & 31u)) & 255u);
      row[x * 4 + 2] = spot ? 240 : static_cast<uint8_t>((u >> 10) & 127u);
      row[x * 4 + 3] = 255;
    }
  }
  return rgba;
}

cv::Mat blur3(const cv::Mat& plane, int r) {
  cv::Mat out = plane.clone();
  if (r <= 0) return out;
  const cv::Size k(2 * r + 1, 2 * r + 1);
  for (int pass = 0; pass < 3; ++pass) cv::blur(out, out, k, cv::Point(-1, -1), cv::BORDER_REPLICATE);
  return out;
}

// Threshold 70, strength 45, soft light, highlights copied: the defaults.
cv::Mat glow(const cv::Mat& rgba, double radiusPct) {
  const int n = rgba.cols;
  cv::Mat f;
  rgba.convertTo(f, CV_32FC4, 1.0 / 255.0);
  std::vector<cv::Mat> ch;
  cv::split(f, ch);
  cv::Mat L = 0.2126 * ch[0] + 0.7152 * ch[1] + 0.0722 * ch[2];
  cv::Mat x = (L - 0.7) / 0.1;
  cv::threshold(x, x, 1.0, 1.0, cv::THRESH_TRUNC);
  cv::threshold(x, x, 0.0, 0.0, cv::THRESH_TOZERO);
  cv::Mat w = x.mul(x).mul(3.0 - 2.0 * x);
  w = w.mul(ch[3]);
  const int r = static_cast<int>(std::lround(n * radiusPct / 100.0 / std::sqrt(3.0)));
  const double gain = 0.45;
  cv::Mat bw = blur3(w, r);
  cv::Mat a = cv::min(cv::max(bw * gain, 0.0), 1.0);
  cv::Mat sharp = cv::min(cv::max(w * gain, 0.0), 1.0);
  cv::Mat safe = cv::max(bw, 1e-7);
  std::vector<cv::Mat> out(4);
  for (int c = 0; c < 3; ++c) {
    const cv::Mat& b = ch[c];
    cv::Mat light = blur3(b.mul(w), r) / safe;
    light = cv::min(cv::max(light, 0.0), 1.0);
    light.setTo(0.0, bw <= 1e-7);
    // Soft light: b − (1 − 2l)·b·(1 − b) for l ≤ .5, else b + (2l − 1)·(D − b).
    cv::Mat sq;
    cv::sqrt(b, sq);
    cv::Mat lowD = ((16.0 * b - 12.0).mul(b) + 4.0).mul(b);
    cv::Mat D = sq.clone();
    lowD.copyTo(D, b <= 0.25);
    cv::Mat soft = b + (2.0 * light - 1.0).mul(D - b);
    cv::Mat dark = b - (1.0 - 2.0 * light).mul(b).mul(1.0 - b);
    dark.copyTo(soft, light <= 0.5);
    cv::Mat v = b + (soft - b).mul(a);
    // The sharp copy: blend(v, b) with the base as the light.
    cv::Mat sqv;
    cv::sqrt(cv::max(v, 0.0), sqv);
    cv::Mat lowV = ((16.0 * v - 12.0).mul(v) + 4.0).mul(v);
    cv::Mat Dv = sqv.clone();
    lowV.copyTo(Dv, v <= 0.25);
    cv::Mat s2 = v + (2.0 * b - 1.0).mul(Dv - v);
    cv::Mat d2 = v - (1.0 - 2.0 * b).mul(v).mul(1.0 - v);
    d2.copyTo(s2, b <= 0.5);
    v = v + (s2 - v).mul(sharp);
    out[c] = v;
  }
  out[3] = ch[3];
  cv::Mat merged, bytes;
  cv::merge(out, merged);
  merged.convertTo(bytes, CV_8UC4, 255.0);
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) { std::fprintf(stderr, "usage: glow_reference <size> <seed> <runs> <radius %%>\n"); return 2; }
  const int n = std::atoi(argv[1]);
  const uint32_t seed = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
  const int runs = std::max(1, std::atoi(argv[3]));
  const double radius = std::atof(argv[4]);
  const cv::Mat img = picture(n, seed);
  cv::Mat out = glow(img, radius);
  std::vector<double> times;
  for (int k = 0; k < runs; ++k) {
    const auto t = std::chrono::steady_clock::now();
    out = glow(img, radius);
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count());
  }
  std::sort(times.begin(), times.end());
  std::vector<cv::Mat> ch;
  cv::split(out, ch);
  std::printf("%.3f %.0f\n", times[times.size() / 2], cv::sum(ch[0])[0]);
  return 0;
}
