// The card surface's scale against the recording shell: the normalised factor, the fit to the
// monitor's work area, the saved file, the start-up rule and the refit after a scale change.
#include "capture/sidescreen_state.h"
#include "core/atomic_file.h"
#include "core/log.h"
#include "shell/free_mode.h"
#include "shell/ui_scale.h"
#include "window_fixture.h"

namespace k4 {
namespace {

using platform::MonitorInfo;

MonitorInfo monitor(int x, int y, unsigned w, unsigned h, double scale = 1.0) {
    // The bounds are given twice, so the work area is the whole monitor, with no taskbar taken
    // off.
    return {std::string("M"), x, y, w, h, scale, x, y, w, h};
}

// Each test describes a monitor, sends the command and reads back zoom, bounds and file. One
// logical layout of 1360 by 1100 underlies the expected sizes.
class UiScaleTest : public test::WindowFixture {
protected:
    std::filesystem::path file() { return home.path() / ".config" / app->identity().identifier / "ui-scale.json"; }
    // Returns the raw text, so a test can check the exact spelling. A missing file reads as an
    // empty string.
    std::string saved_text() {
        std::ifstream in(file());
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    void one_monitor(unsigned w, unsigned h, double scale = 1.0) {
        shell->monitor_list = std::vector<MonitorInfo>{monitor(0, 0, w, h, scale)};
        // Main is put at the origin, so it lies on the one monitor there is.
        shell->position = {0, 0};
    }
    // Dereferences the answer directly, so main must exist when this is called.
    platform::Extent size() { return *shell->outer_size("main"); }
};

struct ScaleCase {
    double asked, applied;
};

class UiScaleRequests : public UiScaleTest, public ::testing::WithParamInterface<ScaleCase> {};

TEST_P(UiScaleRequests, TheRequestIsNormalisedAppliedAndSaved) {
    // Large enough for the biggest scale, 2040 by 1650 at 1.5, so the work area never cuts the
    // sizes checked below.
    one_monitor(3840, 2160);
    auto [asked, applied] = GetParam();
    Json r = call("ui_scale_set", {{"scale", asked}});
    EXPECT_EQ(r["ok"], true) << r;
    EXPECT_DOUBLE_EQ(r["scale"].get<double>(), applied);
    // With room to spare, the wanted and the applied scale are the same, and both are the
    // normalised value, not the number asked for.
    EXPECT_DOUBLE_EQ(r["wanted"].get<double>(), applied);
    EXPECT_EQ(r["saved"], true);
    EXPECT_DOUBLE_EQ(shell->zoom, applied);
    EXPECT_EQ(parse_json(saved_text()), (Json{{"scale", applied}}));
    EXPECT_EQ(size().width, std::round(1360 * applied));
    EXPECT_EQ(size().height, std::round(1100 * applied));
    EXPECT_DOUBLE_EQ(shell->find("main")->min_size.width, std::round(1360 * applied)) << "the user can shrink it below the scale";
    Json g = call("ui_scale_get");
    EXPECT_DOUBLE_EQ(g["scale"].get<double>(), applied);
    EXPECT_DOUBLE_EQ(g["wanted"].get<double>(), applied);
}

INSTANTIATE_TEST_SUITE_P(Table, UiScaleRequests,
                         ::testing::Values(ScaleCase{0.83, 0.85}, ScaleCase{2, 1.5}, ScaleCase{0.5, 0.7}, ScaleCase{0, 1.0},
                                           ScaleCase{-3, 1.0}, ScaleCase{1.125, 1.15}, ScaleCase{1.0, 1.0}));

TEST_F(UiScaleTest, TheFileHoldsTheCompactNormalisedValue) {
    one_monitor(3840, 2160);
    call("ui_scale_set", {{"scale", 0.83}});
    // An exact text comparison: blanks, or rounding noise such as 0.8500000000000001, would pass a
    // numeric check but not this one.
    EXPECT_EQ(saved_text(), "{\"scale\":0.85}");
    // The file is written under a temporary name first, and nothing of that may stay behind.
    EXPECT_FALSE(std::filesystem::exists(atomic_temp_path(file())));
}

struct FitCase {
    unsigned w, h;
    double scale, fit;
};
class UiScaleFit : public UiScaleTest, public ::testing::WithParamInterface<FitCase> {};

TEST_P(UiScaleFit, FitMaxIsTheLargestStepThatFitsTheWorkArea) {
    auto c = GetParam();
    one_monitor(c.w, c.h, c.scale);
    Json r = call("ui_scale_set", {{"scale", 1.0}});
    ASSERT_EQ(r["ok"], true) << r;
    // The tighter direction decides. For 2560 by 1400 the width would allow 1.88 but the height
    // only 1.27, so the step is 1.25. An empty work area sets no limit and gives the maximum.
    EXPECT_DOUBLE_EQ(r["fitMax"].get<double>(), c.fit);
}

INSTANTIATE_TEST_SUITE_P(Table, UiScaleFit,
                         ::testing::Values(FitCase{1280, 720, 1.0, 0.7},      // 0.65 would not fit; 0.7 is the floor
                                           FitCase{2560, 1400, 1.0, 1.25},    // 1400 / 1100 = 1.27…
                                           FitCase{5120, 2800, 2.0, 1.25},    // the same in physical pixels at 200 %
                                           FitCase{8000, 8000, 1.0, 1.5},
                                           FitCase{0, 0, 1.0, 1.5}));         // a work area of nothing

TEST_F(UiScaleTest, TheWindowNeverOutgrowsItsWorkAreaAndIsPulledBackIntoIt) {
    one_monitor(1280, 720);
    shell->position = {500, 300};
    Json r = call("ui_scale_set", {{"scale", 1.0}});
    ASSERT_EQ(r["ok"], true);
    // The zoom stays as asked although it is more than fits; only the window is cut, from 1360 by
    // 1100 to the 1280 by 720 there is.
    EXPECT_DOUBLE_EQ(shell->zoom, 1.0);
    EXPECT_EQ(size().width, 1280);
    EXPECT_EQ(size().height, 720);
    // At 500,300 a window as large as the work area would hang over its edge, so it has to go back
    // to the corner.
    EXPECT_EQ(where(), (std::pair<double, double>{0, 0}));
}

TEST_F(UiScaleTest, AFolderThatCannotBeWrittenStillAppliesTheScale) {
    one_monitor(3840, 2160);
    // A file where the folder should be: no folder can be made there, not even by root.
    std::filesystem::create_directories(file().parent_path().parent_path());
    // Creates a plain file under the folder's own name.
    std::ofstream(file().parent_path()) << "in the way";
    Json r = call("ui_scale_set", {{"scale", 1.2}});
    // Applying and saving are answered separately: "ok" speaks for the scale on screen, "saved"
    // for the next start.
    EXPECT_EQ(r["ok"], true);
    EXPECT_EQ(r["saved"], false);
    EXPECT_TRUE(r["error"].get<std::string>().starts_with("缩放已生效，但没存下来（下次打开会回到原来的大小）：")) << r;
    EXPECT_GT(r["error"].get<std::string>().size(), std::string("缩放已生效，但没存下来（下次打开会回到原来的大小）：").size())
        << "the reason is missing";
    EXPECT_DOUBLE_EQ(shell->zoom, 1.2);
}

TEST_F(UiScaleTest, OnlyTheMainWindowMayChangeTheScale) {
    second_window();
    // The last argument is the label of the window the command comes from.
    Json r = call("ui_scale_set", {{"scale", 1.2}}, "l4");
    EXPECT_EQ(r, (Json{{"ok", false}, {"error", "只有主界面能改缩放"}}));
    EXPECT_DOUBLE_EQ(shell->zoom, 1.0);
}

TEST_F(UiScaleTest, ARefusedZoomAnswersBeforeAnythingChanges) {
    shell->fail_zoom = true;
    Json r = call("ui_scale_set", {{"scale", 1.2}});
    EXPECT_EQ(r["ok"], false);
    EXPECT_TRUE(r["error"].get<std::string>().starts_with("设置缩放失败: "));
    // The zoom is tried before the file is written, so a refusal must not leave a scale on disk
    // that was never shown.
    EXPECT_FALSE(std::filesystem::exists(file()));
    EXPECT_TRUE(call("ui_scale_get")["fitMax"].is_null());
}

TEST_F(UiScaleTest, BrokenOrForeignFilesReadAsOne) {
    std::filesystem::create_directories(file().parent_path());
    // In turn: nothing, cut-off JSON, an array instead of an object, text instead of a number, and
    // an object without the key.
    for (const char* text : {"", "{\"scale\":", "[1.2]", "{\"scale\":\"1.2\"}", "{\"other\":1}"}) {
        // Opening empties the file, and the temporary stream is closed at the end of the
        // statement, so the text is on disk before it is read.
        std::ofstream(file()) << text;
        EXPECT_DOUBLE_EQ(read_saved_ui_scale(*app), 1.0) << text;
    }
    std::ofstream(file()) << "{\"scale\":1.23}";
    // Reading normalises as well, so a value edited by hand ends on a step: 1.23 is 24.6 steps, so
    // 25.
    EXPECT_DOUBLE_EQ(read_saved_ui_scale(*app), 1.25);
    Json g = call("ui_scale_get");
    // The saved scale is reported before it has been applied; fitMax stays null because no fit to
    // a monitor has been worked out yet.
    EXPECT_EQ(g, (Json{{"ok", true}, {"scale", 1.25}, {"wanted", 1.25}, {"fitMax", nullptr}, {"min", 0.7}, {"max", 1.5}}));
}

TEST_F(UiScaleTest, AtStartASavedScaleIsAppliedAndMainCentred) {
    one_monitor(3840, 2160);
    std::filesystem::create_directories(file().parent_path());
    std::ofstream(file()) << "{\"scale\":1.1}";
    apply_ui_scale_at_start(*app);
    EXPECT_DOUBLE_EQ(shell->zoom, 1.1);
    // 1360 × 1.1 = 1496.
    EXPECT_EQ(size().width, 1496);
    EXPECT_EQ(count_ops("center main"), 1u);
}

TEST_F(UiScaleTest, AtStartScaleOneTouchesALargeMonitorNotButShrinksToASmallOne) {
    one_monitor(3840, 2160);
    apply_ui_scale_at_start(*app);
    // Not even a zoom of 1.0 is set, so an ordinary start leaves the window as it was created.
    EXPECT_EQ(count_ops("set_zoom_level 1.000000 main"), 0u);
    EXPECT_EQ(count_ops("center main"), 0u);

    // 720 is less than the 1100 main needs at scale 1, so now the start has work to do without any
    // saved file.
    one_monitor(1280, 720);
    apply_ui_scale_at_start(*app);
    EXPECT_DOUBLE_EQ(shell->zoom, 1.0);
    EXPECT_EQ(size().width, 1280);
    EXPECT_EQ(size().height, 720);
    EXPECT_EQ(count_ops("center main"), 1u);
}

TEST_F(UiScaleTest, AtStartWithoutMainTheFailureIsPrinted) {
    shell->destroy("main");
    testing::internal::CaptureStderr();
    apply_ui_scale_at_start(*app);
    // There is no caller to answer at start-up, so the error goes to the log and the start goes
    // on.
    EXPECT_NE(testing::internal::GetCapturedStderr().find("[ui-scale] 启动时用上缩放失败: 主窗口不存在"), std::string::npos);
}

TEST_F(UiScaleTest, AScaleChangeOfMainRefitsToTheSavedScale) {
    one_monitor(3840, 2160);
    std::filesystem::create_directories(file().parent_path());
    std::ofstream(file()) << "{\"scale\":1.3}";
    testing::internal::CaptureStdout();
    // Comes first and must be ignored; the count at the end would show a second refit.
    shell->on_event("l4", platform::WindowEvent::ScaleChanged);
    shell->on_event("main", platform::WindowEvent::ScaleChanged);
    ASSERT_TRUE(eventually([&] {
        // The refit is not done inside the event but arrives through the loop, which runs only
        // when drained.
        loop->drain();
        return shell->zoom == 1.3;
    }));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[ui-scale] 系统缩放 / 换屏 ⇒ 主窗口按 1.3 重新对齐尺寸"), std::string::npos) << out;
    EXPECT_EQ(count_ops("set_zoom_level 1.300000 main"), 1u) << "only main's change refits";
}

TEST_F(UiScaleTest, InFreePlacementTheSizeWaitsForTheWayBack) {
    one_monitor(3840, 2160);
    ASSERT_EQ(call("free_mode_set", {{"enabled", true}})["ok"], true);
    auto spread = size();
    Json r = call("ui_scale_set", {{"scale", 1.2}});
    EXPECT_EQ(r["ok"], true);
    EXPECT_DOUBLE_EQ(shell->zoom, 1.2);
    // In free placement the window's size belongs to that mode, so the zoom changes at once and
    // the size stays.
    EXPECT_EQ(size().width, spread.width);
    ASSERT_EQ(call("free_mode_set", {{"enabled", false}})["ok"], true);
    // Leaving the mode uses the new scale, not the size from before: 1360 × 1.2 = 1632 and 1100 ×
    // 1.2 = 1320.
    EXPECT_EQ(size().width, 1632);
    EXPECT_EQ(size().height, 1320);
}

TEST_F(UiScaleTest, OnTheSideScreenOnlyTheRestoreSizeChanges) {
    one_monitor(3840, 2160);
    shell->scale = 1.5;
    auto spread = size();
    {
        // The block gives the lock back before the command runs, since the command works on the
        // same state.
        std::lock_guard lock(SIDESCREEN_STATE_LOCK);
        SIDESCREEN_STATE = SideScreenState{"RIGHT-2", {3840, 0, 1920, 1040}, SideScreenRect{40, 50, 1000, 900}};
    }
    SIDESCREEN_ON.store(true);
    Json r = call("ui_scale_set", {{"scale", 1.2}});
    // Switched off before any check, because the flag is global and a failed ASSERT below would
    // leave it on.
    SIDESCREEN_ON.store(false);
    std::optional<SideScreenState> taken;
    {
        std::lock_guard lock(SIDESCREEN_STATE_LOCK);
        // The swap takes the state out and leaves none behind, so the next test starts without a
        // side screen.
        taken.swap(SIDESCREEN_STATE);
    }
    EXPECT_EQ(r["ok"], true) << r;
    EXPECT_DOUBLE_EQ(shell->zoom, 1.2);
    EXPECT_EQ(size().width, spread.width) << "the window on the side screen keeps its bounds";
    EXPECT_EQ(size().height, spread.height);
    // The lines below dereference both, so the test must stop here if either is missing.
    ASSERT_TRUE(taken && taken->restore);
    EXPECT_EQ(taken->restore->x, 40) << "the way back keeps its place";
    EXPECT_EQ(taken->restore->y, 50);
    EXPECT_EQ(taken->restore->width, 2448u) << "1360 × 1.2 logical pixels at scale factor 1.5";
    // 1100 × 1.2 × 1.5 = 1980. The restore size is in physical pixels, so the monitor's factor
    // comes on top of the scale.
    EXPECT_EQ(taken->restore->height, 1980u);
    EXPECT_EQ(taken->side.width, 1920u);
}

}  // namespace
}  // namespace k4
