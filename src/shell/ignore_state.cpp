#include "shell/ignore_state.h"

#include "core/app.h"
#include "core/log.h"
#include "platform/window_shell.h"
#include "shell/window_states.h"

namespace k4 {

std::atomic<std::uint64_t>& ignore_request_count() {
    static std::atomic<std::uint64_t> count{0};
    return count;
}

Result<bool> set_ignore_state(App& app, std::string_view why, bool ignored, Notify notify) {
    auto state = app.state<IgnoreState>();
    if (!state) return fail("IgnoreState 未注册");
    {
        // Held across the window call, so two owners never interleave between comparing and
        // applying. The call does not wait for the main thread from a worker, so holding the
        // lock there cannot deadlock with a main-thread `ignore_set` waiting for it.
        auto rec = state->ignored.lock();
        if (rec->has_value() && **rec == ignored) return false;
        auto shell = app.service<platform::WindowShell>();
        if (!shell || !shell->exists("main")) return fail("主窗口不存在");
        if (!shell->set_ignore_cursor_events("main", ignored)) return fail("设置点击穿透失败: 主窗口还不能设置输入区域");
        *rec = ignored;
        print_out("[穿透] " + std::string(why) + " -> " + (ignored ? "穿透" : "接管"));
    }
    if (notify == Notify::Yes) app.emit("main", "free-mode:mouse-reset", Json{{"ignored", ignored}, {"why", std::string(why)}});
    return true;
}

void reset_ignore_state(App& app, std::string_view why, bool ignored) {
    if (auto state = app.state<IgnoreState>()) state->ignored.lock()->reset();
    (void)set_ignore_state(app, why, ignored, Notify::Yes);
}

std::optional<bool> recorded_ignore_state(App& app) {
    auto state = app.state<IgnoreState>();
    if (!state) return std::nullopt;
    return *state->ignored.lock();
}

void register_ignore_state_commands(CommandTable& table) {
    table.add("ignore_set", Runs::Main, [](App& app, Request& r) {
        Args a(r);
        bool value = a.boolean("value");
        if (a.rejected(r)) return;
        ignore_request_count().fetch_add(1);
        auto changed = set_ignore_state(app, "界面请求", value, Notify::No);
        if (changed) {
            r.reply.resolve(Json{{"ok", true}, {"ignored", value}, {"changed", *changed}});
            return;
        }
        r.reply.resolve(Json{{"ok", false},
                             {"ignored", recorded_ignore_state(app).value_or(false)},
                             {"changed", false},
                             {"error", changed.error()}});
    });
    table.add("ignore_state_get", Runs::Main, [](App& app, Request& r) {
        auto rec = recorded_ignore_state(app);
        r.reply.resolve(Json{{"ok", true}, {"ignored", rec.value_or(false)}, {"known", rec.has_value()}});
    });
}

}  // namespace k4
