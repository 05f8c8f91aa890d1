// Side-screen mode on a real X server: a private Xvfb of 3840 × 1200 split into the RandR
// monitors LEFT-1 and RIGHT-2, openbox for focus and stacking, the real GTK main window, xrandr
// to change or unplug a monitor and xdotool for the user's hand. Every tool is given an end, and
// every wait is for a condition: a case fails on its assertion, never on a hung tool.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include <glib.h>

#include "app/app_builder.h"
#include "capture/sidescreen.h"
#include "capture/sidescreen_state.h"
#include "core/log.h"
#include "core/threads.h"
#include "k4_test_support.h"
#include "platform/desktop_windows.h"
#include "platform/event_loop.h"
#include "platform/window_shell.h"
#include "shell/assets.h"
#include "shell/dispatcher.h"
#include "shell/ignore_state.h"
#include "shell/ui_scale.h"
#include "shell/window_behaviour.h"
#include "shell/window_host.h"

// Last: Xlib's macros would clash with the names above.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/shape.h>

extern char** environ;

namespace k4 {
namespace {

pid_t spawn_quiet(const std::vector<std::string>& argv) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}
void stop(pid_t& pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    pid = -1;
}
// A tool with its output; it is ended after 15 s whatever it waits for.
std::string run(const std::string& cmd) {
    std::string out;
    if (FILE* p = popen(("timeout 15 " + cmd + " 2>&1").c_str(), "r")) {
        char buf[4096];
        while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        pclose(p);
    }
    return out;
}

// RIGHT-2 with another size in one step, as a monitor that changed its resolution: the server
// is grabbed around taking the old one out and putting the new one in, so no query of the
// watcher can see it missing in between (Xvfb refuses to replace a monitor in place).
bool resize_right_monitor(int width, int height) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return false;
    Window root = DefaultRootWindow(d);
    Atom name = XInternAtom(d, "RIGHT-2", False);
    XGrabServer(d);
    XRRDeleteMonitor(d, root, name);
    XRRMonitorInfo* m = XRRAllocateMonitor(d, 0);
    m->name = name;
    m->x = 1920;
    m->y = 0;
    m->width = width;
    m->height = height;
    m->mwidth = width * 508 / 1920;
    m->mheight = height * 317 / 1200;
    XRRSetMonitor(d, root, m);
    XUngrabServer(d);
    XSync(d, False);
    XRRFreeMonitors(m);
    XCloseDisplay(d);
    return true;
}

const char* const kLeft = "xrandr --setmonitor LEFT-1 1920/508x1200/317+0+0 screen";
const char* const kRight = "xrandr --setmonitor RIGHT-2 1920/508x1200/317+1920+0 none";

struct Desk {
    std::string name, error;
    pid_t server = -1, wm = -1;

