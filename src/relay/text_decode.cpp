#include "relay/text_decode.h"

#include "core/text.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <utility>

#include "platform/text_codec.h"

namespace k4 {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

struct Label {
    std::string_view label;
    std::string_view encoding;
};

// The labels of the WHATWG Encoding Standard, sorted by label for the binary search below.
constexpr auto kLabels = [] {
    std::array<Label, 228> t = {{
        {"866", "IBM866"}, {"ansi_x3.4-1968", "windows-1252"}, {"arabic", "ISO-8859-6"},
        {"ascii", "windows-1252"}, {"asmo-708", "ISO-8859-6"}, {"big5", "Big5"}, {"big5-hkscs", "Big5"},
        {"chinese", "GBK"}, {"cn-big5", "Big5"}, {"cp1250", "windows-1250"}, {"cp1251", "windows-1251"},
        {"cp1252", "windows-1252"}, {"cp1253", "windows-1253"}, {"cp1254", "windows-1254"},
        {"cp1255", "windows-1255"}, {"cp1256", "windows-1256"}, {"cp1257", "windows-1257"},
        {"cp1258", "windows-1258"}, {"cp819", "windows-1252"}, {"cp866", "IBM866"}, {"csbig5", "Big5"},
        {"cseuckr", "EUC-KR"}, {"cseucpkdfmtjapanese", "EUC-JP"}, {"csgb2312", "GBK"}, {"csibm866", "IBM866"},
        {"csiso2022jp", "ISO-2022-JP"}, {"csiso2022kr", "replacement"}, {"csiso58gb231280", "GBK"},
        {"csiso88596e", "ISO-8859-6"}, {"csiso88596i", "ISO-8859-6"}, {"csiso88598e", "ISO-8859-8"},
        {"csiso88598i", "ISO-8859-8-I"}, {"csisolatin1", "windows-1252"}, {"csisolatin2", "ISO-8859-2"},
        {"csisolatin3", "ISO-8859-3"}, {"csisolatin4", "ISO-8859-4"}, {"csisolatin5", "windows-1254"},
        {"csisolatin6", "ISO-8859-10"}, {"csisolatin9", "ISO-8859-15"}, {"csisolatinarabic", "ISO-8859-6"},
        {"csisolatincyrillic", "ISO-8859-5"}, {"csisolatingreek", "ISO-8859-7"}, {"csisolatinhebrew", "ISO-8859-8"},
        {"cskoi8r", "KOI8-R"}, {"csksc56011987", "EUC-KR"}, {"csmacintosh", "macintosh"}, {"csshiftjis", "Shift_JIS"},
        {"csunicode", "UTF-16LE"}, {"cyrillic", "ISO-8859-5"}, {"dos-874", "windows-874"}, {"ecma-114", "ISO-8859-6"},
        {"ecma-118", "ISO-8859-7"}, {"elot_928", "ISO-8859-7"}, {"euc-jp", "EUC-JP"}, {"euc-kr", "EUC-KR"},
        {"gb18030", "gb18030"}, {"gb2312", "GBK"}, {"gb_2312", "GBK"}, {"gb_2312-80", "GBK"}, {"gbk", "GBK"},
        {"greek", "ISO-8859-7"}, {"greek8", "ISO-8859-7"}, {"hebrew", "ISO-8859-8"}, {"hz-gb-2312", "replacement"},
        {"ibm819", "windows-1252"}, {"ibm866", "IBM866"}, {"iso-10646-ucs-2", "UTF-16LE"},
        {"iso-2022-cn", "replacement"}, {"iso-2022-cn-ext", "replacement"}, {"iso-2022-jp", "ISO-2022-JP"},
        {"iso-2022-kr", "replacement"}, {"iso-8859-1", "windows-1252"}, {"iso-8859-10", "ISO-8859-10"},
        {"iso-8859-11", "windows-874"}, {"iso-8859-13", "ISO-8859-13"}, {"iso-8859-14", "ISO-8859-14"},
        {"iso-8859-15", "ISO-8859-15"}, {"iso-8859-16", "ISO-8859-16"}, {"iso-8859-2", "ISO-8859-2"},
        {"iso-8859-3", "ISO-8859-3"}, {"iso-8859-4", "ISO-8859-4"}, {"iso-8859-5", "ISO-8859-5"},
        {"iso-8859-6", "ISO-8859-6"}, {"iso-8859-6-e", "ISO-8859-6"}, {"iso-8859-6-i", "ISO-8859-6"},
        {"iso-8859-7", "ISO-8859-7"}, {"iso-8859-8", "ISO-8859-8"}, {"iso-8859-8-e", "ISO-8859-8"},
        {"iso-8859-8-i", "ISO-8859-8-I"}, {"iso-8859-9", "windows-1254"}, {"iso-ir-100", "windows-1252"},
        {"iso-ir-101", "ISO-8859-2"}, {"iso-ir-109", "ISO-8859-3"}, {"iso-ir-110", "ISO-8859-4"},
        {"iso-ir-126", "ISO-8859-7"}, {"iso-ir-127", "ISO-8859-6"}, {"iso-ir-138", "ISO-8859-8"},
        {"iso-ir-144", "ISO-8859-5"}, {"iso-ir-148", "windows-1254"}, {"iso-ir-149", "EUC-KR"},
        {"iso-ir-157", "ISO-8859-10"}, {"iso-ir-58", "GBK"}, {"iso8859-1", "windows-1252"},
        {"iso8859-10", "ISO-8859-10"}, {"iso8859-11", "windows-874"}, {"iso8859-13", "ISO-8859-13"},
        {"iso8859-14", "ISO-8859-14"}, {"iso8859-15", "ISO-8859-15"}, {"iso8859-2", "ISO-8859-2"},
        {"iso8859-3", "ISO-8859-3"}, {"iso8859-4", "ISO-8859-4"}, {"iso8859-5", "ISO-8859-5"},
        {"iso8859-6", "ISO-8859-6"}, {"iso8859-7", "ISO-8859-7"}, {"iso8859-8", "ISO-8859-8"},
        {"iso8859-9", "windows-1254"}, {"iso88591", "windows-1252"}, {"iso885910", "ISO-8859-10"},
        {"iso885911", "windows-874"}, {"iso885913", "ISO-8859-13"}, {"iso885914", "ISO-8859-14"},
        {"iso885915", "ISO-8859-15"}, {"iso88592", "ISO-8859-2"}, {"iso88593", "ISO-8859-3"},
        {"iso88594", "ISO-8859-4"}, {"iso88595", "ISO-8859-5"}, {"iso88596", "ISO-8859-6"},
        {"iso88597", "ISO-8859-7"}, {"iso88598", "ISO-8859-8"}, {"iso88599", "windows-1254"},
        {"iso_8859-1", "windows-1252"}, {"iso_8859-15", "ISO-8859-15"}, {"iso_8859-1:1987", "windows-1252"},
        {"iso_8859-2", "ISO-8859-2"}, {"iso_8859-2:1987", "ISO-8859-2"}, {"iso_8859-3", "ISO-8859-3"},
        {"iso_8859-3:1988", "ISO-8859-3"}, {"iso_8859-4", "ISO-8859-4"}, {"iso_8859-4:1988", "ISO-8859-4"},
        {"iso_8859-5", "ISO-8859-5"}, {"iso_8859-5:1988", "ISO-8859-5"}, {"iso_8859-6", "ISO-8859-6"},
        {"iso_8859-6:1987", "ISO-8859-6"}, {"iso_8859-7", "ISO-8859-7"}, {"iso_8859-7:1987", "ISO-8859-7"},
        {"iso_8859-8", "ISO-8859-8"}, {"iso_8859-8:1988", "ISO-8859-8"}, {"iso_8859-9", "windows-1254"},
        {"iso_8859-9:1989", "windows-1254"}, {"koi", "KOI8-R"}, {"koi8", "KOI8-R"}, {"koi8-r", "KOI8-R"},
        {"koi8-ru", "KOI8-U"}, {"koi8-u", "KOI8-U"}, {"koi8_r", "KOI8-R"}, {"korean", "EUC-KR"},
        {"ks_c_5601-1987", "EUC-KR"}, {"ks_c_5601-1989", "EUC-KR"}, {"ksc5601", "EUC-KR"}, {"ksc_5601", "EUC-KR"},
        {"l1", "windows-1252"}, {"l2", "ISO-8859-2"}, {"l3", "ISO-8859-3"}, {"l4", "ISO-8859-4"},
        {"l5", "windows-1254"}, {"l6", "ISO-8859-10"}, {"l9", "ISO-8859-15"}, {"latin1", "windows-1252"},
        {"latin2", "ISO-8859-2"}, {"latin3", "ISO-8859-3"}, {"latin4", "ISO-8859-4"}, {"latin5", "windows-1254"},
        {"latin6", "ISO-8859-10"}, {"logical", "ISO-8859-8-I"}, {"mac", "macintosh"}, {"macintosh", "macintosh"},
        {"ms932", "Shift_JIS"}, {"ms_kanji", "Shift_JIS"}, {"replacement", "replacement"},
        {"shift-jis", "Shift_JIS"}, {"shift_jis", "Shift_JIS"}, {"sjis", "Shift_JIS"},
        {"sun_eu_greek", "ISO-8859-7"}, {"tis-620", "windows-874"}, {"ucs-2", "UTF-16LE"},
        {"unicode", "UTF-16LE"}, {"unicode-1-1-utf-8", "UTF-8"}, {"unicode11utf8", "UTF-8"},
        {"unicode20utf8", "UTF-8"}, {"unicodefeff", "UTF-16LE"}, {"unicodefffe", "UTF-16BE"}, {"us-ascii", "windows-1252"},
        {"utf-16", "UTF-16LE"}, {"utf-16be", "UTF-16BE"}, {"utf-16le", "UTF-16LE"}, {"utf-8", "UTF-8"},
        {"utf8", "UTF-8"}, {"visual", "ISO-8859-8"}, {"windows-1250", "windows-1250"},
        {"windows-1251", "windows-1251"}, {"windows-1252", "windows-1252"}, {"windows-1253", "windows-1253"},
        {"windows-1254", "windows-1254"}, {"windows-1255", "windows-1255"}, {"windows-1256", "windows-1256"},
        {"windows-1257", "windows-1257"}, {"windows-1258", "windows-1258"}, {"windows-31j", "Shift_JIS"},
        {"windows-874", "windows-874"}, {"windows-949", "EUC-KR"}, {"x-cp1250", "windows-1250"},
        {"x-cp1251", "windows-1251"}, {"x-cp1252", "windows-1252"}, {"x-cp1253", "windows-1253"},
        {"x-cp1254", "windows-1254"}, {"x-cp1255", "windows-1255"}, {"x-cp1256", "windows-1256"},
        {"x-cp1257", "windows-1257"}, {"x-cp1258", "windows-1258"}, {"x-euc-jp", "EUC-JP"}, {"x-gbk", "GBK"},
        {"x-mac-cyrillic", "x-mac-cyrillic"}, {"x-mac-roman", "macintosh"}, {"x-mac-ukrainian", "x-mac-cyrillic"},
        {"x-sjis", "Shift_JIS"}, {"x-unicode20utf8", "UTF-8"}, {"x-user-defined", "x-user-defined"},
        {"x-x-big5", "Big5"},
    }};
    std::sort(t.begin(), t.end(), [](const Label& a, const Label& b) { return a.label < b.label; });
    return t;
}();

// The system converter's name for each encoding that is not decoded here.
constexpr std::pair<std::string_view, std::string_view> kSystemCodecs[] = {
    {"IBM866", "IBM866"},           {"ISO-8859-2", "ISO-8859-2"},   {"ISO-8859-3", "ISO-8859-3"},
    {"ISO-8859-4", "ISO-8859-4"},   {"ISO-8859-5", "ISO-8859-5"},   {"ISO-8859-6", "ISO-8859-6"},
    {"ISO-8859-7", "ISO-8859-7"},   {"ISO-8859-8", "ISO-8859-8"},   {"ISO-8859-8-I", "ISO-8859-8"},
    {"ISO-8859-10", "ISO-8859-10"}, {"ISO-8859-13", "ISO-8859-13"}, {"ISO-8859-14", "ISO-8859-14"},
    {"ISO-8859-15", "ISO-8859-15"}, {"ISO-8859-16", "ISO-8859-16"}, {"KOI8-R", "KOI8-R"},
    {"KOI8-U", "KOI8-RU"},          {"macintosh", "MACINTOSH"},     {"windows-874", "CP874"},
    {"windows-1250", "CP1250"},     {"windows-1251", "CP1251"},     {"windows-1253", "CP1253"},
    {"windows-1254", "CP1254"},     {"windows-1255", "CP1255"},     {"windows-1256", "CP1256"},
    {"windows-1257", "CP1257"},     {"windows-1258", "CP1258"},     {"x-mac-cyrillic", "MACUKRAINIAN"},
    // The WHATWG GBK decoder is the gb18030 decoder.
    {"GBK", "GB18030"},             {"gb18030", "GB18030"},         {"Big5", "BIG5-HKSCS"},
    {"EUC-JP", "EUC-JP"},           {"ISO-2022-JP", "ISO-2022-JP"}, {"Shift_JIS", "CP932"},
    {"EUC-KR", "CP949"},
};

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
    return s;
}


