// The desktop's windows over XCB, one connection per object. XCB and not Xlib: Xlib's error
// handler is process-wide and GDK owns it, so a query about a window that has just vanished
// (an everyday event here) would end up in GDK's fatal handler; XCB answers it as an error
// reply on this connection only.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <xcb/res.h>
#include <xcb/xcb.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/desktop_windows.h"
#include "platform/linux/xcb_display.h"

namespace k4::platform {

namespace {

class XcbDesktop final : public DesktopWindows {
public:
    XcbDesktop(xcb_connection_t* c, xcb_window_t root) : c_(c), root_(root) {
        active_ = atom("_NET_ACTIVE_WINDOW");
        wm_name_ = atom("_NET_WM_NAME");
        utf8_ = atom("UTF8_STRING");
        wm_pid_ = atom("_NET_WM_PID");
        wm_check_ = atom("_NET_SUPPORTING_WM_CHECK");
        supported_ = atom("_NET_SUPPORTED");
        const xcb_query_extension_reply_t* res = xcb_get_extension_data(c_, &xcb_res_id);
        has_res_ = res && res->present;
        if (has_res_) {
            // Client ids came with version 1.2; an older server answers the pid from the
            // window's own property.
            XcbReply<xcb_res_query_version_reply_t> v{xcb_res_query_version_reply(c_, xcb_res_query_version(c_, 1, 2), nullptr)};
            has_res_ = v && (v->server_major > 1 || (v->server_major == 1 && v->server_minor >= 2));
        }
        if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
    }
    ~XcbDesktop() override {
        xcb_disconnect(c_);
        for (int fd : wake_)
            if (fd >= 0) ::close(fd);
    }

    NativeWindow foreground() override {
        auto v = cardinal(root_, active_, XCB_ATOM_WINDOW);
        return v.value_or(0);
    }

    std::optional<WindowFacts> facts(NativeWindow window) override {
        if (window == 0 || window > UINT32_MAX) return std::nullopt;
        auto w = static_cast<xcb_window_t>(window);
        XcbReply<xcb_get_window_attributes_reply_t> attrs{xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, w), nullptr)};
        if (!attrs) return std::nullopt;
        WindowFacts f;
        // WM_CLASS is "instance\0class\0".
        std::string cls = text_property(w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING);
        if (auto nul = cls.find('\0'); nul != std::string::npos) {
            cls = cls.substr(nul + 1);
            if (auto end = cls.find('\0'); end != std::string::npos) cls.resize(end);
            f.class_name = cls;
        }
        f.title = text_property(w, wm_name_, utf8_);
        if (f.title.empty()) f.title = text_property(w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY);
        f.pid = owner_pid(w);
        return f;
    }

    std::optional<std::pair<int, int>> pointer_offset(NativeWindow window) override {
        if (window == 0 || window > UINT32_MAX) return std::nullopt;
        XcbReply<xcb_query_pointer_reply_t> ptr{xcb_query_pointer_reply(c_, xcb_query_pointer(c_, root_), nullptr)};
        if (!ptr) return std::nullopt;
        XcbReply<xcb_translate_coordinates_reply_t> origin{xcb_translate_coordinates_reply(
            c_, xcb_translate_coordinates(c_, static_cast<xcb_window_t>(window), root_, 0, 0), nullptr)};
        if (!origin) return std::nullopt;
        return std::pair<int, int>{ptr->root_x - origin->dst_x, ptr->root_y - origin->dst_y};
    }

    std::optional<std::pair<int, int>> pointer_position() override {
        XcbReply<xcb_query_pointer_reply_t> ptr{xcb_query_pointer_reply(c_, xcb_query_pointer(c_, root_), nullptr)};
        if (!ptr) return std::nullopt;
        return std::pair<int, int>{ptr->root_x, ptr->root_y};
    }

