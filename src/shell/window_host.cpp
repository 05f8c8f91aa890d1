/*
 * Answers the window shell's callbacks for the program and creates the configured windows. Page
 * requests are turned into responses here, from an installed asset source or the embedded table;
 * the other callbacks are passed on to the channel, window event and file drop functions or end
 * the program. WindowHost holds just a reference to the App, so the App must outlive it.
 */
#include "shell/window_host.h"

#include "shell/app_config.h"
#include "shell/assets.h"
#include "shell/file_drops.h"
#include "shell/page_channel.h"
#include "shell/window_events.h"

namespace k4 {

platform::ChannelResponse asset_response(std::string_view path) { return asset_response(nullptr, path); }

platform::ChannelResponse asset_response(App& app, std::string_view path, bool join_scripts) {
    auto source = app.service<PageAssetSource>();
    return asset_response(source.get(), path, join_scripts);
}

platform::ChannelResponse asset_response(const PageAssetSource* source, std::string_view path, bool join_scripts) {
    platform::ChannelResponse r;
    // A path that gives no asset key ends here with a plain 404, which carries neither a page
    // policy nor a cache header.
    auto key = asset_key_from_path(path);
    if (!key) {
        r.status = 404;
        r.content_type = "text/plain; charset=utf-8";
        r.body = "not found";
        return r;
    }
    const std::string policy = page_policy(*key);
    // join_scripts matters for an installed source alone; the embedded table is served without it.
    ServedAsset s = source ? serve_asset(*source, *key, policy, join_scripts) : serve_asset(embedded_assets(), *key, policy);
    r.status = s.status;
    r.content_type = s.content_type;
    // The header takes the policy that came back from serve_asset, not the one passed in, so it
    // fits the body being sent. An empty one adds no header.
    if (!s.csp.empty()) r.headers.emplace_back("Content-Security-Policy", s.csp);
    r.headers.emplace_back("Cache-Control", "no-store");
    r.body = std::move(s.body);
    return r;
}

void WindowHost::serve_asset(const std::string&, const std::string& path, std::shared_ptr<platform::Responder> r) {
    // Unpacking the large entries (WebAssembly, fonts) takes milliseconds; keep it off the
    // main thread.
    app_.exec().blocking.post([source = app_.service<PageAssetSource>(), path, r] {
        // The task holds its own copy of the path and shares ownership of the source and the
        // responder, so it needs neither the host nor the App once it runs on the blocking pool.
        r->respond(asset_response(source.get(), path));
    });
}

void WindowHost::channel(platform::ChannelRequest request, std::shared_ptr<platform::Responder> r) {
    handle_channel_request(app_, std::move(request), std::move(r));
}

bool WindowHost::close_requested(const std::string& label) { return on_close_requested(app_, label); }

void WindowHost::window_event(const std::string& label, platform::WindowEvent event) {
    on_window_event(app_, label, event);
}

void WindowHost::page_load(const std::string& label, platform::PageLoad event) { on_page_load(app_, label, event); }

// A main window kept in the background does not lead here through its close button:
// on_close_requested hides it and refuses the close.
void WindowHost::last_window_closed() { app_.request_exit(0); }

void WindowHost::files_dropped(const std::string& label, const std::vector<std::string>& paths) {
    record_file_drop(app_, label, paths);
}

// Leading slashes are dropped, so "/ui.html" and "ui.html" give the same address. An empty page
// gives the bare origin with its final slash.
std::string app_page_url(std::string_view page) {
    while (!page.empty() && page.front() == '/') page.remove_prefix(1);
    return "lumivander://localhost/" + std::string(page);
}

void create_configured_windows(App& app) {
    auto shell = app.service<platform::WindowShell>();
    // Without a registered shell there is nothing to create windows with, and the call ends
    // silently.
    if (!shell) return;
    for (const WindowConfig& w : app_config().windows) {
        platform::WindowOptions o;
        o.label = w.label;
        o.url = app_page_url(w.page);
        o.title = w.title;
        // The casts to int drop any fraction and do not round.
        o.width = static_cast<int>(w.width);
        o.height = static_cast<int>(w.height);
        o.min_width = static_cast<int>(w.min_width);
        o.min_height = static_cast<int>(w.min_height);
        o.centered = w.centered;
        o.resizable = w.resizable;
        o.focus_on_create = w.focus_on_create;
        o.focusable = w.focusable;
        o.transparent = w.transparent;
        o.decorations = w.decorations;
        o.always_on_top = w.always_on_top;
        o.visible = w.visible;
        o.skip_taskbar = w.skip_taskbar;
        o.devtools = devtools_enabled(w);
        o.file_drop = w.file_drop;
        shell->create_window(o);
    }
}

}  // namespace k4
