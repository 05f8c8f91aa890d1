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
    EXPECT_EQ(r.json(), (Json{{"error", "HTTP 请求头接收超时"}, {"ok", false}}));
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

TEST_F(BridgeFloodTest, AtTheCapTheOldestHalfHeadMakesRoomAndParkedPollsTakeNoSlot) {
    TransportLimits small;
    small.max_connections = 3;
    start(small);
    std::string tok = "x-k4-bridge-token: " + token() + "\r\n";
    std::vector<std::future<test::HttpReply>> polls;
    // One after the other: until its head is in, a poll is like any half head.
    for (std::size_t i = 0; i < 5; ++i) {
        polls.push_back(std::async(std::launch::async, [&] { return send(get("/k5/commands?wait=5000", tok)); }));
        ASSERT_TRUE(test::eventually([&] {
            std::lock_guard l(link->queue_mutex);
            return link->waiting_polls.size() == i + 1;
        }));
    }
    std::vector<std::unique_ptr<platform::TcpStream>> halves;
    for (int i = 0; i < 3; ++i) {
        halves.push_back(open());
        ASSERT_TRUE(halves.back());
        halves.back()->send_all("GET /k5/status HTTP/1.1\r\nHo");
    }
    ASSERT_TRUE(test::eventually([&] { return server->active_connections() == 8; }));
    // Their bytes must have been read (bytes still waiting mean a peer that is sending now).
    ASSERT_TRUE(test::eventually([&] { return server->idle_heads() == 3; }));

    EXPECT_EQ(send(get("/k5/status")).status, "200 OK") << "the plug-in's request was refused at the cap";
    EXPECT_EQ(server->evicted_connections(), 1u);
    (void)halves[0]->set_recv_timeout(2s);
    char b[256];
    auto n = halves[0]->recv(b, sizeof b);
    EXPECT_TRUE(!n || *n == 0) << "an evicted half head is closed without a reply";
    {
        std::lock_guard l(link->queue_mutex);
        EXPECT_EQ(link->waiting_polls.size(), 5u) << "a parked poll lost its place to a half head";
    }
    enqueue("ps.doc.info");
    std::size_t carried = 0;
    for (auto& p : polls) {
        auto r = p.get();
        EXPECT_EQ(r.status, "200 OK");
        carried += r.json()["commands"].size();
    }
    EXPECT_EQ(carried, 1u);
}

// A request whose head is in keeps its slot for as long as its checks take (here they wait on
// the pairing state, held by the test), even with nothing left to read and a newcomer at the cap.
TEST_F(BridgeFloodTest, AHeadThatIsInKeepsItsSlotWhileItsChecksWait) {
    TransportLimits small;
    small.max_connections = 2;
    start(small);
    std::unique_lock checks(link->session_mutex);
    auto status = std::async(std::launch::async, [&] { return send(get("/k5/status")); });
    ASSERT_TRUE(test::eventually([&] { return server->connections_in(ConnectionPhase::Screening) == 1; }));
    auto half = open();
    ASSERT_TRUE(half);
    ASSERT_TRUE(half->send_all("GET /k5/status HTTP/1.1\r\nHo"));
    ASSERT_TRUE(test::eventually([&] { return server->idle_heads() == 1; })) << "the finished head was counted as stopped";
    auto newcomer = open();
    ASSERT_TRUE(newcomer);
    ASSERT_TRUE(newcomer->send_all("GET /k5/status HTTP/1.1\r\nHo"));
    ASSERT_TRUE(test::eventually([&] { return server->evicted_connections() == 1; }));
    (void)half->set_recv_timeout(2s);
    char b[256];
    auto n = half->recv(b, sizeof b);
    EXPECT_TRUE(!n || *n == 0) << "the half head was not the one that made room";
    checks.unlock();
    test::HttpReply r = status.get();
    EXPECT_TRUE(r.answered) << "the request whose head was in lost its slot";
    EXPECT_EQ(r.status, "200 OK");
}

