#pragma once
// A connection of its own to an X display, for the desktop watch and the screen reads, which
// must not share GTK's connection with the main loop.
#include <xcb/xcb.h>

#include <string>

namespace k4::platform {

struct XcbScreen {
    xcb_connection_t* connection = nullptr;  // owned by the caller once returned
    xcb_screen_t* screen = nullptr;
};

// The display's connection and the screen its name selects ("" for $DISPLAY); both null, with
// nothing left open, when the display cannot be reached or has no such screen.
inline XcbScreen connect_xcb_screen(const std::string& display) {
    int screen_number = 0;
    xcb_connection_t* c = xcb_connect(display.empty() ? nullptr : display.c_str(), &screen_number);
    if (!c || xcb_connection_has_error(c)) {
        if (c) xcb_disconnect(c);
        return {};
    }
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) {
        xcb_disconnect(c);
        return {};
    }
    return {c, it.data};
}

}  // namespace k4::platform
