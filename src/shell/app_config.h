#pragma once
// The application configuration the window shell starts with: the main window, the content
// security policy of every page, the page permissions of the platform commands, the
// updater's feed settings. Constants of the build, built once per run and only read after.
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.h"

namespace k4 {

struct WindowConfig {
    std::string label;
    std::string page;  // key under the asset origin, without the leading "/"
    std::string title;
    double width = 0, height = 0;
    double min_width = 0, min_height = 0;
    bool centered = false;
    bool resizable = true;
    bool maximizable = true, minimizable = true, closable = true;
    bool focus_on_create = true;
    bool focusable = true;
    bool transparent = false;
    bool decorations = true;
    bool shadow = true;
    bool always_on_top = false;
    bool visible = true;
    bool skip_taskbar = false;
    bool file_drop = true;
    bool zoom_hotkeys = false;
    bool devtools = false;  // asked for; honoured only in debug builds
};

struct UpdaterConfig {
    std::vector<std::string> endpoints;
    std::string pubkey;
    std::string windows_install_mode;
};

struct AppConfig {
    AppIdentity identity;
    std::string package_description;
    std::string package_authors;
    std::vector<WindowConfig> windows;  // created at start, in order
    std::string csp;
    UpdaterConfig updater;
};

// The policy exactly as configured, before the per-page hashes and nonces.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; style-src-attr 'unsafe-inline'; "
    "script-src 'self' 'unsafe-inline' 'wasm-unsafe-eval'; worker-src 'self' blob:; "
    "media-src 'self' blob: data:; img-src 'self' data: blob: https: http:; "
    "connect-src 'self' data: blob: ipc: http://ipc.localhost http://localhost:* http://127.0.0.1:* http: https:";

// Pages that take markup from outside the program (the poster builder loads the poster file
// into its pages): their script-src loses 'unsafe-inline', so no markup can ever run there, not
// even while no hash or nonce is listed that would make a browser ignore it.
inline constexpr std::array<std::string_view, 1> kStrictScriptPages = {"/poster-board/index.html"};
// The configured policy as served for one page key ("/ui.html").
std::string page_policy(std::string_view page_key);

// The one window that exists from the start.
WindowConfig main_window_config();
const AppConfig& app_config();

// Whether devtools are opened for a window that asks: only in debug builds.
bool devtools_enabled(const WindowConfig& w);

// The twelve window labels whose pages of the app origin may call the shell's platform
// commands; no other label gets any.
inline constexpr std::array<std::string_view, 12> kCapabilityWindows = {
    "editor", "l4", "main", "setup", "snip-0", "snip-1", "snip-2", "snip-3", "snip-4", "snip-5", "tutorial", "viewer"};

// The platform commands open to those pages, as "<area>|<operation>".
const std::vector<std::string>& platform_command_grant();
// The one check for a platform command: granted name, listed label, app-origin page.
bool platform_command_allowed(std::string_view command, std::string_view label, bool app_origin_page);
// The shell's refusal text for a platform command outside the grant.
std::string platform_command_denied_text(std::string_view command);

}  // namespace k4
