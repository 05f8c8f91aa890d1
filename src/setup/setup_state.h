#pragma once
#include <map>
#include <mutex>
#include <string>

#include "core/guarded.h"
#include "core/json.h"

namespace k4 {

struct SetupData {
    std::map<std::string, Json> sessions;
    bool open = false;
    // The setup page asked its window to step back; the topmost policy then skips "setup".
    bool yielded = false;
};
struct SetupState {
    Guarded<SetupData> data;
    // Serialises the operations on the setup window (held while a blocking message closes it).
    std::mutex operation_lock;
};

}  // namespace k4
