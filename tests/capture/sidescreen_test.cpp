// The monitor lists on the recording shell and a scripted desktop: the record of one monitor,
// the marks for the primary, the main window's and Photoshop's monitor, and the work areas in
// the main page's coordinates.
#include "capture/sidescreen_state.h"
#include "capture_fixture.h"
#include "platform/edid.h"

namespace k4 {
namespace {

using test::CaptureFixture;
using platform::MonitorInfo;

MonitorInfo monitor(std::string name, int x, int y, unsigned w, unsigned h, double scale = 1.0, std::string hw = "",
                    std::string friendly = "") {
    MonitorInfo m{name.empty() ? std::nullopt : std::optional<std::string>(name), x, y, w, h, scale, x, y, w, h - 40};
    m.hw = std::move(hw);
    m.friendly = std::move(friendly);
    return m;
}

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
    for (const auto& row : rows) EXPECT_EQ(monitor_record(row.m, 3, std::nullopt, std::nullopt, std::nullopt)[row.key], row.expected) << row.name;

    // Marks by rectangle: a mirrored twin is marked as well; the Photoshop point's edges.
    const auto twin = monitor("TWIN", 0, 0, 1920, 1080);
    const auto other = monitor("OTHER", 1920, 0, 1920, 1080);
    auto rec = [&](const MonitorInfo& m, std::optional<ScreenPoint> ps) { return monitor_record(m, 0, ps, a, a); };
    EXPECT_EQ(rec(twin, std::nullopt)["primary"], true);
    EXPECT_EQ(rec(twin, std::nullopt)["current"], true);
    EXPECT_EQ(rec(other, std::nullopt)["primary"], false);
    EXPECT_EQ(rec(other, ScreenPoint{1920, 0})["photoshop"], true);
    EXPECT_EQ(rec(twin, ScreenPoint{1920, 0})["photoshop"], false);
    EXPECT_EQ(rec(twin, ScreenPoint{1919, 1079})["photoshop"], true);
}

class Monitors : public CaptureFixture {
protected:
    Monitors() {
        set_monitors({monitor("LEFT", -1920, 0, 1920, 1080, 1.0, "DEL40F4", "DELL"), monitor("MID", 0, 0, 2560, 1440, 1.5, "DEL40F4", "DELL"),
                      monitor("RIGHT", 2560, 0, 1920, 1080)});
        shell->primary_index = 1;
        shell->position = {100, 50};  // main on MID
        desktop->set_window(0x9001, {"Photoshop", "未标题-1 @ 100%", 4242});
        desktop->set_image(4242, "C:\\Program Files\\Adobe\\Adobe Photoshop 2024\\Photoshop.exe");
        desktop->set_window(0x9002, {"Firefox", "Mozilla Firefox", 4343});
        desktop->set_image(4343, "/usr/lib/firefox/firefox");
    }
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
        desktop->top = row.top;
        EXPECT_EQ(marks("photoshop"), row.expected);
    }
}

TEST_F(Monitors, DialogScreensInPageCoordinates) {
    // UI scale 1.25 on a monitor at 150 %: 1.875 physical pixels per page pixel.
    *ui_scale->applied.lock() = UiScaleApplied{1.25, std::nullopt};
    shell->scale = 1.5;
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
    struct Reset {
        ~Reset() {
            SIDESCREEN_ON.store(false);
            LAST_MAIN_CURSOR.valid.store(false);
        }
    } reset;
    EXPECT_EQ(call("sidescreen_cursor_return"), (Json{{"ok", false}, {"error", "不在副屏模式"}}));
    SIDESCREEN_ON.store(true);
    EXPECT_EQ(call("sidescreen_cursor_return"), (Json{{"ok", false}, {"error", "还没记到鼠标在主屏上的位置"}}));
    LAST_MAIN_CURSOR.x.store(-700);
    LAST_MAIN_CURSOR.y.store(420);
    LAST_MAIN_CURSOR.valid.store(true);
    EXPECT_EQ(call("sidescreen_cursor_return"), (Json{{"ok", true}, {"x", -700}, {"y", 420}}));
    ASSERT_TRUE(shell->cursor_position());
    EXPECT_EQ(shell->cursor_position()->x, -700);
    EXPECT_EQ(shell->cursor_position()->y, 420);
    shell->refuse_cursor_move = true;
    EXPECT_EQ(call("sidescreen_cursor_return"), (Json{{"ok", false}, {"x", -700}, {"y", 420}}));
    SIDESCREEN_ON.store(false);
    EXPECT_EQ(call("sidescreen_cursor_return")["error"], "不在副屏模式") << "a point remembered earlier is not used while off";
}

TEST(Edid, MakerProductAndName) {
    auto e = test::edid_fixture();
    EXPECT_EQ(platform::edid_identity(e.data(), e.size()), (std::pair<std::string, std::string>{"LMV1234", "K4 TEST"}));
    auto nameless = test::edid_fixture(false);
    EXPECT_EQ(platform::edid_identity(nameless.data(), nameless.size()).second, "");
    EXPECT_EQ(platform::edid_identity(e.data(), 127), (std::pair<std::string, std::string>{}));
    e[1] = 0;
    EXPECT_EQ(platform::edid_identity(e.data(), e.size()), (std::pair<std::string, std::string>{}));
}

}  // namespace
}  // namespace k4
