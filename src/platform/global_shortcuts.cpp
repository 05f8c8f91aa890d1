/*
 * Turns an accelerator text into a `Shortcut`. The text is cut at each "+"; modifier words are
 * gathered as bits, and the single key is looked up in a fixed table of names. Malformed input
 * leaves early with a message, and the id is built last from the bits and the key's place in the
 * table.
 */
#include "platform/global_shortcuts.h"

#include <array>
#include <cctype>
#include <vector>

namespace k4::platform {

namespace {

// The keys the settings can name; the index (plus one) is the key's part of the id.
std::vector<std::string> key_names() {
    // The order fixes the ids: KeyA is 1, KeyZ 26, Digit0 27, F1 37 and F12 48. Inserting a name
    // shifts the ids of those after it.
    std::vector<std::string> k;
    for (char c = 'A'; c <= 'Z'; ++c) k.push_back(std::string("Key") + c);
    for (char c = '0'; c <= '9'; ++c) k.push_back(std::string("Digit") + c);
    for (int i = 1; i <= 24; ++i) k.push_back("F" + std::to_string(i));
    for (const char* n : {"Enter", "Space", "Escape", "Tab", "Backspace", "Delete", "Insert", "Home", "End", "PageUp",
                          "PageDown", "ArrowUp", "ArrowDown", "ArrowLeft", "ArrowRight", "Minus", "Equal", "Backquote",
                          "BracketLeft", "BracketRight", "Backslash", "Semicolon", "Quote", "Comma", "Period", "Slash"})
        k.push_back(n);
    return k;
}

std::string lower(std::string_view s) {
    std::string out(s);
    // The cast to unsigned char is needed because `std::tolower` is undefined for negative values,
    // which non-ASCII bytes can be.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

}  // namespace

std::expected<Shortcut, std::string> parse_accelerator(std::string_view accelerator) {
    static const std::vector<std::string> keys = key_names();
    Shortcut s;
    std::size_t key_index = 0;
    std::string_view rest = accelerator;
    if (trim(rest).empty()) return std::unexpected(std::string("组合键是空的"));
    while (true) {
        auto cut = rest.find('+');
        std::string_view part = trim(rest.substr(0, cut));
        // Catches "Ctrl++A" and also a trailing "+", which leaves an empty rest for the next
        // round.
        if (part.empty()) return std::unexpected("“" + std::string(accelerator) + "”里有空的一段");
        std::string p = lower(part);
        std::uint32_t mod = 0;
        if (p == "commandorcontrol" || p == "cmdorctrl" || p == "control" || p == "ctrl") mod = kModControl;
        else if (p == "alt" || p == "option") mod = kModAlt;
        else if (p == "shift") mod = kModShift;
        else if (p == "super" || p == "meta" || p == "command" || p == "cmd") mod = kModSuper;
        if (mod) {
            if (key_index) return std::unexpected("修饰键“" + std::string(part) + "”要写在按键前面");
            // Repeated modifiers merge, so "Ctrl+Control+A" equals "Ctrl+A".
            s.modifiers |= mod;
        } else {
            if (key_index) return std::unexpected(std::string("只能有一个按键"));
            // A bare letter or digit stands for its key.
            std::string name(part);
            if (name.size() == 1 && std::isalpha(static_cast<unsigned char>(name[0])))
                name = std::string("Key") + static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
            else if (name.size() == 1 && std::isdigit(static_cast<unsigned char>(name[0])))
                name = "Digit" + name;
            // Case is ignored and the table's spelling is kept: "f12" is stored as "F12".
            for (std::size_t i = 0; i < keys.size(); ++i)
                if (lower(keys[i]) == lower(name)) key_index = i + 1;
            if (!key_index) return std::unexpected("不认识的按键“" + std::string(part) + "”");
            s.key = keys[key_index - 1];
        }
        if (cut == std::string_view::npos) break;
        rest = rest.substr(cut + 1);
    }
    // Reached when only modifiers were given, as in "Ctrl+Alt".
    if (!key_index) return std::unexpected(std::string("缺少按键"));
    // "Ctrl+Alt+F12" has modifiers 1 | 2 = 3 and key index 48, giving 0x300000030. The halves
    // cannot overlap.
    s.id = (static_cast<std::uint64_t>(s.modifiers) << 32) | key_index;
    return s;
}

}  // namespace k4::platform
