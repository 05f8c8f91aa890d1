// Web views of the outside web on GTK 3 and WebKitGTK 4.1. Each profile folder gets a
// WebKitWebContext of its own with a persistent data manager; none of them registers the
// asset scheme or the command channel, and no page API script is added, so a remote page has
// no way to the program's commands. App windows are found among the GTK toplevels by the
// label the window shell puts on their web view.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <map>
#include <memory>
#include <thread>

#include "platform/browser_layer.h"
#include "platform/linux/gtk_calls.h"

namespace k4::platform {

namespace {

// The web view of an app window: its label is the shell's "k4-label" on the view.
WebKitWebView* find_labelled_view(GtkWidget* w, const std::string& label) {
    // This test must come before the container test, because a WebKitWebView is itself a
    // GtkContainer. A web view ends the descent either way: a view with another label, or with
    // none, gives null and the caller's loop goes on to its siblings.
    if (WEBKIT_IS_WEB_VIEW(w)) {
        auto* l = static_cast<const char*>(g_object_get_data(G_OBJECT(w), "k4-label"));
        return l && label == l ? WEBKIT_WEB_VIEW(w) : nullptr;
    }
    if (!GTK_IS_CONTAINER(w)) return nullptr;
    WebKitWebView* found = nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(w));
    // Depth first, stopping at the first match. The recursion is what still finds the app page
    // after create_child_view has put a GtkOverlay between it and the window.
    for (GList* c = children; c && !found; c = c->next) found = find_labelled_view(GTK_WIDGET(c->data), label);
    // Only the list belongs to the caller here; the widgets in it stay the container's.
    g_list_free(children);
    return found;
}

// Null when no toplevel holds a view with this label. The search runs afresh on each call and
// keeps nothing, so a window closed in the meantime is simply not found. Remote views carry no
// "k4-label", so their windows never match.
GtkWindow* find_app_window(const std::string& label) {
    GList* tops = gtk_window_list_toplevels();
    GtkWindow* found = nullptr;
    for (GList* t = tops; t && !found; t = t->next) {
        GtkWidget* w = GTK_WIDGET(t->data);
        // A toplevel may still be empty, hence the check on the child before the search.
        if (GtkWidget* child = gtk_bin_get_child(GTK_BIN(w)); child && find_labelled_view(child, label)) found = GTK_WINDOW(w);
    }
    g_list_free(tops);
    return found;
}

// Full screen counts as in place once the window manager has both flagged it and sized the
// window to its monitor; leaving it, once the flag is gone.
bool fullscreen_settled(const std::string& label, bool on) {
    GtkWindow* w = find_app_window(label);
    GdkWindow* gw = w ? gtk_widget_get_window(GTK_WIDGET(w)) : nullptr;
    // A window that is gone or not realised counts as settled, so that the wait in set_fullscreen
    // ends at once and does not run to its deadline for a change that can no longer come.
    if (!gw) return true;
    // The flag has to agree with the wish in both directions: while entering, a missing flag means
    // not yet; while leaving, a flag that is still set does.
    if (((gdk_window_get_state(gw) & GDK_WINDOW_STATE_FULLSCREEN) != 0) != on) return false;
    // On leaving, no size is compared, since the size the window goes back to is not known here.
    if (!on) return true;
    GdkMonitor* m = gdk_display_get_monitor_at_window(gdk_window_get_display(gw), gw);
    if (!m) return true;
    GdkRectangle area{};
    gdk_monitor_get_geometry(m, &area);
    int width = 0, height = 0;
    gtk_window_get_size(w, &width, &height);
    // On a 1920x1080 monitor, a window already flagged but still 800x600 gives false and is asked
    // again; it counts as settled once it reports 1920x1080. Both sizes are in GTK's logical
    // pixels, so a scale factor does not upset the comparison.
    return width == area.width && height == area.height;
}

// A flag of the window's state; not set while the window is not realised.
bool state_flag(GtkWindow* w, GdkWindowState flag) {
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
    return gw && (gdk_window_get_state(gw) & flag) != 0;
}

// Declared ahead because Remote points back to the layer that holds it.
class GtkBrowserLayer;

// Owned by the layer's map, while the widgets belong to GTK. The raw widget pointers are good
// until the "destroy" handler calls forget(), which erases the entry. Signal handlers hold the
// address of the Remote and of its hooks, so it lives behind a unique_ptr and must not be moved or
// copied to another place.
struct Remote {
    GtkBrowserLayer* layer = nullptr;
    std::string label;
    // Set for a view laid over an app window. Together with window it decides which calls find()
    // lets through.
    bool child = false;
    GtkWidget* window = nullptr;  // the window of a remote window; null for a child view
    WebKitWebView* view = nullptr;
    // The policy and create handlers get the address of this member, not of the Remote, so that
    // the same functions can serve a Popup.
    RemoteHooks hooks;
};

// A pop-up opened by an allowed page: fenced like its opener, no hooks of its own.
struct Popup {
    // Copies of the opener's two deciding hooks, so a pop-up that outlives its opener never reads
    // the hooks of an erased Remote.
    RemoteHooks hooks;
    // Null until the view reports "ready-to-show"; the "close" handler reads it to tell which
    // widget to destroy.
    GtkWidget* window = nullptr;
};

// The maps and the menu listener have no lock: they are used on the GTK main loop only. Calls that
// may come from other threads either rerun themselves there through on_main_wait or go through a
// gtk_calls::Target, so a new method that touches this state has to do one or the other.
class GtkBrowserLayer final : public BrowserLayer {
public:
    std::optional<bool> is_fullscreen(const std::string& label) override {
        return app_window(label).read([](GtkWindow* w) { return state_flag(w, GDK_WINDOW_STATE_FULLSCREEN); });
    }
    std::optional<bool> is_resizable(const std::string& label) override {
        return app_window(label).read([](GtkWindow* w) { return gtk_window_get_resizable(w) != FALSE; });
    }
    std::optional<bool> is_always_on_top(const std::string& label) override {
        return app_window(label).read([](GtkWindow* w) { return state_flag(w, GDK_WINDOW_STATE_ABOVE); });
    }
    bool set_fullscreen(const std::string& label, bool on) override {
        // This only sends the request to the window manager; the result says whether there was a
        // window to ask, not whether the state has changed.
        bool asked = app_window(label).with([on](GtkWindow* w) {
            if (on) gtk_window_fullscreen(w);
            else gtk_window_unfullscreen(w);
        });
        // On the main thread the wait below would block the very loop that has to deliver the
        // change, so the call returns straight after asking.
        if (!asked || gtk_calls::on_main()) return asked;
        // Callers read the window's size next, as they may on a desktop whose full screen is
        // in place when the call returns; an X window manager grants it in its own time, so
        // the change is awaited here, off the main loop, which keeps delivering it.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // Each check hops to the main loop and the 10 ms sleep between checks happens on the
        // calling thread, which leaves the loop free. After five seconds the wait gives up.
        while (std::chrono::steady_clock::now() < end && !gtk_calls::on_main_wait([&] { return fullscreen_settled(label, on); }))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // True also when the deadline passed: the request was made, and a window manager may
        // refuse or delay it. A caller that needs the real state asks is_fullscreen.
        return true;
    }
    bool set_resizable(const std::string& label, bool on) override {
        return app_window(label).with([on](GtkWindow* w) { gtk_window_set_resizable(w, on); });
    }