    void start() {
        int fds[2];
        if (pipe(fds) != 0) return;
        // -noreset: a server whose last client left (openbox has been seen to end on a loaded
        // machine) would reset and drop the monitors set below.
        server = spawn_quiet({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "3840x1200x24", "-nolisten", "tcp", "-noreset"});
        close(fds[1]);
        char buf[32] = {};
        ssize_t n = read(fds[0], buf, sizeof buf - 1);
        close(fds[0]);
        if (n <= 0) return;
        name = ":" + std::string(buf, std::size_t(n));
        name.erase(name.find_last_not_of("\n ") + 1);
        setenv("DISPLAY", name.c_str(), 1);
        wm = spawn_quiet({"openbox"});
        bool ready = false;
        for (int i = 0; i < 600 && !ready; ++i) {
            ready = run("xprop -root _NET_SUPPORTING_WM_CHECK").find("window id") != std::string::npos;
            if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (!ready) error = "the window manager never came up";
        std::string set = run(kLeft) + run(kRight);
        std::string list;
        for (int i = 0; i < 100; ++i) {
            list = run("xrandr --listactivemonitors");
            if (list.find("Monitors: 2") != std::string::npos) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        if (list.find("Monitors: 2") == std::string::npos) error = "RandR: " + set + "listed: " + list;
    }
    ~Desk() {
        stop(wm);
        stop(server);
    }
};

Desk& desk() {
    static Desk d;
    return d;
}
struct DeskEnd : ::testing::Environment {
    void TearDown() override {
        stop(desk().wm);
        stop(desk().server);
    }
};
[[maybe_unused]] auto* const desk_end = ::testing::AddGlobalTestEnvironment(new DeskEnd);

class RecordingEvents final : public platform::PageEvents {
public:
    explicit RecordingEvents(std::shared_ptr<platform::PageEvents> next) : next_(std::move(next)) {}
    void emit(const std::string& label, const std::string& event, const std::string& payload) override {
        {
            std::lock_guard l(m);
            if (label == "main" && event.starts_with("sidescreen:")) sent.emplace_back(event, parse_json(payload));
        }
        next_->emit(label, event, payload);
    }
    std::vector<Json> of(const std::string& event) {
        std::lock_guard l(m);
        std::vector<Json> out;
        for (auto& [e, p] : sent)
            if (e == event) out.push_back(p);
        return out;
    }
    std::mutex m;
    std::vector<std::pair<std::string, Json>> sent;

private:
    std::shared_ptr<platform::PageEvents> next_;
};

std::string hex(platform::NativeWindow w) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%lx", static_cast<unsigned long>(w));
    return buf;
}

class SideScreenX11 : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (desk().name.empty()) desk().start();
    }
    void SetUp() override {
        if (desk().name.empty() || !platform::gtk_available()) GTEST_SKIP() << "no private X server";
        ASSERT_EQ(desk().error, "");
        mark_main_thread();
        BuildOptions options;
        options.loop = platform::make_glib_event_loop();
        app = build_app(std::move(options));
        hooks = std::make_shared<WindowHost>(*app);
        shell = platform::make_gtk_window_shell(hooks, {home.path() / "webview", std::string(embedded_page_api_script())});
        ASSERT_TRUE(shell);
        events = std::make_shared<RecordingEvents>(shell);
        app->services().add<platform::PageEvents>(events, "PageEvents");
        app->services().add<platform::WindowShell>(shell, "WindowShell");
        app->services().add(std::make_shared<platform::DesktopWindowsFactory>([] { return platform::open_desktop_windows(); }),
                            "DesktopWindows");
        // The main window as the program makes it: undecorated, sized by its content, kept above.
        platform::WindowOptions o;
        o.label = "main";
        o.url = "about:blank";
        o.width = 1360;
        o.height = 1100;
        o.min_width = 1360;
        o.min_height = 1100;
        o.resizable = false;
        o.decorations = false;
        o.always_on_top = true;
        o.focus_on_create = false;
        ASSERT_TRUE(shell->create_window(o));
        ASSERT_TRUE(pump_until([&] { return viewable("main"); })) << "main never appeared";
        shell->set_outer_position("main", 200, 40);
        ASSERT_TRUE(pump_until([&] { return at("main", 200, 40, 1360, 1100); })) << "main never came to its place";
    }
    void TearDown() override {
        if (!app) return;
        call("sidescreen_set", {{"enabled", false}});
        EXPECT_TRUE(pump_until([] { return sidescreen_threads() == 0; }, 5000)) << "a watcher thread outlived the mode";
        stop_window_behaviour(*app);
        for (auto& l : shell->labels()) shell->close(l);
        pump_until([&] { return shell->labels().empty(); }, 3000);
        // The monitors as every case begins with them.
        resize_right_monitor(1920, 1200);
    }

    bool pump_until(const std::function<bool()>& done, int ms = 10000) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
    // A tool run while the main loop keeps turning (the window manager may be waiting on us).
    std::string tool(const std::string& cmd) {
        auto f = std::async(std::launch::async, [cmd] { return run(cmd); });
        pump_until([&] { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 20000);
        return f.get();
    }
    Json call(const std::string& command, Json args = Json::object()) {
        std::shared_ptr<test::CaptureSink> sink;
        dispatch_request(*app, test::make_request(command, std::move(args), "main", std::string("lumivander://localhost/ui.html"), &sink));
        EXPECT_TRUE(pump_until([&] { return sink->count() > 0; }, 15000)) << command << " never answered";
        return parse_json(sink->wait(std::chrono::milliseconds(1)).body);
    }
    bool viewable(const std::string& label) {
        auto id = shell->native_id(label);
        return id && tool("xwininfo -id " + hex(*id)).find("IsViewable") != std::string::npos;
    }
    // Where the X server has the window (not what GTK asked for).
    bool at(const std::string& label, int x, int y, int w, int h) {
        auto id = shell->native_id(label);
        if (!id) return false;
        std::string info = tool("xwininfo -id " + hex(*id));
        std::smatch m;
        auto num = [&](const char* key) {
            return std::regex_search(info, m, std::regex(std::string(key) + ":\\s+(-?\\d+)")) ? std::stoi(m[1]) : -99999;
        };
        return num("Absolute upper-left X") == x && num("Absolute upper-left Y") == y && num("Width") == w && num("Height") == h;
    }
    std::string geometry(const std::string& label) {
        auto id = shell->native_id(label);
        return id ? tool("xwininfo -id " + hex(*id)) : "(no window)";
    }
    bool above(const std::string& label) {
        return tool("xprop -id " + hex(*shell->native_id(label)) + " _NET_WM_STATE").find("_NET_WM_STATE_ABOVE") != std::string::npos;
    }
    platform::NativeWindow active() {
        std::smatch m;
        std::string s = tool("xprop -root _NET_ACTIVE_WINDOW");
        return std::regex_search(s, m, std::regex("0x[0-9a-f]+")) ? std::stoull(m.str(), nullptr, 16) : 0;
    }
    // The input region the X server holds for a window: its rectangles' count (0: click-through).
    static int input_rectangles(platform::NativeWindow w) {
        Display* d = XOpenDisplay(nullptr);
        if (!d) return -1;
        int count = 0, ordering = 0;
        XRectangle* r = XShapeGetRectangles(d, static_cast<Window>(w), ShapeInput, &count, &ordering);
        if (r) XFree(r);
        XCloseDisplay(d);
        return count;
    }

    test::TempHome home;
    std::unique_ptr<App> app;
    std::shared_ptr<WindowHost> hooks;
    std::shared_ptr<platform::WindowShell> shell;
    std::shared_ptr<RecordingEvents> events;
};

