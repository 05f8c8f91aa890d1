#pragma once
// The agent's managed states as the program entry creates them; the agent area fills them.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/guarded.h"

namespace k4 {

struct WorkspaceState;  // the loaded agent workspace (agent area)

struct WorkspaceHost {
    std::optional<std::filesystem::path> root;
    // Shared with the page-asset resolver: the last load failure and the loaded state.
    std::shared_ptr<Guarded<std::optional<std::string>>> failure =
        std::make_shared<Guarded<std::optional<std::string>>>();
    std::shared_ptr<Guarded<std::shared_ptr<WorkspaceState>>> loaded =
        std::make_shared<Guarded<std::shared_ptr<WorkspaceState>>>();
    bool official_ui = false;
};

struct AgentHostData {
    std::string tier;               // empty reads as "readonly"
    std::uint64_t grant_expiry_ms = 0;
    std::uint64_t change_counter = 0;
};
struct AgentHost {
    Guarded<AgentHostData> data;
};

struct InboxData {
    std::optional<std::filesystem::path> folder;
};
struct Inbox {
    Guarded<InboxData> data;
};

}  // namespace k4
