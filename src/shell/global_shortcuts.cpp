#include "shell/global_shortcuts.h"

#include <array>

#include "cache/overlay_state.h"
#include "core/app.h"
#include "core/log.h"
#include "core/text.h"
#include "platform/global_shortcuts.h"
#include "platform/window_shell.h"
#include "shell/aux_windows.h"
#include "shell/topmost.h"

namespace k4 {

namespace {

struct KindInfo {
    std::string_view kind;
    ShortcutRole role;
    std::string_view tag;  // in the log lines
    bool follows_front;    // let go while another program is in front
};

constexpr std::array<KindInfo, 4> kKinds{{
    {"generation", ShortcutRole::Generation, "", true},
    {"reference", ShortcutRole::Reference, "(参考图)", false},
    {"collapse", ShortcutRole::Collapse, "(一键收起)", false},
    {"provider", ShortcutRole::Provider, "(换渠道)", true},
}};

const KindInfo* kind_info(std::string_view kind) {
    for (auto& k : kKinds)
        if (k.kind == kind) return &k;
    return nullptr;
}

std::string_view trim_ws(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

void collapse_pressed(App& app) {
    auto shell = app.service<platform::WindowShell>();
    auto t = topmost_of(app);
    if (shell && shell->exists("main") && shell->is_minimized("main").value_or(false)) {
        shell->unminimize("main");
        shell->show("main");
        shell->focus("main");
        yield_to_camera_raw(app, false);
        shortcut_follow_front_thread(app, true);
        return;
    }
    if (!t || topmost_policy(*t)) {
        app.emit("main", "shortcut:collapse", Json::object());
        return;
    }
    // Behind another program the first press only brings the panel forward; a collapse the
    // user cannot see would look like the key did nothing.
    if (shell && shell->exists("main")) {
        shell->show("main");
        shell->focus("main");
    }
    yield_to_camera_raw(app, false);
    shortcut_follow_front_thread(app, true);
}

void emit_shortcut_event(App& app, const KindInfo& k, platform::ShortcutState state) {
    if (state != platform::ShortcutState::Pressed) return;
    if (emit_tutorial_shortcut(app, k.kind)) return;
    if (k.follows_front && foreground_window_kind(app) == "other") return;
    if (k.role == ShortcutRole::Collapse) return collapse_pressed(app);
    app.emit("main", "shortcut:" + std::string(k.kind), Json::object());
}

}  // namespace

bool emit_tutorial_shortcut(App& app, std::string_view kind) {
    if (!tutorial_focused(app)) return false;
    app.emit("tutorial", "tutorial:shortcut", Json{{"which", std::string(kind)}});
    return true;
}

Json set_kind_shortcut(App& app, std::string_view kind, const std::string& accelerator) {
    const KindInfo* k = kind_info(kind);
    auto keys = app.service<platform::GlobalShortcuts>();
    auto overlay = app.state<OverlayState>();
    auto slot = static_cast<std::size_t>(k->role);
    if (overlay) {
        auto d = overlay->data.lock();
        if (auto old = std::exchange(d->shortcut_slots[slot], std::nullopt); old && keys) (void)keys->unregister(old->shortcut);
        if (k->follows_front) d->shortcut_accelerators.erase(std::string(kind));
    }
    if (trim_ws(accelerator).empty()) return Json{{"ok", true}, {"shortcut", ""}, {"cleared", true}};
    auto parsed = platform::parse_accelerator(accelerator);
    if (!parsed) return Json{{"ok", false}, {"shortcut", accelerator}, {"error", "快捷键格式无效: " + parsed.error()}};
    if (k->follows_front && overlay) {
        auto d = overlay->data.lock();
        if (d->shortcuts_suspended) {
            d->shortcut_accelerators[std::string(kind)] = accelerator;
            return Json{{"ok", true}, {"shortcut", accelerator}, {"error", ""}, {"deferred", true}};
        }
    }
    std::string tag(k->tag);
    App* handle = &app;
    KindInfo info = *k;
    auto reg = keys ? keys->register_shortcut(*parsed, [handle, info](const platform::Shortcut&, platform::ShortcutState st) {
        emit_shortcut_event(*handle, info, st);
    })
                    : std::expected<void, std::string>(std::unexpected(std::string("没有全局快捷键服务")));
    if (!reg) {
        print_out("[Shortcut] 注册" + tag + " " + accelerator + " 失败: " + reg.error());
        return Json{{"ok", false}, {"shortcut", accelerator}, {"error", "组合键可能已被其他软件占用"}};
    }
    if (overlay) {
        auto d = overlay->data.lock();
        d->shortcut_slots[slot] = RegisteredShortcut{accelerator, *parsed};
        if (k->follows_front) d->shortcut_accelerators[std::string(kind)] = accelerator;
    }
    print_out("[Shortcut] 注册" + tag + " " + accelerator + ": 成功");
    return Json{{"ok", true}, {"shortcut", accelerator}, {"error", ""}};
}

void refresh_shortcuts_on_focus(App& app) {
    auto t = topmost_of(app);
    auto overlay = app.state<OverlayState>();
    if (!t || !overlay) return;
    bool front = t->ps_or_ours_in_front.load();
    std::map<std::string, std::string> wanted;
    {
        auto d = overlay->data.lock();
        if (d->shortcuts_suspended == !front) return;
        d->shortcuts_suspended = !front;
        if (!front) {
            auto keys = app.service<platform::GlobalShortcuts>();
            for (auto role : {ShortcutRole::Generation, ShortcutRole::Provider})
                if (auto old = std::exchange(d->shortcut_slots[static_cast<std::size_t>(role)], std::nullopt); old && keys)
                    (void)keys->unregister(old->shortcut);
            if (!d->shortcut_accelerators.empty())
                print_out("[Shortcut] 切到别的软件 ⇒ 生成 / 换渠道快捷键先放开（别的软件里能照常打字）");
            return;
        }
        wanted = d->shortcut_accelerators;
    }
    for (auto& [kind, accelerator] : wanted) {
        if (kind != "generation" && kind != "provider") continue;
        Json reply = set_kind_shortcut(app, kind, accelerator);
        if (reply.value("ok", false) != true)
            print_out("[Shortcut] 切回来重新注册 " + kind + " 没成功：" + dump_json(reply.value("error", Json(nullptr))));
    }
}

void install_global_shortcuts(App& app) {
    if (auto t = topmost_of(app)) t->refresh_shortcuts_on_focus = [](App& a) { refresh_shortcuts_on_focus(a); };
}

void register_shortcut_commands(CommandTable& table) {
    for (auto& k : kKinds) {
        std::string kind(k.kind);
        table.add("set_" + kind + "_shortcut", Runs::Main, [kind](App& app, Request& r) {
            Args a(r);
            std::string accelerator = a.text("accelerator");
            if (a.rejected(r)) return;
            r.reply.resolve(set_kind_shortcut(app, kind, accelerator));
        });
    }
}

}  // namespace k4
