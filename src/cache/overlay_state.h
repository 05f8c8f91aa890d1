#pragma once
// What the main window leaves for its child windows (viewer, silhouette editor, blocking-error
// window), the global-shortcut registrations of the window shell, and the one-use cache write
// tokens. One record under one lock, held only to read or replace fields: never across a
// window call, an event send, a wait or disk work.
#include <array>
#include <cstdint>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/guarded.h"
#include "core/json.h"
#include "platform/global_shortcuts.h"

namespace k4 {

// The one editor save waiting for the main window's receipt.
struct PendingEditorSave {
    std::string request_id;
    std::string editor_session;
    std::promise<Json> reply;  // the waiting editor_save; dropped unanswered it sees a broken promise
};

// A shortcut as the shell's parser gave it, kept so it can be unregistered.
struct RegisteredShortcut {
    std::string accelerator;
    platform::Shortcut shortcut;
};

enum class ShortcutRole : std::size_t { Generation = 0, Reference = 1, Collapse = 2, Provider = 3 };

struct OverlayData {
    // Viewer window.
    std::string viewer_image;  // bytes
    std::string viewer_image_mime;
    std::uint64_t viewer_image_seq = 0;
    Json viewer_payload = nullptr;

    // Silhouette editor window.
    Json editor_payload = nullptr;
    std::optional<PendingEditorSave> pending_editor_save;
    bool editor_close_allowed = false;

    // Blocking-error window. `l4_window_token` is the instance token of the window created
    // last (a destroyed window clears the payload only while its token still matches);
    // `l4_closing` is set while a close the back end asked for is in progress, and only then
    // does the window let a close request through.
    Json l4_payload = nullptr;
    std::string l4_window_token;
    bool l4_closing = false;

    // Global shortcuts: the wanted accelerators of "generation" and "provider" (kept to
    // register them again when another program leaves the front), what is registered per
    // role, and whether generation and provider are released while another program is in front.
    std::map<std::string, std::string> shortcut_accelerators;
    std::array<std::optional<RegisteredShortcut>, 4> shortcut_slots;
    bool shortcuts_suspended = false;

    // Cache write tokens: token → absolute run folder. Token 0 is never entered.
    std::unordered_map<std::uint64_t, std::filesystem::path> write_tokens;
    std::uint64_t last_write_token = 0;
};

struct OverlayState {
    Guarded<OverlayData> data;
    // Serialises the blocking-error window's commands for the whole of their work (window
    // creation, waits), which the record lock must never be held across.
    std::mutex l4_gate;
};

}  // namespace k4
