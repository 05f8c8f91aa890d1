// The whole color_match and each of its stages against the OpenCV composition
// of the same stages, on the same inputs in the same run. The reported time is
// ours; counters give OpenCV's time and the ratio ours / OpenCV (below 1 means
// we are faster).

#include <chrono>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "color/color_native.h"
#include "filters.h"
#include "hybrid.h"
#include "opencv_composition.h"
#include "pipeline.h"
#include "pipeline_images.h"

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
  ours();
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

// A shifted, colour-offset pair of the benchmark's size, in every form the
// two sides need.
struct Inputs {
  Image3 src, ref;
  std::vector<cv::Mat> cv_src, cv_ref;
  cv::Mat src_rgba, ref_rgba;
  std::string body, meta;
};

const Inputs& inputs(int n) {
  static std::map<int, Inputs> cache;
  auto it = cache.find(n);
  if (it != cache.end()) return it->second;
  Inputs in;
  auto crops = testing::shifted_crops(n, n, 3, -2, 1);
  in.src = std::move(crops.src);
  in.ref = testing::offset(crops.ref, 6.0f);
  const auto a = image3_to_rgba(in.src), b = image3_to_rgba(in.ref);
  in.body.assign(a.begin(), a.end());
  in.body.append(b.begin(), b.end());
  in.meta = "{\"w\":" + std::to_string(n) + ",\"h\":" + std::to_string(n) + "}";
  in.src_rgba = cv::Mat(n, n, CV_8UC4, const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(in.body.data())));
  in.ref_rgba = cv::Mat(n, n, CV_8UC4, const_cast<char*>(in.body.data()) + a.size());
  for (int c = 0; c < 3; ++c) {
    in.cv_src.push_back(testing::to_mat(in.src.channel(c)));
    in.cv_ref.push_back(testing::to_mat(in.ref.channel(c)));
  }
  return cache.emplace(n, std::move(in)).first->second;
}

std::vector<cv::Mat> clone(const std::vector<cv::Mat>& v) {
  std::vector<cv::Mat> o;
  for (const cv::Mat& m : v) o.push_back(m.clone());
  return o;
}

void BM_ColorMatch(benchmark::State& state) {
  const Inputs& in = inputs(static_cast<int>(state.range(0)));
  const nlohmann::json meta = nlohmann::json::parse(in.meta);
  run_pair(
      state, [&] { benchmark::DoNotOptimize(k4::color_native::run_color_job(in.body, meta)); },
      [&] {
        benchmark::DoNotOptimize(bench::cv_color_match(in.src_rgba, in.ref_rgba));
        // As the command does after each job.
        release_cached_samples();
      });
}

void BM_GridCells(benchmark::State& state) {
  const Inputs& in = inputs(static_cast<int>(state.range(0)));
  const Gray8 gs = luma_plane(in.src), gr = luma_plane(in.ref);
  const cv::Mat ms = testing::to_mat(gs), mr = testing::to_mat(gr);
  const GridGeometry g = grid_geometry(gs.width, gs.height);
  run_pair(
      state, [&] { benchmark::DoNotOptimize(match_grid(gs, gr, g)); },
      [&] { benchmark::DoNotOptimize(bench::cv_grid(ms, mr)); });
}

void BM_GridAlign(benchmark::State& state) {
  const Inputs& in = inputs(static_cast<int>(state.range(0)));
  run_pair(
      state,
      [&] {
        Image3 s = in.src;
        std::vector<std::string> notes;
        benchmark::DoNotOptimize(align_to_reference(s, in.ref, notes));
      },
      [&] {
        auto s = clone(in.cv_src);
        bench::cv_align(s, in.cv_ref);
      });
}

void BM_Hybrid(benchmark::State& state) {
  const Inputs& in = inputs(static_cast<int>(state.range(0)));
  run_pair(
      state,
      [&] {
        std::vector<std::string> notes;
        benchmark::DoNotOptimize(match_hybrid(in.src, in.ref, notes));
      },
      [&] { benchmark::DoNotOptimize(bench::cv_hybrid(in.cv_src, in.cv_ref)); });
  state.SetLabel("same stages; OpenCV's greys stay fractional where ours are luma bytes");
}

