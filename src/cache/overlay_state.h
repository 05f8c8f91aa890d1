#pragma once
// Payloads left for the child windows and the one-use write tokens; the cache area owns it.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "core/guarded.h"
#include "core/json.h"

namespace k4 {

struct OverlayData {
    std::map<std::string, Json> payloads;  // by child-window label
    std::map<std::string, std::string> accelerators;
};

struct OverlayState {
    Guarded<OverlayData> data;
};

}  // namespace k4
