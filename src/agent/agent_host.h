#pragma once
// The agent's access tier: the tier table, the grant that runs out, the strict caller check of
// every agent command and their common error reply.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/agent_states.h"
#include "core/app.h"
#include "core/command.h"
#include "core/json.h"
#include "core/result.h"

namespace k4 {

struct AgentTier {
    std::string_view name;
    int level;
};
// Compared exactly (case and whole text).
inline constexpr std::array<AgentTier, 4> kAgentTiers = {{
    {"readonly", 0},
    {"preset_editor", 1},
    {"software_developer", 2},
    {"administrator", 3},
}};

// The level of a tier name, or "AGENT_TIER_INVALID".
Result<int> parse_agent_tier(std::string_view name);

// The tier in force at `now_ms`: a grant is over at the very millisecond of its expiry, and the
// first read after that stores "readonly" with no grant (generation and pending untouched).
std::string effective_agent_tier(AgentHostData& host, std::uint64_t now_ms);

// {"ok": false, "error": code, "code": code}.
Json agent_error_reply(std::string_view code);

// The reply of `agent_tier_info` for this caller.
Json agent_tier_info(App& app, const Caller& caller);

}  // namespace k4
