#pragma once
// What the window behaviour reads of areas that are not built yet (the embedded browser's
// curtain): their flags as their states hold them, false until those areas set them. The
// setup window's share is its own area's (setup/setup_window.h).
#include <string>

#include "setup/setup_window.h"

namespace k4 {

class App;

bool browser_curtain_active(App& app);

}  // namespace k4
