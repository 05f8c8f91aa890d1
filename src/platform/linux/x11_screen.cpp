// Screen reads on an XCB connection of their own: XCB answers a failed request as an error
// reply on this connection (a window that vanished between listing and reading is an
// everyday event), where Xlib would call the process-wide error handler that GDK owns.
//
// A plain read takes the root window, which shows every window as composed, through a shared
// memory segment when the server offers MIT-SHM (the pixels do not travel through the socket). With windows
// excluded, the read is composed here instead, bottom to top, from each viewable top-level
// window's own contents (a compositor keeps covered windows readable), ARGB windows blended.
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "platform/linux/xcb_display.h"
#include "platform/screen_capture.h"

namespace k4::platform {

namespace {

struct Box {
    long x0, y0, x1, y1;
    bool empty() const { return x1 <= x0 || y1 <= y0; }
};
Box intersect(Box a, Box b) { return {std::max(a.x0, b.x0), std::max(a.y0, b.y0), std::min(a.x1, b.x1), std::min(a.y1, b.y1)}; }

class XcbScreenCapture final : public ScreenCapture {
public:
    XcbScreenCapture(xcb_connection_t* c, xcb_screen_t* s) : c_(c), root_(s->root) {
        // Only the common 32-bit little-endian layouts are read; anything else fails the read.
        const xcb_setup_t* setup = xcb_get_setup(c_);
        for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it))
            if (it.data->depth == 24 || it.data->depth == 32) bpp_ok_ &= it.data->bits_per_pixel == 32;
        bpp_ok_ &= setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST;
        const xcb_query_extension_reply_t* shm = xcb_get_extension_data(c_, &xcb_shm_id);
        shm_ok_ = shm && shm->present;
    }
    ~XcbScreenCapture() override {
        drop_segment();
        xcb_disconnect(c_);
    }

    std::optional<ScreenImage> read(int x, int y, unsigned width, unsigned height) override {
        std::lock_guard l(m_);
        if (!bpp_ok_) return std::nullopt;
        ScreenImage out;
        out.width = width;
        out.height = height;
        out.bgra.assign(std::size_t(width) * height * 4, '\0');
        XcbReply<xcb_get_geometry_reply_t> root{xcb_get_geometry_reply(c_, xcb_get_geometry(c_, root_), nullptr)};
        if (!root) return std::nullopt;
        const Box want{x, y, long(x) + width, long(y) + height};
        const Box screen = intersect(want, {0, 0, root->width, root->height});
        if (screen.empty()) return out;
        if (excluded_.empty()) {
            if (!paste_shared(screen, want, out) && !paste(root_, 0, 0, screen, want, out, false)) return std::nullopt;
            return out;
        }
        paste_wallpaper(screen, want, out);
        std::set<xcb_window_t> skip;
        for (auto w : excluded_)
            if (auto top = top_level(w)) skip.insert(*top);
        XcbReply<xcb_query_tree_reply_t> tree{xcb_query_tree_reply(c_, xcb_query_tree(c_, root_), nullptr)};
        if (!tree) return std::nullopt;
        xcb_window_t* kids = xcb_query_tree_children(tree.p);
        for (int i = 0, n = xcb_query_tree_children_length(tree.p); i < n; ++i) {
            xcb_window_t w = kids[i];
            if (skip.count(w)) continue;
            XcbReply<xcb_get_window_attributes_reply_t> a{xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, w), nullptr)};
            if (!a || a->map_state != XCB_MAP_STATE_VIEWABLE || a->_class != XCB_WINDOW_CLASS_INPUT_OUTPUT) continue;
            XcbReply<xcb_get_geometry_reply_t> g{xcb_get_geometry_reply(c_, xcb_get_geometry(c_, w), nullptr)};
            if (!g) continue;
            long wx = g->x + g->border_width, wy = g->y + g->border_width;
            Box part = intersect(screen, {wx, wy, wx + g->width, wy + g->height});
            if (part.empty()) continue;
            (void)paste(w, wx, wy, part, want, out, g->depth == 32);
        }
        return out;
    }

    std::optional<std::array<std::uint8_t, 3>> pixel(int x, int y) override {
        {
            std::lock_guard l(m_);
            XcbReply<xcb_get_geometry_reply_t> root{xcb_get_geometry_reply(c_, xcb_get_geometry(c_, root_), nullptr)};
            if (!root || x < 0 || y < 0 || x >= root->width || y >= root->height) return std::nullopt;
        }
        auto img = read(x, y, 1, 1);
        if (!img) return std::nullopt;
        return std::array<std::uint8_t, 3>{std::uint8_t(img->bgra[2]), std::uint8_t(img->bgra[1]), std::uint8_t(img->bgra[0])};
    }

    void flush() override {
        std::lock_guard l(m_);
        std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    }

    void set_excluded(std::uint64_t window, bool on) override {
        std::lock_guard l(m_);
        if (on) excluded_.insert(xcb_window_t(window));
        else excluded_.erase(xcb_window_t(window));
    }

    std::optional<WindowPicture> window_picture(std::uint64_t window) override {
        std::lock_guard l(m_);
        if (!bpp_ok_) return std::nullopt;
        auto w = xcb_window_t(window);
        XcbReply<xcb_get_geometry_reply_t> g{xcb_get_geometry_reply(c_, xcb_get_geometry(c_, w), nullptr)};
        XcbReply<xcb_translate_coordinates_reply_t> at{
            xcb_translate_coordinates_reply(c_, xcb_translate_coordinates(c_, w, root_, 0, 0), nullptr)};
        if (!g || !at || g->width == 0 || g->height == 0) return std::nullopt;
        WindowPicture p;
        p.x = at->dst_x;
        p.y = at->dst_y;
        p.image.width = g->width;
        p.image.height = g->height;
        p.image.bgra.assign(std::size_t(g->width) * g->height * 4, '\0');
        Box all{p.x, p.y, long(p.x) + g->width, long(p.y) + g->height};
        if (!paste(w, p.x, p.y, all, all, p.image, false)) return std::nullopt;
        return p;
    }