TEST_F(SideScreenX11, MainCoversTheMonitorAndComesBackToItsBoundsFromBeforeTheFirstEnter) {
    // Click-through on, as over an empty part of the cards.
    (void)set_ignore_state(*app, "测试", true, Notify::No);
    ASSERT_TRUE(pump_until([&] { return input_rectangles(*shell->native_id("main")) == 0; }));
    Json reply = call("sidescreen_set", {{"enabled", true}, {"monitor", "RIGHT-2"}});
    ASSERT_EQ(reply["ok"], true) << reply.dump();
    EXPECT_EQ(reply["monitor"]["name"], "RIGHT-2");
    EXPECT_EQ(reply["monitor"]["index"], 0);
    EXPECT_EQ(reply["width"], 1920);
    EXPECT_EQ(reply["height"], 1200);
    EXPECT_TRUE(pump_until([&] { return at("main", 1920, 0, 1920, 1200); })) << geometry("main");
    EXPECT_TRUE(pump_until([&] { return !above("main"); })) << "main is still kept above";
    EXPECT_TRUE(pump_until([&] { return input_rectangles(*shell->native_id("main")) > 0; })) << "main is still click-through";
    EXPECT_EQ(call("free_mode_set", {{"enabled", true}})["error"], "副屏模式开着，先退出副屏模式再用自由摆放");

    // LEFT-1, then RIGHT-2; a new UI scale meanwhile changes only the size main comes back at.
    ASSERT_EQ(call("sidescreen_set", {{"enabled", true}, {"monitor", "LEFT-1"}})["ok"], true);
    EXPECT_TRUE(pump_until([&] { return at("main", 0, 0, 1920, 1200); })) << geometry("main");
    ASSERT_EQ(call("sidescreen_set", {{"enabled", true}, {"monitor", "RIGHT-2"}})["ok"], true);
    EXPECT_TRUE(pump_until([&] { return at("main", 1920, 0, 1920, 1200); })) << geometry("main");
    EXPECT_EQ(call("ui_scale_set", {{"scale", 0.8}})["ok"], true);
    pump_until([] { return false; }, 300);
    EXPECT_TRUE(at("main", 1920, 0, 1920, 1200)) << "a UI-scale change moved main off the side screen: " << geometry("main");

    EXPECT_EQ(call("sidescreen_set", {{"enabled", false}}), (Json{{"ok", true}, {"enabled", false}, {"wasActive", true}}));
    EXPECT_TRUE(pump_until([&] { return at("main", 200, 40, 1088, 880); })) << geometry("main");
    EXPECT_TRUE(pump_until([&] { return above("main"); })) << "main was not kept above again";
    // The refit that follows keeps the new scale's size.
    EXPECT_TRUE(pump_until([&] { return app->service<UiScaleState>()->pending_refits.load() == 0; }));
    pump_until([] { return false; }, 300);
    EXPECT_TRUE(at("main", 200, 40, 1088, 880)) << geometry("main");
}

