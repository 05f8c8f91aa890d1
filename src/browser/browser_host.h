#pragma once
#include <map>
#include <string>

#include "core/guarded.h"
#include "core/json.h"

namespace k4 {

struct BrowserData {
    std::map<std::string, Json> windows;
    // The embedded browser covers the main window as a full-screen curtain.
    bool curtain = false;
};
struct BrowserHost {
    Guarded<BrowserData> data;
};

}  // namespace k4
