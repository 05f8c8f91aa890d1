#pragma once
// A window shell that records what the program asked of it, for tests and the test page
// host: windows exist by label, operations are logged in order, events are kept per label.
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
        std::string url;
    };
    struct Sent {
        std::string label, event, payload;
    };

    void emit(const std::string& label, const std::string& event, const std::string& payload) override {
        std::lock_guard l(m);
        sent.push_back({label, event, payload});
    }

    bool create_window(const WindowOptions& o) override {
        std::lock_guard l(m);
        for (auto& w : windows)
            if (w.options.label == o.label) return false;
        FakeWindow w;
        w.options = o;
        w.visible = o.visible;
        w.always_on_top = o.always_on_top;
        w.focusable = o.focusable;
        w.url = o.url;
        windows.push_back(w);
        ops.push_back("create " + o.label);
        return true;
    }
    bool exists(const std::string& label) override { return find(label) != nullptr; }
    std::vector<std::string> labels() override {
        std::lock_guard l(m);
        std::vector<std::string> out;
        for (auto& w : windows) out.push_back(w.options.label);
        return out;
    }
    bool show(const std::string& label) override { return apply("show", label, [](FakeWindow& w) { w.visible = true; }); }
    bool hide(const std::string& label) override { return apply("hide", label, [](FakeWindow& w) { w.visible = false; }); }
    bool focus(const std::string& label) override { return apply("focus", label, [](FakeWindow& w) { w.visible = true; }); }
    bool close(const std::string& label) override { return apply("close", label, [](FakeWindow&) {}); }
    bool center(const std::string& label) override { return apply("center", label, [](FakeWindow&) {}); }
    bool set_always_on_top(const std::string& label, bool on) override {
        return apply(std::string("set_always_on_top ") + (on ? "true" : "false"), label,
                     [on](FakeWindow& w) { w.always_on_top = on; });
    }
    bool set_focusable(const std::string& label, bool on) override {
        return apply(std::string("set_focusable ") + (on ? "true" : "false"), label, [on](FakeWindow& w) { w.focusable = on; });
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
        if (!exists(label)) return std::nullopt;
        return Point{position.x, position.y};
    }
    std::optional<Point> inner_position(const std::string& label) override { return outer_position(label); }
    std::optional<Extent> inner_size(const std::string& label) override {
        auto* w = find(label);
        if (!w) return std::nullopt;
        return Extent{static_cast<double>(w->options.width) * scale, static_cast<double>(w->options.height) * scale};
    }
    std::optional<Extent> outer_size(const std::string& label) override { return inner_size(label); }
    std::optional<double> scale_factor(const std::string& label) override {
        if (!exists(label)) return std::nullopt;
        return scale;
    }
    std::optional<bool> is_visible(const std::string& label) override {
        auto* w = find(label);
        if (!w) return std::nullopt;
        return w->visible;
    }
    std::optional<Point> cursor_position() override { return cursor; }
    std::optional<std::vector<MonitorInfo>> monitors() override { return monitor_list; }
    std::optional<std::string> page_url(const std::string& label) override {
        auto* w = find(label);
        if (!w) return std::nullopt;
        return w->url;
    }
    bool navigate(const std::string& label, const std::string& url) override {
        return apply("navigate " + url, label, [&](FakeWindow& w) { w.url = url; });
    }

    std::vector<std::string> ops_snapshot() {
        std::lock_guard l(m);
        return ops;
    }
    std::vector<Sent> sent_snapshot() {
        std::lock_guard l(m);
        return sent;
    }
    FakeWindow* find(const std::string& label) {
        std::lock_guard l(m);
        for (auto& w : windows)
            if (w.options.label == label) return &w;
        return nullptr;
    }

    std::mutex m;
    std::vector<FakeWindow> windows;
    std::vector<std::string> ops;  // "hide main", "set_always_on_top true main", …
    std::vector<Sent> sent;
    Point position{100, 50};
    Point cursor{400, 300};
    double scale = 1.0;
    std::optional<std::vector<MonitorInfo>> monitor_list = std::vector<MonitorInfo>{{std::string("FAKE-1"), 0, 0, 1920, 1200, 1.0}};

private:
    template <class F>
    bool apply(const std::string& op, const std::string& label, F f) {
        std::lock_guard l(m);
        for (auto& w : windows)
            if (w.options.label == label) {
                f(w);
                ops.push_back(op + " " + label);
                return true;
            }
        ops.push_back(op + " " + label + " (missing)");
        return false;
    }
};

}  // namespace k4::platform
