#include "platform/jpeg_codec.h"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <jpeglib.h>

namespace k4::platform {

namespace {

// libjpeg reports a fatal error by calling error_exit, which must not return: it jumps back
// to the encode, which then gives the message as its error.
struct JpegErrorTrap {
    jpeg_error_mgr mgr;
    std::jmp_buf back;
    char message[JMSG_LENGTH_MAX];
    // The encoder's output buffer, reached through the trap after a jump as well.
    unsigned char* out = nullptr;
    unsigned long out_size = 0;
};

[[noreturn]] void jpeg_on_error(j_common_ptr info) {
    auto* trap = reinterpret_cast<JpegErrorTrap*>(info->err);
    (*info->err->format_message)(info, trap->message);
    std::longjmp(trap->back, 1);
}

}  // namespace

std::expected<std::string, std::string> jpeg_encode_rgb(std::string_view rgb, std::uint32_t width, std::uint32_t height,
                                                        int quality) {
    if (width == 0 || height == 0 || width > JPEG_MAX_DIMENSION || height > JPEG_MAX_DIMENSION)
        return std::unexpected(std::string("缩略图尺寸不对"));
    if (rgb.size() != std::size_t{width} * height * 3) return std::unexpected(std::string("缩略图像素字节数不对"));
    // Everything the encoder allocates is its own (jpeg_mem_dest's buffer included) and is
    // freed on both roads; nothing with a destructor lives between setjmp and longjmp.
    jpeg_compress_struct c{};
    JpegErrorTrap trap{};
    c.err = jpeg_std_error(&trap.mgr);
    trap.mgr.error_exit = jpeg_on_error;
    if (setjmp(trap.back)) {
        jpeg_destroy_compress(&c);
        std::free(trap.out);
        return std::unexpected(std::string("缩略图编码失败：") + trap.message);
    }
    jpeg_create_compress(&c);
    jpeg_mem_dest(&c, &trap.out, &trap.out_size);
    c.image_width = width;
    c.image_height = height;
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, quality < 1 ? 1 : quality > 100 ? 100 : quality, TRUE);
    jpeg_start_compress(&c, TRUE);
    const std::size_t stride = std::size_t{width} * 3;
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = reinterpret_cast<JSAMPROW>(const_cast<char*>(rgb.data() + c.next_scanline * stride));
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    std::string file(reinterpret_cast<const char*>(trap.out), trap.out_size);
    std::free(trap.out);
    return file;
}

ThumbSize thumb_size(std::uint32_t width, std::uint32_t height, std::uint32_t edge) {
    const double scale = std::min(1.0, double(edge) / std::max<std::uint32_t>(1, std::max(width, height)));
    const auto side = [&](std::uint32_t v) { return static_cast<std::uint32_t>(std::max(1L, std::lround(v * scale))); };
    return {side(width), side(height)};
}

std::expected<std::string, std::string> jpeg_thumbnail_rgb(std::string_view rgb, std::uint32_t width, std::uint32_t height,
                                                           std::uint32_t edge, int quality) {
    if (width == 0 || height == 0 || rgb.size() != std::size_t{width} * height * 3)
        return std::unexpected(std::string("缩略图像素字节数不对"));
    const ThumbSize t = thumb_size(width, height, edge);
    if (t.width == width && t.height == height) return jpeg_encode_rgb(rgb, width, height, quality);
    // Each thumbnail pixel covers the source columns [x * w / tw, (x + 1) * w / tw) and the
    // rows likewise (at least one of each): the box's mean, summed a row of boxes at a time.
    const auto* src = reinterpret_cast<const unsigned char*>(rgb.data());
    std::vector<std::uint32_t> col_from(t.width + 1);
    for (std::uint32_t x = 0; x <= t.width; ++x) col_from[x] = static_cast<std::uint32_t>(std::uint64_t{x} * width / t.width);
    std::string out(std::size_t{t.width} * t.height * 3, '\0');
    std::vector<std::uint64_t> sums(std::size_t{t.width} * 3);
    for (std::uint32_t y = 0; y < t.height; ++y) {
        const auto y0 = static_cast<std::uint32_t>(std::uint64_t{y} * height / t.height);
        const auto y1 = std::max(y0 + 1, static_cast<std::uint32_t>(std::uint64_t{y + 1} * height / t.height));
        std::fill(sums.begin(), sums.end(), 0);
        for (std::uint32_t sy = y0; sy < y1; ++sy) {
            const unsigned char* row = src + std::size_t{sy} * width * 3;
            for (std::uint32_t x = 0; x < t.width; ++x) {
                const std::uint32_t x1 = std::max(col_from[x] + 1, col_from[x + 1]);
                std::uint64_t r = 0, g = 0, b = 0;
                for (std::uint32_t sx = col_from[x]; sx < x1; ++sx) {
                    r += row[sx * 3];
                    g += row[sx * 3 + 1];
                    b += row[sx * 3 + 2];
                }
                sums[x * 3] += r;
                sums[x * 3 + 1] += g;
                sums[x * 3 + 2] += b;
            }
        }
        for (std::uint32_t x = 0; x < t.width; ++x) {
            const std::uint64_t n = std::uint64_t{std::max(col_from[x] + 1, col_from[x + 1]) - col_from[x]} * (y1 - y0);
            for (int c = 0; c < 3; ++c)
                out[(std::size_t{y} * t.width + x) * 3 + c] = static_cast<char>((sums[x * 3 + c] + n / 2) / n);
        }
    }
    return jpeg_encode_rgb(out, t.width, t.height, quality);
}

}  // namespace k4::platform
