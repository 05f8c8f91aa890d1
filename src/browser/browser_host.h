#pragma once
// The embedded browser: a fenced view of the outside web over the main window (with the main
// window turned into a full-screen curtain), a separate browser window driven by script, the
// image import from their pages, and the task lock that hides the page while no task runs.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/guarded.h"
#include "core/json.h"
#include "core/result.h"

namespace k4 {

class App;
class CommandTable;

inline constexpr std::string_view kBrowserViewLabel = "canvas-remote-browser";
inline constexpr std::string_view kBrowserWindowLabel = "canvas-remote-browser-window";
// Pop-ups of either carry this prefix too, so every remote page shares one refusal.
inline constexpr std::string_view kRemoteLabelPrefix = "canvas-remote-browser";
// A host of our own under the reserved ".invalid" domain: the context-menu script navigates
// there with the image address, and the navigation hook turns it into the import menu.
inline constexpr std::string_view kImportSentinelHost = "image-import.lumivander.invalid";
inline constexpr std::string_view kImportMenuId = "browser-import-image";
inline constexpr std::string_view kTaskLockText = "当前没有进行中的任务，网页已锁定；可在书签与任务锁设置中关闭此选项";

struct BrowserData {
    std::string title;
    std::string error;
    std::optional<std::string> pendingImportUrl;
    std::uint64_t pendingImportGeneration = 0;
    std::uint64_t generation = 0;
    std::int32_t savedX = 0, savedY = 0;
    std::uint32_t savedWidth = 0, savedHeight = 0;
    bool wasFullscreen = false;
    bool wasResizable = false;
    // 2: no curtain; 0 or 1: the curtain is up and the main window was (1) or was not (0)
    // always on top before it.
    std::uint8_t curtain = 2;
    bool loading = false;
    bool taskLocked = false;
    bool visible = true;
};

struct BrowserHost {
    Guarded<BrowserData> data;
};

// True for a page of either remote browser or one of their pop-ups.
bool is_remote_browser_label(std::string_view label);

// The address rule for every address the browser opens or fetches: an absolute http(s) URL
// without credentials, at most 16,384 bytes. The normalised address, or the failure text.
Result<std::string> validate_browser_url(std::string_view text);
// Whole-name match against the sign-in and service hosts allowed to open pop-ups.
bool is_allowed_browser_host(std::string_view url);
// The context-menu script run at document start in the browser view's main frame.
std::string context_menu_script();
// The start page of both remote views (a setting, so tests can aim it at a local server).
std::string browser_start_page(App& app);

bool browser_curtain_active(const BrowserHost& host);

// The state record ("browser:state" payload and most replies).
Json browser_state(App& app);
void publish_browser_state(App& app);
std::optional<std::string> browser_task_lock_error(App& app);

// One browser action of `browser_request`, already past the caller check; the reply value or
// the failure text. Runs on a task thread.
Result<Json> run_browser_action(App& app, std::string_view action, const Json& input);

// Parts in their own files.
Result<Json> open_fullscreen_browser(App& app, const Json& input);
Result<Json> browser_navigate(App& app, const Json& input);
Result<Json> browser_history_action(App& app, std::string_view step);
Result<Json> browser_set_bounds(App& app, const Json& input, bool reply_when_missing);
Result<Json> open_browser_window(App& app, const Json& input);
Json browser_window_state(App& app);
Result<Json> close_browser_window(App& app);
Result<Json> show_browser_window(App& app);
Result<Json> hide_browser_window(App& app);
Result<Json> browser_run_script(App& app, const Json& input);
Result<Json> download_page_image(App& app, std::string_view url);
// The sentinel branch of the navigation hook (main thread).
void import_sentinel_navigation(App& app, const std::string& url);
// The menu listener's reaction to "browser-import-image".
void on_browser_import_image(App& app);

// Settings a test puts in the app's services; the program runs with the defaults.
struct BrowserSettings {
    std::string start_page;  // empty: the built-in start page
    // The import fetches public unicast addresses only; a test may allow one exact loopback
    // "127.0.0.1:PORT" for its double. The program never sets it.
    std::string allowed_test_peer;
};

void register_browser_commands(CommandTable& table);
// Installs the application-wide menu listener (start-up step).
void install_browser_menu(App& app);

}  // namespace k4
