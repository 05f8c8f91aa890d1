#include "shell/setup_step.h"

#include <fmt/format.h>

#include <thread>

#include "cache/planner_state.h"
#include "core/log.h"
#include "core/text.h"
#include "core/threads.h"
#include "platform/tcp.h"
#include "platform/tray.h"
#include "platform/window_shell.h"
#include "services/stall_watchdog.h"
#include "shell/url_scheme.h"
#include "shell/window_events.h"

namespace k4 {

std::string probe_request(std::uint16_t port) {
    return fmt::format("GET /k5/status HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", port);
}

ProbeResult probe_running_instance(std::uint16_t port, const ProbeLimits& limits) {
    auto conn = platform::tcp_connect("127.0.0.1", port, limits.connect);
    if (!conn) return ProbeResult::NoPeer;
    auto& s = **conn;
    (void)s.set_recv_timeout(limits.read);
    (void)s.set_send_timeout(limits.write);
    if (!s.send_all(probe_request(port))) return ProbeResult::NoPeer;
    std::string answer;
    std::vector<char> buf(limits.chunk);
    for (int i = 0; i < limits.reads; ++i) {
        std::fill(buf.begin(), buf.end(), '\0');
        auto n = s.recv(buf.data(), buf.size());
        if (!n || *n == 0) break;  // a time-out counts as a failure: stop reading
        // Each chunk is decoded on its own, as received; the marker is ASCII, so a character
        // cut between two reads cannot hide it.
        answer += utf8_lossy(std::string_view(buf.data(), *n));
        if (answer.find(kProbeMarker) != std::string::npos) return ProbeResult::OurInstance;
    }
    return answer.find(kProbeMarker) != std::string::npos ? ProbeResult::OurInstance : ProbeResult::ForeignPeer;
}

std::string already_running_text() {
    return "晴岚画匣已经开着一个了。\n\n"
           "两个一起开会让 Photoshop 插件连错地方（先启动的那个占住连接端口），所以这里就不再开第二个了。\n\n"
           "如果你没看到已经开着的窗口，到任务栏里找一找。";
}

std::string monitor_line(const std::string& name, int x, int y, unsigned w, unsigned h, double scale) {
    return fmt::format("[monitor] {} 位置({},{}) 物理尺寸 {}x{} 缩放 {}", name, x, y, w, h, scale);
}

namespace {

// Keeps the tray alive for the run; the step builds it once.
struct TrayHolder {
    std::unique_ptr<platform::Tray> tray;
};

void setup_tray(App& app) {
    auto planner = app.state<Planner>();
    if (!planner) panic("Planner is not registered");
    platform::TraySpec spec;
    spec.id = "planner";
    spec.tooltip = std::string(kTrayTooltip);
    spec.items = {{std::string(kTrayRestore), "打开晴岚画匣"},
                  {std::string(kTrayTutorialClose), "关闭新手教程"},
                  {std::string(kTrayQuit), "退出软件并停止提醒"}};
    auto tray = platform::make_tray(spec, [&app](const std::string& id) { on_tray_menu_event(app, id); });
    if (!tray) {
        planner->keep_in_background.store(false);
        print_err("[日程] 托盘创建失败，关闭窗口将正常退出: " + tray.error());
        return;
    }
    auto holder = std::make_shared<TrayHolder>();
    holder->tray = std::move(*tray);
    app.services().add<TrayHolder>(holder, "Tray");
    planner->keep_in_background.store(true);
}

void report_monitors(App& app) {
    auto shell = app.service<platform::WindowShell>();
    if (!shell) return;
    auto monitors = shell->monitors();
    if (!monitors) return;
    for (auto& m : *monitors) print_out(monitor_line(m.name.value_or("?"), m.x, m.y, m.width, m.height, m.scale));
}

}  // namespace

bool setup_app(App& app, const SetupOptions& options) {
    auto shell = app.service<platform::WindowShell>();

    // 1. Another instance owns the bridge port: say so and end this one.
    const ProbeResult found = options.probed ? *options.probed : probe_running_instance(options.probe_port);
    if (found == ProbeResult::OurInstance) {
        if (shell) shell->hide("main");
        platform::show_message_box(std::string(kAlreadyRunningTitle), already_running_text());
        app.request_exit(0);
        return false;
    }

    // 2. The embedded browser's image-import menu of the main window.
    if (shell && shell->exists("main")) app.run_setup_hooks(SetupSlot::BrowserMenu);
    // 3. Tray.
    app.run_setup_hooks(SetupSlot::Tray);
    setup_tray(app);
    // 4. Planner reminders.
    app.run_setup_hooks(SetupSlot::PlannerReminders);
    // 5-6. Kept-on-top set and the foreground-window watcher.
    app.run_setup_hooks(SetupSlot::ForegroundWatcher);
    // 7. Stall watchdog; a thread that cannot start leaves the run without it.
    app.run_setup_hooks(SetupSlot::StallWatchdog);
    (void)start_main_thread_stall_watchdog(app);
    // 8. Input guard.
    if (shell && shell->exists("main")) app.run_setup_hooks(SetupSlot::InputGuard);
    // 9. Link bridge and its accept loop.
    app.run_setup_hooks(SetupSlot::LinkBridge);
    // 10. URL-scheme registration, off the main thread.
    app.run_setup_hooks(SetupSlot::UrlScheme);
    if (!spawn_named_thread("url-scheme", [] { register_url_scheme(); }))
        panic("failed to spawn the URL-scheme registration thread");
    // 11. The main window takes mouse input.
    if (shell && shell->exists("main")) {
        shell->set_enabled("main", true);
        shell->set_focusable("main", true);
        app.run_setup_hooks(SetupSlot::MainInput);
    }
    // 12. Saved UI scale: the UI-scale area applies it from its hook.
    app.run_setup_hooks(SetupSlot::UiScale);
    // 13. Monitor report.
    app.run_setup_hooks(SetupSlot::Monitors);
    report_monitors(app);
    return true;
}

}  // namespace k4
