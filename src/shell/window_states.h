#pragma once
// The window shell's managed states as the entry creates them.
#include <cstdint>
#include <optional>

#include "core/guarded.h"

namespace k4 {

struct SavedGeometry {
    int x = 0, y = 0, width = 0, height = 0;
};

struct FreeModeData {
    std::optional<SavedGeometry> saved;
    bool free_mode = false;
    bool side_screen = false;
};
struct FreeModeState {
    Guarded<FreeModeData> data;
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