void BM_Bilateral(benchmark::State& state) {
  const Inputs& in = inputs(static_cast<int>(state.range(0)));
  cv::Mat rgb8, out;
  cv::merge(in.cv_src, rgb8);
  rgb8.convertTo(rgb8, CV_8UC3);
  // Both sides write into an output kept from the previous iteration.
  Image3 ours;
  run_pair(
      state, [&] { bilateral_filter_into(in.src, ours); }, [&] { bench::cv_bilateral(rgb8, out); });
  // Ours also turns its three float planes into bytes and back; OpenCV is handed the bytes.
  state.SetLabel("opencv side excludes the float/byte conversions ours does");
}

void BM_WeightBlur(benchmark::State& state) {
  const Inputs& in = inputs(static_cast<int>(state.range(0)));
  const std::size_t kc = hybrid_sizes(in.src.width, in.src.height).kc;
  cv::Mat out;
  run_pair(
      state, [&] { benchmark::DoNotOptimize(gaussian_blur(in.src.r, kc)); },
      [&] { bench::gauss(in.cv_src[0], out, static_cast<int>(kc)); });
}

void BM_Percentile(benchmark::State& state) {
  const Inputs& in = inputs(static_cast<int>(state.range(0)));
  run_pair(
      state, [&] { benchmark::DoNotOptimize(percentile(in.src.g.samples, 70.0)); },
      [&] { benchmark::DoNotOptimize(bench::cv_percentile(in.cv_src[1], 70.0)); });
  state.SetLabel("OpenCV has no percentile: the reference is std::nth_element on a copy");
}

// Eight jobs of one size handed to the command at once from eight threads, as eight runs in
// flight do, against the same eight one after another in the same run (counters: both times
// and at_once / one_after_another).
void BM_EightJobsAtOnce(benchmark::State& state) {
  const Inputs& in = inputs(static_cast<int>(state.range(0)));
  const nlohmann::json meta = nlohmann::json::parse(in.meta);
  auto job = [&] {
    auto out = k4::color_native::run_color_job(in.body, meta);
    if (!out) std::abort();
    benchmark::DoNotOptimize(out->data());
  };
  job();
  double sum_at_once = 0, sum_serial = 0;
  for (auto _ : state) {
    const double a = seconds([&] {
      std::vector<std::thread> ts;
      for (int i = 0; i < 8; ++i) ts.emplace_back(job);
      for (auto& t : ts) t.join();
    });
    const double b = seconds([&] {
      for (int i = 0; i < 8; ++i) job();
    });
    sum_at_once += a;
    sum_serial += b;
    state.SetIterationTime(a);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["at_once_ms"] = 1e3 * sum_at_once / n;
  state.counters["one_after_another_ms"] = 1e3 * sum_serial / n;
  state.counters["ratio"] = sum_at_once / sum_serial;
}
BENCHMARK(BM_EightJobsAtOnce)->Arg(1536)->Arg(4096)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

#define K4_SIZES ->Arg(1024)->Arg(2048)->Arg(4096)->UseManualTime()->Unit(benchmark::kMillisecond)
BENCHMARK(BM_ColorMatch) K4_SIZES->Iterations(3);
BENCHMARK(BM_GridCells) K4_SIZES->Iterations(5);
BENCHMARK(BM_GridAlign) K4_SIZES->Iterations(3);
BENCHMARK(BM_Hybrid) K4_SIZES->Iterations(3);
BENCHMARK(BM_Bilateral) K4_SIZES->Iterations(3);
BENCHMARK(BM_WeightBlur) K4_SIZES->Iterations(3);
BENCHMARK(BM_Percentile) K4_SIZES->Iterations(5);

}  // namespace
