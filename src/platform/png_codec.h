#pragma once
// PNG where the generation path needs it fast: the plug-in's raw captures turned into the file
// the image services take, and the service's answers read for the colour match and written
// again for Photoshop. The web view's own encoder writes libpng's default level on the page's
// thread (most of a second for a 1536² result); these take a few tens of milliseconds.
// Linux: libspng reads, ISA-L's igzip level 1 (libdeflate level 1 where ISA-L is missing)
// deflates after the "Up" filter (linux/png_codec.cpp); nothing outside this folder sees either.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace k4::platform {

// 8-bit pixels, rows top down, channels interleaved, no row padding: 3 (RGB) or 4 (RGBA).
struct Pixels {
    std::uint32_t width = 0, height = 0;
    std::uint32_t channels = 0;
    std::string data;  // width * height * channels bytes
};

// What a decode gives: the file's own channels (RGB, or RGBA where the file has transparency:
// an alpha channel or a tRNS chunk; grey and palettes are expanded), or always RGBA.
enum class PngChannels { AsStored, Rgba };

// The largest image either side reads or writes: a 4K answer of a service fits with room, and
// a file that announces more is refused before anything is allocated for it.
inline constexpr std::uint32_t kPngMaxSide = 16384;
inline constexpr std::uint64_t kPngMaxPixels = std::uint64_t{64} << 20;

// Colours are taken as stored (no gamma or profile applied), as the pages read them with
// colour conversion off; 16-bit samples keep their high byte.
std::expected<Pixels, std::string> png_decode(std::string_view png, PngChannels want = PngChannels::AsStored);

// An 8-bit RGB or RGBA file with an sRGB chunk (Photoshop then reads the colours as the page
// showed them), every row filtered "Up", deflated at the fast level.
std::expected<std::string, std::string> png_encode(std::string_view pixels, std::uint32_t width, std::uint32_t height,
                                                   std::uint32_t channels);

// Which deflate the encoder uses, for benchmark labels.
std::string_view png_deflate_name();

}  // namespace k4::platform
