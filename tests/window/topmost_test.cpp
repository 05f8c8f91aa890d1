// The topmost policy and follow-Photoshop against a scripted desktop, and the main-window
// drag against the recording shell's pointer.
#include <condition_variable>
#include <limits>

#include "capture/sidescreen_state.h"
#include "platform/os.h"
#include "shell/drag.h"
#include "window_fixture.h"

namespace k4 {
namespace {

using test::lines_of;

constexpr platform::NativeWindow kMain = 0x400001;
// All three belong to process 4242 below, so only class and title can tell the dialogs from the
// main window.
constexpr platform::NativeWindow kPs = 0x500001, kCameraRaw = 0x500002, kLiquify = 0x500003;
constexpr platform::NativeWindow kBrowser = 0x600001, kGhost = 0x700001, kUnreadable = 0x800001;

// Holds every delayed check at its 350 ms wait until the test lets it go.
class Gate {
public:
    void wait() {
        std::unique_lock l(m_);
        // The predicate reads a count, not a signal, so a release that comes before the wait is
        // not lost. Each waiter that passes uses up one.
        cv_.wait(l, [&] { return open_ > 0; });
        --open_;
    }
    void release(int n = 1) {
        std::lock_guard l(m_);
        open_ += n;
        // All waiters are woken because n may let several go; those that find the count at zero
        // again go back to waiting.
        cv_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    int open_ = 0;
};

// Tests play the user through activate(), which changes the front and reports it. The policy's
// delayed checks then hang on the gate instead of real time, so a test decides when each one looks
// at the desktop again.
class TopmostTest : public test::WindowFixture {
protected:
    TopmostTest() {
        desktop->set_window(kMain, {"Lumivander-k4", "晴岚画匣", platform::process_id()});
        desktop->set_window(kPs, {"Photoshop", "Adobe Photoshop 2025", 4242});
        // The leading blanks are deliberate: the title must still be recognised as Camera Raw,
        // while the log prints it unchanged.
        desktop->set_window(kCameraRaw, {"CameraRawDialog", "  Camera Raw 16.0", 4242});
        desktop->set_window(kLiquify, {"LiquifyDialog", "液化", 4242});
        desktop->set_window(kBrowser, {"firefox", "Web", 777});
        // Stands for a program that has stopped responding: the system shows a window of class
        // Ghost in its place, here without a process id.
        desktop->set_window(kGhost, {"Ghost", "(未响应)", 0});
        // Process 999 is given no image path, so the lookup of its program fails and the window
        // has to count as another program's.
        desktop->set_window(kUnreadable, {"Mystery", "?", 999});
        desktop->set_image(4242, "C:\\Program Files\\Adobe\\Adobe Photoshop 2025\\Photoshop.exe");
        desktop->set_image(777, "/usr/lib/firefox/firefox");
        t = topmost_of(*app);
        t->sleep = [this](std::chrono::milliseconds) { gate.wait(); };
    }
    ~TopmostTest() override {
        // Far more than can be waiting, so that no check stays blocked on a gate that is about to
        // be destroyed. It must come before the stop.
        gate.release(100);
        stop_window_behaviour(*app);
        // This flag is global and outlives the fixture. A test that returns early from a failed
        // ASSERT would otherwise hand side-screen mode to the next one.
        SIDESCREEN_ON.store(false);
    }
    void start(platform::NativeWindow front) {
        shell->find("main")->always_on_top = true;  // as the configuration creates it
        desktop->set_foreground(front);
        app->run_setup_hooks(SetupSlot::ForegroundWatcher);
        // Waits until the watcher's run over the scripted desktop has ended. From then on, front
        // changes are reported only by activate().
        ASSERT_TRUE(eventually([&] { return !t->watcher_running.load(); }));
        loop->drain();
    }
    // The user brings `w` to the front; a delayed check, if any, is let go once it waits.
    void activate(platform::NativeWindow w, bool let_go = true) {
        // The desktop changes before the report, because a delayed check asks the desktop again
        // which window is in front.
        desktop->set_foreground(w);
        on_foreground_window_changed(*app, w);
        if (let_go) settle();
    }
    void settle() {
        // Releases only when a check is pending. A spare release would stay in the gate's count
        // and let a later check through before the test wants it.
        if (t->delayed_checks.load() > 0) gate.release();
        ASSERT_TRUE(eventually([&] { return t->delayed_checks.load() == 0; }));
        // The checks are done at this point, but what they posted to the loop takes effect only
        // here.
        loop->drain();
    }
    bool main_on_top() { return shell->find("main")->always_on_top; }

