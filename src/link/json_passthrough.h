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
#include <vector>

namespace k4 {

class JsonPassthrough {
public:
    // Where a value's text starts in the document.
    using Pos = std::size_t;

    // False when the text is not JSON, or nests deeper than `max_depth`.
    bool scan(std::string_view text, std::size_t max_depth);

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
    std::vector<Object> objects_;  // in text order
    std::vector<Member> members_;
    std::deque<std::string> decoded_keys_;  // keys that had escapes
    // Numbers the library writes differently (fractions, exponents, long integers, -0): their
    // position and the library's text, in text order.
    std::vector<std::pair<Pos, std::string>> numbers_;
};

}  // namespace k4
