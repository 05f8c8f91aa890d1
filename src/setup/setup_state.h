#pragma once
#include <map>
#include <string>

#include "core/guarded.h"
#include "core/json.h"

namespace k4 {

struct SetupData {
    std::map<std::string, Json> sessions;
    bool open = false;
};
struct SetupState {
    Guarded<SetupData> data;
};

}  // namespace k4