    std::optional<std::string> process_image(std::uint32_t pid) override {
        if (pid == 0) return std::nullopt;
        std::string link = "/proc/" + std::to_string(pid) + "/exe";
        std::vector<char> buf(PATH_MAX + 1);
        ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size() - 1);
        if (n <= 0) return std::nullopt;
        return std::string(buf.data(), static_cast<std::size_t>(n));
    }

    bool watch_foreground(const std::function<void(NativeWindow)>& on_change) override {
        if (!window_manager_keeps_active_window()) return false;
        const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_change_window_attributes(c_, root_, XCB_CW_EVENT_MASK, &mask);
        xcb_flush(c_);
        NativeWindow last = foreground();
        on_change(last);
        while (!stopped_.load()) {
            pollfd fds[2] = {{xcb_get_file_descriptor(c_), POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (::poll(fds, wake_[0] >= 0 ? 2 : 1, 1000) < 0) continue;
            if (stopped_.load() || xcb_connection_has_error(c_)) break;
            bool changed = false;
            while (xcb_generic_event_t* ev = xcb_poll_for_event(c_)) {
                if ((ev->response_type & 0x7f) == XCB_PROPERTY_NOTIFY &&
                    reinterpret_cast<xcb_property_notify_event_t*>(ev)->atom == active_)
                    changed = true;
                std::free(ev);
            }
            if (!changed) continue;
            // The window manager rewrites the property on every focus step, also with the
            // same window; only a different window is a change of the foreground.
            NativeWindow now = foreground();
            if (now == last) continue;
            last = now;
            on_change(now);
        }
        return true;
    }

    void stop() override {
        stopped_.store(true);
        if (wake_[1] >= 0) {
            char b = 1;
            (void)!::write(wake_[1], &b, 1);
        }
    }

private:
    std::vector<TopWindow> top_windows() override {
        std::vector<TopWindow> out;
        xcb_atom_t stacking = atom("_NET_CLIENT_LIST_STACKING"), state = atom("_NET_WM_STATE"),
                   hidden = atom("_NET_WM_STATE_HIDDEN"), extents = atom("_NET_FRAME_EXTENTS");
        XcbReply<xcb_get_property_reply_t> list{
            xcb_get_property_reply(c_, xcb_get_property(c_, 0, root_, stacking, XCB_ATOM_WINDOW, 0, 65536), nullptr)};
        if (!list || list->format != 32) return out;
        auto* ids = static_cast<xcb_window_t*>(xcb_get_property_value(list.p));
        int n = xcb_get_property_value_length(list.p) / 4;
        for (int i = 0; i < n; ++i) {
            xcb_window_t w = ids[i];
            XcbReply<xcb_get_window_attributes_reply_t> attr{
                xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, w), nullptr)};
            XcbReply<xcb_get_geometry_reply_t> geo{xcb_get_geometry_reply(c_, xcb_get_geometry(c_, w), nullptr)};
            XcbReply<xcb_translate_coordinates_reply_t> at{
                xcb_translate_coordinates_reply(c_, xcb_translate_coordinates(c_, w, root_, 0, 0), nullptr)};
            if (!attr || !geo || !at) continue;  // gone meanwhile
            TopWindow t;
            t.id = w;
            t.viewable = attr->map_state == XCB_MAP_STATE_VIEWABLE;
            XcbReply<xcb_get_property_reply_t> st{
                xcb_get_property_reply(c_, xcb_get_property(c_, 0, w, state, XCB_ATOM_ATOM, 0, 64), nullptr)};
            if (st && st->format == 32) {
                auto* atoms = static_cast<xcb_atom_t*>(xcb_get_property_value(st.p));
                for (int k = 0, m = xcb_get_property_value_length(st.p) / 4; k < m; ++k) t.minimized |= atoms[k] == hidden;
            }
            long l = 0, r = 0, top = 0, b = 0;
            XcbReply<xcb_get_property_reply_t> ex{
                xcb_get_property_reply(c_, xcb_get_property(c_, 0, w, extents, XCB_ATOM_CARDINAL, 0, 4), nullptr)};
            if (ex && ex->format == 32 && xcb_get_property_value_length(ex.p) >= 16) {
                auto* v = static_cast<std::uint32_t*>(xcb_get_property_value(ex.p));
                l = v[0], r = v[1], top = v[2], b = v[3];
            }
            t.x = int(at->dst_x - l);
            t.y = int(at->dst_y - top);
            t.width = unsigned(geo->width + l + r);
            t.height = unsigned(geo->height + top + b);
            out.push_back(t);
        }
        return out;
    }

    xcb_atom_t atom(const char* name) {
        XcbReply<xcb_intern_atom_reply_t> r{
            xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr)};
        return r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    }

    std::optional<std::uint32_t> cardinal(xcb_window_t w, xcb_atom_t prop, xcb_atom_t type) {
        XcbReply<xcb_get_property_reply_t> r{xcb_get_property_reply(c_, xcb_get_property(c_, 0, w, prop, type, 0, 1), nullptr)};
        if (!r || r->format != 32 || xcb_get_property_value_length(r.p) < 4) return std::nullopt;
        return *static_cast<std::uint32_t*>(xcb_get_property_value(r.p));
    }

    std::string text_property(xcb_window_t w, xcb_atom_t prop, xcb_atom_t type) {
        XcbReply<xcb_get_property_reply_t> r{
            xcb_get_property_reply(c_, xcb_get_property(c_, 0, w, prop, type, 0, 4096), nullptr)};
        if (!r || r->format != 8) return {};
        int n = xcb_get_property_value_length(r.p);
        if (n <= 0) return {};
        return std::string(static_cast<const char*>(xcb_get_property_value(r.p)), static_cast<std::size_t>(n));
    }

    // The X-Resource extension asks the server who made the window, which a program cannot
    // fake; _NET_WM_PID is what the program says of itself.
    std::uint32_t owner_pid(xcb_window_t w) {
        if (has_res_) {
            xcb_res_client_id_spec_t spec{w, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
            XcbReply<xcb_res_query_client_ids_reply_t> r{
                xcb_res_query_client_ids_reply(c_, xcb_res_query_client_ids(c_, 1, &spec), nullptr)};
            if (r) {
                for (auto it = xcb_res_query_client_ids_ids_iterator(r.p); it.rem; xcb_res_client_id_value_next(&it)) {
                    if (!(it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID)) continue;
                    if (xcb_res_client_id_value_value_length(it.data) < 1) continue;
                    return *xcb_res_client_id_value_value(it.data);
                }
            }
        }
        return cardinal(w, wm_pid_, XCB_ATOM_CARDINAL).value_or(0);
    }

    // A window manager that follows the desktop conventions names its check window on the
    // root and lists _NET_ACTIVE_WINDOW among what it supports.
    bool window_manager_keeps_active_window() {
        auto check = cardinal(root_, wm_check_, XCB_ATOM_WINDOW);
        if (!check || *check == 0) return false;
        auto self = cardinal(*check, wm_check_, XCB_ATOM_WINDOW);
        if (!self || *self != *check) return false;
        XcbReply<xcb_get_property_reply_t> r{
            xcb_get_property_reply(c_, xcb_get_property(c_, 0, root_, supported_, XCB_ATOM_ATOM, 0, 4096), nullptr)};
        if (!r || r->format != 32) return false;
        auto* atoms = static_cast<xcb_atom_t*>(xcb_get_property_value(r.p));
        int n = xcb_get_property_value_length(r.p) / 4;
        for (int i = 0; i < n; ++i)
            if (atoms[i] == active_) return true;
        return false;
    }

    xcb_connection_t* c_;
    xcb_window_t root_;
    xcb_atom_t active_{}, wm_name_{}, utf8_{}, wm_pid_{}, wm_check_{}, supported_{};
    bool has_res_ = false;
    int wake_[2] = {-1, -1};
    std::atomic<bool> stopped_{false};
};

}  // namespace

std::unique_ptr<DesktopWindows> open_desktop_windows(const std::string& display) {
    XcbScreen x = connect_xcb_screen(display);
    if (!x.connection) return nullptr;
    return std::make_unique<XcbDesktop>(x.connection, x.screen->root);
}

}  // namespace k4::platform
