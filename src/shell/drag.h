#pragma once
// Moving the main window by a card's bar. The shell's own window drag draws a system outline,
// so the back end places the window itself every 16 ms, always from the start values (never
// from the last position, which would drift), and never while the pointer stands still.
#include <cstdint>

namespace k4 {

class CommandTable;

// Physical pixels of a shell position as the drag keeps them: truncated toward zero,
// saturated at the 32-bit bounds, a non-number 0.
std::int32_t drag_coordinate(double v);

void register_drag_commands(CommandTable& table);

}  // namespace k4
