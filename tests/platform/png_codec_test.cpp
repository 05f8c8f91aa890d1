// The generation path's PNG codec against libpng, the decoder the rest of the program and the
// web views' own encoders stand on: every image it writes reads back with libpng to the same
// pixels, and every kind of file a service may answer with reads to the pixels libpng gives.
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/png_codec.h"

namespace k4::platform {
namespace {

// Pixels are packed row after row from the top with no padding, so data holds width * height *
// channels bytes and the sample at (x, y, c) sits at (y * width + x) * channels + c.
struct Image {
    std::uint32_t width = 0, height = 0, channels = 0;
    std::string data;
};

// A texture with every byte value in play, so a filter or deflate slip shows somewhere.
Image texture(std::uint32_t w, std::uint32_t h, std::uint32_t channels) {
    Image img{w, h, channels, std::string(std::size_t{w} * h * channels, '\0')};
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x)
            for (std::uint32_t c = 0; c < channels; ++c) {
                // Each colour channel has its own slopes, so swapped channels or axes change the
                // bytes, and the x ^ y term breaks up the even gradient. At x=1, y=2 channel 0 is
                // 7 + 6 + 3 = 16 and alpha is 5 + 6 = 11. Pixel (0, 0) is zero in every channel,
                // so the 1x1 RGBA image is one fully transparent pixel.
                unsigned v = c == 3 ? (x * 5 + y * 3) % 256 : (x * (7 + c) + y * (3 + 2 * c) + ((x ^ y) & 31)) % 256;
                img.data[(std::size_t{y} * w + x) * channels + c] = static_cast<char>(v);
            }
    return img;
}

// Gives an empty string when the file cannot be opened; the failure then shows in libpng_read,
// whose first expectation does not hold. Binary mode keeps the bytes free of newline translation.
std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// libpng's simplified reader, to 8-bit RGB or RGBA.
Image libpng_read(const std::string& png, std::uint32_t channels) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and so
    // cannot be used in a function that returns one.
    EXPECT_TRUE(png_image_begin_read_from_memory(&image, png.data(), png.size())) << image.message;
    // The format has to be set between the two read calls: PNG_IMAGE_SIZE and the final read both
    // depend on it, while width and height are known only after the first call.
    image.format = channels == 4 ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
    Image out{image.width, image.height, channels, std::string(PNG_IMAGE_SIZE(image), '\0')};
    // A row stride of 0 asks libpng for rows with no gaps, which is the layout Image needs.
    EXPECT_TRUE(png_image_finish_read(&image, nullptr, out.data.data(), 0, nullptr)) << image.message;
    return out;
}

// A file of a kind libpng writes and our encoder never does.
struct Foreign {
    int colour_type = PNG_COLOR_TYPE_RGB;
    int depth = 8;
    int interlace = PNG_INTERLACE_NONE;
    // Makes palette entry 5 or grey level 42 transparent. The expected pixels take it into account
    // for those two kinds only.
    bool trns = false;
};

