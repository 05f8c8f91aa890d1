// The parts of a whole run no program could do without, at one size: one libpng encode and decode
// of an RGBA image (the result's PNG coming in and going back out) and one native color_match of a
// shifted, colour-offset pair. A plain program: bench/run/whole-run.bench.mjs starts it and reads
// its one JSON line. Each figure is the best of three, so a neighbour's burst does not count.
//   build/bench/run/run_floor 2048
#include <png.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "color/color_native.h"
#include "pipeline_images.h"

namespace {

double best_ms(const std::function<void()>& f) {
  double best = 1e300;
  for (int i = 0; i < 3; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

std::vector<unsigned char> encode(const std::vector<std::uint8_t>& rgba, int n) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = static_cast<png_uint_32>(n);
  img.height = static_cast<png_uint_32>(n);
  img.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&img, nullptr, &size, 0, rgba.data(), 0, nullptr)) std::abort();
  std::vector<unsigned char> out(size);
  if (!png_image_write_to_memory(&img, out.data(), &size, 0, rgba.data(), 0, nullptr)) std::abort();
  out.resize(size);
  return out;
}

std::vector<unsigned char> decode(const std::vector<unsigned char>& png) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, png.data(), png.size())) std::abort();
  img.format = PNG_FORMAT_RGBA;
  std::vector<unsigned char> out(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, out.data(), 0, nullptr)) std::abort();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 2048;
  auto crops = k4::color::testing::shifted_crops(n, n, 3, -2, 1);
  const auto src = k4::color::image3_to_rgba(crops.src);
  const auto ref = k4::color::image3_to_rgba(k4::color::testing::offset(crops.ref, 6.0f));

  std::vector<unsigned char> png;
  const double enc = best_ms([&] { png = encode(src, n); });
  std::vector<unsigned char> back;
  const double dec = best_ms([&] { back = decode(png); });
  if (back.size() != src.size() || !std::equal(back.begin(), back.end(), src.begin())) {
    std::fprintf(stderr, "run_floor: the PNG did not decode to its pixels\n");
    return 1;
  }

  std::string body(src.begin(), src.end());
  body.append(ref.begin(), ref.end());
  const auto meta = nlohmann::json::parse("{\"w\":" + std::to_string(n) + ",\"h\":" + std::to_string(n) + "}");
  std::string failed;
  const double match = best_ms([&] {
    auto r = k4::color_native::run_color_job(body, meta);
    if (!r) failed = r.error();
  });
  if (!failed.empty()) {
    std::fprintf(stderr, "run_floor: color_match failed: %s\n", failed.c_str());
    return 1;
  }
  std::printf("%s\n", nlohmann::json{{"size", n}, {"png_bytes", png.size()}, {"png_encode_ms", enc},
                                     {"png_decode_ms", dec}, {"color_match_ms", match}}.dump().c_str());
  return 0;
}
