// The capture glass's area-averaging reduction against cv::resize INTER_AREA on the same
// 2880 × 1800 BGRX buffer reduced by 6 (480 × 300). The reported time is ours; the counters
// give OpenCV's time and the ratio ours / OpenCV.
#include <benchmark/benchmark.h>
#include <opencv2/imgproc.hpp>

#include <chrono>
#include <random>

#include "capture/capture_glass.h"

namespace {

using Clock = std::chrono::steady_clock;

void BM_GlassReduce2880By6(benchmark::State& state) {
    k4::platform::ScreenImage src{2880, 1800, std::string(std::size_t(2880) * 1800 * 4, '\0')};
    std::mt19937 rng(7);
    for (auto& c : src.bgra) c = char(rng() & 0xff);
    cv::Mat in(1800, 2880, CV_8UC4, src.bgra.data());
    cv::Mat out;
    double ours = 0, theirs = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        auto reduced = k4::glass_reduce(src, 480, 300);
        benchmark::DoNotOptimize(reduced.data());
        auto t1 = Clock::now();
        cv::resize(in, out, cv::Size(480, 300), 0, 0, cv::INTER_AREA);
        benchmark::DoNotOptimize(out.data);
        auto t2 = Clock::now();
        double a = std::chrono::duration<double>(t1 - t0).count(), b = std::chrono::duration<double>(t2 - t1).count();
        ours += a, theirs += b;
        state.SetIterationTime(a);
    }
    const double n = double(state.iterations());
    state.counters["ours_ms"] = 1e3 * ours / n;
    state.counters["opencv_ms"] = 1e3 * theirs / n;
    state.counters["ratio"] = ours / theirs;
}
BENCHMARK(BM_GlassReduce2880By6)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
