#pragma once
// Decoding of legacy text encodings (GB18030, Big5, Shift_JIS, the ISO-8859 and Windows code
// pages, ...) by the system's converter. The relay picks the encoding; this only converts.
#include <optional>
#include <string>
#include <string_view>

namespace k4::platform {

// `bytes` in the encoding the system converter knows as `codec` (e.g. "GB18030", "CP932"),
// as UTF-8. A byte that does not decode becomes one U+FFFD and decoding goes on; a sequence
// cut off at the end becomes one U+FFFD. Absent when the converter has no such encoding.
std::optional<std::string> decode_to_utf8(std::string_view codec, std::string_view bytes);

}  // namespace k4::platform
