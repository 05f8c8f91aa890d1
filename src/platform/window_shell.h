#pragma once
// The window shell: top-level windows with one web view each, the asset scheme that serves
// the app pages, the command channel they post to, and the events sent back to them.
// Linux: GTK 3 + WebKitGTK (linux/gtk_shell.cpp). Tests: fake/fake_window_shell.h.
//
// Window operations run on the main thread. Called from another thread they are carried out
// there and the caller waits for the answer, except `emit` and the click-through setter,
// which return at once (they keep the order of the calls), and `exists`, `labels`,
// `zoom_level` and `native_id`, which answer on the caller's thread. So a worker may hold a
// lock the main thread also takes only around those.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/page_events.h"

namespace k4::platform {

struct WindowOptions {
    std::string label;
    std::string url;  // the page the view shows first
    std::string title;
    int width = 800, height = 600;          // logical pixels
    int min_width = 0, min_height = 0;
    bool centered = false;
    bool resizable = true;
    bool focus_on_create = true;
    bool focusable = true;
    bool transparent = false;
    bool decorations = true;
    bool always_on_top = false;
    bool visible = true;
    bool skip_taskbar = false;
    bool devtools = false;
    // Files dragged in from outside go to the page as the shell's events "k4://drag-over",
    // "k4://drag-drop" ({paths, position}) and "k4://drag-leave"; the page's own drop events
    // then carry no files.
    bool file_drop = true;
    // Runs at the start of every document load in this window, before the page's own scripts.
    std::string start_script;
    // The label of the window this one belongs to (kept above it, transient-for); empty: none.
    std::string owner;
};

struct Point {
    double x = 0, y = 0;
};
struct Extent {
    double width = 0, height = 0;
};

struct MonitorInfo {
    std::optional<std::string> name;
    int x = 0, y = 0;                    // physical pixels
    unsigned width = 0, height = 0;      // physical pixels
    double scale = 1.0;
    // The part not taken by panels and docks, physical pixels.
    int work_x = 0, work_y = 0;
    unsigned work_width = 0, work_height = 0;
    // From the EDID of the monitor's first output: maker and product code in hex ("DEL40F4"),
    // and the monitor-name descriptor; empty when unknown.
    std::string hw;
    std::string friendly;
    bool primary = false;
};

// The window system's id of a window (an X window id on Linux); 0 is none.
using NativeWindow = std::uint64_t;

// One request a page made on the command channel. The label and the address come from the
// requesting web view itself, never from the page.
struct ChannelRequest {
    std::string label;
    std::optional<std::string> url;  // the view's current address; absent when unreadable
    std::string method;
    std::string path;                // after "ipc://localhost/", percent-decoded
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
};

struct ChannelResponse {
    int status = 200;
    std::string content_type;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// Answers one request once, from any thread; the shell finishes it on its main loop and
// drops it when the view is already gone.
class Responder {
public:
    virtual ~Responder() = default;
    virtual void respond(ChannelResponse response) = 0;
};

// ProcessGone: the web process behind the window's view ended; the window itself stays, with
// a dead page, until it is reloaded or destroyed.
enum class WindowEvent { Destroyed, FocusIn, FocusOut, ScaleChanged, Moved, ProcessGone };
enum class PageLoad { Started, Committed, Finished };

// What the program does for the shell; every call comes on the main thread.
class ShellHooks {
public:
    virtual ~ShellHooks() = default;
    // A request on the asset scheme, `path` with its query (e.g. "/ui.html?ui-test=1").
    virtual void serve_asset(const std::string& label, const std::string& path, std::shared_ptr<Responder> r) = 0;
    virtual void channel(ChannelRequest request, std::shared_ptr<Responder> r) = 0;
    // True lets the window close; false keeps it (the hook may hide it instead).
    virtual bool close_requested(const std::string& label) = 0;
    virtual void window_event(const std::string& label, WindowEvent event) = 0;
    virtual void page_load(const std::string& label, PageLoad event) = 0;
    virtual void last_window_closed() = 0;
    // Outside files dropped on the window (local paths), just before "k4://drag-drop" is sent.
    virtual void files_dropped(const std::string& label, const std::vector<std::string>& paths) {
        (void)label;
        (void)paths;
    }
};

class WindowShell : public PageEvents {
public:
    virtual bool create_window(const WindowOptions& options) = 0;
    virtual bool exists(const std::string& label) = 0;
    virtual std::vector<std::string> labels() = 0;
    virtual bool show(const std::string& label) = 0;
    virtual bool hide(const std::string& label) = 0;
    // Shows, restores when minimised, and gives the focus.
    virtual bool focus(const std::string& label) = 0;
    // Asks the window to close as the user would (the close hook decides).
    virtual bool close(const std::string& label) = 0;
    // Destroys the window without asking the close hook; Destroyed follows as for any close.
    virtual bool destroy(const std::string& label) = 0;
    virtual bool center(const std::string& label) = 0;
    virtual bool set_always_on_top(const std::string& label, bool on) = 0;
    virtual bool set_focusable(const std::string& label, bool on) = 0;
    // Whether clicks may give the window the keyboard focus (the value `set_focusable` set last).
    virtual std::optional<bool> focusable(const std::string& label) = 0;
    virtual bool set_enabled(const std::string& label, bool on) = 0;
    // Click-through. From another thread it records the wanted value and returns at once; the
    // main thread then applies the value recorded last, so a post overtaken by a newer call
    // (from the main thread or another) changes nothing. False when no window has the label.
    virtual bool set_ignore_cursor_events(const std::string& label, bool ignore) = 0;
    virtual bool start_dragging(const std::string& label) = 0;
    virtual std::optional<Point> outer_position(const std::string& label) = 0;  // physical
    virtual std::optional<Point> inner_position(const std::string& label) = 0;
    virtual std::optional<Extent> inner_size(const std::string& label) = 0;
    virtual std::optional<Extent> outer_size(const std::string& label) = 0;
    virtual std::optional<double> scale_factor(const std::string& label) = 0;
    virtual std::optional<bool> is_visible(const std::string& label) = 0;
    virtual std::optional<Point> cursor_position() = 0;  // physical
    // Moves the mouse pointer to a physical screen point; false when the system refuses.
    virtual bool set_cursor_position(Point at) = 0;
    virtual std::optional<std::vector<MonitorInfo>> monitors() = 0;
    virtual std::optional<std::string> page_url(const std::string& label) = 0;
    // Loads an address in the window's view (reload included).
    virtual bool navigate(const std::string& label, const std::string& url) = 0;

