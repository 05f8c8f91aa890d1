#pragma once
// The windows of the whole desktop, ours and other programs': which one is in front, what a
// window is (class, title, owning process), where the pointer stands over one of ours, and the
// image a process runs. Linux: X11 (linux/x11_windows.cpp), each object on a connection of
// its own, so the watcher and the input guard never share one with GTK. Tests:
// fake/fake_desktop_windows.h.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/window_shell.h"

namespace k4::platform {

struct WindowFacts {
    std::string class_name;  // the class part of WM_CLASS; empty when unset
    std::string title;       // _NET_WM_NAME, else WM_NAME; empty when unset
    std::uint32_t pid = 0;   // the owning process; 0 when it cannot be told
};

// A top-level window as the window manager keeps it.
struct TopWindow {
    NativeWindow id = 0;
    bool viewable = false;
    bool minimized = false;  // _NET_WM_STATE_HIDDEN
    // The frame rectangle (decorations included), physical pixels.
    int x = 0, y = 0;
    unsigned width = 0, height = 0;
};

// One connection to the window system. Use it from one thread at a time, except `stop`.
class DesktopWindows {
public:
    virtual ~DesktopWindows() = default;
    // The active window; 0 when none.
    virtual NativeWindow foreground() = 0;
    // Nothing when the window does not exist (any more).
    virtual std::optional<WindowFacts> facts(NativeWindow window) = 0;
    // The pointer's offset from the top-left corner of the window's client area, in physical
    // pixels; nothing when either position cannot be read.
    virtual std::optional<std::pair<int, int>> pointer_offset(NativeWindow window) = 0;
    // The pointer on the virtual screen, physical pixels; nothing when it cannot be read.
    virtual std::optional<std::pair<int, int>> pointer_position() { return std::nullopt; }
    // The full path of the image `pid` runs; nothing when it cannot be read.
    virtual std::optional<std::string> process_image(std::uint32_t pid) = 0;
    // Reports every change of the active window to `on_change` (on the calling thread) until
    // `stop`. Returns false at once when the window system cannot report such changes (no
    // window manager keeps the active window); true after `stop`.
    virtual bool watch_foreground(const std::function<void(NativeWindow)>& on_change) = 0;
    virtual void stop() = 0;
    // The managed top-level windows in stacking order, bottom to top; empty when the window
    // manager keeps no list.
    virtual std::vector<TopWindow> top_windows() { return {}; }
};

using DesktopWindowsFactory = std::function<std::unique_ptr<DesktopWindows>()>;

// A connection to the display named by $DISPLAY (or `display`); null when none can be opened.
std::unique_ptr<DesktopWindows> open_desktop_windows(const std::string& display = {});

}  // namespace k4::platform
