#pragma once
// The auxiliary windows: the big-image viewer "viewer", the tutorial "tutorial" and the
// blocking-error window "l4". Each is borderless, transparent and always on top, covers the
// monitor under the pointer, and tells the main window when it is gone; "l4" refuses every
// close that its own commands did not allow (the window manager's Alt+F4 included).
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/guarded.h"
#include "core/result.h"
#include "platform/window_shell.h"

namespace k4 {

class App;
class CommandTable;

inline constexpr std::string_view kL4Page = "frame/l4-window.html";
inline constexpr std::string_view kTutorialPage = "setup/tutorial.html";
inline constexpr std::string_view kViewerPage = "viewer-window.html";

// The shell area's share of the auxiliary windows (a service of the App).
struct AuxWindows {
    // The chapter the next tutorial window starts with; empty: the page offers its choice.
    Guarded<std::string> tutorial_start_chapter;
    // True while the tutorial window has the keyboard focus; the global shortcuts forward
    // to it then.
    std::atomic<bool> tutorial_focused{false};
    // The handler context of each live auxiliary window: its instance token ("l4" only).
    Guarded<std::map<std::string, std::string>> handlers;
    // One-shot signals completed when the window of that label reports Destroyed.
    Guarded<std::multimap<std::string, std::shared_ptr<std::promise<void>>>> destroyed_signals;
    // How long a close waits for the window to go (tests shorten it).
    std::chrono::milliseconds close_wait{5000};
};

std::shared_ptr<AuxWindows> aux_windows_of(App& app);
bool tutorial_focused(App& app);

// Creates, places and shows the window; an existing window of the label is left as it is.
Status open_aux_window(App& app, std::string_view label, std::string_view page);
// An ordinary close request (the window's handler may refuse it); failures ignored.
void close_window_by_label(App& app, const std::string& label);
void set_l4_close_allowed(App& app, bool value);

// A signal completed when the window of `label` is destroyed; drop it with `drop_destroyed_signal`.
std::shared_ptr<std::promise<void>> add_destroyed_signal(App& app, const std::string& label);
void drop_destroyed_signal(App& app, const std::string& label, const std::shared_ptr<std::promise<void>>& signal);

// The auxiliary windows' part of the window events (main thread). Nothing when the window is
// not an auxiliary window of this area's, else whether the close may go on.
std::optional<bool> on_aux_close_requested(App& app, const std::string& label);
void on_aux_window_destroyed(App& app, const std::string& label, platform::WindowEvent event);

void register_aux_window_commands(CommandTable& table);

}  // namespace k4
