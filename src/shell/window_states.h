#pragma once
// The window shell's managed states as the entry creates them.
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

struct DragData {
    bool active = false;
};
struct DragState {
    Guarded<DragData> data;
};

// Click-through flag: unset (neither ignored nor known) at start.
struct IgnoreState {
    Guarded<std::optional<bool>> ignored;
};

}  // namespace k4
