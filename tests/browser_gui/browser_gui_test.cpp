// The embedded browser in real WebKit views on a real display (Xvfb with openbox): the view
// over a real main window, the browser window, their fences, and the pages of a web-site
// double on loopback. Checked from outside with xprop where the window manager is involved.
#include <gtest/gtest.h>

#include <glib.h>
#include <gtk/gtk.h>
#include <png.h>
#include <curl/curl.h>

#include <signal.h>

#include <array>
#include <atomic>
#include <mutex>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <tuple>
#include <thread>

#include "browser/browser_host.h"
#include "core/app.h"
#include "core/threads.h"
#include "k4_test_support.h"
#include "piped_child.h"
#include "platform/browser_layer.h"
#include "platform/desktop_windows.h"
#include "platform/event_loop.h"
#include "platform/window_shell.h"
#include "shell/window_behaviour.h"
#include "shell/window_states.h"

namespace k4 {
namespace {

const std::string kView(kBrowserViewLabel);
const std::string kWindow(kBrowserWindowLabel);

// Counts every request the app side of the shell sees: a remote page must cause none.
class CountingHooks final : public platform::ShellHooks {
public:
    void serve_asset(const std::string&, const std::string&, std::shared_ptr<platform::Responder> r) override {
        ++calls;
        r->respond({404, "text/plain", {}, "no"});
    }
    void channel(platform::ChannelRequest, std::shared_ptr<platform::Responder> r) override {
        ++calls;
        r->respond({403, "application/json", {}, "\"no\""});
    }
    bool close_requested(const std::string&) override { return true; }
    void window_event(const std::string&, platform::WindowEvent) override {}
    void page_load(const std::string&, platform::PageLoad) override {}
    void last_window_closed() override {}
    std::atomic<int> calls{0};
};

// Keeps every event sent to a page (the main page here has no page API to take them).
class RecordingEvents final : public platform::PageEvents {
public:
    void emit(const std::string& label, const std::string& event, const std::string& payload) override {
        std::lock_guard l(m);
        sent.push_back({label, event, payload});
    }
    std::vector<std::array<std::string, 3>> of(const std::string& event) {
        std::lock_guard l(m);
        std::vector<std::array<std::string, 3>> out;
        for (auto& s : sent)
            if (s[1] == event) out.push_back(s);
        return out;
    }
    std::mutex m;
    std::vector<std::array<std::string, 3>> sent;
};

// A menu of this process is on the screen (ours, or the web view's own context menu).
bool menu_shown() {
    bool mapped = false;
    GList* tops = gtk_window_list_toplevels();
    for (GList* t = tops; t; t = t->next)
        if (gtk_window_get_window_type(GTK_WINDOW(t->data)) == GTK_WINDOW_POPUP && gtk_widget_get_mapped(GTK_WIDGET(t->data))) mapped = true;
    g_list_free(tops);
    return mapped;
}

// The screen the full-screen window covers: the display's first monitor (the test display has one).
GdkRectangle screen_area() {
    GdkRectangle area{};
    gdk_monitor_get_geometry(gdk_display_get_monitor(gdk_display_get_default(), 0), &area);
    return area;
}

std::string run(const std::string& cmd) {
    std::string out;
    if (FILE* p = popen((cmd + " 2>/dev/null").c_str(), "r")) {
        char buf[4096];
        while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        pclose(p);
    }
    return out;
}

std::string hex(platform::NativeWindow w) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%lx", static_cast<unsigned long>(w));
    return buf;
}

std::string tiny_png() {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = image.height = 1;
    image.format = PNG_FORMAT_GRAY;
    png_byte pixel = 0x80;
    png_alloc_size_t size = 0;
    png_image_write_to_memory(&image, nullptr, &size, 0, &pixel, 0, nullptr);
    std::string out(size, '\0');
    png_image_write_to_memory(&image, out.data(), &size, 0, &pixel, 0, nullptr);
    out.resize(size);
    return out;
}

const char* kProbePage = R"HTML(<!doctype html><html><head><meta charset="utf-8"><title>probe</title></head>
<body style="margin:0">
<img id="pic" src="/image/a.png" style="position:fixed;left:0;top:0;width:300px;height:300px">
<a id="out" href="/page/second.html" target="_blank" style="position:fixed;left:0;top:320px;font-size:40px">out</a>
<img id="inline" src="data:image/gif;base64,R0lGODlhAQABAAAAACw=" style="position:fixed;left:320px;top:0;width:100px;height:100px">
<script>
window.counter = (window.counter || 0) + 1;
window.results = {};
document.addEventListener("contextmenu", (e) => { results.pageMenu = (results.pageMenu || "") + e.target.id + ";"; });
fetch("ipc://localhost/platform_info", {method: "POST", body: "{}"}).then(() => results.ipc = "answered", () => results.ipc = "refused");
fetch("lumivander://localhost/ui.html").then(() => results.asset = "answered", () => results.asset = "refused");
const frame = document.createElement("iframe");
frame.src = "lumivander://localhost/ui.html";
document.body.appendChild(frame);
Notification.requestPermission().then(p => results.notification = p, () => results.notification = "error");
</script></body></html>)HTML";

class BrowserGuiTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!platform::gtk_available()) GTEST_SKIP() << "no display";
        mark_main_thread();
        app = std::make_unique<App>(AppIdentity{}, platform::make_glib_event_loop());
        auto& s = app->states();
        s.add(std::make_shared<BrowserHost>(), "BrowserHost");
        s.add(std::make_shared<IgnoreState>(), "IgnoreState");
        s.add(std::make_shared<DragState>(), "DragState");
        s.add(std::make_shared<FreeModeState>(), "FreeModeState");
        hooks = std::make_shared<CountingHooks>();
        shell = platform::make_gtk_window_shell(hooks, {home.path() / "webview", ""});
        events = std::make_shared<RecordingEvents>();
        app->services().add<platform::PageEvents>(events, "PageEvents");
        app->services().add<platform::WindowShell>(shell, "WindowShell");
        app->services().add(std::make_shared<platform::DesktopWindowsFactory>([] { return platform::open_desktop_windows(); }),
                            "DesktopWindows");
        layer = platform::make_gtk_browser_layer();
        app->services().add<platform::BrowserLayer>(layer, "BrowserLayer");

        std::filesystem::create_directories(home.path() / "site");
        std::ofstream(home.path() / "site" / "probe.html") << kProbePage;
        std::ofstream(home.path() / "site" / "second.html") << "<!doctype html><title>second</title>";
        std::ofstream(home.path() / "site" / "a.png", std::ios::binary) << tiny_png();
        site = std::make_unique<test::PipedChild>(
            std::vector<std::string>{"/usr/bin/python3", std::string(K4_DOUBLES_DIR) + "/browser_site_double.py", (home.path() / "site").string()});
        std::string line = site->line();
        base = "http://127.0.0.1:" + line.substr(line.find(' ') + 1);
        auto settings = std::make_shared<BrowserSettings>();
        settings->start_page = base + "/page/probe.html";
        settings->allowed_test_peer = base.substr(7);
        app->services().add(settings, "BrowserSettings");
        register_window_behaviour_commands(app->commands());
        install_window_behaviour(*app);
        install_browser_menu(*app);

        platform::WindowOptions o;
        o.label = "main";
        o.url = "about:blank";
        o.width = 800;
        o.height = 600;
        o.always_on_top = true;
        ASSERT_TRUE(shell->create_window(o));
        main_xid = *shell->native_id("main");
        ASSERT_TRUE(pump_until([&] { return run("xwininfo -id " + hex(main_xid)).find("IsViewable") != std::string::npos; }));
        // The cases that check main leaves the top and comes back need it there to begin with.
        ASSERT_TRUE(pump_until([&] { return wm_state().find("ABOVE") != std::string::npos; })) << "main never went on top: " << wm_state();
        before_size = *shell->inner_size("main");
        before_place = *shell->outer_position("main");
        calls_before = hooks->calls.load();
    }

    void TearDown() override {
        // Its standard input's other end lives on in the web processes started since: it is
        // told to end by signal.
        if (site) kill(site->pid(), SIGTERM);
        if (!shell) return;
        stop_window_behaviour(*app);
        if (layer->remote_exists(kWindow)) layer->close_remote(kWindow);
        if (layer->remote_exists(kView)) layer->close_remote(kView);
        for (auto& l : shell->labels()) shell->close(l);
        pump_until([&] { return shell->labels().empty(); }, 3000);
    }

    bool pump_until(const std::function<bool()>& done, int ms = 20000) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    // An action as the command runs it: on a task thread, while the main loop turns.
    Json act(const std::string& action, Json input = Json::object()) {
        auto done = std::async(std::launch::async, [&] { return run_browser_action(*app, action, input); });
        pump_until([&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 60000);
        auto r = done.get();
        return r ? *r : Json{{"rejected", r.error()}};
    }
    // A script's completion value in a remote view, as JSON text.
    std::string eval(const std::string& label, const std::string& script) {
        std::optional<std::string> out;
        layer->evaluate(label, script, [&](std::string s) { out = std::move(s); });
        pump_until([&] { return out.has_value(); }, 10000);
        return out.value_or("(no answer)");
    }
    // A page of the double, fetched from outside the browser.
    std::string get(const std::string& path) {
        std::string out;
        CURL* c = curl_easy_init();
        curl_easy_setopt(c, CURLOPT_URL, (base + path).c_str());
        curl_easy_setopt(c, CURLOPT_PROXY, "");
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* d, std::size_t s, std::size_t n, void* o) {
            static_cast<std::string*>(o)->append(d, s * n);
            return s * n;
        });
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
        curl_easy_perform(c);
        curl_easy_cleanup(c);
        return out;
    }
    std::string wm_state() { return run("xprop -id " + hex(main_xid) + " _NET_WM_STATE"); }

    test::TempHome home;
    std::unique_ptr<App> app;
    std::shared_ptr<CountingHooks> hooks;
    std::shared_ptr<RecordingEvents> events;
    std::shared_ptr<platform::WindowShell> shell;
    std::shared_ptr<platform::BrowserLayer> layer;
    std::unique_ptr<test::PipedChild> site;
    std::string base;
    platform::NativeWindow main_xid = 0;
    platform::Extent before_size;
    platform::Point before_place;
    int calls_before = 0;
};

