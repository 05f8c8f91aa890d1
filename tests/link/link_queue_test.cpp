// The link commands as the main page calls them, against the real queue and bridge.
#include <gtest/gtest.h>

#include <regex>

#include "core/base64.h"
#include "link_fixture.h"

namespace k4 {
namespace {

using test::BridgeFixture;

// Wants exactly three digits of milliseconds and a literal Z; an offset such as +00:00 does not
// match.
const std::regex kUtcMillis(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");

class LinkQueueTest : public BridgeFixture {};

// The order is pinned at three places, the first, index 32 and the last. Sending the listed names
// back through the lookup shows that list and check agree.
TEST_F(LinkQueueTest, WhitelistHoldsTheSeventyNineNamesInTheirStoredOrder) {
    Json names = parse_json(photoshop_action_whitelist());
    ASSERT_EQ(names.size(), 79u);
    EXPECT_EQ(names.front(), "ps.returnProbe.snapshot");
    EXPECT_EQ(names[32], "captureRefImage");
    EXPECT_EQ(names.back(), "ps.seam.apply");
    for (auto& n : names) EXPECT_TRUE(is_whitelisted_action(n.get<std::string>())) << n;
}

struct ActionCase {
    // Becomes the suffix of the test's name, so it may hold only letters, digits and underscores.
    const char* name;
    std::string action;
    std::string stored;  // empty: refused with `error`
    std::string error;
};
// Lets GoogleTest print a case by its name instead of its raw bytes.
std::ostream& operator<<(std::ostream& o, const ActionCase& c) { return o << c.name; }

// BridgeFixture already derives from testing::Test, so the parameter comes through
// WithParamInterface; TestWithParam would bring in a second Test base.
class EnqueueActionTest : public BridgeFixture, public ::testing::WithParamInterface<ActionCase> {};

TEST_P(EnqueueActionTest, TrimsThenChecksTheWhitelistExactly) {
    const auto& c = GetParam();
    Json reply = enqueue(c.action);
    // An empty stored name marks a refusal. It is an ordinary reply with ok false, not a rejected
    // command, and it must leave queue, events and counter untouched.
    if (c.stored.empty()) {
        EXPECT_EQ(reply, (Json{{"ok", false}, {"error", c.error}}));
        EXPECT_TRUE(link->queue.empty());
        EXPECT_TRUE(sent("link:queued").empty()) << "a refused action must not announce itself";
        EXPECT_EQ(link->request_counter.load(), 0u) << "a refused action used up a counter value";
    } else {
        EXPECT_EQ(reply["ok"], true);
        EXPECT_EQ(reply["command"]["action"], c.stored);
    }
}

// Trimming comes first: three spaces become empty and get the same error as no text, while the
// padded name loses its spaces and tab and is accepted. The comparison after that respects case.
INSTANTIATE_TEST_SUITE_P(
    Actions, EnqueueActionTest,
    ::testing::Values(ActionCase{"blank", "   ", "", "链路 action 不能为空"},
                      ActionCase{"empty", "", "", "链路 action 不能为空"},
                      ActionCase{"padded", "  ps.doc.info \t", "ps.doc.info", ""},
                      ActionCase{"compat_name", "getDocInfo", "getDocInfo", ""},
                      ActionCase{"other_case", "PS.DOC.INFO", "", "链路 action 不在 Photoshop 白名单内"},
                      ActionCase{"unknown", "ps.doc.delete", "", "链路 action 不在 Photoshop 白名单内"}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(LinkQueueTest, AcceptedActionsGetDenseIdsAndAnnounceThemselves) {
    Json first = enqueue("ps.doc.info", Json{{"x", 1}});
    // Refused for its capitals. It stands between two accepted actions to show that a refusal
    // leaves no gap in the numbers.
    enqueue("PS.DOC.INFO");
    Json second = enqueue("ps.layer.list");

    std::string id1 = first["requestId"], id2 = second["requestId"];
    EXPECT_TRUE(std::regex_match(id1, std::regex(R"(link-\d{13}-1)"))) << id1;
    // Looks at the ending alone, since the digits in the middle may differ between the two ids.
    EXPECT_TRUE(id2.ends_with("-2")) << "the refused action in between must not use a number: " << id2;

    // The three are requestId, action and createdAt. The size check fails if params, or another
    // field, gets into the reply.
    EXPECT_EQ(first["command"].size(), 3u);
    EXPECT_EQ(first["command"]["requestId"], id1);
    EXPECT_TRUE(std::regex_match(first["command"]["createdAt"].get<std::string>(), kUtcMillis));

    auto queued = sent("link:queued");
    ASSERT_EQ(queued.size(), 2u);
    EXPECT_EQ(queued[0].label, "main");
    EXPECT_EQ(parse_json(queued[0].payload), first["command"]) << "link:queued carries no params";
}

TEST_F(LinkQueueTest, ParamsThatAreNotAnObjectAreQueuedAsEmpty) {
    for (Json params : {Json::array({1}), Json("text"), Json(nullptr), Json(3)}) enqueue("ps.doc.info", params);
    // The enqueue() helper fills in params by itself, so the case where they are missing has to go
    // through invoke().
    invoke("link_enqueue", Json{{"payload", Json{{"action", "ps.doc.info"}}}});
    enqueue("ps.doc.info", Json{{"keep", Json::array({1, 2})}});
    ASSERT_EQ(link->queue.size(), 6u);
    // Entries 0 to 3 had a params value of the wrong type and entry 4 had none. All five are
    // queued with an empty object rather than refused.
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(link->queue[i].params, Json::object()) << i;
    EXPECT_EQ(link->queue[5].params, (Json{{"keep", Json::array({1, 2})}}));
}

TEST_F(LinkQueueTest, MalformedArgumentsAreRefusedByTheFrameBeforeQueueing) {
    // In order: no payload, a payload that is text, a payload without an action, and an action
    // that is a number. These end as Reject, unlike a name outside the whitelist, which gets a
    // normal reply with an error.
    for (Json args : {Json::object(), Json{{"payload", "ps.doc.info"}}, Json{{"payload", Json::object()}},
                      Json{{"payload", Json{{"action", 5}}}}}) {
        Outcome o;
        invoke("link_enqueue", args, &o);
        EXPECT_EQ(o.kind, Outcome::Kind::Reject) << dump_json(args);
    }
    EXPECT_TRUE(link->queue.empty());
}

TEST_F(LinkQueueTest, PollIntervalIsClampedAndReportedToThePlugIn) {
    // The range is 20 to 2000, both ends included: 5 is raised to 20 and 5000 is lowered to 2000,
    // while 180 stays as it is.
    const std::vector<std::pair<int, int>> cases = {{0, 20}, {5, 20}, {20, 20}, {180, 180}, {2000, 2000}, {5000, 2000}};
    for (auto [value, stored] : cases) {
        EXPECT_EQ(invoke("link_set_poll_ms", Json{{"value", value}}), (Json{{"ok", true}, {"pollMs", stored}})) << value;
        auto poll = send(get("/k5/commands", "x-k4-bridge-token: " + token() + "\r\n"));
        EXPECT_EQ(poll.json()["pollMs"], stored) << value;
    }
    // A negative value is rejected, not raised to 20. The stored interval stays at 2000 from the
    // last case above.
    Outcome o;
    invoke("link_set_poll_ms", Json{{"value", -1}}, &o);
    EXPECT_EQ(o.kind, Outcome::Kind::Reject);
    EXPECT_EQ(link->poll_ms.load(), 2000u);
}

TEST_F(LinkQueueTest, StatusListsQueuedIdsAndReportsWhetherTheBridgeListens) {
    std::vector<std::string> ids;
    for (int i = 0; i < 10; ++i) ids.push_back(enqueue("ps.layer.list")["requestId"]);
    Json status = invoke("link_status", Json());
    EXPECT_EQ(status["ok"], false) << "the listener flag is set only by the set-up step's bind";
    EXPECT_EQ(status["port"], 37889);
    EXPECT_EQ(status["queued"], 10);
    EXPECT_EQ(status["queuedIds"], Json(ids));
    {
        // The block releases the mutex before the poll below, because token() locks the same one.
        std::lock_guard l(link->session_mutex);
        EXPECT_EQ(status["sessionId"], link->session.session_id);
    }
    // Nothing has polled yet, so the bridge is not connected and its details are null rather than
    // left out.
    EXPECT_EQ(status["bridge"], (Json{{"connected", false}, {"clientId", nullptr}, {"bridgeVersion", nullptr},
                                      {"lastReadyAt", nullptr}, {"lastEventAt", nullptr}, {"lastPollAt", nullptr}}));

    // The first poll that comes later gets the eight oldest.
    auto poll = send(get("/k5/commands", "x-k4-bridge-token: " + token() + "\r\n")).json();
    ASSERT_EQ(poll["commands"].size(), 8u);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(poll["commands"][i]["requestId"], ids[i]);
    // A poll takes its commands out of the queue: of ten, the eight sent are gone and the last two
    // remain in order.
    EXPECT_EQ(invoke("link_status", Json())["queuedIds"], Json({ids[8], ids[9]}));
}

TEST_F(LinkQueueTest, SetUpHookBindsTheGivenPortAndSetsTheListenerFlag) {
    // Port 0 lets the system choose, so this test does not need the program's own port. The bridge
    // started here runs beside the fixture's server and shares its LinkState.
    auto started = start_link_bridge(*app, 0);
    ASSERT_TRUE(started);
    EXPECT_TRUE(link->listener_running.load());
    EXPECT_EQ(invoke("link_status", Json())["ok"], true);
    auto reply = test::raw_http(started->port(), "GET /k5/status HTTP/1.1\r\n\r\n");
    EXPECT_EQ(reply.json()["version"], "8.0.0-link-validation");

    // A second bind of a port in use fails, clears the flag, and queueing still works.
    auto clash = start_link_bridge(*app, started->port());
    EXPECT_FALSE(clash);
    // The flag follows the latest attempt to bind: it is cleared although the first listener has
    // not been stopped.
    EXPECT_FALSE(link->listener_running.load());
    EXPECT_EQ(invoke("link_status", Json())["ok"], false);
    EXPECT_EQ(enqueue("ps.doc.info")["ok"], true);
    // TearDown stops the fixture's own server and knows nothing of this one.
    started->stop();
}

// Builds the binary request body: the length of the JSON text in four bytes, lowest byte first,
// then that text, then the raw bytes. A text of 300 bytes starts with 2C 01 00 00.
std::string framed(const Json& head, std::string_view bytes) {
    const std::string text = dump_json(head);
    std::string out;
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((text.size() >> (8 * i)) & 0xffu));
    return out + text + std::string(bytes);
}

TEST_F(LinkQueueTest, ImagesSentAsBytesReachThePlugInAsBase64AtTheirPlaces) {
    // The length is given because the data holds a zero byte, at which a plain C string would end.
    const std::string a("\x89PNG\0\x01\xff", 7), b = "second image";
    // The pointers start at the payload, not at the whole head, and name places that already exist
    // and hold null. The bytes are dealt out in the order of the parts: the first 7 go to item 0
    // and the next 12 to item 1.
    Json head = {{"payload",
                  {{"action", "ps.layer.placeBatch"},
                   {"params", {{"targetDocId", 5}, {"items", {{{"imageBase64", nullptr}, {"name", "一"}}, {{"imageBase64", nullptr}}}}}}}},
                 {"binary", {{{"pointer", "/params/items/0/imageBase64"}, {"bytes", a.size()}},
                             {{"pointer", "/params/items/1/imageBase64"}, {"bytes", b.size()}}}}};
    std::shared_ptr<test::CaptureSink> sink;
    auto r = test::make_request("link_enqueue", Json(nullptr), "main", std::string("lumivander://localhost/ui.html"), &sink);
    // The JSON arguments are null here; head and images travel together in the raw body.
    r.raw_body = true;
    r.raw = framed(head, a + b);
    dispatch_request(*app, std::move(r));
    Json reply = test::outcome_json(sink->wait());
    ASSERT_EQ(reply["ok"], true) << reply;
    ASSERT_EQ(link->queue.size(), 1u);
    // Checks the form the plug-in receives, where the images stand as Base64 text in place of the
    // nulls.
    const Json wire = link_command_wire(link->queue.front());
    EXPECT_EQ(wire["action"], "ps.layer.placeBatch");
    EXPECT_EQ(wire["params"]["targetDocId"], 5);
    EXPECT_EQ(wire["params"]["items"][0]["imageBase64"], base64_encode_text(a));
    EXPECT_EQ(wire["params"]["items"][0]["name"], "一");
    EXPECT_EQ(wire["params"]["items"][1]["imageBase64"], base64_encode_text(b));
}

// A colour job's result the program keeps is placed from there: the page names it, and the
// plug-in gets the same Base64 text the bytes would have made. One the program has let go is
// refused with the gone text and nothing is queued, so that the page sends the bytes instead.
TEST_F(LinkQueueTest, AResultTheProgramKeepsIsPlacedByItsIdAndOneLetGoIsRefusedWithNothingQueued) {
    app->services().add(std::make_shared<CaptureFiles>(link_kept_files(link)), "CaptureFiles");
    // A second handle made from the same link as the registered service. The id that the test gets
    // from it is found again when the command is run.
    CaptureFiles files = link_kept_files(link);
    const std::string result("\x89PNG\r\n\x1a\n result", 15), other = "sent as bytes";
    const std::string id = files.keep("main", result);
    ASSERT_FALSE(id.empty());
    EXPECT_NE(files.keep("main", "x"), id) << "two jobs' files under one id";
    const Json payload = {{"action", "ps.layer.placeBatch"}, {"params", {{"items", {{{"imageBase64", nullptr}}, {{"imageBase64", nullptr}}}}}}};
    auto send = [&](const Json& parts, std::string bytes) {
        std::shared_ptr<test::CaptureSink> sink;
        auto r = test::make_request("link_enqueue", Json(nullptr), "main", std::string("lumivander://localhost/ui.html"), &sink);
        r.raw_body = true;
        r.raw = framed({{"payload", payload}, {"binary", parts}}, bytes);
        dispatch_request(*app, std::move(r));
        return sink->wait();
    };
    // A kept file takes nothing from the bytes in the frame, so the second part starts at their
    // beginning and uses all 13.
    const Json parts = {{{"pointer", "/params/items/0/imageBase64"}, {"capture", id}},
                        {{"pointer", "/params/items/1/imageBase64"}, {"bytes", other.size()}}};
    Outcome placed = send(parts, other);
    ASSERT_EQ(test::outcome_json(placed)["ok"], true) << placed.body;
    ASSERT_EQ(link->queue.size(), 1u);
    const Json wire = link_command_wire(link->queue.front());
    EXPECT_EQ(wire["params"]["items"][0]["imageBase64"], base64_encode_text(result));
    EXPECT_EQ(wire["params"]["items"][1]["imageBase64"], base64_encode_text(other));
    EXPECT_TRUE(link->results.holds(id)) << "a placing used the file up: the run's folder still wants it";

    // Read and let go as a capture is.
    EXPECT_EQ(link->results.release({id}), 1u);
    // The same request as before; the released file alone makes the difference. The second part is
    // still valid, yet the whole command is refused.
    Outcome gone = send(parts, other);
    ASSERT_EQ(gone.kind, Outcome::Kind::Reject) << gone.body;
    EXPECT_NE(gone.body.find(std::string(kCaptureGone)), std::string::npos) << gone.body;
    EXPECT_EQ(link->queue.size(), 1u) << "a placing without its image was queued";
}

TEST_F(LinkQueueTest, EnqueuesSentOneAfterAnotherReachThePlugInInTheirOrderAndAreAnsweredOffTheCallingThread) {
    // A large framed layer between small commands sent at once: its Base64 text takes longest
    // to make, and the commands behind it must not overtake it.
    const std::string layer(8 << 20, '\x42');
    const Json head = {{"payload", {{"action", "ps.layer.placeBatch"}, {"params", {{"items", {{{"imageBase64", nullptr}}}}}}}},
                       {"binary", {{{"pointer", "/params/items/0/imageBase64"}, {"bytes", layer.size()}}}}};
    const std::vector<std::string> sent = {"ps.doc.info", "ps.layer.placeBatch", "ps.layer.list", "ps.doc.listOpen", "ps.layer.placeBatch", "ps.doc.info"};
    // Sized in advance, so the sinks' addresses passed in the loop stay valid.
    std::vector<std::shared_ptr<test::CaptureSink>> sinks(sent.size());
    const auto caller = std::this_thread::get_id();
    // Dispatches all six without waiting for an answer. Waiting inside the loop would force the
    // order that the test is meant to check.
    for (std::size_t i = 0; i < sent.size(); ++i) {
        const bool big = sent[i] == "ps.layer.placeBatch";
        auto r = test::make_request("link_enqueue", big ? Json(nullptr) : Json{{"payload", {{"action", sent[i]}}}}, "main",
                                    std::string("lumivander://localhost/ui.html"), &sinks[i]);
        if (big) {
            r.raw_body = true;
            r.raw = framed(head, layer);
        }
        dispatch_request(*app, std::move(r));
    }
    for (auto& sink : sinks) {
        EXPECT_EQ(test::outcome_json(sink->wait(std::chrono::seconds(60)))["ok"], true);
        EXPECT_NE(sink->finished_on(), caller) << "the main thread made the layer's text itself";
    }
    // Read after all the sinks have answered, so the six commands have been handled by then.
    std::vector<std::string> queued;
    for (const auto& c : link->queue) queued.push_back(c.action);
    EXPECT_EQ(queued, sent);
    // Base64 turns each started group of three bytes into four characters: 8,388,608 bytes make
    // 2,796,203 groups and so 11,184,812 characters.
    EXPECT_EQ(link_command_wire(link->queue[1])["params"]["items"][0]["imageBase64"].get_ref<const std::string&>().size(),
              (layer.size() + 2) / 3 * 4);
}

TEST(LinkPayloadFromBytes, RefusesFramesThatDoNotAddUp) {
    // Has a single item, so index 3 names a place that is not there, while /action exists but lies
    // outside the params.
    const Json payload = {{"action", "ps.layer.placeBatch"}, {"params", {{"items", {{{"imageBase64", nullptr}}}}}}};
    auto part = [](const char* pointer, std::uint64_t n) { return Json{{"pointer", pointer}, {"bytes", n}}; };
    // Each frame breaks one rule. With three bytes attached, a part asking for 9 runs past the end
    // and one asking for 2 leaves a byte over; both are errors. The pointer ending in ~ is
    // malformed, since JSON Pointer allows that sign only before 0 or 1.
    struct Case {
        const char* what;
        std::string body;
        std::string error;
    } cases[] = {
        {"too short", "ab", "传回数据不完整"},
        {"length past the end", std::string("\xff\0\0\0{}", 6), "传回数据不完整"},
        {"no payload", framed(Json{{"binary", Json::array()}}, ""), "传回数据缺少 payload"},
        {"bytes past the end", framed({{"payload", payload}, {"binary", {part("/params/items/0/imageBase64", 9)}}}, "abc"), "传回数据不完整"},
        {"bytes left over", framed({{"payload", payload}, {"binary", {part("/params/items/0/imageBase64", 2)}}}, "abc"), "传回数据长度不对"},
        {"outside the params", framed({{"payload", payload}, {"binary", {part("/action", 3)}}}, "abc"), "传回数据的位置无效：/action"},
        {"a place not there", framed({{"payload", payload}, {"binary", {part("/params/items/3/imageBase64", 3)}}}, "abc"),
         "传回数据的位置无效：/params/items/3/imageBase64"},
        {"not a pointer", framed({{"payload", payload}, {"binary", {part("/params/items/x~", 3)}}}, "abc"),
         "传回数据的位置无效：/params/items/x~"},
        {"bad part", framed({{"payload", payload}, {"binary", {Json{{"pointer", 1}}}}}, ""), "传回数据的 binary 项无效"},
        {"bytes and a kept file at once",
         framed({{"payload", payload}, {"binary", {Json{{"pointer", "/params/items/0/imageBase64"}, {"bytes", 3}, {"capture", "a/main"}}}}}, "abc"),
         "传回数据的 binary 项无效"},
        {"a kept file without a place to keep it",
         framed({{"payload", payload}, {"binary", {Json{{"pointer", "/params/items/0/imageBase64"}, {"capture", "a/main"}}}}}, ""),
         std::string(kCaptureGone)},
    };
    for (const auto& c : cases) {
        auto got = link_payload_from_bytes(c.body);
        ASSERT_FALSE(got) << c.what;
        EXPECT_EQ(got.error(), c.error) << c.what;
    }
    // The same payload with a count that fits is accepted, which shows that the cases above fail
    // for their own defect and not for the payload.
    auto ok = link_payload_from_bytes(framed({{"payload", payload}, {"binary", {part("/params/items/0/imageBase64", 3)}}}, "abc"));
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ((*ok)["params"]["items"][0]["imageBase64"], base64_encode_text("abc"));
}

}  // namespace
}  // namespace k4
