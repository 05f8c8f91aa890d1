#pragma once
// The window shell's managed states as the entry creates them.
#include <cstdint>
#include <atomic>
#include <functional>
#include <optional>

#include "core/guarded.h"
#include "platform/global_shortcuts.h"

namespace k4 {

struct SavedGeometry {
    std::int32_t x = 0, y = 0;
    std::uint32_t width = 0, height = 0;
};

// Free placement: the main window spread over every monitor. A leave clears everything but
// `last_pulse_ms` and `entry_serial`.
struct FreeModeData {
    std::int64_t last_pulse_ms = 0;     // the page's heartbeat, Unix ms
    std::uint64_t entry_serial = 0;     // the watchdog of an older enter ends when this moved on
    double base_scale = 0;              // scale factor of the monitor entered from; 0 while off
    double zoom_comp = 0;               // base_scale / the spread window's scale factor, or 0
    std::optional<platform::Shortcut> exit_shortcut;
    std::optional<SavedGeometry> saved_geometry;  // physical pixels, before entering
    bool enabled = false;
    bool restoring = false;
    bool exit_requested = false;
};
struct FreeModeState {
    Guarded<FreeModeData> data;
    // Unix ms and the watchdog's one-second wait; tests give a clock of their own.
    std::function<std::int64_t()> now_ms;
    std::function<void()> watchdog_wait;
    // Threads of this state still running (watchdogs, exit threads), so an exit can wait.
    std::atomic<int> threads{0};
    std::atomic<bool> stopping{false};
};

// The one main-window drag: where the pointer and the window were when it began, and the
// pointer position the window was last placed for (physical pixels).
struct DragData {
    std::int32_t start_cursor_x = 0, start_cursor_y = 0;
    std::int32_t start_window_x = 0, start_window_y = 0;
    std::int32_t last_cursor_x = 0, last_cursor_y = 0;
    bool drag_active = false;
};
struct DragState {
    Guarded<DragData> data;
};

// Click-through flag: unset (neither ignored nor known) at start.
struct IgnoreState {
    Guarded<std::optional<bool>> ignored;
};

}  // namespace k4
