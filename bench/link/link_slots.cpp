// The bridge's connection slots against a crowd of paired long polls: first a quiet bridge
// (the reference), then 1,000 polls parked at once (each parks again as soon as it is
// answered) for --parked-seconds (10), then 100 pollers looping for --seconds (60). Through
// each phase the status probe knocks every 50 ms, as the next start's single-instance probe
// would, and the plug-in posts a result and an event every 100 ms. Prints per phase how many
// probes were answered at all and within 100 ms, their latency (median and worst, and the
// median as a ratio to the quiet bridge's), how many posts got 200, and the bridge's
// connection threads at their peak. Exit status 0 only when every probe was answered within
// 100 ms and every post got 200.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "link/bridge_http.h"
#include "link/link_state.h"
#include "platform/tcp.h"

namespace k4 {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// One request on a connection of its own; the status line ("" when none came) and how long
// the answer took.
struct Exchange {
    std::string status;
    double ms = 0;
};
Exchange exchange(std::uint16_t port, const std::string& bytes, std::chrono::milliseconds limit) {
    Exchange e;
    auto t = Clock::now();
    auto s = platform::tcp_connect("127.0.0.1", port, limit);
    if (s && (*s)->send_all(bytes)) {
        (void)(*s)->set_recv_timeout(limit);
        std::string raw;
        char buf[4096];
        for (;;) {
            auto n = (*s)->recv(buf, sizeof buf);
            if (!n || *n == 0) break;
            raw.append(buf, *n);
            if (raw.find("\r\n") != std::string::npos && raw.find("\r\n\r\n") != std::string::npos) break;
        }
        if (raw.starts_with("HTTP/1.1 ")) e.status = raw.substr(9, raw.find("\r\n") - 9);
    }
    e.ms = std::chrono::duration<double, std::milli>(Clock::now() - t).count();
    return e;
}

// Threads of this process whose name says they serve a bridge connection.
std::size_t connection_threads() {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::ifstream comm(it->path() / "comm");
        std::string name;
        std::getline(comm, name);
        n += name.starts_with("link-conn");
    }
    return n;
}

struct Figures {
    std::vector<double> probe_ms;  // answered probes
    std::size_t probes = 0, posts = 0, posts_ok = 0, peak_threads = 0;
    std::uint64_t polls_answered = 0;
};

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Bench {
    std::uint16_t port;
    std::string host, auth;

    std::string status_request() const { return "GET /k5/status HTTP/1.1\r\n" + host + "\r\n"; }
    std::string post(const char* path, const std::string& body) const {
        return std::string("POST ") + path + " HTTP/1.1\r\n" + host + auth + "Content-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body;
    }

    // `pollers` peers each park a poll, and park again as soon as it is answered, while the
    // probe and the plug-in's posts run for `length`.
    Figures run(int pollers, std::chrono::seconds length) const {
        Figures f;
        std::atomic<bool> stop{false};
        std::atomic<std::uint64_t> polls{0};
        std::vector<std::thread> crowd;
        const std::string poll = "GET /k5/commands?wait=5000 HTTP/1.1\r\n" + host + auth + "\r\n";
        for (int i = 0; i < pollers; ++i)
            crowd.emplace_back([&] {
                while (!stop.load()) {
                    if (exchange(port, poll, 8s).status == "200 OK") ++polls;
                    else std::this_thread::sleep_for(20ms);
                }
            });
        // Let the crowd park before the first probe.
        std::this_thread::sleep_for(pollers > 0 ? 2s : 0s);
        const auto end = Clock::now() + length;
        std::thread plugin([&] {
            std::uint64_t n = 0;
            while (Clock::now() < end) {
                std::string result = R"({"requestId":"slots-)" + std::to_string(n++) + R"(","success":true,"data":")" +
                                     std::string(1024, 'd') + "\"}";
                f.posts += 2;
                f.posts_ok += exchange(port, post("/k5/results", result), 5s).status == "200 OK";
                f.posts_ok += exchange(port, post("/k5/events", R"({"type":"log","message":"slots"})"), 5s).status ==
                              "200 OK";
                std::this_thread::sleep_for(100ms);
            }
        });
        while (Clock::now() < end) {
            auto e = exchange(port, status_request(), 2s);
            ++f.probes;
            if (e.status == "200 OK") f.probe_ms.push_back(e.ms);
            f.peak_threads = std::max(f.peak_threads, connection_threads());
            std::this_thread::sleep_for(50ms);
        }
        plugin.join();
        f.polls_answered = polls.load();
        stop.store(true);
        // Parked polls end with their wait; enqueueing is not needed.
        for (auto& t : crowd) t.join();
        return f;
    }
};

}  // namespace
}  // namespace k4

int main(int argc, char** argv) {
    using namespace k4;
    int parked_seconds = 10, seconds = 60;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--parked-seconds=", 17) == 0) parked_seconds = std::max(1, std::atoi(argv[i] + 17));
        else if (std::strncmp(argv[i], "--seconds=", 10) == 0) seconds = std::max(1, std::atoi(argv[i] + 10));
    }
    auto link = std::make_shared<LinkState>();
    BridgeEnv env;
    env.link = link;
    env.print_line = [](std::string_view) {};
    auto bound = BridgeServer::bind(std::move(env), "127.0.0.1", 0);
    if (!bound || !(*bound)->run()) {
        std::fprintf(stderr, "bridge did not start\n");
        return 2;
    }
    auto server = *bound;
    Bench b;
    b.port = server->port();
    b.host = "Host: 127.0.0.1:" + std::to_string(b.port) + "\r\n";
    {
        std::lock_guard l(link->session_mutex);
        b.auth = "x-k4-bridge-token: " + link->session.token + "\r\n";
    }

    struct Phase {
        const char* name;
        int pollers;
        int seconds;
    };
    const Phase phases[] = {{"quiet bridge", 0, 5}, {"1000 parked polls", 1000, parked_seconds},
                            {"100 looping pollers", 100, seconds}};
    std::printf("%-20s %7s %9s %10s %9s %9s %7s %11s %8s %8s\n", "phase", "probes", "answered", "<=100 ms",
                "median", "worst", "ratio", "posts 200", "polls", "threads");
    double reference = 0;
    bool all = true;
    for (const auto& p : phases) {
        Figures f = b.run(p.pollers, std::chrono::seconds(p.seconds));
        std::size_t quick = std::count_if(f.probe_ms.begin(), f.probe_ms.end(), [](double ms) { return ms <= 100; });
        double med = median(f.probe_ms);
        if (reference == 0) reference = med;
        double worst = f.probe_ms.empty() ? 0 : *std::max_element(f.probe_ms.begin(), f.probe_ms.end());
        auto pct = [](std::size_t a, std::size_t b) { return b ? 100.0 * static_cast<double>(a) / static_cast<double>(b) : 0.0; };
        std::printf("%-20s %7zu %8.1f%% %9.1f%% %7.2fms %7.1fms %6.2fx %6zu/%-4zu %8llu %8zu\n", p.name, f.probes,
                    pct(f.probe_ms.size(), f.probes), pct(quick, f.probes), med, worst,
                    reference > 0 ? med / reference : 0.0, f.posts_ok, f.posts,
                    static_cast<unsigned long long>(f.polls_answered), f.peak_threads);
        std::fflush(stdout);
        all = all && quick == f.probes && f.posts_ok == f.posts;
    }
    server->stop();
    return all ? 0 : 1;
}
