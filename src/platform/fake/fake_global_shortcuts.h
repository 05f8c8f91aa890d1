#pragma once
// Global shortcuts without a display: registrations are recorded, combinations can be marked
// as held by another program, and a test presses a key through `press`.
#include <map>
#include <mutex>
#include <set>

#include "platform/global_shortcuts.h"

namespace k4::platform {

class FakeGlobalShortcuts : public GlobalShortcuts {
public:
    std::expected<void, std::string> register_shortcut(const Shortcut& s, ShortcutHandler handler) override {
        std::lock_guard l(m);
        ++registrations;
        if (taken_elsewhere.count(s.id) || handlers.count(s.id)) return std::unexpected(std::string("BadAccess: 按键已被占用"));
        handlers[s.id] = std::move(handler);
        return {};
    }
    bool is_registered(const Shortcut& s) override {
        std::lock_guard l(m);
        return handlers.count(s.id) > 0;
    }
    std::expected<void, std::string> unregister(const Shortcut& s) override {
        std::lock_guard l(m);
        if (!handlers.erase(s.id)) return std::unexpected(std::string("没有注册"));
        return {};
    }
    // Another program takes or frees the combination.
    void hold_elsewhere(std::string_view accelerator) {
        std::lock_guard l(m);
        taken_elsewhere.insert(parse_accelerator(accelerator)->id);
    }
    // The key goes down and up again; false when nothing of ours holds it.
    bool press(std::string_view accelerator, bool with_release = true) {
        auto s = parse_accelerator(accelerator);
        ShortcutHandler h;
        {
            std::lock_guard l(m);
            auto it = handlers.find(s->id);
            if (it == handlers.end()) return false;
            h = it->second;
        }
        h(*s, ShortcutState::Pressed);
        if (with_release) h(*s, ShortcutState::Released);
        return true;
    }
    bool holds(std::string_view accelerator) { return is_registered(*parse_accelerator(accelerator)); }

    std::mutex m;
    std::map<std::uint64_t, ShortcutHandler> handlers;
    std::set<std::uint64_t> taken_elsewhere;
    int registrations = 0;
};

}  // namespace k4::platform
