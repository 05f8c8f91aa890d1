#include "app/app_builder.h"
#include "cache/run_cache.h"
#include "color/color_native.h"
#include "engines/engine_runtime.h"
#include "link/link.h"
#include "relay/http_relay.h"
#include "services/perf_log.h"
#include "services/secret_vault.h"
#include "shell/shell_helpers.h"
#include "shell/window_behaviour.h"
#include "cache/overlay_ready.h"

namespace k4 {

void register_all_commands(CommandTable& table) {
    register_shell_commands(table);
    register_perf_log_commands(table);
    register_secret_vault_commands(table);
    register_relay_commands(table);
    register_cache_commands(table);
    register_color_commands(table);
    register_link_commands(table);
    engines::register_engine_commands(table);
    register_window_behaviour_commands(table);
    register_overlay_commands(table);
}

}  // namespace k4

namespace k4 {

void install_area_hooks(App& app) {
    (void)app;
    install_cache(app);
    install_link(app);
    engines::install_engines(app);
    install_window_behaviour(app);
}

}  // namespace k4
