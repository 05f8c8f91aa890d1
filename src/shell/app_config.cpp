/*
 * Builds the constants the shell reads and answers the questions asked of them. app_config
 * assembles the main window, the base policy and the updater feed, and page_policy derives the
 * policy of one page key from that stored text. platform_command_grant builds a second constant, a
 * sorted list of command names, which platform_command_allowed searches after checking the page's
 * origin and the window label. Both constants are made on first use and handed out by const
 * reference.
 */
#include "shell/app_config.h"

#include <algorithm>

namespace k4 {

// Starts from the defaults in WindowConfig, so a field not named here keeps its header value:
// maximizable, for one, stays true. Width and height equal their minimums, so a new size has to be
// set in both places.
WindowConfig main_window_config() {
    WindowConfig w;
    w.label = "main";
    w.page = "ui.html";
    w.title = "柳青禾的晴岚画匣";
    w.width = 1360.0;
    w.height = 1100.0;
    w.min_width = 1360.0;
    w.min_height = 1100.0;
    w.centered = true;
    w.resizable = false;
    w.focus_on_create = false;  // Photoshop in front keeps the keyboard focus
    w.focusable = true;
    w.transparent = true;
    w.decorations = false;
    w.shadow = false;
    w.always_on_top = true;
    w.visible = true;
    w.skip_taskbar = false;
    w.file_drop = true;
    w.zoom_hotkeys = false;
    w.devtools = true;
    return w;
}

const AppConfig& app_config() {
    // A function-local static is initialised once, on the first call, even when several threads
    // arrive together, so callers may keep the returned reference and need no lock to read it.
    static const AppConfig config = [] {
        AppConfig c;
        c.package_description = "柳青禾的晴岚画匣 · 双平台桌面壳";
        c.package_authors = "柳青禾";
        c.windows.push_back(main_window_config());
        c.csp = std::string(kContentSecurityPolicy);
        c.updater.endpoints = {"https://www.lumivander.com/updates/k4/latest.json",
                               "https://mirror.lumivander.com/updates/k4/latest.json"};
        c.updater.windows_install_mode = "passive";
        return c;
    }();
    return config;
}

std::string page_policy(std::string_view page_key) {
    const std::string& policy = app_config().csp;
    // Keys are compared whole, leading slash included: "/poster-board/index.html" gets the reduced
    // policy, while any key not in the list gets the configured text unchanged.
    if (std::find(kStrictScriptPages.begin(), kStrictScriptPages.end(), page_key) == kStrictScriptPages.end()) return policy;
    std::string out;
    std::size_t start = 0;
    while (start <= policy.size()) {
        auto semi = policy.find(';', start);
        std::string d = policy.substr(start, semi == std::string::npos ? std::string::npos : semi - start);
        // The space at the end of the prefix limits the match to script-src itself. A
        // script-src-elem or style-src directive does not match and keeps its 'unsafe-inline'.
        if (d.find_first_not_of(' ') != std::string::npos && d.substr(d.find_first_not_of(' '), 11) == "script-src ") {
            // The token includes its leading space, so "script-src 'self' 'unsafe-inline'
            // 'wasm-unsafe-eval'" becomes "script-src 'self' 'wasm-unsafe-eval'" with no double
            // space left behind.
            const std::string token = " 'unsafe-inline'";
            for (auto at = d.find(token); at != std::string::npos; at = d.find(token)) d.erase(at, token.size());
        }
        out += d;
        if (semi == std::string::npos) break;
        out += ';';
        start = semi + 1;
    }
    return out;
}

bool devtools_enabled(const WindowConfig& w) {
#ifdef NDEBUG
    (void)w;
    return false;
#else
    return w.devtools;
#endif
}

const std::vector<std::string>& platform_command_grant() {
    static const std::vector<std::string> grant = [] {
        std::vector<std::string> g = {
            // app
            "app|name", "app|version", "app|identifier", "app|shell_version", "app|bundle_type",
            "app|supports_multiple_windows", "app|register_listener", "app|remove_listener",
            // event
            "event|listen", "event|unlisten", "event|emit", "event|emit_to",
            // image
            "image|new", "image|from_bytes", "image|from_path", "image|rgba", "image|size",
            // path
            "path|basename", "path|dirname", "path|extname", "path|is_absolute", "path|join", "path|normalize",
            "path|resolve", "path|resolve_directory",
            // resources
            "resources|close",
            // webview
            "webview|webviews", "webview|internal_toggle_devtools", "webview|webview_position", "webview|webview_size",
            // window: the read operations and the six added ones
            "window|available_monitors", "window|current_monitor", "window|primary_monitor", "window|monitor_from_point",
            "window|cursor_position", "window|inner_position", "window|outer_position", "window|inner_size",
            "window|outer_size", "window|is_fullscreen", "window|is_minimized", "window|is_maximized",
            "window|is_focused", "window|is_decorated", "window|is_resizable", "window|is_maximizable",
            "window|is_minimizable", "window|is_closable", "window|is_visible", "window|is_enabled",
            "window|is_always_on_top", "window|scale_factor", "window|theme", "window|title", "window|get_all_windows",
            "window|internal_toggle_maximize", "window|is_focusable", "window|get_focused_window", "window|center", "window|close", "window|set_always_on_top",
            "window|set_focusable", "window|set_ignore_cursor_events", "window|start_dragging",
        };
        // menu and tray: their operations are granted as a whole area.
        for (const char* op : {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup",
                               "create_default", "set_as_app_menu", "set_as_window_menu", "text", "set_text",
                               "is_enabled", "set_enabled", "set_accelerator", "set_as_windows_menu_for_nsapp",
                               "set_as_help_menu_for_nsapp", "is_checked", "set_checked", "set_icon"})
            g.push_back(std::string("menu|") + op);
        for (const char* op : {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
                               "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_show_menu_on_left_click",
                               "set_icon_with_as_template"})
            g.push_back(std::string("tray|") + op);
        // platform_command_allowed uses a binary search, which needs sorted input. Names must be
        // added before this step; one appended after it could be refused although it is listed.
        std::sort(g.begin(), g.end());
        return g;
    }();
    return grant;
}

// All three conditions must hold, and label and command are matched whole: "snip-5" is in the
// label list, "snip-6" is refused whatever it asks for.
bool platform_command_allowed(std::string_view command, std::string_view label, bool app_origin_page) {
    if (!app_origin_page) return false;
    if (std::find(kCapabilityWindows.begin(), kCapabilityWindows.end(), label) == kCapabilityWindows.end()) return false;
    const auto& g = platform_command_grant();
    return std::binary_search(g.begin(), g.end(), command);
}

std::string platform_command_denied_text(std::string_view command) {
    return std::string(command) + " not allowed by ACL";
}

}  // namespace k4
