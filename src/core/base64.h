#pragma once
// Standard Base64 (RFC 4648, with padding) for pixels that must cross a text protocol: the
// plug-in's JSON records carry whole captures this way, tens of megabytes at a time.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace k4 {

namespace base64_detail {
constexpr std::array<std::uint8_t, 256> sextets() {
    std::array<std::uint8_t, 256> t{};
    for (auto& v : t) v = 0xFF;
    constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
    return t;
}
}  // namespace base64_detail

// Each byte's value in the standard alphabet; any other byte (padding included) is 0xFF, which
// sets the bits no value has, so OR-ing a run's values and testing 0xC0 checks the whole run.
inline constexpr std::array<std::uint8_t, 256> kBase64Sextets = base64_detail::sextets();

std::string base64_encode_text(std::string_view bytes);
// None for anything but whole groups of the standard alphabet with at most two "=" at the end.
std::optional<std::string> base64_decode_text(std::string_view text);

}  // namespace k4
