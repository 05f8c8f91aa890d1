// Click-through of the main window and the input guard that decides it while the page is
// frozen, on the recording shell with a scripted pointer and a fake clock.
#include "window_fixture.h"
#include "shell/ignore_state.h"
#include "shell/input_guard.h"

namespace k4 {
namespace {

using test::lines_of;

class ClickThrough : public test::WindowFixture {
protected:
    void start_up() { app->run_setup_hooks(SetupSlot::MainInput); }
};

TEST_F(ClickThrough, StartUpTakesTheMouseAndARepeatedValueCostsNothing) {
    testing::internal::CaptureStdout();
    start_up();
    Json first = call("ignore_set", {{"value", false}});
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(lines_of(out), std::vector<std::string>{"[穿透] 启动 -> 接管"});
    EXPECT_EQ(first, (Json{{"ok", true}, {"ignored", false}, {"changed", false}}))
        << "the first take-over request after start must find it already applied";
    EXPECT_EQ(count_ops("set_ignore_cursor_events false main"), 1u);
    auto resets = sent("free-mode:mouse-reset");
    ASSERT_EQ(resets.size(), 1u);
    EXPECT_EQ(parse_json(resets[0].payload), (Json{{"ignored", false}, {"why", "启动"}}));

    testing::internal::CaptureStdout();
    EXPECT_EQ(call("ignore_set", {{"value", true}}), (Json{{"ok", true}, {"ignored", true}, {"changed", true}}));
    EXPECT_EQ(call("ignore_set", {{"value", true}}), (Json{{"ok", true}, {"ignored", true}, {"changed", false}}));
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(lines_of(out), std::vector<std::string>{"[穿透] 界面请求 -> 穿透"});
    EXPECT_EQ(count_ops("set_ignore_cursor_events true main"), 1u) << "a repeated value reached the window";
    EXPECT_EQ(sent("free-mode:mouse-reset").size(), 1u) << "the page's own request was announced back to it";
    EXPECT_EQ(call("ignore_state_get"), (Json{{"ok", true}, {"ignored", true}, {"known", true}}));
}

TEST_F(ClickThrough, AResetAlwaysReachesTheWindowAndThePage) {
    start_up();
    reset_ignore_state(*app, "进幕布全屏", false);
    reset_ignore_state(*app, "进幕布全屏", false);
    EXPECT_EQ(count_ops("set_ignore_cursor_events false main"), 3u);
    auto resets = sent("free-mode:mouse-reset");
    ASSERT_EQ(resets.size(), 3u);
    EXPECT_EQ(parse_json(resets[2].payload), (Json{{"ignored", false}, {"why", "进幕布全屏"}}));
}

TEST_F(ClickThrough, WithoutTheMainWindowTheRecordStaysAndTheNextRequestGetsThrough) {
    start_up();
    call("ignore_set", {{"value", true}});
    shell->destroy("main");
    EXPECT_EQ(call("ignore_set", {{"value", false}}),
              (Json{{"ok", false}, {"ignored", true}, {"changed", false}, {"error", "主窗口不存在"}}));
    reset_ignore_state(*app, "设置窗口退出", false);
    EXPECT_EQ(call("ignore_state_get"), (Json{{"ok", true}, {"ignored", false}, {"known", false}}))
        << "a reset whose window call failed must leave nothing recorded";

    platform::WindowOptions o;
    o.label = "main";
    shell->create_window(o);
    EXPECT_EQ(call("ignore_set", {{"value", true}})["changed"], true);
    EXPECT_EQ(call("ignore_set", {{"value", false}})["changed"], true);
}

TEST_F(ClickThrough, AMissingOrWrongValueIsRefusedBeforeItCounts) {
    std::uint64_t before = ignore_request_count().load();
    EXPECT_TRUE(call("ignore_set", Json::object()).contains("rejected"));
    EXPECT_TRUE(call("ignore_set", {{"value", "true"}}).contains("rejected"));
    EXPECT_EQ(ignore_request_count().load(), before);
    call("ignore_set", {{"value", true}});
    EXPECT_EQ(ignore_request_count().load(), before + 1);
}

// ---- input guard

using Decision = InputGuard::Decision;

class Guard : public ClickThrough {
protected:
    Guard() {
        start_up();
        guard = std::make_unique<InputGuard>(*app, 0x400001, std::make_unique<platform::FakeDesktopWindows>(desktop),
                                             [this] { return now; });
    }
    void beat(const Json& payload) {
        auto b = app->service<InputBeat>();
        auto rec = b->record.lock();
        if (!*rec) rec->emplace();
        store_input_beat(**rec, payload, now);
    }
    std::optional<bool> recorded() { return *app->state<IgnoreState>()->ignored.lock(); }