// The image `px` gives (RGBA per pixel, 8 bit) written as `kind`; `expected` gets what an
// 8-bit RGBA reader must see (grey spread to three channels, 16-bit samples' high byte, the
// transparent colour or palette entry with alpha 0).
std::string libpng_write(std::uint32_t w, std::uint32_t h, const Foreign& kind, Image& expected) {
    auto px = [](std::uint32_t x, std::uint32_t y, int c) -> unsigned {
        return c == 3 ? (x * 11 + y * 5) % 256 : (x * (3 + c) + y * 7 + c * 40) % 256;
    };
    // A palette colour type has no alpha bit, even when a tRNS chunk makes an entry transparent,
    // so alpha here means a stored alpha sample. Samples per pixel come to 1 for grey or palette,
    // 2 for grey with alpha, 3 for RGB and 4 for RGBA.
    const bool grey = kind.colour_type == PNG_COLOR_TYPE_GRAY || kind.colour_type == PNG_COLOR_TYPE_GRAY_ALPHA;
    const bool palette = kind.colour_type == PNG_COLOR_TYPE_PALETTE;
    const bool alpha = kind.colour_type & PNG_COLOR_MASK_ALPHA;
    const int samples = palette ? 1 : (grey ? 1 : 3) + (alpha ? 1 : 0);
    // Holds for depths of 8 and 16. A smaller depth would give 0 bytes and empty rows, as samples
    // are not packed into bits here.
    const int bytes = kind.depth / 8;
    expected = {w, h, 4, std::string(std::size_t{w} * h * 4, '\0')};
    std::vector<std::vector<png_byte>> rows(h, std::vector<png_byte>(std::size_t{w} * samples * bytes));
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            unsigned rgba[4];
            if (palette) {
                // The row stores only the index; the colours below must follow the same formulas
                // as the PLTE entries written further down. Index 5 stands for (80, 175, 40), and
                // it keeps that colour in the expected pixels even when its alpha is 0.
                unsigned i = (x + y * 3) % 16;
                rows[y][x] = static_cast<png_byte>(i);
                rgba[0] = i * 16;
                rgba[1] = 255 - i * 16;
                rgba[2] = i * 8;
                rgba[3] = kind.trns && i == 5 ? 0 : 255;
            } else {
                for (int c = 0; c < 4; ++c) rgba[c] = px(x, y, c);
                // Grey takes channel 0, which is (3x + 7y) % 256, so the transparent level 42 does
                // occur, for instance at x=14, y=0 and at x=0, y=6.
                if (grey) rgba[1] = rgba[2] = rgba[0];
                if (!alpha) rgba[3] = 255;
                if (kind.trns && grey && rgba[0] == 42) rgba[3] = 0;
                int at = 0;
                for (int c : grey ? std::vector<int>{0} : std::vector<int>{0, 1, 2}) {
                    // The low byte is filled so that dropping it differs from rescaling to 8 bits.
                    // At x=0, y=20 channel 1 is 180, stored as 46080: the high byte is 180, while
                    // 46080 / 257 rounds to 179.
                    const unsigned v16 = rgba[c] * 256 + (x & 0xFF);
                    if (bytes == 2) {
                        // PNG stores 16-bit samples with the high byte first.
                        rows[y][(x * samples + at) * 2] = static_cast<png_byte>(v16 >> 8);
                        rows[y][(x * samples + at) * 2 + 1] = static_cast<png_byte>(v16 & 0xFF);
                    } else {
                        rows[y][x * samples + at] = static_cast<png_byte>(rgba[c]);
                    }
                    ++at;
                }
                if (alpha) {
                    if (bytes == 2) {
                        rows[y][(x * samples + at) * 2] = static_cast<png_byte>(rgba[3]);
                        // A nonzero low byte that must not reach the result: the expected alpha is
                        // the high byte alone.
                        rows[y][(x * samples + at) * 2 + 1] = 0x80;
                    } else {
                        rows[y][x * samples + at] = static_cast<png_byte>(rgba[3]);
                    }
                }
            }
            for (int c = 0; c < 4; ++c) expected.data[(std::size_t{y} * w + x) * 4 + c] = static_cast<char>(rgba[c]);
        }
    std::string out;
    png_structp p = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(p);
    // libpng takes a plain function pointer, so the lambda cannot capture; the output string
    // reaches it through the io pointer.
    png_set_write_fn(p, &out, [](png_structp s, png_bytep d, png_size_t n) {
        static_cast<std::string*>(png_get_io_ptr(s))->append(reinterpret_cast<const char*>(d), n);
    }, nullptr);
    png_set_IHDR(p, info, w, h, kind.depth, kind.colour_type, kind.interlace, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    if (palette) {
        std::vector<png_color> colours(16);
        for (int i = 0; i < 16; ++i) colours[i] = {static_cast<png_byte>(i * 16), static_cast<png_byte>(255 - i * 16), static_cast<png_byte>(i * 8)};
        png_set_PLTE(p, info, colours.data(), 16);
        if (kind.trns) {
            std::vector<png_byte> t(16, 255);
            t[5] = 0;
            png_set_tRNS(p, info, t.data(), 16, nullptr);
        }
    } else if (kind.trns) {
        png_color_16 colour{};
        // The tRNS level is compared with the stored sample, so 42 matches the 8-bit grey rows,
        // not 16-bit ones.
        colour.gray = 42;
        png_set_tRNS(p, info, nullptr, 0, &colour);
    }
    // libpng keeps these pointers instead of copying the rows, so both vectors have to live until
    // png_write_png returns. The rows are given whole even for Adam7, since libpng splits them
    // into passes itself.
    std::vector<png_bytep> pointers;
    for (auto& r : rows) pointers.push_back(r.data());
    png_set_rows(p, info, pointers.data());
    png_write_png(p, info, PNG_TRANSFORM_IDENTITY, nullptr);
    png_destroy_write_struct(&p, &info);
    return out;
}

