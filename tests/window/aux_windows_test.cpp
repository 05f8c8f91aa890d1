// The auxiliary windows on the recording shell: the monitor they cover, the blocking-error
// window's commands and close guard, the tutorial window, and the child windows' hand-off.
#include "window_fixture.h"
#include "shell/page_channel.h"
#include "shell/window_host.h"

namespace k4 {
namespace {

using test::lines_of;

class Aux : public test::WindowFixture {
protected:
    Aux() {
        aux = aux_windows_of(*app);
        aux->close_wait = std::chrono::milliseconds(50);
    }
    std::size_t creates(const std::string& label) { return count_ops("create " + label); }
    OverlayData overlay() {
        auto d = app->state<OverlayState>()->data.lock();
        OverlayData copy;
        copy.l4_payload = d->l4_payload;
        copy.l4_window_token = d->l4_window_token;
        copy.l4_closing = d->l4_closing;
        return copy;
    }
    std::shared_ptr<AuxWindows> aux;
};

// ---- where an auxiliary window opens

const platform::MonitorInfo kLeft{std::string("LEFT"), 0, 0, 1920, 1080, 1.0, 0, 0, 1920, 1040};
const platform::MonitorInfo kRight{std::string("RIGHT"), 1920, 0, 2560, 1440, 1.5, 1920, 0, 2560, 1400};

struct MonitorRow {
    const char* name;
    std::optional<platform::Point> cursor;
    bool main_exists;
    std::optional<platform::Point> main_at;
    std::optional<std::string> expected;  // the target line; nothing: the warning
};

class MonitorChoice : public Aux, public ::testing::WithParamInterface<MonitorRow> {};

TEST_P(MonitorChoice, CoversTheMonitorUnderThePointerElseMainsElseThePrimary) {
    const MonitorRow& row = GetParam();
    shell->monitor_list = std::vector<platform::MonitorInfo>{kLeft, kRight};
    shell->primary_index = 1;
    shell->cursor = row.cursor;
    if (row.main_at) shell->set_outer_position("main", static_cast<int>(row.main_at->x), static_cast<int>(row.main_at->y));
    if (!row.main_exists) shell->destroy("main");
    if (!row.expected) {
        shell->monitor_list.reset();
        shell->primary_index.reset();
    }
    testing::internal::CaptureStdout();
    ASSERT_TRUE(open_aux_window(*app, "viewer", "viewer-window.html"));
    auto out = lines_of(testing::internal::GetCapturedStdout());
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(out[0], "[overlay] 开始创建 viewer -> viewer-window.html");
    if (row.expected) {
        EXPECT_EQ(out[1], *row.expected) << row.name;
        auto* w = shell->find("viewer");
        ASSERT_TRUE(w);
        ASSERT_TRUE(w->pos && w->size);
        EXPECT_EQ(out[2], "[overlay] viewer 实际位置 (" + std::to_string(static_cast<int>(w->pos->x)) + "," +
                              std::to_string(static_cast<int>(w->pos->y)) + ") 尺寸 " +
                              std::to_string(static_cast<int>(w->size->width)) + "x" +
                              std::to_string(static_cast<int>(w->size->height)) + " 可见=true");
    } else {
        EXPECT_EQ(out[1], "[overlay] viewer ⚠ 拿不到显示器信息, 保持默认位置") << row.name;
        EXPECT_EQ(count_ops("set_outer_size 2560x1440 viewer") + count_ops("set_outer_size 1920x1080 viewer"), 0u);
    }
    auto* w = shell->find("viewer");
    EXPECT_TRUE(w->visible && w->always_on_top && w->options.transparent && !w->options.decorations && !w->options.resizable &&
                w->options.skip_taskbar && !w->options.visible);
    EXPECT_TRUE(topmost_of(*app)->kept_on_top_labels.lock()->contains("viewer"));
}

INSTANTIATE_TEST_SUITE_P(
    Monitors, MonitorChoice,
    ::testing::Values(
        MonitorRow{"pointer on the second monitor", platform::Point{2000, 700}, true, std::nullopt,
                   "[overlay] viewer 目标位置 (1920,0) 尺寸 2560x1440"},
        MonitorRow{"pointer at left plus width belongs to no monitor", platform::Point{4480, 10}, true, std::nullopt,
                   "[overlay] viewer 目标位置 (0,0) 尺寸 1920x1080"},
        MonitorRow{"pointer unreadable: main's monitor", std::nullopt, true, platform::Point{2100, 40},
                   "[overlay] viewer 目标位置 (1920,0) 尺寸 2560x1440"},
        MonitorRow{"no main either: the primary", std::nullopt, false, std::nullopt,
                   "[overlay] viewer 目标位置 (1920,0) 尺寸 2560x1440"},
        MonitorRow{"nothing known", std::nullopt, false, std::nullopt, std::nullopt}),
    [](const auto& info) { return std::to_string(info.index); });

TEST_F(Aux, AnOpenWindowIsLeftAsItIs) {
    ASSERT_TRUE(open_aux_window(*app, "viewer", "viewer-window.html"));
    auto ops = shell->ops_snapshot().size();
    testing::internal::CaptureStdout();
    ASSERT_TRUE(open_aux_window(*app, "viewer", "viewer-window.html"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(shell->ops_snapshot().size(), ops);
    shell->user_close("viewer");
    EXPECT_EQ(sent("viewer:closed").size(), 1u);
}

// ---- the blocking-error window

TEST_F(Aux, BlockingMessageRefusals) {
    EXPECT_EQ(call("l4_open", {{"payload", {{"id", "e1"}}}}, "l4"), error_reply("L4_CALLER_DENIED"));
    for (Json bad : {Json("e1"), Json{{"id", ""}}, Json{{"id", 5}}, Json::object()})
        EXPECT_EQ(call("l4_open", {{"payload", bad}}), error_reply("L4_ID_REQUIRED")) << bad.dump();
    EXPECT_EQ(creates("l4"), 0u);
    EXPECT_EQ(call("l4_close", {{"id", "e1"}}, "l4"), error_reply("L4_CALLER_DENIED"));
    EXPECT_EQ(call("l4_escape", {{"id", "e1"}}), error_reply("L4_CALLER_DENIED"));
    EXPECT_EQ(call("l4_escape", {{"id", ""}}, "l4"), error_reply("L4_CALLER_DENIED"));
    EXPECT_EQ(call("l4_close"), (Json{{"ok", true}, {"closed", true}, {"id", nullptr}}));
    EXPECT_EQ(call("l4_close", {{"id", "e9"}}), error_reply("L4_ID_MISMATCH"));
    EXPECT_EQ(call("overlay_ready", {{"label", "l4"}}), Json(nullptr));
}

TEST_F(Aux, AMessageIsShownReplacedInPlaceAndOnlyItsOwnCloseEndsIt) {
    platform::WindowOptions v;
    v.label = "viewer";
    shell->create_window(v);
    EXPECT_EQ(call("l4_open", {{"payload", {{"id", "e1"}, {"title", "配置坏了"}}}}), (Json{{"ok", true}}));
    auto* w = shell->find("l4");
    ASSERT_TRUE(w);
    EXPECT_EQ(w->options.start_script, "window.__L4_WINDOW_ID__=\"e1\";");
    EXPECT_EQ(w->url, app_page_url(kL4Page));
    EXPECT_EQ(count_ops("close viewer"), 1u) << "the viewer stayed open under a blocking message";
    std::string token = overlay().l4_window_token;
    EXPECT_EQ(token.size(), 36u);
    EXPECT_EQ(call("overlay_ready", {{"label", "l4"}}), (Json{{"id", "e1"}, {"title", "配置坏了"}}));

    EXPECT_EQ(call("l4_open", {{"payload", {{"id", "e2"}}}}), (Json{{"ok", true}}));
    EXPECT_EQ(creates("l4"), 1u);
    EXPECT_EQ(overlay().l4_window_token, token) << "a replaced message made a new window instance";
    EXPECT_EQ(call("l4_open", {{"payload", {{"id", "e2"}, {"backgroundOnly", true}, {"background", "data:,"}}}}),
              (Json{{"ok", true}}));
    EXPECT_EQ(call("l4_open", {{"payload", {{"id", "e1"}, {"backgroundOnly", true}}}}),
              (Json{{"ok", true}, {"ignored", true}}));
    auto data = sent("l4:data");
    ASSERT_EQ(data.size(), 3u);
    EXPECT_EQ(data[0].label, "l4");
    EXPECT_EQ(parse_json(data[2].payload)["background"], "data:,");
    EXPECT_EQ(call("overlay_ready", {{"label", "l4"}}), (Json{{"id", "e2"}})) << "a background replaced the stored message";

    EXPECT_FALSE(shell->user_close("l4")) << "Alt+F4 closed the blocking window";
    EXPECT_TRUE(shell->exists("l4"));
    EXPECT_EQ(call("l4_escape", {{"id", "e1"}}, "l4"), error_reply("L4_ID_MISMATCH"));
    EXPECT_TRUE(shell->exists("l4"));

    shell->close_destroys = true;
    EXPECT_EQ(call("l4_close", {{"id", "e2"}}), (Json{{"ok", true}, {"closed", true}, {"id", "e2"}}));
    EXPECT_FALSE(shell->exists("l4"));
    auto closed = sent("l4:closed");
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].label, "main");
    EXPECT_EQ(parse_json(closed[0].payload), (Json{{"id", "e2"}}));
    EXPECT_EQ(overlay().l4_payload, Json(nullptr));
    EXPECT_EQ(overlay().l4_window_token, "");
}

TEST_F(Aux, ATimedOutCloseThenANewMessageAndALateDestroyLeaveNothingUnclosable) {
    call("l4_open", {{"payload", {{"id", "e1"}}}});
    EXPECT_EQ(call("l4_close", {{"id", "e1"}}), error_reply("L4_CLOSE_TIMEOUT"));
    EXPECT_TRUE(overlay().l4_closing) << "a late close must still be let through";
    EXPECT_TRUE(aux->destroyed_signals.lock()->empty()) << "the one-shot listener outlived its time-out";

    EXPECT_EQ(call("l4_open", {{"payload", {{"id", "e2"}}}}), (Json{{"ok", true}}));
    EXPECT_FALSE(overlay().l4_closing);
    EXPECT_FALSE(shell->user_close("l4")) << "the new message's window could be closed by Alt+F4";

    shell->destroy("l4");  // the close of the timed-out request lands late
    auto closed = sent("l4:closed");
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(parse_json(closed[0].payload), (Json{{"id", "e2"}})) << "the main page was not told the window is gone";
    EXPECT_EQ(overlay().l4_payload, Json(nullptr));

    EXPECT_EQ(call("l4_open", {{"payload", {{"id", "e3"}}}}), (Json{{"ok", true}}));
    EXPECT_EQ(shell->find("l4")->options.start_script, "window.__L4_WINDOW_ID__=\"e3\";");
    shell->close_destroys = true;
    EXPECT_EQ(call("l4_close"), (Json{{"ok", true}, {"closed", true}, {"id", "e3"}}));
    EXPECT_FALSE(shell->exists("l4"));
}

TEST_F(Aux, ALateDestroyOfAReplacedInstanceChangesNothing) {
    call("l4_open", {{"payload", {{"id", "e1"}}}});
    app->state<OverlayState>()->data.lock()->l4_window_token = "another-instance";
    shell->destroy("l4");
    EXPECT_TRUE(sent("l4:closed").empty());
    EXPECT_EQ(overlay().l4_payload, (Json{{"id", "e1"}}));
}

TEST_F(Aux, AVanishedWindowsMessageIsClearedAndReported) {
    app->state<OverlayState>()->data.lock()->l4_payload = Json{{"id", "e1"}};
    EXPECT_EQ(call("l4_close", {{"id", "e1"}}), (Json{{"ok", true}, {"closed", true}, {"id", "e1"}}));
    EXPECT_EQ(parse_json(sent("l4:closed").at(0).payload), (Json{{"id", "e1"}}));
    EXPECT_EQ(overlay().l4_payload, Json(nullptr));
}

TEST_F(Aux, TheSetupWindowClosesFirstAndAFailedCreationKeepsThePayload) {
    platform::WindowOptions s;
    s.label = "setup";
    shell->create_window(s);
    shell->fail_create = true;
    testing::internal::CaptureStdout();
    Json r = call("l4_open", {{"payload", {{"id", "e1"}}}});
    auto out = lines_of(testing::internal::GetCapturedStdout());
    EXPECT_EQ(r, error_reply("窗口系统没有创建窗口"));
    EXPECT_EQ(out.back(), "[overlay] l4 创建失败: 窗口系统没有创建窗口");
    EXPECT_EQ(count_ops("destroyed setup"), 1u) << "a blocking message was shown over the setup window";
    EXPECT_EQ(call("overlay_ready", {{"label", "l4"}}), (Json{{"id", "e1"}}));
}

// ---- the tutorial window

TEST_F(Aux, TutorialOpensOnceTracksItsFocusAndSaysWhenItIsGone) {
    EXPECT_EQ(call("tutorial_open", {{"chapter", nullptr}}), (Json{{"ok", true}}));
    auto* w = shell->find("tutorial");
    ASSERT_TRUE(w);
    EXPECT_EQ(w->options.start_script, "window.__K4_TUTORIAL_START__=\"\";");
    EXPECT_EQ(call("tutorial_open", {{"chapter", "3"}}), (Json{{"ok", true}, {"already", true}}));
    EXPECT_EQ(creates("tutorial"), 1u);
    EXPECT_EQ(shell->ops_snapshot().back(), "focus tutorial");
    EXPECT_EQ(w->options.start_script, "window.__K4_TUTORIAL_START__=\"\";") << "the running tutorial switched chapters";

    shell->focus_event("tutorial", true);
    EXPECT_TRUE(tutorial_focused(*app));
    shell->focus_event("tutorial", false);
    EXPECT_FALSE(tutorial_focused(*app));
    shell->focus_event("tutorial", true);

    shell->close_destroys = true;
    testing::internal::CaptureStdout();
    EXPECT_EQ(call("tutorial_close", {{"reason", "看完了"}}), (Json{{"ok", true}}));
    EXPECT_EQ(call("tutorial_close"), (Json{{"ok", true}}));
    EXPECT_EQ(lines_of(testing::internal::GetCapturedStdout()),
              (std::vector<std::string>{"[tutorial] 关闭（看完了）", "[tutorial] 关闭（）"}));
    EXPECT_FALSE(shell->exists("tutorial"));
    EXPECT_FALSE(tutorial_focused(*app)) << "shortcuts would still go to a closed tutorial";
    auto closed = sent("tutorial:closed");
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].label, "main");
    EXPECT_EQ(closed[0].payload, "{}");

