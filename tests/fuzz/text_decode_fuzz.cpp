// A relayed response body in any charset the relay accepts turns into valid UTF-8, whatever
// its bytes; the charset comes from a Content-Type of any bytes, or is one of the encodings
// picked by the input.
//
// Input: a first byte 0x01 then a byte choosing the encoding, or a Content-Type up to the
// first newline; the body after either.
#include <iterator>
#include <string>

#include "core/text.h"
#include "fuzz_check.h"
#include "relay/text_decode.h"

namespace {
// One label of each encoding of the WHATWG standard (and the replacement one).
constexpr const char* kLabels[] = {
    "utf-8",        "ibm866",       "iso-8859-2",   "iso-8859-3",   "iso-8859-4",    "iso-8859-5",
    "iso-8859-6",   "iso-8859-7",   "iso-8859-8",   "iso-8859-8-i", "iso-8859-10",   "iso-8859-13",
    "iso-8859-14",  "iso-8859-15",  "iso-8859-16",  "koi8-r",       "koi8-u",        "macintosh",
    "windows-874",  "windows-1250", "windows-1251", "windows-1252", "windows-1253",  "windows-1254",
    "windows-1255", "windows-1256", "windows-1257", "windows-1258", "x-mac-cyrillic", "gbk",
    "gb18030",      "big5",         "euc-jp",       "iso-2022-jp",  "shift_jis",     "euc-kr",
    "iso-2022-kr",  "utf-16be",     "utf-16le",     "x-user-defined"};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace k4;
    std::string_view in = fuzz::as_text(data, size);
    std::string content_type;
    if (in.size() >= 2 && in[0] == '\x01') {
        const char* label = kLabels[static_cast<unsigned char>(in[1]) % std::size(kLabels)];
        K4_FUZZ_CHECK(whatwg_encoding_for_label(label).has_value());
        content_type = std::string("text/plain; charset=") + label;
        in.remove_prefix(2);
    } else {
        auto nl = in.find('\n');
        content_type = std::string(in.substr(0, nl));
        in = nl == std::string_view::npos ? std::string_view{} : in.substr(nl + 1);
        if (auto charset = content_type_charset(content_type)) (void)whatwg_encoding_for_label(*charset);
    }
    const std::string text = decode_body_text(content_type, in);
    K4_FUZZ_CHECK(is_valid_utf8(text));
    const std::string lossy = decode_utf8_lossy(in);
    K4_FUZZ_CHECK(is_valid_utf8(lossy));
    // Valid UTF-8 goes through the UTF-8 decoder unchanged.
    K4_FUZZ_CHECK(decode_utf8_lossy(lossy) == lossy);
    if (is_valid_utf8(in)) K4_FUZZ_CHECK(lossy == in);
    return 0;
}
