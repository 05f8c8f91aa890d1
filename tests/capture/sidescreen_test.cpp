// The monitor lists on the recording shell and a scripted desktop: the record of one monitor,
// the marks for the primary, the main window's and Photoshop's monitor, and the work areas in
// the main page's coordinates. Side-screen mode on the same shell: every refusal of an enter
// with nothing changed, the leave, the focus policy and the watcher threads.
#include "capture/sidescreen_state.h"
#include "capture_fixture.h"
#include "platform/edid.h"
#include "shell/free_mode.h"
#include "shell/ignore_state.h"

namespace k4 {
namespace {

using test::CaptureFixture;
using platform::MonitorInfo;

// Builds one monitor record for the tests. The work area shares the monitor's origin and width but
// ends 40 pixels higher, so a 1920 × 1080 monitor has a work area of 1920 × 1040. An empty name is
// stored as no name at all, not as an empty string.
MonitorInfo monitor(std::string name, int x, int y, unsigned w, unsigned h, double scale = 1.0, std::string hw = "",
                    std::string friendly = "") {
    MonitorInfo m{name.empty() ? std::nullopt : std::optional<std::string>(name), x, y, w, h, scale, x, y, w, h - 40};
    m.hw = std::move(hw);
    m.friendly = std::move(friendly);
    return m;
}

// Each row builds a whole record but compares one key, so a failure names the single rule that
// broke. Logical sizes come from the work area divided by the scale: 1040 / 1.5 = 693.3, reported
// as 693. A scale of 0.01 is raised to 0.1 first, so 100 / 0.1 gives 1000. A NaN scale yields null
// for the scale and for the sizes derived from it.
TEST(MonitorRecord, IdentityScaleAndMarks) {
    const auto a = monitor("LEFT", 0, 0, 1920, 1080, 1.5, "DEL40F4", "DELL U2720Q");
    struct Row {
        const char* name;
        MonitorInfo m;
        const char* key;
        Json expected;
    };
    const Row rows[] = {
        {"maker and product code", a, "hw", "DEL40F4"},
        {"model name", a, "friendly", "DELL U2720Q"},
        {"only letters and digits, at most 16", monitor("A", 0, 0, 10, 10, 1, "ab-12#CD_34.efGH5678ij90", ""), "hw", "ab12CD34efGH5678"},
        {"the English generic name says nothing", monitor("A", 0, 0, 10, 10, 1, "X", "Generic PnP Monitor"), "friendly", ""},
        {"nor the Chinese one", monitor("A", 0, 0, 10, 10, 1, "X", "通用即插即用监视器"), "friendly", ""},
        {"no name: no identity", monitor("", 0, 0, 10, 10, 1, "DEL40F4", "DELL"), "hw", ""},
        {"no name is an empty name", monitor("", 0, 0, 10, 10), "name", ""},
        {"logical size from the work area", a, "logicalHeight", 693},
        {"scale at least 0.1", monitor("A", 0, 0, 100, 100, 0.01), "scale", 0.1},
        {"logical size with the floor", monitor("A", 0, 0, 100, 100, 0.01), "logicalWidth", 1000},
        {"no finite scale", monitor("A", 0, 0, 100, 100, std::nan("")), "scale", nullptr},
        {"nor a logical size", monitor("A", 0, 0, 100, 100, std::nan("")), "logicalWidth", nullptr},
        {"work area", a, "work", Json{{"x", 0}, {"y", 0}, {"width", 1920}, {"height", 1040}}},
    };
    // The three empty optionals are the Photoshop point and the monitors to mark as primary and
    // current. Without them the record still has to be complete, as the keys read here don't
    // depend on marks.
    for (const auto& row : rows) EXPECT_EQ(monitor_record(row.m, 3, std::nullopt, std::nullopt, std::nullopt)[row.key], row.expected) << row.name;

    // Marks by rectangle: a mirrored twin is marked as well; the Photoshop point's edges.
    const auto twin = monitor("TWIN", 0, 0, 1920, 1080);
    const auto other = monitor("OTHER", 1920, 0, 1920, 1080);
    // Monitor a serves as both the primary and the current one. The twin differs from it in name,
    // scale and hardware id, so only the shared rectangle can earn it the marks.
    auto rec = [&](const MonitorInfo& m, std::optional<ScreenPoint> ps) { return monitor_record(m, 0, ps, a, a); };
    EXPECT_EQ(rec(twin, std::nullopt)["primary"], true);
    EXPECT_EQ(rec(twin, std::nullopt)["current"], true);
    EXPECT_EQ(rec(other, std::nullopt)["primary"], false);
    // Left and top edges belong to a monitor, right and bottom edges don't. With two monitors
    // meeting at x = 1920, that column counts for OTHER alone, and (1919, 1079) is the last pixel
    // of the twin. A point on the seam therefore never marks both.
    EXPECT_EQ(rec(other, ScreenPoint{1920, 0})["photoshop"], true);
    EXPECT_EQ(rec(twin, ScreenPoint{1920, 0})["photoshop"], false);
    EXPECT_EQ(rec(twin, ScreenPoint{1919, 1079})["photoshop"], true);
}

// Three monitors in a row, from x = -1920 to 4480, with the primary in the middle so that negative
// coordinates get exercised. The desktop knows a Photoshop and a Firefox window, but neither marks
// a monitor until a test puts it into desktop->top with a rectangle.
class Monitors : public CaptureFixture {
protected:
    Monitors() {
        set_monitors({monitor("LEFT", -1920, 0, 1920, 1080, 1.0, "DEL40F4", "DELL"), monitor("MID", 0, 0, 2560, 1440, 1.5, "DEL40F4", "DELL"),
                      monitor("RIGHT", 2560, 0, 1920, 1080)});
        shell->primary_index = 1;
        // Side-screen tests rely on this position as well: (100, 50) is where the main window has
        // to return after a leave.
        shell->position = {100, 50};  // main on MID
        // The window id leads to a process id, and the process id to an image path. Both links are
        // needed for a top-level window to be tied to its program.
        desktop->set_window(0x9001, {"Photoshop", "未标题-1 @ 100%", 4242});
        desktop->set_image(4242, "C:\\Program Files\\Adobe\\Adobe Photoshop 2024\\Photoshop.exe");
        desktop->set_window(0x9002, {"Firefox", "Mozilla Firefox", 4343});
        desktop->set_image(4343, "/usr/lib/firefox/firefox");
    }
    // Asks for a fresh list on each call, so a test can change the shell or the desktop in
    // between. The result follows the monitor order: LEFT, MID, RIGHT.
    std::vector<bool> marks(const char* key) {
        std::vector<bool> out;
        Json reply = call("sidescreen_monitors");
        for (auto& m : reply["monitors"]) out.push_back(m[key].get<bool>());
        return out;
    }
};

TEST_F(Monitors, EveryMonitorWithItsMarks) {
    Json reply = call("sidescreen_monitors");
    EXPECT_EQ(reply["ok"], true) << reply.dump();
    EXPECT_EQ(reply["supported"], true);
    EXPECT_EQ(reply["active"], false);
    ASSERT_EQ(reply["monitors"].size(), 3u);
    // Two monitors of one model share the hardware id; the names tell them apart.
    EXPECT_EQ(reply["monitors"][0]["hw"], reply["monitors"][1]["hw"]);
    EXPECT_EQ(reply["monitors"][1]["name"], "MID");
    EXPECT_EQ(reply["monitors"][2]["index"], 2);
    EXPECT_EQ(marks("primary"), (std::vector<bool>{false, true, false}));
    EXPECT_EQ(marks("current"), (std::vector<bool>{false, true, false}));
    // The current mark follows the live main window. Once it is destroyed no monitor is current,
    // and the list must not fall back to the primary.
    shell->destroy("main");
    EXPECT_EQ(marks("current"), (std::vector<bool>{false, false, false}));
}

TEST_F(Monitors, PhotoshopMarksTheMonitorOfItsLargestWindowsCentre) {
    using platform::TopWindow;
    struct Row {
        const char* name;
        std::vector<TopWindow> top;
        std::vector<bool> expected;
    };
    // The centre is 2000 + 600 = 2600 and 100 + 400 = 500. RIGHT starts at x = 2560, so it gets
    // the mark although the window's left part lies on MID. In the last row this window comes
    // second but has 960000 pixels against 240000, which shows that size decides and not list
    // order.
    const TopWindow spanning{0x9001, true, false, 2000, 100, 1200, 800};  // centre (2600, 500): RIGHT
    const Row rows[] = {
        {"across two monitors: the centre's", {spanning}, {false, false, true}},
        {"minimised: none", {{0x9001, true, true, 2000, 100, 1200, 800}}, {false, false, false}},
        {"not viewable: none", {{0x9001, false, false, 2000, 100, 1200, 800}}, {false, false, false}},
        {"200 × 200 is too small", {{0x9001, true, false, -1000, 100, 200, 200}}, {false, false, false}},
        {"201 × 200 counts", {{0x9001, true, false, -1000, 100, 201, 200}}, {true, false, false}},
        {"another program: none", {{0x9002, true, false, 0, 0, 2560, 1440}}, {false, false, false}},
        {"the largest wins", {{0x9001, true, false, -1900, 0, 600, 400}, spanning}, {false, false, true}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Replaces the whole window list, so no row sees the windows of the one before it.
        desktop->top = row.top;
        EXPECT_EQ(marks("photoshop"), row.expected);
    }
}

TEST_F(Monitors, DialogScreensInPageCoordinates) {
    // UI scale 1.25 on a monitor at 150 %: 1.875 physical pixels per page pixel.
    *ui_scale->applied.lock() = UiScaleApplied{1.25, std::nullopt};
    shell->scale = 1.5;
    // Physical values chosen to divide evenly by 1.875: the position becomes (200, 100) and the
    // size below becomes 1000 × 800 page pixels.
    shell->find("main")->pos = platform::Point{375, 187.5};
    shell->find("main")->size = platform::Extent{1875, 1500};
    auto m = *shell->monitor_list;
    m[1].work_width = 2560, m[1].work_height = 1400;
    shell->monitor_list = m;
    Json reply = call("dialog_screens");
    EXPECT_EQ(reply["ok"], true);
    EXPECT_DOUBLE_EQ(reply["scale"].get<double>(), 1.875);
    EXPECT_EQ(reply["origin"], (Json{{"x", 200.0}, {"y", 100.0}}));
    EXPECT_EQ(reply["viewport"], (Json{{"width", 1000}, {"height", 800}}));
    ASSERT_EQ(reply["screens"].size(), 3u);
    // Screens are measured from the main window's corner: (0 - 375) / 1.875 = -200. Sizes are
    // rounded, not cut: 2560 / 1.875 = 1365.3 gives 1365, and 1400 / 1.875 = 746.7 gives 747.
    EXPECT_EQ(reply["screens"][1], (Json{{"name", "MID"}, {"x", -200}, {"y", -100}, {"width", 1365}, {"height", 747},
                                         {"primary", true}, {"photoshop", false}}));
    // Left of the main window: negative x.
    EXPECT_EQ(reply["screens"][0]["x"], -1224);
    shell->destroy("main");
    EXPECT_EQ(call("dialog_screens"), (Json{{"ok", false}, {"error", "主窗口不存在"}}));
    // The side-screen list still answers without a main window.
    EXPECT_EQ(call("sidescreen_monitors")["ok"], true);
}

}  // namespace
}  // namespace k4

namespace k4 {
namespace {

TEST_F(Monitors, TheCursorGoesBackOnlyToAPointSeenOnTheMainScreen) {
    // The mode flag and the remembered point are globals that outlive the fixture. The destructor
    // clears them even when an ASSERT returns early, so the next test doesn't start in side-screen
    // mode.
    struct Reset {
        ~Reset() {
            SIDESCREEN_ON.store(false);
            LAST_MAIN_CURSOR.valid.store(false);
        }
    } reset;
    EXPECT_EQ(call("sidescreen_cursor_return"), (Json{{"ok", false}, {"error", "不在副屏模式"}}));
    // The flag is set by hand instead of through an enter. No cursor thread runs, so nothing but
    // this test writes the remembered point.
    SIDESCREEN_ON.store(true);
    EXPECT_EQ(call("sidescreen_cursor_return"), (Json{{"ok", false}, {"error", "还没记到鼠标在主屏上的位置"}}));
    // The coordinates are stored before valid, so whoever sees valid set doesn't pair it with an
    // older point. The negative x shows that a point left of the primary monitor is accepted.
    LAST_MAIN_CURSOR.x.store(-700);
    LAST_MAIN_CURSOR.y.store(420);
    LAST_MAIN_CURSOR.valid.store(true);
    EXPECT_EQ(call("sidescreen_cursor_return"), (Json{{"ok", true}, {"x", -700}, {"y", 420}}));
    ASSERT_TRUE(shell->cursor_position());
    EXPECT_EQ(shell->cursor_position()->x, -700);
    EXPECT_EQ(shell->cursor_position()->y, 420);
    shell->refuse_cursor_move = true;
    // When the shell refuses the move, the reply still names the point it tried, with ok false and
    // no error text.
    EXPECT_EQ(call("sidescreen_cursor_return"), (Json{{"ok", false}, {"x", -700}, {"y", 420}}));
    SIDESCREEN_ON.store(false);
    EXPECT_EQ(call("sidescreen_cursor_return")["error"], "不在副屏模式") << "a point remembered earlier is not used while off";
}

// Side-screen mode on the recording shell; every case ends with the mode off and its threads gone.
class SideScreen : public Monitors {
protected:
    // Click-through is switched on before every test. A successful enter has to turn it off and a
    // refused one has to leave it on, and both can only be seen from this starting state.
    SideScreen() {
        app->states().add(std::make_shared<IgnoreState>(), "IgnoreState");
        register_free_mode_commands(app->commands());
        (void)set_ignore_state(*app, "测试开始", true, Notify::No);
    }
    // Order matters: the leave ends the mode, then the watcher threads must be gone, and only then
    // is the remembered point cleared. Cleared earlier, it could be written again by a cursor
    // thread still running. The drain lets queued work finish while the fixture is alive.
    ~SideScreen() override {
        sidescreen_leave(*app, "测试结束");
        EXPECT_TRUE(eventually([] { return sidescreen_threads() == 0; })) << "a watcher thread outlived the mode";
        stop_ui_scale(*app);
        loop->drain();
        LAST_MAIN_CURSOR.valid.store(false);
    }
    // Goes through the command, not the function behind it, so argument checks and the test of the
    // calling window's label are covered too.
    Json enter(const char* monitor, const std::string& label = "main") {
        return call("sidescreen_set", {{"enabled", true}, {"monitor", monitor}}, label);
    }
    // Returns the shell operations recorded after a count taken earlier. The clamp keeps a count
    // beyond the end from forming an invalid range; the result is then empty.
    std::vector<std::string> ops_since(std::size_t from) {
        auto all = shell->ops_snapshot();
        return {all.begin() + std::ptrdiff_t(std::min(from, all.size())), all.end()};
    }
    // Dereferences the lookup directly, so it may only be used while the main window exists.
    platform::FakeWindowShell::FakeWindow& main() { return *shell->find("main"); }
    // The condition is never true, so the wait lasts the full time. It is meant for showing that
    // something does not happen; the drain then runs what the threads queued meanwhile.
    void pump_for(int ms) {
        eventually([] { return false; }, ms);
        loop->drain();
    }
};

TEST_F(SideScreen, EveryRefusedEnterChangesNothing) {
    const Json gone{{"ok", false}, {"code", "SIDESCREEN_MONITOR_GONE"},
                    {"error", "选的那块屏现在没接上（可能拔掉了或者关机了），重新选一块屏再试"}};
    struct Row {
        const char* name;
        std::function<void()> arrange;
        Json args;
        std::string label;
        Json expected;
    };
    const Row rows[] = {
        {"another window", [] {}, {{"enabled", true}, {"monitor", "RIGHT"}}, "viewer", {{"ok", false}, {"error", "主窗口专用接口"}}},
        {"no monitor", [] {}, {{"enabled", true}}, "main", {{"ok", false}, {"error", "没选屏幕"}}},
        {"a null monitor", [] {}, {{"enabled", true}, {"monitor", nullptr}}, "main", {{"ok", false}, {"error", "没选屏幕"}}},
        {"an empty monitor", [] {}, {{"enabled", true}, {"monitor", ""}}, "main", {{"ok", false}, {"error", "没选屏幕"}}},
        {"a monitor not connected", [] {}, {{"enabled", true}, {"monitor", "RIGHT-9"}}, "main", gone},
        {"a name differing in case", [] {}, {{"enabled", true}, {"monitor", "right"}}, "main", gone},
        {"bounds unreadable", [this] { shell->fail_geometry_read = true; }, {{"enabled", true}, {"monitor", "RIGHT"}}, "main",
         {{"ok", false}, {"error", "读取主窗口原来的位置和大小失败"}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        row.arrange();
        // Counted after arrange, so only operations caused by the command itself show up in the
        // comparison.
        auto before = shell->ops_snapshot().size();
        EXPECT_EQ(call("sidescreen_set", row.args, row.label), row.expected);
        EXPECT_FALSE(SIDESCREEN_ON.load());
        EXPECT_EQ(ops_since(before), std::vector<std::string>{});
        EXPECT_TRUE(main().ignore_cursor) << "click-through was touched";
        shell->fail_geometry_read = false;
    }
    // A number where a string belongs is rejected before the command runs, which is a different
    // reply from the ok false of the rows above.
    EXPECT_EQ(call("sidescreen_set", {{"enabled", true}, {"monitor", 3}})["rejected"].is_string(), true) << "a mistyped monitor runs";
    // Comes last because the rows need the window. The fixture's destructor then also runs its
    // leave without a main window.
    shell->destroy("main");
    EXPECT_EQ(enter("RIGHT"), (Json{{"ok", false}, {"error", "主窗口不存在"}}));
}

TEST_F(SideScreen, AWindowThatWillNotMoveIsPutBackAndTheFlagWithIt) {
    shell->fail_move = true;
    EXPECT_EQ(enter("RIGHT"), (Json{{"ok", false}, {"error", "把窗口铺到那块屏上失败：移动窗口失败"}}));
    EXPECT_FALSE(SIDESCREEN_ON.load());
    EXPECT_EQ(main().size->width, 800) << "the size was not put back";
    EXPECT_TRUE(main().ignore_cursor);
    shell->fail_move = false;
    EXPECT_EQ(enter("RIGHT")["ok"], true);
    // A failed switch to another monitor keeps the mode on where it was.
    shell->fail_move = true;
    // The error is that of a first enter, but the outcome differs: the window goes back to the
    // 1920 wide spread on RIGHT, not to its normal 800, and the mode stays on.
    EXPECT_EQ(enter("LEFT")["error"], "把窗口铺到那块屏上失败：移动窗口失败");
    EXPECT_TRUE(SIDESCREEN_ON.load());
    EXPECT_EQ(main().size->width, 1920);
}

TEST_F(SideScreen, FreePlacementIsLeftFirstAndItsFailureStopsTheEnter) {
    // Puts free placement into its on state directly. The lock lives in d and is released when the
    // lambda returns; held any longer, it would block the enter that needs the same data.
    auto arm = [this] {
        auto d = free_mode->data.lock();
        d->enabled = true;
        d->saved_geometry = SavedGeometry{10, 20, 900, 700};
    };
    arm();
    shell->fail_move = true;
    // Three layers of text: the side-screen prefix, the message from free placement and the
    // shell's own cause. The enter stops here, before main is laid over RIGHT.
    EXPECT_EQ(enter("RIGHT"), (Json{{"ok", false}, {"error", "先退出自由摆放失败：恢复普通窗口尺寸或位置失败: 移动窗口失败"}}));
    EXPECT_FALSE(SIDESCREEN_ON.load());
    shell->fail_move = false;
    // The failed attempt left free placement on with its saved geometry, so this enter performs
    // the leave again and now succeeds.
    EXPECT_EQ(enter("RIGHT")["ok"], true);
    EXPECT_FALSE(is_free_mode_on(*free_mode));
    // A missing error and one that isn't a string both end in the same fallback text, so an odd
    // reply can't break the message.
    EXPECT_EQ(free_mode_leave_failure(Json{{"ok", false}}), "先退出自由摆放失败：未知原因");
    EXPECT_EQ(free_mode_leave_failure(Json{{"ok", false}, {"error", Json{{"code", 1}}}}), "先退出自由摆放失败：未知原因");
    // Leaving comes back to the bounds free placement restored, not to the spread ones.
    call("sidescreen_set", {{"enabled", false}});
    // Both values come from the saved geometry above. Had the enter recorded the bounds before
    // leaving free placement, the window wouldn't come back to them.
    EXPECT_EQ(main().pos->x, 10);
    EXPECT_EQ(main().size->width, 900);
}

TEST_F(SideScreen, EnterLaysMainOverTheWorkAreaAndLeaveBringsItBack) {
    Json reply = enter("MID");
    ASSERT_EQ(reply["ok"], true) << reply.dump();
    EXPECT_EQ(reply["enabled"], true);
    // MID's work area is 2560 × 1400 at 150 %.
    EXPECT_EQ(reply["width"], 1707);
    EXPECT_EQ(reply["height"], 933);
    // The record in this reply carries no list position and no marks: MID is second in the list,
    // primary and holds main, yet index is 0 and the marks are false. Callers have to identify the
    // monitor by its name.
    EXPECT_EQ(reply["monitor"]["index"], 0);
    EXPECT_EQ(reply["monitor"]["name"], "MID");
    EXPECT_EQ(reply["monitor"]["primary"], false);
    EXPECT_EQ(reply["monitor"]["current"], false);
    EXPECT_TRUE(SIDESCREEN_ON.load());
    EXPECT_EQ(main().pos->x, 0);
    EXPECT_EQ(main().size->width, 2560);
    EXPECT_EQ(main().size->height, 1400);
    EXPECT_FALSE(main().always_on_top);
    EXPECT_FALSE(main().ignore_cursor);
    EXPECT_EQ(call("sidescreen_monitors")["active"], true);
    EXPECT_EQ(call("free_mode_set", {{"enabled", true}}),
              (Json{{"ok", false}, {"enabled", false}, {"code", "SIDESCREEN_ACTIVE"}, {"error", "副屏模式开着，先退出副屏模式再用自由摆放"}}));

    // Another monitor, then leave: the bounds from before the first enter, their minimum size
    // in logical pixels.
    shell->scale = 2.0;
    // A switch must not overwrite the saved bounds with those of the spread window, or the leave
    // below would return to MID's work area. At scale 2.0 the restored 800 × 600 gives the minimum
    // of 400 × 300.
    EXPECT_EQ(enter("RIGHT")["ok"], true);
    EXPECT_EQ(main().pos->x, 2560);
    (void)set_ignore_state(*app, "测试", true, Notify::No);
    EXPECT_EQ(call("sidescreen_set", {{"enabled", false}, {"monitor", nullptr}}), (Json{{"ok", true}, {"enabled", false}, {"wasActive", true}}));
    EXPECT_EQ(main().pos->x, 100);
    EXPECT_EQ(main().pos->y, 50);
    EXPECT_EQ(main().size->width, 800);
    EXPECT_EQ(main().size->height, 600);
    EXPECT_EQ(main().min_size.width, 400);
    EXPECT_EQ(main().min_size.height, 300);
    EXPECT_FALSE(main().ignore_cursor);
    EXPECT_TRUE(eventually([] { return sidescreen_threads() == 0; }));

    // Leaving while off: harmless, and click-through still goes off.
    stop_ui_scale(*app);
    // Work already queued is run before the operations are counted, so it doesn't mix with those
    // of the leave.
    loop->drain();
    (void)set_ignore_state(*app, "测试", true, Notify::No);
    auto before = shell->ops_snapshot().size();
    EXPECT_EQ(call("sidescreen_set", {{"enabled", false}}), (Json{{"ok", true}, {"enabled", false}, {"wasActive", false}}));
    EXPECT_FALSE(main().ignore_cursor);
    // Other operations are allowed, as click-through is being switched off; only setting the outer
    // bounds is ruled out, since there are none to restore.
    for (auto& op : ops_since(before)) EXPECT_FALSE(op.starts_with("set_outer")) << op;
}

TEST_F(SideScreen, FocusPolicyHoldsOnlyWhileOnAndWritesOnlyChanges) {
    // Counts over the whole recording, not since the last call, so the expected numbers are
    // running totals.
    auto writes = [this] {
        int n = 0;
        for (auto& op : shell->ops_snapshot()) n += op.starts_with("set_focusable");
        return n;
    };
    // The reply tells what is in force, not what was asked: with the mode off the request
    // succeeds, noActivate stays false and nothing is written to the window.
    EXPECT_EQ(call("sidescreen_focus_policy", {{"noActivate", true}}), (Json{{"ok", true}, {"noActivate", false}, {"supported", true}}));
    EXPECT_TRUE(main().focusable);
    EXPECT_EQ(writes(), 0);
    ASSERT_EQ(enter("RIGHT")["ok"], true);
    EXPECT_EQ(call("sidescreen_focus_policy", {{"noActivate", true}}), (Json{{"ok", true}, {"noActivate", true}, {"supported", true}}));
    // Repeating the policy already in force reports it again without a second write, which the
    // count below confirms.
    EXPECT_EQ(call("sidescreen_focus_policy", {{"noActivate", true}})["noActivate"], true);
    EXPECT_FALSE(main().focusable);
    EXPECT_EQ(writes(), 1);
    auto before = shell->ops_snapshot().size();
    EXPECT_EQ(call("sidescreen_focus_policy", {{"noActivate", false}}), (Json{{"ok", true}, {"noActivate", false}, {"supported", true}}));
    EXPECT_TRUE(main().focusable);
    auto ops = ops_since(before);
    EXPECT_NE(std::find(ops.begin(), ops.end(), "focus main"), ops.end()) << "main was not given the keyboard";
    EXPECT_EQ(call("sidescreen_focus_policy", {{"noActivate", true}}, "viewer"), (Json{{"ok", false}, {"error", "主窗口专用接口"}}));
    // Leaving clears the style.
    call("sidescreen_focus_policy", {{"noActivate", true}});
    // Without this reset the ordinary main window would stay unable to take the keyboard after the
    // mode has ended.
    call("sidescreen_set", {{"enabled", false}});
    EXPECT_TRUE(main().focusable);
}

TEST_F(SideScreen, TheWatcherFollowsAChangedMonitorAndLeavesForAGoneOne) {
    ASSERT_EQ(enter("RIGHT")["ok"], true);
    auto list = *shell->monitor_list;
    {
        // The watcher reads the monitor list from its own thread, so every swap happens under the
        // shell's mutex.
        std::lock_guard l(shell->m);
        list[2].scale = 1.25;  // a scale change alone is no change
        shell->monitor_list = list;
    }
    pump_for(1700);
    EXPECT_TRUE(events("sidescreen:changed").empty());
    {
        std::lock_guard l(shell->m);
        list[2].work_width = 1000, list[2].work_height = 1500;  // turned, with a taskbar
        shell->monitor_list = list;
    }
    ASSERT_TRUE(eventually([&] { return !events("sidescreen:changed").empty(); }, 8000)) << "no sidescreen:changed";
    Json changed = events("sidescreen:changed").front();
    // The scale of 1.25 from the first change is still in the copied list: 1000 / 1.25 = 800 and
    // 1500 / 1.25 = 1200. A scale change alone raises no event, but the next report uses it.
    EXPECT_EQ(changed["width"], 800);
    EXPECT_EQ(changed["height"], 1200);
    EXPECT_EQ(changed["monitor"]["name"], "RIGHT");
    EXPECT_EQ(changed["monitor"]["photoshop"], false);
    // The window may be resized a little after the event is seen, so this is waited for.
    EXPECT_TRUE(eventually([&] { return main().size && main().size->width == 1000; }));
    pump_for(1700);
    EXPECT_EQ(events("sidescreen:changed").size(), 1u) << "an unchanged monitor was reported again";

    {
        std::lock_guard l(shell->m);
        // RIGHT is the last entry, so this unplugs the monitor in use and leaves the others in
        // place.
        list.pop_back();
        shell->monitor_list = list;
    }
    ASSERT_TRUE(eventually([&] { return !events("sidescreen:lost").empty(); }, 8000)) << "no sidescreen:lost";
    EXPECT_EQ(events("sidescreen:lost").front(), (Json{{"monitor", "RIGHT"}}));
    // Checked without waiting: by the time the event is visible, the mode has to be off and the
    // window back at its old bounds. Only the threads are given time to end.
    EXPECT_FALSE(SIDESCREEN_ON.load());
    EXPECT_EQ(main().pos->x, 100);
    EXPECT_EQ(main().size->width, 800);
    EXPECT_TRUE(eventually([] { return sidescreen_threads() == 0; }));
}

TEST_F(SideScreen, TheCursorThreadRemembersOnlyPointsOffTheSideMonitor) {
    // Set without the lock because the cursor thread starts with the enter that follows.
    desktop->screen_pointer = std::pair{3000, 500};  // on RIGHT
    ASSERT_EQ(enter("RIGHT")["ok"], true);
    pump_for(200);
    EXPECT_EQ(call("sidescreen_cursor_return"), (Json{{"ok", false}, {"error", "还没记到鼠标在主屏上的位置"}}));
    {
        std::lock_guard l(desktop->m);
        desktop->screen_pointer = std::pair{2000, 1050};  // on MID's taskbar: outside RIGHT
    }
    // x = 2000 lies left of RIGHT, which starts at 2560, so the cursor thread records this point.
    ASSERT_TRUE(eventually([] { return LAST_MAIN_CURSOR.valid.load(); }));
    {
        std::lock_guard l(desktop->m);
        desktop->screen_pointer = std::pair{2600, 10};
    }
    pump_for(200);
    // The pointer has since moved to (2600, 10) on RIGHT. The older point must survive that, as it
    // is the one to return to.
    EXPECT_EQ(call("sidescreen_cursor_return"), (Json{{"ok", true}, {"x", 2000}, {"y", 1050}}));
    EXPECT_EQ(shell->cursor_position()->x, 2000);
    // A new enter forgets the point.
    ASSERT_EQ(enter("RIGHT")["ok"], true);
    // The scripted pointer still stands on RIGHT, so the new cursor thread has nothing to record
    // and can't refill the point before this check.
    EXPECT_EQ(call("sidescreen_cursor_return")["error"], "还没记到鼠标在主屏上的位置");
}

TEST(Edid, MakerProductAndName) {
    auto e = test::edid_fixture();
    EXPECT_EQ(platform::edid_identity(e.data(), e.size()), (std::pair<std::string, std::string>{"LMV1234", "K4 TEST"}));
    auto nameless = test::edid_fixture(false);
    EXPECT_EQ(platform::edid_identity(nameless.data(), nameless.size()).second, "");
    // One byte short of the 128-byte base block: both parts come back empty, with no partial
    // identity read from the bytes that are there.
    EXPECT_EQ(platform::edid_identity(e.data(), 127), (std::pair<std::string, std::string>{}));
    // Breaks the fixed header pattern at the start of the block. The maker and name bytes are
    // intact, yet nothing is read from a block whose header doesn't match.
    e[1] = 0;
    EXPECT_EQ(platform::edid_identity(e.data(), e.size()), (std::pair<std::string, std::string>{}));
}

}  // namespace
}  // namespace k4