    EXPECT_EQ(call("tutorial_open", {{"chapter", "3"}}), (Json{{"ok", true}}));
    EXPECT_EQ(shell->find("tutorial")->options.start_script, "window.__K4_TUTORIAL_START__=\"3\";");
}

// What a child page's own shell calls reach: a platform command through the channel as the
// page would post it, its rejection value or null once it ran.
class PageChannelReply final : public platform::Responder {
public:
    void respond(platform::ChannelResponse r) override { got = std::move(r); }
    std::optional<platform::ChannelResponse> got;
};

TEST_F(Aux, ChildPagesCannotForgeEventsIntoMainButTheirClosingNoticesStillArrive) {
    call("tutorial_open");
    ASSERT_TRUE(open_aux_window(*app, "viewer", "viewer-window.html"));
    platform::WindowOptions s;
    s.label = "setup";
    shell->create_window(s);
    auto platform = [&](const std::string& label, const std::string& path, const Json& args) {
        platform::ChannelRequest c;
        c.label = label;
        c.url = "lumivander://localhost/" + label + ".html";
        c.method = "POST";
        c.path = "__k4/" + path;
        c.headers["content-type"] = "application/json";
        c.body = args.dump();
        auto reply = std::make_shared<PageChannelReply>();
        handle_channel_request(*app, std::move(c), reply);
        loop->drain();
        return reply->got ? parse_json(reply->got->body) : Json("(no reply)");
    };
    const Json forged = {{"target", "main"},
                         {"event", "link:result"},
                         {"payload", {{"requestId", "forged-by-tutorial"}, {"success", true}}}};
    EXPECT_EQ(platform("tutorial", "event/emit_to", forged), Json("TUTORIAL_CALLER_DENIED"));
    EXPECT_EQ(platform("tutorial", "event/emit", forged), Json("TUTORIAL_CALLER_DENIED"));
    EXPECT_EQ(platform("setup", "event/emit_to", forged), Json("SETUP_CALLER_DENIED"));
    EXPECT_EQ(platform("viewer", "event/emit_to", forged), Json("EVENT_CALLER_DENIED"));
    EXPECT_TRUE(sent("link:result").empty()) << "the main window received a Photoshop result no plug-in sent";

    // Each child closing itself the way its page does is still heard by the main window.
    shell->close_destroys = true;
    EXPECT_EQ(platform("tutorial", "window/close", Json::object()), Json(true));
    EXPECT_EQ(platform("viewer", "window/close", Json::object()), Json(true));
    EXPECT_EQ(platform("setup", "window/close", Json::object()), Json(true));
    ASSERT_EQ(sent("tutorial:closed").size(), 1u);
    EXPECT_EQ(sent("tutorial:closed")[0].label, "main");
    ASSERT_EQ(sent("viewer:closed").size(), 1u);
    EXPECT_EQ(sent("viewer:closed")[0].label, "main");
    EXPECT_FALSE(shell->exists("setup"));
}