    CreateResult create_child_view(const std::string& parent, const RemoteViewOptions& o) override {
        // From another thread the whole call is run again on the main loop. Capturing by reference
        // works because this thread waits for the result, which keeps parent and o alive.
        if (!gtk_calls::on_main()) return gtk_calls::on_main_wait([&] { return create_child_view(parent, o); });
        // A label names one remote at a time, child view or window alike. The check comes first so
        // that a duplicate leaves the window's widgets untouched.
        if (remotes_.contains(o.label)) return CreateResult::Failed;
        GtkWindow* win = find_app_window(parent);
        if (!win) return CreateResult::Failed;
        GtkWidget* top = gtk_bin_get_child(GTK_BIN(win));
        if (!top) return CreateResult::Failed;
        GtkOverlay* overlay = nullptr;
        // The first child view of a window builds the overlay; later ones find it as the window's
        // child and share it.
        if (GTK_IS_OVERLAY(top)) {
            overlay = GTK_OVERLAY(top);
        } else {
            // The app page becomes the overlay's main child; the remote view floats above it.
            g_object_ref(top);
            // Removing the page drops the window's reference, which may be the last one. The extra
            // reference taken before it keeps the page alive until the overlay holds it.
            gtk_container_remove(GTK_CONTAINER(win), top);
            overlay = GTK_OVERLAY(gtk_overlay_new());
            gtk_container_add(GTK_CONTAINER(overlay), top);
            g_object_unref(top);
            gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(overlay));
            gtk_widget_show(GTK_WIDGET(overlay));
        }
        auto r = std::make_unique<Remote>();
        r->layer = this;
        r->label = o.label;
        r->child = true;
        r->hooks = o.hooks;
        WebKitWebView* view = new_view(o);
        if (!view) return CreateResult::Failed;
        r->view = view;
        // A new widget has a floating reference; sinking it gives this function one of its own, so
        // the view stays valid through the fencing, whether it is then added or thrown away.
        g_object_ref_sink(view);
        // Fencing comes before the view is shown or given an address, so no page ever runs in a
        // view without its handlers. On failure the view goes first and the Remote its handlers
        // point to goes after, when r leaves scope.
        if (!fence(view, r.get())) {
            gtk_widget_destroy(GTK_WIDGET(view));
            g_object_unref(view);
            return CreateResult::Fenced;
        }
        // With start alignment the margins act as x and y from the top left corner and the size
        // request as the size. The default alignment would stretch the view over the whole app
        // page.
        gtk_widget_set_halign(GTK_WIDGET(view), GTK_ALIGN_START);
        gtk_widget_set_valign(GTK_WIDGET(view), GTK_ALIGN_START);
        // One pixel until set_child_size is called, so the new view does not cover the app page
        // before it has been placed.
        gtk_widget_set_size_request(GTK_WIDGET(view), 1, 1);
        gtk_overlay_add_overlay(overlay, GTK_WIDGET(view));
        // The overlay holds the view now, so destroying the view or its window is enough to end
        // it.
        g_object_unref(view);
        // Taken before r is moved into the map, which leaves r empty. The object itself stays
        // where it is, so the pointer remains good as signal data.
        Remote* raw = r.get();
        // Runs however the view ends, by close_remote or along with the app window around it, so
        // the map never keeps an entry for a destroyed view.
        g_signal_connect(view, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer p) {
                             auto* r = static_cast<Remote*>(p);
                             r->layer->forget(r->label);
                         }),
                         raw);
        remotes_.emplace(o.label, std::move(r));
        gtk_widget_show(GTK_WIDGET(view));
        // Loading is the last step: by now the fences are set, the label can be found and the
        // destroy handler is in place.
        webkit_web_view_load_uri(view, o.url.c_str());
        return CreateResult::Created;
    }
    bool set_child_position(const std::string& label, double x, double y) override {
        return remote(label, Holds::ChildView).with([&](Remote* r) {
            // Fractions are cut off, not rounded: x = 200.7 gives a margin of 200.
            gtk_widget_set_margin_start(GTK_WIDGET(r->view), static_cast<int>(x));
            gtk_widget_set_margin_top(GTK_WIDGET(r->view), static_cast<int>(y));
        });
    }
    bool set_child_size(const std::string& label, double w, double h) override {
        return remote(label, Holds::ChildView).with([&](Remote* r) {
            // At least one pixel each way: a width of 0.6 is cut to 0 and raised to 1. The floor
            // also keeps out -1, which GTK reads as "no size set" and not as a size.
            gtk_widget_set_size_request(GTK_WIDGET(r->view), std::max(1, static_cast<int>(w)), std::max(1, static_cast<int>(h)));
        });
    }
    bool set_child_visible(const std::string& label, bool visible) override {
        return remote(label, Holds::ChildView).with([visible](Remote* r) { gtk_widget_set_visible(GTK_WIDGET(r->view), visible); });
    }

    // The same order as for a child view: label check, fence, widgets, destroy handler, map entry,
    // load. Here the window's "destroy" signal ends the Remote, since the view lives and dies
    // inside that window.
    CreateResult create_remote_window(const RemoteWindowOptions& o) override {
        if (!gtk_calls::on_main()) return gtk_calls::on_main_wait([&] { return create_remote_window(o); });
        if (remotes_.contains(o.view.label)) return CreateResult::Failed;
        auto r = std::make_unique<Remote>();
        r->layer = this;
        r->label = o.view.label;
        r->hooks = o.view.hooks;
        WebKitWebView* view = new_view(o.view);
        if (!view) return CreateResult::Failed;
        g_object_ref_sink(view);
        r->view = view;
        if (!fence(view, r.get())) {
            g_object_unref(view);
            return CreateResult::Fenced;
        }
        GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(win), o.title.c_str());
        gtk_window_set_default_size(GTK_WINDOW(win), static_cast<int>(o.width), static_cast<int>(o.height));
        GdkGeometry g{};
        g.min_width = o.min_width;
        g.min_height = o.min_height;
        // Only the minimum is given to the window manager; with 400 by 300 the user can shrink the
        // window to that and no further, while the default size above is just where it starts.
        gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &g, GDK_HINT_MIN_SIZE);
        gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
        g_object_unref(view);
        r->window = win;
        Remote* raw = r.get();
        // GTK runs connected handlers before the container destroys its children, so the view is
        // still there when forget() disconnects its signals.
        g_signal_connect(win, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer p) {
                             auto* r = static_cast<Remote*>(p);
                             r->layer->forget(r->label);
                         }),
                         raw);
        remotes_.emplace(o.view.label, std::move(r));
        gtk_widget_show(GTK_WIDGET(view));
        if (o.visible) gtk_widget_show(win);
        else gtk_widget_realize(win);
        webkit_web_view_load_uri(view, o.view.url.c_str());
        return CreateResult::Created;
    }
    bool show_window(const std::string& label) override {
        return remote(label, Holds::Window).with([](Remote* r) { gtk_widget_show(r->window); });
    }
    bool hide_window(const std::string& label) override {
        return remote(label, Holds::Window).with([](Remote* r) { gtk_widget_hide(r->window); });
    }
    bool focus_window(const std::string& label) override {
        return remote(label, Holds::Window).with([](Remote* r) {
            // Presenting also shows a hidden window and restores a minimised one. Outside an event
            // the time is GDK_CURRENT_TIME, and the window manager may then decline to move the
            // focus.
            gtk_window_present_with_time(GTK_WINDOW(r->window), gtk_get_current_event_time());
        });
    }
    bool unminimize_window(const std::string& label) override {
        return remote(label, Holds::Window).with([](Remote* r) { gtk_window_deiconify(GTK_WINDOW(r->window)); });
    }
    std::optional<bool> window_visible(const std::string& label) override {
        return remote(label, Holds::Window).read([](Remote* r) { return gtk_widget_get_visible(r->window) != FALSE; });
    }
    std::optional<std::string> window_title(const std::string& label) override {
        // The title given at creation. Changes of the page's title go to the title_changed hook
        // and are not written to the window here.
        return remote(label, Holds::Window).read([](Remote* r) {
            const char* t = gtk_window_get_title(GTK_WINDOW(r->window));
            return std::string(t ? t : "");
        });
    }

    bool remote_exists(const std::string& label) override {
        if (!gtk_calls::on_main()) return gtk_calls::on_main_wait([&] { return remote_exists(label); });
        // A hidden window still exists for this call; only forget() takes a label away.
        return find(label, Holds::Either) != nullptr;
    }
    bool close_remote(const std::string& label) override {
        return remote(label, Holds::Either).with([](Remote* r) {
            // Closing a window is only requested here: GTK sends the delete event from the main
            // loop later, so the label stays taken until "destroy" has run. A child view is
            // destroyed on the spot, and r is freed inside that call, so nothing may use r after
            // it.
            if (r->window) gtk_window_close(GTK_WINDOW(r->window));
            else gtk_widget_destroy(GTK_WIDGET(r->view));
        });
    }
    std::optional<std::string> remote_url(const std::string& label) override {
        return remote(label, Holds::Either).read([](Remote* r) { return gtk_calls::view_uri(r->view); });
    }
    bool navigate(const std::string& label, const std::string& url) override {
        return remote(label, Holds::Either).with([&](Remote* r) { webkit_web_view_load_uri(r->view, url.c_str()); });
    }
    bool reload(const std::string& label) override {
        return remote(label, Holds::Either).with([](Remote* r) { webkit_web_view_reload(r->view); });
    }
    bool history(const std::string& label, HistoryStep step, HistoryDone done) override {
        return remote(label, Holds::Either).with([&](Remote* r) {
            // Read before the step, so done hears where the view stood when the call came. On the
            // second page of two, Back gets back = true and forward = false, although the reverse
            // holds once the step is through.
            HistoryFlags f{webkit_web_view_can_go_back(r->view) != FALSE, webkit_web_view_can_go_forward(r->view) != FALSE};
            // A step with nowhere to go is skipped, yet done still runs, and it runs before
            // history() returns.
            if (step == HistoryStep::Back && f.back) webkit_web_view_go_back(r->view);
            if (step == HistoryStep::Forward && f.forward) webkit_web_view_go_forward(r->view);
            done(f, true);
        });
    }
    bool evaluate(const std::string& label, const std::string& script, std::function<void(std::string)> done) override {
        return remote(label, Holds::Either).with([&](Remote* r) { start_evaluation(r, script, std::move(done)); });
    }
    bool cookies(const std::string& label, const std::string& url,
                 std::function<void(std::optional<std::vector<Cookie>>)> done) override {
        return remote(label, Holds::Either).with([&](Remote* r) { return ask_cookies(r, url, std::move(done)); });
    }

    bool popup_menu(const std::string& parent, const std::vector<MenuItem>& items) override {
        return app_window(parent).with([&](GtkWindow* win) { return show_menu(win, items); });
    }
    void set_menu_listener(std::function<void(const std::string&)> listener) override {
        if (!gtk_calls::on_main()) return gtk_calls::on_main_wait([&] { set_menu_listener(std::move(listener)); });
        menu_listener_ = std::move(listener);
    }

    // Called from the "destroy" handlers on the main loop. The label usually is the Remote's own
    // member, so it must not be read after the erase. An unknown label is ignored.
    void forget(const std::string& label) {
        auto it = remotes_.find(label);
        if (it == remotes_.end()) return;
        Remote* r = it->second.get();
        // No late signal of the dying view may reach the hooks that go with it.
        g_signal_handlers_disconnect_by_data(r->view, r);
        // A second pass is needed because handlers are matched by their data pointer: load and
        // title handlers carry r, while policy and create handlers carry the address of its hooks.
        g_signal_handlers_disconnect_by_data(r->view, &r->hooks);
        remotes_.erase(it);
    }

