// The access request: only the user raises the agent's tier, in a native dialog the page
// cannot answer, and the grant runs out after 30 minutes.
#include <chrono>
#include <future>

#include "agent/agent_access.h"
#include "agent/agent_host.h"
#include "core/caller_rules.h"
#include "platform/dialogs.h"
#include "platform/window_shell.h"

namespace k4 {

namespace {

constexpr std::uint64_t kGrantMs = 30 * 60 * 1000;

std::string_view tier_description(std::string_view tier) {
    if (tier == "preset_editor") return "编辑软件内的预设";
    if (tier == "software_developer") return "修改软件界面、功能和代码";
    return "修改或删除软件自身的文件";
}

}  // namespace

std::string agent_access_message(std::string_view tier) {
    return "允许本次 Agent 会话" + std::string(tier_description(tier)) +
           "吗？\n\n授权有效期为 30 分钟。修改前会备份；用户图片、缓存和软件外文件不属于此文件工具的授权范围。";
}

bool caller_still_main(App& app, const std::string& label) {
    auto shell = app.service<platform::WindowShell>();
    if (!shell) return false;
    auto result = std::make_shared<std::promise<bool>>();
    auto answer = result->get_future();
    // Window state belongs to the main loop.
    app.post_main([shell, label, result] {
        bool ok = shell->exists(label) && is_main_ui_caller(Caller{label, shell->page_url(label)});
        result->set_value(ok);
    });
    if (answer.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return false;
    return answer.get();
}

Json agent_request_access(App& app, const Caller& caller, std::string_view tier) {
    if (!is_main_ui_caller(caller)) return agent_error_reply("AGENT_CALLER_DENIED");
    if (!parse_agent_tier(tier)) return agent_error_reply("AGENT_TIER_INVALID");
    auto agent = app.state<AgentHost>();
    if (!agent) return agent_error_reply("AGENT_HOST_UNAVAILABLE");
    std::uint64_t generation;
    {
        auto host = agent->data.lock();
        if (tier == "readonly") {
            reset_agent_tier(*host);
            return Json{{"ok", true}, {"tier", "readonly"}, {"expiresAt", nullptr}};
        }
        if (host->pending) return agent_error_reply("AGENT_ACCESS_REQUEST_PENDING");
        host->pending = true;
        generation = host->generation;
    }

    // No lock across the dialog: the page-load reset and other requests must not wait on it.
    bool consent = false;
    if (auto dialogs = app.service<platform::Dialogs>()) {
        platform::ConfirmRequest rq{caller.label, "晴岚画匣 · Agent 访问权限", agent_access_message(tier), "允许", "取消"};
        try {
            consent = run_blocking(app.exec(), [&] { return dialogs->confirm(rq); }) == platform::DialogAnswer::Confirmed;
        } catch (...) {
            consent = false;
        }
    }
    // Asked before the lock is taken again: the check waits on the main loop, which may itself
    // be waiting for this lock in the page-load reset.
    const bool still_main = caller_still_main(app, caller.label);

    auto host = agent->data.lock();
    if (host->generation != generation) return agent_error_reply("AGENT_ACCESS_NOT_GRANTED");
    host->pending = false;
    if (!still_main) {
        reset_agent_tier(*host);
        return agent_error_reply("AGENT_CALLER_DENIED");
    }
    if (!consent) return agent_error_reply("AGENT_ACCESS_NOT_GRANTED");
    host->tier = std::string(tier);
    host->expiry = agent->clock() + kGrantMs;
    return Json{{"ok", true}, {"tier", std::string(tier)}, {"expiresAt", host->expiry}};
}

void register_agent_access_commands(CommandTable& table) {
    table.add("agent_request_access", Runs::Task, [](App& app, Request& r) {
        Args a(r);
        std::string tier = a.text("tier");
        if (a.rejected(r)) return;
        r.reply.resolve(agent_request_access(app, r.caller, tier));
    });
}

}  // namespace k4
