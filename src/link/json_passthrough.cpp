#include "link/json_passthrough.h"

#include <algorithm>
#include <cstring>

#include "core/json.h"
#include "core/text.h"
#include "platform/os.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace k4 {

namespace {

inline bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

inline bool plain_byte(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

// The first position from `i` holding a quote, a backslash, a control byte or a byte of a
// multi-byte sequence: everything before it is copied as it is.
std::size_t skip_plain(const char* p, std::size_t i, std::size_t n) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"'), bslash = _mm_set1_epi8('\\'), space = _mm_set1_epi8(0x20);
    // Signed compare: bytes from 0x80 up are negative, so they count as below 0x20 too.
    auto hits = [&](std::size_t at) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
        return _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, bslash)), _mm_cmplt_epi8(v, space));
    };
    // A base64 image is megabytes without a stop: four blocks are tested at once and only a
    // block group with a hit is looked into.
    for (; i + 64 <= n; i += 64) {
        const __m128i a = hits(i), b = hits(i + 16), c = hits(i + 32), d = hits(i + 48);
        if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d))) == 0) continue;
        break;
    }
    for (; i + 16 <= n; i += 16)
        if (int m = _mm_movemask_epi8(hits(i))) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(m)));
#endif
    while (i < n && plain_byte(static_cast<unsigned char>(p[i]))) ++i;
    return i;
}

// The first quote or backslash from `i` (the text is known to be valid there).
std::size_t find_quote_or_backslash(const char* p, std::size_t i, std::size_t n) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"'), bslash = _mm_set1_epi8('\\');
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, bslash));
        if (int m = _mm_movemask_epi8(hit)) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(m)));
    }
#endif
    while (i < n && p[i] != '"' && p[i] != '\\') ++i;
    return i;
}

// Length of the well-formed UTF-8 sequence at p[0] (the ranges of RFC 3629, as the parser
// checks them), or 0.
std::size_t utf8_sequence(const unsigned char* p, std::size_t left) {
    const unsigned char c = p[0];
    auto cont = [&](std::size_t k, unsigned char lo, unsigned char hi) { return k < left && p[k] >= lo && p[k] <= hi; };
    if (c >= 0xC2 && c <= 0xDF) return cont(1, 0x80, 0xBF) ? 2 : 0;
    if (c == 0xE0) return cont(1, 0xA0, 0xBF) && cont(2, 0x80, 0xBF) ? 3 : 0;
    if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1, 0x80, 0xBF) && cont(2, 0x80, 0xBF) ? 3 : 0;
    if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2, 0x80, 0xBF) ? 3 : 0;
    if (c == 0xF0) return cont(1, 0x90, 0xBF) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
    if (c >= 0xF1 && c <= 0xF3) return cont(1, 0x80, 0xBF) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
    if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
    return 0;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Four hex digits at p, or -1.
int hex4(const char* p, std::size_t left) {
    if (left < 4) return -1;
    int v = 0;
    for (int k = 0; k < 4; ++k) {
        int h = hex_value(p[k]);
        if (h < 0) return -1;
        v = v * 16 + h;
    }
    return v;
}

// Decodes the escape at p[0] == '\\' into `out` (when given); the bytes it took, or 0 when
// the parser would refuse it.
std::size_t decode_escape(const char* p, std::size_t left, std::string* out) {
    if (left < 2) return 0;
    char c = p[1], put;
    switch (c) {
        case '"': put = '"'; break;
        case '\\': put = '\\'; break;
        case '/': put = '/'; break;
        case 'b': put = '\b'; break;
        case 'f': put = '\f'; break;
        case 'n': put = '\n'; break;
        case 'r': put = '\r'; break;
        case 't': put = '\t'; break;
        case 'u': {
            int hi = hex4(p + 2, left - 2);
            if (hi < 0) return 0;
            char32_t cp = static_cast<char32_t>(hi);
            std::size_t used = 6;
            if (hi >= 0xDC00 && hi <= 0xDFFF) return 0;
            if (hi >= 0xD800 && hi <= 0xDBFF) {
                if (left < 12 || p[6] != '\\' || p[7] != 'u') return 0;
                int lo = hex4(p + 8, left - 8);
                if (lo < 0xDC00 || lo > 0xDFFF) return 0;
                cp = 0x10000 + ((static_cast<char32_t>(hi) - 0xD800) << 10) + (static_cast<char32_t>(lo) - 0xDC00);
                used = 12;
            }
            if (out) *out += utf8_encode(std::u32string_view(&cp, 1));
            return used;
        }
        default: return 0;
    }
    if (out) out->push_back(put);
    return 2;
}

// The library's escapes for a decoded string: the two-letter ones where JSON has them, \u00xx
// (lower-case hex) for the other control bytes, everything else as it is.
void append_escaped(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::size_t from = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s.data() + from, i - from);
        from = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\u00";
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 15]);
        }
    }
    out.append(s.data() + from, s.size() - from);
}

