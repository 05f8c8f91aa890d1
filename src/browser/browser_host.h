#pragma once
#include <map>
#include <string>

#include "core/guarded.h"
#include "core/json.h"

namespace k4 {

struct BrowserData {
    std::map<std::string, Json> windows;
};
struct BrowserHost {
    Guarded<BrowserData> data;
};

}  // namespace k4
