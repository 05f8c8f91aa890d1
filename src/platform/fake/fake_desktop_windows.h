#pragma once
// A scripted desktop for tests: which window is in front, what each window is, which image
// each process runs, and where the pointer stands. Every connection opened through
// `factory()` reads the same script.
#include <map>
#include <memory>
#include <mutex>

#include "platform/desktop_windows.h"

namespace k4::platform {

class FakeDesktopScript {
public:
    void set_window(NativeWindow w, WindowFacts f) {
        std::lock_guard l(m);
        windows[w] = std::move(f);
    }
    void set_image(std::uint32_t pid, std::string path) {
        std::lock_guard l(m);
        images[pid] = std::move(path);
    }
    void set_foreground(NativeWindow w) {
        std::lock_guard l(m);
        front = w;
    }
    void set_pointer(std::optional<std::pair<int, int>> offset) {
        std::lock_guard l(m);
        pointer = offset;
    }

    std::mutex m;
    std::map<NativeWindow, WindowFacts> windows;
    std::map<std::uint32_t, std::string> images;
    NativeWindow front = 0;
    std::optional<std::pair<int, int>> pointer;  // offset from the client origin of any window
    std::optional<std::pair<int, int>> screen_pointer;  // on the virtual screen
    bool watch_supported = true;
    std::vector<TopWindow> top;  // bottom to top
};

class FakeDesktopWindows final : public DesktopWindows {
public:
    explicit FakeDesktopWindows(std::shared_ptr<FakeDesktopScript> s) : s_(std::move(s)) {}
    NativeWindow foreground() override {
        std::lock_guard l(s_->m);
        return s_->front;
    }
    std::optional<WindowFacts> facts(NativeWindow w) override {
        std::lock_guard l(s_->m);
        auto it = s_->windows.find(w);
        if (it == s_->windows.end()) return std::nullopt;
        return it->second;
    }
    std::optional<std::pair<int, int>> pointer_offset(NativeWindow) override {
        std::lock_guard l(s_->m);
        return s_->pointer;
    }
    std::optional<std::pair<int, int>> pointer_position() override {
        std::lock_guard l(s_->m);
        return s_->screen_pointer;
    }
    std::optional<std::string> process_image(std::uint32_t pid) override {
        std::lock_guard l(s_->m);
        auto it = s_->images.find(pid);
        if (it == s_->images.end()) return std::nullopt;
        return it->second;
    }
    // Reports the window in front once; the script has no changes of its own to report.
    bool watch_foreground(const std::function<void(NativeWindow)>& on_change) override {
        {
            std::lock_guard l(s_->m);
            if (!s_->watch_supported) return false;
        }
        on_change(foreground());
        return true;
    }
    void stop() override {}
    std::vector<TopWindow> top_windows() override {
        std::lock_guard l(s_->m);
        return s_->top;
    }

private:
    std::shared_ptr<FakeDesktopScript> s_;
};

inline DesktopWindowsFactory fake_desktop_factory(std::shared_ptr<FakeDesktopScript> script) {
    return [script] { return std::make_unique<FakeDesktopWindows>(script); };
}

}  // namespace k4::platform
