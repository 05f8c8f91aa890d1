// The whole link as Photoshop would use it: the plug-in double (a separate process speaking
// the plug-in's side over a real socket) against the real bridge and the real link commands.
#include <gtest/gtest.h>

#include <future>
#include <set>

#include "link_fixture.h"

namespace k4 {
namespace {

using namespace std::chrono_literals;
using test::BridgeFixture;
using test::of_kind;
using test::run_double;

// Runs the plug-in double against a live bridge and checks both ends: the JSON lines the double
// prints, filtered by kind, and the link events sent to the window. The first cases enqueue
// commands and let the double pair, poll and post its results. Where a case must act while the
// double runs, run_double goes to another thread and eventually() waits for a known state before
// each next step. The parameterised suite sends one odd or broken request per case, then checks
// that the bridge still answers.
class PluginDoubleTest : public BridgeFixture {
protected:
    std::string base() { return "--port " + std::to_string(port) + " "; }
};

TEST_F(PluginDoubleTest, QueuedCommandsAreFetchedInBatchesAnsweredOnceAndReachTheMainWindow) {
    std::vector<std::string> ids;
    for (int i = 0; i < 20; ++i) ids.push_back(enqueue("ps.layer.list", Json{{"i", i}})["requestId"]);
    // The whole queue is filled before the double starts, so how it splits into batches doesn't
    // depend on timing.
    auto lines = run_double("run " + base() + "--wait 300 --max-commands 20 --no-pause --deadline 40");

    auto paired = of_kind(lines, "paired");
    ASSERT_EQ(paired.size(), 1u);
    EXPECT_EQ(paired[0]["expiresIn"], 3600);
    std::vector<std::size_t> batches;
    std::vector<std::string> delivered;
    for (auto& p : of_kind(lines, "poll")) {
        batches.push_back(p["count"]);
        for (auto& id : p["ids"]) delivered.push_back(id);
    }
    // One poll hands out at most 8 commands: 20 = 8 + 8 + 4. The ids compared next must also come
    // in the order they were queued.
    EXPECT_EQ(batches, (std::vector<std::size_t>{8, 8, 4}));
    EXPECT_EQ(delivered, ids);
    EXPECT_TRUE(of_kind(lines, "duplicate").empty());
    for (auto& r : of_kind(lines, "result")) EXPECT_EQ(r["status"], "HTTP/1.1 200 OK");

    auto results = sent("link:result");
    ASSERT_EQ(results.size(), 20u);
    // A set, so a request answered twice beside one never answered would leave fewer than 20 ids,
    // though the number of results is right.
    std::set<std::string> answered;
    for (auto& r : results) {
        EXPECT_EQ(r.label, "main");
        Json rec = parse_json(r.payload);
        EXPECT_EQ(rec["success"], true);
        EXPECT_TRUE(rec.contains("startedAt") && rec.contains("finishedAt")) << "extra keys pass through";
        answered.insert(rec["requestId"]);
    }
    EXPECT_EQ(answered.size(), 20u);

    auto evs = sent("link:event");
    ASSERT_FALSE(evs.empty());
    Json ready = parse_json(evs.front().payload);
    EXPECT_EQ(ready["type"], "ready");
    EXPECT_EQ(ready["actions"], Json::parse(R"([["ps.doc.info","文档信息"]])"));
    EXPECT_EQ(parse_json(evs.back().payload)["type"], "status");

    Json status = invoke("link_status", Json());
    EXPECT_EQ(status["queued"], 0);
    EXPECT_EQ(status["bridge"]["clientId"], "uxp-double");
    EXPECT_EQ(status["bridge"]["bridgeVersion"], "1.9.4");
    EXPECT_EQ(status["bridge"]["connected"], false) << "the closing status event said connected false";
    // The time of the last poll outlives the connection.
    EXPECT_FALSE(status["bridge"]["lastPollAt"].is_null());
}

TEST_F(PluginDoubleTest, ActionQueuedDuringALongPollIsAnsweredThroughTheBridge) {
    // The body must enqueue while the double is running. If an ASSERT returns early, the future's
    // destructor still waits for run_double to return, so the captured fixture outlives the
    // thread.
    auto done = std::async(std::launch::async, [&] {
        return run_double("run " + base() +
                          "--wait 5000 --max-commands 2 --deadline 40 "
                          R"(--script '{"ps.doc.info":{"success":false,"error":{"code":"NO_DOC","message":"没有打开的文档"}}}')");
    });
    ASSERT_TRUE(test::eventually([&] { return link->status.lock()->connected; }));
    ASSERT_TRUE(test::eventually([&] { return server->active_connections() == 1; }));  // its poll waits
    std::string a = enqueue("ps.selection.capture", Json{{"feather", 2}})["requestId"];
    // The second command is queued only after the first result has arrived. That puts the two in
    // separate polls and fixes the order of the results checked below.
    ASSERT_TRUE(test::eventually([&] { return sent("link:result").size() == 1; }));
    std::string b = enqueue("ps.doc.info")["requestId"];
    auto lines = done.get();

    auto results = sent("link:result");
    ASSERT_EQ(results.size(), 2u);
    Json first = parse_json(results[0].payload), second = parse_json(results[1].payload);
    EXPECT_EQ(first["requestId"], a);
    // An action the script doesn't name is answered by echoing its arguments; ps.doc.info gets the
    // scripted failure instead.
    EXPECT_EQ(first["data"], (Json{{"echo", {{"feather", 2}}}}));
    EXPECT_EQ(second["requestId"], b);
    EXPECT_EQ(second["error"]["code"], "NO_DOC");
    auto printed = printed_lines();
    EXPECT_NE(std::find(printed.begin(), printed.end(), "[link] 失败 ps.doc.info: NO_DOC 没有打开的文档"), printed.end());
    auto polls = of_kind(lines, "poll");
    ASSERT_FALSE(polls.empty());
    // Woken at once, the poll that was waiting carries the command; had it slept through the
    // enqueue it would have come back empty after its 5 s first.
    EXPECT_EQ(polls[0]["ids"], Json::array({a})) << dump_json(polls[0]);
    // An empty poll list was ruled out above, so this loop can't pass by checking nothing.
    for (auto& p : polls) EXPECT_EQ(p["longPoll"], true);
}

TEST_F(PluginDoubleTest, PairsAgainAfterTheTokenExpires) {
    auto done = std::async(std::launch::async, [&] {
        return run_double("run " + base() + "--wait 200 --max-commands 1 --deadline 40");
    });
    ASSERT_TRUE(test::eventually([&] { return link->status.lock()->connected; }));
    std::string old_session;
    {
        // The lock ends with this block. The wait below takes the same mutex in its predicate.
        std::lock_guard l(link->session_mutex);
        old_session = link->session.session_id;
    }
    // The clock counts milliseconds: 3'600'000 is the 3600 s that pairing announces as expiresIn,
    // so the token runs out without a real wait.
    clock.store(clock.load() + 3'600'000);
    ASSERT_TRUE(test::eventually([&] {
        std::lock_guard l(link->session_mutex);
        return link->session.session_id != old_session;
    })) << "the double never bootstrapped again";
    ASSERT_TRUE(test::eventually([&] { return link->status.lock()->connected; }))
        << "the renewed session is connected again by the next ready event";
    // Queued only once the new session is connected. With --max-commands 1 this is the one command
    // of the run, so its result shows that the renewed token works.
    std::string id = enqueue("ps.doc.listOpen")["requestId"];
    auto lines = done.get();

    auto unauthorized = of_kind(lines, "unauthorized");
    ASSERT_FALSE(unauthorized.empty());
    EXPECT_EQ(unauthorized[0]["error"], "桥实例未配对");
    auto paired = of_kind(lines, "paired");
    // At least two, since the number of renewals isn't fixed; what counts is that the first
    // session is the old one and the last is not.
    ASSERT_GE(paired.size(), 2u);
    EXPECT_EQ(paired[0]["sessionId"], old_session);
    EXPECT_NE(paired.back()["sessionId"], old_session);
    ASSERT_EQ(sent("link:result").size(), 1u);
    EXPECT_EQ(parse_json(sent("link:result")[0].payload)["requestId"], id);
}

struct MisbehaviourCase {
    const char* name;
    std::string flags;
    std::string status;  // "HTTP/1.1 …", or empty for a connection closed without a reply
    std::string error;   // expected `error`, or empty to check none; "*" any non-empty text
};
// gtest prints a failing parameter through this operator; without it the report would show the
// struct's raw bytes.
std::ostream& operator<<(std::ostream& o, const MisbehaviourCase& c) { return o << c.name; }

// BridgeFixture is a plain fixture, so the parameter comes in through WithParamInterface instead
// of TestWithParam.
class PluginMisbehaviourTest : public BridgeFixture, public ::testing::WithParamInterface<MisbehaviourCase> {};

TEST_P(PluginMisbehaviourTest, CostsOnlyItsOwnConnection) {
    TransportLimits quick;
    // A deadline for the whole head: the slow double trickles ~90 bytes 2 ms apart, well
    // inside it even on a heavily loaded machine, while the stalled one waits twice as long.
    quick.header_timeout = 3000ms;
    quick.body_timeout = 400ms;
    start(quick);
    const auto& c = GetParam();
    auto lines = run_double("request --port " + std::to_string(port) + " " + c.flags);
    // With --paired the double prints one line for the pairing before the reply, so two lines are
    // expected and the reply is the last.
    ASSERT_EQ(lines.size(), 1u + (c.flags.find("--paired") != std::string::npos ? 1u : 0u));
    Json reply = lines.back();
    if (c.status.empty()) {
        EXPECT_EQ(reply["closed"], true);
    } else {
        EXPECT_EQ(reply["status"], c.status) << dump_json(reply);
        if (c.error == "*") {
            EXPECT_FALSE(reply["body"]["error"].get<std::string>().empty());
        } else if (!c.error.empty()) {
            // The whole body is compared, so an extra key in an error reply fails the case.
            EXPECT_EQ(reply["body"], (Json{{"error", c.error}, {"ok", false}}));
        }
    }
    // A new request on its own connection, sent after every case, including those where the client
    // stalled or closed early.
    EXPECT_EQ(send(get("/k5/status")).status, "200 OK") << "the bridge must keep serving";
}

// 268435456 is 256 * 1024 * 1024, the largest body allowed. One byte more is refused for its
// length; exactly that length passes the size check and fails for another reason, an early end or
// missing pairing. The unpaired case sends no body and still gets 401, so pairing is judged from
// the head. The lambda at the end turns each name into a test name, for which gtest accepts only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Switches, PluginMisbehaviourTest,
    ::testing::Values(
        MisbehaviourCase{"no_origin", "--no-origin", "HTTP/1.1 200 OK", ""},
        MisbehaviourCase{"no_host", "--host-header ''", "HTTP/1.1 200 OK", ""},
        MisbehaviourCase{"foreign_host", "--host-header 127.0.0.1:80", "HTTP/1.1 403 Forbidden", "桥请求来源不受信任"},
        MisbehaviourCase{"web_origin", "--origin http://127.0.0.1:8080", "HTTP/1.1 403 Forbidden", "桥请求来源不受信任"},
        MisbehaviourCase{"wrong_token", "--paired --wrong-token --path /k5/commands", "HTTP/1.1 401 Unauthorized", "桥实例未配对"},
        MisbehaviourCase{"wrong_client_name", "--path /k5/bootstrap --header 'x-k4-bridge-client: someone-else'",
                         "HTTP/1.1 401 Unauthorized", "桥客户端未配对"},
        MisbehaviourCase{"slow_headers_in_time", "--trickle-ms 2", "HTTP/1.1 200 OK", ""},
        MisbehaviourCase{"headers_stop_coming", "--send-bytes 30 --stall-ms 6000", "HTTP/1.1 400 Bad Request", "*"},
        MisbehaviourCase{"partial_headers", "--send-bytes 30 --half-close", "HTTP/1.1 400 Bad Request", "HTTP 请求提前结束"},
        MisbehaviourCase{"oversize_body", "--method POST --path /k5/results --announce-length 268435457",
                         "HTTP/1.1 400 Bad Request", "请求体 256.0MB 超过上限 256MB"},
        MisbehaviourCase{"short_body", "--paired --method POST --path /k5/results --announce-length 268435456 "
                                       "--body '{\"requestId\":' --half-close",
                         "HTTP/1.1 400 Bad Request", "HTTP 请求体提前结束"},
        MisbehaviourCase{"unpaired_huge_body", "--method POST --path /k5/events --announce-length 268435456",
                         "HTTP/1.1 401 Unauthorized", "桥实例未配对"},
        MisbehaviourCase{"garbage", "--raw '\\x00\\x13garbage\\r\\n\\r\\n'", "HTTP/1.1 400 Bad Request", "HTTP 请求行无效"},
        MisbehaviourCase{"bad_json_result", "--paired --method POST --path /k5/results --body '{\"requestId\":'",
                         "HTTP/1.1 400 Bad Request", ""}),
    [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace k4
