// Peak memory of one color_match of a 4096x4096 pair, in a process that runs
// nothing else, so the high-water mark is the command's own (the body alone is
// 128 MiB). Counters: resident high-water mark before and after, in MiB.

#include <sys/resource.h>

#include <cmath>

#include <benchmark/benchmark.h>

#include "color/color_native.h"
#include "mat.h"

namespace {

double max_rss_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

void BM_ColorMatchPeak4096(benchmark::State& state) {
  const int n = 4096;
  // Built straight into the body so that nothing else raises the mark first:
  // a smooth texture as the source, the reference moved by (+3, -2) and
  // brightened by 6.
  const std::size_t img = static_cast<std::size_t>(n) * n * 4;
  std::string body(2 * img, '\0');
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      auto tex = [](int u, int v) {
        return static_cast<std::uint8_t>(120 + 50 * std::sin(u * 0.05) * std::cos(v * 0.031) + 30 * std::sin((u + 2 * v) * 0.21));
      };
      const std::uint8_t s = tex(x, y), r = static_cast<std::uint8_t>(tex(x - 3, y + 2) + 6);
      for (int c = 0; c < 3; ++c) {
        body[(static_cast<std::size_t>(y) * n + x) * 4 + c] = static_cast<char>(s + 10 * c);
        body[img + (static_cast<std::size_t>(y) * n + x) * 4 + c] = static_cast<char>(r + 10 * c);
      }
    }
  // Parsed from text as the header arrives: sizes are unsigned JSON integers.
  const nlohmann::json meta = nlohmann::json::parse("{\"w\":4096,\"h\":4096}");
  const double before = max_rss_mib();
  bool ok = false;
  for (auto _ : state) {
    auto reply = k4::color_native::run_color_job(body, meta);
    ok = reply.has_value();
    benchmark::DoNotOptimize(reply);
  }
  if (!ok) state.SkipWithError("color_match failed");
  state.counters["body_mib"] = static_cast<double>(body.size()) / (1 << 20);
  state.counters["rss_before_mib"] = before;
  state.counters["rss_peak_mib"] = max_rss_mib();
}
BENCHMARK(BM_ColorMatchPeak4096)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
