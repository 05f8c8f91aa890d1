// Window closes, the tray menu and page loads against the recording window shell.
#include <gtest/gtest.h>

#include "agent/agent_states.h"
#include "cache/planner_state.h"
#include "core/app.h"
#include "platform/fake/fake_event_loop.h"
#include "platform/fake/fake_window_shell.h"
#include "shell/window_events.h"

namespace k4 {
namespace {

class WindowEvents : public ::testing::Test {
protected:
    WindowEvents() {
        auto l = std::make_unique<platform::FakeEventLoop>();
        loop = l.get();
        app = std::make_unique<App>(AppIdentity{}, std::move(l));
        app->states().add(std::make_shared<Planner>(), "Planner");
        app->states().add(std::make_shared<AgentHost>(), "AgentHost");
        shell = std::make_shared<platform::FakeWindowShell>();
        app->services().add<platform::WindowShell>(shell, "WindowShell");
        platform::WindowOptions o;
        o.label = "main";
        shell->create_window(o);
    }
    platform::FakeEventLoop* loop;
    std::unique_ptr<App> app;
    std::shared_ptr<platform::FakeWindowShell> shell;
};

TEST_F(WindowEvents, WithoutATrayClosingTheMainWindowLetsItClose) {
    app->state<Planner>()->keep_in_background = false;
    EXPECT_TRUE(on_close_requested(*app, "main"));
    EXPECT_EQ(shell->ops_snapshot(), std::vector<std::string>{"create main"});
}

TEST_F(WindowEvents, WithTheTrayClosingTheMainWindowHidesIt) {
    app->state<Planner>()->keep_in_background = true;
    EXPECT_FALSE(on_close_requested(*app, "main"));
    EXPECT_FALSE(*shell->is_visible("main"));
    EXPECT_TRUE(on_close_requested(*app, "viewer")) << "only the main window stays in the background";
    on_tray_menu_event(*app, "planner_restore");
    EXPECT_TRUE(*shell->is_visible("main"));
    EXPECT_EQ(shell->ops_snapshot(), (std::vector<std::string>{"create main", "hide main", "focus main"}));
}

TEST_F(WindowEvents, TrayMenuAndClicks) {
    on_tray_menu_event(*app, "tutorial_close");  // no tutorial window: nothing
    on_tray_icon_event(*app, TrayClick::Other);
    on_tray_icon_event(*app, TrayClick::LeftPress);
    on_tray_menu_event(*app, "something_else");
    EXPECT_EQ(shell->ops_snapshot(), std::vector<std::string>{"create main"});
    on_tray_icon_event(*app, TrayClick::LeftRelease);
    EXPECT_EQ(shell->ops_snapshot().back(), "focus main");

    bool exited = false;
    app->on_exit([&] { exited = true; });
    on_tray_menu_event(*app, "planner_quit");
    loop->drain();
    EXPECT_TRUE(exited);
    EXPECT_TRUE(loop->quit_requested());
    EXPECT_EQ(loop->exit_code(), 0);
}

TEST_F(WindowEvents, ReloadingTheMainPageResetsTheAgentTier) {
    auto agent = app->state<AgentHost>();
    {
        auto d = agent->data.lock();
        d->tier = "software_developer";
        d->expiry = 99;
        d->pending = true;
    }
    on_page_load(*app, "viewer", platform::PageLoad::Started);
    EXPECT_EQ(agent->data.lock()->tier, "software_developer");
    EXPECT_EQ(agent->data.lock()->generation, 0u);
    // Every stage of a load resets, committed loads too, and each raises the generation so an
    // access dialog still open loses its answer.
    std::uint64_t generation = 0;
    for (auto stage : {platform::PageLoad::Started, platform::PageLoad::Committed, platform::PageLoad::Finished}) {
        agent->data.lock()->tier = "administrator";
        on_page_load(*app, "main", stage);
        auto d = agent->data.lock();
        EXPECT_EQ(d->tier, "readonly");
        EXPECT_EQ(d->expiry, 0u);
        EXPECT_FALSE(d->pending);
        EXPECT_EQ(d->generation, ++generation);
    }
}

}  // namespace
}  // namespace k4
