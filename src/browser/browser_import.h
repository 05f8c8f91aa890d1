#pragma once
// The checks of the image import, open to tests: where a fetch may connect, and what bytes
// count as an image we take.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"
#include "platform/host_addresses.h"

namespace k4 {
class App;
}

namespace k4::browser {

inline constexpr std::size_t kImageMaxBytes = 16u * 1024 * 1024;
inline constexpr std::uint32_t kImageMaxSide = 16384;
inline constexpr std::uint64_t kImageMaxPixels = 40'000'000;
inline constexpr std::size_t kImageDecodeMemory = 320'000'000;
inline constexpr int kImageMaxRedirects = 5;

// Public unicast only: no loopback, private, shared, link-local, unique-local, multicast,
// broadcast, documentation or unspecified address, nor an IPv6 form that carries one.
bool is_public_address(const platform::IpAddress& ip);

enum class ImageKind { None, Png, Jpeg, Webp, Other };
struct ImageFacts {
    ImageKind kind = ImageKind::None;
    std::uint32_t width = 0, height = 0;
};
ImageFacts sniff_image(std::string_view bytes);
bool read_image_size(ImageFacts& facts, std::string_view bytes);
// Format, header, limits and one full decode; the failure is the user's text.
Result<ImageFacts> check_image_bytes(std::string_view bytes);
std::string_view mime_of(ImageKind kind);
std::string base64_standard(std::string_view bytes);

struct FetchedImage {
    std::string bytes;
    std::string final_url;
};
// The request loop: the browser view's cookies per hop, redirects followed by hand and
// re-checked, each hop pinned to a checked address, 16 MiB at most.
Result<FetchedImage> fetch_image(App& app, const std::string& url);

}  // namespace k4::browser
