/*
 * Reaches past GDK 3 to plain X11 for two jobs: placing one window directly below another, and
 * describing the monitors. A restack checks that both windows are managed, then sends two client
 * messages to the root window; for a window not yet mapped it is put off to the first map event.
 * The monitor list starts from RandR and is enriched for each monitor with the desktop's work
 * area, GDK's scale and the identity read from the EDID block. Both jobs use the X connection of
 * the GDK display, and buffers that Xlib returns are freed here.
 */
#include "platform/linux/gtk_x11.h"

#include <gdk/gdkx.h>
#include <X11/Xatom.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

namespace k4::platform {

NativeWindow gtk_window_xid(GtkWidget* window) {
    GdkWindow* gw = window ? gtk_widget_get_window(window) : nullptr;
    // The backend is checked before the id is read: under another backend, such as Wayland, the
    // GDK window has no X id.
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
    // The event goes to the root window with the substructure masks, because that is where a
    // window manager listens for such requests.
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
    // The length counts 32-bit units, so at most 65536 window ids are read. An absent property
    // still gives Success, with type None, which the type test below sorts out.
    if (XGetWindowProperty(x, root, list, 0, 1L << 16, False, XA_WINDOW, &type, &format, &count, &after, &data) != Success)
        return false;
    bool found = false;
    if (data && type == XA_WINDOW && format == 32) {
        // Xlib delivers format 32 as an array of long, 8 bytes each on 64-bit Linux, so the ids
        // must not be read as 32-bit integers.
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
    // Either window can vanish between the check and the request, and an untrapped X error would
    // end the program. The pop below waits for the server, so errors of the requests sent here are
    // counted.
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
    // True means that both windows were managed and the server raised no error; whether the window
    // manager obeyed is not known here.
    return gdk_x11_display_error_trap_pop(display) == 0 && both;
}

gboolean restack_when_mapped(GtkWidget* window, GdkEvent*, gpointer sibling) {
    // Removes itself first, matched by function and sibling, so the request is made for one
    // mapping only and later hide and show cycles leave the order alone.
    g_signal_handlers_disconnect_by_func(window, reinterpret_cast<gpointer>(&restack_when_mapped), sibling);
    if (GdkWindow* gw = gtk_widget_get_window(window); gw && GDK_IS_X11_WINDOW(gw))
        restack_now(gw, static_cast<Window>(reinterpret_cast<std::uintptr_t>(sibling)));
    // FALSE lets the other handlers of the event run.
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
        // True here means only that the restack is scheduled; its outcome is not reported.
        return true;
    }
    return restack_now(gw, static_cast<Window>(sibling));
}

}  // namespace k4::platform

#include <X11/extensions/Xrandr.h>

#include "platform/edid.h"

#include <fmt/format.h>

namespace k4::platform {

// Gives a hardware id and the monitor's name, both empty when the block is not EDID. The id is
// three letters of 5 bits each (1 is A) and a little-endian product number: bytes 8 to 11 of 04 43
// 34 12 give 0x0443, so 1, 2, 3, and the result "ABC1234".
std::pair<std::string, std::string> edid_identity(const unsigned char* e, std::size_t size) {
    static const unsigned char header[8] = {0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0};
    // With 128 bytes assured, the fixed offsets read below, which end before 126, stay inside the
    // buffer.
    if (!e || size < 128 || std::memcmp(e, header, 8) != 0) return {};
    unsigned maker = unsigned(e[8]) << 8 | e[9];
    char letters[4] = {char('A' - 1 + ((maker >> 10) & 31)), char('A' - 1 + ((maker >> 5) & 31)),
                       char('A' - 1 + (maker & 31)), 0};
    unsigned product = unsigned(e[11]) << 8 | e[10];
    std::string hw = fmt::format("{}{:04X}", letters, product);
    std::string name;
    // Four 18-byte descriptors; tag 0xFC is the monitor name, ended by a line feed.
    for (std::size_t d = 54; d + 18 <= 126; d += 18) {
        // A descriptor whose first two bytes are not both zero holds a video timing, not text, so
        // its fourth byte is no tag.
        if (e[d] || e[d + 1] || e[d + 3] != 0xFC) continue;
        // The text takes bytes 5 to 17 of the descriptor: 13 characters at most, with no line feed
        // when all are used.
        for (std::size_t i = d + 5; i < d + 18 && e[i] != '\n'; ++i) name.push_back(char(e[i]));
        while (!name.empty() && name.back() == ' ') name.pop_back();
        break;
    }
    return {hw, name};
}

std::optional<std::vector<MonitorInfo>> randr_monitors(GdkDisplay* display) {
    if (!display || !GDK_IS_X11_DISPLAY(display)) return std::nullopt;
    Display* x = gdk_x11_display_get_xdisplay(display);
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XRRQueryExtension(x, &event_base, &error_base) || !XRRQueryVersion(x, &major, &minor) ||
        major * 100 + minor < 105)
        return std::nullopt;
    Window root = DefaultRootWindow(x);
    int n = 0;
    XRRMonitorInfo* list = XRRGetMonitors(x, root, True, &n);
    if (!list || n <= 0) {
        if (list) XRRFreeMonitors(list);
        return std::nullopt;
    }

