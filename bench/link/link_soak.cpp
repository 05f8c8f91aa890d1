// A soak of the bridge: for ten minutes (--seconds shortens it) a plug-in peer long-polls,
// takes the queued commands and posts a result of random size (1 KB to 20 MB) for each, and
// now and then an event, while the page side takes every result and 200 idle or trickling
// connections come and go. At each sample (--sample-seconds, a minute) it prints resident
// memory and open descriptors; after the first sample neither may grow by more than 5 %, no
// request of the plug-in may fail and every result must reach the page byte for byte.
// Exit status 0 only when all of that held.
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "link/bridge_http.h"
#include "link/link_queue.h"
#include "link/link_state.h"
#include "platform/os.h"
#include "platform/tcp.h"

namespace k4 {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::size_t resident_bytes() {
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return 0;
    unsigned long pages = 0, rss = 0;
    if (std::fscanf(f, "%lu %lu", &pages, &rss) != 2) rss = 0;
    std::fclose(f);
    return static_cast<std::size_t>(rss) * 4096;
}

std::size_t open_descriptors() {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec))
        ++n;
    return n;
}

struct Reply {
    bool ok = false;
    std::string status;
    std::string body;
};

// One request on a connection of its own, read until the bridge closes.
Reply bridge_exchange(std::uint16_t port, const std::string& bytes) {
    Reply r;
    auto s = platform::tcp_connect("127.0.0.1", port, 5s);
    if (!s) return r;
    (void)(*s)->set_recv_timeout(30s);
    if (!(*s)->send_all(bytes)) return r;
    std::string raw;
    char buf[65536];
    for (;;) {
        auto n = (*s)->recv(buf, sizeof buf);
        if (!n || *n == 0) break;
        raw.append(buf, *n);
    }
    auto end = raw.find("\r\n\r\n");
    if (end == std::string::npos || !raw.starts_with("HTTP/1.1 ")) return r;
    r.status = raw.substr(9, raw.find("\r\n") - 9);
    r.body = raw.substr(end + 4);
    r.ok = r.status == "200 OK";
    return r;
}

// Sorted keys and no spaces: the text the page gets is the body itself.
std::string result_body(const std::string& id, std::size_t data_bytes, std::mt19937_64& rng) {
    static const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string data(data_bytes, 'A');
    for (auto& c : data) c = kB64[rng() & 63];
    return R"({"action":"ps.doc.export","data":")" + data + R"(","requestId":")" + id + R"(","success":true})";
}

struct Options {
    int seconds = 600;
    int sample_seconds = 60;
};

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--seconds=", 10) == 0) o.seconds = std::atoi(argv[i] + 10);
        else if (std::strncmp(argv[i], "--sample-seconds=", 17) == 0) o.sample_seconds = std::atoi(argv[i] + 17);
    }
    o.seconds = std::max(o.seconds, 1);
    o.sample_seconds = std::clamp(o.sample_seconds, 1, o.seconds);
    return o;
}