std::string decode_utf16(std::string_view bytes, bool big_endian) {
    std::string out;
    out.reserve(bytes.size() * 3 / 2);
    std::optional<char16_t> lead;
    std::size_t i = 0;
    for (; i + 1 < bytes.size(); i += 2) {
        auto b0 = static_cast<unsigned char>(bytes[i]), b1 = static_cast<unsigned char>(bytes[i + 1]);
        char16_t unit = big_endian ? static_cast<char16_t>(b0 << 8 | b1) : static_cast<char16_t>(b1 << 8 | b0);
        if (lead) {
            if (unit >= 0xDC00 && unit <= 0xDFFF) {
                append_utf8(out, 0x10000 + ((static_cast<char32_t>(*lead) - 0xD800) << 10) + (unit - 0xDC00));
                lead.reset();
                continue;
            }
            out.append(kReplacement);
            lead.reset();
        }
        if (unit >= 0xD800 && unit <= 0xDBFF) lead = unit;
        else if (unit >= 0xDC00 && unit <= 0xDFFF) out.append(kReplacement);
        else append_utf8(out, unit);
    }
    if (lead || i < bytes.size()) out.append(kReplacement);
    return out;
}

// windows-1252 bytes 0x80..0x9F; the rest is Latin-1.
constexpr char16_t kWindows1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