// Decodes the string whose opening quote is at `at` (known valid); the position after it.
std::size_t decode_string(std::string_view t, std::size_t at, std::string& out) {
    std::size_t i = at + 1;
    for (;;) {
        std::size_t j = find_quote_or_backslash(t.data(), i, t.size());
        out.append(t.data() + i, j - i);
        if (t[j] == '"') return j + 1;
        i = j + decode_escape(t.data() + j, t.size() - j, &out);
    }
}

}  // namespace

void TextStops::add(const char* text, std::size_t from, std::size_t to) {
    if (given_up_) return;
    if (from != end_ || to > UINT32_MAX) return give_up();
    for (std::size_t i = skip_plain(text, from, to); i < to; i = skip_plain(text, i + 1, to)) {
        if (at_.size() == kMaxStops) return give_up();
        at_.push_back(static_cast<std::uint32_t>(i));
    }
    end_ = to;
}

void TextStops::give_up() {
    given_up_ = true;
    at_ = {};
}

std::size_t JsonPassthrough::next_stop(std::size_t from) {
    if (!stops_) return skip_plain(t_.data(), from, t_.size());
    const auto& at = *stops_;
    while (stop_ < at.size() && at[stop_] < from) ++stop_;
    return stop_ < at.size() ? at[stop_] : t_.size();
}

void JsonPassthrough::skip_space() {
    while (i_ < t_.size() && is_space(t_[i_])) {
        ++i_;
        canonical_ = false;
        order_only_ = false;
    }
}

bool JsonPassthrough::string_token(Pos& at, std::string_view* decoded) {
    at = i_;
    const char* p = t_.data();
    const std::size_t n = t_.size();
    std::size_t i = i_ + 1;
    bool escaped = false;
    for (;;) {
        i = next_stop(i);
        if (i >= n) return false;
        unsigned char c = static_cast<unsigned char>(p[i]);
        if (c == '"') break;
        if (c == '\\') {
            std::size_t used = decode_escape(p + i, n - i, nullptr);
            if (used == 0) return false;
            escaped = true;
            i += used;
            continue;
        }
        if (c < 0x20) return false;
        std::size_t used = utf8_sequence(reinterpret_cast<const unsigned char*>(p + i), n - i);
        if (used == 0) return false;
        i += used;
    }
    if (escaped) canonical_ = order_only_ = false;
    if (decoded) {
        if (!escaped) {
            *decoded = t_.substr(at + 1, i - at - 1);
        } else {
            std::string& k = decoded_keys_.emplace_back();
            decode_string(t_, at, k);
            *decoded = k;
        }
    }
    i_ = i + 1;
    return true;
}

bool JsonPassthrough::number_token() {
    const std::size_t b = i_;
    const std::size_t n = t_.size();
    std::size_t i = i_;
    if (i < n && t_[i] == '-') ++i;
    if (i >= n) return false;
    if (t_[i] == '0') {
        ++i;
    } else if (t_[i] >= '1' && t_[i] <= '9') {
        while (i < n && is_digit(t_[i])) ++i;
    } else {
        return false;
    }
    bool plain = true;
    if (i < n && t_[i] == '.') {
        plain = false;
        ++i;
        if (i >= n || !is_digit(t_[i])) return false;
        while (i < n && is_digit(t_[i])) ++i;
    }
    if (i < n && (t_[i] == 'e' || t_[i] == 'E')) {
        plain = false;
        ++i;
        if (i < n && (t_[i] == '+' || t_[i] == '-')) ++i;
        if (i >= n || !is_digit(t_[i])) return false;
        while (i < n && is_digit(t_[i])) ++i;
    }
    // Up to 18 digits every integer fits the parser's integer types and is written back as
    // it came; "-0", fractions, exponents and longer integers are the library's to write.
    std::string_view tok = t_.substr(b, i - b);
    std::size_t digits = tok.size() - (tok[0] == '-' ? 1 : 0);
    if (!plain || digits > 18 || tok == "-0") {
        canonical_ = order_only_ = false;
        // The library itself reads such a number (a value out of range is its error, and the
        // parser's path reports it).
        Json v = Json::parse(tok.begin(), tok.end(), nullptr, false);
        if (v.is_discarded()) return false;
        numbers_.emplace_back(b, dump_json(v));
    }
    i_ = i;
    return true;
}