TEST_F(Aux, TheTrayClosesTheTutorialToo) {
    call("tutorial_open");
    shell->close_destroys = true;
    on_tray_menu_event(*app, "tutorial_close");
    EXPECT_FALSE(shell->exists("tutorial"));
    EXPECT_EQ(sent("tutorial:closed").size(), 1u);
}

TEST_F(Aux, OverlayReadyAnswersEachChildItsOwnPayload) {
    EXPECT_EQ(call("overlay_ready", {{"label", "viewer"}}), Json(nullptr));
    {
        auto d = app->state<OverlayState>()->data.lock();
        d->viewer_payload = Json{{"seq", 1}};
        d->editor_payload = Json{{"preset", "p"}};
        d->l4_payload = Json{{"id", "e1"}};
    }
    EXPECT_EQ(call("overlay_ready", {{"label", "viewer"}}), (Json{{"seq", 1}}));
    EXPECT_EQ(call("overlay_ready", {{"label", "editor"}}), (Json{{"preset", "p"}}));
    EXPECT_EQ(call("overlay_ready", {{"label", "l4"}}), (Json{{"id", "e1"}}));
    EXPECT_EQ(call("overlay_ready", {{"label", "anything"}}), (Json{{"id", "e1"}}));
    EXPECT_EQ(call("overlay_ready", {{"label", "l4"}}), (Json{{"id", "e1"}})) << "reading cleared the payload";
}

}  // namespace
}  // namespace k4
