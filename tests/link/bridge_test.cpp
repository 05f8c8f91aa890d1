// The bridge protocol and its transport over real loopback sockets, byte for byte.
#include <gtest/gtest.h>

#include <future>
#include <limits>
#include <regex>

#include "link_fixture.h"

namespace k4 {
namespace {

using namespace std::chrono_literals;
using test::BridgeFixture;
using test::HttpReply;

using Clock = std::chrono::steady_clock;
long long ms_since(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

const std::regex kUtcMillis(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");

class BridgeTest : public BridgeFixture {};

TEST_F(BridgeTest, StatusReplyHasTheFixedWireFormAndTheValidationVersion) {
    enqueue("ps.doc.info");
    HttpReply r = send(get("/k5/status?x=1"));
    ASSERT_TRUE(r.answered);
    std::string session;
    {
        std::lock_guard l(link->session_mutex);
        session = link->session.session_id;
    }
    std::string body = R"({"bridge":{"bridgeVersion":null,"clientId":null,"connected":false,"lastEventAt":null,)"
                       R"("lastPollAt":null,"lastReadyAt":null},"ok":true,"port":)" +
                       std::to_string(port) + R"(,"queued":1,"sessionId":")" + session +
                       R"(","version":"8.0.0-link-validation"})";
    EXPECT_EQ(r.head, "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\nCache-Control: no-store\r\nConnection: close");
    EXPECT_EQ(r.body, body);
    EXPECT_EQ(session.size(), 39u);
    EXPECT_TRUE(session.starts_with("ui-"));
}

TEST_F(BridgeTest, OptionsAnswersNoContentWithItsBodyBeforeAnyCheck) {
    for (std::string req : {"OPTIONS /anything HTTP/1.1\r\nOrigin: https://evil.example\r\nHost: evil:1\r\n\r\n",
                            "options /k5/results\r\n\r\n"}) {
        HttpReply r = send(req);
        EXPECT_EQ(r.status, "204 No Content") << req;
        EXPECT_NE(r.head.find("\r\nContent-Length: 2\r\n"), std::string::npos) << r.head;
        EXPECT_EQ(r.body, "{}");
        EXPECT_EQ(r.head.find("Access-Control"), std::string::npos) << "the bridge sends no CORS header";
    }
}

struct RouteCase {
    const char* name;
    std::string request_line;
    std::string status;
};
std::ostream& operator<<(std::ostream& o, const RouteCase& c) { return o << c.name; }
class BridgeRouteTest : public BridgeFixture, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(BridgeRouteTest, PathsMatchExactlyAndCaseSensitively) {
    HttpReply r = send(GetParam().request_line + "\r\n" + host() + "\r\n");
    EXPECT_EQ(r.status, GetParam().status);
    if (r.status == "404 Not Found") {
        EXPECT_EQ(r.body, R"({"error":"Not found","ok":false})");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Routes, BridgeRouteTest,
    ::testing::Values(RouteCase{"status_with_query", "GET /k5/status?probe=1 HTTP/1.1", "200 OK"},
                      RouteCase{"lower_case_method", "get /k5/status HTTP/1.1", "200 OK"},
                      RouteCase{"no_protocol_version", "GET /k5/status", "200 OK"},
                      RouteCase{"trailing_slash", "GET /k5/status/ HTTP/1.1", "404 Not Found"},
                      RouteCase{"upper_case_path", "GET /K5/STATUS HTTP/1.1", "404 Not Found"},
                      RouteCase{"post_status", "POST /k5/status HTTP/1.1", "404 Not Found"},
                      RouteCase{"get_results", "GET /k5/results HTTP/1.1", "404 Not Found"},
                      RouteCase{"commands_without_token", "GET /k5/commands HTTP/1.1", "401 Unauthorized"},
                      RouteCase{"events_without_token", "POST /k5/events HTTP/1.1", "401 Unauthorized"}),
    [](const auto& i) { return std::string(i.param.name); });

struct OriginCase {
    const char* name;
    std::string header;  // header lines, each with its CR LF, or empty
    bool trusted;
};
std::ostream& operator<<(std::ostream& o, const OriginCase& c) { return o << c.name; }
class BridgeOriginTest : public BridgeFixture, public ::testing::WithParamInterface<OriginCase> {};

TEST_P(BridgeOriginTest, OnlyLoopbackHostsAndThePlugInRuntimeOriginPass) {
    std::string h = GetParam().header;
    if (auto i = h.find("{port}"); i != std::string::npos) h.replace(i, 6, std::to_string(port));
    HttpReply r = send("GET /k5/status HTTP/1.1\r\n" + h + "\r\n");
    if (GetParam().trusted) {
        EXPECT_EQ(r.status, "200 OK");
    } else {
        EXPECT_EQ(r.status, "403 Forbidden");
        EXPECT_EQ(r.json(), (Json{{"error", "桥请求来源不受信任"}, {"ok", false}}));
    }
}

INSTANTIATE_TEST_SUITE_P(
    HostAndOrigin, BridgeOriginTest,
    ::testing::Values(OriginCase{"ip_host", "Host: 127.0.0.1:{port}\r\n", true},
                      OriginCase{"localhost_host", "Host: localhost:{port}\r\n", true},
                      OriginCase{"no_host", "", true},
                      OriginCase{"upper_localhost", "Host: LOCALHOST:{port}\r\n", false},
                      OriginCase{"host_without_port", "Host: 127.0.0.1\r\n", false},
                      OriginCase{"ipv6_host", "Host: [::1]:{port}\r\n", false},
                      OriginCase{"rebound_name", "Host: attacker.example:{port}\r\n", false},
                      OriginCase{"uxp_origin", "Origin: uxp://com.lumivander.k4\r\n", true},
                      OriginCase{"empty_origin", "Origin:\r\n", true},
                      OriginCase{"null_origin", "Origin: null\r\n", false},
                      OriginCase{"local_web_page", "Origin: http://localhost:3000\r\n", false},
                      OriginCase{"one_slash", "Origin: uxp:/x\r\n", false}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(BridgeTest, TokenLivesJustUnderAnHourAndOnlyBootstrapRenewsIt) {
    const std::uint64_t issued = clock.load();
    std::string poll = get("/k5/commands", "x-k4-bridge-token: " + token() + "\r\n");
    const Json unpaired = {{"error", "桥实例未配对"}, {"ok", false}};

    clock.store(issued + 3'599'900);
    EXPECT_EQ(send(poll).status, "200 OK") << "3,599.9 s is still 3,599 whole seconds";
    clock.store(issued + 3'600'000);
    HttpReply refused = send(poll);
    EXPECT_EQ(refused.status, "401 Unauthorized");
    EXPECT_EQ(refused.json(), unpaired);
    clock.store(issued - 1);
    EXPECT_EQ(send(poll).status, "401 Unauthorized") << "a clock that went back gives no age to trust";
    EXPECT_EQ(send(get("/k5/commands", "x-k4-bridge-token: k4-wrong\r\n")).json(), unpaired);
}

TEST_F(BridgeTest, BootstrapSharesTheSessionWithinItsLifetimeAndRenewsAfter) {
    const std::uint64_t issued = clock.load();
    std::string boot = get("/k5/bootstrap", "x-k4-bridge-client: lumivander-k4-uxp-link\r\n");
    ASSERT_EQ(std::string(kBridgeClientName).size(), 22u);
    link->status.lock()->connected = true;

    clock.store(issued + 10'000);
    Json same = send(boot).json();
    EXPECT_EQ(same["bridgeToken"], token());
    EXPECT_EQ(same["expiresIn"], 3600);
    EXPECT_EQ(same["ok"], true);
    EXPECT_TRUE(link->status.lock()->connected) << "a bootstrap within the lifetime leaves the status alone";

    clock.store(issued + 3'600'000);
    Json renewed = send(boot).json();
    EXPECT_NE(renewed["bridgeToken"], same["bridgeToken"]);
    EXPECT_NE(renewed["sessionId"], same["sessionId"]);
    EXPECT_EQ(renewed["bridgeToken"].get<std::string>().size(), 39u);
    EXPECT_FALSE(link->status.lock()->connected) << "the renewed session waits for the next ready event";
    EXPECT_EQ(send(get("/k5/commands", "x-k4-bridge-token: " + renewed["bridgeToken"].get<std::string>() + "\r\n")).status,
              "200 OK");

    for (std::string bad : {"", "x-k4-bridge-client: lumivander-k4-uxp-lin\r\n", "x-k4-bridge-client: LUMIVANDER-K4-UXP-LINK\r\n"}) {
        HttpReply r = send(get("/k5/bootstrap", bad));
        EXPECT_EQ(r.status, "401 Unauthorized");
        EXPECT_EQ(r.json(), (Json{{"error", "桥客户端未配对"}, {"ok", false}}));
    }
}

struct WaitCase {
    const char* target;
    long long ms;
};
class LongPollWaitTest : public ::testing::TestWithParam<WaitCase> {};
TEST_P(LongPollWaitTest, FirstWaitParameterDecidesAndIsCapped) {
    EXPECT_EQ(parse_long_poll_wait(GetParam().target).count(), GetParam().ms) << GetParam().target;
}
INSTANTIATE_TEST_SUITE_P(Targets, LongPollWaitTest,
                         ::testing::Values(WaitCase{"/k5/commands", 0}, WaitCase{"/k5/commands?wait=300", 300},
                                           WaitCase{"/k5/commands?wait=+300", 300}, WaitCase{"/k5/commands?wait=9000", 5000},
                                           WaitCase{"/k5/commands?a=1&wait=300", 300}, WaitCase{"/k5/commands?wait=x&wait=300", 0},
                                           WaitCase{"/k5/commands?wait=-5", 0}, WaitCase{"/k5/commands?wait=abc", 0},
                                           WaitCase{"/k5/commands?wait=", 0}, WaitCase{"/k5/commands?wait=+", 0},
                                           WaitCase{"/k5/commands?wait=99999999999999999999999", 0},
                                           WaitCase{"/k5/commands?waiting=300", 0}));

TEST_F(BridgeTest, LongPollWaitsOnlyAsAskedAndNeverPastFiveSeconds) {
    std::string tok = "x-k4-bridge-token: " + token() + "\r\n";
    auto t = Clock::now();
    Json none = send(get("/k5/commands?wait=x&wait=5000", tok)).json();
    EXPECT_LT(ms_since(t), 250) << "an unreadable first wait still waited";
    EXPECT_EQ(none["longPoll"], false);

    t = Clock::now();
    Json short_wait = send(get("/k5/commands?a=1&wait=300", tok)).json();
    EXPECT_GE(ms_since(t), 290);
    EXPECT_EQ(short_wait["longPoll"], true);
    EXPECT_EQ(short_wait["commands"], Json::array());

    t = Clock::now();
    send(get("/k5/commands?wait=9000", tok));
    auto waited = ms_since(t);
    EXPECT_GE(waited, 4900);
    EXPECT_LT(waited, 7000) << "wait=9000 must be capped at 5 s";
    auto poll_at = link->status.lock()->last_poll_at;
    ASSERT_TRUE(poll_at);
    EXPECT_TRUE(std::regex_match(*poll_at, kUtcMillis)) << *poll_at;
}

TEST_F(BridgeTest, EnqueueWakesAWaitingPollAtOnce) {
    std::string tok = "x-k4-bridge-token: " + token() + "\r\n";
    auto poll = std::async(std::launch::async, [&] { return send(get("/k5/commands?wait=5000", tok)); });
    ASSERT_TRUE(test::eventually([&] { return server->active_connections() == 1; }));
    std::this_thread::sleep_for(50ms);  // the poll is inside its wait now
    auto t = Clock::now();
    std::string id = enqueue("ps.selection.capture", Json{{"mode", "rect"}})["requestId"];
    Json got = poll.get().json();
    EXPECT_LT(ms_since(t), 1000) << "the poll slept through the wake-up";
    ASSERT_EQ(got["commands"].size(), 1u);
    EXPECT_EQ(got["commands"][0], (Json{{"requestId", id}, {"action", "ps.selection.capture"},
                                        {"params", {{"mode", "rect"}}}, {"createdAt", got["commands"][0]["createdAt"]}}));
}

TEST_F(BridgeTest, AWaitingPollAnsweredByTheEnqueueGetsAReplyLargerThanTheSocketTakesWhole) {
    // The enqueue writes what the socket takes at once and leaves the rest to the poll's own
    // thread: it returns while the plug-in is not reading, and the reply still arrives whole.
    std::string tok = "x-k4-bridge-token: " + token() + "\r\n";
    auto s = platform::tcp_connect("127.0.0.1", port, 2s);
    ASSERT_TRUE(s);
    ASSERT_TRUE((*s)->send_all(get("/k5/commands?wait=5000", tok)));
    ASSERT_TRUE(test::eventually([&] {
        std::lock_guard l(link->queue_mutex);
        return link->waiting_polls.size() == 1;
    }));
    const std::string blob(8 << 20, 'q');
    // Nothing reads the socket until the enqueue has returned: an enqueue that waited for the
    // plug-in to read would never return here. How fast it returns (8 MB of JSON written on a
    // machine that may be busy) is the benchmark's, bench/link's 8 MB enqueue.
    auto enqueued = std::async(std::launch::async, [&] { return enqueue("ps.layer.placeBatch", Json{{"blob", blob}}); });
    EXPECT_EQ(enqueued.wait_for(20s), std::future_status::ready) << "the enqueue waited for the plug-in to read";
    std::this_thread::sleep_for(100ms);
    // Read before the enqueue's answer is taken, so a failed check above ends instead of hanging.
    HttpReply r = test::read_reply(**s);
    std::string id = enqueued.get()["requestId"];
    ASSERT_EQ(r.status, "200 OK");
    Json got = r.json();
    EXPECT_EQ(got["longPoll"], true);
    ASSERT_EQ(got["commands"].size(), 1u);
    EXPECT_EQ(got["commands"][0]["requestId"], id);
    EXPECT_EQ(got["commands"][0]["params"]["blob"], blob);
    // Taken once: the next poll finds nothing.
    EXPECT_EQ(send(get("/k5/commands", tok)).json()["commands"].size(), 0u);
}

TEST(BridgeJsonText, IsTheJsonWritersTextForEveryKindOfValue) {
    // Long strings take the writer's short way only when they are their own JSON text; every
    // one that needs an escape or holds UTF-8 (or bytes that are not) must come out as the
    // JSON writer makes it, wherever it sits.
    auto base64 = [](std::size_t n) {
        static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string s(n, '=');
        for (std::size_t i = 0; i + 2 < n; ++i) s[i] = kAlphabet[(i * 7919) % 64];
        return s;
    };
    const std::string plain = base64(20000);
    auto with = [&](std::size_t at, std::string_view what) { return plain.substr(0, at) + std::string(what) + plain.substr(at); };
    std::string bad_utf8 = plain;
    bad_utf8[9000] = '\xFF';
    std::string chinese;
    while (chinese.size() < 9000) chinese += "贴回结果·";
    const std::vector<std::pair<const char*, Json>> cases = {
        {"long Base64 inside a poll reply",
         Json{{"ok", true}, {"pollMs", 180}, {"longPoll", true}, {"sessionId", "ui-1"},
              {"commands", Json::array({Json{{"requestId", "link-1-1"}, {"action", "ps.layer.placeBatch"}, {"createdAt", "2026-12-30T04:00:00.000Z"},
                                            {"params", Json{{"items", Json::array({Json{{"imageBase64", plain}, {"antiMode", 0}}})}, {"feather", Json{{"enabled", false}}}}}}})}}},
        {"exactly at the threshold", Json{{"s", base64(4096)}}},
        {"one under the threshold", Json{{"s", base64(4095)}}},
        {"a quote at the end", Json{{"s", plain + "\""}}},
        {"a quote at the start", Json{{"s", "\"" + plain}}},
        {"a backslash inside", Json{{"s", with(7777, "\\")}}},
        {"a new line inside", Json{{"s", with(5000, "\n")}}},
        {"a control byte inside", Json{{"s", with(5000, std::string(1, '\x01'))}}},
        {"a NUL byte inside", Json{{"s", with(12345, std::string(1, '\0'))}}},
        {"DEL inside", Json{{"s", with(4500, "\x7F")}}},
        {"Chinese text", Json{{"s", chinese}}},
        {"a byte that is not UTF-8", Json{{"s", bad_utf8}}},
        {"a long string as the whole value", Json(plain)},
        {"long strings in an array beside other values",
         Json::array({plain, 1.5, -3, std::numeric_limits<std::uint64_t>::max(), 1e300, 0.1, true, false, nullptr, Json::object(), Json::array(), "短\t"})},
        {"keys that need escapes", Json{{"a\"b", plain}, {"中", Json{{"\n", plain}}}, {"", 0}}},
        {"no long string at all", Json{{"a", "x\"y"}, {"b", Json::array({1, 2, "三"})}}},
    };
    // The look goes a word of eight bytes at a time, then byte by byte over the tail: one byte
    // of each kind the writer must escape or check, at every place in a word and in the tail,
    // and the bytes just inside the plain range, which must take the short way and still match.
    for (const unsigned char c : {0x00, 0x01, 0x1F, 0x22, 0x5C, 0x7F, 0x80, 0xBF, 0xFF, 0x20, 0x7E, 0x21, 0x5B, 0x5D}) {
        for (std::size_t at = 8000; at < 8019; ++at) {
            std::string s = base64(8019);
            s[at] = static_cast<char>(c);
            SCOPED_TRACE(fmt::format("byte {:#04x} at {}", c, at));
            EXPECT_EQ(bridge_json_text(Json{{"s", s}}), dump_json(Json{{"s", s}}));
        }
    }
    for (const auto& [what, value] : cases) {
        SCOPED_TRACE(what);
        EXPECT_EQ(bridge_json_text(value), dump_json(value));
    }
}

TEST_F(BridgeTest, APollWhoseAskerHungUpLeavesTheCommandForTheNextPoll) {
    // A plug-in that reloads drops its waiting poll; the command queued after must reach the
    // plug-in's new poll instead of the closed socket.
    std::string tok = "x-k4-bridge-token: " + token() + "\r\n";
    {
        auto s = platform::tcp_connect("127.0.0.1", port, 2s);
        ASSERT_TRUE(s);
        ASSERT_TRUE((*s)->send_all(get("/k5/commands?wait=5000", tok)));
        ASSERT_TRUE(test::eventually([&] { return server->active_connections() == 1; }));
    }
    // Queued while the abandoned poll may still be inside its wait.
    std::string id = enqueue("ps.selection.capture", Json{{"mode", "rect"}})["requestId"];
    Json got = send(get("/k5/commands", tok)).json();
    ASSERT_EQ(got["commands"].size(), 1u);
    EXPECT_EQ(got["commands"][0]["requestId"], id);
}

TEST_F(BridgeTest, TwentyQueuedCommandsComeBackAsEightEightFourInOrderAndOnlyOnce) {
    std::vector<std::string> ids;
    for (int i = 0; i < 20; ++i) ids.push_back(enqueue("ps.layer.list", Json{{"i", i}})["requestId"]);
    std::string tok = "x-k4-bridge-token: " + token() + "\r\n";
    std::vector<std::string> got;
    for (std::size_t expected : {8u, 8u, 4u, 0u}) {
        Json poll = send(get("/k5/commands", tok)).json();
        ASSERT_EQ(poll["commands"].size(), expected);
        for (auto& c : poll["commands"]) got.push_back(c["requestId"]);
    }
    EXPECT_EQ(got, ids);
}

TEST_F(BridgeTest, ResultsAreCheckedThenForwardedWholeToTheMainWindow) {
    auto post = [&](std::string_view body) { return send(authed("POST", "/k5/results", body)); };
    const Json missing = {{"error", "缺少 requestId"}, {"ok", false}};
    EXPECT_EQ(post("[1,2]").json(), missing);
    EXPECT_EQ(post(R"({"requestId":""})").json(), missing);
    EXPECT_EQ(post(R"({"requestId":7})").json(), missing);
    EXPECT_EQ(post("").json(), missing) << "an empty body is {}";
    HttpReply bad = post("{not json");
    EXPECT_EQ(bad.status, "400 Bad Request");
    EXPECT_TRUE(bad.json()["error"].get<std::string>().starts_with("JSON 格式无效: ")) << bad.body;
    std::string deep(100000, '[');
    EXPECT_EQ(post(R"({"requestId":"d","data":)" + deep).status, "400 Bad Request");

    std::string message(500, 'x');
    Json record = {{"requestId", "never-queued"}, {"success", false}, {"action", "ps.doc.info"},
                   {"error", {{"code", "PS_BUSY"}, {"message", message}, {"raw", "r"}}}, {"startedAt", 1}, {"extra", {1, 2}}};
    HttpReply ok = post(dump_json(record));
    EXPECT_EQ(ok.body, R"({"ok":true})");
    auto results = sent("link:result");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].label, "main");
    EXPECT_EQ(parse_json(results[0].payload), record);
    EXPECT_EQ(printed_lines(), std::vector<std::string>{"[link] 失败 ps.doc.info: PS_BUSY " + std::string(400, 'x')});

    post(R"({"requestId":"a","success":false})");
    post(R"({"requestId":"b","success":true,"action":"x"})");
    EXPECT_EQ(printed_lines().back(), "[link] 失败 ?: ? ") << "only success exactly false is logged";
    EXPECT_EQ(printed_lines().size(), 2u);
}

TEST_F(BridgeTest, EventsMoveTheStatusAndReachTheMainWindow) {
    auto post = [&](std::string_view body) { return send(authed("POST", "/k5/events", body)); };
    clock.store(1'767'225'600'123);  // 2026-01-01T00:00:00.123Z
    {
        std::lock_guard l(link->session_mutex);
        link->session.issued_at_ms = clock.load();
    }
    EXPECT_EQ(post(R"({"type":"ready","clientId":"panel-1","bridgeVersion":"1.9.4"})").body, R"({"ok":true})");
    {
        BridgeStatus s = *link->status.lock();
        EXPECT_TRUE(s.connected);
        EXPECT_EQ(s.client_id, "panel-1");
        EXPECT_EQ(s.bridge_version, "1.9.4");
        EXPECT_EQ(s.last_ready_at, "2026-01-01T00:00:00.123Z");
        EXPECT_EQ(s.last_event_at, s.last_ready_at);
    }
    post(R"({"type":"status","connected":true})");
    EXPECT_TRUE(link->status.lock()->connected) << "a status event of true changes nothing";
    post(R"({"type":"ready"})");
    EXPECT_FALSE(link->status.lock()->client_id) << "a ready event without clientId clears the known one";
    post(R"({"type":"status","connected":false})");
    EXPECT_FALSE(link->status.lock()->connected);

    clock.store(1'767'225'601'000);
    EXPECT_EQ(post("[1,\"x\"]").status, "200 OK");
    EXPECT_EQ(link->status.lock()->last_event_at, "2026-01-01T00:00:01.000Z");
    EXPECT_EQ(parse_json(sent("link:event").back().payload), Json::parse(R"([1,"x"])"));

    post(R"({"type":"log","level":"warn","message":")" + std::string(450, 'm') + "\"}");
    post(R"({"type":"log","level":"error"})");
    post(R"({"type":"log","message":"quiet"})");
    post(R"({"type":"log","level":"info","message":"quiet"})");
    EXPECT_EQ(printed_lines(), (std::vector<std::string>{"[uxp] warn " + std::string(400, 'm'), "[uxp] error "}));
    EXPECT_EQ(sent("link:event").size(), 9u);
    EXPECT_EQ(post("{bad").status, "400 Bad Request");
}

struct TransportCase {
    const char* name;
    std::string request;  // "{host}" and "{token}" are filled in
    std::string status;
    std::string error;  // the 400 text; empty when not a transport refusal
};
std::ostream& operator<<(std::ostream& o, const TransportCase& c) { return o << c.name; }
class BridgeTransportTest : public BridgeFixture, public ::testing::WithParamInterface<TransportCase> {};

TEST_P(BridgeTransportTest, AnswersEachMalformedRequestWithItsExactText) {
    std::string req = GetParam().request;
    for (auto [key, value] : {std::pair<std::string, std::string>{"{host}", host()}, {"{token}", token()}})
        for (auto i = req.find(key); i != std::string::npos; i = req.find(key)) req.replace(i, key.size(), value);
    HttpReply r = send(req);
    EXPECT_EQ(r.status, GetParam().status) << r.body;
    if (!GetParam().error.empty()) {
        EXPECT_EQ(r.json(), (Json{{"error", GetParam().error}, {"ok", false}}));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Requests, BridgeTransportTest,
    ::testing::Values(
        TransportCase{"plus_length", "GET /k5/status HTTP/1.1\r\nContent-Length: +12\r\n\r\n123456789012", "200 OK", ""},
        TransportCase{"length_with_letter", "GET /k5/status HTTP/1.1\r\nContent-Length: 12a\r\n\r\n", "400 Bad Request", "Content-Length 无效"},
        TransportCase{"negative_length", "GET /k5/status HTTP/1.1\r\nContent-Length: -1\r\n\r\n", "400 Bad Request", "Content-Length 无效"},
        TransportCase{"empty_length", "GET /k5/status HTTP/1.1\r\nContent-Length:\r\n\r\n", "400 Bad Request", "Content-Length 无效"},
        TransportCase{"lone_plus", "GET /k5/status HTTP/1.1\r\nContent-Length: +\r\n\r\n", "400 Bad Request", "Content-Length 无效"},
        TransportCase{"overflowing_length", "GET /k5/status HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n\r\n", "400 Bad Request", "Content-Length 无效"},
        TransportCase{"invalid_first_length", "GET /k5/status HTTP/1.1\r\nContent-Length: x\r\nContent-Length: 0\r\n\r\n", "400 Bad Request", "Content-Length 无效"},
        TransportCase{"just_over_limit", "GET /k5/status HTTP/1.1\r\nContent-Length: 268435457\r\n\r\n", "400 Bad Request", "请求体 256.0MB 超过上限 256MB"},
        TransportCase{"three_hundred_mb", "POST /k5/results HTTP/1.1\r\nContent-Length: 314572800\r\n\r\n", "400 Bad Request", "请求体 300.0MB 超过上限 256MB"},
        TransportCase{"request_line_one_piece", "GET\r\n\r\n", "400 Bad Request", "HTTP 请求行无效"},
        TransportCase{"empty_request_line", "\r\n\r\n", "400 Bad Request", "HTTP 请求行无效"},
        TransportCase{"garbage", "\x01\xff\xfe\r\n\r\n", "400 Bad Request", "HTTP 请求行无效"},
        TransportCase{"binary_target", "\x01 \xff\xfe\r\n\r\n", "404 Not Found", ""},
        TransportCase{"differing_lengths",
                      "POST /k5/results HTTP/1.1\r\n{host}x-k4-bridge-token: {token}\r\nContent-Length: 100\r\n"
                      "Content-Length: 2\r\n\r\n{}trailing bytes ignored",
                      "400 Bad Request", "Content-Length 无效"},
        TransportCase{"same_length_twice",
                      "POST /k5/results HTTP/1.1\r\n{host}x-k4-bridge-token: {token}\r\nContent-Length: 2\r\n"
                      "content-length: +2\r\n\r\n{}trailing bytes ignored",
                      "400 Bad Request", "缺少 requestId"},
        TransportCase{"body_without_length_ignored",
                      "POST /k5/results HTTP/1.1\r\n{host}x-k4-bridge-token: {token}\r\n\r\n{\"requestId\":\"x\"}",
                      "400 Bad Request", "缺少 requestId"},
        TransportCase{"bytes_after_body_ignored",
                      "POST /k5/results HTTP/1.1\r\n{host}x-k4-bridge-token: {token}\r\nContent-Length: 17\r\n\r\n"
                      "{\"requestId\":\"x\"}GARBAGE",
                      "200 OK", ""}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(BridgeTest, HeaderBlockMayFillTheLimitButNotPassIt) {
    std::string start = "GET /k5/status HTTP/1.1\r\nX-Pad: ";
    std::string exact = start + std::string(kHeaderBlockLimit - start.size() - 4, 'p') + "\r\n\r\n";
    ASSERT_EQ(exact.size(), kHeaderBlockLimit);
    EXPECT_EQ(send(exact).status, "200 OK");
    // The same head one byte longer, and a stream of 32,769 bytes with no blank line at all.
    std::string over = start + std::string(kHeaderBlockLimit - start.size() - 3, 'p') + "\r\n\r\n";
    for (const std::string& req : {over, std::string(kHeaderBlockLimit + 1, 'a')}) {
        HttpReply r = send(req);
        EXPECT_EQ(r.json(), (Json{{"error", "HTTP 请求头过大"}, {"ok", false}})) << req.size();
    }
}

TEST_F(BridgeTest, PeersThatStopHalfWayGetTheirOwnFourHundred) {
    HttpReply head = send("GET /k5/status HTTP/1.1\r\nHost: 127", true);
    EXPECT_EQ(head.json(), (Json{{"error", "HTTP 请求提前结束"}, {"ok", false}}));
    // A paired peer that announces 256 MiB and sends a few bytes.
    std::string req = "POST /k5/results HTTP/1.1\r\n" + host() + "x-k4-bridge-token: " + token() +
                      "\r\nContent-Length: 268435456\r\n\r\n{\"requestId\":";
    HttpReply body = send(req, true);
    EXPECT_EQ(body.json(), (Json{{"error", "HTTP 请求体提前结束"}, {"ok", false}}));
    EXPECT_TRUE(sent("link:result").empty());
    EXPECT_EQ(send(get("/k5/status")).status, "200 OK");
}

TEST_F(BridgeTest, UnpairedPeerAnnouncingAHugeBodyIsRefusedWithoutBeingRead) {
    // Nothing of the body is ever sent: the refusal must come from the head alone.
    auto t = Clock::now();
    HttpReply r = send("POST /k5/results HTTP/1.1\r\n" + host() + "Content-Length: 268435456\r\n\r\n");
    EXPECT_EQ(r.json(), (Json{{"error", "桥实例未配对"}, {"ok", false}}));
    EXPECT_LT(ms_since(t), 2000);
}

TEST_F(BridgeTest, SilentPeerGetsTheTimeOutTextAfterTheHeaderTimeOut) {
    TransportLimits quick;
    quick.header_timeout = 300ms;
    quick.body_timeout = 300ms;
    start(quick);
    auto t = Clock::now();
    HttpReply silent = send("");
    EXPECT_GE(ms_since(t), 280);
    EXPECT_EQ(silent.json(), (Json{{"error", "HTTP 请求头接收超时"}, {"ok", false}}));

    auto s = platform::tcp_connect("127.0.0.1", port, 1s);
    ASSERT_TRUE(s);
    (*s)->send_all("POST /k5/events HTTP/1.1\r\n" + host() + "x-k4-bridge-token: " + token() +
                   "\r\nContent-Length: 10\r\n\r\n{}");
    std::string raw;
    char buf[4096];
    (void)(*s)->set_recv_timeout(5s);
    for (auto n = (*s)->recv(buf, sizeof buf); n && *n > 0; n = (*s)->recv(buf, sizeof buf)) raw.append(buf, *n);
    HttpReply stalled = test::parse_reply(raw);
    EXPECT_EQ(stalled.json(), (Json{{"error", "HTTP 请求体接收超时"}, {"ok", false}}))
        << "a body that stops coming times out too";
}

TEST_F(BridgeTest, GarbageAndFloodsNeverTakeTheBridgeDown) {
    std::vector<std::future<HttpReply>> bad;
    for (int i = 0; i < 40; ++i) {
        std::string junk;
        for (int j = 0; j < 200 + i * 37; ++j) junk.push_back(static_cast<char>((i * 131 + j * 17) & 0xff));
        bad.push_back(std::async(std::launch::async, [this, junk, i] { return send(junk + (i % 2 ? "\r\n\r\n" : ""), true); }));
    }
    for (auto& f : bad) {
        HttpReply r = f.get();
        if (r.answered) {
            EXPECT_NE(r.status, "200 OK");
        }
    }
    EXPECT_EQ(send(get("/k5/status")).status, "200 OK");
    EXPECT_TRUE(test::eventually([&] { return server->active_connections() == 0; }));
}

TEST_F(BridgeTest, ConnectionsOverTheCapAreClosedAtOnce) {
    TransportLimits small;
    small.max_connections = 3;
    start(small);
    // Three paired posts in the middle of their bodies hold every slot; none may be taken.
    const std::string body = R"({"requestId":"r1","success":true})";
    const std::string request = authed("POST", "/k5/results", body);
    std::vector<std::unique_ptr<platform::TcpStream>> posts;
    for (int i = 0; i < 3; ++i) {
        auto s = platform::tcp_connect("127.0.0.1", port, 2s);
        ASSERT_TRUE(s);
        ASSERT_TRUE((*s)->send_all(request.substr(0, request.size() - 5)));
        posts.push_back(std::move(*s));
    }
    // Their heads are read once each holds its body's share of the bound: inside their bodies,
    // none of them may be given up for a newcomer.
    ASSERT_TRUE(test::eventually([&] { return server->body_bytes_held() == 3 * body.size(); }));
    auto t = Clock::now();
    HttpReply over = send(get("/k5/status"));
    EXPECT_FALSE(over.answered);
    EXPECT_LT(ms_since(t), 1000) << "the refused connection was held while the posts waited, not closed at once";
    for (auto& p : posts) {
        ASSERT_TRUE(p->send_all(request.substr(request.size() - 5)));
        EXPECT_EQ(test::read_reply(*p).status, "200 OK");
    }
    ASSERT_TRUE(test::eventually([&] { return server->active_connections() == 0; }));
    EXPECT_EQ(send(get("/k5/status")).status, "200 OK");
    EXPECT_EQ(sent("link:result").size(), 3u);
}

TEST_F(BridgeTest, BodiesHeldAtOnceStayUnderTheirTotalBound) {
    TransportLimits small;
    small.max_body_bytes_total = 1000;
    start(small);
    const std::string big = R"({"requestId":"big","pad":")" + std::string(600, 'p') + "\"}";
    const std::string request = authed("POST", "/k5/results", big);
    // One body of 600 bytes is on its way and holds its share of the bound.
    auto first = platform::tcp_connect("127.0.0.1", port, 2s);
    ASSERT_TRUE(first);
    ASSERT_TRUE((*first)->send_all(request.substr(0, request.size() - 100)));
    ASSERT_TRUE(test::eventually([&] { return server->body_bytes_held() == big.size(); }));
    // A second one would pass the bound: the size refusal, without a byte of it read.
    HttpReply refused = send(request.substr(0, request.size() - big.size()));
    EXPECT_EQ(refused.json(), (Json{{"error", "请求体 0.0MB 超过上限 256MB"}, {"ok", false}}));
    // A small one still fits beside it.
    EXPECT_EQ(send(authed("POST", "/k5/results", R"({"requestId":"small"})")).status, "200 OK");
    ASSERT_TRUE((*first)->send_all(request.substr(request.size() - 100)));
    EXPECT_EQ(test::read_reply(**first).status, "200 OK");
    // Once served, its share is free for the next body.
    ASSERT_TRUE(test::eventually([&] { return server->body_bytes_held() == 0; }));
    EXPECT_EQ(send(request).status, "200 OK");
    EXPECT_EQ(sent("link:result").size(), 3u);
}

TEST_F(BridgeTest, StoppingEndsWaitingPolls) {
    std::string tok = "x-k4-bridge-token: " + token() + "\r\n";
    auto poll = std::async(std::launch::async, [&] { return send(get("/k5/commands?wait=5000", tok)); });
    ASSERT_TRUE(test::eventually([&] { return server->active_connections() == 1; }));
    auto t = Clock::now();
    server->stop();
    poll.get();
    EXPECT_LT(ms_since(t), 2000);
    server.reset();
}

}  // namespace
}  // namespace k4
