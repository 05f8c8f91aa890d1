/*
 * Tests build on a fixture that wires an application with a fake event loop and fake page events
 * to a bridge server, then remembers the port it got. A test reaches the code either by raw HTTP
 * over a new TCP connection or by a page command sent through the dispatcher, whose sink waits for
 * the outcome. Both ways act on one shared LinkState, so what a command queues can be fetched by a
 * poll. Emitted events and printed lines are collected for the test to read. Helpers at the end
 * run the plug-in double and wait for effects elsewhere.
 */
#pragma once
// A real bridge on a free loopback port with the real link state, a recording page-event
// sink, a wall clock the test moves, and helpers that speak raw HTTP or run the plug-in double.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/app.h"
#include "core/clock.h"
#include "k4_test_support.h"
#include "link/bridge_http.h"
#include "link/link.h"
#include "link/link_queue.h"
#include "platform/fake/fake_event_loop.h"
#include "platform/fake/fake_page_events.h"
#include "platform/tcp.h"
#include "shell/dispatcher.h"

namespace k4::test {

struct HttpReply {
    bool answered = false;  // false: the server closed without a reply
    std::string status;     // "200 OK"
    std::string head;       // the raw head, status line included, without the blank line
    std::string body;
    Json json() const { return parse_json(body); }
};

inline HttpReply parse_reply(const std::string& raw) {
    HttpReply r;
    auto end = raw.find("\r\n\r\n");
    // Text that stops before the blank line, or no text, counts as unanswered even if part of a
    // head came.
    if (end == std::string::npos) return r;
    r.answered = true;
    r.head = raw.substr(0, end);
    r.body = raw.substr(end + 4);
    auto line = r.head.substr(0, r.head.find("\r\n"));
    // Skips the nine characters of the version, so "HTTP/1.1 200 OK" gives "200 OK". Another
    // version leaves the status empty while answered is true.
    if (line.starts_with("HTTP/1.1 ")) r.status = line.substr(9);
    return r;
}

// Sends the bytes (optionally half-closing afterwards) and reads until the server closes.
// Everything the server sends until it closes (20 s at the most between two reads).
inline HttpReply read_reply(platform::TcpStream& s) {
    (void)s.set_recv_timeout(std::chrono::seconds(20));
    std::string raw;
    char buf[65536];
    for (;;) {
        auto n = s.recv(buf, sizeof buf);
        // A failed read and an orderly close end the loop alike, and what came before is still
        // parsed.
        if (!n || *n == 0) break;
        raw.append(buf, *n);
    }
    return parse_reply(raw);
}

inline HttpReply raw_http(std::uint16_t port, std::string_view bytes, bool half_close = false) {
    auto s = platform::tcp_connect("127.0.0.1", port, std::chrono::seconds(2));
    // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value.
    // The caller gets an unanswered reply.
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error());
    if (!s) return {};
    (*s)->send_all(bytes);
    if (half_close) (*s)->shutdown_write();
    return read_reply(**s);
}

class BridgeFixture : public ::testing::Test {
protected:
    void SetUp() override { start({}); }
    // Stops the server before the members that its callbacks reach through this are destroyed.
    void TearDown() override {
        if (server) server->stop();
    }

    // May be called again with other limits: the old server stops and a new one binds, while the
    // app, queue, session and recorded events stay. The port can change, so requests must be built
    // afterwards.
    void start(TransportLimits limits) {
        if (server) server->stop();
        if (!app) {
            app = std::make_unique<App>(AppIdentity{}, std::make_unique<platform::FakeEventLoop>());
            events = std::make_shared<platform::FakePageEvents>();
            app->services().add<platform::PageEvents>(events, "PageEvents");
            link = std::make_shared<LinkState>();
            app->states().add(link, "LinkState");
            register_link_commands(app->commands());
            // Starts the clock at the moment the session was issued, so its age is zero until a
            // test moves it.
            clock.store(link->session.issued_at_ms);
        }
        BridgeEnv env;
        env.link = link;
        env.emit_main = [this](const std::string& e, const Json& p) { app->emit("main", e, p); };
        env.emit_main_text = [this](const std::string& e, std::string p) { app->emit_text("main", e, std::move(p)); };
        env.wall_ms = [this] { return clock.load(); };
        env.print_line = [this](std::string_view l) {
            std::lock_guard g(printed_m);
            printed.emplace_back(l);
        };
        auto bound = BridgeServer::bind(std::move(env), "127.0.0.1", 0, limits);
        ASSERT_TRUE(bound.has_value()) << bound.error();
        server = *bound;
        ASSERT_TRUE(server->run());
        port = server->port();
    }

