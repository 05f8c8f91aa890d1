#include "agent/agent_host.h"

#include "core/caller_rules.h"

namespace k4 {

Result<int> parse_agent_tier(std::string_view name) {
    for (const auto& t : kAgentTiers)
        if (t.name == name) return t.level;
    return fail("AGENT_TIER_INVALID");
}

std::string effective_agent_tier(AgentHostData& host, std::uint64_t now_ms) {
    if (now_ms < host.expiry) return host.tier;
    host.tier = "readonly";
    host.expiry = 0;
    return host.tier;
}

Json agent_error_reply(std::string_view code) {
    return Json{{"ok", false}, {"error", std::string(code)}, {"code", std::string(code)}};
}

Json agent_tier_info(App& app, const Caller& caller) {
    if (!is_main_ui_caller(caller)) return agent_error_reply("AGENT_CALLER_DENIED");
    auto agent = app.state<AgentHost>();
    if (!agent) return agent_error_reply("AGENT_HOST_UNAVAILABLE");
    auto host = agent->data.lock();
    std::string name = effective_agent_tier(*host, agent->clock());
    Json reply;
    if (auto level = parse_agent_tier(name)) {
        reply = Json{{"ok", true},
                     {"name", name},
                     {"level", *level},
                     {"canRead", true},
                     {"canWrite", *level != 0},
                     {"canDelete", *level == 3},
                     {"canRollback", *level != 0}};
    } else {
        reply = agent_error_reply(level.error());
    }
    reply["expiresAt"] = host->expiry != 0 ? Json(host->expiry) : Json(nullptr);
    return reply;
}

}  // namespace k4
