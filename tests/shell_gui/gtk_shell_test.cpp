// The window shell on a real display (Xvfb in CI): real WebKit views load test pages packed
// by the real packer, post to the real channel and receive events.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include <signal.h>

#include <glib.h>
#include <gtk/gtk.h>

#include "core/app.h"
#include "core/ids.h"
#include "core/threads.h"
#include "k4_test_support.h"
#include "piped_child.h"
#include "platform/event_loop.h"
#include "platform/window_shell.h"
#include "shell/app_config.h"
#include "shell/assets.h"
#include "shell/page_channel.h"
#include "shell/shell_helpers.h"

namespace k4 {
namespace {

std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const AssetTable& test_pages() {
    static const std::string blob = read_all(K4_TEST_PAGES_BLOB);
    static const AssetTable table = [] {
        auto t = AssetTable::parse(blob);
        return t ? std::move(*t) : AssetTable{};
    }();
    return table;
}

// Serves the test pages and counts every channel request, also the refused ones.
class TestHooks final : public platform::ShellHooks {
public:
    explicit TestHooks(App& app) : app_(app) {}
    void serve_asset(const std::string&, const std::string& path, std::shared_ptr<platform::Responder> r) override {
        auto key = asset_key_from_path(path);
        ServedAsset s = serve_asset_or_404(key);
        platform::ChannelResponse resp{s.status, s.content_type, {}, s.body};
        if (!s.csp.empty()) resp.headers.emplace_back("Content-Security-Policy", s.csp);
        r->respond(std::move(resp));
    }
    void channel(platform::ChannelRequest request, std::shared_ptr<platform::Responder> r) override {
        ++channel_calls;
        last_origin = request.headers.count("origin") ? request.headers["origin"] : "";
        handle_channel_request(app_, std::move(request), std::move(r));
    }
    bool close_requested(const std::string&) override { return true; }
    void window_event(const std::string& label, platform::WindowEvent e) override {
        if (e == platform::WindowEvent::Destroyed) destroyed.push_back(label);
    }
    void page_load(const std::string& label, platform::PageLoad e) override {
        if (e == platform::PageLoad::Committed) ++commits[label];
        if (e == platform::PageLoad::Finished) ++finished[label];
    }
    void last_window_closed() override { ++last_closed; }
    void files_dropped(const std::string& label, const std::vector<std::string>& paths) override {
        drops.emplace_back(label, paths);
    }

    std::atomic<int> channel_calls{0};
    std::map<std::string, int> commits;
    std::map<std::string, int> finished;
    std::vector<std::pair<std::string, std::vector<std::string>>> drops;
    std::string last_origin;
    std::vector<std::string> destroyed;
    int last_closed = 0;

private:
    static ServedAsset serve_asset_or_404(const std::optional<std::string>& key) {
        if (!key) return ServedAsset{};
        // The program's own page modules under test come from its embedded assets.
        if (key->starts_with("/generation/") || key->starts_with("/color/") || key->starts_with("/vendor/")) return k4::serve_asset(embedded_assets(), *key, kContentSecurityPolicy);
        // Whole program pages (the tutorial window and the main page in it) are the real ones, and
        // so are the main page's script runs (their addresses are places in its table).
        if (key->starts_with(kScriptRunPrefix) || (!test_pages().find(*key) && embedded_assets().find(*key)))
            return k4::serve_asset(embedded_assets(), *key, kContentSecurityPolicy);
        return k4::serve_asset(test_pages(), *key, kContentSecurityPolicy);
    }
    App& app_;
};

class GtkShellTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!platform::gtk_available()) GTEST_SKIP() << "no display";
        mark_main_thread();
        app = std::make_unique<App>(AppIdentity{}, platform::make_glib_event_loop());
        register_shell_commands(app->commands());
        auto& t = app->commands();
        t.add("test_report", Runs::Main, [this](App&, Request& r) {
            reports.push_back(r.args);
            r.reply.resolve(Json(true));
        });
        t.add("test_ready", Runs::Main, [this](App&, Request& r) {
            ready = true;
            ++ready_count;
            r.reply.resolve(Json(true));
        });
        t.add("test_count", Runs::Main, [this](App&, Request& r) {
            ++counted;
            r.reply.resolve(Json(true));
        });
        t.add("test_echo_bytes", Runs::Main, [](App&, Request& r) {
            if (!r.raw_body) return r.reply.reject_text("需要字节");
            r.reply.resolve_bytes(r.raw);
        });
        t.add("test_headers", Runs::Main, [](App&, Request& r) {
            r.reply.resolve(Json{{"name", header_text(r, "name").value_or("")},
                                 {"token", header_u64(r, "token")},
                                 {"meta", header_text(r, "meta").value_or("")},
                                 {"offset", header_offset(r, "offset") == UINT64_MAX}});
        });
        t.add("test_echo_json", Runs::Main, [](App&, Request& r) { r.reply.resolve(r.args); });
        t.add("test_reject", Runs::Main, [](App&, Request& r) { r.reply.reject_text("TEST_REJECT"); });
        t.add("test_worker", Runs::Task, [](App&, Request& r) {
            Args a(r);
            std::string v = a.text("value");
            if (a.rejected(r)) return;
            // Answer from a thread that is neither the task worker nor the main thread.
            std::thread([v, reply = std::move(r.reply)]() mutable {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                reply.resolve(Json{{"value", v}, {"onMain", on_main_thread()}});
            }).detach();
        });
        t.add("test_slow", Runs::Task, [](App&, Request& r) {
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            r.reply.resolve(Json("late"));
        });
        hooks = std::make_shared<TestHooks>(*app);
        shell = platform::make_gtk_window_shell(
            hooks, {home.path() / "webview", std::string(embedded_page_api_script())});
        ASSERT_TRUE(shell);
        app->services().add<platform::PageEvents>(shell, "PageEvents");
        app->services().add<platform::WindowShell>(shell, "WindowShell");
    }

    void TearDown() override {
        if (!shell) return;
        for (auto& l : shell->labels()) shell->close(l);
        run_until([&] { return shell->labels().empty(); }, 3000);
    }

    bool run_until(const std::function<bool()>& done, int ms = 20000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    platform::WindowOptions window(const std::string& label, const std::string& page) {
        platform::WindowOptions o;
        o.label = label;
        o.url = "lumivander://localhost/" + page;
        o.width = 400;
        o.height = 300;
        o.focus_on_create = false;
        return o;
    }

    Json wait_report(int ms = 20000) {
        std::size_t before = reports.size();
        EXPECT_TRUE(run_until([&] { return reports.size() > before; }, ms)) << "the page reported nothing";
        return reports.size() > before ? reports.back() : Json();
    }

    // The shell made again with a document-start script of the test's own around the page API
    // (`wrap` gets the API's source): events then go to this shell directly.
    void reshell(const std::function<std::string(const std::string&)>& wrap) {
        shell = platform::make_gtk_window_shell(hooks, {home.path() / "webview-wrapped", wrap(std::string(embedded_page_api_script()))});
        ASSERT_TRUE(shell);
    }

    // What a late-api.html page reported last: the sequence numbers it got, in arrival order.
    std::vector<int> seen_in(const Json& r) {
        EXPECT_TRUE(r.contains("seen")) << r.dump();
        return r.contains("seen") ? r["seen"].get<std::vector<int>>() : std::vector<int>{};
    }

    test::TempHome home;
    std::unique_ptr<App> app;
    std::shared_ptr<TestHooks> hooks;
    std::shared_ptr<platform::WindowShell> shell;
    std::vector<Json> reports;
    bool ready = false;
    int ready_count = 0;
    int counted = 0;
};

