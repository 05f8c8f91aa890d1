// Every stage of the colour library against its OpenCV counterpart at 1024², 2048² and 4096²,
// the whole color_match against OpenCV's composition, eight 4096² jobs at once against the same
// eight one after another, and the resident peak of one 4096² job (five times) and of the
// eight, in the pixel form and in the image-file form the page's runs send; the last two each
// in a process of its own, so the high-water mark is the jobs' own and the heap the stages
// leave behind weighs on neither way of running the eight.
//
// Each pair runs alternately, ours then OpenCV's, many times; a ratio is median over median.
// Last line: {"worst_stage_over_opencv", "worst_stage", "inflight8_over_serial",
// "peak_over_body_4096", "peak_files_over_body_4096", ...}.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>
#include <opencv2/ximgproc.hpp>

#include "color/color_native.h"
#include "dis.h"
#include "filters.h"
#include "guided.h"
#include "hybrid.h"
#include "opencv_composition.h"
#include "pipeline.h"
#include "pipeline_images.h"
#include "platform/png_codec.h"
#include "remap.h"
#include "resize.h"
#include "template.h"
#include "test_images.h"

namespace {

using namespace k4::color;
using Clock = std::chrono::steady_clock;

const bench::UseSampleAllocator use_sample_allocator;

double ms_of(const std::function<void()>& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

struct Stats {
  double min = 0, median = 0, max = 0;
};
Stats stats_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

struct PairResult {
  Stats ours, theirs;
  double ratio = 0;
};

// Alternates the two until `reps` pairs or `budget_ms` (at least 3 pairs).
PairResult run_pair(const std::function<void()>& ours, const std::function<void()>& theirs, int reps,
                    double budget_ms) {
  ours();
  theirs();
  std::vector<double> a, b;
  const auto start = Clock::now();
  for (int i = 0; i < reps; ++i) {
    a.push_back(ms_of(ours));
    b.push_back(ms_of(theirs));
    if (i >= 2 && std::chrono::duration<double, std::milli>(Clock::now() - start).count() > budget_ms) break;
  }
  PairResult r{stats_of(a), stats_of(b), 0};
  r.ratio = r.ours.median / r.theirs.median;
  return r;
}

struct Inputs {
  Image3 src, ref;
  std::vector<cv::Mat> cv_src, cv_ref;
  cv::Mat src_rgba, ref_rgba;
  std::string body;
  nlohmann::json meta;
};

Inputs make_inputs(int n) {
  Inputs in;
  auto crops = testing::shifted_crops(n, n, 3, -2, 1);
  in.src = std::move(crops.src);
  in.ref = testing::offset(crops.ref, 6.0f);
  const auto a = image3_to_rgba(in.src), b = image3_to_rgba(in.ref);
  in.body.assign(a.begin(), a.end());
  in.body.append(b.begin(), b.end());
  // Parsed from text as the header arrives: sizes are unsigned JSON integers.
  in.meta = nlohmann::json::parse("{\"w\":" + std::to_string(n) + ",\"h\":" + std::to_string(n) + "}");
  in.src_rgba = cv::Mat(n, n, CV_8UC4, in.body.data());
  in.ref_rgba = cv::Mat(n, n, CV_8UC4, in.body.data() + a.size());
  for (int c = 0; c < 3; ++c) {
    in.cv_src.push_back(testing::to_mat(in.src.channel(c)));
    in.cv_ref.push_back(testing::to_mat(in.ref.channel(c)));
  }
  return in;
}

// This process's own resident high-water mark (VmHWM belongs to its address space, so unlike
// ru_maxrss it does not carry the parent's mark across the exec).
double max_rss_mib() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  double kib = 0;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "VmHWM: %lf kB", &kib) == 1) break;
  std::fclose(f);
  return kib / 1024.0;
}

// The pair every peak is measured on: a smooth texture as the source, the reference moved by
// (+3, -2) and brightened by 6; channel c of pixel (x, y) of image i (0 source, 1 reference).
std::uint8_t peak_sample(int i, int x, int y, int c) {
  auto tex = [](int u, int v) {
    return static_cast<std::uint8_t>(120 + 50 * std::sin(u * 0.05) * std::cos(v * 0.031) +
                                     30 * std::sin((u + 2 * v) * 0.21));
  };
  const std::uint8_t v = i == 0 ? tex(x, y) : static_cast<std::uint8_t>(tex(x - 3, y + 2) + 6);
  return static_cast<std::uint8_t>(v + 10 * c);
}

