#include "app/entry.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>

#include "agent/ui_asset_resolver.h"
#include "app/app_builder.h"
#include "core/clock.h"
#include "core/ids.h"
#include "core/log.h"
#include "core/threads.h"
#include "core/paths.h"
#include "engines/system_profile.h"
#include "link/uxp_installer.h"
#include "media/native_encoder.h"
#include "platform/screen_capture.h"
#include "platform/browser_layer.h"
#include "platform/os.h"
#include "platform/dialogs.h"
#include "platform/desktop_windows.h"
#include "platform/global_shortcuts.h"
#include "platform/window_shell.h"
#include "platform/single_instance.h"
#include "shell/crash_log.h"
#include "shell/elevated.h"
#include "shell/assets.h"
#include "platform/tcp.h"
#include "shell/setup_step.h"
#include "shell/window_events.h"
#include "shell/window_host.h"

namespace k4 {

namespace {
struct ContextJob {
    AppIdentity identity;
    bool failed = false;
};

void build_context(void* p) {
    auto* job = static_cast<ContextJob*>(p);
    set_thread_name("app-context");
    job->failed = !run_guarded([&] { job->identity = AppIdentity{}; });
}
ElevatedOps elevated_installer_ops() {
    ElevatedOps ops;
    ops.photoshop_error = photoshop_error;
    ops.install = install_uxp_plugin;
    ops.restore = restore_uxp_plugin;
    return ops;
}
}  // namespace

int run_app() {
    // First, while this is the only thread: it may set the environment the web processes get.
    platform::prepare_web_engine();
    std::vector<std::string> args = platform::process_arguments();
    AppIdentity identity;

    if (args.size() >= 2 && args[1] == "--k4-uxp-elevated")
        return run_elevated_installer(args, identity.identifier, platform::executable_path(), elevated_installer_ops());

    // A second start hands over before it touches the running instance's crash marker.
    // One instance per user and home folder (a test run with its own HOME is its own user).
    std::string home = platform::env("HOME").value_or("");
    auto instance = platform::acquire_single_instance(identity.package_name + "-" + sha256_hex(home).substr(0, 16), args);
    if (instance.handed_over) return 0;

    // The bridge port is taken now, before the long build of the application and its windows:
    // the plug-in and a second start (which probes the port to find this one) reach it at once,
    // their requests waiting until the bridge's accept loop serves them, and no other process
    // can take the port meanwhile. Probed first, as the set-up step would, while it is free.
    const ProbeResult early_probe = probe_running_instance(kBridgePort);
    if (early_probe == ProbeResult::NoPeer) (void)platform::reserve_tcp_listener("127.0.0.1", kBridgePort);

    crash_log::set_version(identity.version);
    crash_log::start(now_unix_ms());
    crash_log::maybe_start_self_test();

    // The application context is one large construction that wants a deep stack.
    ContextJob job;
    if (!platform::run_thread_with_stack(8u * 1024 * 1024, build_context, &job, true))
        panic("unable to create thread with 8MiB stack");
    if (job.failed) {
        print_err("[启动] 应用上下文在创建时失败");
        return 101;
    }

    bool official_ui = std::find(args.begin(), args.end(), "--agent-official-ui") != args.end();
    BuildOptions options;
    options.loop = platform::make_glib_event_loop();
    options.desktop = platform::make_linux_desktop();
    options.official_ui = official_ui;
    options.workspace_in_background = true;
    auto app = build_app(std::move(options));

    app->on_exit([] { crash_log::clear_running_marker(); });

    // The window shell: without a display there is nothing to show, and waiting would only
    // hang the start.
    if (!platform::gtk_available()) {
        print_err("[窗口] 没有图形显示（DISPLAY 未设置或连不上），无法打开窗口");
        app->run_exit_actions();
        return 1;
    }
    auto hooks = std::make_shared<WindowHost>(*app);
    auto shell = platform::make_gtk_window_shell(
        hooks, {local_data_dir() / "webview", page_encoders_prelude() + std::string(embedded_page_api_script())});
    app->services().add<platform::PageEvents>(shell, "PageEvents");
    app->services().add<platform::WindowShell>(shell, "WindowShell");
    app->services().add<platform::Dialogs>(platform::make_gtk_dialogs(), "Dialogs");
    app->services().add<platform::BrowserLayer>(platform::make_gtk_browser_layer(), "BrowserLayer");
    // The system profile marks the primary monitor and the main window's own among the list.
    std::weak_ptr<platform::WindowShell> weak_shell = shell;
    app->services().add(std::make_shared<engines::MonitorQueryService>(engines::MonitorQueryService{[weak_shell] {
                            engines::MonitorFacts f;
                            if (auto s = weak_shell.lock()) {
                                f.all = s->monitors();
                                f.primary = s->primary_monitor();
                                f.app = s->current_monitor("main");
                            }
                            return f;
                        }}),
                        "MonitorQuery");
    app->services().add(std::make_shared<platform::DesktopWindowsFactory>([] { return platform::open_desktop_windows(); }),
                        "DesktopWindows");
    if (auto screen = platform::open_screen_capture()) app->services().add<platform::ScreenCapture>(screen, "ScreenCapture");
    App* raw = app.get();
    if (auto keys = platform::make_x11_global_shortcuts([raw](std::function<void()> fn) { raw->post_main(std::move(fn)); }))
        app->services().add<platform::GlobalShortcuts>(keys, "GlobalShortcuts");
    platform::install_terminate_handler([raw] { raw->request_exit(0); });

    if (instance.guard) {
        // A second start (also one through the URL scheme) only brings the main window
        // forward; its arguments are not interpreted.
        instance.guard->listen([raw](std::vector<std::string>, std::string) {
            raw->post_main([raw] {
                log_line("[启动] 又启动了一次，已交给正在运行的这一个");
                focus_window_by_label(*raw, "main");
            });
        });
    }

    create_configured_windows(*app);
    // The set-up step runs after the windows exist and before the loop delivers their first
    // event; in the already-running case it has queued the exit the loop then performs.
    setup_app(*app, SetupOptions{.probed = early_probe});

    // The agent workspace's start may still be busy: its page source and the workspace
    // commands wait for it themselves, so the first window does not.
    int code = app->loop().run();
    // An exit in the first moments of a first start leaves the workspace whole, not half copied.
    if (auto job = app->service<WorkspaceStartJob>()) job->wait();
    app->run_exit_actions();
    if (app->restart_requested()) {
        if (!app->restart_program().empty()) platform::exec_program(app->restart_program(), args);
        else platform::exec_self(args);
    }
    // The set-up threads (stall watchdog, bridge accept loop, …) are detached and use the App
    // until the process ends: end it here rather than tear the App down under them.
    std::fflush(nullptr);
    std::_Exit(code);
}

}  // namespace k4
