/*
 * Keeps a list of pretend windows and changes their state on request. Most changes run through
 * `apply`, which finds the window, runs a small mutation and adds a line to `ops`; queries read
 * the state without logging. Removal ends in `destroy_now`, which erases the window and then tells
 * `on_event` once its own lock is gone. One recursive mutex covers the shared state, and the
 * switches and hooks are public so that a test can set them before it drives the program.
 */
#pragma once
// A window shell that records what the program asked of it, for tests and the test page
// host: windows exist by label, operations are logged in order, events are kept per label.
#include <algorithm>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "platform/window_shell.h"

namespace k4::platform {

class FakeWindowShell : public WindowShell {
public:
    struct FakeWindow {
        WindowOptions options;
        bool visible = true;
        bool always_on_top = false;
        bool focusable = true;
        bool enabled = true;
        bool ignore_cursor = false;
        bool minimized = false;
        bool maximized = false;
        std::string url;
        std::optional<Point> pos;   // physical; the shell-wide `position` until set
        std::optional<Extent> size;  // physical; the options' size times `scale` until set
        NativeWindow xid = 0;
        Extent min_size;  // logical
    };
    struct Sent {
        std::string label, event, payload;
    };

    void emit(const std::string& label, const std::string& event, const std::string& payload) override {
        std::lock_guard<std::recursive_mutex> l(m);
        sent.push_back({label, event, payload});
    }

    bool create_window(const WindowOptions& o) override {
        std::lock_guard<std::recursive_mutex> l(m);
        // A label already in use is turned down without a log line, unlike a refusal by
        // `fail_create` or `refuse_create`.
        for (auto& w : windows)
            if (w.options.label == o.label) return false;
        // `refuse_create` is called with `m` held and before the window is in the list, so a hook
        // that asks for `labels` does not see it yet.
        if (fail_create || (refuse_create && refuse_create(o))) {
            ops.push_back("create " + o.label + " (refused)");
            return false;
        }
        FakeWindow w;
        // `options` keeps what was asked for at creation; later calls change the separate fields
        // copied below.
        w.options = o;
        w.visible = o.visible;
        w.always_on_top = o.always_on_top;
        w.focusable = o.focusable;
        w.url = o.url;
        // Counts up, so a window created again under an old label has a different id.
        w.xid = next_xid++;
        windows.push_back(w);
        ops.push_back("create " + o.label);
        return true;
    }
    bool exists(const std::string& label) override { return find(label) != nullptr; }
    std::vector<std::string> labels() override {
        std::lock_guard<std::recursive_mutex> l(m);
        std::vector<std::string> out;
        for (auto& w : windows) out.push_back(w.options.label);
        return out;
    }
    // The request is logged even when the window is already visible: `ops` tells what was asked,
    // not what changed.
    bool show(const std::string& label) override { return apply("show", label, [](FakeWindow& w) { w.visible = true; }); }
    bool hide(const std::string& label) override { return apply("hide", label, [](FakeWindow& w) { w.visible = false; }); }
    // Focusing also makes a hidden window visible. No FocusIn is sent from here; a test sends one
    // with `focus_event`.
    bool focus(const std::string& label) override { return apply("focus", label, [](FakeWindow& w) { w.visible = true; }); }
    // An ordinary close request; it only destroys the window when `close_destroys` is set,
    // and then as the user's close does (the close hook decides).
    bool close(const std::string& label) override {
        // With no such window the request is logged as missing and the close hook is not asked.
        if (!apply("close", label, [](FakeWindow&) {})) return false;
        // The answer of `user_close` is dropped: the request counts as made even when the hook
        // keeps the window open. `apply` has released its lock by now.
        if (close_destroys) user_close(label);
        return true;
    }
    bool center(const std::string& label) override { return apply("center", label, [](FakeWindow&) {}); }
    bool set_always_on_top(const std::string& label, bool on) override {
        return apply(std::string("set_always_on_top ") + (on ? "true" : "false"), label,
                     [on](FakeWindow& w) { w.always_on_top = on; });
    }
    bool set_focusable(const std::string& label, bool on) override {
        return apply(std::string("set_focusable ") + (on ? "true" : "false"), label, [on](FakeWindow& w) { w.focusable = on; });
    }
    std::optional<bool> focusable(const std::string& label) override {
        std::lock_guard<std::recursive_mutex> l(m);
        auto* w = find_locked(label);
        // An empty result means there is no such window, which differs from a window that answers
        // false.
        if (!w) return std::nullopt;
        return w->focusable;
    }
    bool set_enabled(const std::string& label, bool on) override {
        return apply(std::string("set_enabled ") + (on ? "true" : "false"), label, [on](FakeWindow& w) { w.enabled = on; });
    }
    bool set_ignore_cursor_events(const std::string& label, bool ignore) override {
        return apply(std::string("set_ignore_cursor_events ") + (ignore ? "true" : "false"), label,
                     [ignore](FakeWindow& w) { w.ignore_cursor = ignore; });
    }
    bool start_dragging(const std::string& label) override { return apply("start_dragging", label, [](FakeWindow&) {}); }
    std::optional<Point> outer_position(const std::string& label) override {
        std::lock_guard<std::recursive_mutex> l(m);
        auto* w = find_locked(label);
        if (!w || fail_geometry_read) return std::nullopt;
        // Until a window is moved it follows the shared `position`, so changing that field moves
        // every window not yet placed.
        return w->pos.value_or(position);
    }
    // No window frame is modelled, so the inner and outer geometry are the same.
    std::optional<Point> inner_position(const std::string& label) override { return outer_position(label); }
    std::optional<Extent> inner_size(const std::string& label) override {
        std::lock_guard<std::recursive_mutex> l(m);
        auto* w = find_locked(label);
        if (!w || fail_geometry_read) return std::nullopt;
        // A size that was set is returned as it is. Otherwise the options' size is scaled: a width
        // of 300 at `scale` 1.5 reads as 450.
        if (w->size) return *w->size;
        return Extent{static_cast<double>(w->options.width) * scale, static_cast<double>(w->options.height) * scale};
    }
    std::optional<Extent> outer_size(const std::string& label) override { return inner_size(label); }
    // One scale serves all windows, whichever monitor they are on.
    std::optional<double> scale_factor(const std::string& label) override {
        if (!exists(label)) return std::nullopt;
        return scale;
    }
    std::optional<bool> is_visible(const std::string& label) override {
        std::lock_guard<std::recursive_mutex> l(m);
        auto* w = find_locked(label);
        if (!w) return std::nullopt;
        return w->visible;
    }
    std::optional<Point> cursor_position() override {
        std::lock_guard<std::recursive_mutex> l(m);
        return cursor;
    }
    bool set_cursor_position(Point at) override {
        std::lock_guard<std::recursive_mutex> l(m);
        // A refusal leaves the cursor where it was; neither outcome is logged.
        if (refuse_cursor_move) return false;
        cursor = at;
        return true;
    }
    std::optional<std::vector<MonitorInfo>> monitors() override {
        std::lock_guard<std::recursive_mutex> l(m);
        return monitor_snapshot();
    }
    std::optional<std::string> page_url(const std::string& label) override {
        std::lock_guard<std::recursive_mutex> l(m);
        auto* w = find_locked(label);
        if (!w) return std::nullopt;
        return w->url;
    }
    bool navigate(const std::string& label, const std::string& url) override {
        // `apply` is used here for its log line alone, and `&& false` turns its result into a
        // refusal. The window keeps its url.
        if (fail_navigate) return apply("navigate (refused)", label, [](FakeWindow&) {}) && false;
        return apply("navigate " + url, label, [&](FakeWindow& w) { w.url = url; });
    }