TEST_F(BrowserGuiTest, TheViewIsFencedLockedWithoutReloadAndTheCurtainComesDownAgain) {
    Json s = act("open");
    ASSERT_FALSE(s.contains("rejected")) << s.dump();
    EXPECT_EQ(s["workspace"], true);
    EXPECT_TRUE(pump_until([&] { return wm_state().find("_NET_WM_STATE_FULLSCREEN") != std::string::npos; }, 5000))
        << "main did not turn full screen: " << wm_state();
    EXPECT_TRUE(pump_until([&] { return wm_state().find("ABOVE") == std::string::npos; }, 5000)) << "main stayed on top";
    ASSERT_TRUE(pump_until([&] { return eval(kView, "JSON.stringify(results)").find("notification") != std::string::npos; }))
        << "the probe page did not run";
    // Until the fetch of the app's scheme has settled, "answered" missing from the results says nothing.
    ASSERT_TRUE(pump_until([&] { return eval(kView, "JSON.stringify(results)").find("asset") != std::string::npos; }))
        << "the probe page's fetch of the app's scheme never settled";
    std::string results = eval(kView, "JSON.stringify(results)");
    EXPECT_NE(results.find("\\\"notification\\\":\\\"denied\\\""), std::string::npos) << results;
    EXPECT_EQ(results.find("answered"), std::string::npos) << results;
    EXPECT_EQ(hooks->calls.load(), calls_before) << "a remote page reached the app's scheme or channel";
    EXPECT_TRUE(pump_until([&] { return act("state")["title"] == "probe"; }, 5000));
    EXPECT_TRUE(pump_until([&] {
        for (auto& e : events->of("browser:state")) {
            Json p = parse_json(e[2]);
            if (e[0] == "main" && p["workspace"] == true && p["title"] == "probe") return true;
        }
        return false;
    }, 5000)) << "no browser:state with the curtain and the title reached main";
    // The right half of the full-screen main window, below the 60-pixel band.
    int sw = screen_area().width, sh = screen_area().height;
    std::string want = "\"" + std::to_string(sw - sw / 2) + "x" + std::to_string(sh - 60) + "\"";
    // The view follows the main window into full screen, which the window manager grants in
    // its own time (more than 5 s on a fresh machine's first run).
    EXPECT_TRUE(pump_until([&] { return eval(kView, "innerWidth + 'x' + innerHeight") == want; }, 20000))
        << eval(kView, "innerWidth + 'x' + innerHeight") << " wanted " << want;
    EXPECT_EQ(act("back")["canGoBack"], false);

    // A link to an ordinary site in a new window opens in the view itself.
    eval(kView, "document.getElementById('out').click(); 1");
    EXPECT_TRUE(pump_until([&] {
        Json st = act("state");
        return st["url"] == base + "/page/second.html" && st["title"] == "second" && st["loading"] == false && st["canGoBack"] == true;
    }, 10000)) << act("state").dump();
    act("back");
    // The document itself, not the title the history entry brings along before it commits.
    ASSERT_TRUE(pump_until([&] { return eval(kView, "String(document.title) + typeof results") == "\"probeobject\"" && act("state")["loading"] == false; }, 10000))
        << eval(kView, "String(document.title) + typeof results + location.href") << act("state").dump();
    std::string counter = eval(kView, "window.counter = 41; String(window.counter)");

    act("taskLock", {{"locked", true}});
    EXPECT_EQ(act("reload"), (Json{{"rejected", std::string(kTaskLockText)}}));
    act("taskLock", {{"locked", false}});
    EXPECT_EQ(eval(kView, "String(window.counter)"), counter) << "the locked page lost its document";

    s = act("close");
    EXPECT_EQ(s["open"], false);
    EXPECT_TRUE(pump_until([&] { return wm_state().find("_NET_WM_STATE_FULLSCREEN") == std::string::npos; }, 5000));
    EXPECT_TRUE(pump_until([&] {
        auto now = shell->inner_size("main");
        return now && now->width == before_size.width && now->height == before_size.height;
    }, 5000)) << "main did not get its size back";
    EXPECT_TRUE(pump_until([&] {
        auto now = shell->outer_position("main");
        return now && now->x == before_place.x && now->y == before_place.y;
    }, 5000)) << "main did not get its place back";
    EXPECT_TRUE(pump_until([&] { return wm_state().find("ABOVE") != std::string::npos; }, 5000)) << "main was not kept on top again";
}