bool JsonPassthrough::value(std::size_t depth) {
    if (i_ >= t_.size()) return false;
    const char c = t_[i_];
    if (c == '"') {
        Pos at;
        return string_token(at, nullptr);
    }
    if (c == '{' || c == '[') {
        if (depth + 1 > max_depth_) return false;
        const Pos open = i_;
        ++i_;
        skip_space();
        if (c == '[') {
            if (i_ < t_.size() && t_[i_] == ']') {
                ++i_;
                return true;
            }
            for (;;) {
                if (!value(depth + 1)) return false;
                skip_space();
                if (i_ >= t_.size()) return false;
                if (t_[i_] == ',') {
                    ++i_;
                    skip_space();
                    continue;
                }
                if (t_[i_] != ']') return false;
                ++i_;
                return true;
            }
        }
        const std::size_t slot = objects_.size();
        objects_.push_back(Object{open});
        std::vector<Member> mine;
        if (i_ < t_.size() && t_[i_] == '}') {
            ++i_;
        } else {
            for (;;) {
                if (i_ >= t_.size() || t_[i_] != '"') return false;
                Member m{};
                if (!string_token(m.key_at, &m.key)) return false;
                skip_space();
                if (i_ >= t_.size() || t_[i_] != ':') return false;
                ++i_;
                skip_space();
                m.value_at = i_;
                if (!value(depth + 1)) return false;
                m.value_end = i_;
                mine.push_back(m);
                skip_space();
                if (i_ >= t_.size()) return false;
                if (t_[i_] == ',') {
                    ++i_;
                    skip_space();
                    continue;
                }
                if (t_[i_] != '}') return false;
                ++i_;
                break;
            }
        }
        bool ascending = true;
        for (std::size_t k = 1; k < mine.size() && ascending; ++k) ascending = mine[k - 1].key < mine[k].key;
        if (!ascending) {
            canonical_ = false;
            std::stable_sort(mine.begin(), mine.end(), [](const Member& a, const Member& b) { return a.key < b.key; });
            // Of equal keys the parser keeps the last value.
            std::vector<Member> kept;
            kept.reserve(mine.size());
            for (std::size_t k = 0; k < mine.size(); ++k)
                if (k + 1 == mine.size() || mine[k + 1].key != mine[k].key) kept.push_back(mine[k]);
            if (kept.size() != mine.size()) order_only_ = false;
            mine.swap(kept);
        }
        objects_[slot].end = i_;
        objects_[slot].first = static_cast<std::uint32_t>(members_.size());
        objects_[slot].count = static_cast<std::uint32_t>(mine.size());
        members_.insert(members_.end(), mine.begin(), mine.end());
        return true;
    }
    if (c == 't' || c == 'f' || c == 'n') {
        std::string_view word = c == 't' ? "true" : (c == 'f' ? "false" : "null");
        if (t_.substr(i_, word.size()) != word) return false;
        i_ += word.size();
        return true;
    }
    return number_token();
}

bool JsonPassthrough::scan(std::string_view text, std::size_t max_depth, const TextStops* stops) {
    t_ = text;
    stops_ = stops && stops->covers(text.size()) ? &stops->positions() : nullptr;
    stop_ = 0;
    i_ = 0;
    canonical_ = true;
    order_only_ = true;
    max_depth_ = max_depth;
    objects_.clear();
    members_.clear();
    decoded_keys_.clear();
    numbers_.clear();
    // The parser skips a byte order mark at the start.
    if (t_.starts_with("\xEF\xBB\xBF")) {
        i_ = 3;
        canonical_ = order_only_ = false;
    }
    skip_space();
    root_ = i_;
    if (!value(0)) return false;
    skip_space();
    return i_ == t_.size();
}

const JsonPassthrough::Object* JsonPassthrough::object_at(Pos at) const {
    auto it = std::lower_bound(objects_.begin(), objects_.end(), at, [](const Object& o, Pos p) { return o.at < p; });
    return it != objects_.end() && it->at == at ? &*it : nullptr;
}

std::optional<JsonPassthrough::Pos> JsonPassthrough::member(Pos object, std::string_view key) const {
    const Object* o = object_at(object);
    if (!o) return std::nullopt;
    auto b = members_.begin() + o->first, e = b + o->count;
    auto it = std::lower_bound(b, e, key, [](const Member& m, std::string_view k) { return m.key < k; });
    if (it == e || it->key != key) return std::nullopt;
    return it->value_at;
}

std::optional<std::string> JsonPassthrough::string_at(Pos at) const {
    if (at >= t_.size() || t_[at] != '"') return std::nullopt;
    std::string out;
    decode_string(t_, at, out);
    return out;
}

std::optional<std::pair<std::string, JsonPassthrough::Pos>> JsonPassthrough::string_and_end(Pos at) const {
    if (at >= t_.size() || t_[at] != '"') return std::nullopt;
    std::pair<std::string, Pos> out;
    out.second = decode_string(t_, at, out.first);
    return out;
}

std::optional<bool> JsonPassthrough::bool_at(Pos at) const {
    if (t_.substr(at, 4) == "true") return true;
    if (t_.substr(at, 5) == "false") return false;
    return std::nullopt;
}

