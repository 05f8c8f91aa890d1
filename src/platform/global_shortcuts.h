#pragma once
// System-wide keyboard shortcuts: a key combination that reaches this program whichever
// program has the keyboard focus. Linux: a key grab on the root window (linux/global_shortcuts.cpp).
// Tests without a display: fake/fake_global_shortcuts.h.
//
// One record of registered combinations per process: a combination registered twice is
// refused as taken, as one held by another program is.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace k4::platform {

enum ShortcutModifier : std::uint32_t { kModControl = 1, kModAlt = 2, kModShift = 4, kModSuper = 8 };

struct Shortcut {
    std::uint32_t modifiers = 0;
    std::string key;        // "F12", "KeyA", "Digit1", "Enter", …
    std::uint64_t id = 0;   // the same for the same combination, however it was written
    bool operator==(const Shortcut& o) const { return id == o.id; }
};

enum class ShortcutState { Pressed, Released };
using ShortcutHandler = std::function<void(const Shortcut&, ShortcutState)>;

// "Control+Alt+Shift+F12", "CommandOrControl+KeyG": modifiers then exactly one key, joined by
// "+". "CommandOrControl" (and "CmdOrCtrl") is Control here. The error names what is wrong.
std::expected<Shortcut, std::string> parse_accelerator(std::string_view accelerator);

class GlobalShortcuts {
public:
    virtual ~GlobalShortcuts() = default;
    // Takes the combination and waits until the window system has answered. The handler is
    // called on the main thread, once for the press and once for the release; a key held
    // down (auto-repeat) is one press.
    virtual std::expected<void, std::string> register_shortcut(const Shortcut& s, ShortcutHandler handler) = 0;
    virtual bool is_registered(const Shortcut& s) = 0;
    virtual std::expected<void, std::string> unregister(const Shortcut& s) = 0;
};

// The key grabs on a connection of our own to the display; null without one. `post` carries
// a handler call to the main thread.
std::shared_ptr<GlobalShortcuts> make_x11_global_shortcuts(std::function<void(std::function<void()>)> post);

}  // namespace k4::platform