    std::uint64_t now = 1'700'000'000'000;
    std::unique_ptr<InputGuard> guard;
};

struct BeatRow {
    const char* name;
    Json payload;
    std::pair<int, int> pointer;  // physical pixels from the client origin
    double zoom;
    std::uint64_t silent_ms;
    Decision expected;
};

class GuardTable : public Guard, public ::testing::WithParamInterface<BeatRow> {};

Json rects(int n, int hit_index) {
    Json list = Json::array();
    for (int i = 0; i < n; ++i) {
        double x = i == hit_index ? 90 : 1000 + i;
        list.push_back({x, x, x + 20, x + 20});
    }
    return list;
}

TEST_P(GuardTable, DecidesFromThePointerAgainstTheLastRects) {
    const BeatRow& row = GetParam();
    shell->zoom = row.zoom;
    desktop->set_pointer(row.pointer);
    beat(row.payload);
    now += row.silent_ms;
    guard->tick();
    EXPECT_EQ(guard->decision(), row.expected) << row.name;
    if (row.expected == Decision::None) EXPECT_EQ(recorded(), std::optional<bool>(false)) << row.name;
    else EXPECT_EQ(recorded(), std::optional<bool>(row.expected == Decision::ClickThrough)) << row.name;
}

INSTANTIATE_TEST_SUITE_P(
    Beats, GuardTable,
    ::testing::Values(
        BeatRow{"no shape ever", Json{{"dpr", 1}}, {100, 100}, 1, 5000, Decision::None},
        BeatRow{"all", Json{{"shape", {{"all", true}}}}, {100, 100}, 1, 5000, Decision::None},
        BeatRow{"hidden", Json{{"hidden", true}, {"shape", {{"rects", rects(1, 0)}}}}, {100, 100}, 1, 5000, Decision::None},
        BeatRow{"1,200 ms is still alive", Json{{"shape", {{"rects", rects(1, 0)}}}}, {100, 100}, 1, 1200, Decision::None},
        BeatRow{"1,201 ms is frozen", Json{{"shape", {{"rects", rects(1, 0)}}}}, {100, 100}, 1, 1201, Decision::TakeOver},
        BeatRow{"ten minutes is stale", Json{{"shape", {{"rects", rects(1, 0)}}}}, {100, 100}, 1, 600'000, Decision::None},
        BeatRow{"outside every rect", Json{{"shape", {{"rects", rects(3, -1)}}}}, {100, 100}, 1, 2000, Decision::ClickThrough},
        BeatRow{"malformed rects are skipped",
                Json{{"shape", {{"rects", Json::array({Json::array({1, 2, 3}), Json::array({"90", 90, 110, 110})})}}}},
                {100, 100}, 1, 2000, Decision::ClickThrough},
        BeatRow{"no rects key: the whole window passes", Json{{"shape", Json::object()}}, {100, 100}, 1, 2000,
                Decision::ClickThrough},
        BeatRow{"the 256th rect counts", Json{{"shape", {{"rects", rects(300, 255)}}}}, {100, 100}, 1, 2000, Decision::TakeOver},
        BeatRow{"the 257th rect is dropped", Json{{"shape", {{"rects", rects(300, 256)}}}}, {100, 100}, 1, 2000,
                Decision::ClickThrough},
        BeatRow{"dpr 2 halves the pointer", Json{{"dpr", 2}, {"shape", {{"rects", rects(1, 0)}}}}, {200, 200}, 1, 2000,
                Decision::TakeOver},
        BeatRow{"dpr 10 is out of range", Json{{"dpr", 10}, {"shape", {{"rects", rects(1, 0)}}}}, {100, 100}, 1, 2000,
                Decision::TakeOver},
        BeatRow{"dpr 0.1 is out of range", Json{{"dpr", 0.1}, {"shape", {{"rects", rects(1, 0)}}}}, {100, 100}, 1, 2000,
                Decision::TakeOver},
        BeatRow{"the view's zoom divides too", Json{{"dpr", 1}, {"shape", {{"rects", rects(1, 0)}}}}, {165, 165}, 1.5, 2000,
                Decision::TakeOver},
        BeatRow{"the edge is inside", Json{{"shape", {{"rects", rects(1, 0)}}}}, {110, 110}, 1, 2000, Decision::TakeOver},
        BeatRow{"not an object still beats", Json("x"), {100, 100}, 1, 2000, Decision::None}),
    [](const auto& info) {
        std::string n;
        for (char c : std::string(info.param.name)) n += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return n;
    });

TEST_F(Guard, AnEpisodeWritesItsRecordsAndGivesTheMouseBack) {
    beat({{"dpr", 1}, {"shape", {{"rects", rects(1, 0)}}}});
    desktop->set_pointer(std::pair{500, 500});
    now += 1500;
    testing::internal::CaptureStdout();
    guard->tick();
    desktop->set_pointer(std::pair{100, 100});  // the pointer crosses onto a card while frozen
    now += 100;
    guard->tick();
    now += 100;
    guard->tick();  // same decision: nothing new
    beat(Json::object());  // the page is back
    now += 100;
    guard->tick();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(lines_of(out), (std::vector<std::string>{"[穿透] 界面卡住·外壳代判 ⇒ 让给 PS -> 穿透",
                                                       "[穿透] 界面卡住·外壳代判 ⇒ 留给画匣 -> 接管"}))
        << "recovery on take-over must not touch the window again";
    auto perf = perf_records();
    ASSERT_EQ(perf.size(), 3u);
    EXPECT_EQ(perf[0], (Json{{"type", "input-takeover"}, {"at", now - 300}, {"ignore", true}, {"uiSilentMs", 1500}}));
    EXPECT_EQ(perf[1], (Json{{"type", "input-takeover"}, {"at", now - 200}, {"ignore", false}, {"uiSilentMs", 1600}}));
    EXPECT_EQ(perf[2], (Json{{"type", "input-takeover-end"}, {"at", now}, {"heldMs", 300}}));
    EXPECT_EQ(guard->decision(), Decision::None);
}

TEST_F(Guard, ThePageSpeakingMidEpisodeKeepsItsOwnState) {
    beat({{"shape", {{"rects", rects(1, 0)}}}});
    desktop->set_pointer(std::pair{500, 500});
    now += 1500;
    guard->tick();
    EXPECT_EQ(recorded(), std::optional<bool>(true));
    call("ignore_set", {{"value", true}});  // the page wakes up and asks for click-through itself
    beat(Json::object());
    now += 100;
    testing::internal::CaptureStdout();
    guard->tick();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "the guard overrode the page's own request";
    EXPECT_EQ(recorded(), std::optional<bool>(true));
    EXPECT_EQ(perf_records().back()["type"], "input-takeover-end");
}

TEST_F(Guard, AStandingMainThreadIsNotAFrozenPage) {
    // The page's reports come in through the main thread: while it stands still they wait
    // there, and the last one stored says nothing about the page.
    std::uint64_t heartbeat = now;
    guard = std::make_unique<InputGuard>(*app, 0x400001, std::make_unique<platform::FakeDesktopWindows>(desktop),
                                         [this] { return now; }, [&heartbeat] { return heartbeat; });
    beat({{"shape", {{"rects", rects(1, -1)}}}});
    desktop->set_pointer(std::pair{100, 100});  // resting on a card the stored shape does not know yet
    testing::internal::CaptureStdout();
    for (int i = 0; i < 15; ++i) {  // 1.5 s of a main thread that runs nothing
        now += 100;
        guard->tick();
    }
    EXPECT_EQ(guard->decision(), Decision::None) << "a report held up by the main thread was taken for a frozen page";
    // The thread runs again; the page's report is still on its way to the store.
    heartbeat = now += 100;
    guard->tick();
    EXPECT_EQ(guard->decision(), Decision::None) << "the card under the pointer went click-through as the thread came back";
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(recorded(), std::optional<bool>(false));
    EXPECT_TRUE(perf_records().empty());

    // A page still silent 1.2 s after the thread came back is frozen, and the guard decides.
    for (int i = 0; i < 11; ++i) {
        heartbeat = now += 100;
        guard->tick();
    }
    EXPECT_EQ(guard->decision(), Decision::None) << "1,200 ms of silence is still alive";
    heartbeat = now += 1;
    guard->tick();
    EXPECT_EQ(guard->decision(), Decision::ClickThrough);
    EXPECT_EQ(recorded(), std::optional<bool>(true));
}

TEST_F(Guard, AnUnreadablePointerDecidesNothing) {
    beat({{"shape", {{"rects", rects(1, 0)}}}});
    desktop->set_pointer(std::nullopt);
    now += 5000;
    guard->tick();
    EXPECT_EQ(guard->decision(), Decision::None);
    EXPECT_TRUE(perf_records().empty());
}

TEST_F(Guard, ADropZoneTakesTheMouseOnlyFromClickThrough) {
    beat({{"drop", Json::array({Json::array({0, 0, 50, 50})})}});
    desktop->set_pointer(std::pair{10, 10});
    guard->tick();  // take-over already: nothing
    EXPECT_TRUE(perf_records().empty());
    call("ignore_set", {{"value", true}});
    testing::internal::CaptureStdout();
    guard->tick();
    EXPECT_EQ(lines_of(testing::internal::GetCapturedStdout()),
              std::vector<std::string>{"[穿透] 光标进了拖放区 ⇒ 接管（拖文件进来） -> 接管"});
    EXPECT_EQ(recorded(), std::optional<bool>(false));
    auto perf = perf_records();
    ASSERT_EQ(perf.size(), 1u);
    EXPECT_EQ(perf[0], (Json{{"type", "input-drop-zone"}, {"at", now}}));
}

TEST_F(Guard, TheBeatCommandIsTheMainWindowsOnly) {
    EXPECT_EQ(call("ui_input_beat", {{"payload", {{"shape", {{"all", true}}}}}}, "l4"), error_reply("INPUT_GUARD_CALLER_DENIED"));
    EXPECT_FALSE(*app->service<InputBeat>()->record.lock()) << "a refused beat was stored";
    EXPECT_EQ(call("ui_input_beat", {{"payload", {{"dpr", 2}, {"shape", {{"rects", rects(2, 0)}}}}}}), (Json{{"ok", true}}));
    EXPECT_EQ(call("ui_input_beat", {{"payload", {{"dpr", "3"}, {"shape", 5}}}}), (Json{{"ok", true}}));
    auto rec = *app->service<InputBeat>()->record.lock();
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->dpr, 2) << "a non-number dpr replaced the stored one";
    EXPECT_EQ(rec->rects.size(), 2u) << "a shape that is not an object replaced the stored one";
    EXPECT_TRUE(rec->has_shape);
    EXPECT_GT(rec->at_ms, 0u);
}

}  // namespace
}  // namespace k4
