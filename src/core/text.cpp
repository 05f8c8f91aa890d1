/*
 * Decodes, checks, encodes and trims UTF-8 text, with a few byte-wise helpers for numbers, case
 * and splitting. seq_len() is the single judge of validity: utf8_decode() and is_valid_utf8() both
 * step by its result, so they agree on what is broken. Trimming and lossy repair decode to code
 * points and encode back through append_utf8().
 */
#include "core/text.h"

#include <cstdint>

namespace k4 {

namespace {
// Length of the valid UTF-8 sequence at s[i], 0 when invalid.
std::size_t seq_len(std::string_view s, std::size_t i, char32_t& cp) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    std::size_t n;
    char32_t min;
    if ((c >> 5) == 0x6) n = 2, cp = c & 0x1F, min = 0x80;
    else if ((c >> 4) == 0xE) n = 3, cp = c & 0x0F, min = 0x800;
    else if ((c >> 3) == 0x1E) n = 4, cp = c & 0x07, min = 0x10000;
    else return 0;
    // Checked before the loop, which then reads its continuation bytes within bounds.
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        unsigned char d = static_cast<unsigned char>(s[i + k]);
        if ((d & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: E4 BD A0 goes 0x4, 0x13D, 0x4F60.
        cp = (cp << 6) | (d & 0x3F);
    }
    // `min` refuses overlong forms, such as C0 80, which decodes to 0 but needs only one byte.
    // Surrogates and values past the Unicode range are refused too.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}
}  // namespace

std::u32string utf8_decode(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp;
        std::size_t n = seq_len(s, i, cp);
        if (n == 0) {
            out.push_back(0xFFFD);
            // One byte only, so valid text right after a bad byte is kept: E4 41 gives U+FFFD and
            // then "A".
            ++i;
        } else {
            out.push_back(cp);
            i += n;
        }
    }
    return out;
}

// Expects a Unicode scalar value; surrogates and larger values are not checked for here.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string utf8_encode(std::u32string_view s) {
    std::string out;
    for (char32_t c : s) append_utf8(out, c);
    return out;
}

std::optional<std::uint64_t> parse_decimal_u64(std::string_view s) {
    // A lone "+" is left empty and refused by the next line.
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        auto d = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, so `v` cannot wrap: after 1844674407370955161 a final 5 gives
        // the largest value and a final 6 is refused.
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string trim_unicode(std::string_view s) {
    std::u32string u = utf8_decode(s);
    std::size_t b = 0, e = u.size();
    while (b < e && is_unicode_space(u[b])) ++b;
    while (e > b && is_unicode_space(u[e - 1])) --e;
    // The validity test matters even when nothing was trimmed, because broken input has to come
    // back repaired.
    if (b == 0 && e == u.size() && is_valid_utf8(s)) return std::string(s);
    return utf8_encode(std::u32string_view(u).substr(b, e - b));
}

// Bytes of multi-byte characters lie outside A to Z, so UTF-8 text stays intact.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool is_valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp;
        std::size_t n = seq_len(s, i, cp);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string utf8_lossy(std::string_view s) {
    if (is_valid_utf8(s)) return std::string(s);
    return utf8_encode(utf8_decode(s));
}

std::vector<std::string_view> split_on(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    for (;;) {
        auto next = s.find(sep, at);
        // The last piece runs to the end, so an empty input gives one empty piece and "a/" gives
        // "a" and "".
        out.push_back(s.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at));
        if (next == std::string_view::npos) break;
        at = next + 1;
    }
    return out;
}

}  // namespace k4
