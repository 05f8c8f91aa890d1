#pragma once
// The events that reach the back end outside the command frame: window closes and window
// events, page loads, the tray's menu and clicks. All run on the main thread.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.h"
#include "platform/window_shell.h"

namespace k4 {

// Tray menu ids and labels, in menu order.
inline constexpr std::string_view kTrayRestore = "planner_restore";
inline constexpr std::string_view kTrayTutorialClose = "tutorial_close";
inline constexpr std::string_view kTrayQuit = "planner_quit";

// True lets the window close. The main window only hides while the tray keeps the program
// in the background, so the planner's reminders go on firing.
bool on_close_requested(App& app, const std::string& label);
void on_window_event(App& app, const std::string& label, platform::WindowEvent event);

// Areas that build on the shell hear the window events through listeners of their own (a
// service of the App, added at install time).
struct WindowEventListeners {
    std::vector<std::function<void(App&, const std::string&, platform::WindowEvent)>> listeners;
};
void add_window_event_listener(App& app, std::function<void(App&, const std::string&, platform::WindowEvent)> fn);
void on_page_load(App& app, const std::string& label, platform::PageLoad event);

void on_tray_menu_event(App& app, std::string_view id);
// A left click, on release, restores the main window; nothing else does anything.
enum class TrayClick { LeftRelease, LeftPress, Other };
void on_tray_icon_event(App& app, TrayClick click);

// Shows the window, restores it when minimised and gives it the focus.
bool focus_window_by_label(App& app, const std::string& label);

}  // namespace k4
