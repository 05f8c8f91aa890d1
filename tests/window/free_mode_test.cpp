// Free placement against the recording shell: the spread over the monitors' work areas, the
// exit key on the recording key facility, the pulse and the watchdog on a test clock.
#include <condition_variable>

#include "capture/sidescreen_state.h"
#include "shell/free_mode.h"
#include "shell/ignore_state.h"
#include "window_fixture.h"

namespace k4 {
namespace {

using platform::MonitorInfo;

MonitorInfo work(int x, int y, unsigned w, unsigned h, double scale = 1.0) {
    return {std::string("M"), x, y, w, h + 40, scale, x, y, w, h};
}

// The watchdog's one-second waits, let go one at a time by the test.
class Ticks {
public:
    void wait() {
        std::unique_lock l(m_);
        ++waiting_;
        cv_.notify_all();
        cv_.wait(l, [&] { return open_ > 0 || closed_; });
        if (open_ > 0) --open_;
        --waiting_;
        cv_.notify_all();
    }
    // Lets one wait end and returns once the watchdog is waiting again (it has acted).
    void tick() {
        std::unique_lock l(m_);
        cv_.wait_for(l, std::chrono::seconds(5), [&] { return waiting_ > 0; });
        ++open_;
        cv_.notify_all();
        cv_.wait_for(l, std::chrono::seconds(5), [&] { return open_ == 0; });
        cv_.wait_for(l, std::chrono::seconds(5), [&] { return waiting_ > 0; });
    }
    void close() {
        std::lock_guard l(m_);
        closed_ = true;
        cv_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    int open_ = 0, waiting_ = 0;
    bool closed_ = false;
};

class FreeModeTest : public test::WindowFixture {
protected:
    FreeModeTest() {
        state = app->state<FreeModeState>();
        state->now_ms = [this] { return clock_ms.load(); };
        state->watchdog_wait = [this] { ticks.wait(); };
        shell->position = {2000, 100};
        shell->monitor_list = std::vector<MonitorInfo>{work(1920, 0, 1920, 1040), work(0, -300, 1920, 1040)};
    }
    ~FreeModeTest() override {
        ticks.close();
        stop_window_behaviour(*app);
        SIDESCREEN_ON.store(false);
    }
    std::vector<std::string> mouse_resets() {
        std::vector<std::string> out;
        for (auto& s : sent("free-mode:mouse-reset")) out.push_back(parse_json(s.payload)["why"].get<std::string>());
        return out;
    }

