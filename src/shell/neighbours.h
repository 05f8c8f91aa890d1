#pragma once
// What the window behaviour reads of areas that are not built yet (the setup window, the
// embedded browser's curtain): their flags as their states hold them, false until those
// areas set them.
#include <string>

namespace k4 {

class App;

bool is_setup_window_open(App& app);
bool setup_yielded(App& app);
bool browser_curtain_active(App& app);
// Closes the window "setup" and waits for it to go; returns at once when there is none.
void close_setup_window(App& app);

}  // namespace k4
