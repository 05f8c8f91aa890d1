// The viewer window's commands on the recording shell through the real dispatcher: how the
// raw-body headers are read, the sequence number binding bytes to metadata, the hand-off per
// label, and a window that is opened twice or cannot be made.
#include "window_fixture.h"
#include "cache/viewer_window.h"
#include "shell/window_host.h"

namespace k4 {
namespace {

// Each test gets a fresh App with the viewer commands added to it. The three helpers cover what
// call() cannot: a raw request body, a raw answer, and the state as it is stored, past any
// command.
class Viewer : public test::WindowFixture {
protected:
    // Runs after the base constructor, so `app` already exists and holds the window behaviour and
    // overlay commands.
    Viewer() { register_viewer_commands(app->commands()); }
    std::size_t creates(const std::string& label) { return count_ops("create " + label); }

    // Builds the request by hand because call() can only send JSON arguments: the image travels in
    // `raw`, flagged by `raw_body`, and its type and number travel as headers. The reply is still
    // JSON.
    Json put(std::string bytes, Headers headers) {
        std::shared_ptr<test::CaptureSink> sink;
        Request r = test::make_request("viewer_put_image", nullptr, "main", "lumivander://localhost/ui.html", &sink);
        r.raw_body = true;
        r.raw = std::move(bytes);
        r.headers = std::move(headers);
        dispatch_request(*app, std::move(r));
        return parse_json(sink->wait().body);
    }
    // The bytes a `viewer_get_image` answers (the viewer page asks from its own window).
    std::string get(Json args) {
        // EXPECT and not ASSERT below, since a fatal gtest check returns without a value and this
        // helper must return a string. A refused number also answers with the Bytes kind, only
        // with an empty body.
        std::shared_ptr<test::CaptureSink> sink;
        dispatch_request(*app, test::make_request("viewer_get_image", std::move(args), "viewer",
                                                  "lumivander://localhost/viewer-window.html", &sink));
        Outcome o = sink->wait();
        EXPECT_EQ(o.kind, Outcome::Kind::Bytes);
        return o.body;
    }
    std::pair<std::string, std::uint64_t> stored() {
        // The pair is copied out while `d` still holds the lock, so type and number belong to the
        // same put.
        auto d = app->state<OverlayState>()->data.lock();
        return {d->viewer_image_mime, d->viewer_image_seq};
    }
};

// One put and what must be stored after it. `nullopt` means the header is not sent at all, which
// differs from sending an empty one: a missing mime becomes image/png, an empty mime stays empty.
struct HeaderRow {
    const char* name;
    std::optional<std::string> mime;
    std::optional<std::string> seq;
    std::string stored_mime;
    std::uint64_t stored_seq;
};

class PutHeaders : public Viewer, public ::testing::WithParamInterface<HeaderRow> {};

TEST_P(PutHeaders, TypeAndNumberAreTakenOnlyWhenPrintableAndWellFormed) {
    const HeaderRow& row = GetParam();
    // A leftover from an earlier put must not survive a header that cannot be read.
    ASSERT_EQ(put("old", {{"mime", "image/webp"}, {"seq", "99"}}), (Json{{"ok", true}}));
    Headers h;
    // An unset optional adds no key, so the "no headers" row sends an empty map.
    if (row.mime) h["mime"] = *row.mime;
    if (row.seq) h["seq"] = *row.seq;
    EXPECT_EQ(put("PNGDATA", h), (Json{{"ok", true}})) << row.name;
    // The earlier put used image/webp and 99, values that no row expects, so a leftover of either
    // shows up here. A bad header does not fail the put; it only resets its own field to image/png
    // or 0.
    EXPECT_EQ(stored(), std::make_pair(row.stored_mime, row.stored_seq)) << row.name;
    // Reads with the number just checked. For the malformed rows that is 0, so the fallback number
    // still fetches the bytes.
    EXPECT_EQ(get(Json{{"seq", row.stored_seq}}), "PNGDATA") << row.name;
}

// A number is taken whole or not at all: one leading plus and then digits, so "7a" gives 0 and not
// 7. 18446744073709551615 is the largest 64-bit value and is kept; one more gives 0 and does not
// wrap. In a mime the tab passes, while 0x7f and bytes above it bring back image/png. Tests are
// named by index because the row names contain spaces, which gtest does not accept in a test name.
INSTANTIATE_TEST_SUITE_P(
    Headers, PutHeaders,
    ::testing::Values(HeaderRow{"no headers", std::nullopt, std::nullopt, "image/png", 0},
                      HeaderRow{"plain", std::string("image/jpeg"), std::string("12"), "image/jpeg", 12},
                      HeaderRow{"one plus", std::nullopt, std::string("+7"), "image/png", 7},
                      HeaderRow{"sign alone", std::nullopt, std::string("+"), "image/png", 0},
                      HeaderRow{"two signs", std::nullopt, std::string("++7"), "image/png", 0},
                      HeaderRow{"trailing letter", std::nullopt, std::string("7a"), "image/png", 0},
                      HeaderRow{"minus", std::nullopt, std::string("-1"), "image/png", 0},
                      HeaderRow{"largest", std::nullopt, std::string("18446744073709551615"), "image/png",
                                18446744073709551615ull},
                      HeaderRow{"2^64 overflows", std::nullopt, std::string("18446744073709551616"), "image/png", 0},
                      HeaderRow{"control byte in seq", std::nullopt, std::string("7\x01"), "image/png", 0},
                      HeaderRow{"tab is printable", std::string("image/png\t"), std::nullopt, "image/png\t", 0},
                      HeaderRow{"control byte in mime", std::string("image/\x7f" "png"), std::nullopt, "image/png", 0},
                      HeaderRow{"high byte in mime", std::string("image/p\xc3\xa9"), std::nullopt, "image/png", 0},
                      HeaderRow{"empty mime stays empty", std::string(""), std::nullopt, "", 0}),
    [](const auto& info) { return std::to_string(info.index); });

TEST_F(Viewer, AJsonBodyIsRefusedAndStoresNothing) {
    // Something must be stored first, or the checks at the end could not tell "left alone" from
    // "never written".
    ASSERT_EQ(put("first", {{"seq", "3"}}), (Json{{"ok", true}}));
    // call() leaves `raw_body` unset, so these bytes arrive as a JSON array and are refused.
    EXPECT_EQ(call("viewer_put_image", {{"bytes", {1, 2, 3}}}), (Json{{"ok", false}, {"error", "大图数据必须以二进制发送"}}));
    EXPECT_EQ(get(Json::object()), "first");
    EXPECT_EQ(stored().second, 3u);
}

TEST_F(Viewer, OnlyTheNumberOfTheStoredBytesGetsThem) {
    EXPECT_EQ(get(Json::object()), "") << "nothing was ever sent";
    ASSERT_EQ(put("one", {{"seq", "1"}}), (Json{{"ok", true}}));
    EXPECT_EQ(get(Json{{"seq", 1}}), "one");
    // There is one slot: this put replaces both the bytes and the number of the first.
    ASSERT_EQ(put("two", {{"seq", "2"}}), (Json{{"ok", true}}));
    EXPECT_EQ(get(Json{{"seq", 1}}), "") << "a stale number must not get the newer image";
    EXPECT_EQ(get(Json{{"seq", 2}}), "two");
    EXPECT_EQ(get(Json{{"seq", nullptr}}), "two") << "no number: whatever is stored";
    EXPECT_EQ(get(Json::object()), "two");
    EXPECT_EQ(get(Json{{"seq", 2}}), "two") << "reading took the bytes away";
    // A large body goes through untouched.
    std::string big(3 << 20, '\0');
    // 131 is odd, so any 256 neighbouring bytes hold every byte value once: 0, 131, 6 and so on.
    // Zeros, line ends and bytes over 0x7f are thus all in the body, and a step that treats it as
    // text would change it.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131);
    ASSERT_EQ(put(big, {{"seq", "3"}}), (Json{{"ok", true}}));
    EXPECT_EQ(get(Json{{"seq", 3}}), big);
}

// The metadata reaches the page in two ways, as a `viewer:data` event and as the answer to
// `overlay_ready`. The test checks both after an open and after an update.
TEST_F(Viewer, OpenStoresTheMetaSendsItAndTheSecondOpenLeavesTheWindowWhereItIs) {
    Json meta1{{"num", 1}, {"total", 3}, {"reset", true}, {"mime", "image/png"}, {"seq", 1}};
    EXPECT_EQ(call("viewer_open", {{"meta", meta1}}), (Json{{"ok", true}}));
    auto* w = shell->find("viewer");
    ASSERT_TRUE(w);
    EXPECT_EQ(w->url, app_page_url("viewer-window.html"));
    EXPECT_EQ(creates("viewer"), 1u);
    ASSERT_EQ(sent("viewer:data").size(), 1u);
    EXPECT_EQ(sent("viewer:data")[0].label, "viewer");
    // Compared as parsed JSON, so the order of keys in the payload text does not matter.
    EXPECT_EQ(parse_json(sent("viewer:data")[0].payload), meta1);
    EXPECT_EQ(call("overlay_ready", {{"label", "viewer"}}), meta1);

    // Puts the window at a place of the test's own choosing, so that a second open which positions
    // it again is noticed.
    shell->set_outer_position("viewer", 300, 200);
    // Taken after the move, so the move itself is not counted against the second open.
    auto ops = shell->ops_snapshot().size();
    Json meta2{{"num", 2}, {"total", 3}, {"reset", true}, {"mime", "image/png"}, {"seq", 2}};
    EXPECT_EQ(call("viewer_open", {{"meta", meta2}}), (Json{{"ok", true}}));
    EXPECT_EQ(creates("viewer"), 1u) << "the open viewer was made again";
    EXPECT_EQ(shell->ops_snapshot().size(), ops) << "the open viewer was moved, shown or focused";
    EXPECT_EQ(shell->find("viewer")->pos->x, 300);
    ASSERT_EQ(sent("viewer:data").size(), 2u);
    EXPECT_EQ(parse_json(sent("viewer:data")[1].payload), meta2);

    Json meta3{{"num", 3}, {"total", 3}, {"reset", false}, {"mime", "image/png"}, {"seq", 3}};
    EXPECT_EQ(call("viewer_update", {{"meta", meta3}}), (Json{{"ok", true}}));
    EXPECT_EQ(parse_json(sent("viewer:data").back().payload), meta3);
    EXPECT_EQ(call("overlay_ready", {{"label", "viewer"}}), meta3);
}

// The close drops the window but neither the metadata nor the image, so both are read again
// afterwards.
TEST_F(Viewer, ClosingTellsMainAndKeepsTheHandOff) {
    shell->close_destroys = true;
    ASSERT_EQ(put("img", {{"seq", "4"}}), (Json{{"ok", true}}));
    Json meta{{"num", 0}, {"total", 0}, {"reset", true}, {"mime", "image/png"}, {"seq", 4}};
    ASSERT_EQ(call("viewer_open", {{"meta", meta}}), (Json{{"ok", true}}));
    EXPECT_EQ(call("viewer_close"), (Json{{"ok", true}}));
    EXPECT_FALSE(shell->exists("viewer"));
    auto closed = sent("viewer:closed");
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].label, "main");
    EXPECT_EQ(parse_json(closed[0].payload), Json::object());
    EXPECT_EQ(call("overlay_ready", {{"label", "viewer"}}), meta);
    EXPECT_EQ(get(Json{{"seq", 4}}), "img");
    EXPECT_EQ(call("viewer_close"), (Json{{"ok", true}})) << "closing no window is no failure";
    // Still one event: the second close found no window and announced nothing.
    EXPECT_EQ(sent("viewer:closed").size(), 1u);
    // An update without a window stores and answers; its event has no one to go to.
    EXPECT_EQ(call("viewer_update", {{"meta", {{"seq", 5}}}}), (Json{{"ok", true}}));
    EXPECT_EQ(call("overlay_ready", {{"label", "viewer"}}), (Json{{"seq", 5}}));
}