    bool set_outer_position(const std::string& label, int x, int y) override {
        // Logged as refused, and the earlier position stays in force.
        if (fail_move) return apply("set_outer_position (refused)", label, [](FakeWindow&) {}) && false;
        return apply("set_outer_position " + std::to_string(x) + "," + std::to_string(y), label,
                     [x, y](FakeWindow& w) { w.pos = Point{static_cast<double>(x), static_cast<double>(y)}; });
    }
    bool set_outer_size(const std::string& label, unsigned width, unsigned height) override {
        // Stored as physical pixels, so a later change of `scale` no longer affects this window's
        // size.
        return apply("set_outer_size " + std::to_string(width) + "x" + std::to_string(height), label,
                     [width, height](FakeWindow& w) { w.size = Extent{static_cast<double>(width), static_cast<double>(height)}; });
    }
    std::optional<bool> is_minimized(const std::string& label) override {
        std::lock_guard<std::recursive_mutex> l(m);
        auto* w = find_locked(label);
        if (!w) return std::nullopt;
        return w->minimized;
    }
    std::optional<bool> is_maximized(const std::string& label) override {
        std::lock_guard<std::recursive_mutex> l(m);
        auto* w = find_locked(label);
        if (!w) return std::nullopt;
        return w->maximized;
    }
    bool maximize(const std::string& label) override {
        // Sets the flag only; position and size stay as they were.
        return apply("maximize", label, [](FakeWindow& w) { w.maximized = true; });
    }
    bool unminimize(const std::string& label) override {
        return apply("unminimize", label, [](FakeWindow& w) { w.minimized = false; });
    }
    std::optional<MonitorInfo> primary_monitor() override {
        std::lock_guard<std::recursive_mutex> l(m);
        auto list = monitor_snapshot();
        // The list is fetched once, so the range check and the access below see the same monitors
        // even if `monitor_source` answers differently next time. An index of 1 with a single
        // monitor gives no primary monitor.
        if (!list || !primary_index || *primary_index >= list->size()) return std::nullopt;
        return (*list)[*primary_index];
    }
    // The monitor that holds the window's top-left corner.
    std::optional<MonitorInfo> current_monitor(const std::string& label) override {
        std::lock_guard<std::recursive_mutex> l(m);
        auto* w = find_locked(label);
        auto list = monitor_snapshot();
        if (!w || !list || !current_monitor_known) return std::nullopt;
        Point p = w->pos.value_or(position);
        // The far edges are exclusive: a corner at x = 1920 is outside a monitor that starts at 0
        // and is 1920 wide. Where monitors overlap, the first in the list wins.
        for (auto& mon : *list)
            if (p.x >= mon.x && p.x < mon.x + static_cast<double>(mon.width) && p.y >= mon.y &&
                p.y < mon.y + static_cast<double>(mon.height))
                return mon;
        return std::nullopt;
    }
    std::optional<NativeWindow> native_id(const std::string& label) override {
        std::lock_guard<std::recursive_mutex> l(m);
        auto* w = find_locked(label);
        if (!w) return std::nullopt;
        return w->xid;
    }
    std::optional<double> zoom_level(const std::string& label) override {
        std::lock_guard<std::recursive_mutex> l(m);
        // The label only decides whether there is an answer; the level itself is shared by all
        // windows.
        if (!find_locked(label)) return std::nullopt;
        return zoom;
    }
    bool set_zoom_level(const std::string& label, double z) override {
        if (fail_zoom) return apply("set_zoom_level (refused)", label, [](FakeWindow&) {}) && false;
        // `std::to_string` writes six decimals, so 1.5 is logged as "set_zoom_level 1.500000
        // main". The level is left alone when the window is missing.
        return apply("set_zoom_level " + std::to_string(z), label, [&](FakeWindow&) { zoom = z; });
    }
    bool set_min_size(const std::string& label, unsigned width, unsigned height) override {
        // Stored for tests to look at; `set_outer_size` does not hold a window to it.
        return apply("set_min_size " + std::to_string(width) + "x" + std::to_string(height), label,
                     [width, height](FakeWindow& w) { w.min_size = Extent{static_cast<double>(width), static_cast<double>(height)}; });
    }
    bool restack_below(const std::string& label, NativeWindow sibling) override {
        // Stacking order is not modelled, only logged. The sibling appears in decimal: 0x400001
        // becomes "restack_below 4194305 main".
        return apply("restack_below " + std::to_string(sibling), label, [](FakeWindow&) {});
    }