TEST_F(BridgeFloodTest, AFullPollPoolEndsItsOldestPollEarlyWithAnEmptyBatch) {
    TransportLimits small;
    small.max_parked_polls = 2;
    start(small);
    std::string tok = "x-k4-bridge-token: " + token() + "\r\n";
    auto waiting = [&](std::size_t n) {
        return test::eventually([&] {
            std::lock_guard l(link->queue_mutex);
            return link->waiting_polls.size() == n;
        });
    };
    auto poll = [&] { return std::async(std::launch::async, [&] { return send(get("/k5/commands?wait=5000", tok)); }); };
    auto oldest = poll();
    ASSERT_TRUE(waiting(1));
    auto second = poll();
    ASSERT_TRUE(waiting(2));
    auto newest = poll();
    // The oldest answers although the two after it, asked for as long, still wait.
    test::HttpReply r = oldest.get();
    EXPECT_EQ(r.status, "200 OK");
    EXPECT_EQ(r.json()["commands"], Json::array());
    EXPECT_EQ(r.json()["longPoll"], true);
    ASSERT_TRUE(waiting(2)) << "the newest poll did not take the freed place";
    EXPECT_EQ(second.wait_for(0s), std::future_status::timeout);
    // One command for each of the two still waiting.
    enqueue("ps.doc.info");
    enqueue("ps.layer.list");
    Json a = second.get().json(), c = newest.get().json();
    EXPECT_EQ(a["commands"].size(), 1u) << a.dump();
    EXPECT_EQ(c["commands"].size(), 1u) << c.dump();
}

// The slot exhaustion as it was met: a local process pairs and parks polls, then the status
// probe and the plug-in's own posts must still be answered.
TEST_F(BridgeFloodTest, StatusAndPlugInPostsAreAnsweredWithManyPollsParked) {
    std::string tok = "x-k4-bridge-token: " + token() + "\r\n";
    std::vector<std::unique_ptr<platform::TcpStream>> parked;
    for (std::size_t n : {64u, 1000u}) {
        while (parked.size() < n) {
            parked.push_back(open());
            ASSERT_TRUE(parked.back()) << "connection " << parked.size() << " was refused";
            ASSERT_TRUE(parked.back()->send_all(get("/k5/commands?wait=5000", tok)));
        }
        // Every poll's head is in: each one waits, or has had its answer (a crowded pool ends
        // some early, and a full one its oldest).
        ASSERT_TRUE(test::eventually([&] {
            std::size_t answered = 0;
            for (auto& s : parked) answered += s->bytes_waiting() > 0 || s->peer_closed();
            std::lock_guard l(link->queue_mutex);
            return link->waiting_polls.size() + answered == n;
        })) << "the bridge never took all " << n << " polls";
        for (int i = 0; i < 10; ++i)
            EXPECT_EQ(send(get("/k5/status")).status, "200 OK") << "status probe " << i << " with " << n << " polls parked";
        test::HttpReply result =
            send(authed("POST", "/k5/results", R"({"requestId":"r)" + std::to_string(n) + R"(","success":true})"));
        EXPECT_TRUE(result.answered) << "the plug-in's result was closed without a reply";
        EXPECT_EQ(result.status, "200 OK");
        EXPECT_EQ(send(authed("POST", "/k5/events", R"({"type":"ready","clientId":"uxp"})")).status, "200 OK");
    }
    EXPECT_EQ(sent("link:result").size(), 2u);
    // A command still reaches one of them at once.
    enqueue("ps.doc.info");
    EXPECT_TRUE(test::eventually([&] {
        std::lock_guard l(link->queue_mutex);
        return link->queue.empty();
    })) << "no parked poll took the command";
}

// A hundred pollers that each send their next poll as soon as one is answered, while the status probe and
// the plug-in's posts come in.
TEST_F(BridgeFloodTest, StatusAndPlugInPostsAreAnsweredWhileAHundredPollersLoop) {
    std::string tok = "x-k4-bridge-token: " + token() + "\r\n";
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> answered{0};
    std::vector<std::thread> pollers;
    for (int i = 0; i < 100; ++i)
        pollers.emplace_back([&] {
            while (!stop.load())
                if (send(get("/k5/commands?wait=200", tok)).status == "200 OK") ++answered;
        });
    ASSERT_TRUE(test::eventually([&] { return answered.load() > 200; })) << "the pollers never got going";
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(send(get("/k5/status")).status, "200 OK") << "status probe " << i;
        EXPECT_EQ(send(authed("POST", "/k5/results", R"({"requestId":"loop","success":true})")).status, "200 OK")
            << "result post " << i;
    }
    stop.store(true);
    for (auto& t : pollers) t.join();
    EXPECT_EQ(sent("link:result").size(), 20u);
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
