#include "platform/png_codec.h"

#include <spng.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#if K4_PNG_ISAL
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#else
#include <libdeflate.h>
#endif

namespace k4::platform {

namespace {

constexpr unsigned char kSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};

std::uint32_t crc32_of(std::uint32_t crc, const void* data, std::size_t n) {
#if K4_PNG_ISAL
    return crc32_gzip_refl(crc, static_cast<const unsigned char*>(data), n);
#else
    return libdeflate_crc32(crc, data, n);
#endif
}

void put_u32(std::string& out, std::uint32_t v) {
    for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

// A chunk whose data is already in `out` from `data_at` on: its length goes in front and its
// CRC (of type and data) after, so a large IDAT is never copied to be framed.
void frame_chunk(std::string& out, std::size_t type_at) {
    const std::size_t n = out.size() - type_at - 4;
    std::uint32_t crc = crc32_of(0, out.data() + type_at, out.size() - type_at);
    for (int k = 0; k < 4; ++k) out[type_at - 4 + k] = static_cast<char>((n >> (24 - 8 * k)) & 0xFF);
    put_u32(out, crc);
}

void add_chunk(std::string& out, const char* type, std::string_view data) {
    put_u32(out, 0);
    const std::size_t type_at = out.size();
    out.append(type, 4);
    out.append(data);
    frame_chunk(out, type_at);
}

// Row `y` with the "Up" filter (each byte minus the one above it) behind its filter byte; the
// first row has nothing above it, which the filter reads as zeros.
void filter_up(const unsigned char* row, const unsigned char* above, std::size_t n, unsigned char* out) {
    out[0] = 2;
    if (!above) {
        std::memcpy(out + 1, row, n);
        return;
    }
    for (std::size_t i = 0; i < n; ++i) out[1 + i] = static_cast<unsigned char>(row[i] - above[i]);
}

// Rows are filtered a band at a time into a small buffer the deflate reads while it is still
// in the cache; no filtered copy of the whole image is made.
constexpr std::size_t kBandBytes = std::size_t{1} << 20;

#if K4_PNG_ISAL
// The zlib stream of the filtered rows, appended to `out`.
bool deflate_rows(std::string_view pixels, std::uint32_t height, std::size_t stride, std::string& out) {
    std::vector<unsigned char> level(ISAL_DEF_LVL1_DEFAULT);
    isal_zstream z;
    isal_deflate_init(&z);
    z.level = 1;
    z.level_buf = level.data();
    z.level_buf_size = static_cast<std::uint32_t>(level.size());
    z.gzip_flag = IGZIP_ZLIB;
    z.flush = NO_FLUSH;
    const std::size_t line = stride + 1;
    const std::size_t rows_per_band = std::max<std::size_t>(1, kBandBytes / line);
    std::vector<unsigned char> band(rows_per_band * line);
    const auto* px = reinterpret_cast<const unsigned char*>(pixels.data());
    std::size_t start = out.size();
    // Filtered rows of these images shrink to well under half; the buffer grows when not.
    out.resize(start + std::max<std::size_t>(line * height / 2, 65536));
    std::size_t written = 0;
    auto room = [&] {
        if (out.size() - start - written < 65536) out.resize(out.size() + std::max<std::size_t>(out.size() / 2, 65536));
        z.next_out = reinterpret_cast<std::uint8_t*>(out.data() + start + written);
        z.avail_out = static_cast<std::uint32_t>(std::min<std::size_t>(out.size() - start - written, UINT32_MAX));
    };
    for (std::uint32_t y = 0; y < height;) {
        const std::uint32_t rows = static_cast<std::uint32_t>(std::min<std::size_t>(rows_per_band, height - y));
        for (std::uint32_t k = 0; k < rows; ++k) {
            const auto* row = px + (std::size_t{y} + k) * stride;
            filter_up(row, y + k ? row - stride : nullptr, stride, band.data() + k * line);
        }
        y += rows;
        z.next_in = band.data();
        z.avail_in = static_cast<std::uint32_t>(rows * line);
        z.end_of_stream = y == height ? 1 : 0;
        do {
            room();
            const std::uint32_t before = z.avail_out;
            if (isal_deflate(&z) != COMP_OK) return false;
            written += before - z.avail_out;
        } while (z.avail_in > 0 || (z.end_of_stream && z.internal_state.state != ZSTATE_END));
    }
    out.resize(start + written);
    return true;
}
#else
bool deflate_rows(std::string_view pixels, std::uint32_t height, std::size_t stride, std::string& out) {
    const std::size_t line = stride + 1;
    std::vector<unsigned char> filtered(line * height);
    const auto* px = reinterpret_cast<const unsigned char*>(pixels.data());
    for (std::uint32_t y = 0; y < height; ++y) {
        const auto* row = px + std::size_t{y} * stride;
        filter_up(row, y ? row - stride : nullptr, stride, filtered.data() + y * line);
    }
    std::unique_ptr<libdeflate_compressor, decltype(&libdeflate_free_compressor)> c(libdeflate_alloc_compressor(1),
                                                                                   &libdeflate_free_compressor);
    if (!c) return false;
    const std::size_t start = out.size();
    out.resize(start + libdeflate_zlib_compress_bound(c.get(), filtered.size()));
    std::size_t n = libdeflate_zlib_compress(c.get(), filtered.data(), filtered.size(), out.data() + start, out.size() - start);
    if (n == 0) return false;
    out.resize(start + n);
    return true;
}
#endif

struct SpngFree {
    void operator()(spng_ctx* c) const { spng_ctx_free(c); }
};

std::string spng_text(int code) { return spng_strerror(code); }

}  // namespace

std::string_view png_deflate_name() {
#if K4_PNG_ISAL
    return "ISA-L igzip level 1";
#else
    return "libdeflate level 1";
#endif
}

std::expected<std::string, std::string> png_encode(std::string_view pixels, std::uint32_t width, std::uint32_t height,
                                                   std::uint32_t channels) {
    if (channels != 3 && channels != 4) return std::unexpected("PNG 只写 RGB 或 RGBA");
    if (width == 0 || height == 0 || width > kPngMaxSide || height > kPngMaxSide ||
        std::uint64_t{width} * height > kPngMaxPixels)
        return std::unexpected("图片尺寸不对");
    const std::size_t stride = std::size_t{width} * channels;
    if (pixels.size() != stride * height) return std::unexpected("像素字节数和尺寸对不上");
    std::string out;
    out.reserve(stride * height / 2 + 1024);
    out.append(reinterpret_cast<const char*>(kSignature), sizeof kSignature);
    std::string head;
    put_u32(head, width);
    put_u32(head, height);
    head.push_back(8);
    head.push_back(channels == 4 ? 6 : 2);
    head.append(3, '\0');  // deflate, adaptive filters, no interlace
    add_chunk(out, "IHDR", head);
    add_chunk(out, "sRGB", std::string_view("\0", 1));
    put_u32(out, 0);
    const std::size_t idat_at = out.size();
    out.append("IDAT", 4);
    if (!deflate_rows(pixels, height, stride, out)) return std::unexpected("PNG 压缩失败");
    frame_chunk(out, idat_at);
    add_chunk(out, "IEND", {});
    return out;
}

std::expected<Pixels, std::string> png_decode(std::string_view png, PngChannels want) {
    std::unique_ptr<spng_ctx, SpngFree> ctx(spng_ctx_new(0));
    if (!ctx) return std::unexpected("PNG 解码器不可用");
    spng_set_image_limits(ctx.get(), kPngMaxSide, kPngMaxSide);
    // Text and other side chunks are read only to be skipped; a file full of them is no image.
    spng_set_chunk_limits(ctx.get(), 64u << 20, 64u << 20);
    if (int e = spng_set_png_buffer(ctx.get(), png.data(), png.size()); e) return std::unexpected("PNG 无效：" + spng_text(e));
    spng_ihdr ihdr{};
    if (int e = spng_get_ihdr(ctx.get(), &ihdr); e) return std::unexpected("PNG 无效：" + spng_text(e));
    if (std::uint64_t{ihdr.width} * ihdr.height > kPngMaxPixels) return std::unexpected("图片太大");
    bool alpha = want == PngChannels::Rgba || ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA ||
                 ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
    if (!alpha) {
        spng_trns trns{};
        alpha = spng_get_trns(ctx.get(), &trns) == 0;
    }
    const int fmt = alpha ? SPNG_FMT_RGBA8 : SPNG_FMT_RGB8;
    std::size_t size = 0;
    if (int e = spng_decoded_image_size(ctx.get(), fmt, &size); e) return std::unexpected("PNG 无效：" + spng_text(e));
    Pixels out;
    out.width = ihdr.width;
    out.height = ihdr.height;
    out.channels = alpha ? 4 : 3;
    out.data.resize(size);
    if (int e = spng_decode_image(ctx.get(), out.data.data(), size, fmt, SPNG_DECODE_TRNS); e)
        return std::unexpected("PNG 解码失败：" + spng_text(e));
    return out;
}

}  // namespace k4::platform
