#include "platform/text_codec.h"

#include <iconv.h>

#include <cerrno>
#include <string>

namespace k4::platform {

std::optional<std::string> decode_to_utf8(std::string_view codec, std::string_view bytes) {
    iconv_t cd = iconv_open("UTF-8", std::string(codec).c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 2);
    char* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    char buf[16384];
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    while (in_left > 0) {
        char* o = buf;
        std::size_t o_left = sizeof buf;
        std::size_t rc = iconv(cd, &in, &in_left, &o, &o_left);
        out.append(buf, static_cast<std::size_t>(o - buf));
        if (rc != static_cast<std::size_t>(-1)) continue;
        if (errno == E2BIG) continue;
        if (errno == EILSEQ) {
            out.append(kReplacement);
            ++in;
            --in_left;
            // Stateful encodings (ISO-2022-JP) start over from their initial state.
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
            continue;
        }
        // EINVAL: an incomplete sequence at the end.
        out.append(kReplacement);
        break;
    }
    // Flush the shift state of stateful encodings.
    char* o = buf;
    std::size_t o_left = sizeof buf;
    iconv(cd, nullptr, nullptr, &o, &o_left);
    out.append(buf, static_cast<std::size_t>(o - buf));
    iconv_close(cd);
    return out;
}

}  // namespace k4::platform
