#pragma once
// Web views of the outside web: a child view laid over an app window and separate top-level
// windows, each with a persistent profile of its own and none of the app pages' powers (no
// asset scheme, no command channel, no page API). Also the few window flags and the native
// pop-up menu the embedded browser needs.
// Linux: GTK 3 + WebKitGTK (linux/gtk_browser.cpp). Tests: fake/fake_browser_layer.h.
//
// Calls from another thread are carried out on the main thread and wait for it, except the
// ones with a callback, which return at once and answer on the main thread. Hooks come on the
// main thread.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace k4::platform {

struct RemoteHooks {
    // Every navigation of the view's frames and of its pop-ups; false cancels it silently.
    std::function<bool(const std::string& url)> allow_navigation;
    // A page asks for a new window; true opens it as a pop-up sharing the view's session.
    std::function<bool(const std::string& url)> new_window;
    // A load of the view's own main frame starts (pop-ups and sub-frames do not count).
    std::function<void(const std::string& url)> main_frame_started;
    std::function<void(const std::string& title)> title_changed;
    std::function<void(bool loading)> loading_changed;
};

struct RemoteViewOptions {
    std::string label;
    std::string url;
    std::filesystem::path data_dir;  // cookies, storage and cache of this profile
    std::string start_script;        // main frame, at document start
    RemoteHooks hooks;
};

struct RemoteWindowOptions {
    RemoteViewOptions view;
    std::string title;
    double width = 1200, height = 820;  // logical pixels
    int min_width = 0, min_height = 0;
    bool visible = true;
};

// Fenced: a fence (permission, download) could not be set, and the view was destroyed before
// it loaded anything.
enum class CreateResult { Created, Failed, Fenced };

struct HistoryFlags {
    bool back = false, forward = false;
};
enum class HistoryStep { State, Back, Forward };
// The flags read before the step (none: unreadable), and whether the step went.
using HistoryDone = std::function<void(std::optional<HistoryFlags> flags, bool step_ok)>;

struct Cookie {
    std::string name, value;
};

struct MenuItem {
    std::string id, text;
};

class BrowserLayer {
public:
    virtual ~BrowserLayer() = default;

    // Flags of an app window (by its shell label).
    virtual std::optional<bool> is_fullscreen(const std::string& label) = 0;
    virtual std::optional<bool> is_resizable(const std::string& label) = 0;
    virtual std::optional<bool> is_always_on_top(const std::string& label) = 0;
    virtual bool set_fullscreen(const std::string& label, bool on) = 0;
    virtual bool set_resizable(const std::string& label, bool on) = 0;

    // A child view over the app window `parent`, at logical (0, 0), 1 x 1, shown.
    virtual CreateResult create_child_view(const std::string& parent, const RemoteViewOptions& options) = 0;
    virtual bool set_child_position(const std::string& label, double x, double y) = 0;  // logical
    virtual bool set_child_size(const std::string& label, double width, double height) = 0;
    virtual bool set_child_visible(const std::string& label, bool visible) = 0;

    virtual CreateResult create_remote_window(const RemoteWindowOptions& options) = 0;
    virtual bool show_window(const std::string& label) = 0;
    virtual bool hide_window(const std::string& label) = 0;
    virtual bool focus_window(const std::string& label) = 0;
    virtual bool unminimize_window(const std::string& label) = 0;
    virtual std::optional<bool> window_visible(const std::string& label) = 0;
    virtual std::optional<std::string> window_title(const std::string& label) = 0;

    // Child views and remote windows alike. A child view closes at once; a window is asked to
    // close as the user would.
    virtual bool remote_exists(const std::string& label) = 0;
    virtual bool close_remote(const std::string& label) = 0;
    virtual std::optional<std::string> remote_url(const std::string& label) = 0;
    virtual bool navigate(const std::string& label, const std::string& url) = 0;
    virtual bool reload(const std::string& label) = 0;
    // False when the question cannot be posted (no such view).
    virtual bool history(const std::string& label, HistoryStep step, HistoryDone done) = 0;
    // The completion value as JSON text ("" when the script threw).
    virtual bool evaluate(const std::string& label, const std::string& script, std::function<void(std::string)> done) = 0;
    // The view's session cookies that apply to `url` (none: the store could not answer).
    virtual bool cookies(const std::string& label, const std::string& url,
                         std::function<void(std::optional<std::vector<Cookie>>)> done) = 0;

    // A native menu at the pointer over the app window `parent`; a choice goes to the
    // application-wide listener with the item's id.
    virtual bool popup_menu(const std::string& parent, const std::vector<MenuItem>& items) = 0;
    virtual void set_menu_listener(std::function<void(const std::string& id)> listener) = 0;
};

// The Linux layer; it finds app windows through the shell's GTK toplevels.
std::shared_ptr<BrowserLayer> make_gtk_browser_layer();

}  // namespace k4::platform