    std::string host() const { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }
    std::string token() {
        std::lock_guard l(link->session_mutex);
        return link->session.token;
    }
    // The extra text must be whole header lines, each ending in CRLF, because the blank line
    // follows it directly.
    std::string get(std::string_view target, std::string extra = {}) {
        return "GET " + std::string(target) + " HTTP/1.1\r\n" + host() + extra + "\r\n";
    }
    std::string authed(std::string method, std::string_view target, std::string_view body) {
        return method + " " + std::string(target) + " HTTP/1.1\r\n" + host() + "x-k4-bridge-token: " + token() +
               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
    }
    HttpReply send(std::string_view bytes, bool half_close = false) { return raw_http(port, bytes, half_close); }

    // Runs a page command through the dispatcher as the main window would.
    Outcome run(const std::string& command, Json args) {
        std::shared_ptr<CaptureSink> sink;
        dispatch_request(*app, make_request(command, std::move(args), "main", std::string("lumivander://localhost/ui.html"), &sink));
        return sink->wait();
    }
    Json invoke(const std::string& command, Json args, Outcome* outcome = nullptr) {
        Outcome o = run(command, std::move(args));
        if (outcome) *outcome = o;
        return outcome_json(o);
    }
    Json enqueue(const std::string& action, Json params = Json::object()) {
        return invoke("link_enqueue", Json{{"payload", Json{{"action", action}, {"params", params}}}});
    }

    std::vector<platform::FakePageEvents::Sent> sent(const std::string& event) {
        std::vector<platform::FakePageEvents::Sent> out;
        for (auto& s : events->snapshot())
            if (s.event == event) out.push_back(s);
        return out;
    }
    std::vector<std::string> printed_lines() {
        std::lock_guard g(printed_m);
        return printed;
    }

    TempHome home;
    std::unique_ptr<App> app;
    std::shared_ptr<platform::FakePageEvents> events;
    std::shared_ptr<LinkState> link;
    std::shared_ptr<BridgeServer> server;
    std::uint16_t port = 0;
    std::atomic<std::uint64_t> clock{0};
    std::mutex printed_m;
    std::vector<std::string> printed;
};

// The plug-in double as a child process; its JSON lines, once it ended.
inline std::vector<Json> run_double(const std::string& args) {
    // The command goes through the shell, which splits and expands args.
    std::string cmd = std::string(K4_TEST_PYTHON) + " " + K4_PLUGIN_DOUBLE + " " + args;
    std::vector<Json> lines;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return lines;
    char buf[1 << 16];
    std::string partial;
    // A line longer than the buffer comes in pieces: 150,000 characters and a newline take three
    // reads, joined in partial. Parsing waits for the newline, so output after the last one is not
    // returned.
    while (std::fgets(buf, sizeof buf, p)) {
        partial += buf;
        if (!partial.empty() && partial.back() == '\n') {
            lines.push_back(parse_json(partial));
            partial.clear();
        }
    }
    ::pclose(p);
    return lines;
}

inline std::vector<Json> of_kind(const std::vector<Json>& lines, std::string_view ev) {
    std::vector<Json> out;
    for (auto& l : lines)
        if (l.value("ev", "") == ev) out.push_back(l);
    return out;
}

// Polls a condition for up to `limit` (for effects of another process or thread).
template <class F>
bool eventually(F f, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Tries once more after the deadline, so a condition that came true during the last sleep
    // still counts.
    return f();
}

}  // namespace k4::test
