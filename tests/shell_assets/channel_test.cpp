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
    call("__k4/event/emit_to", R"({"target":"main","event":"l4:action","payload":{"id":"e1"}})", "l4",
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

// Every platform command of the grant from every window, with arguments that would forge a
// Photoshop result into the main window where the command sends an event.
TEST_F(Channel, EveryPlatformCommandFromEveryWindowIsAllowedOrRefusedByItsCallerRule) {
    const std::string acl = "acl";
    // What each window may do; absent commands are refused with the window's code.
    struct Rule {
        std::string label;
        std::string refusal;                 // empty: nothing is refused
        std::vector<std::string> allowed;    // with a refusal: all it may run
        std::vector<std::string> refused;    // without one: what it may still not run
    };
    const std::vector<std::string> events = {"event|emit", "event|emit_to"};
    std::vector<Rule> rules = {
        {"main", "", {}, {}},
        {"tutorial", "TUTORIAL_CALLER_DENIED", {"window|close"}, {}},
        {"setup", "SETUP_CALLER_DENIED", {"window|inner_size", "window|outer_size", "window|close", "window|start_dragging"}, {}},
        {"canvas-remote-browser-window", acl, {}, {}},
    };
    for (const char* child : {"viewer", "editor", "l4", "snip-0", "snip-1", "snip-2", "snip-3", "snip-4", "snip-5"})
        rules.push_back({child, "", {}, events});
    ASSERT_EQ(rules.size(), kCapabilityWindows.size() + 1) << "a window label has no row";

    for (const auto& rule : rules) {
        const std::string page = rule.label == "main" ? "lumivander://localhost/ui.html"
                                                      : "lumivander://localhost/" + rule.label + "-window.html";
        for (const std::string& command : platform_command_grant()) {
            std::string expected;
            auto in = [&](const std::vector<std::string>& list) {
                return std::find(list.begin(), list.end(), command) != list.end();
            };
            if (rule.refusal == acl) expected = platform_command_denied_text(command);
            else if (!rule.refusal.empty() && !in(rule.allowed)) expected = rule.refusal;
            else if (rule.refusal.empty() && in(rule.refused)) expected = "EVENT_CALLER_DENIED";
            Json args = {{"event", "link:result"},
                         {"target", "main"},
                         {"payload", {{"requestId", "forged-by-" + rule.label}, {"success", true}}},
                         {"value", false}};
            std::string path = "__k4/" + command;
            path[path.find('|')] = '/';
            auto got = call(path, args.dump(), rule.label, page)->wait();
            Json body = parse_json(got.body);
            std::string refused_with;
            for (const std::string& code : {platform_command_denied_text(command), std::string("TUTORIAL_CALLER_DENIED"),
                                           std::string("SETUP_CALLER_DENIED"), std::string("EVENT_CALLER_DENIED")})
                if (got.status == 400 && body == Json(code)) refused_with = code;
            EXPECT_EQ(refused_with, expected) << rule.label << " → " << command << ": " << got.body;
        }
    }
    for (auto& s : shell->sent_snapshot()) {
        if (s.event != "link:result") continue;
        EXPECT_NE(s.payload.find("forged-by-main"), std::string::npos)
            << "the main page took a Photoshop result forged by another window: " << s.payload;
    }
}

struct PageEventCase {
    const char* label;
    const char* command;
    const char* target;
    const char* event;
    const char* refusal;  // null: sent
};
std::ostream& operator<<(std::ostream& o, const PageEventCase& c) {
    return o << c.label << " " << c.command << " " << c.target << " " << c.event;
}
class ChildPageEvents : public Channel, public ::testing::WithParamInterface<PageEventCase> {};
// The two events child pages send the main page go through; nothing else a child names does.
TEST_P(ChildPageEvents, OnlyTheEventsAChildPageSendsLeaveIt) {
    const auto& c = GetParam();
    Json args = {{"event", c.event}, {"target", c.target}, {"payload", {{"id", "e1"}}}};
    auto got = call(std::string("__k4/event/") + c.command, args.dump(), c.label,
                    "lumivander://localhost/" + std::string(c.label) + "-window.html")
                   ->wait();
    std::size_t to_main = 0;
    for (auto& s : shell->sent_snapshot()) to_main += s.label == "main" && s.event == c.event;
    if (!c.refusal) {
        EXPECT_EQ(got.status, 200) << got.body;
        EXPECT_EQ(to_main, 1u) << "the main page never heard " << c.event;
    } else {
        EXPECT_EQ(parse_json(got.body), Json(c.refusal));
        EXPECT_EQ(to_main, 0u) << "the main page took " << c.event << " from " << c.label;
    }
}
INSTANTIATE_TEST_SUITE_P(
    Cases, ChildPageEvents,
    ::testing::Values(PageEventCase{"viewer", "emit", "", "viewer:nav", nullptr},
                      PageEventCase{"viewer", "emit_to", "main", "viewer:nav", nullptr},
                      PageEventCase{"l4", "emit", "", "l4:action", nullptr},
                      PageEventCase{"l4", "emit_to", "main", "l4:action", nullptr},
                      PageEventCase{"viewer", "emit_to", "main", "l4:action", "EVENT_CALLER_DENIED"},
                      PageEventCase{"editor", "emit", "", "viewer:nav", "EVENT_CALLER_DENIED"},
                      PageEventCase{"l4", "emit_to", "viewer", "l4:action", "EVENT_CALLER_DENIED"},
                      PageEventCase{"viewer", "emit_to", "main", "viewer:closed", "EVENT_CALLER_DENIED"},
                      PageEventCase{"l4", "emit_to", "main", "link:event", "EVENT_CALLER_DENIED"},
                      PageEventCase{"snip-0", "emit_to", "main", "snip:done", "EVENT_CALLER_DENIED"},
                      PageEventCase{"tutorial", "emit_to", "main", "tutorial:closed", "TUTORIAL_CALLER_DENIED"},
                      PageEventCase{"tutorial", "emit_to", "main", "link:result", "TUTORIAL_CALLER_DENIED"},
                      PageEventCase{"setup", "emit_to", "main", "link:result", "SETUP_CALLER_DENIED"},
                      PageEventCase{"setup", "emit", "", "setup:action", "SETUP_CALLER_DENIED"}));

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
