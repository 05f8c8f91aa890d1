// The thumbnails' JPEG encoder: what it writes reads back with libjpeg at its size and close to
// its pixels at the store's quality, at any size the store makes (1x1, odd, thin), and what it
// cannot write is refused with a message, never a crash.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "jpeg_read.h"
#include "platform/jpeg_codec.h"

namespace k4::platform {
namespace {

// A smooth picture (slopes of a few levels per pixel in every channel, in both directions):
// noise or hard colour edges would measure JPEG's chroma subsampling, not the encoder's use.
std::string picture(std::uint32_t w, std::uint32_t h) {
    const auto tri = [](std::uint32_t v) { return static_cast<int>(v % 200) - 100 < 0 ? 100 - static_cast<int>(v % 200) : static_cast<int>(v % 200) - 100; };
    std::string rgb(std::size_t{w} * h * 3, '\0');
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            char* p = rgb.data() + (std::size_t{y} * w + x) * 3;
            p[0] = static_cast<char>(60 + tri(x * 2));
            p[1] = static_cast<char>(40 + tri(y * 3));
            p[2] = static_cast<char>(80 + tri(x + y));
        }
    return rgb;
}

double mean_abs_diff(const std::string& a, const std::string& b) {
    double sum = 0;
    for (std::size_t i = 0; i < a.size(); ++i) sum += std::abs(int(static_cast<unsigned char>(a[i])) - int(static_cast<unsigned char>(b[i])));
    return a.empty() ? 0 : sum / double(a.size());
}

TEST(JpegEncode, ReadsBackAtItsSizeCloseToItsPixels) {
    struct Case {
        const char* name;
        std::uint32_t w, h;
    };
    const Case cases[] = {{"square", 512, 512}, {"odd", 127, 61}, {"one_pixel", 1, 1}, {"thin", 512, 3}, {"tall", 5, 300}};
    for (const Case& c : cases) {
        const std::string rgb = picture(c.w, c.h);
        auto file = jpeg_encode_rgb(rgb, c.w, c.h, 78);
        ASSERT_TRUE(file) << c.name << ": " << file.error();
        const test::JpegRgb back = test::jpeg_read_rgb(*file);
        ASSERT_EQ(back.width, c.w) << c.name;
        ASSERT_EQ(back.height, c.h) << c.name;
        EXPECT_LT(mean_abs_diff(back.data, rgb), 6.0) << c.name << ": the thumbnail does not look like its image";
    }
}

TEST(JpegEncode, RefusesWhatItCannotWrite) {
    const std::string rgb = picture(8, 8);
    struct Case {
        const char* name;
        std::string pixels;
        std::uint32_t w, h;
    };
    const Case cases[] = {{"short", rgb.substr(1), 8, 8}, {"empty", "", 0, 0}, {"too_wide", std::string(70000 * 3, '\0'), 70000, 1}};
    for (const Case& c : cases) {
        auto file = jpeg_encode_rgb(c.pixels, c.w, c.h, 78);
        EXPECT_FALSE(file) << c.name;
        if (!file) { EXPECT_FALSE(file.error().empty()) << c.name; }
    }
}

}  // namespace
}  // namespace k4::platform
