// Global shortcuts as passive key grabs on the root window, on an XCB connection of our own.
// XCB and not Xlib: a grab another client holds answers BadAccess, and only a checked XCB
// request hands that error to the caller who made it. Xlib reports it to the process-wide
// error handler, and GDK's handler ignores connections it did not open.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/global_shortcuts.h"

namespace k4::platform {

namespace {

constexpr std::uint16_t kRelevantMods = XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_4;
// CapsLock and NumLock change the event's state; a grab for each combination of them makes
// the shortcut work whatever the lock keys say.
constexpr std::uint16_t kLockVariants[] = {0, XCB_MOD_MASK_LOCK, XCB_MOD_MASK_2, XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2};
constexpr std::uint8_t kBadAccess = 10;

std::uint32_t keysym_of(const std::string& key) {
    if (key.size() == 4 && key.starts_with("Key")) return static_cast<std::uint32_t>('a' + (key[3] - 'A'));
    if (key.size() == 6 && key.starts_with("Digit")) return static_cast<std::uint32_t>(key[5]);
    if (key.size() >= 2 && key[0] == 'F' && std::isdigit(static_cast<unsigned char>(key[1])))
        return 0xffbe + static_cast<std::uint32_t>(std::atoi(key.c_str() + 1) - 1);
    static const std::map<std::string, std::uint32_t> named{
        {"Enter", 0xff0d},       {"Space", 0x20},         {"Escape", 0xff1b},     {"Tab", 0xff09},
        {"Backspace", 0xff08},   {"Delete", 0xffff},      {"Insert", 0xff63},     {"Home", 0xff50},
        {"End", 0xff57},         {"PageUp", 0xff55},      {"PageDown", 0xff56},   {"ArrowLeft", 0xff51},
        {"ArrowUp", 0xff52},     {"ArrowRight", 0xff53},  {"ArrowDown", 0xff54},  {"Minus", 0x2d},
        {"Equal", 0x3d},         {"Backquote", 0x60},     {"BracketLeft", 0x5b},  {"BracketRight", 0x5d},
        {"Backslash", 0x5c},     {"Semicolon", 0x3b},     {"Quote", 0x27},        {"Comma", 0x2c},
        {"Period", 0x2e},        {"Slash", 0x2f}};
    auto it = named.find(key);
    return it == named.end() ? 0 : it->second;
}

std::uint16_t x_mods(std::uint32_t m) {
    std::uint16_t x = 0;
    if (m & kModControl) x |= XCB_MOD_MASK_CONTROL;
    if (m & kModAlt) x |= XCB_MOD_MASK_1;
    if (m & kModShift) x |= XCB_MOD_MASK_SHIFT;
    if (m & kModSuper) x |= XCB_MOD_MASK_4;
    return x;
}

class X11Shortcuts final : public GlobalShortcuts {
public:
    X11Shortcuts(xcb_connection_t* c, xcb_window_t root, std::function<void(std::function<void()>)> post)
        : c_(c), root_(root), post_(std::move(post)) {
        if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
    }
    ~X11Shortcuts() override {
        stop_.store(true);
        if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
        if (reader_.joinable()) reader_.join();
        xcb_disconnect(c_);
        for (int fd : wake_)
            if (fd >= 0) ::close(fd);
    }

    void start() {
        reader_ = std::thread([this] { read_events(); });
    }