TEST_F(BrowserGuiTest, TheWindowRunsScriptsAndKeepsASessionOfItsOwn) {
    EXPECT_EQ(act("windowState"), (Json{{"open", false}, {"title", ""}, {"url", ""}, {"visible", false}}));
    EXPECT_EQ(act("showWindow"), (Json{{"rejected", "请先打开内置浏览器窗口"}}));
    act("open", {{"fullscreen", false}, {"url", base + "/page/probe.html?set-cookie=sid%3Dview%3B%20Path%3D%2F"}});
    Json w = act("openWindow", {{"hidden", true}, {"url", base + "/page/second.html"}});
    EXPECT_EQ(w["open"], true);
    EXPECT_EQ(w["visible"], false);
    EXPECT_EQ(w["title"], "内置浏览器");
    EXPECT_EQ(act("openWindow", {{"url", base + "/page/second.html"}})["visible"], true);
    EXPECT_EQ(act("openWindow", {{"hidden", true}, {"url", base + "/page/second.html"}})["visible"], true);
    ASSERT_TRUE(pump_until([&] { return eval(kWindow, "document.title") == "\"second\""; }));
    EXPECT_EQ(act("evalWindow", {{"script", "JSON.stringify({a:1})"}}), (Json{{"result", "\"{\\\"a\\\":1}\""}}));

    auto names = [&](const std::string& label) {
        std::optional<std::vector<platform::Cookie>> got;
        bool answered = false;
        layer->cookies(label, base + "/", [&](auto c) { got = std::move(c), answered = true; });
        pump_until([&] { return answered; }, 5000);
        std::string out;
        for (auto& c : got.value_or(std::vector<platform::Cookie>{})) out += c.name + "=" + c.value + ";";
        return out;
    };
    ASSERT_TRUE(pump_until([&] { return names(kView) == "sid=view;"; }, 10000))
        << names(kView) << eval(kView, "document.cookie + ' ' + location.href");
    EXPECT_EQ(names(kWindow), "") << "the window shares the view's session";

    // The import sends the view's own cookie.
    Json r = act("importImage", {{"url", base + "/image/a.png"}});
    ASSERT_FALSE(r.contains("rejected")) << r.dump();
    EXPECT_EQ(r["width"], 1);
    std::string seen = get("/seen");
    Json last;
    for (auto& req : parse_json(seen))
        if (req["path"] == "/image/a.png") last = req;
    EXPECT_EQ(last["headers"]["cookie"], (Json{"sid=view"})) << seen;

    // The window's pages are fenced like the view's: no app scheme, no channel, no prompts.
    act("openWindow", {{"url", base + "/page/probe.html"}});
    ASSERT_TRUE(pump_until([&] { return eval(kWindow, "JSON.stringify(window.results || {})").find("asset") != std::string::npos; }));
    std::string results = eval(kWindow, "JSON.stringify(results)");
    EXPECT_NE(results.find("\\\"notification\\\":\\\"denied\\\""), std::string::npos) << results;
    EXPECT_EQ(results.find("answered"), std::string::npos) << results;
    EXPECT_EQ(hooks->calls.load(), calls_before) << "a remote page reached the app's scheme or channel";

    // A file the view cannot show is never downloaded.
    std::ofstream(home.path() / "site" / "payload.bin", std::ios::binary) << std::string(4096, 'z');
    act("navigate", {{"url", base + "/image/payload.bin"}});
    ASSERT_TRUE(pump_until([&] {
        auto seen = get("/seen");
        return seen.find("/image/payload.bin") != std::string::npos && act("state")["loading"] == false;
    }));
    for (auto& e : std::filesystem::recursive_directory_iterator(home.path()))
        EXPECT_FALSE(e.path().filename() == "payload.bin" && e.path().parent_path() != home.path() / "site") << e.path();

    EXPECT_EQ(act("hideWindow")["visible"], false);
    EXPECT_FALSE(act("closeWindow").contains("rejected"));
    EXPECT_TRUE(pump_until([&] { return act("windowState")["open"] == false; }, 5000));
}