// Brings an RGB image to RGBA with alpha 255, so one expected buffer serves both channel counts.
// Any count other than 4 is taken to be 3.
Image rgba_of(const Image& img) {
    if (img.channels == 4) return img;
    Image out{img.width, img.height, 4, std::string(std::size_t{img.width} * img.height * 4, '\xFF')};
    for (std::size_t i = 0, j = 0; i < img.data.size(); i += 3, j += 4) std::memcpy(&out.data[j], &img.data[i], 3);
    return out;
}

// ---- what the encoder writes

struct EncodeCase {
    const char* name;
    // A function rather than an image, so the pixels are built or read when the test runs and not
    // while the cases are being registered.
    std::function<Image()> make;
    friend void PrintTo(const EncodeCase& c, std::ostream* os) { *os << c.name; }
};

class PngEncodeTest : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(PngEncodeTest, ReadsBackWithLibpngToTheSamePixels) {
    const Image img = GetParam().make();
    auto png = png_encode(img.data, img.width, img.height, img.channels);
    ASSERT_TRUE(png) << png.error();
    // libpng checks the file before our own decoder does: an error shared by our encoder and
    // decoder could cancel out in a round trip between the two.
    const Image back = libpng_read(*png, img.channels);
    EXPECT_EQ(back.width, img.width);
    EXPECT_EQ(back.height, img.height);
    // Comparing inside EXPECT_TRUE keeps a failure from printing the whole pixel buffers, which
    // run to 3,225,600 bytes for the 1536x700 RGB case.
    EXPECT_TRUE(back.data == img.data) << "libpng reads other pixels from the file the encoder wrote";
    auto ours = png_decode(*png);
    ASSERT_TRUE(ours) << ours.error();
    EXPECT_EQ(ours->channels, img.channels) << "an opaque image must come back as RGB, one with alpha as RGBA";
    EXPECT_TRUE(ours->data == img.data);
    // The sRGB chunk keeps Photoshop reading the colours the page showed.
    EXPECT_NE(png->find("sRGB"), std::string::npos);
}

// The smallest sizes have pixels with no neighbour to the left or above, where PNG filters take
// the missing bytes as zero. Case names become part of the test names, so they must be unique and
// use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Images, PngEncodeTest,
    ::testing::Values(EncodeCase{"opaque", [] { return texture(64, 48, 3); }},
                      EncodeCase{"alpha", [] { return texture(40, 30, 4); }},
                      EncodeCase{"one_pixel_rgb", [] { return texture(1, 1, 3); }},
                      EncodeCase{"one_pixel_rgba", [] { return texture(1, 1, 4); }},
                      EncodeCase{"odd_size", [] { return texture(127, 61, 3); }},
                      EncodeCase{"one_row", [] { return texture(513, 1, 4); }},
                      EncodeCase{"wide_4096", [] { return texture(4096, 5, 4); }},
                      // Several of the encoder's bands of rows, so a band's first row is filtered
                      // against the last row of the band before.
                      EncodeCase{"many_bands", [] { return texture(1536, 700, 3); }},
                      EncodeCase{"photograph", [] {
                          const std::string file = read_file(std::string(K4_FIXTURES) + "/eyegaze/astronaut.png");
                          return libpng_read(file, 3);
                      }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PngEncode, RefusesPixelsThatDoNotMakeTheImage) {
    // 48 bytes, exactly a 4x4 RGB image; 4x5 would need 60.
    const std::string four(4 * 4 * 3, '\x10');
    EXPECT_FALSE(png_encode(four, 4, 4, 2)) << "only RGB and RGBA are written";
    EXPECT_FALSE(png_encode(four, 4, 5, 3)) << "too few bytes for the size";
    EXPECT_FALSE(png_encode(four, 0, 4, 3));
    EXPECT_FALSE(png_encode(std::string(), kPngMaxSide + 1, 1, 3));
}

// ---- what the decoder reads

struct DecodeCase {
    const char* name;
    Foreign kind;
    friend void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }
};

class PngDecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(PngDecodeTest, ReadsEveryKindOfFileToThePixelsLibpngGives) {
    Image expected;
    // Neither side is a multiple of 8, so Adam7's passes end in partial blocks: the first pass,
    // taking every eighth pixel, is 5 by 3. The width also runs through all 16 palette entries in
    // each row.
    const std::string file = libpng_write(37, 23, GetParam().kind, expected);
    auto rgba = png_decode(file, PngChannels::Rgba);
    ASSERT_TRUE(rgba) << rgba.error();
    EXPECT_EQ(rgba->channels, 4u);
    EXPECT_EQ(rgba->width, 37u);
    EXPECT_EQ(rgba->height, 23u);
    EXPECT_TRUE(rgba->data == expected.data);
    // Only for 8 bits: the simplified reader takes 16-bit samples without gamma information as
    // linear light and converts them, so its bytes would not be the plain high bytes expected
    // here.
    if (GetParam().kind.depth == 8) { EXPECT_TRUE(rgba->data == libpng_read(file, 4).data) << "libpng reads the file otherwise"; }
    auto own = png_decode(file);
    ASSERT_TRUE(own) << own.error();
    // Transparency from a tRNS chunk counts as much as an alpha channel, so without a requested
    // layout such files come back as RGBA, and opaque grey or palette files as RGB.
    const bool transparent = (GetParam().kind.colour_type & PNG_COLOR_MASK_ALPHA) || GetParam().kind.trns;
    EXPECT_EQ(own->channels, transparent ? 4u : 3u);
    EXPECT_TRUE(rgba_of(Image{own->width, own->height, own->channels, own->data}).data == expected.data);
}

// The inner braces fill Foreign in the order its fields are declared, and fields left out keep
// their defaults; reordering that struct would change these cases.
INSTANTIATE_TEST_SUITE_P(
    Files, PngDecodeTest,
    ::testing::Values(DecodeCase{"rgb", {PNG_COLOR_TYPE_RGB, 8}}, DecodeCase{"rgba", {PNG_COLOR_TYPE_RGB_ALPHA, 8}},
                      DecodeCase{"grey", {PNG_COLOR_TYPE_GRAY, 8}},
                      DecodeCase{"grey_alpha", {PNG_COLOR_TYPE_GRAY_ALPHA, 8}},
                      DecodeCase{"grey_transparent_colour", {PNG_COLOR_TYPE_GRAY, 8, PNG_INTERLACE_NONE, true}},
                      DecodeCase{"palette", {PNG_COLOR_TYPE_PALETTE, 8}},
                      DecodeCase{"palette_transparent_entry", {PNG_COLOR_TYPE_PALETTE, 8, PNG_INTERLACE_NONE, true}},
                      DecodeCase{"rgb_16_bit", {PNG_COLOR_TYPE_RGB, 16}},
                      DecodeCase{"rgba_16_bit", {PNG_COLOR_TYPE_RGB_ALPHA, 16}},
                      DecodeCase{"interlaced", {PNG_COLOR_TYPE_RGB, 8, PNG_INTERLACE_ADAM7}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PngDecode, RefusesWhatIsNoWholeImage) {
    const Image img = texture(20, 20, 3);
    std::string png = *png_encode(img.data, 20, 20, 3);
    EXPECT_FALSE(png_decode(png.substr(0, png.size() / 2))) << "a cut file";
    EXPECT_FALSE(png_decode("not a png at all"));
    std::string broken = png;
    // Skips the four type letters and six data bytes, so the flipped bits fall inside the
    // compressed data, past the two-byte zlib header.
    broken[png.find("IDAT") + 10] ^= 0x55;  // the stored CRC no longer matches the data
    EXPECT_FALSE(png_decode(broken));
    // A header announcing more pixels than the limits is refused before anything is allocated
    // for them: past the longest side, and within it but past the pixel count.
    for (std::uint32_t side : {kPngMaxSide + 1, kPngMaxSide}) {
        std::string huge = png;
        // Width and height are big-endian at offsets 16 and 20, after the 8-byte signature and the
        // chunk's 4-byte length and 4-byte type.
        for (int k = 0; k < 4; ++k) huge[16 + k] = huge[20 + k] = static_cast<char>((side >> (24 - 8 * k)) & 0xFF);
        // The header's CRC covers its type and 13 data bytes, 17 from offset 12, and is stored at
        // 29. It is computed anew so that the refusal has to come from the size and not from a
        // checksum mismatch.
        const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(huge.data() + 12), 17);
        for (int k = 0; k < 4; ++k) huge[29 + k] = static_cast<char>((crc >> (24 - 8 * k)) & 0xFF);
        auto got = png_decode(huge);
        EXPECT_FALSE(got) << side << "² was read";
    }
}

}  // namespace
}  // namespace k4::platform