// Runs `jobs` at once and prints the resident high-water mark before and after and `body`, in
// MiB.
int peak_of(int jobs, double body_mib, const std::function<bool()>& job) {
  const double before = max_rss_mib();
  std::vector<std::thread> ts;
  std::atomic<bool> ok = true;
  for (int i = 0; i < jobs; ++i)
    ts.emplace_back([&] {
      if (!job()) ok = false;
    });
  for (auto& t : ts) t.join();
  std::printf("%.1f %.1f %.1f\n", before, max_rss_mib(), body_mib);
  return ok ? 0 : 1;
}

// Child mode: `jobs` 4096² jobs at once (1: one job), the body built straight into place first.
int peak_child(int jobs) {
  const int n = 4096;
  const std::size_t img = static_cast<std::size_t>(n) * n * 4;
  std::string body(2 * img, '\0');
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x)
      for (int c = 0; c < 3; ++c) {
        body[(static_cast<std::size_t>(y) * n + x) * 4 + c] = static_cast<char>(peak_sample(0, x, y, c));
        body[img + (static_cast<std::size_t>(y) * n + x) * 4 + c] = static_cast<char>(peak_sample(1, x, y, c));
      }
  const nlohmann::json meta = nlohmann::json::parse("{\"w\":4096,\"h\":4096}");
  return peak_of(jobs, static_cast<double>(body.size()) / (1 << 20),
                 [&] { return k4::color_native::run_color_job(body, meta).has_value(); });
}

// Child mode: the same pair in the image-file form the page sends (the service's answer and the
// capture as PNG files, RGB); its figure is over the two images as RGBA, the raw form's body.
int peak_files_child(int jobs) {
  const int n = 4096;
  std::string body;
  std::size_t answer_bytes = 0;
  for (int i = 0; i < 2; ++i) {
    std::string rgb(static_cast<std::size_t>(n) * n * 3, '\0');
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x)
        for (int c = 0; c < 3; ++c)
          rgb[(static_cast<std::size_t>(y) * n + x) * 3 + c] = static_cast<char>(peak_sample(i, x, y, c));
    auto png = k4::platform::png_encode(rgb, n, n, 3);
    if (!png) return 2;
    body += *png;
    if (i == 0) answer_bytes = png->size();
  }
  const nlohmann::json meta = {{"form", "png"}, {"resultBytes", answer_bytes}};
  return peak_of(jobs, 2.0 * n * n * 4 / (1 << 20),
                 [&] { return k4::color_native::run_color_png_job(body, meta).has_value(); });
}

