// The snip session on the recording shell and a synthetic screen: the box's way to screen
// pixels, which overlay may finish, and the session from start to "snip:done".
#include <set>

#include "capture_fixture.h"

namespace k4 {
namespace {

using test::CaptureFixture;

// ---- the box in screen pixels

struct MapRow {
    const char* name;
    SnipMonitor monitor;
    double x, y, w, h;
    SnipRect expected;
};

TEST(SnipMap, BoxToScreenPixels) {
    const SnipMonitor left150{1.5, -1920, 0, 1920, 1080};
    const SnipMonitor plain{1.0, 0, 0, 1920, 1080};
    const double nan = std::nan("");
    const MapRow rows[] = {
        {"scaled monitor left of the origin", left150, 10, 20, 100, 50, {-1905, 30, 150, 75}},
        {"negative offsets count as 0", plain, -40, -3, 100, 50, {0, 0, 100, 50}},
        {"a width past the monitor is cut to it", plain, 0, 0, 5000, 50, {0, 0, 1920, 50}},
        {"near the right edge the box stays on its monitor", plain, 1900, 0, 100, 50, {1900, 0, 20, 50}},
        {"an offset past the monitor keeps one pixel", plain, 4000, 2000, 10, 10, {1919, 1079, 1, 1}},
        {"zero or negative sizes become 1", plain, 10, 10, 0, -5, {10, 10, 1, 1}},
        {"half pixels round away from zero", SnipMonitor{1.25, 0, 0, 1920, 1080}, 2, 2, 10, 10, {3, 3, 13, 13}},
        {"NaN is 0", plain, nan, 5, nan, 10, {0, 5, 1, 10}},
        {"huge values saturate", plain, 1e300, 0, 1e300, 1e300, {1919, 0, 1, 1080}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        SnipRect got = snip_map_box(row.monitor, row.x, row.y, row.w, row.h);
        EXPECT_EQ(got, row.expected) << got.x << "," << got.y << " " << got.width << "x" << got.height;
    }
}

TEST(SnipMap, CallerLabels) {
    const std::pair<const char*, std::optional<std::size_t>> rows[] = {
        {"snip-0", 0},   {"snip-5", 5},   {"snip-+1", 1},        {"snip-12", 12},  {"snip-", std::nullopt},
        {"snip-a", std::nullopt},         {"snip--1", std::nullopt}, {"snip-+", std::nullopt},
        {"snip-1a", std::nullopt},        {"main", std::nullopt},    {"snip-99999999999999999999999", std::nullopt},
        {"Snip-1", std::nullopt},
    };
    for (auto& [label, expected] : rows) EXPECT_EQ(snip_caller_index(label), expected) << label;
}

TEST(SnipMap, StartScriptIsCompactJson) {
    EXPECT_EQ(snip_start_script(2, 1), "window.__SNIP__={\"count\":2,\"index\":1};");
}

// ---- sessions

const platform::MonitorInfo kLeft{std::string("LEFT"), -1920, 0, 1920, 1080, 1.5, -1920, 0, 1920, 1040};
const platform::MonitorInfo kRight{std::string("RIGHT"), 0, 0, 2560, 1440, 1.0, 0, 0, 2560, 1400};

class Snip : public CaptureFixture {
protected:
    Snip() { set_monitors({kLeft, kRight}); }
    std::vector<std::string> focused() {
        std::vector<std::string> out;
        for (auto& op : shell->ops_snapshot())
            if (op.starts_with("focus snip-")) out.push_back(op.substr(6));
        return out;
    }
};

TEST_F(Snip, BoxOnAScaledMonitorArrivesAsExactlyThatRegion) {
    shell->cursor = platform::Point{100, 100};
    EXPECT_EQ(call("snip_start"), (Json{{"ok", true}, {"monitors", 2}}));
    EXPECT_EQ(shell->is_visible("main"), false);
    ASSERT_EQ(overlays(), (std::vector<std::string>{"snip-0", "snip-1"}));
    auto* w0 = shell->find("snip-0");
    EXPECT_EQ(w0->options.start_script, "window.__SNIP__={\"count\":2,\"index\":0};");
    EXPECT_TRUE(w0->options.transparent);
    EXPECT_EQ(w0->url, "lumivander://localhost/capture/snip-window.html");
    EXPECT_EQ(w0->pos->x, -1920);
    EXPECT_EQ(w0->size->width, 1920);
    EXPECT_EQ(focused(), (std::vector<std::string>{"snip-1"}));
    EXPECT_TRUE(events("snip:done").empty());

    EXPECT_EQ(call("snip_finish", {{"x", 10}, {"y", 20}, {"w", 100}, {"h", 50}}, "snip-0"), (Json{{"ok", true}}));
    // Only the box is read, never the whole screen.
    EXPECT_EQ(screen->reads_snapshot(), (std::vector<platform::ScreenRect>{{-1905, 30, 150, 75}}));
    auto done = events("snip:done");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0]["ok"], true);
    EXPECT_EQ(done[0]["mime"], "image/png");
    EXPECT_EQ(done[0]["width"], 150);
    EXPECT_EQ(done[0]["height"], 75);
    auto png = test::decode_png(test::decode_base64(done[0]["imageBase64"].get<std::string>()));
    ASSERT_EQ(png.width, 150u);
    ASSERT_EQ(png.height, 75u);
    EXPECT_TRUE(png.rgb_without_alpha);
    for (auto [c, r] : {std::pair{0, 0}, {149, 0}, {0, 74}, {149, 74}, {77, 33}}) {
        auto want = platform::FakeScreenCapture::pattern(-1905 + c, 30 + r);
        const char* got = png.rgb.data() + (r * 150 + c) * 3;
        EXPECT_EQ(std::uint8_t(got[0]), want[0]);
        EXPECT_EQ(std::uint8_t(got[1]), want[1]);
        EXPECT_EQ(std::uint8_t(got[2]), want[2]);
    }
    EXPECT_TRUE(overlays().empty());
    EXPECT_EQ(shell->is_visible("main"), true);
}

// The compositor may still show an overlay the shell has hidden (no X request tells when it has
// painted without it), so the read itself leaves the overlays out; a window the glass leaves
// out stays left out after the snip.
TEST_F(Snip, TheReadLeavesEveryOverlayOutAndOnlyForThatRead) {
    for (bool glass_hides_main : {false, true}) {
        SCOPED_TRACE(glass_hides_main ? "main left out by the glass" : "nothing else left out");
        if (glass_hides_main) {
            ASSERT_EQ(call("capture_glass_set_hidden", {{"on", true}})["hidden"], true);
        }
        const std::set<std::uint64_t> before = screen->excluded;
        ASSERT_EQ(call("snip_start")["ok"], true);
        std::set<std::uint64_t> want = before;
        for (const char* l : {"snip-0", "snip-1"}) want.insert(*shell->native_id(l));
        std::vector<std::set<std::uint64_t>> at_read;
        screen->paint = [&](int x, int y) {
            if (at_read.empty()) at_read.push_back(screen->excluded);
            return platform::FakeScreenCapture::pattern(x, y);
        };
        EXPECT_EQ(call("snip_finish", {{"x", 10}, {"y", 10}, {"w", 40}, {"h", 40}}, "snip-1"), (Json{{"ok", true}}));
        ASSERT_EQ(at_read.size(), 1u);
        EXPECT_EQ(at_read[0], want) << "the picture may hold the overlays";
        EXPECT_EQ(screen->excluded, before) << "later reads still leave windows out";
        screen->paint = platform::FakeScreenCapture::pattern;
    }
}

TEST_F(Snip, SevenMonitorsOpenSixOverlays) {
    std::vector<platform::MonitorInfo> seven;
    for (int i = 0; i < 7; ++i) seven.push_back({"M" + std::to_string(i), i * 1000, 0, 1000, 800, 1.0, i * 1000, 0, 1000, 800});
    set_monitors(seven);
    EXPECT_EQ(call("snip_start"), (Json{{"ok", true}, {"monitors", 6}}));
    EXPECT_EQ(overlays().size(), 6u);
    EXPECT_FALSE(shell->exists("snip-6"));
}

TEST_F(Snip, FocusGoesToTheMonitorUnderTheCursor) {
    struct Row {
        const char* name;
        std::optional<platform::Point> cursor;
        std::vector<std::string> expected;
    };
    const Row rows[] = {
        {"on the left monitor", platform::Point{-5, 1079}, {"snip-0"}},
        {"on the right monitor", platform::Point{0, 0}, {"snip-1"}},
        {"cursor unknown: the first", std::nullopt, {"snip-0"}},
        {"between monitors: none", platform::Point{100, 1500}, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        shell->ops.clear();
        shell->cursor = row.cursor;
        ASSERT_EQ(call("snip_start")["ok"], true);
        EXPECT_EQ(focused(), row.expected);
        EXPECT_EQ(call("snip_cancel", Json::object(), "snip-0"), (Json{{"ok", true}}));
    }
}

TEST_F(Snip, TooSmallKeepsTheSessionAndSendsNothing) {
    ASSERT_EQ(call("snip_start")["ok"], true);
    // 7 physical pixels high on the monitor of scale 1.
    EXPECT_EQ(call("snip_finish", {{"x", 10}, {"y", 10}, {"w", 100}, {"h", 7}}, "snip-1"),
              (Json{{"ok", false}, {"error", "SNIP_TOO_SMALL"}}));
    EXPECT_EQ(overlays().size(), 2u);
    EXPECT_TRUE(events("snip:done").empty());
    EXPECT_TRUE(screen->reads_snapshot().empty());
    // The user draws again on the same session.
    EXPECT_EQ(call("snip_finish", {{"x", 10}, {"y", 10}, {"w", 8}, {"h", 8}}, "snip-+1"), (Json{{"ok", true}}));
    EXPECT_EQ(screen->reads_snapshot(), (std::vector<platform::ScreenRect>{{10, 10, 8, 8}}));
}

TEST_F(Snip, CallersOfEachCommand) {
    const Json box{{"x", 0}, {"y", 0}, {"w", 50}, {"h", 50}};
    const Json denied{{"ok", false}, {"error", "SNIP_CALLER_DENIED"}};
    EXPECT_EQ(call("snip_start", Json::object(), "snip-0"), denied);
    EXPECT_EQ(call("snip_start", Json::object(), "viewer"), denied);
    ASSERT_EQ(call("snip_start")["ok"], true);
    for (const char* label : {"snip-", "snip-a", "snip--1", "main"}) EXPECT_EQ(call("snip_finish", box, label), denied) << label;
    EXPECT_EQ(call("snip_cancel", Json::object(), "main"), denied);
    EXPECT_EQ(call("snip_cancel", Json::object(), "snip"), denied);
    EXPECT_TRUE(events("snip:done").empty());
    // A missing argument is refused before anything runs.
    EXPECT_TRUE(call("snip_finish", {{"x", 0}, {"y", 0}, {"w", 50}}, "snip-0").contains("rejected"));
    EXPECT_EQ(overlays().size(), 2u);
}

TEST_F(Snip, BusyThenStaleSession) {
    ASSERT_EQ(call("snip_start")["ok"], true);
    EXPECT_EQ(call("snip_start"), (Json{{"ok", false}, {"error", "SNIP_BUSY"}}));
    // The overlays vanish without the shell telling anyone: the session is left stale.
    shell->on_event = nullptr;
    shell->destroy("snip-0");
    shell->destroy("snip-1");
    shell->on_event = [this](const std::string& label, platform::WindowEvent e) { on_window_event(*app, label, e); };
    testing::internal::CaptureStdout();
    EXPECT_EQ(call("snip_start"), (Json{{"ok", true}, {"monitors", 2}}));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[截图] 上次的截图会话没收干净（窗口已经不在了），清掉后重新开始"), std::string::npos) << out;
    // Shown for the stale session, hidden again for the new one.
    auto ops = shell->ops_snapshot();
    EXPECT_NE(std::find(ops.begin(), ops.end(), "show main"), ops.end());
    EXPECT_EQ(shell->is_visible("main"), false);
    EXPECT_EQ(overlays().size(), 2u);
}

TEST_F(Snip, LastOverlayClosedByOtherMeansEndsAsACancel) {
    ASSERT_EQ(call("snip_start")["ok"], true);
    shell->destroy("snip-0");
    EXPECT_TRUE(events("snip:done").empty());
    shell->destroy("snip-1");
    EXPECT_EQ(events("snip:done"), (std::vector<Json>{Json{{"cancelled", true}}}));
    EXPECT_EQ(shell->is_visible("main"), true);
    EXPECT_EQ(call("snip_start")["ok"], true);
}

TEST_F(Snip, CancelShowsMainOnlyWhenItWasVisible) {
    struct Row {
        const char* name;
        bool start_first;
        bool main_visible;
        bool main_after;
    };
    const Row rows[] = {
        {"visible main comes back", true, true, true},
        {"a main hidden before stays hidden", true, false, false},
        {"no session at all shows it", false, false, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        shell->sent.clear();
        row.main_visible ? shell->show("main") : shell->hide("main");
        if (row.start_first) { ASSERT_EQ(call("snip_start")["ok"], true); }
        EXPECT_EQ(call("snip_cancel", Json::object(), "snip-"), (Json{{"ok", true}}));
        EXPECT_EQ(events("snip:done"), (std::vector<Json>{Json{{"cancelled", true}}}));
        EXPECT_EQ(shell->is_visible("main"), row.main_after);
        EXPECT_TRUE(overlays().empty());
    }
}

TEST_F(Snip, AWindowThatCannotBeBuiltEndsTheSession) {
    shell->refuse_create = [](const platform::WindowOptions& o) { return o.label == "snip-1"; };
    const Json failed{{"ok", false}, {"error", "SNIP_WINDOW_FAILED"}};
    EXPECT_EQ(call("snip_start"), failed);
    EXPECT_EQ(events("snip:done"), (std::vector<Json>{failed}));
    EXPECT_TRUE(overlays().empty());
    EXPECT_EQ(shell->is_visible("main"), true);
    shell->refuse_create = nullptr;
    EXPECT_EQ(call("snip_start")["ok"], true);
}

TEST_F(Snip, FailuresAfterTheBoxTravelInTheEvent) {
    struct Row {
        const char* name;
        std::function<void(Snip&)> arrange;
        const char* label;
        Json reply;
        Json event;
    };
    const Row rows[] = {
        {"no session", [](Snip&) {}, "snip-0", Json{{"ok", false}, {"error", "SNIP_NO_SESSION"}},
         Json{{"ok", false}, {"error", "SNIP_NO_SESSION"}}},
        {"index beyond the session", [](Snip& t) { ASSERT_EQ(t.call("snip_start")["ok"], true); }, "snip-2",
         Json{{"ok", false}, {"error", "SNIP_NO_SESSION"}}, Json{{"ok", false}, {"error", "SNIP_NO_SESSION"}}},
        {"the screen refuses the read",
         [](Snip& t) {
             t.screen->fail_reads = true;
             ASSERT_EQ(t.call("snip_start")["ok"], true);
         },
         "snip-1", Json{{"ok", false}}, Json{{"ok", false}, {"error", "SNIP_CAPTURE_FAILED: BitBlt/GetDIBits"}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        shell->sent.clear();
        row.arrange(*this);
        EXPECT_EQ(call("snip_finish", {{"x", 0}, {"y", 0}, {"w", 50}, {"h", 50}}, row.label), row.reply);
        EXPECT_EQ(events("snip:done"), (std::vector<Json>{row.event}));
        EXPECT_TRUE(overlays().empty());
        EXPECT_EQ(shell->is_visible("main"), true);
        screen->fail_reads = false;
    }
}

TEST(SnipGrab, WithoutAScreenConnection) {
    EXPECT_EQ(capture_rect_png(nullptr, {0, 0, 10, 10}).error(), "SNIP_CAPTURE_FAILED: GetDC");
}

}  // namespace
}  // namespace k4