    // The window goes away as a real one does: it is removed, then `on_event` hears Destroyed.
    // `hold_destroy` keeps the program's own destroys waiting until `release_destroys`.
    bool destroy(const std::string& label) override {
        {
            std::lock_guard<std::recursive_mutex> l(m);
            // Missing is checked before refused, and refused before held, so an unknown label is
            // reported as missing whatever the switches say.
            if (find_locked(label) == nullptr) {
                ops.push_back("destroy " + label + " (missing)");
                return false;
            }
            if (fail_destroy) {
                ops.push_back("destroy " + label + " (refused)");
                return false;
            }
            if (hold_destroy) {
                ops.push_back("destroy " + label + " (held)");
                // Two destroys of one label are both queued; on release the second finds no window
                // and sends no event.
                held_destroys.push_back(label);
                // Reports success although the window still exists and can be found until the
                // release.
                return true;
            }
        }
        // Outside the block above, so that `on_event` is not called with this method's lock held.
        return destroy_now(label);
    }
    void release_destroys() {
        std::vector<std::string> labels;
        {
            std::lock_guard<std::recursive_mutex> l(m);
            // The queue is taken and holding is switched off before any window goes. A destroy
            // made by `on_event` during the loop below is then carried out at once and cannot
            // change the list being walked.
            labels.swap(held_destroys);
            hold_destroy = false;
        }
        for (auto& label : labels) destroy_now(label);
    }
    // The web process behind the window's view ends (the window stays).
    void process_gone(const std::string& label) {
        std::function<void(const std::string&, WindowEvent)> hook;
        {
            std::lock_guard<std::recursive_mutex> l(m);
            // An unknown label gives neither a log line nor an event.
            if (!find_locked(label)) return;
            ops.push_back("process_gone " + label);
            // Copied under the lock and called after it, so the hook may wait for another thread
            // that needs the shell.
            hook = on_event;
        }
        if (hook) hook(label, WindowEvent::ProcessGone);
    }
    bool destroy_now(const std::string& label) {
        std::function<void(const std::string&, WindowEvent)> hook;
        {
            std::lock_guard<std::recursive_mutex> l(m);
            auto it = std::find_if(windows.begin(), windows.end(), [&](auto& w) { return w.options.label == label; });
            // A window that is already gone gives false, so Destroyed is sent once per window.
            if (it == windows.end()) return false;
            // Erased before the hook runs: inside it `exists` is already false, and pointers that
            // `find` gave for this window are dangling.
            windows.erase(it);
            ops.push_back("destroyed " + label);
            hook = on_event;
        }
        if (hook) hook(label, WindowEvent::Destroyed);
        return true;
    }
    // The user's close (the window manager's close button or Alt+F4): the close hook decides.
    bool user_close(const std::string& label) {
        std::function<bool(const std::string&)> hook;
        {
            std::lock_guard<std::recursive_mutex> l(m);
            hook = on_close_request;
        }
        // With no hook set the close goes ahead. This path skips `fail_destroy` and
        // `hold_destroy`, which apply to `destroy` only.
        if (hook && !hook(label)) return false;
        return destroy_now(label);
    }
    // Focus moving in or out, as the window system reports it.
    void focus_event(const std::string& label, bool in) {
        std::function<void(const std::string&, WindowEvent)> hook;
        {
            std::lock_guard<std::recursive_mutex> l(m);
            hook = on_event;
        }
        // Sent whether or not the label exists, and without a log line or a change to the window.
        if (hook) hook(label, in ? WindowEvent::FocusIn : WindowEvent::FocusOut);
    }

