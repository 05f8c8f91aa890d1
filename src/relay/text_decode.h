#pragma once
// Turning a relayed response body into text the way a browser would: the charset of the
// Content-Type looked up among the WHATWG encoding labels, a byte-order mark overriding it,
// undecodable bytes as U+FFFD.
#include <optional>
#include <string>
#include <string_view>

namespace k4 {

// The WHATWG encoding name for a label ("gb2312" → "GBK"), case-insensitive, surrounding
// ASCII white space ignored; absent for an unknown label.
std::optional<std::string_view> whatwg_encoding_for_label(std::string_view label);

// The charset parameter of a Content-Type value, when the value is visible ASCII and parses
// as a media type.
std::optional<std::string> content_type_charset(std::string_view content_type);

// The body as UTF-8: a byte-order mark first (and removed), else the charset of
// `content_type` (may be empty), else UTF-8.
std::string decode_body_text(std::string_view content_type, std::string_view bytes);

// The WHATWG UTF-8 decoder: each maximal invalid subpart becomes one U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

}  // namespace k4
