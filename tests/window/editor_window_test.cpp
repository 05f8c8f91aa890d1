// The silhouette editor's window on the recording shell: placement on the work area, the
// remembered bounds, the close hand-shake and the save relay tied to the editor session.
#include <future>

#include "cache/editor_window.h"
#include "window_fixture.h"

namespace k4 {
namespace {

const Caller kMain{"main", std::string("lumivander://localhost/ui.html")};
const Caller kEditor{"editor", std::string("lumivander://localhost/silhouette-editor.html")};
const Caller kViewer{"viewer", std::string("lumivander://localhost/viewer-window.html")};

struct PlaceRow {
    const char* what;
    platform::MonitorInfo work;
    const char* saved;  // the bounds file's text
    EditorPlacement want;
};

const platform::MonitorInfo kWide{std::string("W"), 0, 0, 1920, 1080, 1.0, 0, 0, 1920, 1040};
const platform::MonitorInfo kNarrow{std::string("N"), 0, 0, 800, 600, 1.0, 0, 0, 800, 560};
const platform::MonitorInfo kRightOf{std::string("R"), 1920, 0, 2560, 1440, 1.0, 1920, 30, 2560, 1400};

class Placement : public ::testing::TestWithParam<PlaceRow> {};

TEST_P(Placement, FollowsTheWorkAreaAndTheSavedBounds) {
    const PlaceRow& row = GetParam();
    Json saved = Json::parse(row.saved, nullptr, false);
    if (saved.is_discarded()) saved = nullptr;
    EditorPlacement got = place_editor(row.work, saved);
    EXPECT_EQ(got.x, row.want.x) << row.what;
    EXPECT_EQ(got.y, row.want.y) << row.what;
    EXPECT_EQ(got.width, row.want.width) << row.what;
    EXPECT_EQ(got.height, row.want.height) << row.what;
}

INSTANTIATE_TEST_SUITE_P(
    Editor, Placement,
    ::testing::Values(
        PlaceRow{"no file: 70 % by 75 %, centred", kWide, "", {288, 130, 1344, 780}},
        PlaceRow{"an 800 px work area: 800 wide at its left edge, whatever the file says", kNarrow,
                 R"({"height":900,"width":1500,"x":300,"y":40})", {0, 0, 800, 560}},
        PlaceRow{"a saved x far left is clamped to the work area", kWide, R"({"height":700,"width":1000,"x":-5000,"y":10})",
                 {0, 10, 1000, 700}},
        PlaceRow{"a fractional x counts as missing and centres", kWide, R"({"height":700,"width":1000,"x":12.5,"y":10})",
                 {460, 10, 1000, 700}},
        PlaceRow{"a negative or text width counts as missing", kWide, R"({"height":700,"width":-4,"x":0,"y":0})",
                 {0, 0, 1344, 700}},
        PlaceRow{"a text width counts as missing", kWide, R"({"height":700,"width":"1200","x":0,"y":0})", {0, 0, 1344, 700}},
        PlaceRow{"below the minimum grows to 900 by 620", kWide, R"({"height":100,"width":100,"x":0,"y":0})",
                 {0, 0, 900, 620}},
        PlaceRow{"a second monitor's work area", kRightOf, R"({"height":800,"width":1200,"x":2000,"y":0})",
                 {2000, 30, 1200, 800}},
        PlaceRow{"not JSON: the defaults", kWide, "{oops", {288, 130, 1344, 780}}));

class Editor : public test::WindowFixture {
protected:
    Editor() {
        shell->close_destroys = true;
        shell->monitor_list = std::vector<platform::MonitorInfo>{kWide};
    }
    Json open(const std::string& session) { return editor_open(*app, kMain, Json{{"editorSession", session}, {"assets", Json::array()}}); }
    std::size_t events(const std::string& label, const std::string& event) {
        std::size_t n = 0;
        for (auto& s : shell->sent_snapshot()) n += s.label == label && s.event == event;
        return n;
    }
    std::string request_id() {
        for (auto& s : shell->sent_snapshot())
            if (s.event == "editor:saved") last_request = parse_json(s.payload)["_editorRequestId"].get<std::string>();
        return last_request;
    }
    std::string bounds_text() {
        std::ifstream in(editor_bounds_path(*app));
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Waits, by polling the sent events, until the save has gone to the main window.
    void wait_for_saved_event(std::size_t n) {
        for (int i = 0; i < 2000 && events("main", "editor:saved") < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(events("main", "editor:saved"), n);
    }
    test::TempHome home;
    std::string last_request;
};

TEST_F(Editor, FocusOnlyTellsWhetherAWindowExistsAndStoresNothing) {
    EXPECT_EQ(editor_open(*app, kMain, Json{{"focusOnly", true}}), (Json{{"existing", false}, {"ok", true}}));
    EXPECT_FALSE(shell->exists("editor"));
    EXPECT_TRUE(app->state<OverlayState>()->data.lock()->editor_payload.is_null());
    ASSERT_EQ(open("s1"), (Json{{"ok", true}}));
    EXPECT_EQ(editor_open(*app, kMain, Json{{"focusOnly", true}}), (Json{{"existing", true}, {"ok", true}}));
    EXPECT_EQ(events("editor", "editor:data"), 1u);
}

TEST_F(Editor, AFrameCloseWhileUnsavedKeepsTheWindowAndAsksThePage) {
    ASSERT_EQ(open("s1"), (Json{{"ok", true}}));
    EXPECT_FALSE(shell->user_close("editor"));
    EXPECT_TRUE(shell->exists("editor"));
    EXPECT_EQ(events("editor", "editor:request-close"), 1u);
    EXPECT_EQ(editor_close(*app, kEditor, Json("other")), (Json{{"code", "SILHOUETTE_EDITOR_STALE"}, {"error", "编辑会话已切换"}, {"ok", false}}));
    EXPECT_TRUE(shell->exists("editor"));
    EXPECT_EQ(editor_close(*app, kViewer, nullptr), error_reply("EDITOR_CALLER_DENIED"));
    EXPECT_EQ(editor_close(*app, kMain, Json("s1")), (Json{{"ok", true}}));
    EXPECT_FALSE(shell->exists("editor"));
}

// Through the dispatcher: the session is optional text; absent or null closes whatever editor
// is open, any other type is the frame's refusal and closes nothing.
TEST_F(Editor, CloseCommandTakesAnOptionalSessionText) {
    register_editor_commands(app->commands());
    ASSERT_EQ(open("s1"), (Json{{"ok", true}}));
    for (Json bad : {Json{{"editorSession", 7}}, Json{{"editorSession", Json::array({"s1"})}}}) {
        Json r = call("editor_close", bad);
        EXPECT_EQ(r, (Json{{"rejected", argument_error_text("editor_close", "editorSession", std::string("需要文字，收到") + json_type_name(bad["editorSession"]))}})) << bad.dump();
        EXPECT_TRUE(shell->exists("editor")) << bad.dump();
    }
    EXPECT_EQ(call("editor_close", {{"editorSession", "other"}})["code"], "SILHOUETTE_EDITOR_STALE");
    EXPECT_EQ(call("editor_close", {{"editorSession", nullptr}}), (Json{{"ok", true}}));
    EXPECT_FALSE(shell->exists("editor"));
    ASSERT_EQ(open("s2"), (Json{{"ok", true}}));
    EXPECT_EQ(call("editor_close"), (Json{{"ok", true}})) << "no session at all";
    EXPECT_FALSE(shell->exists("editor"));
}

TEST_F(Editor, BoundsSurviveOpenCloseCyclesUnchanged) {
    for (int cycle = 0; cycle < 3; ++cycle) {
        ASSERT_EQ(open("s" + std::to_string(cycle)), (Json{{"ok", true}}));
        if (cycle == 0) shell->set_outer_position("editor", 120, 90);
        ASSERT_EQ(editor_close(*app, kEditor, nullptr), (Json{{"ok", true}}));
        EXPECT_EQ(bounds_text(), R"({"height":780,"width":1344,"x":120,"y":90})") << "cycle " << cycle;
    }
    auto* w = (open("again"), shell->find("editor"));
    ASSERT_TRUE(w && w->pos && w->size);
    EXPECT_EQ(w->pos->x, 120);
    EXPECT_EQ(w->size->width, 1344);
}

TEST_F(Editor, AMaximisedCloseKeepsTheBoundsTheUserLastGaveIt) {
    ASSERT_EQ(open("s1"), (Json{{"ok", true}}));
    shell->set_outer_position("editor", 120, 90);
    ASSERT_EQ(editor_close(*app, kEditor, nullptr), (Json{{"ok", true}}));
    const std::string kept = bounds_text();
    ASSERT_EQ(open("s2"), (Json{{"ok", true}}));
    ASSERT_TRUE(shell->maximize("editor"));
    shell->set_outer_position("editor", 0, 0);
    shell->set_outer_size("editor", 1920, 1160);
    ASSERT_EQ(editor_close(*app, kEditor, nullptr), (Json{{"ok", true}}));
    EXPECT_EQ(bounds_text(), kept) << "the maximised geometry replaced the window's own";
}

TEST_F(Editor, AReopenAnswersAWaitingSaveStaleAndItsLateReceiptMismatches) {
    ASSERT_EQ(open("s1"), (Json{{"ok", true}}));
    auto save = std::async(std::launch::async, [&] { return editor_save(*app, kEditor, Json{{"editorSession", "s1"}, {"x", 1}}, std::chrono::seconds(30)); });
    wait_for_saved_event(1);
    std::string id = request_id();
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(editor_save(*app, kEditor, Json{{"editorSession", "s1"}}, std::chrono::seconds(1)), error_reply("正在保存，请等待完成"));
    ASSERT_EQ(open("s2"), (Json{{"ok", true}}));
    EXPECT_EQ(save.get(), (Json{{"code", "SILHOUETTE_EDITOR_STALE"}, {"error", "编辑会话已切换"}, {"ok", false}}));
    EXPECT_EQ(editor_saved(*app, kMain, id, "s1", Json{{"ok", true}}), error_reply("EDITOR_SAVE_ID_MISMATCH"));
}

struct ReceiptRow {
    const char* what;
    const char* result;
    const char* reaches;
};
class Receipts : public Editor, public ::testing::WithParamInterface<ReceiptRow> {};

TEST_P(Receipts, TheMainWindowsResultReachesTheEditor) {
    const ReceiptRow& row = GetParam();
    ASSERT_EQ(open("s1"), (Json{{"ok", true}}));
    auto save = std::async(std::launch::async, [&] { return editor_save(*app, kEditor, Json{{"editorSession", "s1"}}, std::chrono::seconds(30)); });
    wait_for_saved_event(1);
    EXPECT_EQ(editor_saved(*app, kViewer, request_id(), "s1", Json::parse(row.result)), error_reply("EDITOR_CALLER_DENIED"));
    EXPECT_EQ(editor_saved(*app, kMain, request_id(), "s2", Json::parse(row.result)), error_reply("EDITOR_SAVE_ID_MISMATCH"));
    EXPECT_EQ(editor_saved(*app, kMain, request_id(), "s1", Json::parse(row.result)), (Json{{"ok", true}}));
    EXPECT_EQ(save.get(), Json::parse(row.reaches)) << row.what;
}

INSTANTIATE_TEST_SUITE_P(
    Editor, Receipts,
    ::testing::Values(
        ReceiptRow{"a success with more keys, unchanged", R"({"ok":true,"saved":3})", R"({"ok":true,"saved":3})"},
        ReceiptRow{"a text", R"("done")", R"({"code":null,"error":"保存未完成，编辑内容已保留","ok":false})"},
        ReceiptRow{"ok as text", R"({"ok":"true"})", R"({"code":null,"error":"保存未完成，编辑内容已保留","ok":false})"},
        ReceiptRow{"a failure keeps its text and code", R"({"ok":false,"error":"磁盘满","code":"DISK"})",
                   R"({"code":"DISK","error":"磁盘满","ok":false})"}));

TEST_F(Editor, SavesNeedTheCurrentSessionAndAReceiptInTime) {
    ASSERT_EQ(open("s1"), (Json{{"ok", true}}));
    const Json stale{{"code", "SILHOUETTE_EDITOR_STALE"}, {"error", "编辑窗口已过期，请重新打开"}, {"ok", false}};
    EXPECT_EQ(editor_save(*app, kEditor, Json::object(), std::chrono::seconds(1)), stale);
    EXPECT_EQ(editor_save(*app, kEditor, Json{{"editorSession", "s0"}}, std::chrono::seconds(1)), stale);
    EXPECT_EQ(editor_save(*app, kMain, Json{{"editorSession", "s1"}}, std::chrono::seconds(1)), error_reply("EDITOR_CALLER_DENIED"));
    EXPECT_EQ(editor_save(*app, kEditor, Json{{"editorSession", "s1"}}, std::chrono::milliseconds(20)),
              error_reply("保存回执未返回，编辑内容已保留，请检查主窗口后重试"));
    EXPECT_FALSE(app->state<OverlayState>()->data.lock()->pending_editor_save.has_value());
    // The window destroyed while a save waits answers it.
    auto save = std::async(std::launch::async, [&] { return editor_save(*app, kEditor, Json{{"editorSession", "s1"}}, std::chrono::seconds(30)); });
    wait_for_saved_event(2);
    ASSERT_EQ(editor_close(*app, kEditor, nullptr), (Json{{"ok", true}}));
    EXPECT_EQ(save.get(), error_reply("编辑窗口已关闭"));
    shell->destroy("main");
    ASSERT_EQ(open("s3"), (Json{{"ok", true}}));
    EXPECT_EQ(editor_save(*app, kEditor, Json{{"editorSession", "s3"}}, std::chrono::seconds(1)),
              error_reply("主窗口暂时无法接收保存，编辑内容已保留，请稍后重试"));
}

}  // namespace
}  // namespace k4