TEST_F(BrowserGuiTest, ARightClickOnAnImageOffersItsImportToTheMainPage) {
    ASSERT_FALSE(act("open", {{"bounds", {{"x", 100}, {"y", 100}, {"width", 600}, {"height", 500}}}}).contains("rejected"));
    ASSERT_TRUE(pump_until([&] { return eval(kView, "String(document.getElementById('pic').complete)") == "\"true\""; }));
    ASSERT_TRUE(pump_until([&] { return wm_state().find("_NET_WM_STATE_FULLSCREEN") != std::string::npos; }, 5000));
    // The full-screen window has settled over the whole screen.
    int screen_w = screen_area().width;
    ASSERT_TRUE(pump_until([&] {
        auto size = shell->inner_size("main");
        auto at = shell->inner_position("main");
        return size && at && size->width == screen_w && at->x == 0 && at->y == 0;
    }, 5000));
    auto origin = shell->inner_position("main");
    ASSERT_TRUE(origin);
    int x = static_cast<int>(origin->x) + 100 + 150, y = static_cast<int>(origin->y) + 100 + 150;
    run("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 3");
    ASSERT_TRUE(pump_until([&] { return app->state<BrowserHost>()->data.lock()->pendingImportUrl.has_value(); }, 10000))
        << "the right-click did not reach the import";
    ASSERT_TRUE(pump_until(menu_shown, 5000)) << "the import menu did not show";
    run("xdotool mousemove " + std::to_string(x + 30) + " " + std::to_string(y + 12) + " click 1");
    ASSERT_TRUE(pump_until([&] { return !events->of("browser:image").empty(); }, 15000)) << "no browser:image";
    auto image = events->of("browser:image").front();
    EXPECT_EQ(image[0], "main");
    Json record = parse_json(image[2]);
    EXPECT_EQ(record["source"]["imageUrl"], base + "/image/a.png");
    EXPECT_EQ(record["source"]["pageUrl"], base + "/page/probe.html");
    EXPECT_EQ(act("state")["url"], base + "/page/probe.html") << "the page navigated away";

    // A link and a data: image keep the page's own menu; nothing is offered for import.
    for (auto [dx, dy, id] : {std::tuple{30, 345, "out"}, std::tuple{370, 50, "inline"}}) {
        run("xdotool mousemove " + std::to_string(origin->x + 100 + dx) + " " + std::to_string(origin->y + 100 + dy) + " click 3");
        EXPECT_TRUE(pump_until([&] { return eval(kView, "String(results.pageMenu)").find(std::string(id) + ";") != std::string::npos; }, 10000))
            << "the page did not get its own menu event on " << id << ": " << eval(kView, "String(results.pageMenu)");
        // The view's own menu is up; it goes before the next click.
        EXPECT_TRUE(pump_until(menu_shown, 5000)) << id;
        run("xdotool key Escape");
        EXPECT_TRUE(pump_until([] { return !menu_shown(); }, 5000)) << id;
        EXPECT_FALSE(app->state<BrowserHost>()->data.lock()->pendingImportUrl.has_value()) << id;
    }
}

