#include "shell/aux_windows.h"

#include <fmt/format.h>

#include "cache/overlay_state.h"
#include "core/app.h"
#include "core/ids.h"
#include "core/log.h"
#include "shell/neighbours.h"
#include "shell/topmost.h"
#include "shell/window_host.h"

namespace k4 {

namespace {

void overlay_line(std::string_view label, std::string_view text) {
    print_out("[overlay] " + std::string(label) + " " + std::string(text));
}

std::string payload_id(const Json& payload) {
    if (!payload.is_object()) return {};
    auto it = payload.find("id");
    return it != payload.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The monitor to cover: the one under the pointer, else the main window's, else the primary.
std::optional<platform::MonitorInfo> target_monitor(platform::WindowShell& shell) {
    auto cursor = shell.cursor_position();
    auto monitors = shell.monitors();
    if (cursor && monitors)
        for (const auto& m : *monitors)
            if (m.x <= cursor->x && cursor->x < m.x + static_cast<double>(m.width) && m.y <= cursor->y &&
                cursor->y < m.y + static_cast<double>(m.height))
                return m;
    if (shell.exists("main"))
        if (auto m = shell.current_monitor("main")) return m;
    return shell.primary_monitor();
}

long long whole(double v) { return static_cast<long long>(v); }

}  // namespace

std::shared_ptr<AuxWindows> aux_windows_of(App& app) { return app.service<AuxWindows>(); }

bool tutorial_focused(App& app) {
    auto aux = aux_windows_of(app);
    return aux && aux->tutorial_focused.load();
}

void set_l4_close_allowed(App& app, bool value) {
    if (auto overlay = app.state<OverlayState>()) overlay->data.lock()->l4_closing = value;
}

Status open_aux_window(App& app, std::string_view label_view, std::string_view page) {
    std::string label(label_view);
    auto shell = app.service<platform::WindowShell>();
    auto aux = aux_windows_of(app);
    if (!shell || !aux) return fail("窗口系统不可用");
    if (shell->exists(label)) return {};
    print_out(fmt::format("[overlay] 开始创建 {} -> {}", label, page));

    platform::WindowOptions o;
    o.label = label;
    o.url = app_page_url(page);
    o.decorations = false;
    o.transparent = true;
    o.always_on_top = true;
    o.resizable = false;
    o.skip_taskbar = true;
    o.visible = false;
    o.focus_on_create = true;
    o.focusable = true;

    std::string token;
    if (label == "l4") {
        token = uuid_v4();
        std::string id;
        if (auto overlay = app.state<OverlayState>()) {
            auto d = overlay->data.lock();
            d->l4_window_token = token;
            id = payload_id(d->l4_payload);
        }
        o.start_script = "window.__L4_WINDOW_ID__=" + dump_json(Json(id)) + ";";
    } else if (label == "tutorial") {
        std::string chapter = *aux->tutorial_start_chapter.lock();
        o.start_script = "window.__K4_TUTORIAL_START__=" + dump_json(Json(chapter)) + ";";
    }

    if (!shell->create_window(o)) {
        std::string error = "窗口系统没有创建窗口";
        overlay_line(label, "创建失败: " + error);
        return fail(error);
    }
    // Listening from creation on, not only after the window is shown: the focus it gets when
    // shown and an Alt+F4 pressed at once must not slip past the handler.
    (*aux->handlers.lock())[label] = token;

    if (auto m = target_monitor(*shell)) {
        overlay_line(label, fmt::format("目标位置 ({},{}) 尺寸 {}x{}", m->x, m->y, m->width, m->height));
        // The whole monitor, not its work area: the window also covers the panels.
        if (!shell->set_outer_position(label, m->x, m->y)) overlay_line(label, "set_position 失败: 窗口系统拒绝移动窗口");
        if (!shell->set_outer_size(label, m->width, m->height)) overlay_line(label, "set_size 失败: 窗口系统拒绝改变尺寸");
    } else {
        overlay_line(label, "⚠ 拿不到显示器信息, 保持默认位置");
    }

    if (!shell->show(label)) overlay_line(label, "show 失败: 窗口不存在了");
    (void)shell->focus(label);

    auto pos = shell->outer_position(label);
    auto size = shell->outer_size(label);
    auto visible = shell->is_visible(label);
    if (pos && size && visible)
        overlay_line(label, fmt::format("实际位置 ({},{}) 尺寸 {}x{} 可见={}", whole(pos->x), whole(pos->y), whole(size->width),
                                        whole(size->height), *visible ? "true" : "false"));
    else
        overlay_line(label, "无法读回实际几何");

    keep_window_on_top(app, label);
    return {};
}

void close_window_by_label(App& app, const std::string& label) {
    auto shell = app.service<platform::WindowShell>();
    if (shell && shell->exists(label)) (void)shell->close(label);
}

std::shared_ptr<std::promise<void>> add_destroyed_signal(App& app, const std::string& label) {
    auto signal = std::make_shared<std::promise<void>>();
    if (auto aux = aux_windows_of(app)) aux->destroyed_signals.lock()->emplace(label, signal);
    return signal;
}

void drop_destroyed_signal(App& app, const std::string& label, const std::shared_ptr<std::promise<void>>& signal) {
    auto aux = aux_windows_of(app);
    if (!aux) return;
    auto signals = aux->destroyed_signals.lock();
    auto [first, last] = signals->equal_range(label);
    for (auto it = first; it != last; ++it)
        if (it->second == signal) {
            signals->erase(it);
            return;
        }
}

std::optional<bool> on_aux_close_requested(App& app, const std::string& label) {
    auto aux = aux_windows_of(app);
    if (!aux || label != "l4" || !aux->handlers.lock()->contains(label)) return std::nullopt;
    auto overlay = app.state<OverlayState>();
    return !overlay || overlay->data.lock()->l4_closing;
}

void on_aux_window_destroyed(App& app, const std::string& label, platform::WindowEvent event) {
    auto aux = aux_windows_of(app);
    if (!aux) return;
    std::optional<std::string> token;
    {
        auto handlers = aux->handlers.lock();
        if (auto it = handlers->find(label); it != handlers->end()) {
            token = it->second;
            if (event == platform::WindowEvent::Destroyed) handlers->erase(it);
        }
    }
    if (token) {
        if (label == "tutorial" && (event == platform::WindowEvent::FocusIn || event == platform::WindowEvent::FocusOut))
            aux->tutorial_focused.store(event == platform::WindowEvent::FocusIn);
        if (event == platform::WindowEvent::Destroyed) {
            if (label == "tutorial") {
                aux->tutorial_focused.store(false);
                app.emit("main", "tutorial:closed", Json::object());
            } else if (label == "viewer") {
                app.emit("main", "viewer:closed", Json::object());
            } else if (label == "l4") {
                std::string id;
                if (auto overlay = app.state<OverlayState>()) {
                    auto d = overlay->data.lock();
                    // A late Destroyed of an instance whose token has been replaced changes
                    // nothing: the share belongs to the newer window.
                    if (d->l4_window_token == *token) {
                        id = payload_id(d->l4_payload);
                        d->l4_payload = nullptr;
                        d->l4_window_token.clear();
                    }
                }
                if (!id.empty()) app.emit("main", "l4:closed", Json{{"id", id}});
            }
        }
    }
    if (event != platform::WindowEvent::Destroyed) return;
    std::vector<std::shared_ptr<std::promise<void>>> fired;
    {
        auto signals = aux->destroyed_signals.lock();
        auto [first, last] = signals->equal_range(label);
        for (auto it = first; it != last; ++it) fired.push_back(it->second);
        signals->erase(first, last);
    }
    for (auto& s : fired) s->set_value();
}

void register_aux_window_commands(CommandTable& table) {
    table.add("raise_top", Runs::Main, [](App& app, Request& r) {
        if (is_setup_window_open(app)) return r.reply.resolve(Json{{"ok", true}, {"setup", true}});
        if (browser_curtain_active(app)) return r.reply.resolve(Json{{"ok", true}, {"workspace", true}});
        auto shell = app.service<platform::WindowShell>();
        if (!shell || !shell->exists("main")) return r.reply.resolve(error_reply("主窗口不存在"));
        keep_window_on_top(app, "main");
        r.reply.resolve(Json{{"ok", true}});
    });
}

}  // namespace k4
