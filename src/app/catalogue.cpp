#include "app/app_builder.h"
#include "agent/agent_governance.h"
#include "browser/browser_host.h"
#include "cache/planner.h"
#include "cache/run_cache.h"
#include "color/color_native.h"
#include "engines/engine_runtime.h"
#include "link/link.h"
#include "presets/preset_files.h"
#include "relay/http_relay.h"
#include "services/app_update.h"
#include "services/perf_log.h"
#include "services/perf_sampler.h"
#include "services/secret_vault.h"
#include "platform/os.h"
#include "shell/app_config.h"
#include "shell/crash_log.h"
#include "shell/shell_helpers.h"
#include "shell/window_behaviour.h"
#include "cache/editor_window.h"
#include "cache/overlay_ready.h"
#include "cache/viewer_window.h"
#include "capture/capture_glass.h"
#include "capture/sidescreen.h"
#include "capture/snip.h"
#include "media/native_encoder.h"
#include "media/poster_file.h"
#include "media/psd_video.h"
#include "media/teach_files.h"
#include "shell/file_drops.h"

namespace k4 {

void register_all_commands(CommandTable& table) {
    register_shell_commands(table);
    register_perf_log_commands(table);
    register_perf_sampler_commands(table);
    register_app_update_commands(table);
    register_secret_vault_commands(table);
    register_relay_commands(table);
    register_cache_commands(table);
    register_planner_commands(table);
    register_color_commands(table);
    register_link_commands(table);
    engines::register_engine_commands(table);
    register_window_behaviour_commands(table);
    register_overlay_commands(table);
    register_editor_commands(table);
    register_viewer_commands(table);
    presets::register_presets_commands(table);
    register_agent_commands(table);
    register_snip_commands(table);
    register_sidescreen_commands(table);
    register_capture_glass_commands(table);
    register_browser_commands(table);
    register_teach_commands(table);
    register_psd_video_commands(table);
    register_native_encoder_commands(table);
    register_poster_commands(table);
}

}  // namespace k4

namespace k4 {

namespace {

void install_updater(App& app) {
    UpdaterSettings s;
    s.current_version = app.identity().version;
    s.endpoints = app_config().updater.endpoints;
    s.public_key = app_config().updater.pubkey;
    s.executable = platform::executable_path();
    // The installer's hook in place of the shell's exit clean-up: nothing this run started
    // may outlive it, and the next start must not count as an unclean exit.
    s.before_install = [&app] {
        if (auto host = app.service<engines::EngineHost>()) engines::stop_managed_engines(*host);
        crash_log::clear_running_marker();
    };
    s.restart_into = [&app](const std::filesystem::path& program) { app.request_restart(program); };
    install_app_update(app, std::move(s));
}

}  // namespace

void install_area_hooks(App& app) {
    (void)app;
    install_cache(app);
    install_planner(app);
    install_link(app);
    engines::install_engines(app);
    install_updater(app);
    install_window_behaviour(app);
    install_capture(app);
    install_file_drops(app);
    install_native_encoders(app);
    app.add_setup_hook(SetupSlot::BrowserMenu, [](App& a) { install_browser_menu(a); });
}

}  // namespace k4
