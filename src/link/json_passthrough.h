#pragma once
// A plug-in result can carry a whole selection as base64 text, hundreds of megabytes. The page
// must get exactly the text it got when the bridge parsed the record and wrote it out again
// (sorted keys, no spaces, the JSON library's escapes and numbers), but building the value
// and writing it back costs seconds at that size. This reader checks the text as the parser
// would, remembers only where each object's members are, and writes the same canonical text
// by copying spans; a text that is canonical already is used as it is. Whatever it does not
// vouch for (invalid JSON, nesting past the bridge's limit) is left to the parser's own path.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace k4 {

// Where a text stops the string reader (quotes, backslashes, control bytes, bytes of
// multi-byte sequences), gathered piece by piece while a body arrives and its bytes are still
// in the cache: the scan after the last byte then need not read a huge body from memory again.
// A text with too many stops for the list to pay gives it up.
class TextStops {
public:
    static constexpr std::size_t kMaxStops = 262'144;
    // The stops in text[from, to); the pieces come in order and without gaps.
    void add(const char* text, std::size_t from, std::size_t to);
    // True when the list holds every stop of text[0, n).
    bool covers(std::size_t n) const { return !given_up_ && end_ == n; }
    const std::vector<std::uint32_t>& positions() const { return at_; }

private:
    void give_up();
    std::vector<std::uint32_t> at_;
    std::size_t end_ = 0;
    bool given_up_ = false;
};

class JsonPassthrough {
public:
    // Where a value's text starts in the document.
    using Pos = std::size_t;

    // False when the text is not JSON, or nests deeper than `max_depth`.
    // `stops`, when it covers the text, spares the string reader its own search.
    bool scan(std::string_view text, std::size_t max_depth, const TextStops* stops = nullptr);

    // After a successful scan: true when the text is byte for byte what the library writes.
    bool canonical() const { return canonical_; }
    // The text the JSON library writes for the parsed document.
    std::string write() const;
    // The same for the scanned `text` itself, handed over: where it differs from the library's
    // text only in the order of members, they are put in order within its own memory (no
    // second copy of a huge body); otherwise as write(). The scan's positions are spent.
    std::string write(std::string&& text);

    Pos root() const { return root_; }
    // The value of `key` in the object at `object` (the last one of equal keys, as the parser
    // keeps); none when `object` is not an object or has no such key.
    std::optional<Pos> member(Pos object, std::string_view key) const;
    // The string at `at`, decoded; none when it is not a string.
    std::optional<std::string> string_at(Pos at) const;
    // The same, with the position after its closing quote (a string cut out of the text).
    std::optional<std::pair<std::string, Pos>> string_and_end(Pos at) const;
    // The literal true or false at `at`; none for every other value.
    std::optional<bool> bool_at(Pos at) const;

private:
    struct Member {
        std::string_view key;  // decoded
        Pos key_at;            // the key's opening quote
        Pos value_at;
        Pos value_end;  // the position after the value
    };
    struct Object {
        Pos at, end = 0;  // the opening brace, and the position after the closing one
        std::uint32_t first = 0, count = 0;  // into members_, sorted by key, duplicates dropped
    };

    bool value(std::size_t depth);
    bool string_token(Pos& at, std::string_view* decoded);
    bool number_token();
    void skip_space();
    std::size_t next_stop(std::size_t from);
    const Object* object_at(Pos at) const;
    void order_members(const Object& o, char* text, std::string& spare) const;

    // Writing; each returns the position after the value it wrote.
    Pos write_value(Pos at, std::string& out) const;
    Pos write_string(Pos at, std::string& out) const;
    Pos write_number(Pos at, std::string& out) const;

    std::string_view t_;
    Pos i_ = 0;
    Pos root_ = 0;
    bool canonical_ = true;
    // Nothing but members' order differs from the library's text (no spaces, escapes, numbers
    // or equal keys to rewrite).
    bool order_only_ = true;
    std::size_t max_depth_ = 0;
    const std::vector<std::uint32_t>* stops_ = nullptr;
    std::size_t stop_ = 0;  // the first of stops_ not behind the reader
    std::vector<Object> objects_;  // in text order
    std::vector<Member> members_;
    std::deque<std::string> decoded_keys_;  // keys that had escapes
    // Numbers the library writes differently (fractions, exponents, long integers, -0): their
    // position and the library's text, in text order.
    std::vector<std::pair<Pos, std::string>> numbers_;
};

}  // namespace k4