    Gate gate;
    std::shared_ptr<Topmost> t;
};

TEST_F(TopmostTest, WindowKinds) {
    // The file name is compared without regard to case, and with forward slashes in the path as
    // well as backslashes.
    desktop->set_image(5000, "/opt/adobe/PHOTOSHOP.EXE");
    desktop->set_window(0x900001, {"Photoshop", "Camera Raw 16.0", 5000});  // the main window itself is never a dialog
    // The whole file name has to match; starting with Photoshop.exe is not enough.
    desktop->set_image(5001, "/opt/adobe/Photoshop.exe.bak");
    desktop->set_window(0x900002, {"Photoshop", "x", 5001});
    desktop->set_window(0x900003, {"Other", "Liquify", 4242});
    // A dialog title counts only together with a Photoshop process. Here the id is 0 and the class
    // is not Ghost, so the title alone makes it nothing but another window.
    desktop->set_window(0x900004, {"Other", "Camera Raw", 0});
    struct Row {
        platform::NativeWindow w;
        WindowKind kind;
    } rows[] = {{0, WindowKind::Other},          {kMain, WindowKind::Ours},
                {kPs, WindowKind::Photoshop},    {kCameraRaw, WindowKind::PhotoshopDialog},
                {kLiquify, WindowKind::PhotoshopDialog}, {0x900003, WindowKind::PhotoshopDialog},
                {kBrowser, WindowKind::Other},   {kGhost, WindowKind::Photoshop},
                {kUnreadable, WindowKind::Other}, {0xdead, WindowKind::Other},
                {0x900001, WindowKind::Photoshop}, {0x900002, WindowKind::Other},
                {0x900004, WindowKind::Other}};
    for (auto& r : rows) EXPECT_EQ(is_photoshop_window(*app, r.w), r.kind) << std::hex << r.w;
    desktop->set_foreground(kMain);
    EXPECT_EQ(foreground_window_kind(*app), "ours");
    desktop->set_foreground(kCameraRaw);
    // The name does not tell dialogs apart: a Camera Raw window reports the same "photoshop" as
    // the main window.
    EXPECT_EQ(foreground_window_kind(*app), "photoshop");
    desktop->set_foreground(kBrowser);
    EXPECT_EQ(foreground_window_kind(*app), "other");
}

TEST_F(TopmostTest, FollowModeStepsBehindOtherProgramsAndPhotoshopsDialogs) {
    testing::internal::CaptureStdout();
    start(kPs);
    EXPECT_TRUE(t->kept_on_top_labels.lock()->contains("main"));
    activate(kBrowser);
    EXPECT_FALSE(main_on_top());
    // Clearing the topmost state alone can leave main above ordinary windows, so the restack must
    // follow it and be the last operation.
    EXPECT_EQ(shell->ops_snapshot().back(), "restack_below " + std::to_string(kBrowser) + " main")
        << "main did not go directly behind the program in front";
    activate(kPs);
    EXPECT_TRUE(main_on_top());
    activate(kCameraRaw);
    EXPECT_FALSE(main_on_top());
    EXPECT_EQ(shell->ops_snapshot().back(), "restack_below " + std::to_string(kCameraRaw) + " main");
    activate(kPs);
    EXPECT_TRUE(main_on_top());
    activate(kGhost);
    EXPECT_TRUE(main_on_top()) << "a hung program's window counts as Photoshop";
    std::string out = testing::internal::GetCapturedStdout();
    // A title line appears when the Photoshop window differs from the last one logged. Coming back
    // from the browser therefore prints none, coming back from Camera Raw does, and the ghost
    // window adds nothing.
    EXPECT_EQ(lines_of(out), (std::vector<std::string>{
                                 "[置顶] PS 窗口到前台：标题「Adobe Photoshop 2025」类名 Photoshop",
                                 "[置顶] 切到别的软件 ⇒ 退到后面",
                                 "[置顶] Photoshop / 画匣在用 ⇒ 浮到最前",
                                 "[置顶] PS 窗口到前台：标题「  Camera Raw 16.0」类名 CameraRawDialog ⇒ 算 Camera Raw / 液化",
                                 "[置顶] Camera Raw / 液化到前台 ⇒ 画匣让到它后面",
                                 "[置顶] PS 窗口到前台：标题「Adobe Photoshop 2025」类名 Photoshop",
                                 "[置顶] Camera Raw / 液化不在前台了 ⇒ 画匣回来",
                             }));
}

TEST_F(TopmostTest, AQuickPassThroughAnotherProgramChangesNothing) {
    start(kPs);
    std::size_t before = shell->ops_snapshot().size();
    testing::internal::CaptureStdout();
    activate(kBrowser, false);  // waits at its 350 ms
    // The settle inside this call lets the browser's check go when Photoshop is already in front
    // again, so it finds no reason to step back.
    activate(kPs);
    gate.release();
    settle();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(shell->ops_snapshot().size(), before);
    EXPECT_TRUE(main_on_top());
}

TEST_F(TopmostTest, AlwaysOnTopModeIgnoresTheForeground) {
    start(kPs);
    Json r = call("set_topmost_follow_ps", {{"follow", false}});
    EXPECT_EQ(r, (Json{{"ok", true}, {"follow", false}, {"front", true}, {"supported", true}}));
    testing::internal::CaptureStdout();
    activate(kBrowser);
    activate(kCameraRaw);
    // Only the step-back text is looked for, since title lines of Photoshop windows may still be
    // printed in this mode.
    EXPECT_EQ(testing::internal::GetCapturedStdout().find("退到后面"), std::string::npos);
    EXPECT_TRUE(main_on_top());
    // Back to follow mode while another program is in front: the windows go behind it.
    desktop->set_foreground(kBrowser);
    // Nobody has reported the browser to the policy, so the command has to read the front itself,
    // and it acts without a delayed check.
    r = call("set_topmost_follow_ps", {{"follow", true}});
    EXPECT_EQ(r["front"], false);
    EXPECT_FALSE(main_on_top());
    EXPECT_TRUE(call("set_topmost_follow_ps", {{"follow", "yes"}}).contains("rejected"));
}

TEST_F(TopmostTest, SideScreenSetupAndCurtainKeepMainAlone) {
    start(kPs);
    shell->create_window([] {
        platform::WindowOptions o;
        o.label = "viewer";
        return o;
    }());
    keep_window_on_top(*app, "viewer");
    // Two windows are kept now. The mode must take main off the top and leave the viewer where it
    // is.
    SIDESCREEN_ON.store(true);
    apply_topmost_to_kept_windows(*app);
    EXPECT_FALSE(main_on_top()) << "main stayed on top in side-screen mode";
    EXPECT_TRUE(shell->find("viewer")->always_on_top);
    SIDESCREEN_ON.store(false);

    second_window("setup");
    // Lowered by hand, so that a policy which wrongly touched main would show by raising it.
    shell->find("main")->always_on_top = false;
    apply_topmost_to_kept_windows(*app);
    EXPECT_FALSE(main_on_top()) << "the policy touched main while the setup window is open";
    // The explicit request works even with the setup window open; only the policy's own pass
    // leaves main alone.
    keep_main_on_top(*app);
    EXPECT_TRUE(main_on_top());
    EXPECT_EQ(call("raise_top"), (Json{{"ok", true}, {"setup", true}}));
    shell->destroy("setup");
    app->state<BrowserHost>()->data.lock()->curtain = 1;
    EXPECT_EQ(call("raise_top"), (Json{{"ok", true}, {"workspace", true}}));
    // Value 1 changes the reply above, while 2 gets the plain one.
    app->state<BrowserHost>()->data.lock()->curtain = 2;
    EXPECT_EQ(call("raise_top"), (Json{{"ok", true}}));
    shell->destroy("main");
    EXPECT_EQ(call("raise_top"), error_reply("主窗口不存在"));
}

TEST_F(TopmostTest, WithoutAWatchTheWindowsStayOnTop) {
    desktop->watch_supported = false;
    // Starting from false shows that the fallback raises the flag itself. Without a watch nothing
    // else would, and main would stay behind for good.
    t->ps_or_ours_in_front.store(false);
    testing::internal::CaptureStdout();
    start(kBrowser);
    EXPECT_EQ(lines_of(testing::internal::GetCapturedStdout()),
              std::vector<std::string>{"[置顶] 监听前台窗口失败，退回始终置顶"});
    EXPECT_TRUE(t->ps_or_ours_in_front.load());
}

// ---- drag

class Drag : public test::WindowFixture {
protected:
    ~Drag() override {
        call("drag_end");
        // The drag loop uses the shell, so it has to be over before the base fixture is torn down.
        std::this_thread::sleep_for(std::chrono::milliseconds(40));  // the loop ends at its next pass
    }
    std::vector<std::string> moves() {
        std::vector<std::string> out;
        for (auto& o : shell->ops_snapshot())
            if (o.starts_with("set_outer_position")) out.push_back(o);
        return out;
    }
};

TEST(DragCoordinate, TruncatesTowardZeroAndSaturates) {
    EXPECT_EQ(drag_coordinate(400.9), 400);
    EXPECT_EQ(drag_coordinate(-3.7), -3);
    // Converting NaN or a value out of range to an integer is undefined in C++, so these cases
    // need an answer of their own: 0 for NaN, and the nearest limit for 1e12, which is beyond
    // 2147483647.
    EXPECT_EQ(drag_coordinate(std::numeric_limits<double>::quiet_NaN()), 0);
    EXPECT_EQ(drag_coordinate(1e12), std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(drag_coordinate(-1e12), std::numeric_limits<std::int32_t>::min());
}

TEST_F(Drag, TheWindowKeepsItsOffsetToThePointerAndNeverDriftsWhileItStandsStill) {
    shell->cursor = platform::Point{400.7, 300.2};
    EXPECT_EQ(call("drag_start"), (Json{{"ok", true}}));
    std::this_thread::sleep_for(std::chrono::milliseconds(120));  // several passes with the pointer still
    EXPECT_TRUE(moves().empty()) << "the window moved although the pointer stood still";
    shell->position = platform::Point{97, 49};  // the reported position drifts a little
    shell->cursor = platform::Point{-10.9, 320.5};
    ASSERT_TRUE(eventually([&] { return !moves().empty(); }));
    // The pointer is cut to whole pixels before the offset is taken: 400 - 100 = 300, then -10 -
    // 300 = -310, and 320 - 250 = 70. Cutting only the result would give -311, and using the
    // drifted position would give -313.
    EXPECT_EQ(moves(), std::vector<std::string>{"set_outer_position -310,70 main"});
    shell->cursor = platform::Point{420, 310};
    ASSERT_TRUE(eventually([&] { return moves().size() == 2; }));
    // Again from the offsets taken at the start: 420 - 300 = 120 and 310 - 250 = 60.
    EXPECT_EQ(moves().back(), "set_outer_position 120,60 main") << "a position was taken from the last one, not the start";
    EXPECT_EQ(call("drag_end"), (Json{{"ok", true}}));
    EXPECT_EQ(shell->ops_snapshot().back(), "set_always_on_top true main");
    // Gives the loop time to end before the pointer moves, so that a last pass cannot pick up the
    // new place.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    shell->cursor = platform::Point{0, 0};
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(moves().size(), 2u) << "the window went on following after drag_end";
}

TEST_F(Drag, Refusals) {
    app->state<BrowserHost>()->data.lock()->curtain = 1;
    EXPECT_EQ(call("drag_start"), error_reply("幕布全屏期间不能拖动主窗口"));
    std::size_t before = shell->ops_snapshot().size();
    EXPECT_EQ(call("drag_end"), (Json{{"ok", true}}));
    EXPECT_EQ(shell->ops_snapshot().size(), before) << "drag_end raised the window under the curtain";
    // With curtain at 2 dragging is allowed, so the call gets as far as asking for the pointer.
    app->state<BrowserHost>()->data.lock()->curtain = 2;
    shell->cursor.reset();
    // rfind with position 0 tests for a prefix; the reason after the colon is left open.
    EXPECT_EQ(call("drag_start")["error"].get<std::string>().rfind("读不到光标位置: ", 0), 0u);
    shell->destroy("main");
    // The pointer is still unreadable here, so this answer also shows that main is looked up
    // first.
    EXPECT_EQ(call("drag_start"), error_reply("主窗口不存在"));
}

}  // namespace
}  // namespace k4
