#pragma once
// Free placement: "main" spread over the bounding box of every monitor's work area, so the
// page can put cards anywhere while the transparent rest lets clicks through. A window that
// covers every screen must never trap the user: "Control+Alt+Shift+F12" leaves the mode from
// any program, and a watchdog makes the window click-through when the page stops pulsing.
#include <cstdint>

#include "core/json.h"
#include "shell/window_states.h"

namespace k4 {

class App;
class CommandTable;

inline constexpr const char* kFreeModeExitAccelerator = "Control+Alt+Shift+F12";
inline constexpr std::int64_t kFreeModeStallMs = 5000;

Json free_mode_set_task(App& app, std::shared_ptr<FreeModeState> state, bool enabled);
bool is_free_mode_on(FreeModeState& state);
double free_mode_zoom_ratio(FreeModeState& state);
// A new size (physical) for the geometry main comes back at when the mode ends.
void set_free_mode_saved_size(FreeModeState& state, std::uint32_t width, std::uint32_t height);
// Waits for the watchdogs and exit threads (orderly exit, tests).
void stop_free_mode(App& app);

void register_free_mode_commands(CommandTable& table);

}  // namespace k4
