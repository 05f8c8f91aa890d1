#pragma once
// The X11 side of the GTK shell's windows (linux/ only).
#include <gtk/gtk.h>

#include "platform/window_shell.h"

namespace k4::platform {

// The X window id of a realised toplevel; 0 when it has none (not realised, not X11).
NativeWindow gtk_window_xid(GtkWidget* window);
// Asks the window manager (_NET_RESTACK_WINDOW) to put `window` directly below `sibling`,
// on GDK's own connection so the request follows the window's earlier state changes.
bool gtk_window_restack_below(GtkWidget* window, NativeWindow sibling);

}  // namespace k4::platform
