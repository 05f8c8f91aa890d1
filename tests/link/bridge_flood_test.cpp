// The bridge against local peers that try to hold its connection slots: half heads that stop,
// bytes that trickle in, floods past the connection cap, while the plug-in keeps working.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "link_fixture.h"

namespace k4 {
namespace {

using namespace std::chrono_literals;
using test::BridgeFixture;
using test::of_kind;
using test::run_double;
using Clock = std::chrono::steady_clock;

class BridgeFloodTest : public BridgeFixture {
protected:
    std::unique_ptr<platform::TcpStream> open() {
        auto s = platform::tcp_connect("127.0.0.1", port, 2s);
        if (!s) return nullptr;
        return std::move(*s);
    }
    // Sends `bytes` one at a time with `gap` between them, watching for the server's answer;
    // how many were sent before it answered (all of them: it never did) and what it said.
    std::pair<std::size_t, std::string> trickle(const std::string& bytes, std::chrono::milliseconds gap) {
        auto s = open();
        if (!s) return {0, ""};
        (void)s->set_recv_timeout(gap);
        std::string reply;
        std::size_t sent = 0;
        char buf[4096];
        for (; sent < bytes.size(); ++sent) {
            if (!s->send_all(bytes.substr(sent, 1))) break;
            auto n = s->recv(buf, sizeof buf);
            if (n && *n > 0) {
                reply.append(buf, *n);
                break;
            }
            if (n && *n == 0) break;
        }
        (void)s->set_recv_timeout(2s);
        for (auto n = s->recv(buf, sizeof buf); n && *n > 0; n = s->recv(buf, sizeof buf)) reply.append(buf, *n);
        return {sent, reply};
    }
};

TEST_F(BridgeFloodTest, TricklingHeadLosesItsSlotAtTheHeaderDeadline) {
    TransportLimits quick;
    quick.header_timeout = 400ms;
    start(quick);
    // One byte every 60 ms keeps every single receive well inside 400 ms.
    const std::string head = get("/k5/status");
    auto [sent, reply] = trickle(head, 60ms);
    EXPECT_LT(sent, head.size()) << "a peer trickling its head kept its slot until it was done";
    auto r = test::parse_reply(reply);
    EXPECT_EQ(r.status, "400 Bad Request");
    EXPECT_NE(r.body.find("os error"), std::string::npos) << r.body;
}

TEST_F(BridgeFloodTest, TricklingBodyLosesItsSlotAtTheBodyDeadline) {
    TransportLimits quick;
    quick.body_timeout = 400ms;
    start(quick);
    const std::string body = R"({"requestId":"r1","success":true,"pad":")" + std::string(40, 'x') + "\"}";
    const std::string request = authed("POST", "/k5/results", body);
    const std::string head = request.substr(0, request.size() - body.size());
    auto s = open();
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->send_all(head));
    auto t = Clock::now();
    std::size_t count = 0;
    (void)s->set_recv_timeout(60ms);
    char buf[4096];
    std::string reply;
    for (; count < body.size(); ++count) {
        ASSERT_TRUE(s->send_all(body.substr(count, 1)));
        auto n = s->recv(buf, sizeof buf);
        if (n && *n > 0) {
            reply.append(buf, *n);
            break;
        }
    }
    EXPECT_LT(count, body.size()) << "a peer trickling its body kept its slot for "
                                 << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count()
                                 << " ms";
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 Bad Request")) << reply;
    EXPECT_TRUE(sent("link:result").empty());
}

