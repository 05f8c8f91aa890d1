#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace k4 {

// Unicode scalar values of UTF-8 text; invalid bytes decode as U+FFFD, one byte each.
std::u32string utf8_decode(std::string_view s);
std::string utf8_encode(std::u32string_view s);
bool is_unicode_space(char32_t c);
// Trims Unicode white space from both ends.
std::string trim_unicode(std::string_view s);
std::string ascii_lower(std::string_view s);
bool is_valid_utf8(std::string_view s);
// Invalid sequences replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);
void append_utf8(std::string& out, char32_t c);
// A decimal unsigned 64-bit number with one optional leading "+"; nothing when empty, not all
// digits, or too large (header values, protocol fields).
std::optional<std::uint64_t> parse_decimal_u64(std::string_view s);
// The pieces of `s` between each `sep`, empty ones included ("a//b" gives "a", "", "b"); views
// into `s`.
std::vector<std::string_view> split_on(std::string_view s, char sep);

}  // namespace k4
