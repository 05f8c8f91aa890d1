#pragma once
#include <atomic>
#include <optional>
#include <string>

#include "core/guarded.h"
#include "core/json.h"

namespace k4 {

struct PlannerStore {
    std::optional<std::string> active_scope;
    Json items = Json::array();
    // Delivery states recorded in memory whose write failed; written again every reminder
    // cycle until a write succeeds, so the file catches up with what was notified.
    bool delivery_unwritten = false;
};

// The schedule store and the runtime part; the set-up step writes the keep-in-background
// flag once (true when the tray icon was built).
struct Planner {
    Guarded<PlannerStore> store;
    std::atomic<bool> keep_in_background{false};
};

}  // namespace k4