// The Midjourney runner's own page scripts, sent through the window's script runner to the
// double of the service: they read its state, type into its box and press Enter there, and the
// replies unwrap as the runner unwraps them. The page's tries at the app's channel and pages
// get nothing.
TEST_F(BrowserGuiTest, TheMidjourneyRunnersScriptsReachTheServicePageThroughTheWindow) {
    test::PipedChild mj({"/usr/bin/python3", std::string(K4_DOUBLES_DIR) + "/mj_web_double.py", "--plain"});
    // The web processes inherit its standard input's other end, so it is ended by signal.
    struct Ender { pid_t pid; ~Ender() { kill(pid, SIGTERM); } } ender{mj.pid()};
    std::string line = mj.line();
    std::string mj_base = "http://127.0.0.1:" + line.substr(line.find(' ') + 1);
    auto mj_get = [&](const std::string& path) {
        std::string out;
        CURL* c = curl_easy_init();
        curl_easy_setopt(c, CURLOPT_URL, (mj_base + path).c_str());
        curl_easy_setopt(c, CURLOPT_PROXY, "");
        curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* d, std::size_t s, std::size_t n, void* o) {
            static_cast<std::string*>(o)->append(d, s * n);
            return s * n;
        });
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
        curl_easy_perform(c);
        curl_easy_cleanup(c);
        return out;
    };
    Json w = act("openWindow", {{"url", mj_base + "/imagine"}, {"hidden", true}});
    EXPECT_EQ(w["visible"], false);
    ASSERT_TRUE(pump_until([&] { return eval(kWindow, "document.body ? document.body.textContent : ''").find("Log in") != std::string::npos; }));
    act("evalWindow", {{"script", "location.href = '/__login'; 1"}});
    ASSERT_TRUE(pump_until([&] { return eval(kWindow, "String(!!document.querySelector('textarea'))") == "\"true\""; }));

    std::ifstream in(std::string(K4_DOUBLES_DIR) + "/../../ui-pure/browser/midjourney-runtime.js");
    std::string source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(source.empty());
    const std::string prompt = "a \"quoted\" fox\nat ${dawn} </script> --ar 3:2";
    // The scripts exactly as the runner builds them.
    std::string built = eval(kWindow, "(function () { const window = {}; " + source +
        "\nconst R = window.K4MJRuntime; return JSON.stringify([R._script(R._pageProbe), R._script(R._pageType, " + Json(prompt).dump() +
        "), R._script(R._pageSubmit)]); })()");
    Json scripts = parse_json(parse_json(built).get<std::string>());
    ASSERT_EQ(scripts.size(), 3u) << built;
    auto run_in_page = [&](const Json& script) {
        Json r = act("evalWindow", {{"script", script}});
        Json v = r["result"];
        for (int i = 0; i < 2 && v.is_string(); i++) v = parse_json(v.get<std::string>());
        return v;
    };
    Json probe = run_in_page(scripts[0]);
    ASSERT_EQ(probe["ok"], true) << probe.dump();
    EXPECT_EQ(probe["value"]["hasInput"], true);
    EXPECT_EQ(probe["value"]["signedOut"], false);
    EXPECT_EQ(probe["value"]["path"], "/imagine");
    Json typed = run_in_page(scripts[1]);
    EXPECT_EQ(typed["value"]["value"], prompt) << typed.dump();
    Json sent = run_in_page(scripts[2]);
    EXPECT_EQ(sent["value"], (Json{{"sent", true}, {"handled", true}})) << sent.dump();

    Json log = parse_json(mj_get("/__log"));
    ASSERT_EQ(log["prompts"].size(), 1u) << log.dump();
    EXPECT_EQ(log["prompts"][0], prompt);
    EXPECT_EQ(log["enters"].size(), 1u);
    std::string job = log["jobs"][0]["id"];
    // The job shows on the page two seconds after Enter. An action is not run from inside a
    // pump's condition: its own pumping would nest there.
    bool listed = false;
    for (int i = 0; i < 40 && !listed; i++) {
        listed = run_in_page(scripts[0])["value"]["ids"].dump().find(job) != std::string::npos;
        if (!listed) pump_until([] { return false; }, 250);
    }
    EXPECT_TRUE(listed) << job;
    std::string probes = parse_json(mj_get("/__log"))["probes"].dump();
    EXPECT_EQ(probes.find("answered"), std::string::npos) << probes;
    EXPECT_EQ(hooks->calls.load(), calls_before) << "the service's page reached the app's scheme or channel";
    act("closeWindow");
}

