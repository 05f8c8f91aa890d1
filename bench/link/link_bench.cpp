// The bridge under the loads the plug-in puts on it, each against a plain reference in the
// same run: the wake-up of a waiting poll as a ratio to a raw loopback round trip, many long
// polls held at once while the status probe still answers, and a 100 MB result body.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sys/resource.h>
#include <thread>
#include <utility>
#include <vector>

#include "../loopback_reference.h"
#include "link/bridge_http.h"
#include "link/link_queue.h"
#include "platform/tcp.h"

namespace k4 {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double us_since(Clock::time_point t) { return std::chrono::duration<double, std::micro>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::shared_ptr<BridgeServer> bridge(std::shared_ptr<LinkState> link, TransportLimits limits = {},
                                     std::function<void(const std::string&, const Json&)> emit = {},
                                     std::function<void(const std::string&, std::string)> emit_text = {}) {
    BridgeEnv env;
    env.link = std::move(link);
    env.emit_main = std::move(emit);
    env.emit_main_text = std::move(emit_text);
    env.print_line = [](std::string_view) {};
    auto s = BridgeServer::bind(std::move(env), "127.0.0.1", 0, limits);
    if (!s || !(*s)->run()) return nullptr;
    return *s;
}

std::unique_ptr<platform::TcpStream> connect(std::uint16_t port) {
    auto s = platform::tcp_connect("127.0.0.1", port, 2s);
    if (!s) return nullptr;
    (*s)->set_nodelay();
    return std::move(*s);
}

// Reads until the server closes; the number of bytes read.
std::size_t read_all(platform::TcpStream& s) {
    char buf[16384];
    std::size_t total = 0;
    for (;;) {
        auto n = s.recv(buf, sizeof buf);
        if (!n || *n == 0) return total;
        total += *n;
    }
}

std::string token_of(LinkState& link) {
    std::lock_guard l(link.session_mutex);
    return link.session.token;
}

std::string poll_request(std::uint16_t port, const std::string& token, int wait_ms) {
    return "GET /k5/commands?wait=" + std::to_string(wait_ms) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nx-k4-bridge-token: " + token + "\r\n\r\n";
}

// A byte echoed by a plain thread on a loopback socket: the floor any reply over TCP pays.
class EchoPeer {
public:
    EchoPeer() {
        listener_ = std::move(*platform::TcpListener::bind("127.0.0.1", 0));
        thread_ = std::thread([this] {
            auto c = listener_->accept();
            if (!c) return;
            (*c)->set_nodelay();
            char b;
            for (;;) {
                auto n = (*c)->recv(&b, 1);
                if (!n || *n == 0 || !(*c)->send_all({&b, 1})) return;
            }
        });
        client_ = connect(listener_->local_port());
    }
    ~EchoPeer() {
        client_.reset();
        thread_.join();
    }
    double round_trip_us() {
        char b = 'x';
        auto t = Clock::now();
        client_->send_all({&b, 1});
        (void)client_->recv(&b, 1);
        return us_since(t);
    }

private:
    std::unique_ptr<platform::TcpListener> listener_;
    std::thread thread_;
    std::unique_ptr<platform::TcpStream> client_;
};

// The plug-in is another process: the first byte of its reply is timed where it arrives, on a
// long-lived thread of its own blocked in its read, not after the enqueue has returned.
class PluginReader {
public:
    PluginReader() : t_([this] { run(); }) {}
    ~PluginReader() {
        {
            std::lock_guard l(m_);
            quit_ = true;
        }
        cv_.notify_all();
        t_.join();
    }
    void read_first(platform::TcpStream& s) {
        {
            std::lock_guard l(m_);
            next_ = &s;
            done_ = false;
        }
        cv_.notify_all();
    }
    Clock::time_point arrival() {
        std::unique_lock l(m_);
        cv_.wait(l, [&] { return done_; });
        return arrived_;
    }

private:
    void run() {
        for (;;) {
            platform::TcpStream* s;
            {
                std::unique_lock l(m_);
                cv_.wait(l, [&] { return next_ || quit_; });
                if (quit_) return;
                s = std::exchange(next_, nullptr);
            }
            char first;
            (void)s->recv(&first, 1);
            auto at = Clock::now();
            {
                std::lock_guard l(m_);
                arrived_ = at;
                done_ = true;
            }
            cv_.notify_all();
        }
    }
    std::mutex m_;
    std::condition_variable cv_;
    platform::TcpStream* next_ = nullptr;
    bool quit_ = false, done_ = false;
    Clock::time_point arrived_;
    std::thread t_;
};

void BM_WakeLatencyVsLoopbackRoundTrip(benchmark::State& state) {
    auto link = std::make_shared<LinkState>();
    auto server = bridge(link);
    EchoPeer echo;
    const std::string req = poll_request(server->port(), token_of(*link), 5000);
    PluginReader plugin;
    std::vector<double> wake, rtt, enqueue;
    for (auto _ : state) {
        state.PauseTiming();
        link->status.lock()->last_poll_at.reset();
        auto c = connect(server->port());
        c->send_all(req);
        // The poll marks itself just before it starts waiting; a little slack puts it inside.
        while (!link->status.lock()->last_poll_at) std::this_thread::yield();
        plugin.read_first(*c);
        std::this_thread::sleep_for(200us);  // it is blocked in its read by now
        state.ResumeTiming();

        auto t = Clock::now();
        (void)enqueue_link_command(*link, "ps.doc.info", Json::object());
        enqueue.push_back(us_since(t));
        wake.push_back(std::chrono::duration<double, std::micro>(plugin.arrival() - t).count());

        state.PauseTiming();
        read_all(*c);
        rtt.push_back(echo.round_trip_us());
        state.ResumeTiming();
    }
    state.counters["wake_us"] = median(wake);
    state.counters["enqueue_us"] = median(enqueue);
    state.counters["tcp_rtt_us"] = median(rtt);
    state.counters["wake_per_rtt"] = median(wake) / std::max(median(rtt), 1e-9);
    server->stop();
}
BENCHMARK(BM_WakeLatencyVsLoopbackRoundTrip)->Iterations(300)->Unit(benchmark::kMicrosecond);

// A layer's 8 MB enqueued while the plug-in's poll waits and nothing reads its socket: the
// enqueue answers the poll with what the socket takes at once and returns, the rest goes from
// the poll's own thread. Its time against the one thing it cannot skip, writing the record's
// JSON, in the same run.
void BM_EightMegabyteEnqueueAnsweringAParkedPoll(benchmark::State& state) {
    auto link = std::make_shared<LinkState>();
    auto server = bridge(link);
    const std::string req = poll_request(server->port(), token_of(*link), 5000);
    const Json params = Json{{"blob", std::string(8 << 20, 'q')}};
    std::vector<double> enqueue, dump;
    for (auto _ : state) {
        state.PauseTiming();
        auto c = connect(server->port());
        c->send_all(req);
        for (;;) {
            {
                std::lock_guard l(link->queue_mutex);
                if (link->waiting_polls.size() == 1) break;
            }
            std::this_thread::yield();
        }
        Json taken = params;
        state.ResumeTiming();

        auto t = Clock::now();
        auto queued = enqueue_link_command(*link, "ps.layer.placeBatch", std::move(taken));
        enqueue.push_back(us_since(t) / 1000.0);

        state.PauseTiming();
        auto d = Clock::now();
        LinkCommand sent = *queued;
        sent.params = params;
        benchmark::DoNotOptimize(dump_json(Json{{"commands", Json::array({link_command_wire(sent)})}}).size());
        dump.push_back(us_since(d) / 1000.0);
        read_all(*c);
        state.ResumeTiming();
    }
    state.counters["enqueue_ms_median"] = median(enqueue);
    state.counters["enqueue_ms_max"] = enqueue.empty() ? 0 : *std::max_element(enqueue.begin(), enqueue.end());
    state.counters["json_write_ms_median"] = median(dump);
    state.counters["enqueue_per_json_write"] = median(enqueue) / std::max(median(dump), 1e-9);
    server->stop();
}
BENCHMARK(BM_EightMegabyteEnqueueAnsweringAParkedPoll)->Iterations(15)->UseRealTime()->Unit(benchmark::kMillisecond);

// Every held poll costs the server a thread and both sides a descriptor.
std::size_t descriptors_for(std::size_t wanted) {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
    if (rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &rl);
        ::getrlimit(RLIMIT_NOFILE, &rl);
    }
    std::size_t usable = rl.rlim_cur > 64 ? static_cast<std::size_t>(rl.rlim_cur - 64) / 2 : 0;
    return std::min(wanted, usable);
}

void BM_ThousandLongPollsHeldWhileStatusAnswers(benchmark::State& state) {
    const std::size_t wanted = descriptors_for(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto link = std::make_shared<LinkState>();
        TransportLimits limits;
        limits.max_connections = wanted + 16;  // the load itself is what is measured here
        auto server = bridge(link, limits);
        const std::string req = poll_request(server->port(), token_of(*link), 5000);

        auto t = Clock::now();
        std::vector<std::unique_ptr<platform::TcpStream>> polls;
        for (std::size_t i = 0; i < wanted; ++i) {
            auto c = connect(server->port());
            if (!c) break;
            c->send_all(req);
            polls.push_back(std::move(c));
        }
        // Bounded: all of them in, or 4 s (each poll lets go after 5 s anyway).
        while (server->active_connections() < polls.size() && Clock::now() - t < 4s) std::this_thread::sleep_for(1ms);
        double held_after_us = us_since(t);
        std::size_t held = server->active_connections();

        std::vector<double> status_us;
        const std::string status = "GET /k5/status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server->port()) + "\r\n\r\n";
        for (int i = 0; i < 20; ++i) {
            auto s0 = Clock::now();
            auto c = connect(server->port());
            if (!c) break;
            c->send_all(status);
            read_all(*c);
            status_us.push_back(us_since(s0));
        }
        state.counters["held"] = static_cast<double>(held);
        state.counters["hold_setup_ms"] = held_after_us / 1000.0;
        state.counters["status_us_median"] = median(status_us);
        state.counters["status_us_max"] = status_us.empty() ? 0 : *std::max_element(status_us.begin(), status_us.end());
        server->stop();
    }
}
BENCHMARK(BM_ThousandLongPollsHeldWhileStatusAnswers)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);

