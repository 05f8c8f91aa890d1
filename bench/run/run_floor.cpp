// The pixel work of one whole run done the fastest way this machine has, on the run's own
// images: the plug-in's capture as it sent it (raw 8-bit pixels) and the image service's
// answer as it sent it (a PNG). bench/run/whole-run.bench.mjs makes both from the scene it
// runs, starts this program and reads its one JSON line. The parts:
//   the service's PNG decoded (libspng, through the platform's codec layer),
//   the capture encoded as the PNG the service's protocol takes (igzip level 1, filter Up),
//   the run's own colour job: the meta the page sends for global colour with mesh alignment,
//   the matched result encoded as the PNG handed back to Photoshop.
// Each figure is the best of five, so a neighbour's burst does not count.
//   build/bench/run/run_floor CAPTURE.raw WIDTH HEIGHT CHANNELS RESULT.png
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "color/color_native.h"
#include "mat.h"
#include "platform/png_codec.h"

namespace {

double best_ms(const std::function<void()>& f) {
  double best = 1e300;
  for (int i = 0; i < 5; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

std::string slurp(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string to_rgba(const std::string& px, std::size_t pixels, unsigned channels) {
  if (channels == 4) return px;
  std::string out(pixels * 4, '\xff');
  for (std::size_t i = 0; i < pixels; ++i)
    for (unsigned c = 0; c < 3; ++c) out[i * 4 + c] = px[i * channels + c];
  return out;
}

int fail(const std::string& what) {
  std::fprintf(stderr, "run_floor: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) return fail("usage: run_floor CAPTURE.raw WIDTH HEIGHT CHANNELS RESULT.png");
  const auto w = static_cast<std::uint32_t>(std::atoi(argv[2]));
  const auto h = static_cast<std::uint32_t>(std::atoi(argv[3]));
  const auto channels = static_cast<std::uint32_t>(std::atoi(argv[4]));
  const std::string capture = slurp(argv[1]);
  const std::string answer = slurp(argv[5]);
  if (capture.size() != std::size_t{w} * h * channels) return fail("the capture is not WIDTH × HEIGHT × CHANNELS bytes");

  k4::platform::Pixels result;
  std::string failed;
  const double decode = best_ms([&] {
    auto r = k4::platform::png_decode(answer, k4::platform::PngChannels::Rgba);
    if (r) result = std::move(*r); else failed = r.error();
  });
  if (!failed.empty()) return fail("the service's PNG did not decode: " + failed);
  if (result.width != w || result.height != h) return fail("the service's answer is not the capture's size");

  std::string capture_png;
  const double encode_capture = best_ms([&] {
    auto r = k4::platform::png_encode(capture, w, h, channels);
    if (r) capture_png = std::move(*r); else failed = r.error();
  });
  if (!failed.empty()) return fail("the capture did not encode: " + failed);
  auto back = k4::platform::png_decode(capture_png);
  if (!back || back->data != capture) return fail("the capture's PNG did not decode to its pixels");

  // What the page sends for this run's settings (ui-pure/frame/bridge-adapter.js matchProcess):
  // the result, then the capture stretched to its size, as RGBA.
  std::string body = result.data;
  body += to_rgba(capture, std::size_t{w} * h, channels);
  const nlohmann::json meta = {{"w", w}, {"h", h}, {"align", true}, {"alignMode", "mesh"}, {"color", true},
                               {"method", "global"}, {"aspectOff", 1}, {"wantBase", true}};
  std::string matched;
  const double match = best_ms([&] {
    auto r = k4::color_native::run_color_job(body, meta);
    if (r) matched = std::move(*r); else failed = r.error();
  });
  if (!failed.empty()) return fail("color_match failed: " + failed);
  // The answer: a length, its notes, the matched image (and the base): the image is what goes on.
  if (matched.size() < 4) return fail("color_match answered nothing");
  std::uint32_t info = 0;
  for (int i = 3; i >= 0; --i) info = (info << 8) | static_cast<unsigned char>(matched[static_cast<std::size_t>(i)]);
  const std::size_t n = std::size_t{w} * h * 4;
  if (matched.size() < 4 + info + n) return fail("color_match's answer is short");
  const std::string layer_px = matched.substr(4 + info, n);

  // Beside the floor, what the program itself does with the same two files (the file form of
  // color_match as the page sends it): once after the library has let its buffers go, as each
  // single run finds it, and the best of five, so the stage table can tell the job's own cost
  // from the program's way to it.
  std::string files_body = answer + capture_png;
  const nlohmann::json files_meta = {{"form", "png"}, {"resultBytes", answer.size()}, {"antiMode", 0}, {"wantRaw", false},
                                     {"aspectTolerance", 1.03}, {"align", true}, {"alignMode", "mesh"}, {"color", true},
                                     {"method", "global"}, {"wantBase", true}};
  const auto files_job = [&] {
    auto r = k4::color_native::run_color_png_job(files_body, files_meta);
    if (!r) failed = r.error();
  };
  k4::color::release_cached_samples();
  const auto cold0 = std::chrono::steady_clock::now();
  files_job();
  const double files_cold = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - cold0).count();
  const double files_warm = best_ms(files_job);
  if (!failed.empty()) return fail("color_match's file form failed: " + failed);

  std::string layer_png;
  const double encode_layer = best_ms([&] {
    auto r = k4::platform::png_encode(layer_px, w, h, 4);
    if (r) layer_png = std::move(*r); else failed = r.error();
  });
  if (!failed.empty()) return fail("the layer did not encode: " + failed);

  std::printf("%s\n", nlohmann::json{{"width", w}, {"height", h}, {"channels", channels}, {"deflate", std::string(k4::platform::png_deflate_name())},
                                     {"capture_bytes", capture.size()}, {"capture_png_bytes", capture_png.size()},
                                     {"result_png_bytes", answer.size()}, {"layer_png_bytes", layer_png.size()},
                                     {"png_decode_ms", decode}, {"png_encode_capture_ms", encode_capture},
                                     {"color_match_ms", match}, {"png_encode_layer_ms", encode_layer},
                                     {"program_files_job_first_ms", files_cold}, {"program_files_job_best_ms", files_warm}}.dump().c_str());
  return 0;
}
