#pragma once
// The agent's managed states as the program entry creates them. Header-only: the shell's
// page-load hook resets the tier without linking the agent area.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "core/clock.h"
#include "core/guarded.h"

namespace k4 {

struct WorkspaceState;  // the loaded agent workspace (agent/agent_workspace.h)

// The workspace's failure text: the load failure, later the last failure met while serving a
// workspace copy. Shared by `WorkspaceHost` and the page resolver.
using WorkspaceErrorSlot = Guarded<std::optional<std::string>>;

struct WorkspaceHost {
    std::shared_ptr<WorkspaceErrorSlot> error = std::make_shared<WorkspaceErrorSlot>();
    std::shared_ptr<const WorkspaceState> state;  // none when the load failed
    bool official_only = false;                   // started with "--agent-official-ui"
};

struct AgentHostData {
    std::string tier = "readonly";
    std::uint64_t expiry = 0;      // Unix milliseconds; 0: no grant
    std::uint64_t generation = 0;  // raised by every reset, so an open request sees one happened
    bool pending = false;          // an access request dialog is open
};

struct AgentHost {
    Guarded<AgentHostData> data;
    // Unix milliseconds of the system clock; a test puts its own here.
    std::function<std::uint64_t()> clock = [] { return now_unix_ms(); };
};

// Back to "readonly" with no grant; the generation voids the answer of a dialog still open.
inline void reset_agent_tier(AgentHostData& d) {
    d.tier = "readonly";
    d.expiry = 0;
    d.generation += 1;
    d.pending = false;
}

// What a scan of the preset inbox knows of one file: it is read only once its size and last
// write time stayed the same for a while.
struct InboxSeen {
    std::int64_t mtime_ms = 0;
    std::uint64_t size = 0;
    std::uint64_t first_seen_ms = 0;
};
struct InboxData {
    std::optional<std::filesystem::path> folder;  // the inbox folder while enabled
    std::map<std::string, InboxSeen> seen;
    std::map<std::string, std::string> reported;  // file name → hash last reported
    std::set<std::string> processed;              // "<name>:<hash>" acknowledged
    std::uint64_t generation = 0;                 // raised by every reset and enable request
    bool confirm_pending = false;
};
struct Inbox {
    Guarded<InboxData> data;
    // Unix milliseconds; a test puts its own here.
    std::function<std::uint64_t()> clock = [] { return now_unix_ms(); };
};

// Off, and everything a scan learnt forgotten; an open enable dialog's answer is void.
inline void reset_preset_inbox(InboxData& d) {
    d.generation += 1;
    d.folder.reset();
    d.seen.clear();
    d.reported.clear();
    d.processed.clear();
}

}  // namespace k4