TEST_F(BridgeFloodTest, AtTheCapTheOldestHalfHeadMakesRoomButPairedPollsStay) {
    TransportLimits small;
    small.max_connections = 3;
    start(small);
    std::string tok = "x-k4-bridge-token: " + token() + "\r\n";
    std::vector<std::future<test::HttpReply>> polls;
    auto poll = [&] {
        polls.push_back(std::async(std::launch::async, [&] { return send(get("/k5/commands?wait=3000", tok)); }));
    };
    auto polls_waiting = [&](std::size_t n) {
        return test::eventually([&] {
            std::lock_guard l(link->queue_mutex);
            return link->waiting_polls.size() == n;
        });
    };
    for (int i = 0; i < 2; ++i) poll();
    ASSERT_TRUE(polls_waiting(2));
    auto half = open();
    ASSERT_TRUE(half);
    half->send_all("GET /k5/status HTTP/1.1\r\nHo");
    ASSERT_TRUE(test::eventually([&] { return server->active_connections() == 3; }));
    // Its bytes must have been read (bytes still waiting mean a peer that is sending now).
    std::this_thread::sleep_for(300ms);

    EXPECT_EQ(send(get("/k5/status")).status, "200 OK") << "the plug-in's request was refused at the cap";
    EXPECT_EQ(server->evicted_connections(), 1u);
    (void)half->set_recv_timeout(2s);
    char b[256];
    auto n = half->recv(b, sizeof b);
    EXPECT_TRUE(!n || *n == 0) << "an evicted half head is closed without a reply";

    // Paired polls alone at the cap: none of them is taken, the newcomer is refused. The
    // status request's connection may still be draining, and a draining one would rightly make
    // room for the third poll: it is let go first.
    ASSERT_TRUE(test::eventually([&] { return server->active_connections() == 2; }));
    poll();
    ASSERT_TRUE(polls_waiting(3));
    EXPECT_FALSE(send(get("/k5/status")).answered);
    EXPECT_EQ(server->evicted_connections(), 1u);
    enqueue("ps.doc.info");
    for (auto& p : polls) EXPECT_EQ(p.get().status, "200 OK");
}

// Two hundred peers each hold a connection with half a head and open a new one whenever the
// bridge closes theirs, for as long as the plug-in works.
TEST_F(BridgeFloodTest, PlugInKeepsWorkingWhileTwoHundredHalfHeadsHoldOn) {
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> reopened{0};
    std::vector<std::thread> flood;
    const std::string half = "GET /k5/status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nX-Fill: ";
    for (int i = 0; i < 200; ++i) {
        flood.emplace_back([&] {
            while (!stop.load()) {
                auto s = open();
                if (!s) {
                    std::this_thread::sleep_for(20ms);
                    continue;
                }
                s->send_all(half);
                (void)s->set_recv_timeout(100ms);
                char b[256];
                for (;;) {
                    auto n = s->recv(b, sizeof b);
                    if (stop.load() || (n && *n == 0) || (!n && n.error().find("os error 11") == std::string::npos))
                        break;
                }
                ++reopened;
                std::this_thread::sleep_for(10ms);
            }
        });
    }
    ASSERT_TRUE(test::eventually([&] { return server->evicted_connections() > 100; }))
        << "the flood never filled the connection cap";

    std::thread queue([&] {
        for (int i = 0; i < 12; ++i) {
            std::this_thread::sleep_for(100ms);
            enqueue("ps.layer.list", Json{{"i", i}});
        }
    });
    auto lines = run_double("run --port " + std::to_string(port) + " --wait 1000 --max-commands 12 --deadline 60");
    queue.join();
    stop.store(true);
    for (auto& t : flood) t.join();

    EXPECT_TRUE(of_kind(lines, "pair-failed").empty());
    for (auto& l : of_kind(lines, "poll-failed")) ADD_FAILURE() << "a poll of the plug-in failed during the flood: " << l.dump();
    ASSERT_FALSE(of_kind(lines, "ready").empty());
    EXPECT_EQ(of_kind(lines, "ready")[0]["status"], "HTTP/1.1 200 OK");
    auto results = of_kind(lines, "result");
    ASSERT_EQ(results.size(), 12u);
    for (auto& r : results) EXPECT_EQ(r["status"], "HTTP/1.1 200 OK") << "a result post failed during the flood";
    EXPECT_EQ(of_kind(lines, "done").at(0)["status"], "HTTP/1.1 200 OK");
    EXPECT_EQ(sent("link:result").size(), 12u);
    EXPECT_GT(reopened.load(), 200u) << "the flood stopped pressing on the cap";
}

}  // namespace
}  // namespace k4
