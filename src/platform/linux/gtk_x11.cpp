#include "platform/linux/gtk_x11.h"

#include <gdk/gdkx.h>

namespace k4::platform {

NativeWindow gtk_window_xid(GtkWidget* window) {
    GdkWindow* gw = window ? gtk_widget_get_window(window) : nullptr;
    if (!gw || !GDK_IS_X11_WINDOW(gw)) return 0;
    return static_cast<NativeWindow>(gdk_x11_window_get_xid(gw));
}

bool gtk_window_restack_below(GtkWidget* window, NativeWindow sibling) {
    GdkWindow* gw = window ? gtk_widget_get_window(window) : nullptr;
    if (!gw || !GDK_IS_X11_WINDOW(gw) || sibling == 0) return false;
    GdkDisplay* display = gdk_window_get_display(gw);
    Display* x = gdk_x11_display_get_xdisplay(display);
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = gdk_x11_window_get_xid(gw);
    ev.xclient.message_type = gdk_x11_get_xatom_by_name_for_display(display, "_NET_RESTACK_WINDOW");
    ev.xclient.format = 32;
    // Source 2 ("pager"): a request on the user's behalf, which window managers carry out
    // instead of treating it as an application raising itself.
    ev.xclient.data.l[0] = 2;
    ev.xclient.data.l[1] = static_cast<long>(sibling);
    ev.xclient.data.l[2] = Below;
    Window root = gdk_x11_window_get_xid(gdk_screen_get_root_window(gdk_window_get_screen(gw)));
    gdk_x11_display_error_trap_push(display);
    Status ok = XSendEvent(x, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    XFlush(x);
    bool failed = gdk_x11_display_error_trap_pop(display) != 0;
    return ok != 0 && !failed;
}

}  // namespace k4::platform