// Calls name what they act on by label, from any thread (the browser's commands run on task
// threads). Each reaches only what it is for: a child view's calls leave a browser window alone
// and the other way round, and an app window's flags are read from the shell's windows only. A
// label that names nothing, or nothing any more, answers false or none, and a call with a
// callback never calls it then.
TEST_F(BrowserGuiTest, CallsByLabelReachOnlyWhatTheyAreForAndAnswerNoneOnceItIsGone) {
    auto on_worker = [&](auto call) {
        auto answer = std::async(std::launch::async, call);
        EXPECT_TRUE(pump_until([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 10000))
            << "a call from a worker thread did not come back while the main loop turned";
        return answer.get();
    };
    const std::string view = "probe-view", window = "probe-window", nobody = "nobody";
    platform::RemoteViewOptions v;
    v.label = view;
    v.url = base + "/page/second.html";
    v.data_dir = home.path() / "profile-view";
    v.hooks.allow_navigation = [](const std::string&) { return true; };
    ASSERT_EQ(layer->create_child_view("main", v), platform::CreateResult::Created);
    platform::RemoteWindowOptions w;
    w.view = v;
    w.view.label = window;
    w.view.data_dir = home.path() / "profile-window";
    w.title = "probe";
    w.visible = false;
    ASSERT_EQ(on_worker([&] { return layer->create_remote_window(w); }), platform::CreateResult::Created);
    ASSERT_TRUE(pump_until([&] { return eval(view, "document.title") == "\"second\"" && eval(window, "document.title") == "\"second\""; }));

    auto callbacks = std::make_shared<std::atomic<int>>(0);
    struct Call {
        std::string name;
        std::function<bool(const std::string&)> answers;  // done, or has an answer
        std::set<std::string> reaches;                     // while both remotes are open
    };
    const std::vector<Call> calls = {
        {"set_child_position", [&](auto& l) { return layer->set_child_position(l, 5, 5); }, {view}},
        {"set_child_size", [&](auto& l) { return layer->set_child_size(l, 200, 100); }, {view}},
        {"set_child_visible", [&](auto& l) { return layer->set_child_visible(l, true); }, {view}},
        {"hide_window", [&](auto& l) { return layer->hide_window(l); }, {window}},
        {"unminimize_window", [&](auto& l) { return layer->unminimize_window(l); }, {window}},
        {"window_visible", [&](auto& l) { return layer->window_visible(l).has_value(); }, {window}},
        {"window_title", [&](auto& l) { return layer->window_title(l).has_value(); }, {window}},
        {"remote_exists", [&](auto& l) { return layer->remote_exists(l); }, {view, window}},
        {"remote_url", [&](auto& l) { return layer->remote_url(l).has_value(); }, {view, window}},
        {"history", [&](auto& l) { return layer->history(l, platform::HistoryStep::State, [callbacks](auto, bool) { ++*callbacks; }); }, {view, window}},
        {"evaluate", [&](auto& l) { return layer->evaluate(l, "1", [callbacks](std::string) { ++*callbacks; }); }, {view, window}},
        {"cookies", [&](auto& l) { return layer->cookies(l, base + "/", [callbacks](auto) { ++*callbacks; }); }, {view, window}},
        {"is_fullscreen", [&](auto& l) { return layer->is_fullscreen(l).has_value(); }, {"main"}},
        {"is_resizable", [&](auto& l) { return layer->is_resizable(l).has_value(); }, {"main"}},
        {"is_always_on_top", [&](auto& l) { return layer->is_always_on_top(l).has_value(); }, {"main"}},
        {"set_resizable", [&](auto& l) { return layer->set_resizable(l, true); }, {"main"}},
        {"set_fullscreen", [&](auto& l) { return layer->set_fullscreen(l, false); }, {"main"}},
    };
    for (auto& c : calls)
        for (const std::string& l : {view, window, std::string("main"), nobody}) {
            const bool want = c.reaches.contains(l);
            EXPECT_EQ(c.answers(l), want) << c.name << " on " << l;
            EXPECT_EQ(on_worker([&] { return c.answers(l); }), want) << c.name << " on " << l << ", called from a worker";
        }
    EXPECT_EQ(layer->window_title(window), "probe");
    EXPECT_EQ(layer->window_visible(window), false);
    EXPECT_EQ(layer->is_always_on_top("main"), true);
    EXPECT_EQ(layer->remote_url(view), base + "/page/second.html");
    // A menu goes over app windows only (its own case shows one over main).
    for (const std::string& l : {view, window, nobody}) {
        EXPECT_FALSE(layer->popup_menu(l, {{"x", "x"}})) << "a menu over " << l;
        EXPECT_FALSE(on_worker([&] { return layer->popup_menu(l, {{"x", "x"}}); })) << "a menu over " << l << ", from a worker";
    }

    EXPECT_TRUE(layer->close_remote(view));
    EXPECT_TRUE(on_worker([&] { return layer->close_remote(window); }));
    ASSERT_TRUE(pump_until([&] { return !layer->remote_exists(view) && !layer->remote_exists(window); }, 5000));
    // Whatever the live remotes answer is in by now: a late answer would be one of these calls'.
    ASSERT_TRUE(pump_until([&] { return *callbacks == 2 * 2 * 3; }, 5000)) << *callbacks << " callbacks came";
    for (auto& c : calls)
        for (const std::string& l : {view, window}) {
            EXPECT_FALSE(c.answers(l)) << c.name << " on " << l << " once it is gone";
            EXPECT_FALSE(on_worker([&] { return c.answers(l); })) << c.name << " on " << l << " once it is gone, called from a worker";
        }
    pump_until([] { return false; }, 100);
    EXPECT_EQ(*callbacks, 2 * 2 * 3) << "a callback came for a remote that is gone";
}

TEST_F(BrowserGuiTest, AScriptThatRunsPast25SecondsIsGivenUp) {
    act("openWindow", {{"hidden", true}, {"url", base + "/page/second.html"}});
    ASSERT_TRUE(pump_until([&] { return eval(kWindow, "document.title") == "\"second\""; }));
    // Synchronous requests the site holds keep the script from returning, as a busy loop would,
    // without spending a core for the whole wait (WebKit gives each up after a while).
    EXPECT_EQ(act("evalWindow", {{"script", "const t = Date.now(); while (Date.now() - t < 26000) { try { const x = new XMLHttpRequest(); "
                                            "x.open('GET', '/held/second.html', false); x.send(); } catch (e) {} } 1"}}),
              (Json{{"rejected", "网页脚本没有在 25 秒内返回"}}));
    get("/release");
}

}  // namespace
}  // namespace k4
