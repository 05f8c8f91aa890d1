// The channel frame every transport shares, run against the recording window shell.
#include <gtest/gtest.h>

#include "core/app.h"
#include "k4_test_support.h"
#include "platform/fake/fake_event_loop.h"
#include "platform/fake/fake_window_shell.h"
#include "shell/app_config.h"
#include "shell/page_channel.h"
#include "shell/shell_helpers.h"

namespace k4 {
namespace {

class Capture final : public platform::Responder {
public:
    void respond(platform::ChannelResponse r) override {
        std::lock_guard l(m);
        got = std::move(r);
        cv.notify_all();
    }
    platform::ChannelResponse wait() {
        std::unique_lock l(m);
        cv.wait_for(l, std::chrono::seconds(5), [&] { return got.has_value(); });
        return got.value_or(platform::ChannelResponse{0, "", {}, "(none)"});
    }
    std::string kind() {
        auto r = wait();
        for (auto& [k, v] : r.headers)
            if (k == kReplyKindHeader) return v;
        return "";
    }
    std::mutex m;
    std::condition_variable cv;
    std::optional<platform::ChannelResponse> got;
};

class Channel : public ::testing::Test {
protected:
    Channel() {
        auto loop = std::make_unique<platform::FakeEventLoop>();
        app = std::make_unique<App>(AppIdentity{}, std::move(loop));
        register_shell_commands(app->commands());
        app->commands().add("count", Runs::Main, [this](App&, Request& r) {
            ++ran;
            last = r.args;
            raw = r.raw_body ? std::optional<std::string>(r.raw) : std::nullopt;
            label = r.caller.label;
            r.reply.resolve(Json(true));
        });
        app->commands().add("bytes", Runs::Main, [](App&, Request& r) { r.reply.resolve_bytes("\x01\x02", "image/png"); });
        shell = std::make_shared<platform::FakeWindowShell>();
        app->services().add<platform::PageEvents>(shell, "PageEvents");
        app->services().add<platform::WindowShell>(shell, "WindowShell");
        for (const char* l : {"main", "viewer"}) {
            platform::WindowOptions o;
            o.label = l;
            shell->create_window(o);
        }
    }

    std::shared_ptr<Capture> call(std::string path, std::string body, std::string label = "main",
                                  std::optional<std::string> url = std::string("lumivander://localhost/ui.html"),
                                  std::string type = "application/json") {
        platform::ChannelRequest c;
        c.label = std::move(label);
        c.url = std::move(url);
        c.method = "POST";
        c.path = std::move(path);
        if (!type.empty()) c.headers["content-type"] = type;
        c.body = std::move(body);
        auto cap = std::make_shared<Capture>();
        handle_channel_request(*app, std::move(c), cap);
        return cap;
    }

