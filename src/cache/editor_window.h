#pragma once
// The silhouette editor's own window ("editor"): opening and placing it where it was last,
// handing it the editor payload, relaying its saves to the main window and waiting for the
// main window's receipt, and the close hand-shake that never lets an unsaved editor close
// behind the page's back. Every save, receipt and close is tied to the editor session of the
// payload, so the result of a replaced session is refused and never written.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "core/command.h"
#include "core/json.h"
#include "platform/window_shell.h"

namespace k4 {

class App;

struct EditorPlacement {
    int x = 0, y = 0;
    unsigned width = 0, height = 0;  // outer size, physical pixels
};

// Where the editor opens on a work area, from the saved bounds (any JSON; keys of the wrong
// type count as missing).
EditorPlacement place_editor(const platform::MonitorInfo& monitor, const Json& saved);

std::filesystem::path editor_bounds_path(const App& app);

// `frame_wait`: how long a new window may take to be framed by the window manager before its
// size is set again without the frame (0: the frame read before showing stands). Called off the
// main thread when it waits: the main loop has to run for the frame to arrive.
Json editor_open(App& app, const Caller& caller, const Json& payload,
                 std::chrono::milliseconds frame_wait = std::chrono::milliseconds(0));
Json editor_close(App& app, const Caller& caller, const Json& editor_session);
Json editor_save(App& app, const Caller& caller, const Json& payload, std::chrono::milliseconds receipt_wait);
Json editor_saved(App& app, const Caller& caller, const std::string& request_id, const std::string& editor_session,
                  const Json& result);

// The editor window's close request: nothing for other windows, else whether it may close.
std::optional<bool> on_editor_close_requested(App& app, const std::string& label);
void on_editor_window_event(App& app, const std::string& label, platform::WindowEvent event);

void register_editor_commands(CommandTable& table);

}  // namespace k4
