// Each benchmark runs our stage and OpenCV's counterpart on the same input in
// every iteration. The reported time is ours; counters give OpenCV's time and
// the ratio ours / OpenCV (below 1 means we are faster).

#include <chrono>
#include <functional>

#include <benchmark/benchmark.h>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>
#include <opencv2/ximgproc.hpp>

#include "dis.h"
#include "opencv_composition.h"
#include "guided.h"
#include "remap.h"
#include "resize.h"
#include "test_images.h"

namespace {

using namespace k4::color;
using Clock = std::chrono::steady_clock;

const bench::UseSampleAllocator use_sample_allocator;

double seconds(const std::function<void()>& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void run_pair(benchmark::State& state, const std::function<void()>& ours, const std::function<void()>& theirs) {
  ours();  // warm caches and the thread pool for both
  theirs();
  double sum_ours = 0, sum_theirs = 0;
  for (auto _ : state) {
    const double a = seconds(ours);
    const double b = seconds(theirs);
    sum_ours += a;
    sum_theirs += b;
    state.SetIterationTime(a);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = 1e3 * sum_ours / n;
  state.counters["opencv_ms"] = 1e3 * sum_theirs / n;
  state.counters["ratio"] = sum_ours / sum_theirs;
}

void BM_Dis(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const auto pair = testing::warped_pair(n, n, 1.0, 3.0, -2.0, 1);
  const cv::Mat a = testing::to_mat(pair.i0), b = testing::to_mat(pair.i1);
  DisOpticalFlow ours;
  auto theirs = cv::DISOpticalFlow::create(cv::DISOpticalFlow::PRESET_MEDIUM);
  cv::Mat flow;
  run_pair(
      state, [&] { benchmark::DoNotOptimize(ours.calc(pair.i0, pair.i1)); }, [&] { theirs->calc(a, b, flow); });
}

void BM_GuidedFilter(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const Plane I = testing::to_plane(testing::texture(n, n, 2)), p = testing::to_plane(testing::texture(n, n, 3));
  const cv::Mat Im = testing::to_mat(I), pm = testing::to_mat(p);
  const std::size_t r = guided_radius(n, n);
  cv::Mat q;
  run_pair(
      state, [&] { benchmark::DoNotOptimize(guided_filter(local_variance(I, r), p)); },
      [&] { cv::ximgproc::guidedFilter(Im, pm, q, static_cast<int>(r), kGuidedEps, CV_32F); });
}

void BM_ResizeAreaHalve(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const cv::Mat m = testing::texture(n, n, 4);
  const Gray8 g = testing::to_gray(m);
  cv::Mat out;
  run_pair(
      state, [&] { benchmark::DoNotOptimize(resize_area(g, n / 2, n / 2)); },
      [&] { cv::resize(m, out, cv::Size(n / 2, n / 2), 0, 0, cv::INTER_AREA); });
}

void BM_ResizeAreaOdd(benchmark::State& state) {
  // Pyramid levels of odd size take the fractional-weight path.
  const int n = static_cast<int>(state.range(0)) + 1;
  const cv::Mat m = testing::texture(n, n, 5);
  const Gray8 g = testing::to_gray(m);
  cv::Mat out;
  run_pair(
      state, [&] { benchmark::DoNotOptimize(resize_area(g, n / 2, n / 2)); },
      [&] { cv::resize(m, out, cv::Size(n / 2, n / 2), 0, 0, cv::INTER_AREA); });
}

void BM_ResizeBilinearUp(benchmark::State& state) {
  // Flow fields are carried from the half-size level to full size.
  const int n = static_cast<int>(state.range(0));
  const Plane p = testing::random_plane(n / 2, n / 2, 6);
  const cv::Mat m = testing::to_mat(p);
  cv::Mat out;
  run_pair(
      state, [&] { benchmark::DoNotOptimize(resize_bilinear(p, n, n)); },
      [&] { cv::resize(m, out, cv::Size(n, n), 0, 0, cv::INTER_LINEAR); });
}

void BM_Remap(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const Plane s = testing::to_plane(testing::texture(n, n, 7));
  Plane mx(n, n), my(n, n);
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      mx.at(x, y) = x + 4.0f * std::sin(y * 0.01f) + 0.3f;
      my.at(x, y) = y + 3.0f * std::cos(x * 0.013f) - 0.6f;
    }
  const cv::Mat sm = testing::to_mat(s), mxm = testing::to_mat(mx), mym = testing::to_mat(my);
  cv::Mat out;
  run_pair(
      state, [&] { benchmark::DoNotOptimize(remap_flow(s, mx, my)); },
      [&] { cv::remap(sm, out, mxm, mym, cv::INTER_LINEAR, cv::BORDER_REPLICATE); });
}

#define K4_SIZES ->Arg(1024)->Arg(2048)->Arg(4096)->UseManualTime()->Unit(benchmark::kMillisecond)
BENCHMARK(BM_Dis) K4_SIZES->Iterations(3);
BENCHMARK(BM_GuidedFilter) K4_SIZES->Iterations(5);
BENCHMARK(BM_ResizeAreaHalve) K4_SIZES;
BENCHMARK(BM_ResizeAreaOdd) K4_SIZES;
BENCHMARK(BM_ResizeBilinearUp) K4_SIZES;
BENCHMARK(BM_Remap) K4_SIZES;

}  // namespace
