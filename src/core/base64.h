#pragma once
// Standard Base64 (RFC 4648, with padding) for pixels that must cross a text protocol: the
// plug-in's JSON records carry whole captures this way, tens of megabytes at a time.
#include <optional>
#include <string>
#include <string_view>

namespace k4 {

std::string base64_encode_text(std::string_view bytes);
// None for anything but whole groups of the standard alphabet with at most two "=" at the end.
std::optional<std::string> base64_decode_text(std::string_view text);

}  // namespace k4
