#include "platform/linux/gtk_x11.h"

#include <gdk/gdkx.h>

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

}  // namespace

bool gtk_window_restack_below(GtkWidget* window, NativeWindow sibling) {
    GdkWindow* gw = window ? gtk_widget_get_window(window) : nullptr;
    if (!gw || !GDK_IS_X11_WINDOW(gw) || sibling == 0) return false;
    GdkDisplay* display = gdk_window_get_display(gw);
    Display* x = gdk_x11_display_get_xdisplay(display);
    Window own = gdk_x11_window_get_xid(gw);
    Window root = gdk_x11_window_get_xid(gdk_screen_get_root_window(gdk_window_get_screen(gw)));
    gdk_x11_display_error_trap_push(display);
    // Some window managers (openbox) ignore the sibling and only raise or lower. Own window
    // above the sibling, then the sibling above own window, ends with own window directly
    // below the sibling either way; the sibling, already in front, stays in front.
    restack_above(x, display, root, own, static_cast<Window>(sibling));
    restack_above(x, display, root, static_cast<Window>(sibling), own);
    XFlush(x);
    return gdk_x11_display_error_trap_pop(display) == 0;
}

}  // namespace k4::platform
