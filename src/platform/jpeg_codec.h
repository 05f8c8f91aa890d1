#pragma once
// JPEG where the generation path makes its 512-pixel thumbnails: the colour job has the
// result's pixels in hand, so the thumbnail is made there rather than by a worker of the web
// view that decodes the whole PNG again only to shrink it (a hundred milliseconds and more per
// image, on the run's way to Photoshop). Linux: libjpeg-turbo (linux/jpeg_codec.cpp).
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace k4::platform {

// 8-bit RGB pixels, rows top down, no row padding; `quality` 1..100 as the JPEG scale has it.
// Baseline 4:2:0, as the web view's own encoder writes its thumbnails.
std::expected<std::string, std::string> jpeg_encode_rgb(std::string_view rgb, std::uint32_t width, std::uint32_t height,
                                                        int quality);

// The page's image store's thumbnail of an RGB image: its longer side fitted to `edge` (each
// side rounded, at least 1; an image within the edge keeps its size), every thumbnail pixel the
// mean of the image's pixels under it, then a JPEG at `quality`.
struct ThumbSize {
    std::uint32_t width = 0, height = 0;
};
ThumbSize thumb_size(std::uint32_t width, std::uint32_t height, std::uint32_t edge);
std::expected<std::string, std::string> jpeg_thumbnail_rgb(std::string_view rgb, std::uint32_t width, std::uint32_t height,
                                                           std::uint32_t edge, int quality);

}  // namespace k4::platform
