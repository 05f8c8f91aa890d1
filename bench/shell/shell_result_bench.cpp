// A large result the whole way the plug-in's capture travels in the program: posted to the link
// bridge, forwarded by it to the shell's emitter and delivered as "link:result" to a listener
// on a page in a real WebKit view. Each size is timed from the first byte sent to the moment the
// page's listener reports it (checked by length and both ends), as a ratio to a plain loopback
// transfer of the same bytes into one buffer, the two taken in turn in the same run; and split
// where the bridge hands the event over: its share against that raw transfer, the rest (the
// shell's and the page's) against the web view's floor, the same text evaluated as a literal.
//   DISPLAY=:77 build/bench/shell/shell_result_bench   (skips itself without a display)
#include <benchmark/benchmark.h>

#include <glib.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "../loopback_reference.h"
#include "core/json.h"
#include "core/threads.h"
#include "link/bridge_http.h"
#include "link/link_state.h"
#include "platform/tcp.h"
#include "platform/window_shell.h"
#include "shell/assets.h"

namespace k4 {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double ms_between(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The plug-in's record: images travel as base64 text in its data, fields in the plug-in's order.
std::string data_of(std::size_t bytes) {
    std::string data(bytes, 'A');
    for (std::size_t i = 0; i < data.size(); i += 77) data[i] = static_cast<char>('a' + i % 26);
    return data;
}

constexpr const char* kPage = R"(<!doctype html><html><head><meta charset="utf-8"></head><body><script src="bench.js"></script></body></html>)";
constexpr const char* kScript = R"(
window.__K4__.listen('link:result', function (e) {
  var d = e.payload.data;
  window.__K4__.invoke('bench_seen', { id: e.payload.requestId, length: d.length, head: d.slice(0, 64), tail: d.slice(-64) });
});
// The web view's floor: the same text evaluated into the page as one string literal and read
// by a function there, reported the same way.
window.__floor = function (d) {
  window.__K4__.invoke('bench_seen', { id: 'floor', length: d.length, head: d.slice(0, 64), tail: d.slice(-64) });
  return true;
};
window.__K4__.invoke('bench_ready', {});
)";

// Serves the bench page and takes its two reports; no program around it.
class BenchHooks final : public platform::ShellHooks {
public:
    void serve_asset(const std::string&, const std::string& path, std::shared_ptr<platform::Responder> r) override {
        bool script = path.rfind("/bench.js", 0) == 0;
        r->respond({200, script ? "text/javascript" : "text/html", {}, script ? kScript : kPage});
    }
    void channel(platform::ChannelRequest request, std::shared_ptr<platform::Responder> r) override {
        if (request.path == "bench_ready") ready = true;
        if (request.path == "bench_seen") {
            seen_at = Clock::now();
            seen = parse_json(request.body);
        }
        r->respond({200, "application/json", {}, "true"});
    }
    bool close_requested(const std::string&) override { return true; }
    void window_event(const std::string&, platform::WindowEvent) override {}
    void page_load(const std::string&, platform::PageLoad) override {}
    void last_window_closed() override {}

    bool ready = false;
    Json seen;
    Clock::time_point seen_at;
};

bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 120s) {
    auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > deadline) return false;
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(100us);
    }
    return true;
}

// The shell's one web view, found through its toplevel window (the shell keeps it to itself).
WebKitWebView* the_web_view() {
    GList* tops = gtk_window_list_toplevels();
    WebKitWebView* found = nullptr;
    for (GList* l = tops; l && !found; l = l->next) {
        GtkWidget* child = GTK_IS_BIN(l->data) ? gtk_bin_get_child(GTK_BIN(l->data)) : nullptr;
        if (child && WEBKIT_IS_WEB_VIEW(child)) found = WEBKIT_WEB_VIEW(child);
    }
    g_list_free(tops);
    return found;
}

std::unique_ptr<platform::TcpStream> connect(std::uint16_t port) {
    auto s = platform::tcp_connect("127.0.0.1", port, 2s);
    return s ? std::move(*s) : nullptr;
}

double raw_loopback_ms(const std::string& body) {
    auto t0 = Clock::now();
    bench::raw_loopback_transfer(body);
    return ms_between(t0, Clock::now());
}