TEST_F(SideScreenX11, ClicksOnTheSideScreenLeaveTheKeyboardWhereItIs) {
    platform::WindowOptions o;
    o.label = "other";
    o.url = "about:blank";
    o.width = 400;
    o.height = 300;
    ASSERT_TRUE(shell->create_window(o));
    ASSERT_TRUE(pump_until([&] { return viewable("other"); }));
    ASSERT_EQ(call("sidescreen_set", {{"enabled", true}, {"monitor", "RIGHT-2"}})["ok"], true);
    ASSERT_TRUE(pump_until([&] { return at("main", 1920, 0, 1920, 1200); })) << geometry("main");
    const auto main_id = *shell->native_id("main"), other_id = *shell->native_id("other");
    EXPECT_EQ(call("sidescreen_focus_policy", {{"noActivate", true}}), (Json{{"ok", true}, {"noActivate", true}, {"supported", true}}));
    shell->set_outer_position("other", 300, 300);
    tool("xdotool windowactivate " + std::to_string(other_id));
    ASSERT_TRUE(pump_until([&] { return active() == other_id; })) << "the other window never took the focus";

    tool("xdotool mousemove 2800 600 click 1");
    // The click has reached the window manager once a pointer-up there is answered; give any
    // focus change it caused time to show before looking.
    tool("xdotool mousemove 2810 610");
    pump_until([] { return false; }, 500);
    EXPECT_EQ(active(), other_id) << "a click on the side screen took the keyboard";

    EXPECT_EQ(call("sidescreen_focus_policy", {{"noActivate", false}}), (Json{{"ok", true}, {"noActivate", false}, {"supported", true}}));
    EXPECT_TRUE(pump_until([&] { return active() == main_id; })) << "main was not given the keyboard";
}

TEST_F(SideScreenX11, MainFollowsAChangedMonitorAndComesBackWhenItIsUnplugged) {
    ASSERT_EQ(call("sidescreen_set", {{"enabled", true}, {"monitor", "RIGHT-2"}})["ok"], true);
    ASSERT_TRUE(pump_until([&] { return at("main", 1920, 0, 1920, 1200); })) << geometry("main");

    ASSERT_TRUE(resize_right_monitor(1600, 1000));
    ASSERT_TRUE(pump_until([&] { return !events->of("sidescreen:changed").empty(); })) << "no sidescreen:changed";
    Json changed = events->of("sidescreen:changed").front();
    EXPECT_EQ(changed["width"], 1600);
    EXPECT_EQ(changed["height"], 1000);
    EXPECT_EQ(changed["monitor"]["name"], "RIGHT-2");
    EXPECT_TRUE(pump_until([&] { return at("main", 1920, 0, 1600, 1000); })) << geometry("main");
    // Two more ticks of an unchanged monitor say nothing.
    pump_until([] { return false; }, 3200);
    EXPECT_EQ(events->of("sidescreen:changed").size(), 1u);

    tool("xrandr --delmonitor RIGHT-2");
    const auto gone = std::chrono::steady_clock::now();
    ASSERT_TRUE(pump_until([&] { return !events->of("sidescreen:lost").empty(); })) << "no sidescreen:lost";
    // Under load the tick comes late; only a missing watch would take many seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - gone, std::chrono::seconds(8));
    EXPECT_EQ(events->of("sidescreen:lost").front(), (Json{{"monitor", "RIGHT-2"}}));
    EXPECT_FALSE(SIDESCREEN_ON.load());
    EXPECT_NE(recent_log_lines().find("[副屏] 屏幕 RIGHT-2 没了 ⇒ 退回主屏"), std::string::npos);
    EXPECT_TRUE(pump_until([&] { return at("main", 200, 40, 1360, 1100); })) << geometry("main");
    EXPECT_NE(tool("xprop -id " + hex(*shell->native_id("main")) + " WM_NORMAL_HINTS").find("minimum size: 1360 by 1100"),
              std::string::npos)
        << "main came back without its minimum size";
    EXPECT_EQ(recorded_ignore_state(*app), false);
}

TEST_F(SideScreenX11, TheMouseJumpsBackToWhereItLastWasOnTheMainScreen) {
    EXPECT_EQ(call("sidescreen_cursor_return"), (Json{{"ok", false}, {"error", "不在副屏模式"}}));
    tool("xdotool mousemove 2500 600");
    ASSERT_EQ(call("sidescreen_set", {{"enabled", true}, {"monitor", "RIGHT-2"}})["ok"], true);
    EXPECT_EQ(call("sidescreen_cursor_return"), (Json{{"ok", false}, {"error", "还没记到鼠标在主屏上的位置"}}));
    tool("xdotool mousemove 300 400");
    ASSERT_TRUE(pump_until([] { return LAST_MAIN_CURSOR.valid.load(); })) << "the cursor thread never saw the pointer on LEFT-1";
    tool("xdotool mousemove 2500 600");
    // Points on the side screen are not remembered: the one on LEFT-1 stays.
    pump_until([] { return false; }, 200);
    EXPECT_EQ(call("sidescreen_cursor_return"), (Json{{"ok", true}, {"x", 300}, {"y", 400}}));
    EXPECT_TRUE(pump_until([&] { return tool("xdotool getmouselocation").find("x:300 y:400") != std::string::npos; }));
}

}  // namespace
}  // namespace k4