    test::TempHome home;
    std::unique_ptr<App> app;
    std::shared_ptr<platform::FakeWindowShell> shell;
    int ran = 0;
    Json last;
    std::optional<std::string> raw;
    std::string label;
};

TEST_F(Channel, RepliesMapToStatusTypeAndKind) {
    auto ok = call("count", "{\"a\":1}");
    EXPECT_EQ(ok->wait().status, 200);
    EXPECT_EQ(ok->kind(), "json");
    EXPECT_EQ(ok->wait().body, "true");
    EXPECT_EQ(last, (Json{{"a", 1}}));

    auto bytes = call("bytes", "{}");
    EXPECT_EQ(bytes->wait().status, 200);
    EXPECT_EQ(bytes->kind(), "bytes");
    EXPECT_EQ(bytes->wait().content_type, "image/png");
    EXPECT_EQ(bytes->wait().body, "\x01\x02");

    auto unknown = call("Platform_info", "{}");
    EXPECT_EQ(unknown->wait().status, 400);
    EXPECT_EQ(unknown->kind(), "reject");
    EXPECT_EQ(parse_json(unknown->wait().body), Json(not_found_text("Platform_info")));

    auto bad = call("count", "{not json");
    EXPECT_EQ(bad->wait().status, 400);
    EXPECT_EQ(ran, 1) << "a body that is not JSON reached the command";
}

TEST_F(Channel, ABodyThatIsNotJsonTypedIsTheRawPayload) {
    auto r = call("count", std::string("\0\xff{", 3), "main", std::string("lumivander://localhost/ui.html"),
                  "application/octet-stream");
    EXPECT_EQ(r->wait().status, 200);
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(*raw, std::string("\0\xff{", 3));
}

struct OriginCase {
    std::optional<std::string> url;
    bool allowed;
};
class ChannelOrigin : public Channel, public ::testing::WithParamInterface<OriginCase> {};
TEST_P(ChannelOrigin, OnlyAppOriginPagesReachTheDispatcher) {
    auto r = call("count", "{}", "main", GetParam().url);
    if (GetParam().allowed) {
        EXPECT_EQ(r->wait().status, 200);
        EXPECT_EQ(ran, 1);
    } else {
        EXPECT_EQ(parse_json(r->wait().body), Json("IPC_ORIGIN_DENIED"));
        EXPECT_EQ(ran, 0) << "a foreign page's command ran";
    }
}
INSTANTIATE_TEST_SUITE_P(
    Cases, ChannelOrigin,
    ::testing::Values(OriginCase{std::string("lumivander://localhost/ui.html"), true},
                      OriginCase{std::string("lumivander://localhost/viewer-window.html?x=1"), true},
                      OriginCase{std::string("lumivander://localhost:81/ui.html"), false},
                      OriginCase{std::string("lumivander://localhost.evil.com/ui.html"), false},
                      OriginCase{std::string("https://evil.example/ui.html"), false},
                      OriginCase{std::string("data:text/html,x"), false}, OriginCase{std::nullopt, false}));

TEST_F(Channel, CallerIsTheViewNotThePage) {
    auto r = call("count", "{\"label\":\"main\"}", "viewer", std::string("lumivander://localhost/viewer-window.html"));
    EXPECT_EQ(r->wait().status, 200);
    EXPECT_EQ(label, "viewer");
}

TEST_F(Channel, PlatformCommandsRunOnlyInsideTheGrant) {
    auto center = call("__k4/window/center", "{}");
    EXPECT_EQ(center->wait().status, 200);
    auto top = call("__k4/window/set_always_on_top", "{\"value\":false}", "viewer",
                    std::string("lumivander://localhost/viewer-window.html"));
    EXPECT_EQ(top->wait().status, 200);
    auto hide = call("__k4/window/hide", "{}");
    EXPECT_EQ(parse_json(hide->wait().body), Json(platform_command_denied_text("window|hide")));
    auto unlisted = call("__k4/window/center", "{}", "canvas-remote-browser-window");
    EXPECT_EQ(parse_json(unlisted->wait().body), Json(platform_command_denied_text("window|center")));
    EXPECT_EQ(shell->ops_snapshot(), (std::vector<std::string>{"create main", "create viewer", "center main",
                                                               "set_always_on_top false viewer"}));

    auto pos = call("__k4/window/outer_position", "{}");
    EXPECT_EQ(parse_json(pos->wait().body), (Json{{"x", 100.0}, {"y", 50.0}}));
}

TEST_F(Channel, PageEmitReachesEveryWindowAndEmitToOnlyItsTarget) {
    call("__k4/event/emit", R"({"event":"viewer:nav","payload":1})")->wait();
    call("__k4/event/emit_to", R"({"target":"main","event":"l4:action","payload":{"id":"e1"}})", "viewer",
         std::string("lumivander://localhost/frame/l4-window.html"))
        ->wait();
    auto sent = shell->sent_snapshot();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].label, "main");
    EXPECT_EQ(sent[1].label, "viewer");
    EXPECT_EQ(sent[1].payload, "1");
    EXPECT_EQ(sent[2].label, "main");
    EXPECT_EQ(sent[2].event, "l4:action");
}

TEST(PlatformGrant, NinetyEightCommandsForTwelveWindowsOfTheAppOrigin) {
    EXPECT_EQ(platform_command_grant().size(), 98u);
    EXPECT_TRUE(platform_command_allowed("window|start_dragging", "main", true));
    EXPECT_TRUE(platform_command_allowed("event|listen", "snip-5", true));
    EXPECT_FALSE(platform_command_allowed("event|listen", "snip-6", true));
    EXPECT_FALSE(platform_command_allowed("event|listen", "main", false));
    for (const char* closed : {"window|hide", "window|show", "window|set_position", "window|set_size", "window|set_focus",
                               "app|hide", "webview|clear_all_browsing_data", "dialog|confirm", "global-shortcut|register",
                               "updater|check"})
        EXPECT_FALSE(platform_command_allowed(closed, "main", true)) << closed;
}

}  // namespace
}  // namespace k4
