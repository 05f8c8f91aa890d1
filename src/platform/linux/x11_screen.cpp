// Screen reads from the root window on a connection of their own: what the X server shows
// there is every window as composed, the counterpart of a copy from the screen's device
// context with layered windows included.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/screen_capture.h"

namespace k4::platform {

namespace {

int mask_shift(unsigned long mask) {
    int s = 0;
    while (mask && !(mask & 1)) {
        mask >>= 1;
        ++s;
    }
    return s;
}

std::uint8_t channel(unsigned long pixel, unsigned long mask) {
    if (!mask) return 0;
    unsigned long v = (pixel & mask) >> mask_shift(mask);
    unsigned long top = mask >> mask_shift(mask);
    return static_cast<std::uint8_t>(top == 255 ? v : v * 255 / top);
}

class X11ScreenCapture final : public ScreenCapture {
public:
    explicit X11ScreenCapture(Display* d) : d_(d), root_(DefaultRootWindow(d)) {}
    ~X11ScreenCapture() override { XCloseDisplay(d_); }

    std::optional<ScreenImage> read(int x, int y, unsigned width, unsigned height) override {
        std::lock_guard l(m_);
        ScreenImage out;
        out.width = width;
        out.height = height;
        out.bgra.assign(std::size_t(width) * height * 4, '\0');
        XWindowAttributes a;
        if (!XGetWindowAttributes(d_, root_, &a)) return std::nullopt;
        // Only the part on the root window is read; the rest stays black.
        long x0 = std::max<long>(x, 0), y0 = std::max<long>(y, 0);
        long x1 = std::min<long>(long(x) + width, a.width), y1 = std::min<long>(long(y) + height, a.height);
        if (x1 <= x0 || y1 <= y0) return out;
        XImage* img = XGetImage(d_, root_, int(x0), int(y0), unsigned(x1 - x0), unsigned(y1 - y0), AllPlanes, ZPixmap);
        if (!img) return std::nullopt;
        const bool direct = img->bits_per_pixel == 32 && img->byte_order == LSBFirst && img->red_mask == 0xff0000 &&
                            img->green_mask == 0xff00 && img->blue_mask == 0xff;
        for (long r = 0; r < y1 - y0; ++r) {
            char* dst = out.bgra.data() + ((std::size_t(r + y0 - y) * width) + std::size_t(x0 - x)) * 4;
            if (direct) {
                std::memcpy(dst, img->data + r * img->bytes_per_line, std::size_t(x1 - x0) * 4);
                for (long c = 0; c < x1 - x0; ++c) dst[c * 4 + 3] = 0;
                continue;
            }
            for (long c = 0; c < x1 - x0; ++c) {
                unsigned long p = XGetPixel(img, int(c), int(r));
                dst[c * 4] = char(channel(p, img->blue_mask));
                dst[c * 4 + 1] = char(channel(p, img->green_mask));
                dst[c * 4 + 2] = char(channel(p, img->red_mask));
            }
        }
        XDestroyImage(img);
        return out;
    }

    std::optional<std::array<std::uint8_t, 3>> pixel(int x, int y) override {
        auto img = read(x, y, 1, 1);
        if (!img) return std::nullopt;
        {
            std::lock_guard l(m_);
            XWindowAttributes a;
            if (!XGetWindowAttributes(d_, root_, &a) || x < 0 || y < 0 || x >= a.width || y >= a.height)
                return std::nullopt;
        }
        return std::array<std::uint8_t, 3>{std::uint8_t(img->bgra[2]), std::uint8_t(img->bgra[1]),
                                           std::uint8_t(img->bgra[0])};
    }

    void flush() override {
        std::lock_guard l(m_);
        XSync(d_, False);
    }

private:
    std::mutex m_;
    Display* d_;
    Window root_;
};

}  // namespace

std::shared_ptr<ScreenCapture> open_screen_capture(const std::string& display) {
    Display* d = XOpenDisplay(display.empty() ? nullptr : display.c_str());
    if (!d) return nullptr;
    return std::make_shared<X11ScreenCapture>(d);
}

}  // namespace k4::platform