// Images travel as base64 text inside the result record, so the body is one huge string.
// The plug-in's JSON.stringify writes the fields in its own order, not sorted.
std::string big_result(std::size_t bytes) {
    std::string data(bytes, 'A');
    for (std::size_t i = 0; i < data.size(); i += 77) data[i] = static_cast<char>('a' + i % 26);
    return R"({"requestId":"bench","success":true,"action":"ps.doc.export","data":")" + data + "\"}";
}
std::string hundred_megabyte_result() { return big_result(100'000'000); }

// Resident memory now, sampled by a thread while a transfer runs.
std::size_t resident_bytes() {
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return 0;
    unsigned long pages = 0, rss = 0;
    if (std::fscanf(f, "%lu %lu", &pages, &rss) != 2) rss = 0;
    std::fclose(f);
    return static_cast<std::size_t>(rss) * 4096;
}
class PeakSampler {
public:
    PeakSampler() : base_(resident_bytes()), t_([this] {
        while (!stop_.load()) {
            peak_ = std::max(peak_.load(), resident_bytes());
            std::this_thread::sleep_for(200us);
        }
    }) {}
    std::size_t stop() {
        stop_.store(true);
        t_.join();
        return peak_.load() > base_ ? peak_.load() - base_ : 0;
    }

private:
    std::size_t base_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> peak_{0};
    std::thread t_;
};

