#include "platform/linux/gtk_x11.h"

#include <gdk/gdkx.h>
#include <X11/Xatom.h>

#include <cstdint>

namespace k4::platform {

NativeWindow gtk_window_xid(GtkWidget* window) {
    GdkWindow* gw = window ? gtk_widget_get_window(window) : nullptr;
    if (!gw || !GDK_IS_X11_WINDOW(gw)) return 0;
    return static_cast<NativeWindow>(gdk_x11_window_get_xid(gw));
}

namespace {

// One _NET_RESTACK_WINDOW request: `window` above `sibling`.
void restack_above(Display* x, GdkDisplay* display, Window root, Window window, Window sibling) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = window;
    ev.xclient.message_type = gdk_x11_get_xatom_by_name_for_display(display, "_NET_RESTACK_WINDOW");
    ev.xclient.format = 32;
    // Source 2 ("pager"): a request on the user's behalf, which window managers carry out
    // for any window instead of treating it as a program raising itself.
    ev.xclient.data.l[0] = 2;
    ev.xclient.data.l[1] = static_cast<long>(sibling);
    ev.xclient.data.l[2] = Above;
    XSendEvent(x, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
}

// Whether the window manager lists `window` among the windows it manages. A restack that
// names a window it does not manage is refused by some and has crashed openbox outright.
bool managed_by_wm(Display* x, GdkDisplay* display, Window root, Window window) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    Atom list = gdk_x11_get_xatom_by_name_for_display(display, "_NET_CLIENT_LIST");
    if (XGetWindowProperty(x, root, list, 0, 1L << 16, False, XA_WINDOW, &type, &format, &count, &after, &data) != Success)
        return false;
    bool found = false;
    if (data && type == XA_WINDOW && format == 32) {
        auto* ids = reinterpret_cast<unsigned long*>(data);
        for (unsigned long i = 0; i < count && !found; ++i) found = ids[i] == window;
    }
    if (data) XFree(data);
    return found;
}

bool restack_now(GdkWindow* gw, Window sibling) {
    GdkDisplay* display = gdk_window_get_display(gw);
    Display* x = gdk_x11_display_get_xdisplay(display);
    Window own = gdk_x11_window_get_xid(gw);
    Window root = gdk_x11_window_get_xid(gdk_screen_get_root_window(gdk_window_get_screen(gw)));
    gdk_x11_display_error_trap_push(display);
    bool both = managed_by_wm(x, display, root, own) && managed_by_wm(x, display, root, sibling);
    if (both) {
        // Some window managers (openbox) ignore the sibling and only raise or lower. Own window
        // above the sibling, then the sibling above own window, ends with own window directly
        // below the sibling either way; the sibling, already in front, stays in front.
        restack_above(x, display, root, own, sibling);
        restack_above(x, display, root, sibling, own);
        XFlush(x);
    }
    return gdk_x11_display_error_trap_pop(display) == 0 && both;
}

gboolean restack_when_mapped(GtkWidget* window, GdkEvent*, gpointer sibling) {
    g_signal_handlers_disconnect_by_func(window, reinterpret_cast<gpointer>(&restack_when_mapped), sibling);
    if (GdkWindow* gw = gtk_widget_get_window(window); gw && GDK_IS_X11_WINDOW(gw))
        restack_now(gw, static_cast<Window>(reinterpret_cast<std::uintptr_t>(sibling)));
    return FALSE;
}

}  // namespace

bool gtk_window_restack_below(GtkWidget* window, NativeWindow sibling) {
    GdkWindow* gw = window ? gtk_widget_get_window(window) : nullptr;
    if (!gw || !GDK_IS_X11_WINDOW(gw) || sibling == 0) return false;
    if (!gtk_widget_get_mapped(window)) {
        // A window just shown is not the window manager's yet: it goes below once mapped.
        g_signal_connect(window, "map-event", G_CALLBACK(&restack_when_mapped),
                         reinterpret_cast<gpointer>(static_cast<std::uintptr_t>(sibling)));
        return true;
    }
    return restack_now(gw, static_cast<Window>(sibling));
}

}  // namespace k4::platform
