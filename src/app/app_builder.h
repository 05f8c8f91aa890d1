#pragma once
// Builds the application handle the desktop program and the test page host share: services,
// the fourteen managed states in their order, and the command catalogue.
#include <memory>

#include "core/app.h"
#include "platform/desktop.h"
#include "platform/event_loop.h"

namespace k4 {

struct BuildOptions {
    std::unique_ptr<platform::EventLoop> loop;
    std::shared_ptr<platform::Desktop> desktop;
    bool official_ui = false;
    // The agent workspace's start runs on a thread of its own while the caller goes on; the
    // caller waits for the `WorkspaceStartJob` service before anything may read the host.
    bool workspace_in_background = false;
};

std::unique_ptr<App> build_app(BuildOptions options);

// Every area adds its rows here.
void register_all_commands(CommandTable& table);
// Every area adds its set-up hooks, exit actions and services here.
void install_area_hooks(App& app);

}  // namespace k4
