#pragma once
// Which floating windows are always-on-top right now. In always-on-top mode they are on top
// whatever is in front; in follow-Photoshop mode (the default) only while one of ours or
// Photoshop's windows is in front: another program sends them behind its window, and
// Photoshop's Camera Raw and Liquify dialogs too. A watcher thread hears every change of the
// active window; a change towards another program counts only after 350 ms without a newer
// one, so quick passes (a task switcher, a notification) do not make the panel flicker.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "core/guarded.h"
#include "platform/desktop_windows.h"

namespace k4 {

class App;
class CommandTable;

enum class WindowKind { Ours = 0, Photoshop = 1, PhotoshopDialog = 2, Other = 3 };

// The policy's state, one per run (a service of the App).
struct Topmost {
    std::atomic<bool> follow_ps_enabled{true};
    std::atomic<bool> ps_or_ours_in_front{true};
    std::atomic<bool> camera_raw_in_front{false};
    std::atomic<std::uint64_t> foreground_generation{0};
    Guarded<std::set<std::string>> kept_on_top_labels;
    // Title, U+0001, class of the Photoshop window logged last.
    Guarded<std::string> last_ps_window_signature;
    // Set once by the set-up step; the watcher's callbacks reach the windows through it.
    std::atomic<App*> topmost_app_handle{nullptr};

    // Opens connections to the window system (the service `platform::DesktopWindowsFactory`
    // of the App, copied at start); without one every window counts as another program's.
    platform::DesktopWindowsFactory open_desktop;
    // The shortcut refresh of the global shortcuts, once they exist; posted to the main
    // thread whenever `ps_or_ours_in_front` changes.
    std::function<void(App&)> refresh_shortcuts_on_focus;
    // The wait of a change towards another program (tests replace it).
    std::function<void(std::chrono::milliseconds)> sleep;

    // The connection that answers queries from any thread, one query at a time.
    Guarded<std::unique_ptr<platform::DesktopWindows>> query;
    // The watcher's own connection while it runs, so it can be stopped.
    Guarded<platform::DesktopWindows*> watcher;
    std::atomic<bool> watcher_running{false};
    std::atomic<int> delayed_checks{0};
};

inline constexpr std::chrono::milliseconds kOtherProgramDelay{350};

std::shared_ptr<Topmost> topmost_of(App& app);

// Registers a floating window with the policy and applies it (unless suppressed).
void keep_window_on_top(App& app, const std::string& label);
// The same for "main", without the suppression test.
void keep_main_on_top(App& app);
void apply_topmost_policy(App& app, const std::string& label);
void apply_topmost_to_kept_windows(App& app);
bool topmost_suppressed(App& app, const std::string& label);
// True when the managed windows are on top now.
bool topmost_policy(const Topmost& t);

WindowKind is_photoshop_window(App& app, platform::NativeWindow window);
// "ours", "photoshop" or "other" for the window in front now.
std::string_view foreground_window_kind(App& app);
void yield_to_camera_raw(App& app, bool active);
void shortcut_follow_front_thread(App& app, bool front);
void on_foreground_window_changed(App& app, platform::NativeWindow window);
// Main thread: a window that has just lost its top position goes directly behind the
// window in front, unless that one is ours or Photoshop's.
void place_behind_foreground(App& app, const std::string& label);

// The set-up step's part: "main" into the kept set, the handle into its slot, and the
// watcher thread (once per run).
void start_topmost(App& app);
// Ends the watcher and waits for it and for pending delayed checks (orderly exit, tests).
void stop_topmost(App& app);

void register_topmost_commands(CommandTable& table);

}  // namespace k4