std::string decode_single_byte(std::string_view bytes, bool user_defined) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        if (b < 0x80) out.push_back(static_cast<char>(b));
        else if (user_defined) append_utf8(out, 0xF780 + b - 0x80);
        else if (b < 0xA0) append_utf8(out, kWindows1252High[b - 0x80]);
        else append_utf8(out, b);
    }
    return out;
}

std::string decode_as(std::string_view encoding, std::string_view bytes) {
    if (encoding == "UTF-8") return decode_utf8_lossy(bytes);
    if (encoding == "UTF-16LE") return decode_utf16(bytes, false);
    if (encoding == "UTF-16BE") return decode_utf16(bytes, true);
    if (encoding == "windows-1252") return decode_single_byte(bytes, false);
    if (encoding == "x-user-defined") return decode_single_byte(bytes, true);
    // The encodings that browsers refuse to decode (they enable script injection) give one
    // replacement character for the whole body.
    if (encoding == "replacement") return bytes.empty() ? std::string() : std::string(kReplacement);
    for (auto& [name, codec] : kSystemCodecs)
        if (name == encoding)
            if (auto text = platform::decode_to_utf8(codec, bytes)) return *text;
    return decode_utf8_lossy(bytes);
}

bool is_token_char(char c) {
    if (c >= 'a' && c <= 'z') return true;
    if (c >= 'A' && c <= 'Z') return true;
    if (c >= '0' && c <= '9') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

std::optional<std::string_view> whatwg_encoding_for_label(std::string_view label) {
    std::string lower;
    for (char c : trim_ascii(label)) lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
    auto it = std::lower_bound(kLabels.begin(), kLabels.end(), lower,
                               [](const Label& l, const std::string& v) { return l.label < v; });
    if (it == kLabels.end() || it->label != lower) return std::nullopt;
    return it->encoding;
}

std::optional<std::string> content_type_charset(std::string_view value) {
    for (unsigned char c : value)
        if (c < 0x20 || c > 0x7E) return std::nullopt;
    std::size_t i = 0;
    auto skip_ows = [&] {
        while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    };
    auto token = [&] {
        std::size_t b = i;
        while (i < value.size() && is_token_char(value[i])) ++i;
        return value.substr(b, i - b);
    };
    skip_ows();
    if (token().empty()) return std::nullopt;
    if (i >= value.size() || value[i] != '/') return std::nullopt;
    ++i;
    if (token().empty()) return std::nullopt;
    std::optional<std::string> charset;
    while (true) {
        skip_ows();
        if (i >= value.size()) break;
        if (value[i] != ';') return std::nullopt;
        ++i;
        skip_ows();
        if (i >= value.size()) break;
        std::string_view name = token();
        if (name.empty() || i >= value.size() || value[i] != '=') return std::nullopt;
        ++i;
        std::string v;
        if (i < value.size() && value[i] == '"') {
            ++i;
            bool closed = false;
            while (i < value.size()) {
                char c = value[i++];
                if (c == '"') {
                    closed = true;
                    break;
                }
                if (c == '\\' && i < value.size()) c = value[i++];
                v.push_back(c);
            }
            if (!closed) return std::nullopt;
        } else {
            std::string_view t = token();
            if (t.empty()) return std::nullopt;
            v = std::string(t);
        }
        std::string lname;
        for (char c : name) lname.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
        if (lname == "charset" && !charset) charset = std::move(v);
    }
    return charset;
}

std::string decode_body_text(std::string_view content_type, std::string_view bytes) {
    if (bytes.starts_with("\xEF\xBB\xBF")) return decode_utf8_lossy(bytes.substr(3));
    if (bytes.starts_with("\xFE\xFF")) return decode_utf16(bytes.substr(2), true);
    if (bytes.starts_with("\xFF\xFE")) return decode_utf16(bytes.substr(2), false);
    std::string_view encoding = "UTF-8";
    if (!content_type.empty())
        if (auto cs = content_type_charset(content_type))
            if (auto e = whatwg_encoding_for_label(*cs)) encoding = *e;
    return decode_as(encoding, bytes);
}

std::string decode_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    while (i < n) {
        unsigned char b = at(i);
        if (b < 0x80) {
            // A run of ASCII goes in one piece: a service's JSON answer is megabytes of it.
            std::size_t j = i + 1;
            for (std::uint64_t w; j + 8 <= n; j += 8) {
                std::memcpy(&w, bytes.data() + j, 8);
                if (w & 0x8080808080808080ull) break;
            }
            while (j < n && at(j) < 0x80) ++j;
            out.append(bytes.substr(i, j - i));
            i = j;
            continue;
        }
        int need = 0;
        unsigned char lower = 0x80, upper = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) need = 1;
        else if (b >= 0xE0 && b <= 0xEF) {
            need = 2;
            if (b == 0xE0) lower = 0xA0;
            if (b == 0xED) upper = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            need = 3;
            if (b == 0xF0) lower = 0x90;
            if (b == 0xF4) upper = 0x8F;
        } else {
            out.append(kReplacement);
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        int got = 0;
        while (got < need && j < n) {
            unsigned char c = at(j);
            if (c < lower || c > upper) break;
            lower = 0x80;
            upper = 0xBF;
            ++j;
            ++got;
        }
        if (got == need) out.append(bytes.substr(i, j - i));
        else out.append(kReplacement);  // the maximal subpart; the byte that broke it starts afresh
        i = j;
    }
    return out;
}

}  // namespace k4
