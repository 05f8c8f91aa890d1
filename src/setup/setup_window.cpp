#include "setup/setup_window.h"

#include <algorithm>
#include <array>
#include <exception>
#include <future>

#include "core/app.h"
#include "core/caller_rules.h"
#include "core/ids.h"
#include "core/log.h"
#include "shell/aux_windows.h"
#include "shell/ignore_state.h"
#include "shell/topmost.h"
#include "shell/window_host.h"

namespace k4 {

namespace {

constexpr std::size_t kSessionMaxBytes = 128;

// What the setup page may send; "step" and the like stay inside the page.
constexpr std::array<std::string_view, 25> kActionWords = {
    "close",          "quit",        "consent",  "terms-back",  "terms-accept",
    "detect",         "choose",      "ps",       "autolaunch",  "skip",
    "launch",         "install",     "rollback", "provider",    "assistant",
    "guide",          "finish",      "local-detect", "local-start", "local-download-runtime",
    "local-model-library", "local-model", "local-pull", "local-test", "onboard"};

Json ok_reply() { return Json{{"ok", true}}; }

std::string session_of(const Json& payload) {
    if (!payload.is_object()) return {};
    auto it = payload.find("session");
    return it != payload.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool flag_is(const Json& payload, std::string_view key, bool value) {
    if (!payload.is_object()) return false;
    auto it = payload.find(key);
    return it != payload.end() && it->is_boolean() && it->get<bool>() == value;
}

std::shared_ptr<platform::WindowShell> shell_of(App& app) { return app.service<platform::WindowShell>(); }

bool window_exists(App& app, const std::string& label) {
    auto shell = shell_of(app);
    return shell && shell->exists(label);
}

std::string current_session(SetupState& s) { return session_of(*s.pending.lock()); }

void setup_line(std::string_view text) { print_out("[设置窗口] " + std::string(text)); }

// Builds and places the window of a new session; every failure is the text the page gets.
Status build_setup_window(App& app, SetupState& s, const std::string& session, const Json& payload) {
    auto shell = shell_of(app);
    if (!shell || !shell->exists("main")) return fail("主窗口已关闭");
    auto monitor = shell->current_monitor("main");
    if (!monitor) monitor = shell->primary_monitor();
    if (!monitor) return fail("无法读取显示器范围");

    *s.pending.lock() = payload;
    reset_ignore_state(app, "打开设置窗口", false);
    if (!shell->set_always_on_top("main", false)) return fail("主窗口无法取消置顶");
    if (!shell->set_enabled("main", false)) return fail("主窗口无法停用");

    platform::WindowOptions o;
    o.label = "setup";
    o.url = app_page_url(kSetupPage);
    o.title = "开始设置";
    o.owner = "main";
    // The page draws its own dimming backdrop and its own close and quit controls, and is
    // shown by its "ready": borderless, see-through, hidden until then.
    o.decorations = false;
    o.transparent = true;
    o.resizable = false;
    o.skip_taskbar = true;
    o.visible = false;
    o.focus_on_create = false;
    o.width = static_cast<int>(monitor->width);
    o.height = static_cast<int>(monitor->height);
    *s.window_session.lock() = session;
    if (!shell->create_window(o)) return fail("窗口系统没有创建设置窗口");
    if (!shell->set_outer_position("setup", monitor->x, monitor->y)) return fail("设置窗口无法移到显示器上");
    if (!shell->set_outer_size("setup", monitor->width, monitor->height)) return fail("设置窗口无法铺满显示器");
    keep_window_on_top(app, "setup");
    return {};
}

Json open_session(App& app, SetupState& s, const std::string& session, const std::string& current, const Json& payload) {
    if (window_exists(app, "l4")) return error_reply("请先处理当前提示，再打开开始设置。");
    auto shell = shell_of(app);
    if (shell && session == current && shell->exists("setup")) {
        (void)shell->focus("setup");
        return ok_reply();
    }
    if (auto closed = close_setup_window(app); !closed) return error_reply(closed.error());
    if (auto built = build_setup_window(app, s, session, payload); !built) {
        setup_line("打开失败: " + built.error());
        (void)close_setup_webview(app);
        setup_window_close(app, session);
        return error_reply(built.error());
    }
    return ok_reply();
}

Json local_assistant_relay(App& app, SetupState& s, const Json& payload) {
    std::string session = session_of(payload);
    if (!setup_session_matches(app, session)) return error_reply("SETUP_SESSION_INVALID");
    std::string run_id = uuid_v4();
    auto task = std::make_shared<LocalAssistantTask>();
    {
        auto runs = s.local_runs.lock();
        if (runs->contains(session)) return error_reply("本地助手准备仍在进行。");
        runs->emplace(session, LocalAssistantRun{run_id, task});
    }
    LocalAssistantAction action = *s.local_action.lock();
    app.exec().blocking.post([&app, task, action = std::move(action), payload]() mutable {
        if (!action) return task->finish(fail("本地助手还没有接入这一版。"));
        try {
            task->finish(action(app, payload, *task));
        } catch (const std::exception& e) {
            task->finish(fail(e.what()));
        }
    });
    auto outcome = task->wait();
    {
        auto runs = s.local_runs.lock();
        // A newer run of the session keeps its entry.
        if (auto it = runs->find(session); it != runs->end() && it->second.run_id == run_id) runs->erase(it);
    }
    if (!outcome) return Json{{"ok", false}, {"cancelled", true}, {"error", "本地助手准备已停止。"}};
    if (!*outcome) return Json{{"ok", false}, {"error", outcome->error()}, {"code", "LOCAL_ASSISTANT_FAILED"}};
    return **outcome;
}

Json setup_operation(App& app, SetupState& s, const std::string& operation, const Json& payload) {
    std::lock_guard op(s.operation_lock);
    std::string session = session_of(payload);
    if (session.empty() || session.size() > kSessionMaxBytes) return error_reply("SETUP_SESSION_INVALID");
    std::string current = current_session(s);
    auto shell = shell_of(app);

    if (operation == "open") return open_session(app, s, session, current, payload);
    if (operation == "update") {
        if (session != current) return ok_reply();
        bool attached = s.attached.load();
        if (attached && !flag_is(payload, "required", false)) return error_reply("SETUP_SESSION_INVALID");
        *s.pending.lock() = payload;
        if (!attached) app.emit("setup", "setup:data", payload);
        return ok_reply();
    }
    if (operation == "attach") {
        if (!flag_is(payload, "required", false)) return error_reply("SETUP_SESSION_INVALID");
        if (setup_session_required(app, current)) return error_reply("SETUP_SESSION_INVALID");
        if (session == current && s.attached.load()) {
            *s.pending.lock() = payload;
            return ok_reply();
        }
        if (auto closed = close_setup_window(app); !closed) return error_reply(closed.error());
        *s.pending.lock() = payload;
        s.attached.store(true);
        return ok_reply();
    }
    if (operation == "detach") {
        if (session == current && s.attached.load()) setup_window_close(app, session);
        return ok_reply();
    }
    if (operation == "close") {
        if (setup_session_required(app, session) && !flag_is(payload, "completed", true)) return error_reply("SETUP_REQUIRED");
        if (session != current) return ok_reply();
        if (auto closed = close_setup_window(app); !closed) return error_reply(closed.error());
        return ok_reply();
    }
    if (operation == "quit") {
        if (!setup_session_required(app, session)) return error_reply("SETUP_SESSION_INVALID");
        remove_setup_session(app, session);
        setup_line("首次设置中退出软件");
        app.request_exit(0);
        return ok_reply();
    }
    if (operation == "yield" || operation == "resume") {
        if (session != current || !shell || !shell->exists("setup")) return error_reply("SETUP_SESSION_INVALID");
        if (operation == "yield") {
            s.yielded.store(true);
            (void)shell->set_always_on_top("setup", false);
        } else {
            s.yielded.store(false);
            keep_window_on_top(app, "setup");
            (void)shell->focus("setup");
        }
        return ok_reply();
    }
    return error_reply("SETUP_OPERATION_INVALID");
}

Json setup_child_operation(App& app, SetupState& s, const std::string& operation, const Json& payload) {
    Json copy = *s.pending.lock();
    if (operation == "ready") {
        if (auto shell = shell_of(app); shell && shell->exists("setup")) {
            (void)shell->show("setup");
            (void)shell->focus("setup");
        }
        return copy;
    }
    if (operation != "action" || !payload.is_object() || !copy.is_object()) return error_reply("SETUP_ACTION_DENIED");
    auto mine = copy.find("session");
    auto theirs = payload.find("session");
    auto word = payload.find("action");
    if (mine == copy.end() || theirs == payload.end() || *mine != *theirs || word == payload.end() || !word->is_string() ||
        std::find(kActionWords.begin(), kActionWords.end(), word->get<std::string>()) == kActionWords.end())
        return error_reply("SETUP_ACTION_DENIED");
    app.emit("main", "setup:action", payload);
    return ok_reply();
}

}  // namespace

void LocalAssistantTask::abort() {
    {
        std::lock_guard l(m_);
        aborted_.store(true);
    }
    cv_.notify_all();
}

void LocalAssistantTask::finish(Result<Json> outcome) {
    {
        std::lock_guard l(m_);
        if (outcome_) return;
        outcome_ = std::move(outcome);
    }
    cv_.notify_all();
}

std::optional<Result<Json>> LocalAssistantTask::wait() {
    std::unique_lock l(m_);
    cv_.wait(l, [&] { return outcome_.has_value() || aborted_.load(); });
    if (aborted_.load()) return std::nullopt;
    return outcome_;
}

bool is_setup_window_open(App& app) { return window_exists(app, "setup"); }

std::optional<std::string> find_setup_window(App& app) {
    if (is_setup_window_open(app)) return std::string("setup");
    return std::nullopt;
}

bool setup_yielded(App& app) {
    auto s = app.state<SetupState>();
    return s && s->yielded.load();
}

bool setup_session_matches(App& app, std::string_view session) {
    auto s = app.state<SetupState>();
    if (!s || !(is_setup_window_open(app) || s->attached.load())) return false;
    Json p = *s->pending.lock();
    return p.is_object() && p.contains("session") && p["session"].is_string() && p["session"].get<std::string>() == session;
}

bool setup_session_required(App& app, std::string_view session) {
    auto s = app.state<SetupState>();
    if (!s || !is_setup_window_open(app)) return false;
    Json p = *s->pending.lock();
    return p.is_object() && session_of(p) == session && !session.empty() && flag_is(p, "required", true);
}

void remove_setup_session(App& app, std::string_view session) {
    auto s = app.state<SetupState>();
    if (!s) return;
    std::shared_ptr<LocalAssistantTask> task;
    {
        auto runs = s->local_runs.lock();
        auto it = runs->find(std::string(session));
        if (it == runs->end()) return;
        task = it->second.task;
        runs->erase(it);
    }
    task->abort();
}

void setup_window_close(App& app, std::string_view session) {
    auto s = app.state<SetupState>();
    if (!s) return;
    remove_setup_session(app, session);
    {
        auto p = s->pending.lock();
        if (session.empty() || session_of(*p) != session) return;
        *p = nullptr;
        s->attached.store(false);
        s->yielded.store(false);
    }
    if (auto shell = shell_of(app); shell && shell->exists("main")) {
        (void)shell->set_enabled("main", true);
        (void)shell->set_focusable("main", true);
        reset_ignore_state(app, "设置窗口退出", false);
        keep_main_on_top(app);
        (void)shell->focus("main");
    }
    app.emit("main", "setup:closed", Json{{"session", std::string(session)}});
}

Status close_setup_webview(App& app) {
    auto shell = shell_of(app);
    if (!shell || !shell->exists("setup")) return {};
    auto signal = add_destroyed_signal(app, "setup");
    auto gone = signal->get_future();
    if (!shell->destroy("setup")) {
        drop_destroyed_signal(app, "setup", signal);
        if (!shell->exists("setup")) return {};
        return fail("设置窗口无法关闭");
    }
    auto aux = aux_windows_of(app);
    // The next window of the label is built only once this one is gone.
    if (gone.wait_for(aux ? aux->close_wait : std::chrono::milliseconds(5000)) != std::future_status::ready) {
        drop_destroyed_signal(app, "setup", signal);
        if (shell->exists("setup")) return fail("设置窗口没有按时关闭");
    }
    return {};
}

Status close_setup_window(App& app) {
    auto s = app.state<SetupState>();
    std::string current = s ? current_session(*s) : std::string();
    if (auto closed = close_setup_webview(app); !closed) return closed;
    if (!current.empty()) setup_window_close(app, current);
    return {};
}

std::optional<bool> on_setup_close_requested(App& app, const std::string& label) {
    if (label != "setup") return std::nullopt;
    auto s = app.state<SetupState>();
    if (!s) return true;
    std::string session = *s->window_session.lock();
    return !setup_session_required(app, session);
}

void on_setup_window_event(App& app, const std::string& label, platform::WindowEvent event) {
    if (label != "setup") return;
    auto s = app.state<SetupState>();
    if (!s) return;
    if (event == platform::WindowEvent::Destroyed) {
        setup_window_close(app, *s->window_session.lock());
    } else if (event == platform::WindowEvent::ProcessGone) {
        // The window outlives its page's process: left alone, a first-run session would keep
        // a dead page that cannot be closed over a disabled main window. The pending view
        // model stays, so the reloaded page's "ready" draws the same session.
        auto shell = shell_of(app);
        if (!shell) return;
        setup_line("设置页进程结束，重新载入");
        if (shell->navigate("setup", app_page_url(kSetupPage))) return;
        setup_line("重新载入失败，关闭设置窗口");
        (void)shell->destroy("setup");
    }
}

void register_setup_commands(CommandTable& table) {
    table.add("setup_request", Runs::Task, [](App& app, Request& r) {
        Args a(r);
        std::string operation = a.text("operation");
        Json payload = a.value("payload");
        if (a.rejected(r)) return;
        if (!is_app_origin_caller(r.caller)) return r.reply.resolve(error_reply("SETUP_CALLER_DENIED"));
        auto s = require_state<SetupState>(app, r, "SetupState");
        if (!s) return;
        // Outside the operation lock: a model download may take half an hour.
        if (operation == "local-assistant") return r.reply.resolve(local_assistant_relay(app, *s, payload));
        r.reply.resolve(setup_operation(app, *s, operation, payload));
    });
    table.add("setup_child", Runs::Task, [](App& app, Request& r) {
        Args a(r);
        std::string operation = a.text("operation");
        Json payload = a.value("payload");
        if (a.rejected(r)) return;
        if (r.caller.label != "setup") return r.reply.resolve(error_reply("SETUP_CALLER_DENIED"));
        auto s = require_state<SetupState>(app, r, "SetupState");
        if (!s) return;
        r.reply.resolve(setup_child_operation(app, *s, operation, payload));
    });
}

}  // namespace k4
