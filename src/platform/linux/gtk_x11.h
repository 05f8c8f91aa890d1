#pragma once
// The X11 side of the GTK shell's windows (linux/ only).
#include <gtk/gtk.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/window_shell.h"

namespace k4::platform {

// The X window id of a realised toplevel; 0 when it has none (not realised, not X11).
NativeWindow gtk_window_xid(GtkWidget* window);
// Asks the window manager (_NET_RESTACK_WINDOW) to put `window` directly below `sibling`,
// on GDK's own connection so the request follows the window's earlier state changes.
bool gtk_window_restack_below(GtkWidget* window, NativeWindow sibling);

// The active RandR 1.5 monitors (GDK 3 sees one monitor even when RandR lists several): names,
// geometry, work area = monitor ∩ _NET_WORKAREA, GDK's scale, EDID identity. Nothing when the
// display is not X11 or lists no monitor.
std::optional<std::vector<MonitorInfo>> randr_monitors(GdkDisplay* display);

}  // namespace k4::platform
