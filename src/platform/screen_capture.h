#pragma once
// Reading what the screen shows: a rectangle of the whole desktop (every window in it), one
// pixel, and a wait until what was drawn has reached the screen. Linux: X11 on a connection of
// its own (linux/x11_screen.cpp). Tests: fake/fake_screen_capture.h.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace k4::platform {

// Rows top to bottom, four bytes a pixel: blue, green, red, then one unused byte (the layout
// of a 32-bit top-down device-independent bitmap).
struct ScreenImage {
    unsigned width = 0, height = 0;
    std::string bgra;
};

// Safe to use from any thread; calls are serialised.
class ScreenCapture {
public:
    virtual ~ScreenCapture() = default;
    // The rectangle in physical virtual-screen pixels. Parts that lie off every screen come
    // back black. Nothing when the screen cannot be read at all.
    virtual std::optional<ScreenImage> read(int x, int y, unsigned width, unsigned height) = 0;
    // Red, green, blue of one screen pixel; nothing off the screen.
    virtual std::optional<std::array<std::uint8_t, 3>> pixel(int x, int y) = 0;
    // Returns once the window system has carried out every drawing request sent so far.
    virtual void flush() = 0;
    // Leaves the window (and the top-level window holding it) out of every later read, as
    // if it were not on the screen, until it is included again.
    virtual void set_excluded(std::uint64_t window, bool excluded) = 0;
    // One window's own picture, whatever covers it, and its top-left corner on the screen;
    // nothing when it cannot be read (gone, unmapped).
    struct WindowPicture {
        ScreenImage image;
        int x = 0, y = 0;
    };
    virtual std::optional<WindowPicture> window_picture(std::uint64_t window) = 0;
};

// A connection to the display named by $DISPLAY (or `display`); null when none can be opened.
std::shared_ptr<ScreenCapture> open_screen_capture(const std::string& display = {});

}  // namespace k4::platform