private:
    // The child of the root that holds `w` (its window manager frame, or itself).
    std::optional<xcb_window_t> top_level(xcb_window_t w) {
        for (int depth = 0; depth < 64; ++depth) {
            XcbReply<xcb_query_tree_reply_t> t{xcb_query_tree_reply(c_, xcb_query_tree(c_, w), nullptr)};
            if (!t) return std::nullopt;
            if (t->parent == root_ || t->parent == XCB_NONE) return w;
            w = t->parent;
        }
        return std::nullopt;
    }

    // Where no window lies, a compositor shows the desktop's wallpaper: the pixmap that
    // wallpaper setters name on the root window, tiled from the screen's origin (as xcompmgr
    // and picom draw it). Without one, that part stays black.
    void paste_wallpaper(Box screen, Box want, ScreenImage& out) {
        std::optional<xcb_pixmap_t> pixmap;
        const char* names[] = {"_XROOTPMAP_ID", "ESETROOT_PMAP_ID"};
        for (std::size_t i = 0; i < 2 && !pixmap; ++i) {
            // Named only once a wallpaper setter has run; until then asked again each time.
            if (wallpaper_atoms_[i] == XCB_ATOM_NONE) {
                XcbReply<xcb_intern_atom_reply_t> atom{
                    xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 1, std::uint16_t(std::strlen(names[i])), names[i]), nullptr)};
                if (!atom || atom->atom == XCB_ATOM_NONE) continue;
                wallpaper_atoms_[i] = atom->atom;
            }
            XcbReply<xcb_get_property_reply_t> prop{
                xcb_get_property_reply(c_, xcb_get_property(c_, 0, root_, wallpaper_atoms_[i], XCB_ATOM_PIXMAP, 0, 1), nullptr)};
            if (prop && prop->format == 32 && xcb_get_property_value_length(prop.p) >= 4)
                pixmap = *static_cast<xcb_pixmap_t*>(xcb_get_property_value(prop.p));
        }
        if (!pixmap) return;
        // A setter that has gone may leave its pixmap's id behind: the error is taken here, or
        // it would pile up on this connection, whose events nobody reads.
        xcb_generic_error_t* gone = nullptr;
        XcbReply<xcb_get_geometry_reply_t> g{xcb_get_geometry_reply(c_, xcb_get_geometry(c_, *pixmap), &gone)};
        std::free(gone);
        if (!g || g->width == 0 || g->height == 0 || (g->depth != 24 && g->depth != 32)) return;
        const long tw = g->width, th = g->height;
        // A small tile would cost a request per repeat: it is read once and repeated here. A
        // large one (a wallpaper is as large as the screen) is read where the rectangle needs it.
        if (tw * th <= 256 * 256) {
            ScreenImage tile;
            tile.width = unsigned(tw);
            tile.height = unsigned(th);
            tile.bgra.assign(std::size_t(tw) * th * 4, '\0');
            if (!paste(*pixmap, 0, 0, {0, 0, tw, th}, {0, 0, tw, th}, tile, false)) return;
            for (long y = screen.y0; y < screen.y1; ++y)
                for (long x = screen.x0; x < screen.x1; ++x)
                    std::memcpy(out.bgra.data() + (std::size_t(y - want.y0) * out.width + std::size_t(x - want.x0)) * 4,
                                tile.bgra.data() + (std::size_t(y % th) * tile.width + std::size_t(x % tw)) * 4, 4);
            return;
        }
        const long tiles = ((screen.x1 - 1) / tw - screen.x0 / tw + 1) * ((screen.y1 - 1) / th - screen.y0 / th + 1);
        if (tiles > 64) return;
        for (long ty = screen.y0 - screen.y0 % th; ty < screen.y1; ty += th)
            for (long tx = screen.x0 - screen.x0 % tw; tx < screen.x1; tx += tw) {
                Box part = intersect(screen, {tx, ty, tx + tw, ty + th});
                if (!part.empty()) (void)paste(*pixmap, tx, ty, part, want, out, false);
            }
    }

    // Reads `part` (screen coordinates) of drawable `d`, whose origin is at (ox, oy) on the
    // screen, into `out`, which covers `want`.
    bool paste(xcb_drawable_t d, long ox, long oy, Box part, Box want, ScreenImage& out, bool blend) {
        auto w = std::uint16_t(part.x1 - part.x0), h = std::uint16_t(part.y1 - part.y0);
        XcbReply<xcb_get_image_reply_t> img{xcb_get_image_reply(
            c_,
            xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, d, std::int16_t(part.x0 - ox), std::int16_t(part.y0 - oy), w, h, ~0u),
            nullptr)};
        if (!img) return false;
        const std::uint8_t* src = xcb_get_image_data(img.p);
        if (std::size_t(xcb_get_image_data_length(img.p)) < std::size_t(w) * h * 4) return false;
        for (long r = 0; r < h; ++r) {
            auto* dst = reinterpret_cast<std::uint8_t*>(out.bgra.data()) +
                        ((std::size_t(part.y0 + r - want.y0) * out.width) + std::size_t(part.x0 - want.x0)) * 4;
            const std::uint8_t* s = src + std::size_t(r) * w * 4;
            if (!blend) {
                for (long c = 0; c < w; ++c) {
                    dst[c * 4] = s[c * 4], dst[c * 4 + 1] = s[c * 4 + 1], dst[c * 4 + 2] = s[c * 4 + 2], dst[c * 4 + 3] = 0;
                }
                continue;
            }
            // Premultiplied alpha: what lies beneath shows through by 1 − alpha.
            for (long c = 0; c < w; ++c) {
                unsigned a = s[c * 4 + 3];
                for (int k = 0; k < 3; ++k) dst[c * 4 + k] = std::uint8_t(std::min(255u, s[c * 4 + k] + dst[c * 4 + k] * (255 - a) / 255));
            }
        }
        return true;
    }

    // A segment of at least `bytes`, attached to the server; false when shared memory is not
    // to be had (another machine, no extension, a refused attach), and then never tried again.
    bool segment(std::size_t bytes) {
        if (!shm_ok_) return false;
        if (shm_addr_ && shm_size_ >= bytes) return true;
        drop_segment();
        int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
        if (id < 0) return shm_ok_ = false;
        void* addr = shmat(id, nullptr, 0);
        if (addr == reinterpret_cast<void*>(-1)) {
            shmctl(id, IPC_RMID, nullptr);
            return shm_ok_ = false;
        }
        xcb_shm_seg_t seg = xcb_generate_id(c_);
        xcb_generic_error_t* err = xcb_request_check(c_, xcb_shm_attach_checked(c_, seg, std::uint32_t(id), 0));
        // Removed now, freed once both sides have detached.
        shmctl(id, IPC_RMID, nullptr);
        if (err) {
            std::free(err);
            shmdt(addr);
            return shm_ok_ = false;
        }
        shm_seg_ = seg;
        shm_addr_ = addr;
        shm_size_ = bytes;
        return true;
    }
    void drop_segment() {
        if (!shm_addr_) return;
        xcb_shm_detach(c_, shm_seg_);
        xcb_flush(c_);
        shmdt(shm_addr_);
        shm_addr_ = nullptr;
        shm_size_ = 0;
    }
    bool paste_shared(Box part, Box want, ScreenImage& out) {
        auto w = std::uint16_t(part.x1 - part.x0), h = std::uint16_t(part.y1 - part.y0);
        std::size_t bytes = std::size_t(w) * h * 4;
        if (!segment(bytes)) return false;
        XcbReply<xcb_shm_get_image_reply_t> r{xcb_shm_get_image_reply(
            c_,
            xcb_shm_get_image(c_, root_, std::int16_t(part.x0), std::int16_t(part.y0), w, h, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
                              shm_seg_, 0),
            nullptr)};
        if (!r) return false;
        const auto* src = static_cast<const std::uint8_t*>(shm_addr_);
        for (long row = 0; row < h; ++row) {
            auto* dst = reinterpret_cast<std::uint8_t*>(out.bgra.data()) +
                        ((std::size_t(part.y0 + row - want.y0) * out.width) + std::size_t(part.x0 - want.x0)) * 4;
            std::memcpy(dst, src + std::size_t(row) * w * 4, std::size_t(w) * 4);
            for (long c = 0; c < w; ++c) dst[c * 4 + 3] = 0;
        }
        return true;
    }

    std::mutex m_;
    xcb_connection_t* c_;
    xcb_window_t root_;
    bool bpp_ok_ = true;
    bool shm_ok_ = false;
    xcb_shm_seg_t shm_seg_ = 0;
    void* shm_addr_ = nullptr;
    std::size_t shm_size_ = 0;
    std::set<xcb_window_t> excluded_;
    xcb_atom_t wallpaper_atoms_[2] = {XCB_ATOM_NONE, XCB_ATOM_NONE};
};

}  // namespace

std::shared_ptr<ScreenCapture> open_screen_capture(const std::string& display) {
    XcbScreen x = connect_xcb_screen(display);
    if (!x.connection) return nullptr;
    return std::make_shared<XcbScreenCapture>(x.connection, x.screen);
}

}  // namespace k4::platform