private:
    // Which remotes a call by label may reach: a child view's calls leave a window alone, and
    // the other way round.
    enum class Holds { Either, ChildView, Window };

    // Main loop only, as the remotes are.
    Remote* find(const std::string& label, Holds holds) {
        // The pointer returned is good only until control goes back to the main loop, where a
        // "destroy" may erase the entry.
        auto it = remotes_.find(label);
        if (it == remotes_.end()) return nullptr;
        Remote* r = it->second.get();
        if (holds == Holds::ChildView && !r->child) return nullptr;
        if (holds == Holds::Window && !r->window) return nullptr;
        return r;
    }

    // What the calls of other threads name (see gtk_calls.h): a remote, and an app window.
    gtk_calls::Target<Remote> remote(const std::string& label, Holds holds) {
        // The lookup is run when the Target is used, not when it is made. It holds the caller's
        // label by reference, so a Target has to be used up within the call that created it and
        // never stored.
        return {[this, &label, holds] { return find(label, holds); }};
    }
    gtk_calls::Target<GtkWindow> app_window(const std::string& label) { return {[&label] { return find_app_window(label); }}; }

    void start_evaluation(Remote* r, const std::string& script, std::function<void(std::string)> done) {
        // The evaluation finishes after this function has returned, so the callback moves to the
        // heap and travels as user data; the completion handler takes it back into a unique_ptr.
        // That handler never touches the Remote, which may be gone by then.
        auto* cb = new std::function<void(std::string)>(std::move(done));
        webkit_web_view_evaluate_javascript(
            r->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
            [](GObject* src, GAsyncResult* res, gpointer p) {
                std::unique_ptr<std::function<void(std::string)>> cb(static_cast<std::function<void(std::string)>*>(p));
                GError* err = nullptr;
                JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, &err);
                std::string text;
                if (value) {
                    // The result is passed on as JSON: 1 + 1 arrives as 2, and a string arrives
                    // with its quotes. A value without a JSON form, such as undefined, leaves the
                    // text empty, and so does a script that throws.
                    if (char* json = jsc_value_to_json(value, 0)) {
                        text = json;
                        g_free(json);
                    }
                    g_object_unref(value);
                }
                if (err) g_error_free(err);
                (*cb)(std::move(text));
            },
            cb);
    }
    // False when the view's session has no cookie store to ask.
    bool ask_cookies(Remote* r, const std::string& url, std::function<void(std::optional<std::vector<Cookie>>)> done) {
        WebKitWebContext* ctx = webkit_web_view_get_context(r->view);
        WebKitCookieManager* cm = ctx ? webkit_web_context_get_cookie_manager(ctx) : nullptr;
        // Here done is dropped without being called; the false return is the only answer.
        if (!cm) return false;
        using Done = std::function<void(std::optional<std::vector<Cookie>>)>;
        auto* cb = new Done(std::move(done));
        webkit_cookie_manager_get_cookies(
            cm, url.c_str(), nullptr,
            [](GObject* src, GAsyncResult* res, gpointer p) {
                std::unique_ptr<Done> cb(static_cast<Done*>(p));
                GError* err = nullptr;
                GList* list = webkit_cookie_manager_get_cookies_finish(WEBKIT_COOKIE_MANAGER(src), res, &err);
                // An error gives nullopt, whereas a successful query that finds no cookies gives
                // an empty vector, so callers can tell the two apart.
                if (err) {
                    g_error_free(err);
                    (*cb)(std::nullopt);
                    return;
                }
                std::vector<Cookie> out;
                for (GList* c = list; c; c = c->next) {
                    auto* sc = static_cast<SoupCookie*>(c->data);
                    out.push_back({soup_cookie_get_name(sc), soup_cookie_get_value(sc)});
                }
                // The finish call hands over both the list and the cookies in it, so both are
                // freed, after the loop has read them.
                g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
                (*cb)(std::move(out));
            },
            cb);
        return true;
    }

    // False while the window is not realised.
    bool show_menu(GtkWindow* win, const std::vector<MenuItem>& items) {
        GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(win));
        if (!gw) return false;
        GtkWidget* menu = gtk_menu_new();
        for (const auto& item : items) {
            GtkWidget* mi = gtk_menu_item_new_with_label(item.text.c_str());
            // The item owns a copy of the id and frees it when it is destroyed, so the items
            // vector need not outlive this call.
            g_object_set_data_full(G_OBJECT(mi), "k4-menu-id", g_strdup(item.id.c_str()), g_free);
            g_signal_connect(mi, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer self) {
                                 auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "k4-menu-id"));
                                 static_cast<GtkBrowserLayer*>(self)->menu_chosen(id ? id : "");
                             }),
                             this);
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), mi);
            gtk_widget_show(mi);
        }
        gtk_menu_attach_to_widget(GTK_MENU(menu), GTK_WIDGET(win), nullptr);
        // Gone once it closes, chosen or not.
        g_signal_connect(menu, "deactivate", G_CALLBACK(+[](GtkMenuShell* m, gpointer) {
                             g_idle_add([](gpointer w) -> gboolean {
                                 gtk_widget_destroy(GTK_WIDGET(w));
                                 return G_SOURCE_REMOVE;
                             }, m);
                         }),
                         nullptr);
        // Stays at 0, 0, the window's top left corner, when the seat has no pointer. With the
        // pointer at 300, 120 inside the window, the menu's top left corner is put at that point.
        int x = 0, y = 0;
        GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gw));
        if (GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr) gdk_window_get_device_position(gw, pointer, &x, &y, nullptr);
        GdkRectangle at{x, y, 1, 1};
        gtk_menu_popup_at_rect(GTK_MENU(menu), gw, &at, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
        return true;
    }

    // The id is a copy, so it remains valid in the listener even if the menu item is destroyed
    // meanwhile. Without a listener the choice is dropped.
    void menu_chosen(std::string id) {
        if (menu_listener_) menu_listener_(id);
    }

    // One context per profile folder, kept for the run: cookies and storage on disk.
    WebKitWebContext* context_for(const std::filesystem::path& dir) {
        // The key is the path's text as given, not a resolved path, so two spellings of one folder
        // would get two contexts.
        auto key = dir.string();
        if (auto it = contexts_.find(key); it != contexts_.end()) return it->second;
        std::string data = (dir / "data").string(), cache = (dir / "cache").string();
        // The folder has to exist before the cookie file is opened in it; mode 0700 keeps a newly
        // made one to the current user. For a folder p this leads to p/data, p/cache and
        // p/cookies.sqlite.
        g_mkdir_with_parents(dir.c_str(), 0700);
        WebKitWebsiteDataManager* mgr = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                                         "base-cache-directory", cache.c_str(), nullptr);
        WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(mgr);
        // The context keeps its own reference to the data manager. The context's reference, in
        // turn, is the one the map holds.
        g_object_unref(mgr);
        std::string jar = (dir / "cookies.sqlite").string();
        // Set before any view uses the context, so even the first page's cookies are read from and
        // written to the file.
        webkit_cookie_manager_set_persistent_storage(webkit_web_context_get_cookie_manager(ctx), jar.c_str(),
                                                     WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
        // Downloads never start, whatever asked for them (a link, a script, the page's menu).
        g_signal_connect(ctx, "download-started", G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* d, gpointer) {
                             webkit_download_cancel(d);
                         }),
                         nullptr);
        contexts_.emplace(key, ctx);
        return ctx;
    }

    // Returns a floating view that the caller must sink. The content manager is new for each call,
    // so one remote's start script does not reach another remote that shares its profile folder.
    WebKitWebView* new_view(const RemoteViewOptions& o) {
        WebKitWebContext* ctx = context_for(o.data_dir);
        WebKitUserContentManager* ucm = webkit_user_content_manager_new();
        if (!o.start_script.empty()) {
            // Runs in the top frame only, before the page's own scripts. The two null lists at the
            // end mean that no address is singled out or left out.
            WebKitUserScript* s = webkit_user_script_new(o.start_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
            webkit_user_content_manager_add_script(ucm, s);
            webkit_user_script_unref(s);
        }
        WebKitSettings* settings = webkit_settings_new();
        webkit_settings_set_enable_developer_extras(settings, FALSE);
        webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
        // Being set is enough: K4_WEBVIEW_CONSOLE=0, or an empty value, turns the console output
        // on as well.
        if (g_getenv("K4_WEBVIEW_CONSOLE")) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
        auto* view = WEBKIT_WEB_VIEW(
            g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm, "settings", settings, nullptr));
        g_object_unref(ucm);
        g_object_unref(settings);
        return view;
    }

    // Permission and navigation fences, set before anything loads; false when one could not be.
    bool fence(WebKitWebView* view, Remote* r) {
        // g_signal_connect returns 0 on failure. Only these three ids are checked, because the
        // view depends on them for its limits; the two signals below merely report.
        gulong permission = g_signal_connect(view, "permission-request", G_CALLBACK(&on_permission), nullptr);
        gulong policy = g_signal_connect(view, "decide-policy", G_CALLBACK(&on_policy), &r->hooks);
        gulong create = g_signal_connect(view, "create", G_CALLBACK(&on_create), &r->hooks);
        if (!permission || !policy || !create) return false;
        g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent e, gpointer p) {
                             auto* r = static_cast<Remote*>(p);
                             // A normal load calls main_frame_started, then loading_changed(true),
                             // and at the end loading_changed(false). WebKit reports the finish
                             // after a failed load too, so the loading state does not stick.
                             // Redirects and commits are passed over.
                             if (e == WEBKIT_LOAD_STARTED) {
                                 if (r->hooks.main_frame_started) r->hooks.main_frame_started(gtk_calls::view_uri(v).value_or(""));
                                 if (r->hooks.loading_changed) r->hooks.loading_changed(true);
                             } else if (e == WEBKIT_LOAD_FINISHED) {
                                 if (r->hooks.loading_changed) r->hooks.loading_changed(false);
                             }
                         }),
                         r);
        g_signal_connect(view, "notify::title", G_CALLBACK(+[](WebKitWebView* v, GParamSpec*, gpointer p) {
                             auto* r = static_cast<Remote*>(p);
                             const char* t = webkit_web_view_get_title(v);
                             if (r->hooks.title_changed) r->hooks.title_changed(t ? t : "");
                         }),
                         r);
        return true;
    }

    static gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
        // Denied whatever the kind of request. TRUE tells WebKit it has been dealt with, so no
        // default handling follows.
        webkit_permission_request_deny(request);
        return TRUE;
    }

    static gboolean on_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer p) {
        auto* hooks = static_cast<RemoteHooks*>(p);
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
            WebKitNavigationAction* a = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(a));
            // A missing hook refuses, so a Remote set up without allow_navigation cannot navigate
            // at all. After "ignore" TRUE ends the matter, while FALSE further down leaves WebKit
            // to go on with the load.
            if (!hooks->allow_navigation || !hooks->allow_navigation(uri ? uri : "")) {
                webkit_policy_decision_ignore(decision);
                return TRUE;
            }
            return FALSE;
        }
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
            auto* r = WEBKIT_RESPONSE_POLICY_DECISION(decision);
            // What the view cannot show would become a download.
            if (!webkit_response_policy_decision_is_mime_type_supported(r)) {
                webkit_policy_decision_ignore(decision);
                return TRUE;
            }
        }
        return FALSE;  // new-window actions go on to "create", which decides
    }

    static GtkWidget* on_create(WebKitWebView* opener, WebKitNavigationAction* a, gpointer p) {
        auto* hooks = static_cast<RemoteHooks*>(p);
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(a));
        // Returning null refuses the pop-up, and an unset new_window hook does the same.
        if (!hooks->new_window || !hooks->new_window(uri ? uri : "")) return nullptr;
        auto* popup = new Popup{};
        // Only the two deciding hooks are handed on, and on_create is connected again below, so a
        // pop-up opened by a pop-up goes through the same questions at any depth.
        popup->hooks.allow_navigation = hooks->allow_navigation;
        popup->hooks.new_window = hooks->new_window;
        // WebKit requires the view returned from "create" to be related to its opener. Sharing the
        // opener's content manager means the opener's start script runs in the pop-up as well.
        auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", opener,
                                                  "user-content-manager", webkit_web_view_get_user_content_manager(opener), nullptr));
        // Ties the Popup's life to the view: it is deleted when the view drops its data, so the
        // handlers below can use it as long as the view lives. No map entry is made, so no call by
        // label reaches a pop-up.
        g_object_set_data_full(G_OBJECT(view), "k4-popup", popup, [](gpointer p) { delete static_cast<Popup*>(p); });
        g_signal_connect(view, "permission-request", G_CALLBACK(&on_permission), nullptr);
        g_signal_connect(view, "decide-policy", G_CALLBACK(&on_policy), &popup->hooks);
        g_signal_connect(view, "create", G_CALLBACK(&on_create), &popup->hooks);
        g_signal_connect(view, "ready-to-show", G_CALLBACK(+[](WebKitWebView* v, gpointer p) {
                             auto* popup = static_cast<Popup*>(p);
                             // The window is made only now, once WebKit says the view is ready to
                             // be seen; before that the pop-up has no place on screen.
                             popup->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
                             gtk_window_set_default_size(GTK_WINDOW(popup->window), 520, 640);
                             gtk_container_add(GTK_CONTAINER(popup->window), GTK_WIDGET(v));
                             gtk_widget_show_all(popup->window);
                         }),
                         popup);
        g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView* v, gpointer p) {
                             auto* popup = static_cast<Popup*>(p);
                             // Once there is a window, destroying it takes the view along; a page
                             // that closes itself before "ready-to-show" has only the view to
                             // destroy.
                             if (popup->window) gtk_widget_destroy(popup->window);
                             else gtk_widget_destroy(GTK_WIDGET(v));
                         }),
                         popup);
        return GTK_WIDGET(view);
    }

    // By label, child views and remote windows together, which is why the two kinds cannot share a
    // label.
    std::map<std::string, std::unique_ptr<Remote>> remotes_;
    // By folder path. Entries are added on first use and not removed, so closing a remote and
    // opening it again finds the same session.
    std::map<std::string, WebKitWebContext*> contexts_;
    std::function<void(const std::string&)> menu_listener_;
};

}  // namespace

// Making the layer touches no GTK or WebKit object; a profile's context is first created by the
// first view that asks for its folder.
std::shared_ptr<BrowserLayer> make_gtk_browser_layer() { return std::make_shared<GtkBrowserLayer>(); }

}  // namespace k4::platform