    // Outer position and size in physical pixels.
    virtual bool set_outer_position(const std::string& label, int x, int y) = 0;
    virtual bool set_outer_size(const std::string& label, unsigned width, unsigned height) = 0;
    virtual std::optional<bool> is_minimized(const std::string& label) = 0;
    // Maximised by the user or the window manager; `maximize` asks the window manager for it.
    virtual std::optional<bool> is_maximized(const std::string& label) = 0;
    virtual bool maximize(const std::string& label) = 0;
    virtual bool unminimize(const std::string& label) = 0;
    virtual std::optional<MonitorInfo> primary_monitor() = 0;
    // The monitor the window is on (most of it).
    virtual std::optional<MonitorInfo> current_monitor(const std::string& label) = 0;
    virtual std::optional<NativeWindow> native_id(const std::string& label) = 0;
    // The web view's zoom level (1 = none).
    virtual std::optional<double> zoom_level(const std::string& label) = 0;
    virtual bool set_zoom_level(const std::string& label, double zoom) = 0;
    // The smallest size the user can shrink the window to, logical pixels; 0 x 0 clears it.
    virtual bool set_min_size(const std::string& label, unsigned width, unsigned height) = 0;
    // Moves the window in the stacking order to directly below `sibling`, without moving,
    // resizing or activating it.
    virtual bool restack_below(const std::string& label, NativeWindow sibling) = 0;
};

struct GtkShellOptions {
    std::filesystem::path data_dir;      // web storage of the app pages (kept between runs)
    std::string page_api_script;         // the document-start script of every app page
};

// Initialises GTK on the calling (main) thread; false without a display.
bool gtk_available();
// Settles how the web views paint, before any other thread runs and before the first web
// process starts (it may set the web engine's environment, which its processes inherit).
void prepare_web_engine();
std::shared_ptr<WindowShell> make_gtk_window_shell(std::shared_ptr<ShellHooks> hooks, GtkShellOptions options);

// SIGTERM, SIGINT and SIGHUP (the terminal gone) become `on_signal` on the main loop (an
// orderly exit instead of dying mid-write with the running marker left behind). A message box
// open at that moment is closed, so that its caller goes on to the loop that ends the program.
void install_terminate_handler(std::function<void()> on_signal);

// A blocking information message box with one button (main thread).
void show_message_box(const std::string& title, const std::string& text);

}  // namespace k4::platform
