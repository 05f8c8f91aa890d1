#include "core/base64.h"

#include <array>
#include <cstdint>

namespace k4 {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::string base64_encode_text(std::string_view in) {
    std::string out((in.size() + 2) / 3 * 4, '=');
    const auto* p = reinterpret_cast<const unsigned char*>(in.data());
    char* o = out.data();
    std::size_t i = 0;
    for (; i + 3 <= in.size(); i += 3, o += 4) {
        const std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8) | p[i + 2];
        o[0] = kAlphabet[v >> 18];
        o[1] = kAlphabet[(v >> 12) & 63];
        o[2] = kAlphabet[(v >> 6) & 63];
        o[3] = kAlphabet[v & 63];
    }
    if (i < in.size()) {
        std::uint32_t v = std::uint32_t{p[i]} << 16;
        if (i + 1 < in.size()) v |= std::uint32_t{p[i + 1]} << 8;
        o[0] = kAlphabet[v >> 18];
        o[1] = kAlphabet[(v >> 12) & 63];
        if (i + 1 < in.size()) o[2] = kAlphabet[(v >> 6) & 63];
    }
    return out;
}

std::optional<std::string> base64_decode_text(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t pad = 0;
    if (!text.empty() && text.back() == '=') pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
    std::string out(text.size() / 4 * 3 - pad, '\0');
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    const std::size_t whole = pad ? text.size() - 4 : text.size();
    std::uint8_t bad = 0;
    for (std::size_t i = 0; i < whole; i += 4, o += 3) {
        const std::uint8_t a = kBase64Sextets[p[i]], b = kBase64Sextets[p[i + 1]], c = kBase64Sextets[p[i + 2]],
                           d = kBase64Sextets[p[i + 3]];
        bad |= a | b | c | d;
        const std::uint32_t v = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6) | d;
        o[0] = static_cast<unsigned char>(v >> 16);
        o[1] = static_cast<unsigned char>(v >> 8);
        o[2] = static_cast<unsigned char>(v);
    }
    // An invalid byte maps to 0xFF, which sets the bits no sextet has.
    if (bad & 0xC0) return std::nullopt;
    if (pad) {
        const std::size_t i = whole;
        const std::uint8_t a = kBase64Sextets[p[i]], b = kBase64Sextets[p[i + 1]];
        const std::uint8_t c = pad == 1 ? kBase64Sextets[p[i + 2]] : 0;
        if ((a | b | c) & 0xC0) return std::nullopt;
        const std::uint32_t v = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6);
        o[0] = static_cast<unsigned char>(v >> 16);
        if (pad == 1) o[1] = static_cast<unsigned char>(v >> 8);
    }
    return out;
}

}  // namespace k4