int soak(const Options& opt) {
    // As the program runs.
    platform::bound_allocator_caches();
    auto link = std::make_shared<LinkState>();
    std::string token;
    {
        std::lock_guard l(link->session_mutex);
        token = link->session.token;
    }

    // The page side: results arrive as the text the shell hands to the page; a consumer takes
    // them off the emitter's thread as the page's event loop would.
    std::mutex page_m;
    std::condition_variable page_cv;
    std::deque<std::string> page_inbox;
    std::atomic<std::uint64_t> events_seen{0};
    BridgeEnv env;
    env.link = link;
    env.print_line = [](std::string_view) {};
    env.emit_main = [&](const std::string& e, const Json&) {
        if (e == "link:event") ++events_seen;
    };
    env.emit_main_text = [&](const std::string&, std::string text) {
        std::lock_guard l(page_m);
        page_inbox.push_back(std::move(text));
        page_cv.notify_all();
    };
    auto bound = BridgeServer::bind(std::move(env), "127.0.0.1", 0);
    if (!bound || !(*bound)->run()) {
        std::fprintf(stderr, "bridge did not start\n");
        return 2;
    }
    auto server = *bound;
    const std::uint16_t port = server->port();
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    const std::string auth = "x-k4-bridge-token: " + token + "\r\n";

    std::atomic<bool> stop{false};
    std::atomic<bool> quiet_wanted{false};
    std::atomic<bool> quiet{false};
    std::atomic<std::uint64_t> failures{0}, results_sent{0}, results_matched{0}, mismatches{0}, bytes_sent{0};
    std::mutex expect_m;
    std::map<std::string, std::string> expected;  // requestId → the text the page must get

    std::thread page([&] {
        for (;;) {
            std::unique_lock l(page_m);
            page_cv.wait_for(l, 200ms, [&] { return !page_inbox.empty() || stop.load(); });
            if (page_inbox.empty()) {
                if (stop.load()) return;
                continue;
            }
            std::string text = std::move(page_inbox.front());
            page_inbox.pop_front();
            l.unlock();
            auto at = text.find(R"("requestId":")");
            std::string id = at == std::string::npos ? "" : text.substr(at + 13, text.find('"', at + 13) - at - 13);
            std::lock_guard g(expect_m);
            auto it = expected.find(id);
            if (it != expected.end() && it->second == text) ++results_matched;
            else ++mismatches;
            if (it != expected.end()) expected.erase(it);
        }
    });

    // The page queues commands; the plug-in polls for them and answers each.
    std::thread plugin([&] {
        std::mt19937_64 rng(42);
        std::uint64_t n = 0;
        while (!stop.load()) {
            if (quiet_wanted.load()) {
                quiet.store(true);
                std::this_thread::sleep_for(5ms);
                continue;
            }
            quiet.store(false);
            if (!enqueue_link_command(*link, "ps.doc.export", Json{{"docId", 101}, {"n", n}})) ++failures;
            Reply poll = bridge_exchange(port, "GET /k5/commands?wait=1000 HTTP/1.1\r\n" + host + auth + "\r\n");
            if (!poll.ok) {
                ++failures;
                continue;
            }
            Json commands = parse_json(poll.body);
            const Json* list = commands.is_object() && commands.contains("commands") ? &commands["commands"] : nullptr;
            if (!list || !list->is_array()) {
                ++failures;
                continue;
            }
            for (const auto& c : *list) {
                std::string id = c.value("requestId", "");
                // Sizes spread over the range by their logarithm: most small, some large.
                double exp = std::uniform_real_distribution<double>(10.0, 24.25)(rng);
                std::size_t size = std::min<std::size_t>(20'000'000, static_cast<std::size_t>(std::exp2(exp)));
                std::string body = result_body(id, size, rng);
                {
                    std::lock_guard g(expect_m);
                    expected[id] = body;
                }
                std::string req = "POST /k5/results HTTP/1.1\r\n" + host + auth +
                                  "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                                  "\r\n\r\n" + body;
                if (bridge_exchange(port, req).ok) {
                    ++results_sent;
                    bytes_sent += body.size();
                } else {
                    ++failures;
                }
            }
            if (rng() % 4 == 0) {
                std::string ev = R"({"docId":101,"type":"documentChanged"})";
                if (!bridge_exchange(port, "POST /k5/events HTTP/1.1\r\n" + host + auth + "Content-Length: " +
                                        std::to_string(ev.size()) + "\r\n\r\n" + ev)
                         .ok)
                    ++failures;
            }
            ++n;
        }
    });

    // 200 connections that are idle or trickle a head byte by byte, each for a random time,
    // then close and make room for a new one.
    std::vector<std::thread> crowd;
    for (int i = 0; i < 200; ++i) {
        crowd.emplace_back([&, i] {
            std::mt19937_64 rng(1000 + i);
            const std::string head = "GET /k5/status HTTP/1.1\r\n" + host + "\r\n";
            while (!stop.load()) {
                auto s = platform::tcp_connect("127.0.0.1", port, 5s);
                if (!s) {
                    std::this_thread::sleep_for(50ms);
                    continue;
                }
                const bool trickle = rng() % 2 == 0;
                auto until = Clock::now() + std::chrono::milliseconds(200 + rng() % 3000);
                std::size_t at = 0;
                while (!stop.load() && Clock::now() < until) {
                    if (trickle && at + 1 < head.size()) (*s)->send_some(std::string_view(head).substr(at++, 1));
                    std::this_thread::sleep_for(100ms);
                }
            }
        });
    }

    struct Sample {
        std::size_t rss, fds;
    };
    std::vector<Sample> samples;
    std::printf("%8s %12s %8s %10s %10s\n", "seconds", "rss_mb", "fds", "results", "failures");
    const auto start = Clock::now();
    for (int t = opt.sample_seconds; t <= opt.seconds; t += opt.sample_seconds) {
        std::this_thread::sleep_until(start + std::chrono::seconds(t));
        // Measured between two rounds of the plug-in, with freed memory handed back, so that a
        // body in flight or the allocator's cache is not taken for a leak.
        quiet_wanted.store(true);
        while (!quiet.load()) std::this_thread::sleep_for(5ms);
        {
            std::unique_lock l(page_m);
            page_cv.wait_for(l, 30s, [&] { return page_inbox.empty(); });
        }
        // The bridge's threads free a request once their peer has gone, after the reply the
        // plug-in already has; the drain after a reply lasts 250 ms at the most.
        std::this_thread::sleep_for(400ms);
        malloc_trim(0);
        Sample s{resident_bytes(), open_descriptors()};
        quiet_wanted.store(false);
        samples.push_back(s);
        std::printf("%8d %12.1f %8zu %10llu %10llu\n", t, static_cast<double>(s.rss) / 1048576.0, s.fds,
                    static_cast<unsigned long long>(results_sent.load()),
                    static_cast<unsigned long long>(failures.load()));
        std::fflush(stdout);
    }
    stop.store(true);
    plugin.join();
    for (auto& c : crowd) c.join();
    page.join();
    server->stop();

    bool held = true;
    if (samples.size() >= 2) {
        const Sample base = samples.front();
        std::size_t max_rss = 0, max_fds = 0;
        for (std::size_t i = 1; i < samples.size(); ++i) {
            max_rss = std::max(max_rss, samples[i].rss);
            max_fds = std::max(max_fds, samples[i].fds);
        }
        const double rss_growth = static_cast<double>(max_rss) / static_cast<double>(base.rss) - 1.0;
        const double fd_growth = static_cast<double>(max_fds) / static_cast<double>(base.fds) - 1.0;
        std::printf("growth after the first sample: rss %+.1f %%, descriptors %+.1f %%\n", rss_growth * 100, fd_growth * 100);
        if (rss_growth > 0.05 || fd_growth > 0.05) held = false;
    }
    std::size_t unanswered = 0;
    {
        std::lock_guard g(expect_m);
        unanswered = expected.size();
    }
    std::printf("results posted %llu (%.1f MB), arrived byte for byte %llu, differing %llu, never arrived %zu, "
                "events %llu, failed requests %llu, evicted idle connections %llu\n",
                static_cast<unsigned long long>(results_sent.load()), static_cast<double>(bytes_sent.load()) / 1e6,
                static_cast<unsigned long long>(results_matched.load()),
                static_cast<unsigned long long>(mismatches.load()), unanswered,
                static_cast<unsigned long long>(events_seen.load()), static_cast<unsigned long long>(failures.load()),
                static_cast<unsigned long long>(server->evicted_connections()));
    if (failures.load() || mismatches.load() || unanswered || results_matched.load() != results_sent.load()) held = false;
    std::printf("%s\n", held ? "soak held" : "SOAK FAILED");
    return held ? 0 : 1;
}

}  // namespace
}  // namespace k4

int main(int argc, char** argv) { return k4::soak(k4::parse(argc, argv)); }