TEST_F(GtkShellTest, PolicyIsEnforcedInARealWebView) {
    ASSERT_TRUE(shell->create_window(window("main", "policy.html")));
    Json r = wait_report();
    EXPECT_EQ(r.value("inlineScript", false), true) << "the hashed inline script did not run";
    EXPECT_EQ(r.value("attachedRan", false), true);
    EXPECT_EQ(r.value("inlineHandlerRan", true), false) << "an inline onclick attribute ran";
    EXPECT_EQ(r.value("evalRan", true), false) << "eval was allowed";
    EXPECT_EQ(r.value("functionRan", true), false) << "new Function was allowed";
    EXPECT_EQ(r.value("wasmCompiled", false), true) << "WebAssembly did not compile";
    EXPECT_EQ(r.value("styleApplied", false), true) << "the nonce'd style element did not apply";
    EXPECT_EQ(r.value("secureContext", false), true);
    EXPECT_EQ(r.value("confirmIsPromise", false), true) << "confirm answered at once; a flow could read it as yes";
    EXPECT_EQ(r["confirmRefused"], "dialog|ask not allowed by ACL");
    EXPECT_EQ(r["alertRefused"], "dialog|message not allowed by ACL");
    EXPECT_EQ(hooks->last_origin, "lumivander://localhost");
}

TEST_F(GtkShellTest, CaptureSlimmingGivesASmallerImageOrTheInputButNeverAFailure) {
    ASSERT_TRUE(shell->create_window(window("main", "slim.html")));
    Json r = wait_report();
    ASSERT_FALSE(r.contains("error")) << r.dump();
    EXPECT_EQ(r["noWorker"], (Json{{"changed", false}, {"reason", "no-worker"}, {"sameText", true}, {"smaller", false}}));
    EXPECT_EQ(r["noDeflate"], (Json{{"changed", false}, {"error", "no-compression-stream"}, {"reason", "WORKER_ERROR"}, {"sameText", true}, {"smaller", false}}))
        << "without a deflate stream the capture did not come back as it was: " << r.dump();
    EXPECT_EQ(r["worker"], (Json{{"changed", true}, {"reason", "ok"}, {"sameText", false}, {"smaller", true}}))
        << "the web view's worker did not slim the capture: " << r.dump();
    EXPECT_EQ(r["samePixels"], true) << "the slimmed capture shows other pixels";
}

