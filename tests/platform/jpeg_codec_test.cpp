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

TEST(JpegThumbnail, FitsTheLongerSideToTheEdgeAsThePageStoreDoes) {
    struct Case {
        std::uint32_t w, h, edge, tw, th;
    };
    const Case cases[] = {{64, 48, 512, 64, 48},    {1536, 1536, 512, 512, 512}, {127, 61, 50, 50, 24},
                          {1, 4096, 512, 1, 512},   {4096, 3, 512, 512, 1},      {2048, 1365, 512, 512, 341},
                          {1, 1, 512, 1, 1}};
    for (const Case& c : cases) {
        const ThumbSize t = thumb_size(c.w, c.h, c.edge);
        EXPECT_EQ(t.width, c.tw) << c.w << "x" << c.h;
        EXPECT_EQ(t.height, c.th) << c.w << "x" << c.h;
    }
}

TEST(JpegThumbnail, EachPixelIsTheMeanOfThePixelsUnderIt) {
    // Left half dark, right half light, shrunk 1000 -> 500 columns: every thumbnail column covers
    // two source columns, so the halves stay clean and keep their colours.
    const std::uint32_t w = 1000, h = 40;
    std::string rgb(std::size_t{w} * h * 3, '\0');
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) rgb[(std::size_t{y} * w + x) * 3 + c] = static_cast<char>(x < w / 2 ? 30 + c * 10 : 200 + c * 10);
    auto file = jpeg_thumbnail_rgb(rgb, w, h, 500, 90);
    ASSERT_TRUE(file) << file.error();
    const test::JpegRgb t = test::jpeg_read_rgb(*file);
    ASSERT_EQ(t.width, 500u);
    ASSERT_EQ(t.height, 20u);
    const auto at = [&](std::uint32_t x, std::uint32_t y, int c) { return int(static_cast<unsigned char>(t.data[(std::size_t{y} * t.width + x) * 3 + c])); };
    for (int c = 0; c < 3; ++c) {
        EXPECT_NEAR(at(100, 10, c), 30 + c * 10, 3) << "channel " << c;
        EXPECT_NEAR(at(400, 10, c), 200 + c * 10, 3) << "channel " << c;
    }
    // Odd factors mix neighbours by their share: a dark and light stripe pattern two pixels
    // wide shrunk to a third reads as grey, not as one of the stripes.
    std::string stripes(std::size_t{300} * 30 * 3, '\0');
    for (std::size_t i = 0; i < 300 * 30; ++i)
        for (int c = 0; c < 3; ++c) stripes[i * 3 + c] = static_cast<char>((i % 300) / 2 % 2 ? 220 : 20);
    auto grey = jpeg_thumbnail_rgb(stripes, 300, 30, 75, 90);
    ASSERT_TRUE(grey) << grey.error();
    const test::JpegRgb g = test::jpeg_read_rgb(*grey);
    ASSERT_EQ(g.width, 75u);
    double mean = 0;
    for (unsigned char v : g.data) mean += v;
    EXPECT_NEAR(mean / double(g.data.size()), 120.0, 6.0);
    EXPECT_FALSE(jpeg_thumbnail_rgb(stripes.substr(3), 300, 30, 75, 90)) << "a short buffer is refused";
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