std::string JsonPassthrough::write() const {
    if (canonical_) return std::string(t_.substr(root_));
    std::string out;
    out.reserve(t_.size());
    platform::prefer_large_pages(out.data(), t_.size());
    write_value(root_, out);
    return out;
}

std::string JsonPassthrough::write(std::string&& text) {
    if (canonical_) return std::move(text);
    if (!order_only_ || text.data() != t_.data() || text.size() != t_.size()) return write();
    // Inner objects first: each is put in order inside its own member's span, which the outer
    // object then moves as a whole.
    std::string spare;
    for (auto o = objects_.rbegin(); o != objects_.rend(); ++o) order_members(*o, text.data(), spare);
    t_ = {};
    return std::move(text);
}

// The members of `o` in key order within the object's own bytes. Without spaces the object
// holds its members joined by commas, in order or not, so the ordered text has the same length.
// The largest member moves once by memmove; the others go through `spare`.
void JsonPassthrough::order_members(const Object& o, char* text, std::string& spare) const {
    if (o.count < 2) return;
    const Member* sorted = members_.data() + o.first;
    bool ascending = true;
    for (std::uint32_t k = 1; k < o.count && ascending; ++k) ascending = sorted[k - 1].key_at < sorted[k].key_at;
    if (ascending) return;
    auto length = [](const Member& m) { return m.value_end - m.key_at; };
    std::uint32_t big = 0;
    for (std::uint32_t k = 1; k < o.count; ++k)
        if (length(sorted[k]) > length(sorted[big])) big = k;
    spare.clear();
    for (std::uint32_t k = 0; k < o.count; ++k)
        if (k != big) spare.append(text + sorted[k].key_at, length(sorted[k]));
    Pos out = o.at + 1;
    for (std::uint32_t k = 0; k < big; ++k) out += length(sorted[k]) + 1;
    std::memmove(text + out, text + sorted[big].key_at, length(sorted[big]));
    out = o.at + 1;
    std::size_t from = 0;
    for (std::uint32_t k = 0; k < o.count; ++k) {
        if (k) text[out++] = ',';
        const std::size_t n = length(sorted[k]);
        if (k != big) {
            std::memcpy(text + out, spare.data() + from, n);
            from += n;
        }
        out += n;
    }
}

JsonPassthrough::Pos JsonPassthrough::write_string(Pos at, std::string& out) const {
    std::size_t j = find_quote_or_backslash(t_.data(), at + 1, t_.size());
    if (t_[j] == '"') {
        out.append(t_.data() + at, j + 1 - at);
        return j + 1;
    }
    std::string decoded;
    Pos end = decode_string(t_, at, decoded);
    out.push_back('"');
    append_escaped(out, decoded);
    out.push_back('"');
    return end;
}

JsonPassthrough::Pos JsonPassthrough::write_number(Pos at, std::string& out) const {
    std::size_t i = at;
    while (i < t_.size() && (is_digit(t_[i]) || t_[i] == '-' || t_[i] == '+' || t_[i] == '.' || t_[i] == 'e' ||
                             t_[i] == 'E'))
        ++i;
    auto it = std::lower_bound(numbers_.begin(), numbers_.end(), at,
                               [](const std::pair<Pos, std::string>& n, Pos p) { return n.first < p; });
    if (it != numbers_.end() && it->first == at) out += it->second;
    else out.append(t_.substr(at, i - at));
    return i;
}

JsonPassthrough::Pos JsonPassthrough::write_value(Pos at, std::string& out) const {
    auto skip = [&](Pos p) {
        while (p < t_.size() && is_space(t_[p])) ++p;
        return p;
    };
    const char c = t_[at];
    if (c == '"') return write_string(at, out);
    if (c == '[') {
        out.push_back('[');
        Pos p = skip(at + 1);
        if (t_[p] == ']') {
            out.push_back(']');
            return p + 1;
        }
        for (;;) {
            p = skip(write_value(p, out));
            if (t_[p] == ']') {
                out.push_back(']');
                return p + 1;
            }
            out.push_back(',');
            p = skip(p + 1);
        }
    }
    if (c == '{') {
        const Object* o = object_at(at);
        out.push_back('{');
        for (std::uint32_t k = 0; k < o->count; ++k) {
            const Member& m = members_[o->first + k];
            if (k) out.push_back(',');
            write_string(m.key_at, out);
            out.push_back(':');
            write_value(m.value_at, out);
        }
        out.push_back('}');
        return o->end;
    }
    if (c == 't') {
        out += "true";
        return at + 4;
    }
    if (c == 'f') {
        out += "false";
        return at + 5;
    }
    if (c == 'n') {
        out += "null";
        return at + 4;
    }
    return write_number(at, out);
}

}  // namespace k4