// The image store's workers in the web view the program ships: what they encode shows the
// pixels the page's own encode shows (odd sizes, every alpha level, a single pixel), with a
// thumbnail of the same size, and an encoded image read from Base64 or a blob keeps its bytes.
TEST_F(GtkShellTest, ImageStoreWorkersKeepThePixelsThePageWouldHaveEncoded) {
    ASSERT_TRUE(shell->create_window(window("main", "image-store.html")));
    Json r = wait_report(60000);
    ASSERT_FALSE(r.contains("error")) << r.dump();
    EXPECT_GE(r.value("workers", 0), 1) << "the store encoded on the page: " << r.dump();
    EXPECT_EQ(r.value("plainWorkers", -1), 0);
    for (const char* name : {"opaque", "alpha", "wide", "one"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(r.contains(name)) << r.dump();
        EXPECT_EQ(r[name]["samePixels"], true) << "a worker's PNG shows other pixels";
        EXPECT_EQ(r[name]["sameThumb"], true);
        EXPECT_EQ(r[name]["sameBytes"], true) << "an encoded image was stored with other bytes";
        EXPECT_EQ(r[name]["measured"], true) << r[name].dump();
    }
    EXPECT_EQ(r["opaque"]["size"], (Json{{"h", 61}, {"w", 127}}));
    EXPECT_EQ(r["wide"]["thumb"], (Json{512, 1}));
    EXPECT_EQ(r["junk"], (Json{{"size", {{"h", 0}, {"w", 0}}}, {"thumb", false}}));
}

// The colour tier's page parts in the web view the program ships: the match worker starts from
// the asset scheme and its buffers move by transfer, the dispatcher's pool works, and the
// dispatcher's multipart request reaches the match-engine double on the engine's own port and
// reads its "X-Match-Meta" header across origins (the notes and the base come from it).
TEST_F(GtkShellTest, ColourWorkersStartFromTheAssetSchemeAndTheEngineMetaHeaderIsReadable) {
    test::PipedChild engine({"/usr/bin/python3", K4_DOUBLES_DIR "/match_engine_double.py", "--port", "37893"});
    struct Stop {
        test::PipedChild& c;
        ~Stop() { kill(c.pid(), SIGTERM); }
    } stop{engine};
    std::string first;
    try { first = engine.line(); } catch (const std::exception&) {}
    ASSERT_EQ(first, "MATCH_ENGINE_DOUBLE 37893") << "the match-engine double did not listen on 127.0.0.1:37893";

    ASSERT_TRUE(shell->create_window(window("main", "colour.html")));
    Json r = wait_report();
    ASSERT_FALSE(r.contains("error")) << r.dump();
    EXPECT_EQ(r["sentLength"], 0) << "the request buffers were copied, not transferred";
    ASSERT_EQ(r["worker"].size(), 2u) << r.dump();
    EXPECT_EQ(r["worker"][0], (Json{{"bytes", 64 * 48 * 4}, {"crashed", ""}, {"error", ""}, {"id", 1}, {"isBuffer", true}, {"ok", true}}))
        << "the worker from lumivander://localhost/color/ did not answer with its pixels";
    EXPECT_EQ(r["worker"][1]["ok"], false);
    EXPECT_NE(r["worker"][1]["error"].get<std::string>().find("像素长度不对"), std::string::npos) << r["worker"][1].dump();

    unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
    EXPECT_EQ(r["pool"]["ok"], true);
    EXPECT_EQ(r["pool"]["size"], std::max(1, std::min(4, int(cpus) - 2)));
    EXPECT_EQ(r["pool"]["tier"], 1);
    bool meshed = false;
    for (auto& n : r["pool"]["notes"]) meshed = meshed || n.get<std::string>().starts_with("网格变形 10×10 · ");
    EXPECT_TRUE(meshed) << "the pooled match did not align: " << r["pool"].dump();

    EXPECT_EQ(r["probe"], (Json{{"available", true}, {"device", "Double GPU"}, {"lastError", ""}, {"tier", 3}}));
    EXPECT_EQ(r["engine"], (Json{{"base", true}, {"notes", {"引擎档 3 · Double GPU 24G", "替身引擎 · 档 3"}}, {"tier", 3}, {"width", 96}}))
        << "the engine's reply was not read with its X-Match-Meta header: " << r["engine"].dump();
}

// The eye-gaze worker in the web view the program ships: OpenCV's web build and the landmark
// models load from the asset scheme's vendor/ folder, a capture is decoded and searched (a
// flat grey one has no face, which is a clear answer, not a crash), an unknown command fails.
TEST_F(GtkShellTest, EyeGazeWorkerLoadsItsLibrariesFromTheAssetScheme) {
    ASSERT_TRUE(shell->create_window(window("main", "eyegaze.html")));
    Json r = wait_report(120000);
    ASSERT_FALSE(r.contains("error")) << r.dump();
    EXPECT_EQ(r["warm"], (Json{{"id", 1}, {"ok", true}})) << r.dump();
    EXPECT_EQ(r["grey"], (Json{{"code", "EYEGAZE_UNUSABLE"}, {"error", "没找到人脸（要正脸或微侧脸、眼睛睁开）"}, {"id", 2}, {"ok", false}}))
        << "the worker did not search the decoded capture: " << r.dump();
    EXPECT_EQ(r["unknown"]["error"], "不认识的命令：nope");
    EXPECT_EQ(r["progress"], (Json{"加载网页版 OpenCV…", "加载找人脸的模型…", "正在读图…", "正在找眼睛…", "正在准备（找眼睛、补眼珠、补眼白）…"})) << r.dump();
}

TEST_F(GtkShellTest, ChannelCarriesBytesJsonHeadersAndRejections) {
    ASSERT_TRUE(shell->create_window(window("main", "channel.html")));
    Json r = wait_report();
    ASSERT_FALSE(r.contains("error")) << r.dump();
    EXPECT_EQ(r["bytesIntact"], true) << "4 MiB did not come back byte for byte";
    EXPECT_EQ(r["rangeExact"], true) << "a typed-array view sent more or less than its range";
    EXPECT_EQ(r["blobAsBytes"], true);
    EXPECT_EQ(r["headers"], (Json{{"meta", "{\"w\":1}"}, {"name", "a.png"}, {"offset", true}, {"token", 17}}));
    EXPECT_EQ(r["worker"], (Json{{"onMain", false}, {"value", "from-worker"}}));
    EXPECT_EQ(r["rejected"], "TEST_REJECT");
    EXPECT_EQ(r["unknown"], not_found_text("no_such_command"));
    EXPECT_TRUE(r["badArg"].is_string() && r["badArg"].get<std::string>().find("message") != std::string::npos);
    EXPECT_EQ(r["jsonBack"], (Json{{"a", nullptr}, {"b", {1, 2, {{"c", "晴岚"}}}}}));
    EXPECT_EQ(r["hideRefused"], platform_command_denied_text("window|hide"));
    EXPECT_EQ(r["scale"], 1);
    EXPECT_EQ(r["label"], "main");
}

// Which body forms of a page fetch reach an engine on 127.0.0.1 byte for byte (the command
// channel's custom scheme crashes on Blob bodies; this is the plain HTTP path the engine and
// gateway clients use). Each form is reported after its request, so a form that took the view
// down still leaves the forms before it on record.
TEST_F(GtkShellTest, EngineBodiesOverLoopbackArriveIntactInEveryForm) {
    auto dir = home.path() / "engine";
    std::filesystem::create_directories(dir);
    auto script = dir / "multi_engine_server.py";
    auto record = dir / "record.jsonl";
    {
        std::ofstream(script.string() + ".behaviour.json") << Json{{"record", record.string()}}.dump();
    }
    test::PipedChild engine({"/usr/bin/python3", std::string(K4_SOURCE_DIR) + "/tests/doubles/engine_double.py", "--engine",
                             "matting", "--port", "0", "--script", script.string()});
    std::string port;
    for (int i = 0; i < 5 && port.empty(); i++) {
        auto l = engine.line();
        if (l.starts_with("ENGINE_DOUBLE ")) port = l.substr(14);
    }
    ASSERT_FALSE(port.empty()) << "the engine double did not listen";
    auto o = window("main", "bodies.html");
    o.url += "?port=" + port;
    ASSERT_TRUE(shell->create_window(o));
    const std::vector<std::string> forms = {"uint8array", "arraybuffer", "blob", "formdata"};
    bool all = run_until([&] { return reports.size() >= forms.size(); }, 30000);
    kill(engine.pid(), SIGTERM);
    ASSERT_TRUE(all) << "only " << reports.size() << " of the body forms came back";

    std::string expected;
    {
        std::string pattern(256 * 1024 + 7, '\0');
        for (std::size_t i = 0; i < pattern.size(); i++) pattern[i] = static_cast<char>((i * 37 + 11) & 255);
        expected = sha256_hex(pattern);
    }
    std::map<std::string, Json> seen;
    std::ifstream in(record);
    for (std::string line; std::getline(in, line);) {
        auto j = Json::parse(line, nullptr, false);
        if (j.is_object() && j.value("event", "") == "work") seen[j.value("query", "")] = j;
    }
    for (std::size_t i = 0; i < forms.size(); i++) {
        const auto& f = forms[i];
        EXPECT_EQ(reports[i].value("form", ""), f);
        EXPECT_EQ(reports[i].value("status", 0), 200) << f << ": " << reports[i].dump();
        auto w = seen["form=" + f];
        ASSERT_TRUE(w.is_object()) << f << " never reached the engine";
        if (f == "formdata") {
            ASSERT_TRUE(w["parts"].is_array() && w["parts"].size() == 1) << w.dump();
            EXPECT_EQ(w["parts"][0], expected) << "the file inside the form arrived changed";
        } else {
            EXPECT_EQ(w["sha256"], expected) << f << " arrived changed (" << w.value("bytes", 0) << " bytes)";
        }
    }
}

TEST_F(GtkShellTest, ForeignOriginViewIsRefusedBeforeDispatch) {
    // A page that is not of the app origin, in a view of the app context, with the page API.
    std::string html =
        "data:text/html,<script>window.__K4__.invoke('test_count', {}).catch(function(){})</script>";
    auto o = window("main", "policy.html");
    o.url = html;
    ASSERT_TRUE(shell->create_window(o));
    ASSERT_TRUE(run_until([&] { return hooks->channel_calls.load() > 0; })) << "the foreign page never posted";
    run_until([] { return false; }, 200);
    EXPECT_EQ(counted, 0) << "a command ran for a page outside the app origin";
}

TEST_F(GtkShellTest, EventsSentBeforeCommitArriveInOrder) {
    ASSERT_TRUE(shell->create_window(window("viewer", "events.html?want=300")));
    for (int i = 0; i < 300; ++i) app->emit("viewer", "test:seq", Json{{"n", i}});
    app->emit("nobody", "test:seq", Json{{"n", -1}});  // a missing window drops the event
    Json r = wait_report();
    ASSERT_TRUE(r.contains("seen")) << r.dump();
    std::vector<int> seen = r["seen"].get<std::vector<int>>();
    ASSERT_EQ(seen.size(), 300u);
    for (int i = 0; i < 300; ++i) ASSERT_EQ(seen[i], i) << "out of order at " << i;
}

// 0, 1, ..., n - 1
std::vector<int> upto(int n) {
    std::vector<int> v(n);
    for (int i = 0; i < n; ++i) v[i] = i;
    return v;
}

// On a loaded machine a new document can run its first script (the page API) long after it
// committed, and the events sent to it meanwhile are refused again and again. The editor
// window's close request and its data are among them: none may be given up, however many
// refusals come first. Here the page API stays away for more refusals than the shell makes in
// its first second; the events still arrive, in order, once each (the next event, sent after
// the page reported, comes right after them and alone), a large one in pieces among them.
TEST_F(GtkShellTest, EventsWaitForAPageApiThatComesLateAndArriveOnce) {
    constexpr int kRefusals = 230;
    reshell([&](const std::string& api) {
        return "(function () {\n  var install = function () {\n" + api + "\n  };\n  var refusals = 0;\n"
               "  Object.defineProperty(window, '__k4_deliver', { configurable: true, get: function () {\n"
               "    if (++refusals >= " + std::to_string(kRefusals) + ") { delete window.__k4_deliver; install(); }\n"
               "    return undefined;\n  } });\n})();\n";
    });
    ASSERT_TRUE(shell->create_window(window("editor", "late-api.html?want=20")));
    // One of them large enough to go in pieces, which a page without the API cannot put together.
    for (int i = 0; i < 20; ++i) {
        Json e{{"n", i}};
        if (i == 10) e["data"] = std::string(1'500'000, 'x');
        shell->emit("editor", "test:seq", e.dump());
    }
    ASSERT_EQ(seen_in(wait_report(60000)), upto(20)) << "the events sent before the page API came";
    shell->emit("editor", "test:seq", Json{{"n", 20}}.dump());
    EXPECT_EQ(seen_in(wait_report()), upto(21)) << "the next event after them";
}

// An event whose payload is not JSON makes its whole batch fail to run, every time. The events
// sent with it still arrive, in order; that one is left out (the log names it).
TEST_F(GtkShellTest, AnEventThatIsNotJsonTakesNoOtherEventWithIt) {
    ASSERT_TRUE(shell->create_window(window("editor", "late-api.html?want=10")));
    for (int i = 0; i < 5; ++i) shell->emit("editor", "test:seq", Json{{"n", i}}.dump());
    shell->emit("editor", "test:seq", "{\"n\": 99,");
    for (int i = 5; i < 10; ++i) shell->emit("editor", "test:seq", Json{{"n", i}}.dump());
    EXPECT_EQ(seen_in(wait_report()), upto(10));
}

// A window that goes to its next page while events wait: what the old document refused (a page
// of another origin without the page API, slow to answer) goes to the next page ahead of the
// events sent since, each once, and nothing stays waiting for an answer of the old document.
TEST_F(GtkShellTest, EventsRefusedBeforeANavigationReachTheNextPageOnceInOrder) {
    reshell([](const std::string& api) {
        return "(function () {\n  var install = function () {\n" + api + "\n  };\n"
               "  if (location.href.indexOf('hold') < 0) { install(); return; }\n"
               "  Object.defineProperty(window, '__k4_deliver', { configurable: true, get: function () {\n"
               "    for (var until = Date.now() + 300; Date.now() < until;) {}\n"
               "    return undefined;\n  } });\n})();\n";
    });
    auto o = window("main", "late-api.html");
    o.url = "lumivander://elsewhere/hold";
    ASSERT_TRUE(shell->create_window(o));
    ASSERT_TRUE(run_until([&] { return hooks->commits["main"] >= 1; }));
    for (int i = 0; i < 30; ++i) shell->emit("main", "test:seq", Json{{"n", i}}.dump());
    run_until([] { return false; }, 100);  // the old document's first refusal is under way
    ASSERT_TRUE(shell->navigate("main", "lumivander://localhost/late-api.html?want=30"));
    for (int i = 30; i < 40; ++i) shell->emit("main", "test:seq", Json{{"n", i}}.dump());
    Json r = wait_report(60000);
    ASSERT_TRUE(r.is_object() && r.value("page", "") == "/late-api.html?want=30") << "the next page got none of the window's events: " << r.dump();
    EXPECT_EQ(seen_in(r), upto(std::max<int>(30, seen_in(r).size()))) << "the events of the window, in order, once each";
    shell->emit("main", "test:seq", Json{{"n", 40}}.dump());
    run_until([&] { return seen_in(reports.back()).size() >= 41; });
    EXPECT_EQ(seen_in(reports.back()), upto(41));
}

// A large event goes to the page in pieces: every escape JSON has, characters outside the BMP
// written raw (the cuts between pieces fall among their bytes) and as escaped pairs, and
// whitespace between tokens arrive as sent, in order between small events, also when all of
// them were sent before the page could take them. Long strings without an escape (an image's
// base64, text outside the BMP) go on their own beside the rest; a long key stays a key, and a
// string shaped like the mark that stands for them is still itself.
TEST_F(GtkShellTest, ALargeEventArrivesWholeInPiecesAndInOrder) {
    ASSERT_TRUE(shell->create_window(window("main", "large.html")));
    const std::string unit = R"(\" \\ \/ \b \f \n \r \t \u0001 \u2028 \uD83D\uDE00 )" + std::string("😀中é\xe2\x80\xa8 plain text ");
    std::string data;
    while (data.size() < 3'000'000) data += unit;
    std::string base64, wide;
    for (std::size_t i = 0; base64.size() < 700'000; ++i) base64 += "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[i * 7 % 64];
    while (wide.size() < 300'000) wide += "😀中é plain ";
    const std::string text = "{\n\t\"data\" : \"" + data + "\" ,\r\n \"raw\": [\"" + base64 + "\", {\"w\":\"" + wide +
                             "\"}], \"mark\": \"k4-text-00000000000000000000000000000000:1\", \"" + wide + "\" : 2, \"n\":1 }";
    app->emit("main", "test:mix", Json{{"n", 0}});
    app->emit_text("main", "test:mix", text);
    app->emit("main", "test:mix", Json{{"n", 2}});
    Json r = wait_report();
    ASSERT_TRUE(r.contains("order")) << r.dump().substr(0, 300);
    EXPECT_EQ(r["order"], (Json{0, 1, 2}));
    Json got = parse_json(r.value("large", ""));
    EXPECT_TRUE(got == parse_json(text)) << "the page holds another payload: " << got.dump().substr(0, 300);
}

TEST_F(GtkShellTest, EventsFromAWorkerReachOnlyTheAddressedWindowInOrder) {
    ASSERT_TRUE(shell->create_window(window("main", "events.html?want=1000")));
    ASSERT_TRUE(shell->create_window(window("editor", "events.html?want=1")));
    // Counted, not a flag cleared between the two: both pages may say so in one turn of the loop.
    ASSERT_TRUE(run_until([&] { return ready_count >= 2; }));
    std::thread([this] {
        for (int i = 0; i < 1000; ++i) app->emit("main", "test:seq", Json{{"n", i}});
    }).join();
    Json r = wait_report();
    ASSERT_TRUE(r.contains("seen")) << r.dump();
    EXPECT_EQ(r["label"], "main");
    std::vector<int> seen = r["seen"].get<std::vector<int>>();
    ASSERT_EQ(seen.size(), 1000u);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(seen[i], i);
    run_until([] { return false; }, 200);
    for (auto& rep : reports) EXPECT_FALSE(rep.contains("wrongWindow"));
    EXPECT_EQ(reports.size(), 1u) << "the editor window got events addressed to main";
}

TEST_F(GtkShellTest, ReplyAfterTheViewIsGoneIsDropped) {
    std::atomic<int> finished{0};
    app->commands().add("test_slow_done", Runs::Main, [](App&, Request& r) { r.reply.resolve(Json()); });
    ASSERT_TRUE(shell->create_window(window("main", "slow.html")));
    ASSERT_TRUE(run_until([&] { return ready; }));
    // The slow command's reply comes after its window is gone; finishing it must not touch
    // the destroyed view.
    shell->close("main");
    ASSERT_TRUE(run_until([&] { return !shell->exists("main"); }));
    EXPECT_EQ(hooks->last_closed, 1);
    EXPECT_EQ(hooks->destroyed, std::vector<std::string>{"main"});
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(700);
    run_until([&] { return std::chrono::steady_clock::now() > until; }, 2000);
    (void)finished;
}

// The page's rest waits for the window to have drawn the loaded page: the shell says so once per
// load, after the load finished and the view drew; a window hidden meanwhile draws nothing and
// says it when it is shown. The page reports each time it is told.
TEST_F(GtkShellTest, APageHearsOncePerLoadThatTheWindowDrewItsFirstFrame) {
    const std::string label = "drawn";
    ASSERT_TRUE(shell->create_window(window(label, "first-frame.html")));
    Json told = wait_report(10000);
    EXPECT_EQ(told.value("draws", false), true);
    EXPECT_EQ(told.value("drew", 0), 1);
    EXPECT_EQ(told.value("drewAfterLoad", false), true);

    // A second page loaded while the window is hidden: told only once the window shows again.
    // Once its load finished, an event the page answers comes after anything the shell said to
    // it before (both are evaluated in the page in order): no word by then, none while hidden.
    ASSERT_TRUE(shell->hide(label));
    ASSERT_TRUE(run_until([&] { return shell->is_visible(label) == false; }, 5000));
    ASSERT_TRUE(shell->navigate(label, "lumivander://localhost/first-frame.html?second"));
    ASSERT_TRUE(run_until([&] { return hooks->finished[label] >= 2; }, 10000));
    ready = false;
    app->emit(label, "test:ping", Json::object());
    ASSERT_TRUE(run_until([&] { return ready; }, 10000)) << "the page did not answer";
    EXPECT_EQ(reports.size(), 1u) << "told while the window was hidden";
    ASSERT_TRUE(shell->show(label));
    told = wait_report(10000);
    EXPECT_EQ(told.value("drew", 0), 1);
    EXPECT_EQ(told.value("drewAfterLoad", false), true);
    // One report per page: a second word to the first page would have come before this one.
    EXPECT_EQ(reports.size(), 2u) << "told more than once for one load";
}

// The page's font list names only families the machine has: the shell lists them before the page
// runs, and the list the page lays out with loses the design face where it is not installed
// (not on these machines) and the other systems' faces, keeping what the engine drew with.
TEST_F(GtkShellTest, ThePagesFontListNamesOnlyFamiliesTheMachineHas) {
    // The program's set-up page, as its window shows it: what it lays out with, once loaded.
    auto o = window("fonts", "setup/setup-window.html");
    o.start_script = R"JS(
      window.addEventListener('load', () => {
        const given = window.__K4_FONT_FAMILIES__;
        window.__K4__.invoke('test_report', {
          fontUi: getComputedStyle(document.documentElement).getPropertyValue('--font-ui').trim(),
          body: getComputedStyle(document.body).fontFamily,
          given: Array.isArray(given) ? given : null,
        });
      });
    )JS";
    ASSERT_TRUE(shell->create_window(o));
    Json r = wait_report(20000);
    ASSERT_TRUE(r.contains("given") && r["given"].is_array()) << r.dump();
    const auto given = r["given"].get<std::vector<std::string>>();
    EXPECT_NE(std::find(given.begin(), given.end(), "Noto Sans CJK SC"), given.end()) << r.dump();
    if (std::find(given.begin(), given.end(), "OPPO Sans") != given.end()) GTEST_SKIP() << "this machine has OPPO Sans: the case needs one without";
    EXPECT_EQ(r.value("fontUi", std::string()), "\"Noto Sans CJK SC\", -apple-system, sans-serif");
    EXPECT_EQ(r.value("body", std::string()).find("OPPO"), std::string::npos) << r.dump();
    EXPECT_EQ(r.value("body", std::string()).rfind("\"Noto Sans CJK SC\"", 0), 0u) << r.dump();
}

// Window calls name their window by label and may come from any thread (a task-pool command).
// For a label with no window, never made or closed since, every command answers false and every
// question answers none, so a caller cannot take "no window" for a "no" or a zero; for a live
// window a worker thread reads what the main thread reads.
TEST_F(GtkShellTest, WindowCallsAnswerNoneForAWindowThatIsGoneFromEveryThread) {
    auto on_worker = [&](const std::function<bool()>& call) {
        auto answer = std::async(std::launch::async, call);
        EXPECT_TRUE(run_until([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 5000))
            << "a call from a worker thread did not come back while the main loop turned";
        return answer.get();
    };
    std::string label;
    using Shell = platform::WindowShell;
    // The calls that take the label alone, from their members: a command is done, a question
    // has an answer.
    auto does = [&](bool (Shell::*command)(const std::string&)) -> std::function<bool()> {
        return [&, command] { return std::invoke(command, *shell, label); };
    };
    auto asks = [&](auto question) -> std::function<bool()> {
        return [&, question] { return std::invoke(question, *shell, label).has_value(); };
    };
    const std::vector<std::pair<std::string, std::function<bool()>>> commands = {
        {"show", does(&Shell::show)}, {"hide", does(&Shell::hide)}, {"focus", does(&Shell::focus)},
        {"close", does(&Shell::close)}, {"destroy", does(&Shell::destroy)},
        {"center", does(&Shell::center)}, {"maximize", does(&Shell::maximize)}, {"unminimize", does(&Shell::unminimize)},
        {"start_dragging", does(&Shell::start_dragging)},
        {"set_always_on_top", [&] { return shell->set_always_on_top(label, true); }},
        {"set_focusable", [&] { return shell->set_focusable(label, true); }},
        {"set_enabled", [&] { return shell->set_enabled(label, true); }},
        {"set_ignore_cursor_events", [&] { return shell->set_ignore_cursor_events(label, false); }},
        {"set_outer_position", [&] { return shell->set_outer_position(label, 10, 10); }},
        {"set_outer_size", [&] { return shell->set_outer_size(label, 300, 200); }},
        {"set_min_size", [&] { return shell->set_min_size(label, 0, 0); }},
        {"set_zoom_level", [&] { return shell->set_zoom_level(label, 1.0); }},
        {"restack_below", [&] { return shell->restack_below(label, 1); }},
        {"navigate", [&] { return shell->navigate(label, "lumivander://localhost/policy.html"); }},
    };
    const std::vector<std::pair<std::string, std::function<bool()>>> questions = {
        {"focusable", asks(&Shell::focusable)}, {"is_visible", asks(&Shell::is_visible)},
        {"is_minimized", asks(&Shell::is_minimized)}, {"is_maximized", asks(&Shell::is_maximized)},
        {"outer_position", asks(&Shell::outer_position)}, {"inner_position", asks(&Shell::inner_position)},
        {"inner_size", asks(&Shell::inner_size)}, {"outer_size", asks(&Shell::outer_size)}, {"scale_factor", asks(&Shell::scale_factor)},
        {"current_monitor", asks(&Shell::current_monitor)}, {"native_id", asks(&Shell::native_id)},
        {"page_url", asks(&Shell::page_url)}, {"zoom_level", asks(&Shell::zoom_level)},
    };

    label = "editor";
    ASSERT_TRUE(shell->create_window(window(label, "policy.html")));
    ASSERT_TRUE(run_until([&] { return shell->is_visible(label) == true && shell->current_monitor(label).has_value(); }, 5000));
    for (auto& [name, asked] : questions) {
        EXPECT_TRUE(asked()) << name << " has no answer for a live window";
        EXPECT_TRUE(on_worker(asked)) << name << " has no answer for a live window, asked from a worker";
    }
    auto size = shell->inner_size(label);
    auto from_worker = std::async(std::launch::async, [&] { return shell->inner_size(label); });
    run_until([&] { return from_worker.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 5000);
    auto worker_size = from_worker.get();
    ASSERT_TRUE(size && worker_size);
    EXPECT_EQ(std::pair(worker_size->width, worker_size->height), std::pair(size->width, size->height));
    EXPECT_EQ(shell->page_url(label), "lumivander://localhost/policy.html");
    EXPECT_FALSE(on_worker([&] { return shell->set_zoom_level(label, 0); })) << "a zoom of 0 was taken";
    EXPECT_TRUE(on_worker([&] { return shell->set_zoom_level(label, 1.0); }));

    shell->close(label);
    ASSERT_TRUE(run_until([&] { return !shell->exists(label); }, 5000));
    for (std::string gone : {"editor", "never-made"}) {
        label = gone;
        for (auto& [name, call] : commands) {
            EXPECT_FALSE(call()) << name << " said it was done on " << gone;
            EXPECT_FALSE(on_worker(call)) << name << " said it was done on " << gone << ", called from a worker";
        }
        for (auto& [name, asked] : questions) {
            EXPECT_FALSE(asked()) << name << " answered for " << gone;
            EXPECT_FALSE(on_worker(asked)) << name << " answered for " << gone << ", asked from a worker";
        }
    }
    EXPECT_EQ(hooks->destroyed, std::vector<std::string>{"editor"});
}

void offer_files(GtkWidget*, GdkDragContext*, GtkSelectionData* d, guint, guint) {
    const gchar* uris[] = {"file:///tmp/%E6%99%B4%E5%B2%9A.png", "https://example.com/x.png", nullptr};
    gtk_selection_data_set_uris(d, const_cast<gchar**>(uris));
}

// A file dragged from another window (a GTK drag source offering a file's address) reaches
// the page as the shell's events with the file's path, driven by the real pointer.
TEST_F(GtkShellTest, FilesDroppedFromOutsideArriveAsShellEventsWithTheirPaths) {
    auto o = window("main", "drop.html");
    ASSERT_TRUE(shell->create_window(o));
    ASSERT_TRUE(run_until([&] { return ready; }));

    GtkWidget* src = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(src), "k4-drag-source");
    GtkWidget* box = gtk_event_box_new();
    gtk_widget_set_size_request(box, 120, 120);
    gtk_container_add(GTK_CONTAINER(src), box);
    GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add_uri_targets(targets, 0);
    gtk_drag_source_set(box, GDK_BUTTON1_MASK, nullptr, 0, GDK_ACTION_COPY);
    gtk_drag_source_set_target_list(box, targets);
    gtk_target_list_unref(targets);
    g_signal_connect(box, "drag-data-get", G_CALLBACK(offer_files), nullptr);
    gtk_window_move(GTK_WINDOW(src), 0, 0);
    gtk_widget_show_all(src);
    ASSERT_TRUE(run_until([&] { return gtk_widget_get_mapped(src) && shell->outer_position("main").has_value(); }));
    run_until([] { return false; }, 300);

    int sx = 0, sy = 0;
    gdk_window_get_origin(gtk_widget_get_window(box), &sx, &sy);
    auto target = shell->inner_position("main").value();
    std::string cmd = "xdotool mousemove " + std::to_string(sx + 60) + " " + std::to_string(sy + 60) +
                      " mousedown 1 sleep 0.2 mousemove " + std::to_string(sx + 90) + " " + std::to_string(sy + 90) +
                      " sleep 0.2 mousemove " + std::to_string(int(target.x) + 150) + " " + std::to_string(int(target.y) + 120) +
                      " sleep 0.3 mousemove " + std::to_string(int(target.x) + 160) + " " + std::to_string(int(target.y) + 130) +
                      " sleep 0.3 mouseup 1";
    gchar** argv = nullptr;
    ASSERT_TRUE(g_shell_parse_argv(cmd.c_str(), nullptr, &argv, nullptr));
    ASSERT_TRUE(g_spawn_async(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr));
    g_strfreev(argv);

    Json r = wait_report();
    gtk_widget_destroy(src);
    ASSERT_TRUE(r.contains("seen")) << r.dump();
    ASSERT_GE(r["seen"].size(), 2u) << r.dump();
    EXPECT_EQ(r["seen"][0]["event"], "k4://drag-over");
    EXPECT_EQ(r["seen"].back()["event"], "k4://drag-drop");
    EXPECT_EQ(r["seen"].back()["payload"]["paths"], (Json{"/tmp/晴岚.png"})) << "only local files have a path";
    EXPECT_NEAR(r["seen"].back()["payload"]["position"]["x"].get<double>(), 160, 3);
    EXPECT_EQ(r["domFiles"], 0) << "the page's own drop saw files the shell took";
    // The program hears of the drop too, so that it later reads only what the user dropped.
    ASSERT_EQ(hooks->drops.size(), 1u);
    EXPECT_EQ(hooks->drops[0].first, "main");
    EXPECT_EQ(hooks->drops[0].second, std::vector<std::string>{"/tmp/晴岚.png"});
}

// The tutorial window hosts the real main page in an iframe on the app origin. The page API is
// the top frame's only, and the back end answers "tutorial" nothing but its own close, so page
// code reaching the parent's API cannot run real commands as the tutorial.
TEST_F(GtkShellTest, TutorialWindowKeepsTheMainPageInItsIframeOffTheBackEnd) {
    std::optional<Json> closed;
    app->commands().add("tutorial_close", Runs::Main, [&](App&, Request& r) {
        closed = r.args;
        r.reply.resolve(Json{{"ok", true}});
        shell->close("tutorial");
    });
    auto o = window("tutorial", "setup/tutorial.html?chapter=finish");
    o.width = 1400;
    o.height = 1000;
    // Facts from inside, reported through the one command the window may run.
    o.start_script = R"JS(
      window.addEventListener('load', () => {
        const frame = document.getElementById('app');
        const look = async () => {
          const w = frame.contentWindow;
          if (!w || !w.uiwin || !w.document.querySelector('.block-card')) return setTimeout(look, 200);
          let denied = '';
          try { await w.parent.__K4__.invoke('cache_list'); denied = 'ran'; } catch (e) { denied = String(e); }
          const facts = { tutorial: w.__K4_TUTORIAL__ === true, shell: typeof w.__K4__, denied };
          window.__K4__.invoke('tutorial_close', { reason: JSON.stringify(facts) });
        };
        look();
      });
    )JS";
    ASSERT_TRUE(shell->create_window(o));
    ASSERT_TRUE(run_until([&] { return closed.has_value(); }, 60000)) << "the tutorial window never closed itself";
    Json facts = Json::parse(closed->value("reason", std::string("{}")));
    EXPECT_EQ(facts.value("tutorial", false), true);
    EXPECT_EQ(facts.value("shell", std::string()), "undefined") << "the iframe must not get the page API";
    EXPECT_EQ(facts.value("denied", std::string()), "TUTORIAL_CALLER_DENIED");
    EXPECT_TRUE(run_until([&] { return !shell->exists("tutorial"); }, 5000));
}

}  // namespace
}  // namespace k4
