#pragma once
// The monitors as the pages need them: every monitor with its identity, work area, scale and
// the marks for the primary one, the main window's and Photoshop's (`sidescreen_monitors`),
// and every work area in the main page's own coordinates for dialog placement
// (`dialog_screens`). Nothing is cached: every call asks the system again.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "capture/sidescreen_state.h"
#include "core/json.h"
#include "core/result.h"
#include "platform/desktop_windows.h"
#include "platform/window_shell.h"

namespace k4 {

class App;
class CommandTable;

using ScreenPoint = std::pair<int, int>;

// A Photoshop window kept by the search: its centre and its area.
struct PhotoshopRect {
    ScreenPoint centre;
    std::int64_t area = 0;
};

// The first monitor whose name equals `name` byte for byte (no name compares as "").
std::optional<platform::MonitorInfo> find_monitor_by_name(platform::WindowShell& shell, std::string_view name);
Json monitor_record(const platform::MonitorInfo& monitor, std::size_t index, const std::optional<ScreenPoint>& photoshop,
                    const std::optional<platform::MonitorInfo>& primary, const std::optional<platform::MonitorInfo>& current);
// Keeps the window when it is viewable, not minimised, Photoshop's (or one of its dialogs)
// and larger than 40,000 square pixels.
void collect_photoshop_window_rects(App& app, const platform::TopWindow& window, std::vector<PhotoshopRect>& kept);
// The centre of the largest Photoshop window; nothing without one.
std::optional<ScreenPoint> find_photoshop_windows(App& app);

// Side-screen mode: the main window laid over a second monitor's work area as an ordinary
// window (not above, never click-through), watched by "sidescreen-watch" (the monitor gone or
// changed) and "sidescreen-cursor" (the last pointer point outside that monitor).
//
// Enter (`enabled` true) or leave; `caller` is the calling page's window label.
Json sidescreen_set_task(App& app, const std::string& caller, bool enabled, const std::optional<std::string>& monitor);
// Leaves the mode whatever state it is in; `reason` goes to the click-through reset's log line.
Json sidescreen_leave(App& app, std::string_view reason);
// Lays the window over `rect` (physical pixels) with no minimum size; the failure is the shell's.
Status set_window_bounds(platform::WindowShell& shell, const std::string& label, const SideScreenRect& rect);
// Clicks on the window leave the keyboard where it is (`on`) or take it; written only on a
// change. False when the window is not there.
bool set_no_activate(platform::WindowShell& shell, const std::string& label, bool on);
Json sidescreen_focus_policy(App& app, bool no_activate);
// The text of a failed leave of free placement: its "error" when that is a text.
std::string free_mode_leave_failure(const Json& reply);
// The watcher threads still running (they end within one tick of a leave).
int sidescreen_threads();
// Ends the watcher threads without leaving the mode's window state behind (tests, exit).
void stop_sidescreen_threads();

// Puts the mouse back at the last point seen on the main screen while the side screen is on.
Json sidescreen_cursor_return(App& app);
Json sidescreen_monitors_reply(App& app);
Json dialog_screens_reply(App& app);
void register_sidescreen_commands(CommandTable& table);

}  // namespace k4
