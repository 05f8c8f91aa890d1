#include "shell/window_events.h"

#include "agent/agent_states.h"
#include "platform/os.h"
#include "cache/editor_window.h"
#include "cache/planner_state.h"
#include "setup/setup_window.h"
#include "shell/aux_windows.h"
#include "shell/ui_scale.h"

namespace k4 {

bool on_close_requested(App& app, const std::string& label) {
    if (auto setup = on_setup_close_requested(app, label)) return *setup;
    if (auto aux = on_aux_close_requested(app, label)) return *aux;
    if (auto editor = on_editor_close_requested(app, label)) return *editor;
    if (label != "main") return true;
    auto planner = app.state<Planner>();
    if (planner && planner->keep_in_background.load()) {
        if (auto shell = app.service<platform::WindowShell>()) shell->hide("main");
        return false;
    }
    return true;
}

void on_window_event(App& app, const std::string& label, platform::WindowEvent event) {
    // Before the destroyed signals fire: a close waiting on them finds the session ended.
    on_setup_window_event(app, label, event);
    on_aux_window_destroyed(app, label, event);
    on_editor_window_event(app, label, event);
    if (label == "main" && event == platform::WindowEvent::ScaleChanged) ui_scale_worker(app, "系统缩放 / 换屏");
    // The page follows its own window's moves ("k4://window-moved", the outer position).
    if (event == platform::WindowEvent::Moved)
        if (auto shell = app.service<platform::WindowShell>())
            if (auto p = shell->outer_position(label)) app.emit(label, "k4://window-moved", Json{{"x", p->x}, {"y", p->y}});
    if (auto more = app.service<WindowEventListeners>())
        for (auto& fn : more->listeners) fn(app, label, event);
}

void add_window_event_listener(App& app, std::function<void(App&, const std::string&, platform::WindowEvent)> fn) {
    auto more = app.service<WindowEventListeners>();
    if (!more) {
        more = std::make_shared<WindowEventListeners>();
        app.services().add(more, "WindowEventListeners");
    }
    more->listeners.push_back(std::move(fn));
}

void on_page_load(App& app, const std::string& label, platform::PageLoad event) {
    // A page that has loaded leaves the buffers its assets were unpacked into freed but
    // resident; off the main thread, as the walk over the heap takes a few milliseconds.
    if (event == platform::PageLoad::Finished) app.exec().blocking.post([] { platform::release_free_heap(); });
    if (label != "main") return;
    // Every load of the main page, whatever its stage, ends any agent grant: the agent never
    // keeps a tier across a reload.
    if (auto agent = app.state<AgentHost>()) reset_agent_tier(*agent->data.lock());
    if (auto inbox = app.state<Inbox>()) reset_preset_inbox(*inbox->data.lock());
}

bool focus_window_by_label(App& app, const std::string& label) {
    auto shell = app.service<platform::WindowShell>();
    return shell && shell->focus(label);
}

void on_tray_menu_event(App& app, std::string_view id) {
    if (id == kTrayRestore) {
        focus_window_by_label(app, "main");
    } else if (id == kTrayTutorialClose) {
        auto shell = app.service<platform::WindowShell>();
        if (shell && shell->exists("tutorial")) shell->close("tutorial");
    } else if (id == kTrayQuit) {
        app.request_exit(0);
    }
}

void on_tray_icon_event(App& app, TrayClick click) {
    if (click == TrayClick::LeftRelease) focus_window_by_label(app, "main");
}

}  // namespace k4