    std::shared_ptr<FreeModeState> state;
    std::atomic<std::int64_t> clock_ms{1'000'000};
    Ticks ticks;
};

TEST_F(FreeModeTest, TheWindowCoversTheBoundingBoxAndMonitorsAreOffsets) {
    Json r = call("free_mode_set", {{"enabled", true}});
    ASSERT_EQ(r["ok"], true) << r;
    EXPECT_EQ(r["shortcut"], "Control+Alt+Shift+F12");
    // The other monitor lies left of and above main's: the box starts there.
    EXPECT_EQ(where(), (std::pair<double, double>{0, -300}));
    EXPECT_EQ(shell->outer_size("main")->width, 3840);
    EXPECT_EQ(shell->outer_size("main")->height, 1340);
    EXPECT_EQ(r["workArea"], (Json{{"x", 0}, {"y", 0}, {"width", 3840}, {"height", 1340}}));
    EXPECT_EQ(r["monitors"], (Json::array({{{"x", 1920}, {"y", 300}, {"width", 1920}, {"height", 1040}},
                                           {{"x", 0}, {"y", 0}, {"width", 1920}, {"height", 1040}}})));
    EXPECT_EQ(r["fromOrigin"], (Json{{"x", 2000.0}, {"y", 100.0}}));
    EXPECT_TRUE(keys->holds("Control+Alt+Shift+F12"));
    EXPECT_TRUE(is_free_mode_on(*state));
}

TEST_F(FreeModeTest, EmptyAndRepeatedWorkAreasAreLeftOut) {
    shell->monitor_list = std::vector<MonitorInfo>{work(1920, 0, 1920, 1040), work(5000, 0, 0, 1040), work(1920, 0, 1920, 1040),
                                                   work(0, 0, 1920, 0)};
    Json r = call("free_mode_set", {{"enabled", true}});
    ASSERT_EQ(r["ok"], true) << r;
    EXPECT_EQ(r["monitors"].size(), 1u);
    EXPECT_EQ(r["workArea"], (Json{{"x", 0}, {"y", 0}, {"width", 1920}, {"height", 1040}}));
    EXPECT_EQ(where(), (std::pair<double, double>{1920, 0}));
}

TEST_F(FreeModeTest, AScaledMonitorGivesLogicalSizes) {
    shell->monitor_list = std::vector<MonitorInfo>{work(1920, 0, 3840, 2000, 2.0)};
    shell->scale = 2.0;
    Json r = call("free_mode_set", {{"enabled", true}});
    EXPECT_EQ(r["workArea"], (Json{{"x", 0}, {"y", 0}, {"width", 1920}, {"height", 1000}}));
    Json p = call("free_mode_pulse");
    EXPECT_EQ(p["workArea"], (Json{{"x", 0}, {"y", 0}, {"width", 1920}, {"height", 1000}}));
}

TEST_F(FreeModeTest, EnablingTwiceChangesNothing) {
    ASSERT_EQ(call("free_mode_set", {{"enabled", true}})["ok"], true);
    auto ops = shell->ops_snapshot().size();
    Json r = call("free_mode_set", {{"enabled", true}});
    EXPECT_EQ(r, (Json{{"ok", true}, {"enabled", true}, {"shortcut", "Control+Alt+Shift+F12"}}));
    EXPECT_EQ(shell->ops_snapshot().size(), ops);
}

TEST_F(FreeModeTest, TheSideScreenRefusesEnteringButNotLeaving) {
    SIDESCREEN_ON.store(true);
    Json r = call("free_mode_set", {{"enabled", true}});
    EXPECT_EQ(r["code"], "SIDESCREEN_ACTIVE");
    EXPECT_EQ(r["enabled"], false);
    EXPECT_FALSE(keys->holds("Control+Alt+Shift+F12"));
    Json off = call("free_mode_set", {{"enabled", false}});
    EXPECT_EQ(off["ok"], true);
    EXPECT_EQ(off["wasActive"], false);
    EXPECT_EQ(mouse_resets(), std::vector<std::string>{"自由模式收尾"}) << "leaving while off still gives input back";
}

TEST_F(FreeModeTest, AnExitKeyHeldElsewhereKeepsTheWindowWhereItIs) {
    keys->hold_elsewhere("Control+Alt+Shift+F12");
    Json r = call("free_mode_set", {{"enabled", true}});
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["shortcut"], "Control+Alt+Shift+F12");
    EXPECT_TRUE(r["error"].get<std::string>().starts_with("自由模式退出快捷键 Ctrl+Alt+Shift+F12 被占用，未进入自由模式: ")) << r;
    EXPECT_EQ(count_ops("set_outer_position 0,-300 main"), 0u);
    EXPECT_EQ(where(), (std::pair<double, double>{2000, 100}));
    EXPECT_FALSE(is_free_mode_on(*state));
}

TEST_F(FreeModeTest, AUserShortcutOnTheExitKeyMakesEnteringFail) {
    ASSERT_EQ(call("set_collapse_shortcut", {{"accelerator", "Control+Alt+Shift+F12"}})["ok"], true);
    Json r = call("free_mode_set", {{"enabled", true}});
    EXPECT_EQ(r["ok"], false);
    EXPECT_NE(r["error"].get<std::string>().find("被占用"), std::string::npos);
    EXPECT_TRUE(keys->holds("Control+Alt+Shift+F12")) << "the user's shortcut is kept";
}

TEST_F(FreeModeTest, TheExitKeyLeavesTheModeOnceAndTellsThePage) {
    auto before = *shell->outer_size("main");
    ASSERT_EQ(call("free_mode_set", {{"enabled", true}})["ok"], true);
    // Pressed three times quickly: one exit.
    keys->press("Control+Alt+Shift+F12", false);
    keys->press("Control+Alt+Shift+F12", false);
    keys->press("Control+Alt+Shift+F12");
    ASSERT_TRUE(eventually([&] { return sent("free-mode:exit").size() == 1; }));
    EXPECT_EQ(sent("free-mode:exit")[0].payload, "{}");
    EXPECT_FALSE(is_free_mode_on(*state));
    EXPECT_EQ(where(), (std::pair<double, double>{2000, 100}));
    EXPECT_EQ(shell->outer_size("main")->width, before.width);
    EXPECT_FALSE(keys->holds("Control+Alt+Shift+F12"));
    EXPECT_DOUBLE_EQ(free_mode_zoom_ratio(*state), 1.0);
    EXPECT_FALSE(keys->press("Control+Alt+Shift+F12")) << "off, the key is free again";
    EXPECT_EQ(sent("free-mode:exit").size(), 1u);
}

TEST_F(FreeModeTest, TheWatchdogForcesClickThroughOnceAndGivesInputBackOnTheNextPulse) {
    ASSERT_EQ(call("free_mode_set", {{"enabled", true}})["ok"], true);
    clock_ms += 4000;
    ticks.tick();
    EXPECT_TRUE(mouse_resets().empty());
    clock_ms += 1001;  // 5001 ms without a pulse
    ticks.tick();
    ticks.tick();
    EXPECT_EQ(mouse_resets(), std::vector<std::string>{"看门狗:界面卡死,强制穿透"});
    EXPECT_TRUE(shell->find("main")->ignore_cursor);
    EXPECT_EQ(call("free_mode_pulse")["enabled"], true);
    ticks.tick();
    EXPECT_EQ(mouse_resets(), (std::vector<std::string>{"看门狗:界面卡死,强制穿透", "看门狗:界面活过来,还回输入"}));
    EXPECT_FALSE(shell->find("main")->ignore_cursor);
}

TEST_F(FreeModeTest, PulsesAnswerTheWindowsState) {
    EXPECT_EQ(call("free_mode_pulse"), (Json{{"ok", true}, {"enabled", false}}));
    ASSERT_EQ(call("free_mode_set", {{"enabled", true}})["ok"], true);
    second_window();
    clock_ms += 9000;
    EXPECT_EQ(call("free_mode_pulse", Json::object(), "l4"), (Json{{"ok", false}}));
    EXPECT_EQ(state->data.lock()->last_pulse_ms, 1'000'000) << "a pulse from another window is no heartbeat";
    shell->find("main")->minimized = true;
    EXPECT_EQ(call("free_mode_pulse"), (Json{{"ok", true}, {"enabled", true}, {"minimized", true}}));
    shell->find("main")->minimized = false;
    shell->find("main")->size = platform::Extent{150, 900};
    EXPECT_EQ(call("free_mode_pulse")["minimized"], true);
}

TEST_F(FreeModeTest, ACrossScaleSpreadCompensatesTheZoomAndLeavingUndoesIt) {
    // Entered from a 200 % monitor, the spread window reports 100 %.
    shell->monitor_list = std::vector<MonitorInfo>{work(1920, 0, 3840, 2000, 2.0), work(0, 0, 1920, 1040)};
    Json r = call("free_mode_set", {{"enabled", true}});
    ASSERT_EQ(r["ok"], true);
    EXPECT_DOUBLE_EQ(free_mode_zoom_ratio(*state), 2.0);
    EXPECT_DOUBLE_EQ(shell->zoom, 2.0);
    ASSERT_EQ(call("free_mode_set", {{"enabled", false}})["ok"], true);
    EXPECT_DOUBLE_EQ(shell->zoom, 1.0);
    EXPECT_DOUBLE_EQ(free_mode_zoom_ratio(*state), 1.0);
}

TEST_F(FreeModeTest, OnlyMainMayToggleAndWithoutMainNothingHappens) {
    second_window();
    EXPECT_EQ(call("free_mode_set", {{"enabled", true}}, "l4"), (Json{{"ok", false}, {"error", "主窗口专用接口"}}));
    shell->destroy("main");
    EXPECT_EQ(free_mode_set_task(*app, state, true), (Json{{"ok", false}, {"enabled", false}, {"error", "主窗口不存在"}}));
}

}  // namespace
}  // namespace k4
