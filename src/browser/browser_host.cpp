#include "browser/browser_host.h"

#include <chrono>
#include <cmath>

#include "browser/browser_internal.h"
#include "core/app.h"
#include "core/caller_rules.h"
#include "core/command.h"
#include "core/log.h"
#include "platform/browser_layer.h"
#include "platform/page_events.h"
#include "platform/window_shell.h"
#include "shell/ignore_state.h"
#include "shell/topmost.h"
#include "shell/ui_scale.h"

namespace k4 {

bool is_remote_browser_label(std::string_view label) { return label.starts_with(kRemoteLabelPrefix); }

bool browser_curtain_active(const BrowserHost& host) {
    auto& h = const_cast<BrowserHost&>(host);
    return h.data.lock()->curtain != 2;
}

namespace browser {

std::shared_ptr<BrowserHost> host_of(App& app) {
    auto h = app.state<BrowserHost>();
    if (!h) throw std::logic_error("BrowserHost is not managed");
    return h;
}

std::shared_ptr<platform::BrowserLayer> layer_of(App& app) { return app.service<platform::BrowserLayer>(); }

Status require_main_window(App& app) {
    auto shell = app.service<platform::WindowShell>();
    if (!shell || !shell->exists("main")) return fail("幕布窗口已关闭");
    return {};
}

Status require_browser_view(App& app) {
    auto layer = layer_of(app);
    if (!layer || !layer->remote_exists(std::string(kBrowserViewLabel))) return fail("请先打开内置浏览器");
    return {};
}

std::string input_text(const Json& input, std::string_view key) {
    if (!input.is_object()) return {};
    auto it = input.find(std::string(key));
    return it != input.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<double> input_number(const Json& input, std::string_view key) {
    if (!input.is_object()) return std::nullopt;
    auto it = input.find(std::string(key));
    if (it == input.end() || !it->is_number()) return std::nullopt;
    double v = it->get<double>();
    return std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
}

bool input_is_false(const Json& input, std::string_view key) {
    if (!input.is_object()) return false;
    auto it = input.find(std::string(key));
    return it != input.end() && it->is_boolean() && !it->get<bool>();
}

bool input_is_true(const Json& input, std::string_view key) {
    if (!input.is_object()) return false;
    auto it = input.find(std::string(key));
    return it != input.end() && it->is_boolean() && it->get<bool>();
}

std::optional<platform::HistoryFlags> history_now(App& app, platform::HistoryStep step, std::string* failure) {
    return history_of(layer_of(app).get(), step, failure);
}

std::optional<platform::HistoryFlags> history_of(platform::BrowserLayer* layer, platform::HistoryStep step, std::string* failure) {
    auto done = std::make_shared<std::promise<std::pair<std::optional<platform::HistoryFlags>, bool>>>();
    auto answer = done->get_future();
    auto once = std::make_shared<std::once_flag>();
    bool posted = layer && layer->history(std::string(kBrowserViewLabel), step,
                                          [done, once](std::optional<platform::HistoryFlags> f, bool ok) {
                                              std::call_once(*once, [&] { done->set_value({f, ok}); });
                                          });
    if (!posted) {
        if (failure) *failure = "浏览器导航不可用";
        return std::nullopt;
    }
    if (answer.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        if (failure) *failure = "浏览器导航超时";
        return std::nullopt;
    }
    auto [flags, ok] = answer.get();
    if (!flags) {
        if (failure) *failure = "读取浏览器历史失败";
        return std::nullopt;
    }
    if (!ok) {
        if (failure) *failure = step == platform::HistoryStep::Back ? "后退失败" : "前进失败";
        return std::nullopt;
    }
    return flags;
}

void emit_browser_event(App& app, const std::string& event, const Json& payload) { app.emit("main", event, payload); }

}  // namespace browser

using namespace browser;

std::optional<std::string> browser_task_lock_error(App& app) {
    if (host_of(app)->data.lock()->taskLocked) return std::string(kTaskLockText);
    return std::nullopt;
}

namespace {

// The record from the host's fields and the view itself; no App, so a publish still running
// while the program ends touches only what it holds.
Json state_record(BrowserHost& host, platform::BrowserLayer* layer) {
    Json s = Json::object();
    {
        auto d = host.data.lock();
        s["title"] = d->title;
        s["error"] = d->error;
        s["loading"] = d->loading;
        s["taskLocked"] = d->taskLocked;
        s["workspace"] = d->curtain != 2;
    }
    std::string label(kBrowserViewLabel);
    bool open = layer && layer->remote_exists(label);
    platform::HistoryFlags flags;
    if (open)
        if (auto f = history_of(layer, platform::HistoryStep::State, nullptr)) flags = *f;
    s["open"] = open;
    s["canGoBack"] = flags.back;
    s["canGoForward"] = flags.forward;
    std::optional<std::string> url = open ? layer->remote_url(label) : std::nullopt;
    s["url"] = url.value_or("");
    return s;
}

}  // namespace

Json browser_state(App& app) { return state_record(*host_of(app), layer_of(app).get()); }

void publish_browser_state(App& app) {
    auto host = host_of(app);
    auto layer = layer_of(app);
    auto events = app.service<platform::PageEvents>();
    app.exec().tasks.post([host, layer, events] {
        if (events) events->emit("main", "browser:state", dump_json(state_record(*host, layer.get())));
    });
}

namespace {

// Raises the curtain: the main window turns full screen so the browser view can lie over it.
Status browser_curtain_fullscreen(App& app) {
    if (auto ok = require_main_window(app); !ok) return ok;
    auto host = host_of(app);
    if (host->data.lock()->curtain != 2) return {};
    auto shell = app.service<platform::WindowShell>();
    auto layer = layer_of(app);
    auto pos = shell->outer_position("main");
    if (!pos) return fail("读取窗口位置失败");
    auto size = shell->inner_size("main");
    if (!size) return fail("读取窗口尺寸失败");
    bool fullscreen = layer && layer->is_fullscreen("main").value_or(false);
    bool resizable = layer && layer->is_resizable("main").value_or(false);
    bool on_top = layer && layer->is_always_on_top("main").value_or(false);
    {
        auto d = host->data.lock();
        d->savedX = static_cast<std::int32_t>(pos->x);
        d->savedY = static_cast<std::int32_t>(pos->y);
        d->savedWidth = static_cast<std::uint32_t>(std::max(0.0, size->width));
        d->savedHeight = static_cast<std::uint32_t>(std::max(0.0, size->height));
        d->wasFullscreen = fullscreen;
        d->wasResizable = resizable;
        d->curtain = on_top ? 1 : 0;
    }
    reset_ignore_state(app, "进幕布全屏", false);
    shell->set_focusable("main", true);
    shell->set_always_on_top("main", false);
    if (layer) layer->set_resizable("main", true);
    if (!layer || !layer->set_fullscreen("main", true)) return fail("无法进入幕布全屏");
    return {};
}

Result<Json> browser_close(App& app) {
    auto host = host_of(app);
    BrowserData saved;
    {
        auto d = host->data.lock();
        ++d->generation;
        d->pendingImportUrl.reset();
        d->title.clear();
        d->error.clear();
        d->loading = false;
        saved = *d;
        d->curtain = 2;
    }
    auto shell = app.service<platform::WindowShell>();
    auto layer = layer_of(app);
    // The main window is given back its placement first: a view that refuses to close must
    // not leave the user with a full-screen window whose old size is forgotten.
    auto restore = [&]() -> Status {
        if (saved.curtain == 2) return {};
        if (!shell || !shell->exists("main")) return fail("幕布窗口已关闭");
        if (layer) {
            layer->set_fullscreen("main", saved.wasFullscreen);
            layer->set_resizable("main", saved.wasResizable);
        }
        if (saved.curtain == 1) keep_main_on_top(app);
        else shell->set_always_on_top("main", false);
        if (!saved.wasFullscreen) {
            shell->set_outer_size("main", saved.savedWidth, saved.savedHeight);
            shell->set_outer_position("main", saved.savedX, saved.savedY);
        }
        ui_scale_worker(app, "关掉全屏网页");
        return {};
    };
    Status restored = restore();
    std::string label(kBrowserViewLabel);
    if (layer && layer->remote_exists(label) && !layer->close_remote(label)) {
        publish_browser_state(app);
        return fail("关闭网页失败");
    }
    if (!restored) return std::unexpected(restored.error());
    publish_browser_state(app);
    return browser_state(app);
}

Result<Json> browser_workspace(App& app, const Json& input) {
    if (input_is_false(input, "open")) return browser_close(app);
    if (auto ok = browser_curtain_fullscreen(app); !ok) return std::unexpected(ok.error());
    publish_browser_state(app);
    return browser_state(app);
}

Result<Json> browser_reload(App& app) {
    if (auto e = browser_task_lock_error(app)) return fail(*e);
    if (auto ok = require_browser_view(app); !ok) return std::unexpected(ok.error());
    if (!layer_of(app)->reload(std::string(kBrowserViewLabel))) return fail("重新加载网页失败");
    return browser_state(app);
}

Result<Json> browser_task_lock(App& app, const Json& input) {
    auto it = input.is_object() ? input.find("locked") : input.end();
    if (!input.is_object() || it == input.end() || !it->is_boolean()) return fail("浏览器任务锁状态无效");
    bool locked = it->get<bool>();
    bool visible = true;
    {
        auto d = host_of(app)->data.lock();
        if (locked && !d->taskLocked) ++d->generation;
        d->taskLocked = locked;
        visible = d->visible;
    }
    auto layer = layer_of(app);
    std::string label(kBrowserViewLabel);
    // Hidden, never reloaded: the page's sign-in and its document survive the lock.
    if (layer && layer->remote_exists(label) && !layer->set_child_visible(label, visible && !locked))
        return fail("调整网页可见状态失败");
    publish_browser_state(app);
    return browser_state(app);
}

Result<Json> browser_import_action(App& app, const Json& input) {
    auto record = download_page_image(app, input_text(input, "url"));
    if (!record) return std::unexpected(record.error());
    return *record;
}

}  // namespace

Result<Json> run_browser_action(App& app, std::string_view action, const Json& raw_input) {
    const Json input = raw_input.is_object() ? raw_input : Json::object();
    if (action == "workspace") return browser_workspace(app, input);
    if (action == "open") return open_fullscreen_browser(app, input);
    if (action == "navigate") return browser_navigate(app, input);
    if (action == "back" || action == "forward") return browser_history_action(app, action);
    if (action == "reload") return browser_reload(app);
    if (action == "close") return browser_close(app);
    if (action == "setBounds") return browser_set_bounds(app, input, true);
    if (action == "state") return browser_state(app);
    if (action == "taskLock") return browser_task_lock(app, input);
    if (action == "importImage") return browser_import_action(app, input);
    if (action == "openWindow") return open_browser_window(app, input);
    if (action == "windowState") return browser_window_state(app);
    if (action == "closeWindow") return close_browser_window(app);
    if (action == "evalWindow") return browser_run_script(app, input);
    if (action == "showWindow") return show_browser_window(app);
    if (action == "hideWindow") return hide_browser_window(app);
    return fail("未知浏览器操作");
}

void register_browser_commands(CommandTable& table) {
    table.add("browser_request", Runs::Task, [](App& app, Request& r) {
        // The arguments are the frame's to refuse, before the body and its caller test.
        Args a(r);
        std::string action = a.text("action");
        std::optional<Json> given = a.opt_value("input");
        if (a.rejected(r)) return;
        if (!r.caller.url) return r.reply.reject_text("无法确认本机界面来源");
        if (!is_main_ui_caller(r.caller)) return r.reply.reject_text("浏览器操作仅允许来自本机主界面");
        Json input = given && given->is_object() ? *given : Json::object();
        auto result = run_browser_action(app, action, input);
        if (!result) return r.reply.reject_text(result.error());
        r.reply.resolve(*result);
    });
}

void install_browser_menu(App& app) {
    auto layer = layer_of(app);
    if (!layer) return;
    layer->set_menu_listener([&app](const std::string& id) {
        if (id == kImportMenuId) on_browser_import_image(app);
    });
}

}  // namespace k4