    // The work area of the current desktop (the first when that is unknown).
    long wa[4] = {0, 0, 0, 0};
    bool have_wa = false;
    {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        long desktop = 0;
        Atom cur = gdk_x11_get_xatom_by_name_for_display(display, "_NET_CURRENT_DESKTOP");
        if (XGetWindowProperty(x, root, cur, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
                Success &&
            data && count == 1 && format == 32)
            desktop = reinterpret_cast<long*>(data)[0];
        if (data) XFree(data);
        // Reset so that a second query which fails without setting `data` cannot lead to freeing
        // the first buffer twice.
        data = nullptr;
        Atom work = gdk_x11_get_xatom_by_name_for_display(display, "_NET_WORKAREA");
        if (XGetWindowProperty(x, root, work, 0, 1024, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
                Success &&
            data && format == 32 && count >= 4) {
            auto* v = reinterpret_cast<long*>(data);
            // The property holds four numbers for each desktop. With 8 numbers, desktop 1 starts
            // at index 4; with only 4 numbers, desktop 2 would need 12, so the first desktop's are
            // used.
            std::size_t at = std::size_t(desktop) * 4 + 4 <= count ? std::size_t(desktop) * 4 : 0;
            for (int i = 0; i < 4; ++i) wa[i] = v[at + std::size_t(i)];
            have_wa = true;
        }
        if (data) XFree(data);
    }

    // True asks for the atom only if it already exists; None then means that no EDID property can
    // be found, and the reads below are skipped.
    Atom edid_atom = XInternAtom(x, "EDID", True);
    std::vector<MonitorInfo> out;
    for (int i = 0; i < n; ++i) {
        const XRRMonitorInfo& m = list[i];
        MonitorInfo info;
        if (char* name = XGetAtomName(x, m.name)) {
            info.name = name;
            XFree(name);
        }
        info.x = m.x;
        info.y = m.y;
        info.width = unsigned(std::max(m.width, 0));
        info.height = unsigned(std::max(m.height, 0));
        info.primary = m.primary != 0;
        // RandR and GDK may count monitors differently, so they are matched by the centre point
        // and not by index.
        GdkMonitor* gm = gdk_display_get_monitor_at_point(display, m.x + m.width / 2, m.y + m.height / 2);
        info.scale = gm ? gdk_monitor_get_scale_factor(gm) : 1;
        long l = m.x, t = m.y, r = long(m.x) + m.width, b = long(m.y) + m.height;
        // Example: a 1920x1080 monitor at x = 1920 and a work area of 3840x1048 at (0, 32) meet in
        // 1920x1048 at (1920, 32).
        if (have_wa) {
            l = std::max(l, wa[0]);
            t = std::max(t, wa[1]);
            r = std::min(r, wa[0] + wa[2]);
            b = std::min(b, wa[1] + wa[3]);
            // A work area that misses this monitor would give a negative size, which would turn
            // huge as unsigned; the whole monitor is used instead.
            if (r <= l || b <= t) l = m.x, t = m.y, r = long(m.x) + m.width, b = long(m.y) + m.height;
        }
        info.work_x = int(l);
        info.work_y = int(t);
        info.work_width = unsigned(r - l);
        info.work_height = unsigned(b - t);
        // A monitor may span several outputs; the identity comes from the first one.
        if (edid_atom != None && m.noutput > 0) {
            Atom type = None;
            int format = 0;
            unsigned long count = 0, after = 0;
            unsigned char* data = nullptr;
            if (XRRGetOutputProperty(x, m.outputs[0], edid_atom, 0, 256, False, False, AnyPropertyType, &type, &format,
                                     &count, &after, &data) == Success &&
                data && format == 8) {
                auto [hw, friendly] = edid_identity(data, count);
                info.hw = hw;
                info.friendly = friendly;
            }
            if (data) XFree(data);
        }
        out.push_back(std::move(info));
    }
    XRRFreeMonitors(list);
    return out;
}

}  // namespace k4::platform