    std::vector<std::string> ops_snapshot() {
        std::lock_guard<std::recursive_mutex> l(m);
        return ops;
    }
    std::vector<Sent> sent_snapshot() {
        std::lock_guard<std::recursive_mutex> l(m);
        return sent;
    }
    // The lock ends with the call, but the pointer holds until this window is destroyed. Tests can
    // use it to set state that has no setter here, such as `minimized`.
    FakeWindow* find(const std::string& label) {
        std::lock_guard<std::recursive_mutex> l(m);
        return find_locked(label);
    }

    // Recursive because `refuse_create` and `monitor_source` are called with it held and may call
    // back into the shell on the same thread.
    std::recursive_mutex m;
    std::list<FakeWindow> windows;  // a list: pointers from `find` stay valid while others come and go
    std::vector<std::string> ops;  // "hide main", "set_always_on_top true main", …
    std::vector<Sent> sent;
    Point position{100, 50};
    std::optional<Point> cursor = Point{400, 300};
    bool refuse_cursor_move = false;
    double scale = 1.0;
    std::optional<std::vector<MonitorInfo>> monitor_list =
        std::vector<MonitorInfo>{{std::string("FAKE-1"), 0, 0, 1920, 1200, 1.0, 0, 0, 1920, 1160}};
    // Asked at every monitor query in place of `monitor_list` when set (a test can unplug one).
    std::function<std::optional<std::vector<MonitorInfo>>()> monitor_source;
    // Index into the monitors of the current query; empty means no primary monitor.
    std::optional<std::size_t> primary_index = 0;
    // When false, `current_monitor` has no answer even for a window well inside a monitor.
    bool current_monitor_known = true;
    double zoom = 1.0;
    bool fail_create = false;
    // Refuses the windows it answers true for (one window of several failing to build).
    std::function<bool(const WindowOptions&)> refuse_create;
    bool fail_zoom = false;
    bool fail_move = false;           // set_outer_position refused
    bool fail_geometry_read = false;  // no position and no size answered
    bool fail_destroy = false;
    bool fail_navigate = false;
    bool hold_destroy = false;
    // Labels in the order their destroys were asked for, which is also the order of release.
    std::vector<std::string> held_destroys;
    bool close_destroys = false;
    NativeWindow next_xid = 0x400001;
    std::function<void(const std::string&, WindowEvent)> on_event;
    std::function<bool(const std::string&)> on_close_request;

private:
    // The callers hold `m`. An empty answer from `monitor_source` stands as a failed query and
    // does not fall back to `monitor_list`.
    std::optional<std::vector<MonitorInfo>> monitor_snapshot() { return monitor_source ? monitor_source() : monitor_list; }
    // Takes no lock itself; the callers hold `m` for as long as they use the pointer.
    FakeWindow* find_locked(const std::string& label) {
        for (auto& w : windows)
            if (w.options.label == label) return &w;
        return nullptr;
    }
    template <class F>
    bool apply(const std::string& op, const std::string& label, F f) {
        std::lock_guard<std::recursive_mutex> l(m);
        for (auto& w : windows)
            if (w.options.label == label) {
                // The change and its log line happen under one lock, so a snapshot from another
                // thread cannot show the line without the change.
                f(w);
                ops.push_back(op + " " + label);
                return true;
            }
        // Requests for unknown windows are logged too, so a test can notice a call that came too
        // late.
        ops.push_back(op + " " + label + " (missing)");
        return false;
    }
};

}  // namespace k4::platform
