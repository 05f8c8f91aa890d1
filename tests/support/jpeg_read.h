#pragma once
// libjpeg's own decoder for the tests, to RGB: what a JPEG the program wrote reads back as.
// Empty data where the file does not read.
#include <jpeglib.h>

#include <csetjmp>
#include <cstdint>
#include <string>
#include <string_view>

namespace k4::test {

struct JpegRgb {
    std::uint32_t width = 0, height = 0;
    std::string data;  // width * height * 3
};

namespace jpeg_read_detail {
struct Trap {
    jpeg_error_mgr mgr;
    std::jmp_buf back;
};
[[noreturn]] inline void bail(j_common_ptr info) { std::longjmp(reinterpret_cast<Trap*>(info->err)->back, 1); }
}  // namespace jpeg_read_detail

inline JpegRgb jpeg_read_rgb(std::string_view file) {
    JpegRgb out;
    jpeg_decompress_struct d{};
    jpeg_read_detail::Trap trap{};
    d.err = jpeg_std_error(&trap.mgr);
    trap.mgr.error_exit = jpeg_read_detail::bail;
    if (setjmp(trap.back)) {
        jpeg_destroy_decompress(&d);
        return JpegRgb{};
    }
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, reinterpret_cast<const unsigned char*>(file.data()), static_cast<unsigned long>(file.size()));
    jpeg_read_header(&d, TRUE);
    d.out_color_space = JCS_RGB;
    jpeg_start_decompress(&d);
    out.width = d.output_width;
    out.height = d.output_height;
    out.data.assign(std::size_t{out.width} * out.height * 3, '\0');
    while (d.output_scanline < d.output_height) {
        JSAMPROW row = reinterpret_cast<JSAMPROW>(out.data.data() + std::size_t{d.output_scanline} * out.width * 3);
        jpeg_read_scanlines(&d, &row, 1);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    return out;
}

}  // namespace k4::test
