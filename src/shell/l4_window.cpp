// The blocking-error window's commands: one message shown at a time, in a window that only
// these commands may close, and a close that answers only once the window is gone.
#include <future>

#include "cache/overlay_state.h"
#include "core/app.h"
#include "platform/window_shell.h"
#include "setup/setup_window.h"
#include "shell/aux_windows.h"
#include "shell/neighbours.h"
#include "shell/window_behaviour.h"

namespace k4 {

namespace {

std::optional<std::string> shown_id(OverlayState& overlay) {
    auto d = overlay.data.lock();
    const Json& p = d->l4_payload;
    if (!p.is_object()) return std::nullopt;
    auto it = p.find("id");
    if (it == p.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

Json closed_reply(const std::optional<std::string>& id) {
    return Json{{"ok", true}, {"closed", true}, {"id", id ? Json(*id) : Json(nullptr)}};
}

void l4_open(App& app, Request& r, const Json& payload) {
    auto overlay = app.state<OverlayState>();
    if (!overlay) return r.reply.reject_text(unmanaged_state_text("OverlayState"));
    std::lock_guard gate(overlay->l4_gate);
    auto id = payload.is_object() ? payload.find("id") : payload.end();
    if (!payload.is_object() || id == payload.end() || !id->is_string() || id->get<std::string>().empty())
        return r.reply.resolve(error_reply("L4_ID_REQUIRED"));

    auto background = payload.find("backgroundOnly");
    if (background != payload.end() && background->is_boolean() && background->get<bool>()) {
        if (shown_id(*overlay) == id->get<std::string>()) {
            app.emit("l4", "l4:data", payload);
            return r.reply.resolve(Json{{"ok", true}});
        }
        return r.reply.resolve(Json{{"ok", true}, {"ignored", true}});
    }

    // A blocking message is never shown while the setup window is open.
    if (auto setup = app.state<SetupState>()) {
        std::lock_guard op(setup->operation_lock);
        (void)close_setup_window(app);
    } else {
        (void)close_setup_window(app);
    }
    // Closed to requests before the new payload is stored: a close still allowed by a timed-
    // out `l4_close` could otherwise end the new message in between and leave a window
    // opened with an empty id, which nothing could close.
    set_l4_close_allowed(app, false);
    overlay->data.lock()->l4_payload = payload;
    close_window_by_label(app, "viewer");
    if (auto opened = open_aux_window(app, "l4", kL4Page); !opened) return r.reply.resolve(error_reply(opened.error()));
    app.emit("l4", "l4:data", payload);
    r.reply.resolve(Json{{"ok", true}});
}

void close_l4_window(App& app, Request& r, const std::optional<std::string>& requested) {
    auto overlay = app.state<OverlayState>();
    if (!overlay) return r.reply.reject_text(unmanaged_state_text("OverlayState"));
    std::lock_guard gate(overlay->l4_gate);
    std::optional<std::string> shown = shown_id(*overlay);
    if (!requested && !shown) return r.reply.resolve(closed_reply(std::nullopt));
    if (requested && (!shown || *requested != *shown)) return r.reply.resolve(error_reply("L4_ID_MISMATCH"));

    auto shell = app.service<platform::WindowShell>();
    if (!shell || !shell->exists("l4")) {
        {
            auto d = overlay->data.lock();
            d->l4_payload = nullptr;
            d->l4_window_token.clear();
        }
        app.emit("main", "l4:closed", Json{{"id", *shown}});
        return r.reply.resolve(closed_reply(shown));
    }

    auto signal = add_destroyed_signal(app, "l4");
    auto gone = signal->get_future();
    set_l4_close_allowed(app, true);
    if (!shell->close("l4")) {
        set_l4_close_allowed(app, false);
        drop_destroyed_signal(app, "l4", signal);
        return r.reply.resolve(error_reply("关闭请求没有送到冻结窗口"));
    }
    auto aux = aux_windows_of(app);
    if (gone.wait_for(aux ? aux->close_wait : std::chrono::milliseconds(5000)) == std::future_status::ready)
        return r.reply.resolve(closed_reply(shown));
    // The close stays allowed: a window that goes late must still be let through.
    drop_destroyed_signal(app, "l4", signal);
    r.reply.resolve(error_reply("L4_CLOSE_TIMEOUT"));
}

}  // namespace

void register_l4_commands(CommandTable& table) {
    table.add("l4_open", Runs::Task, [](App& app, Request& r) {
        Args a(r);
        Json payload = a.value("payload");
        if (a.rejected(r)) return;
        if (r.caller.label != "main") return r.reply.resolve(error_reply("L4_CALLER_DENIED"));
        l4_open(app, r, payload);
    });
    table.add("l4_close", Runs::Task, [](App& app, Request& r) {
        Args a(r);
        auto id = a.opt_text("id");
        if (a.rejected(r)) return;
        if (r.caller.label != "main") return r.reply.resolve(error_reply("L4_CALLER_DENIED"));
        close_l4_window(app, r, id);
    });
    table.add("l4_escape", Runs::Task, [](App& app, Request& r) {
        Args a(r);
        std::string id = a.text("id");
        if (a.rejected(r)) return;
        if (r.caller.label != "l4" || id.empty()) return r.reply.resolve(error_reply("L4_CALLER_DENIED"));
        close_l4_window(app, r, id);
    });
}

}  // namespace k4