    std::expected<void, std::string> register_shortcut(const Shortcut& s, ShortcutHandler handler) override {
        std::lock_guard l(m_);
        if (grabs_.count(s.id)) return std::unexpected(std::string("这个组合键在本程序里已经注册过"));
        xcb_keycode_t code = keycode_of(keysym_of(s.key));
        if (!code) return std::unexpected("键盘上找不到按键 " + s.key);
        std::uint16_t mods = x_mods(s.modifiers);
        std::vector<std::uint16_t> done;
        for (std::uint16_t lock : kLockVariants) {
            auto cookie = xcb_grab_key_checked(c_, 0, root_, mods | lock, code, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
            if (xcb_generic_error_t* e = xcb_request_check(c_, cookie)) {
                std::uint8_t code_of_error = e->error_code;
                std::free(e);
                for (std::uint16_t d : done) xcb_ungrab_key(c_, code, root_, mods | d);
                xcb_flush(c_);
                if (code_of_error == kBadAccess) return std::unexpected(std::string("BadAccess: 另一个程序已占用这个组合键"));
                return std::unexpected("X 错误 " + std::to_string(code_of_error));
            }
            done.push_back(lock);
        }
        xcb_flush(c_);
        grabs_[s.id] = Grab{code, mods, s, std::make_shared<ShortcutHandler>(std::move(handler)), false};
        return {};
    }

    bool is_registered(const Shortcut& s) override {
        std::lock_guard l(m_);
        return grabs_.count(s.id) > 0;
    }

    std::expected<void, std::string> unregister(const Shortcut& s) override {
        std::lock_guard l(m_);
        auto it = grabs_.find(s.id);
        if (it == grabs_.end()) return std::unexpected(std::string("没有注册这个组合键"));
        for (std::uint16_t lock : kLockVariants) xcb_ungrab_key(c_, it->second.code, root_, it->second.mods | lock);
        xcb_flush(c_);
        grabs_.erase(it);
        return {};
    }

private:
    struct Grab {
        xcb_keycode_t code;
        std::uint16_t mods;
        Shortcut shortcut;
        std::shared_ptr<ShortcutHandler> handler;
        bool down;
    };

    xcb_keycode_t keycode_of(std::uint32_t keysym) {
        if (!keysym) return 0;
        const xcb_setup_t* setup = xcb_get_setup(c_);
        xcb_keycode_t lo = setup->min_keycode, hi = setup->max_keycode;
        auto* r = xcb_get_keyboard_mapping_reply(c_, xcb_get_keyboard_mapping(c_, lo, static_cast<std::uint8_t>(hi - lo + 1)), nullptr);
        if (!r) return 0;
        xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(r);
        int per = r->keysyms_per_keycode;
        xcb_keycode_t found = 0;
        for (int k = 0; k <= hi - lo && !found; ++k)
            for (int i = 0; i < per && !found; ++i)
                if (syms[k * per + i] == keysym) found = static_cast<xcb_keycode_t>(lo + k);
        std::free(r);
        return found;
    }

    // A key held down repeats as release-press pairs; a release while the key is still down
    // is such a repeat, so holding the key is one press.
    bool physically_down(xcb_keycode_t code) {
        auto* r = xcb_query_keymap_reply(c_, xcb_query_keymap(c_), nullptr);
        if (!r) return false;
        bool down = (r->keys[code / 8] >> (code % 8)) & 1;
        std::free(r);
        return down;
    }

    void deliver(std::shared_ptr<ShortcutHandler> h, Shortcut s, ShortcutState st) {
        if (post_) post_([h, s, st] { (*h)(s, st); });
        else (*h)(s, st);
    }

    void on_key(bool press, xcb_keycode_t code, std::uint16_t state) {
        std::shared_ptr<ShortcutHandler> h;
        Shortcut s;
        {
            std::lock_guard l(m_);
            for (auto& [id, g] : grabs_) {
                if (g.code != code) continue;
                if (press && (state & kRelevantMods) != g.mods) continue;
                if (press) {
                    if (g.down) return;
                    g.down = true;
                } else {
                    if (!g.down) continue;
                    if (physically_down(code)) return;
                    g.down = false;
                }
                h = g.handler;
                s = g.shortcut;
                break;
            }
        }
        if (h) deliver(h, s, press ? ShortcutState::Pressed : ShortcutState::Released);
    }

    void read_events() {
        int fd = xcb_get_file_descriptor(c_);
        xcb_generic_event_t* held = nullptr;
        while (!stop_.load()) {
            for (;;) {
                xcb_generic_event_t* e = held ? std::exchange(held, nullptr) : xcb_poll_for_event(c_);
                if (!e) break;
                std::uint8_t type = e->response_type & 0x7f;
                if (type == XCB_KEY_RELEASE) {
                    // The server sends a held key's repeat as a release and a press with one
                    // time stamp. Read late (a busy machine), the key may be up by the time we
                    // ask, and the pair would count as a release and a new press.
                    auto* k = reinterpret_cast<xcb_key_press_event_t*>(e);
                    xcb_generic_event_t* next = xcb_poll_for_event(c_);
                    auto* n = reinterpret_cast<xcb_key_press_event_t*>(next);
                    if (next && (next->response_type & 0x7f) == XCB_KEY_PRESS && n->detail == k->detail && n->time == k->time) {
                        std::free(next);
                        std::free(e);
                        continue;
                    }
                    held = next;
                }
                if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) {
                    auto* k = reinterpret_cast<xcb_key_press_event_t*>(e);
                    on_key(type == XCB_KEY_PRESS, k->detail, k->state);
                }
                std::free(e);
            }
            if (xcb_connection_has_error(c_)) return;
            pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (::poll(fds, wake_[0] >= 0 ? 2 : 1, 500) < 0 && errno != EINTR) return;
            if (fds[1].revents & POLLIN) return;
        }
    }

    xcb_connection_t* c_;
    xcb_window_t root_;
    std::function<void(std::function<void()>)> post_;
    std::mutex m_;
    std::map<std::uint64_t, Grab> grabs_;
    int wake_[2] = {-1, -1};
    std::atomic<bool> stop_{false};
    std::thread reader_;
};

}  // namespace

std::shared_ptr<GlobalShortcuts> make_x11_global_shortcuts(std::function<void(std::function<void()>)> post) {
    int screen = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screen);
    if (!c || xcb_connection_has_error(c)) {
        if (c) xcb_disconnect(c);
        return nullptr;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screen && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) {
        xcb_disconnect(c);
        return nullptr;
    }
    auto keys = std::make_shared<X11Shortcuts>(c, it.data->root, std::move(post));
    keys->start();
    return keys;
}

}  // namespace k4::platform
