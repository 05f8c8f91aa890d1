#include "platform/jpeg_codec.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>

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

}  // namespace k4::platform
