#include "app/app_builder.h"

#include "agent/agent_states.h"
#include "agent/ui_asset_resolver.h"
#include "browser/browser_host.h"
#include "browser/local_assistant.h"
#include "cache/overlay_state.h"
#include "cache/planner_state.h"
#include "core/capture_files.h"
#include "core/paths.h"
#include "link/link_queue.h"
#include "link/link_state.h"
#include "platform/os.h"
#include "relay/http_state.h"
#include "services/service_states.h"
#include "setup/setup_window.h"
#include "shell/window_states.h"

namespace k4 {

std::unique_ptr<App> build_app(BuildOptions options) {
    auto app = std::make_unique<App>(AppIdentity{}, std::move(options.loop));
    if (options.desktop) app->services().add<platform::Desktop>(options.desktop, "Desktop");

    // The agent workspace is reconciled with this build's pages before anything serves one.
    std::shared_ptr<WorkspaceHost> workspace;
    if (options.workspace_in_background) {
        auto job = std::make_shared<WorkspaceStartJob>(app->identity(), options.official_ui);
        workspace = job->host();
        app->services().add<PageAssetSource>(job->page_source(), "PageAssetSource");
        app->services().add(job, "WorkspaceStartJob");
    } else {
        workspace = start_agent_workspace(app->identity(), options.official_ui);
        app->services().add<PageAssetSource>(make_ui_asset_resolver(*workspace), "PageAssetSource");
    }

    auto& s = app->states();
    s.add(workspace, "WorkspaceHost");
    s.add(std::make_shared<UpdateState>(), "UpdateState");
    s.add(std::make_shared<Planner>(), "Planner");
    s.add(std::make_shared<AgentHost>(), "AgentHost");
    s.add(std::make_shared<Inbox>(), "Inbox");
    auto link = std::make_shared<LinkState>();
    s.add(link, "LinkState");
    // The relay and the colour step read the captures the link keeps by their ids; the colour
    // step keeps its files there for the run's folder and the placing.
    app->services().add(std::make_shared<CaptureFiles>(link_kept_files(link)), "CaptureFiles");
    s.add(std::make_shared<OverlayState>(), "OverlayState");
    s.add(std::make_shared<FreeModeState>(), "FreeModeState");
    s.add(std::make_shared<SetupState>(), "SetupState");
    s.add(std::make_shared<DragState>(), "DragState");
    s.add(std::make_shared<PerfState>(), "PerfState");
    s.add(std::make_shared<HttpState>(), "HttpState");
    s.add(std::make_shared<IgnoreState>(), "IgnoreState");
    s.add(std::make_shared<BrowserHost>(), "BrowserHost");

    register_all_commands(app->commands());
    install_area_hooks(*app);
    install_local_assistant(*app);
    return app;
}

}  // namespace k4
