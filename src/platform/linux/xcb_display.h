#pragma once
// What the desktop watch and the screen reads share: a connection of their own to an X display
// (they must not share GTK's with the main loop) and the owner of an xcb reply.
#include <xcb/xcb.h>

#include <cstdlib>
#include <string>

namespace k4::platform {

// Owns one xcb reply (malloc'ed by xcb, freed with free).
template <class T>
struct XcbReply {
    T* p = nullptr;
    ~XcbReply() { std::free(p); }
    T* operator->() const { return p; }
    explicit operator bool() const { return p != nullptr; }
};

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