void BM_ResultIntoTheShellsWebView(benchmark::State& state) {
    mark_main_thread();
    if (!platform::gtk_available()) {
        state.SkipWithError("no display");
        return;
    }
    auto home = std::filesystem::temp_directory_path() / ("k4-shell-bench-" + std::to_string(::getpid()));
    auto hooks = std::make_shared<BenchHooks>();
    auto shell = platform::make_gtk_window_shell(hooks, {home / "webview", std::string(embedded_page_api_script())});
    platform::WindowOptions o;
    o.label = "main";
    o.url = "lumivander://localhost/bench.html";
    o.width = 400;
    o.height = 300;
    o.focus_on_create = false;
    shell->create_window(o);

    auto link = std::make_shared<LinkState>();
    BridgeEnv env;
    env.link = link;
    // As the program wires it: the bridge's event text goes to the main window's emitter.
    // When the bridge hands the event over ends its share; the rest is the shell's and the page's.
    std::atomic<Clock::rep> handed_over{0};
    env.emit_main_text = [shell, &handed_over](const std::string& event, std::string text) {
        handed_over = Clock::now().time_since_epoch().count();
        shell->emit("main", event, text);
    };
    env.print_line = [](std::string_view) {};
    auto server = BridgeServer::bind(std::move(env), "127.0.0.1", 0, {});
    if (!server || !(*server)->run() || !run_until([&] { return hooks->ready; })) {
        state.SkipWithError("the bridge or the page did not start");
        return;
    }
    std::string token;
    {
        std::lock_guard l(link->session_mutex);
        token = link->session.token;
    }

    WebKitWebView* view = the_web_view();
    if (!view) {
        state.SkipWithError("no web view");
        return;
    }
    const std::string data = data_of(static_cast<std::size_t>(state.range(0)));
    // Plain letters: the literal needs no escapes.
    const std::string floor_script = "window.__floor(\"" + data + "\")";
    std::vector<double> raw, page, ratios, bridge, bridge_ratios, floor, page_share, floor_ratios;
    int round = 0;
    for (auto _ : state) {
        std::string id = "bench-" + std::to_string(round++);
        std::string body = R"({"requestId":")" + id + R"(","success":true,"action":"ps.doc.export","data":")" + data + "\"}";
        raw.push_back(raw_loopback_ms(body));
        std::string head = "POST /k5/results HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string((*server)->port()) +
                           "\r\nx-k4-bridge-token: " + token + "\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n";
        hooks->seen = Json();
        auto t0 = Clock::now();
        // The plug-in's side runs on its own thread; the main loop meanwhile runs the shell.
        std::thread sender([&] {
            auto c = connect((*server)->port());
            c->send_all(head);
            c->send_all(body);
            char buf[4096];
            while (true) {
                auto n = c->recv(buf, sizeof buf);
                if (!n || *n == 0) break;
            }
        });
        bool arrived = run_until([&] { return hooks->seen.is_object() && hooks->seen.value("id", "") == id; });
        sender.join();
        if (!arrived || hooks->seen.value("length", std::size_t{0}) != data.size() ||
            hooks->seen.value("head", "") != data.substr(0, 64) || hooks->seen.value("tail", "") != data.substr(data.size() - 64)) {
            state.SkipWithError("the page got other bytes, or nothing");
            break;
        }
        double ms = ms_between(t0, hooks->seen_at);
        const Clock::time_point handed{Clock::duration(handed_over.load())};
        page.push_back(ms);
        ratios.push_back(ms / raw.back());
        bridge.push_back(ms_between(t0, handed));
        bridge_ratios.push_back(bridge.back() / raw.back());
        page_share.push_back(ms_between(handed, hooks->seen_at));

        hooks->seen = Json();
        auto f0 = Clock::now();
        webkit_web_view_evaluate_javascript(view, floor_script.c_str(), static_cast<gssize>(floor_script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
        if (!run_until([&] { return hooks->seen.is_object() && hooks->seen.value("id", "") == "floor"; }) ||
            hooks->seen.value("length", std::size_t{0}) != data.size()) {
            state.SkipWithError("the floor's string did not arrive");
            break;
        }
        floor.push_back(ms_between(f0, hooks->seen_at));
        floor_ratios.push_back(page_share.back() / floor.back());
        state.SetIterationTime(ms / 1000);
    }
    state.counters["raw_ms"] = median(raw);
    state.counters["page_ms"] = median(page);
    state.counters["page_per_raw"] = median(ratios);
    // The two shares against their floors: the bridge's against the raw transfer, the shell's
    // and page's against the same text evaluated as one literal.
    state.counters["bridge_ms"] = median(bridge);
    state.counters["bridge_per_raw"] = median(bridge_ratios);
    state.counters["floor_ms"] = median(floor);
    state.counters["page_share_ms"] = median(page_share);
    state.counters["page_share_per_floor"] = median(floor_ratios);
    (*server)->stop();
    shell->close("main");
    run_until([&] { return shell->labels().empty(); }, 3s);
    std::filesystem::remove_all(home);
}
BENCHMARK(BM_ResultIntoTheShellsWebView)->Arg(20'000'000)->Arg(100'000'000)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace k4