void BM_ResultThroughBridge(benchmark::State& state) {
    auto link = std::make_shared<LinkState>();
    std::atomic<std::size_t> forwarded{0};
    // The event text is what the shell's emitter receives, ready to hand to the page.
    auto server = bridge(link, {}, {}, [&](const std::string&, std::string text) { forwarded += text.size(); });
    const std::string body = big_result(static_cast<std::size_t>(state.range(0)));
    const std::string head = "POST /k5/results HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server->port()) +
                             "\r\nx-k4-bridge-token: " + token_of(*link) + "\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n";
    double peak = 0;
    for (auto _ : state) {
        PeakSampler sampler;
        auto c = connect(server->port());
        c->send_all(head);
        c->send_all(body);
        read_all(*c);
        peak = std::max(peak, static_cast<double>(sampler.stop()));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
    state.counters["forwarded_mb"] = static_cast<double>(forwarded.load()) / 1e6 / static_cast<double>(state.iterations());
    state.counters["peak_per_body"] = peak / static_cast<double>(body.size());
    server->stop();
}
BENCHMARK(BM_ResultThroughBridge)->Arg(20'000'000)->Arg(100'000'000)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_RawLoopback(benchmark::State& state) {
    const std::string body = big_result(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) bench::raw_loopback_transfer(body);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_RawLoopback)->Arg(20'000'000)->Arg(100'000'000)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// References for the line above: the same bytes over a plain loopback socket into one buffer,
// and the JSON library reading and writing the record (what the bridge adds on top of it).
void BM_HundredMegabyteRawLoopback(benchmark::State& state) {
    const std::string body = hundred_megabyte_result();
    for (auto _ : state) bench::raw_loopback_transfer(body);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_HundredMegabyteRawLoopback)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_HundredMegabyteJsonParseAndWrite(benchmark::State& state) {
    const std::string body = hundred_megabyte_result();
    for (auto _ : state) {
        auto parsed = parse_bridge_json_body(body);
        benchmark::DoNotOptimize(dump_json(*parsed).size());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_HundredMegabyteJsonParseAndWrite)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace k4