TEST_F(Viewer, AWindowThatCannotBeMadeAnswersTheShellsTextAndKeepsThePayload) {
    shell->fail_create = true;
    Json meta{{"num", 1}, {"total", 2}, {"reset", true}, {"seq", 1}};
    Json reply = call("viewer_open", {{"meta", meta}});
    EXPECT_EQ(reply, (Json{{"ok", false}, {"error", "窗口系统没有创建窗口"}}));
    // No window, no event; yet the next check reads the metadata back, so it is stored even when
    // creation fails.
    EXPECT_TRUE(sent("viewer:data").empty());
    EXPECT_EQ(call("overlay_ready", {{"label", "viewer"}}), meta);
    shell->fail_create = false;
    EXPECT_EQ(call("viewer_open", {{"meta", meta}}), (Json{{"ok", true}}));
    // The count covers the whole test: one event in total means that only the successful retry
    // sent one.
    EXPECT_EQ(sent("viewer:data").size(), 1u);
}

TEST_F(Viewer, OverlayReadyAnswersPerLabel) {
    {
        // The inner braces release this lock before the calls below, whose handler reads the same
        // data.
        auto d = app->state<OverlayState>()->data.lock();
        d->viewer_payload = Json{{"who", "viewer"}};
        d->editor_payload = Json{{"who", "editor"}};
        d->l4_payload = Json{{"who", "l4"}};
    }
    // A label without a payload of its own gets the l4 one, as "anything" shows. Each label is
    // asked twice because an answer must not use the payload up.
    for (auto [label, who] : {std::pair{"viewer", "viewer"}, {"editor", "editor"}, {"l4", "l4"}, {"anything", "l4"}})
        for (int i = 0; i < 2; ++i)
            EXPECT_EQ(call("overlay_ready", {{"label", label}}), (Json{{"who", who}})) << label << " read " << i;
}

}  // namespace
}  // namespace k4