struct Peak {
  double before = 0, peak = 0, body = 0;
};
// Runs this program again with one argument and returns what it printed.
std::string run_child(const char* self, const std::string& arg) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::execl(self, self, arg.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  char buf[256] = {};
  std::string out;
  ssize_t k;
  while ((k = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(k));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

Peak run_peak_child(const char* self, int jobs, const char* mode = "--peak=") {
  const std::string out = run_child(self, mode + std::to_string(jobs));
  Peak p;
  std::sscanf(out.c_str(), "%lf %lf %lf", &p.before, &p.peak, &p.body);
  return p;
}

// One job's peak in five processes of its own (min/median/max; the median is the figure), the
// eight jobs' in one; printed, and their figures added to `out`.
void measure_peaks(const char* self, nlohmann::json& out) {
  std::vector<double> ones;
  Peak one;
  for (int i = 0; i < 5; ++i) {
    const Peak p = run_peak_child(self, 1);
    ones.push_back(p.peak);
    one.before = p.before;
    one.body = p.body;
  }
  const Stats s = stats_of(ones);
  one.peak = s.median;
  const Peak eight = run_peak_child(self, 8);
  std::printf("resident peak (MiB, body %.0f): one job %.0f / %.0f / %.0f over 5 runs (before %.0f), eight at once %.0f"
              " (before %.0f)\n",
              one.body, s.min, s.median, s.max, one.before, eight.peak, eight.before);
  out["peak_one_job_mib"] = one.peak;
  out["peak_one_job_mib_min_max"] = {s.min, s.max};
  out["peak_eight_jobs_mib"] = eight.peak;
  out["peak_over_body_4096"] = one.body > 0 ? one.peak / one.body : 0;
  out["peak8_over_peak1"] = one.peak > 0 ? eight.peak / one.peak : 0;

  // The image-file form, the one the page's runs send: the same, over the two images as RGBA.
  std::vector<double> files;
  Peak file;
  for (int i = 0; i < 5; ++i) {
    const Peak p = run_peak_child(self, 1, "--peak-files=");
    files.push_back(p.peak);
    file.before = p.before;
    file.body = p.body;
  }
  const Stats f = stats_of(files);
  const Peak files8 = run_peak_child(self, 8, "--peak-files=");
  std::printf("image-file form (MiB, images %.0f): one job %.0f / %.0f / %.0f over 5 runs (before %.0f), eight at once"
              " %.0f (before %.0f)\n",
              file.body, f.min, f.median, f.max, file.before, files8.peak, files8.before);
  out["peak_files_one_job_mib"] = f.median;
  out["peak_files_eight_jobs_mib"] = files8.peak;
  out["peak_files_over_body_4096"] = file.body > 0 ? f.median / file.body : 0;
  out["peak_files8_over_peak1"] = f.median > 0 ? files8.peak / f.median : 0;
}

// Child mode: eight jobs of side² at once against the same eight in turn; prints the times and
// then {"inflight8_over_serial"}.
int inflight_child(int inflight_side) {
  // Eight jobs handed over at once, as eight runs in flight do, against the same eight in turn;
  // three rounds of each, alternating, so that the median is one of them and not the slower.
  const Inputs in = make_inputs(inflight_side);
  auto job = [&] {
    auto reply = k4::color_native::run_color_job(in.body, in.meta);
    if (!reply) std::abort();
  };
  job();
  std::vector<double> at_once, serial;
  for (int round = 0; round < 3; ++round) {
    at_once.push_back(ms_of([&] {
      std::vector<std::thread> ts;
      for (int i = 0; i < 8; ++i) ts.emplace_back(job);
      for (auto& t : ts) t.join();
    }));
    serial.push_back(ms_of([&] {
      for (int i = 0; i < 8; ++i) job();
    }));
  }
  const Stats a = stats_of(at_once), s = stats_of(serial);
  std::printf("eight %d² jobs: at once %.0f / %.0f / %.0f ms, one after another %.0f / %.0f / %.0f ms\n",
              inflight_side, a.min, a.median, a.max, s.min, s.median, s.max);
  std::printf("%s\n", nlohmann::json{{"inflight8_over_serial", a.median / s.median}}.dump().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strncmp(argv[1], "--peak=", 7) == 0) return peak_child(std::atoi(argv[1] + 7));
  if (argc == 2 && std::strncmp(argv[1], "--peak-files=", 13) == 0) return peak_files_child(std::atoi(argv[1] + 13));
  // "--inflight-only=1024" times the eight jobs alone, at that size.
  const bool inflight_only = argc > 1 && std::strncmp(argv[1], "--inflight-only=", 16) == 0;
  if (inflight_only) return inflight_child(std::atoi(argv[1] + 16));
  const bool quick = argc > 1 && std::strncmp(argv[1], "--stages-only", 13) == 0;
  // "--stages-only=guided_filter" runs that one stage alone, for work on it.
  const std::string only = quick && argv[1][13] == '=' ? std::string(argv[1] + 14) : std::string();
  if (argc > 1 && std::strcmp(argv[1], "--peaks-only") == 0) {
    nlohmann::json out;
    measure_peaks(argv[0], out);
    std::printf("%s\n", out.dump().c_str());
    return 0;
  }

  struct Row {
    std::string stage;
    int size;
    PairResult r;
  };
  std::vector<Row> rows;
  for (int n : {1024, 2048, 4096}) {
    const Inputs in = make_inputs(n);
    const int reps = n == 4096 ? 7 : n == 2048 ? 15 : 41;
    const double budget = n == 4096 ? 20000 : 8000;
    auto add = [&](const std::string& stage, const std::function<void()>& ours, const std::function<void()>& theirs,
                   int stage_reps = 0) {
      if (!only.empty() && stage != only) return;
      rows.push_back({stage, n, run_pair(ours, theirs, stage_reps ? stage_reps : reps, budget)});
      const auto& r = rows.back();
      std::fprintf(stderr, "%-14s %5d  ours %8.2f ms  opencv %8.2f ms  ratio %.3f\n", stage.c_str(), n, r.r.ours.median,
                   r.r.theirs.median, r.r.ratio);
    };
    {
      const Plane I = testing::to_plane(testing::texture(n, n, 2)), p = testing::to_plane(testing::texture(n, n, 3));
      const cv::Mat Im = testing::to_mat(I), pm = testing::to_mat(p);
      const std::size_t r = guided_radius(n, n);
      cv::Mat q;
      // Both sides make the guide's statistics and filter one input with them.
      add("guided_filter", [&] { (void)guided_filter(I, p, r); },
          [&] { cv::ximgproc::guidedFilter(Im, pm, q, static_cast<int>(r), kGuidedEps, CV_32F); });
    }
    {
      const Gray8 gs = luma_plane(in.src), gr = luma_plane(in.ref);
      const cv::Mat ms = testing::to_mat(gs), mr = testing::to_mat(gr);
      const GridGeometry g = grid_geometry(gs.width, gs.height);
      add("grid_cells", [&] { (void)match_grid(gs, gr, g); }, [&] { (void)bench::cv_grid(ms, mr); });
    }
    {
      const std::size_t kc = hybrid_sizes(in.src.width, in.src.height).kc;
      cv::Mat out;
      add("weight_blur", [&] { (void)gaussian_blur(in.src.r, kc); },
          [&] { bench::gauss(in.cv_src[0], out, static_cast<int>(kc)); });
    }
    {
      const auto pair = testing::warped_pair(n, n, 1.0, 3.0, -2.0, 1);
      const cv::Mat a = testing::to_mat(pair.i0), b = testing::to_mat(pair.i1);
      DisOpticalFlow ours;
      auto theirs = cv::DISOpticalFlow::create(cv::DISOpticalFlow::PRESET_MEDIUM);
      cv::Mat flow;
      add("dis_flow", [&] { (void)ours.calc(pair.i0, pair.i1); }, [&] { theirs->calc(a, b, flow); },
          n == 4096 ? 3 : 0);
    }
    {
      cv::Mat rgb8, out;
      cv::merge(in.cv_src, rgb8);
      rgb8.convertTo(rgb8, CV_8UC3);
      Image3 ours;
      add("bilateral", [&] { bilateral_filter_into(in.src, ours); }, [&] { bench::cv_bilateral(rgb8, out); });
    }
    {
      const Gray8 g = luma_plane(in.src);
      const cv::Mat m = testing::to_mat(g);
      cv::Mat out;
      add("resize_area", [&] { (void)resize_area(g, n / 2, n / 2); },
          [&] { cv::resize(m, out, cv::Size(n / 2, n / 2), 0, 0, cv::INTER_AREA); });
    }
    {
      Plane mx(n, n), my(n, n);
      for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
          mx.at(x, y) = x + 4.0f * std::sin(y * 0.01f) + 0.3f;
          my.at(x, y) = y + 3.0f * std::cos(x * 0.013f) - 0.6f;
        }
      const cv::Mat sm = in.cv_src[0], mxm = testing::to_mat(mx), mym = testing::to_mat(my);
      cv::Mat out;
      add("remap", [&] { (void)remap_flow(in.src.r, mx, my); },
          [&] { cv::remap(sm, out, mxm, mym, cv::INTER_LINEAR, cv::BORDER_REPLICATE); });
    }
    add("color_match", [&] { (void)k4::color_native::run_color_job(in.body, in.meta); },
        [&] {
          (void)bench::cv_color_match(in.src_rgba, in.ref_rgba);
          release_cached_samples();
        },
        n == 4096 ? 3 : 5);
  }

  std::printf("%-14s %6s %28s %28s %7s\n", "stage", "size", "ours ms min/median/max", "opencv ms min/median/max",
              "ratio");
  std::string worst;
  double worst_ratio = 0;
  for (const auto& r : rows) {
    std::printf("%-14s %6d %8.2f %8.2f %9.2f %8.2f %8.2f %9.2f %7.3f\n", r.stage.c_str(), r.size, r.r.ours.min,
                r.r.ours.median, r.r.ours.max, r.r.theirs.min, r.r.theirs.median, r.r.theirs.max, r.r.ratio);
    if (r.stage != "color_match" && r.r.ratio > worst_ratio) {
      worst_ratio = r.r.ratio;
      worst = r.stage + "/" + std::to_string(r.size);
    }
  }
  nlohmann::json out;
  out["worst_stage_over_opencv"] = worst_ratio;
  out["worst_stage"] = worst;
  for (const auto& r : rows)
    if (r.stage == "color_match") out["color_match_over_opencv_" + std::to_string(r.size)] = r.r.ratio;

  if (!quick) {
    // In a process of its own, like the peaks: what the stages above left in the heap and the
    // page cache would otherwise weigh on one way of running the eight and not the other.
    const std::string child = run_child(argv[0], "--inflight-only=4096");
    const std::size_t last = child.find_last_of('\n', child.size() >= 2 ? child.size() - 2 : 0);
    const std::string head = last == std::string::npos ? std::string() : child.substr(0, last + 1);
    const std::string tail = last == std::string::npos ? child : child.substr(last + 1);
    std::printf("\n%s", head.c_str());
    const auto parsed = nlohmann::json::parse(tail, nullptr, false);
    out["inflight8_over_serial"] =
        parsed.is_object() && parsed.contains("inflight8_over_serial") ? parsed["inflight8_over_serial"] : nlohmann::json();
  }
  if (!quick) measure_peaks(argv[0], out);
  std::printf("%s\n", out.dump().c_str());
  return 0;
}
