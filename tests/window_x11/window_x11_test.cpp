// The window behaviour on a real X server: follow-Photoshop against the Photoshop stand-in
// and another program, the watcher without a window manager, the drag and the guard's pointer
// under xdotool, and the blocking-error window with its real page.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include <glib.h>

#include "app/app_builder.h"
#include "cache/editor_window.h"
#include "cache/overlay_state.h"
#include "core/app.h"
#include "core/threads.h"
#include "k4_test_support.h"
#include "photoshop_process_lock.h"
#include "platform/desktop_windows.h"
#include "platform/event_loop.h"
#include "platform/window_shell.h"
#include "setup/setup_window.h"
#include "shell/assets.h"
#include "shell/aux_windows.h"
#include "shell/dispatcher.h"
#include "shell/free_mode.h"
#include "shell/ui_scale.h"
#include "platform/global_shortcuts.h"
#include "shell/ignore_state.h"
#include "shell/input_guard.h"
#include "shell/topmost.h"
#include "shell/window_behaviour.h"
#include "shell/window_events.h"
#include "shell/window_host.h"
#include "shell/window_states.h"
#include "browser/browser_host.h"

// Last: Xlib defines macros (FocusIn, Destroyed…) that would clash with the names above.
#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/extensions/shape.h>

extern char** environ;

namespace k4 {
namespace {

namespace fs = std::filesystem;

// A child process with its standard input and output on pipes.
struct Child {
    pid_t pid = -1;
    int in = -1, out = -1;
    std::string buffered;

    static Child start(const std::vector<std::string>& argv, bool pipes = false) {
        Child c;
        int to[2] = {-1, -1}, from[2] = {-1, -1};
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        if (pipes) {
            if (pipe(to) != 0 || pipe(from) != 0) return c;
            posix_spawn_file_actions_adddup2(&fa, to[0], 0);
            posix_spawn_file_actions_adddup2(&fa, from[1], 1);
            posix_spawn_file_actions_addclose(&fa, to[1]);
            posix_spawn_file_actions_addclose(&fa, from[0]);
        } else {
            posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        }
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (posix_spawnp(&c.pid, args[0], &fa, nullptr, args.data(), environ) != 0) c.pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        if (pipes) {
            close(to[0]);
            close(from[1]);
            c.in = to[1];
            c.out = from[0];
            fcntl(c.out, F_SETFL, O_NONBLOCK);
        }
        return c;
    }
    void send(const std::string& line) {
        std::string l = line + "\n";
        (void)!write(in, l.data(), l.size());
    }
    // The next output line, or nothing when none came while `pump` ran for up to 5 s.
    std::optional<std::string> line(const std::function<void()>& pump) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        for (;;) {
            if (auto nl = buffered.find('\n'); nl != std::string::npos) {
                std::string l = buffered.substr(0, nl);
                buffered.erase(0, nl + 1);
                return l;
            }
            char buf[256];
            ssize_t n = read(out, buf, sizeof buf);
            if (n > 0) buffered.append(buf, static_cast<std::size_t>(n));
            else if (std::chrono::steady_clock::now() > until) return std::nullopt;
            else pump();
        }
    }
    void stop() {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        pid = -1;
        if (in >= 0) close(in);
        if (out >= 0) close(out);
    }
};

// A private X server; with a window manager when asked.
struct PrivateDisplay {
    Child server, wm;
    std::string name;
    bool wm_missing = false;

    // `prime`: the keyboard is made the synthetic one before anything listens for keys
    // (scripts/prime-x-keyboard); only the case that shows why leaves it out.
    bool start(bool with_wm, bool prime = true) {
        int fds[2];
        if (pipe(fds) != 0) return false;
        std::string fd = std::to_string(fds[1]);
        // A test of a small screen runs this program again with its own screen size.
        const char* screen = getenv("K4_X11_SCREEN");
        std::string size = std::string(screen && *screen ? screen : "1600x1000") + "x24";
        // -noreset: each disconnect of the last client (the readiness probes below) would otherwise
        // reset the server, and a reset while openbox connects has left it without a manager.
        server = Child::start({"Xvfb", "-displayfd", fd, "-screen", "0", size, "-nolisten", "tcp", "-noreset"});
        close(fds[1]);
        char buf[32] = {};
        ssize_t n = read(fds[0], buf, sizeof buf - 1);
        close(fds[0]);
        if (n <= 0) return false;
        name = ":" + std::string(buf, static_cast<std::size_t>(n));
        name.erase(name.find_last_not_of("\n ") + 1);
        if (prime) run(std::string(K4_PRIME_X_KEYBOARD) + " " + name);
        if (with_wm) {
            std::string old = getenv("DISPLAY") ? getenv("DISPLAY") : "";
            setenv("DISPLAY", name.c_str(), 1);
            wm = Child::start({"openbox"});
            if (old.empty()) unsetenv("DISPLAY");
            else setenv("DISPLAY", old.c_str(), 1);
            // Ready once it has named its check window on the root. On a busy machine that
            // can take many seconds; a test that went on without it would see no stacking and
            // no focus changes at all, so the wait is long and its end is a failure.
            bool ready = false;
            for (int i = 0; i < 600 && !ready; ++i) {
                ready = run("xprop -display " + name + " -root _NET_SUPPORTING_WM_CHECK").find("window id") != std::string::npos;
                if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            wm_missing = !ready;
        }
        return true;
    }
    void stop() {
        wm.stop();
        server.stop();
    }
    // Every tool is given an end: `xdotool windowactivate --sync` waits for ever when another
    // window takes the focus back first, and a hung tool would hold the case until CTest kills it
    // with nothing said; ended, the case goes on and fails (or passes) on its own assertion.
    static std::string run(const std::string& cmd) {
        std::string out;
        if (FILE* p = popen(("timeout 15 " + cmd + " 2>/dev/null").c_str(), "r")) {
            char buf[4096];
            while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
            pclose(p);
        }
        return out;
    }
};

std::string hex(platform::NativeWindow w) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%lx", static_cast<unsigned long>(w));
    return buf;
}

// Records the events sent to pages and passes them on to the windows.
class RecordingEvents final : public platform::PageEvents {
public:
    explicit RecordingEvents(std::shared_ptr<platform::PageEvents> next) : next_(std::move(next)) {}
    void emit(const std::string& label, const std::string& event, const std::string& payload) override {
        {
            std::lock_guard l(m);
            sent.push_back(label + " " + event + " " + payload);
        }
        next_->emit(label, event, payload);
    }
    std::vector<std::string> snapshot() {
        std::lock_guard l(m);
        return sent;
    }
    std::mutex m;
    std::vector<std::string> sent;

private:
    std::shared_ptr<platform::PageEvents> next_;
};

// The program's own hooks, counting close requests on the way.
class CountingHooks final : public platform::ShellHooks {
public:
    explicit CountingHooks(App& app) : host_(app) {}
    void serve_asset(const std::string& l, const std::string& p, std::shared_ptr<platform::Responder> r) override {
        host_.serve_asset(l, p, std::move(r));
    }
    void channel(platform::ChannelRequest q, std::shared_ptr<platform::Responder> r) override {
        {
            std::lock_guard l(m);
            requests.push_back(q.label + " " + q.path);
        }
        host_.channel(std::move(q), std::move(r));
    }
    bool requested(const std::string& what) {
        std::lock_guard l(m);
        return std::find(requests.begin(), requests.end(), what) != requests.end();
    }
    bool close_requested(const std::string& label) override {
        ++close_requests;
        return host_.close_requested(label);
    }
    void window_event(const std::string& l, platform::WindowEvent e) override { host_.window_event(l, e); }
    void page_load(const std::string& l, platform::PageLoad e) override { host_.page_load(l, e); }
    void last_window_closed() override {}
    std::atomic<int> close_requests{0};
    std::mutex m;
    std::vector<std::string> requests;

private:
    WindowHost host_;
};

// Standard output of a test part; whatever was captured (gtest's own failure messages too)
// goes to the error output when the part ends early.
struct StdoutCapture {
    StdoutCapture() { testing::internal::CaptureStdout(); }
    ~StdoutCapture() {
        if (!taken) std::fputs(testing::internal::GetCapturedStdout().c_str(), stderr);
    }
    std::string take() {
        taken = true;
        std::string out = testing::internal::GetCapturedStdout();
        if (testing::Test::HasFailure()) std::fputs(out.c_str(), stderr);
        return out;
    }
    bool taken = false;
};

PrivateDisplay& shared_display() {
    static PrivateDisplay d;
    return d;
}

struct SharedDisplayEnd : ::testing::Environment {
    void TearDown() override { shared_display().stop(); }
};
[[maybe_unused]] auto* const shared_display_end = ::testing::AddGlobalTestEnvironment(new SharedDisplayEnd);

class X11Window : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!shared_display().name.empty()) return;
        if (!shared_display().start(true)) return;
        setenv("DISPLAY", shared_display().name.c_str(), 1);
    }
    // The display outlives every suite of this program (GTK holds on to it): it ends with the
    // program, in the environment below.

    void SetUp() override {
        if (shared_display().name.empty() || !platform::gtk_available()) GTEST_SKIP() << "no private X server";
        ASSERT_FALSE(shared_display().wm_missing) << "the window manager never came up on the private display";
        mark_main_thread();
        BuildOptions options;
        options.loop = platform::make_glib_event_loop();
        app = build_app(std::move(options));
        hooks = std::make_shared<CountingHooks>(*app);
        shell = platform::make_gtk_window_shell(hooks, {home.path() / "webview", std::string(embedded_page_api_script())});
        ASSERT_TRUE(shell);
        events = std::make_shared<RecordingEvents>(shell);
        app->services().add<platform::PageEvents>(events, "PageEvents");
        app->services().add<platform::WindowShell>(shell, "WindowShell");
        app->services().add(std::make_shared<platform::DesktopWindowsFactory>([] { return platform::open_desktop_windows(); }),
                            "DesktopWindows");
        platform::WindowOptions o;
        o.label = "main";
        o.url = "about:blank";
        o.width = 400;
        o.height = 300;
        o.decorations = false;
        o.always_on_top = true;
        o.transparent = true;
        ASSERT_TRUE(shell->create_window(o));
        ASSERT_TRUE(pump_until([&] { return mapped(*shell->native_id("main")); })) << "main never appeared";
    }

    void TearDown() override {
        if (!app) return;
        stop_window_behaviour(*app);
        for (auto& c : children) c.stop();
        for (auto& l : shell->labels()) shell->close(l);
        pump_until([&] { return shell->labels().empty(); }, 3000);
        // Closed windows are gone; anything the WM still shows of ours would leak into the next test.
        pump_until([] { return false; }, 100);
    }

    bool pump_until(const std::function<bool()>& done, int ms = 8000) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
    void pump_for(int ms) { pump_until([] { return false; }, ms); }
    // How long a page may take to load and say its first word: that is the machine's speed, not
    // the program's order, so it is waited for up to near the case's own limit (120 s,
    // K4_TEST_OWN_LIMIT_S in CMakeLists.txt), where a page that never comes still fails under its
    // own message. 15-30 s
    // ran out on two loaded cores while the setup page's web process waited for a CPU.
    static constexpr int kPageMs = 100000;

    static std::string x(const std::string& cmd) { return PrivateDisplay::run(cmd); }
    static bool mapped(platform::NativeWindow w) { return x("xwininfo -id " + hex(w)).find("IsViewable") != std::string::npos; }
    static bool above(platform::NativeWindow w) {
        return x("xprop -id " + hex(w) + " _NET_WM_STATE").find("_NET_WM_STATE_ABOVE") != std::string::npos;
    }
    static std::vector<platform::NativeWindow> stacking() {
        std::string s = x("xprop -root _NET_CLIENT_LIST_STACKING");
        std::vector<platform::NativeWindow> out;
        std::regex id("0x[0-9a-f]+");
        for (auto it = std::sregex_iterator(s.begin(), s.end(), id); it != std::sregex_iterator(); ++it)
            out.push_back(std::stoull(it->str(), nullptr, 16));
        return out;
    }
    static bool directly_below(platform::NativeWindow w, platform::NativeWindow other) {
        auto s = stacking();
        for (std::size_t i = 0; i + 1 < s.size(); ++i)
            if (s[i] == w) return s[i + 1] == other;
        return false;
    }

    // What the window manager shows of the two windows, for failure messages.
    static std::string describe(platform::NativeWindow w, platform::NativeWindow other) {
        std::string out = "above=" + std::string(above(w) ? "yes" : "no") + " stacking(bottom to top):";
        for (auto s : stacking()) out += " " + hex(s) + (s == w ? "(main)" : s == other ? "(other)" : "");
        return out;
    }

    Json call(const std::string& command, Json args = Json::object(), const std::string& label = "main") {
        std::shared_ptr<test::CaptureSink> sink;
        dispatch_request(*app, test::make_request(command, std::move(args), label, std::string("lumivander://localhost/ui.html"), &sink));
        EXPECT_TRUE(pump_until([&] { return sink->count() > 0; }, 15000)) << command << " never answered";
        return parse_json(sink->wait(std::chrono::milliseconds(1)).body);
    }

    // The Photoshop stand-in, under the machine's Photoshop lock until the fixture is gone. A
    // copy, not a link: /proc/<pid>/exe resolves links, and would name a script's interpreter.
    Child& start_photoshop() {
        photoshop_lock.emplace();
        fs::path dir = home.path() / "Adobe Photoshop 2025";
        fs::create_directories(dir);
        fs::copy_file(K4_PHOTOSHOP_STANDIN, dir / "Photoshop.exe");
        children.reserve(4);  // the reference given back must stay valid
        children.push_back(Child::start({(dir / "Photoshop.exe").string()}, true));
        return children.back();
    }

    test::TempHome home;
    std::unique_ptr<App> app;
    std::shared_ptr<CountingHooks> hooks;
    std::shared_ptr<platform::WindowShell> shell;
    std::shared_ptr<RecordingEvents> events;
    std::optional<test::PhotoshopProcessLock> photoshop_lock;  // before `children`: let go after them
    std::vector<Child> children;
};

TEST_F(X11Window, FollowPhotoshopStepsBehindOtherProgramsAndCameraRaw) {
    Child& ps = start_photoshop();
    auto pump = [&] { pump_for(10); };
    auto first = ps.line(pump);
    ASSERT_TRUE(first && first->starts_with("window main ")) << "the stand-in did not open its window";
    platform::NativeWindow ps_main = std::stoull(first->substr(12));
    children.push_back(Child::start({"display", "-title", "other", "-size", "300x200", "xc:skyblue"}));
    platform::NativeWindow other = 0;
    ASSERT_TRUE(pump_until([&] {
        std::string id = x("xdotool search --onlyvisible --name '^other$'");
        if (id.empty()) return false;
        other = std::stoull(id.substr(0, id.find('\n')));
        return mapped(other);
    })) << "ImageMagick's display did not show";
    platform::NativeWindow main = *shell->native_id("main");

    x("xdotool windowactivate --sync " + std::to_string(ps_main));
    StdoutCapture capture;
    app->run_setup_hooks(SetupSlot::ForegroundWatcher);
    pump_for(200);
    ASSERT_TRUE(above(main));

    x("xdotool windowactivate --sync " + std::to_string(other));
    EXPECT_TRUE(pump_until([&] { return !above(main) && directly_below(main, other); }))
        << "main did not step down directly behind the other program: " << describe(main, other);
    x("xdotool windowactivate --sync " + std::to_string(ps_main));
    EXPECT_TRUE(pump_until([&] { return above(main); })) << "back in Photoshop main stayed behind";

    ps.send("dialog Camera Raw 16.0");
    auto dialog_line = ps.line(pump);
    ASSERT_TRUE(dialog_line && dialog_line->starts_with("window dialog "));
    platform::NativeWindow dialog = std::stoull(dialog_line->substr(14));
    x("xdotool windowactivate --sync " + std::to_string(dialog));
    EXPECT_TRUE(pump_until([&] { return !above(main) && directly_below(main, dialog); }))
        << "main stayed over the Camera Raw dialog: " << describe(main, dialog);
    ps.send("close dialog");
    ASSERT_TRUE(ps.line(pump));
    x("xdotool windowactivate --sync " + std::to_string(ps_main));
    EXPECT_TRUE(pump_until([&] { return above(main); }));

    ps.send("ghost");
    auto ghost_line = ps.line(pump);
    ASSERT_TRUE(ghost_line && ghost_line->starts_with("window ghost "));
    x("xdotool windowactivate --sync " + ghost_line->substr(13));
    pump_for(600);
    EXPECT_TRUE(above(main)) << "a Ghost window sent main behind";

    Json r = call("set_topmost_follow_ps", {{"follow", false}});
    EXPECT_EQ(r, (Json{{"ok", true}, {"follow", false}, {"front", true}, {"supported", true}}));
    stop_window_behaviour(*app);
    std::string out = capture.take();
    std::size_t n = 0;
    for (std::size_t at = out.find("[置顶] 切到别的软件 ⇒ 退到后面"); at != std::string::npos;
         at = out.find("[置顶] 切到别的软件 ⇒ 退到后面", at + 1))
        ++n;
    EXPECT_EQ(n, 1u) << out;
    EXPECT_NE(out.find("[置顶] PS 窗口到前台：标题「Camera Raw 16.0」类名 PhotoshopDialog ⇒ 算 Camera Raw / 液化"), std::string::npos)
        << out;
}

TEST_F(X11Window, WithoutAWindowManagerTheWatcherFallsBackToAlwaysOnTop) {
    PrivateDisplay bare;
    ASSERT_TRUE(bare.start(false));
    auto t = topmost_of(*app);
    t->open_desktop = [name = bare.name] { return platform::open_desktop_windows(name); };
    t->ps_or_ours_in_front.store(false);
    StdoutCapture capture;
    start_topmost(*app);
    EXPECT_TRUE(pump_until([&] { return !t->watcher_running.load(); }));
    std::string out = capture.take();
    bare.stop();
    EXPECT_NE(out.find("[置顶] 监听前台窗口失败，退回始终置顶"), std::string::npos) << out;
    EXPECT_TRUE(t->ps_or_ours_in_front.load());
    EXPECT_TRUE(topmost_policy(*t)) << "the windows would leave the top without a window manager";
}

TEST_F(X11Window, ADragFollowsThePointerAndNothingElse) {
    auto start = shell->outer_position("main");
    ASSERT_TRUE(start);
    x("xdotool mousemove " + std::to_string(static_cast<int>(start->x) + 40) + " " + std::to_string(static_cast<int>(start->y) + 30));
    pump_for(50);
    EXPECT_EQ(call("drag_start"), (Json{{"ok", true}}));
    pump_for(250);
    auto still = shell->outer_position("main");
    EXPECT_EQ(still->x, start->x);
    EXPECT_EQ(still->y, start->y) << "the window moved while the pointer stood still";
    x("xdotool mousemove " + std::to_string(static_cast<int>(start->x) + 140) + " " + std::to_string(static_cast<int>(start->y) + 80));
    EXPECT_TRUE(pump_until([&] {
        auto p = shell->outer_position("main");
        return p && p->x == start->x + 100 && p->y == start->y + 50;
    })) << "the window did not follow the pointer";
    EXPECT_EQ(call("drag_end"), (Json{{"ok", true}}));

    app->state<BrowserHost>()->data.lock()->curtain = 1;
    EXPECT_EQ(call("drag_start"), error_reply("幕布全屏期间不能拖动主窗口"));
    app->state<BrowserHost>()->data.lock()->curtain = 2;
}

TEST_F(X11Window, TheGuardReadsTheRealPointer) {
    auto origin = shell->inner_position("main");
    ASSERT_TRUE(origin);
    x("xdotool mousemove " + std::to_string(static_cast<int>(origin->x) + 30) + " " + std::to_string(static_cast<int>(origin->y) + 40));
    auto desktop = platform::open_desktop_windows();
    ASSERT_TRUE(desktop);
    platform::NativeWindow main = *shell->native_id("main");
    auto offset = desktop->pointer_offset(main);
    ASSERT_TRUE(offset);
    EXPECT_EQ(*offset, (std::pair<int, int>{30, 40}));

    std::uint64_t now = 10'000'000;
    InputGuard guard(*app, main, std::move(desktop), [&] { return now; });
    {
        auto rec = app->service<InputBeat>()->record.lock();
        rec->emplace();
        store_input_beat(**rec, {{"dpr", 1}, {"shape", {{"rects", {{20, 30, 40, 50}}}}}}, now);
    }
    (void)set_ignore_state(*app, "启动", true, Notify::No);
    now += 2000;
    guard.tick();
    EXPECT_EQ(guard.decision(), InputGuard::Decision::TakeOver) << "a card under the real pointer was left click-through";
}

TEST_F(X11Window, ThePointerIsPutWhereItIsAsked) {
    ASSERT_TRUE(shell->set_cursor_position({123, 77}));
    auto at = shell->cursor_position();
    ASSERT_TRUE(at);
    EXPECT_EQ(at->x, 123);
    EXPECT_EQ(at->y, 77);
    EXPECT_NE(x("xdotool getmouselocation").find("x:123 y:77"), std::string::npos);
}

// The real main page at 125 %: WebKitGTK's devicePixelRatio leaves the zoom out, so the guard
// divides the real pointer by the page's ratio and the zoom set here, and a point of a card that
// only the zoomed page covers is still the card's.
TEST_F(X11Window, AtOneTwentyFivePercentTheGuardMeetsThePageInZoomedPixels) {
    ASSERT_TRUE(shell->set_outer_size("main", 1100, 900));
    ASSERT_TRUE(shell->set_zoom_level("main", 1.25));
    // In test mode: a first start would otherwise open the setup window, which locks main.
    ASSERT_TRUE(shell->navigate("main", "lumivander://localhost/ui.html?ui-test=1"));
    InputBeatRecord beat;
    ASSERT_TRUE(pump_until([&] {
        auto rec = app->service<InputBeat>()->record.lock();
        if (!*rec || !(*rec)->has_shape || (*rec)->all || (*rec)->rects.empty()) return false;
        beat = **rec;
        return true;
    }, kPageMs)) << "the page never sent a hit shape";
    // The page stops beating, so the guard judges this shape on its own clock (the zoom stays).
    ASSERT_TRUE(shell->navigate("main", "about:blank"));
    pump_for(600);
    EXPECT_DOUBLE_EQ(beat.dpr, 1.0) << "devicePixelRatio now includes the zoom: the guard would divide twice";
    // The lower right corner of the page's largest rectangle, in physical pixels.
    const HitRect* big = &beat.rects.front();
    for (auto& r : beat.rects)
        if ((r[2] - r[0]) * (r[3] - r[1]) > ((*big)[2] - (*big)[0]) * ((*big)[3] - (*big)[1])) big = &r;
    double cx = (*big)[2] - 3, cy = (*big)[3] - 3;
    auto origin = shell->inner_position("main");
    ASSERT_TRUE(origin);
    x("xdotool mousemove " + std::to_string(static_cast<int>(origin->x + cx * 1.25)) + " " + std::to_string(static_cast<int>(origin->y + cy * 1.25)));
    platform::NativeWindow main = *shell->native_id("main");
    std::uint64_t now = 10'000'000;
    InputGuard guard(*app, main, platform::open_desktop_windows(), [&] { return now; });
    {
        auto rec = app->service<InputBeat>()->record.lock();
        **rec = beat;
        (*rec)->at_ms = now;
    }
    (void)set_ignore_state(*app, "启动", true, Notify::No);
    now += 2000;
    guard.tick();
    EXPECT_EQ(guard.decision(), InputGuard::Decision::TakeOver) << "a point of the zoomed page was let through";
}

// Under a decorating window manager the editor's frame is taken off its size once the window
// manager has framed the window: three open/close cycles leave the bounds file as the first
// close wrote it.
TEST_F(X11Window, EditorBoundsSurviveCyclesUnderADecoratingWindowManager) {
    const Caller main_page{"main", std::string("lumivander://localhost/ui.html")};
    const Caller editor_page{"editor", std::string("lumivander://localhost/silhouette-editor.html")};
    std::string first;
    for (int cycle = 0; cycle < 3; ++cycle) {
        // As the command runs: off the main thread, which keeps the main loop turning meanwhile.
        auto opened = std::async(std::launch::async, [&] {
            return editor_open(*app, main_page, Json{{"editorSession", "s" + std::to_string(cycle)}, {"assets", Json::array()}},
                               std::chrono::milliseconds(3000));
        });
        ASSERT_TRUE(pump_until([&] { return opened.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 10000));
        ASSERT_EQ(opened.get(), (Json{{"ok", true}}));
        ASSERT_TRUE(pump_until([&] { auto id = shell->native_id("editor"); return id && mapped(*id); })) << "the editor never appeared";
        // The frame comes with the window manager's reparenting. Without it the cycle would not
        // show what it is for: the bounds written at close must not carry the frame.
        ASSERT_TRUE(pump_until([&] {
            auto o = shell->outer_size("editor");
            auto i = shell->inner_size("editor");
            return o && i && o->height > i->height;
        })) << "cycle " << cycle << ": the window manager never framed the editor";
        ASSERT_EQ(editor_close(*app, editor_page, nullptr), (Json{{"ok", true}}));
        ASSERT_TRUE(pump_until([&] { return !shell->exists("editor"); }));
        std::ifstream in(editor_bounds_path(*app));
        std::string text((std::istreambuf_iterator<char>(in)), {});
        ASSERT_FALSE(text.empty()) << "cycle " << cycle << " wrote no bounds";
        if (cycle == 0) first = text;
        else EXPECT_EQ(text, first) << "the window grew by its frame in cycle " << cycle;
    }
}

// The input region the X server holds for a window: its rectangles' count (0: click-through).
int input_rectangles(platform::NativeWindow w) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return -1;
    int count = 0, ordering = 0;
    XRectangle* r = XShapeGetRectangles(d, static_cast<Window>(w), ShapeInput, &count, &ordering);
    if (r) XFree(r);
    XCloseDisplay(d);
    return count;
}

TEST_F(X11Window, ClickThroughKeepsTheOrderOfItsRecords) {
    platform::NativeWindow main = *shell->native_id("main");
    EXPECT_TRUE(shell->set_ignore_cursor_events("main", true));
    pump_for(50);
    EXPECT_EQ(input_rectangles(main), 0) << "click-through left an input region";
    // A worker posts take-over; before the main loop runs it, the main thread asks for
    // click-through and applies it at once. The late post must not undo the newer state.
    std::thread([&] { shell->set_ignore_cursor_events("main", false); }).join();
    EXPECT_TRUE(shell->set_ignore_cursor_events("main", true));
    pump_for(100);
    EXPECT_EQ(input_rectangles(main), 0) << "a stale post from another thread undid the newer click-through";
    std::thread([&] { shell->set_ignore_cursor_events("main", false); }).join();
    EXPECT_TRUE(pump_until([&] { return input_rectangles(main) > 0; })) << "a post from another thread was never applied";
}

TEST_F(X11Window, TheBlockingWindowCoversTheMonitorAndResistsAltF4) {
    Json r = call("l4_open", {{"payload", {{"id", "e1"}, {"title", "配置文件坏了"}, {"body", "需要处理"}}}});
    ASSERT_EQ(r, (Json{{"ok", true}}));
    ASSERT_TRUE(shell->exists("l4"));
    platform::NativeWindow l4 = *shell->native_id("l4");
    ASSERT_TRUE(pump_until([&] { return mapped(l4); }));
    ASSERT_TRUE(pump_until([&] {
        auto s = shell->outer_size("l4");
        return s && s->width == 1600 && s->height == 1000;
    })) << "the blocking window does not cover the monitor";
    auto pos = shell->outer_position("l4");
    EXPECT_EQ(pos->x, 0);
    EXPECT_EQ(pos->y, 0);

    x("xdotool windowactivate --sync " + hex(l4));
    x("xdotool key --clearmodifiers alt+F4");
    EXPECT_TRUE(pump_until([&] { return hooks->close_requests.load() > 0; })) << "Alt+F4 never reached the window";
    pump_for(300);
    EXPECT_TRUE(shell->exists("l4")) << "Alt+F4 closed the blocking window";

    r = call("l4_close", {{"id", "e1"}});
    EXPECT_EQ(r, (Json{{"ok", true}, {"closed", true}, {"id", "e1"}}));
    EXPECT_FALSE(shell->exists("l4")) << "l4_close answered before the window was gone";
    auto sent = events->snapshot();
    EXPECT_NE(std::find(sent.begin(), sent.end(), "main l4:closed {\"id\":\"e1\"}"), sent.end());
}

// The newest web process started under this test program (the one behind the last view).
static pid_t newest_web_process() {
    pid_t self = ::getpid(), best = 0;
    unsigned long long best_start = 0;
    for (auto& e : std::filesystem::directory_iterator("/proc")) {
        std::string name = e.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        std::ifstream stat(e.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        if (line.substr(open + 1, close - open - 1).rfind("WebKitWebProces", 0) != 0) continue;
        std::istringstream rest(line.substr(close + 2));
        std::vector<std::string> f{std::istream_iterator<std::string>(rest), {}};
        if (f.size() < 20) continue;
        // Ours when this program is among its ancestors (a sandbox helper may stand between).
        pid_t p = std::stoi(name);
        bool ours = false;
        for (pid_t up = std::stoi(f[1]); up > 1 && !ours; ) {
            if (up == self) { ours = true; break; }
            std::ifstream ps("/proc/" + std::to_string(up) + "/stat");
            std::string l;
            if (!std::getline(ps, l)) break;
            std::istringstream r(l.substr(l.rfind(')') + 2));
            std::string state;
            r >> state >> up;
        }
        unsigned long long start = std::stoull(f[19]);
        if (ours && start >= best_start) { best = p; best_start = start; }
    }
    return best;
}

TEST_F(X11Window, ARequiredSetupWindowResistsAltF4AndItsDeadPageIsReloaded) {
    auto ready_asks = [&] {
        std::lock_guard l(hooks->m);
        return std::count(hooks->requests.begin(), hooks->requests.end(), std::string("setup setup_child"));
    };
    Json r = call("setup_request", {{"operation", "open"}, {"payload", {{"session", "setup-1-1"}, {"required", true}}}});
    ASSERT_EQ(r, (Json{{"ok", true}}));
    platform::NativeWindow w = *shell->native_id("setup");
    ASSERT_TRUE(pump_until([&] { return ready_asks() > 0; }, kPageMs)) << "the setup page never asked for its data";
    ASSERT_TRUE(pump_until([&] { return mapped(w); })) << "ready did not show the setup window";

    x("xdotool windowactivate --sync " + hex(w));
    int before = hooks->close_requests.load();
    x("xdotool key --clearmodifiers alt+F4");
    EXPECT_TRUE(pump_until([&] { return hooks->close_requests.load() > before; })) << "Alt+F4 never reached the window";
    pump_for(300);
    EXPECT_TRUE(shell->exists("setup")) << "Alt+F4 closed a first-run setup window";

    auto asks = ready_asks();
    pid_t web = newest_web_process();
    ASSERT_GT(web, 0) << "no web process of ours found";
    ASSERT_EQ(::kill(web, SIGKILL), 0);
    EXPECT_TRUE(pump_until([&] { return ready_asks() > asks; }, kPageMs)) << "the dead setup page was left as it was";
    EXPECT_TRUE(shell->exists("setup"));
    auto sent = events->snapshot();
    EXPECT_EQ(std::count_if(sent.begin(), sent.end(), [](auto& e) { return e.starts_with("main setup:closed"); }), 0);
    // The finished session lets the window go, so nothing of it stands into the next test.
    EXPECT_EQ(call("setup_request", {{"operation", "close"}, {"payload", {{"session", "setup-1-1"}, {"completed", true}}}}),
              (Json{{"ok", true}}));
    EXPECT_FALSE(shell->exists("setup"));
}

TEST_F(X11Window, AltF4ClosesAnOrdinarySetupWindowAndQuitEndsARequiredOne) {
    Json r = call("setup_request", {{"operation", "open"}, {"payload", {{"session", "setup-1-2"}, {"required", false}}}});
    ASSERT_EQ(r, (Json{{"ok", true}}));
    platform::NativeWindow w = *shell->native_id("setup");
    ASSERT_TRUE(pump_until([&] { return mapped(w); }, kPageMs)) << "the setup page never said it was ready to be shown";
    x("xdotool windowactivate --sync " + hex(w));
    x("xdotool key --clearmodifiers alt+F4");
    EXPECT_TRUE(pump_until([&] { return !shell->exists("setup"); })) << "Alt+F4 did not close an ordinary setup window";
    auto sent = events->snapshot();
    EXPECT_NE(std::find(sent.begin(), sent.end(), "main setup:closed {\"session\":\"setup-1-2\"}"), sent.end());

    auto exited = std::make_shared<std::atomic<bool>>(false);
    app->on_exit([exited] { *exited = true; });
    ASSERT_EQ(call("setup_request", {{"operation", "open"}, {"payload", {{"session", "setup-1-3"}, {"required", false}}}})["ok"], true);
    EXPECT_EQ(call("setup_request", {{"operation", "quit"}, {"payload", {{"session", "setup-1-3"}}}}),
              error_reply("SETUP_SESSION_INVALID"));
    pump_for(100);
    EXPECT_FALSE(exited->load()) << "a session that is not required ended the program";
    ASSERT_EQ(call("setup_request", {{"operation", "open"}, {"payload", {{"session", "setup-1-4"}, {"required", true}}}})["ok"], true);
    EXPECT_EQ(call("setup_request", {{"operation", "quit"}, {"payload", {{"session", "setup-1-4"}}}}), (Json{{"ok", true}}));
    EXPECT_TRUE(pump_until([&] { return exited->load(); })) << "quit did not go through the orderly exit";
    // The program would end here; this one goes on, so the window is let go.
    EXPECT_EQ(call("setup_request", {{"operation", "close"}, {"payload", {{"session", "setup-1-4"}, {"completed", true}}}}),
              (Json{{"ok", true}}));
}

TEST_F(X11Window, TheBlockingPageReadsItsWindowIdForTheEmergencyClose) {
    // No content ever reaches the page (no "l4:data"; overlay_ready answers a background
    // only): after 1.5 s it offers the emergency close, which can only name the message by the
    // window's start id.
    app->state<OverlayState>()->data.lock()->l4_payload = Json{{"id", "e7"}, {"backgroundOnly", true}};
    std::atomic<bool> opened{false};
    App* a = app.get();
    std::thread([a, &opened] {
        (void)open_aux_window(*a, "l4", kL4Page);
        opened = true;
    }).detach();
    ASSERT_TRUE(pump_until([&] { return opened.load(); }));
    platform::NativeWindow l4 = *shell->native_id("l4");
    ASSERT_TRUE(pump_until([&] { return mapped(l4); }));
    ASSERT_TRUE(pump_until([&] { return hooks->requested("l4 overlay_ready"); }, kPageMs)) << "the page never loaded";
    pump_for(2000);  // past the page's 1.5 s wait for content
    x("xdotool windowactivate --sync " + hex(l4));
    x("xdotool key --clearmodifiers Tab");
    pump_for(100);
    x("xdotool key --clearmodifiers Return");
    EXPECT_TRUE(pump_until([&] { return !shell->exists("l4"); }, 10000))
        << "the emergency close did not name the shown message";
    auto sent = events->snapshot();
    EXPECT_NE(std::find(sent.begin(), sent.end(), "main l4:closed {\"id\":\"e7\"}"), sent.end());
}

// The key facility on this display, its handler calls carried to the main loop.
std::shared_ptr<platform::GlobalShortcuts> install_key_grabs(App& app) {
    App* a = &app;
    auto keys = platform::make_x11_global_shortcuts([a](std::function<void()> fn) { a->post_main(std::move(fn)); });
    if (keys) app.services().add<platform::GlobalShortcuts>(keys, "GlobalShortcuts");
    return keys;
}

class X11Shortcuts : public X11Window {
protected:
    void SetUp() override {
        X11Window::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        keys = install_key_grabs(*app);
        ASSERT_TRUE(keys);
        start_photoshop();
        auto first = ps().line([&] { pump_for(10); });
        ASSERT_TRUE(first && first->starts_with("window main ")) << "the stand-in did not open its window";
        ps_main = std::stoull(first->substr(12));
        x("xdotool windowactivate --sync " + std::to_string(ps_main));
    }
    void TearDown() override {
        // The grabs end with the facility's connection, when the fixture's program goes.
        keys.reset();
        X11Window::TearDown();
    }
    Child& ps() { return children.front(); }
    std::string ps_says(const std::string& line) {
        ps().send(line);
        return ps().line([&] { pump_for(10); }).value_or("");
    }
    std::size_t count(const std::string& sent) {
        auto all = events->snapshot();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), sent));
    }
    std::shared_ptr<platform::GlobalShortcuts> keys;
    platform::NativeWindow ps_main = 0;
};

TEST_F(X11Shortcuts, AKeyHeldByAnotherProgramIsReportedAsTaken) {
    ASSERT_EQ(ps_says("grab Alt+KeyT"), "grabbed Alt+KeyT");
    StdoutCapture capture;
    Json r = call("set_reference_shortcut", {{"accelerator", "Alt+KeyT"}});
    EXPECT_EQ(r, (Json{{"ok", false}, {"shortcut", "Alt+KeyT"}, {"error", "组合键可能已被其他软件占用"}}));
    std::string out = capture.take();
    EXPECT_NE(out.find("[Shortcut] 注册(参考图) Alt+KeyT 失败: BadAccess"), std::string::npos) << out;
    // Ours is refused to the other program in turn.
    ASSERT_EQ(call("set_provider_shortcut", {{"accelerator", "Alt+KeyP"}})["ok"], true);
    EXPECT_EQ(ps_says("grab Alt+KeyP"), "grab failed Alt+KeyP");
}

TEST_F(X11Shortcuts, PressesReachMainOrTheFocusedTutorialAndAHeldKeyIsOnePress) {
    ASSERT_EQ(call("set_generation_shortcut", {{"accelerator", "CommandOrControl+Alt+KeyG"}})["ok"], true);
    const std::string event = "main shortcut:generation {}";
    x("xdotool key ctrl+alt+g");
    ASSERT_TRUE(pump_until([&] { return count(event) == 1; })) << "the key never reached the program";
    // Held past the keyboard's repeat delay: the server repeats, the panel hears one press.
    x("xdotool keydown ctrl+alt+g");
    ASSERT_TRUE(pump_until([&] { return count(event) == 2; }));
    pump_for(1200);
    x("xdotool keyup g keyup alt keyup ctrl");
    pump_for(200);
    EXPECT_EQ(count(event), 2u) << "a held key fired more than once";
    // With NumLock on the combination still works.
    x("xdotool key Num_Lock");
    x("xdotool key ctrl+alt+g");
    EXPECT_TRUE(pump_until([&] { return count(event) == 3; })) << "NumLock broke the shortcut";
    x("xdotool key Num_Lock");

    app->service<AuxWindows>()->tutorial_focused.store(true);
    x("xdotool key ctrl+alt+g");
    EXPECT_TRUE(pump_until([&] { return count("tutorial tutorial:shortcut {\"which\":\"generation\"}") == 1; }));
    EXPECT_EQ(count(event), 3u);
}

TEST_F(X11Shortcuts, GenerationIsLetGoWhileAnotherProgramIsInFront) {
    ASSERT_EQ(call("set_generation_shortcut", {{"accelerator", "Alt+KeyG"}})["ok"], true);
    ASSERT_EQ(call("set_reference_shortcut", {{"accelerator", "Alt+KeyR"}})["ok"], true);
    app->run_setup_hooks(SetupSlot::ForegroundWatcher);
    children.push_back(Child::start({"display", "-title", "other", "-size", "300x200", "xc:skyblue"}));
    platform::NativeWindow other = 0;
    ASSERT_TRUE(pump_until([&] {
        std::string id = x("xdotool search --onlyvisible --name '^other$'");
        if (id.empty()) return false;
        other = std::stoull(id.substr(0, id.find('\n')));
        return mapped(other);
    }));
    auto g = *platform::parse_accelerator("Alt+KeyG");
    auto r = *platform::parse_accelerator("Alt+KeyR");
    x("xdotool windowactivate --sync " + std::to_string(other));
    ASSERT_TRUE(pump_until([&] { return !keys->is_registered(g); })) << "generation kept its key in another program";
    EXPECT_TRUE(keys->is_registered(r));
    x("xdotool key alt+g");  // types into the other program now
    x("xdotool windowactivate --sync " + std::to_string(ps_main));
    ASSERT_TRUE(pump_until([&] { return keys->is_registered(g); })) << "generation was not taken back";
    x("xdotool key alt+g");
    EXPECT_TRUE(pump_until([&] { return count("main shortcut:generation {}") == 1; }));
    pump_for(100);
    EXPECT_EQ(count("main shortcut:generation {}"), 1u) << "the press in the other program reached the panel";
}

TEST_F(X11Shortcuts, TheExitKeyLeavesFreePlacement) {
    auto before = shell->outer_position("main");
    ASSERT_EQ(call("free_mode_set", {{"enabled", true}})["ok"], true);
    ASSERT_TRUE(pump_until([&] {
        auto s = shell->outer_size("main");
        return s && s->width == 1600;
    })) << "the window did not spread over the screen";
    x("xdotool key ctrl+alt+shift+F12");
    ASSERT_TRUE(pump_until([&] { return count("main free-mode:exit {}") == 1; })) << "the exit key did not leave the mode";
    EXPECT_FALSE(is_free_mode_on(*app->state<FreeModeState>()));
    EXPECT_TRUE(pump_until([&] {
        auto p = shell->outer_position("main");
        return p && p->x == before->x && p->y == before->y;
    }));
}

TEST_F(X11Shortcuts, AnExitKeyHeldElsewhereKeepsFreePlacementOff) {
    ASSERT_EQ(ps_says("grab Control+Alt+Shift+F12"), "grabbed Control+Alt+Shift+F12");
    auto before = shell->outer_size("main");
    Json r = call("free_mode_set", {{"enabled", true}});
    EXPECT_EQ(r["ok"], false);
    EXPECT_NE(r["error"].get<std::string>().find("被占用"), std::string::npos) << r;
    pump_for(100);
    EXPECT_EQ(shell->outer_size("main")->width, before->width);
}

// How many times the keyboard was announced as changed before a synthetic Shift reached the
// root of `display` (no window manager there, so the root has the focus): each such notice makes
// openbox drop and take again every key grab, and a key sent meanwhile missed them. -1 when
// the key never came.
int keyboard_changes_before_a_key(const std::string& display) {
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return -1;
    int opcode = 0, xkb_event = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    if (!XkbQueryExtension(d, &opcode, &xkb_event, &error, &major, &minor)) {
        XCloseDisplay(d);
        return -1;
    }
    const unsigned changes = XkbNewKeyboardNotifyMask | XkbMapNotifyMask;
    XkbSelectEvents(d, XkbUseCoreKbd, changes, changes);
    XSelectInput(d, DefaultRootWindow(d), KeyPressMask);
    XSync(d, False);
    PrivateDisplay::run("env DISPLAY=" + display + " xdotool key Shift_L");
    int seen = 0, result = -1;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (result < 0 && std::chrono::steady_clock::now() < end) {
        if (!XPending(d)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        XEvent e;
        XNextEvent(d, &e);
        if (e.type == xkb_event) ++seen;
        else if (e.type == KeyPress) result = seen;
    }
    XCloseDisplay(d);
    return result;
}

// The first key sent to a fresh server switches its keyboard; a display of these tests has
// made that switch before its window manager starts, so no key of a test comes while the window
// manager takes its grabs again (an Alt+F4 that did was a plain key to the focused window).
TEST(X11Keyboard, AFreshServersFirstKeySwitchesTheKeyboardAndTheTestDisplaysMadeThatSwitchAlready) {
    PrivateDisplay raw;
    ASSERT_TRUE(raw.start(false, false));
    EXPECT_EQ(keyboard_changes_before_a_key(raw.name), 1) << "a fresh server's first synthetic key announced no keyboard change";
    EXPECT_EQ(keyboard_changes_before_a_key(raw.name), 0) << "the second key announced a keyboard change too";
    raw.stop();

    PrivateDisplay primed;
    ASSERT_TRUE(primed.start(false));
    EXPECT_EQ(keyboard_changes_before_a_key(primed.name), 0) << "the first key of a test's display announced a keyboard change";
    primed.stop();
}

// The real zoom and size on a 1280 x 720 screen: this program again, on its own small Xvfb.
TEST(X11SmallScreen, TheScaleFitsTheWindowIntoTheScreen) {
    if (getenv("K4_X11_SCREEN")) GTEST_SKIP() << "already the small screen";
    std::string self = fs::read_symlink("/proc/self/exe");
    std::string cmd = "K4_X11_SCREEN=1280x720 " + self + " --gtest_filter='X11Window.SmallScreenZoomAndSize' 2>&1";
    std::string out;
    int status = -1;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        status = pclose(p);
    }
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out.find("SKIPPED"), std::string::npos) << out;
}

TEST_F(X11Window, SmallScreenZoomAndSize) {
    if (!getenv("K4_X11_SCREEN")) GTEST_SKIP() << "run by X11SmallScreen";
    Json r = call("ui_scale_set", {{"scale", 1.25}});
    ASSERT_EQ(r["ok"], true) << r;
    EXPECT_DOUBLE_EQ(r["fitMax"].get<double>(), 0.7);
    EXPECT_TRUE(pump_until([&] { return shell->zoom_level("main") == 1.25; })) << "the web view's zoom was not set";
    auto mon = shell->current_monitor("main");
    ASSERT_TRUE(mon);
    EXPECT_TRUE(pump_until([&] {
        auto s = shell->outer_size("main");
        auto p = shell->outer_position("main");
        return s && p && s->width <= mon->work_width && s->height <= mon->work_height && s->width >= mon->work_width - 2 &&
               p->x >= mon->work_x && p->y >= mon->work_y && p->x + s->width <= mon->work_x + mon->work_width + 1;
    })) << "main is not pulled into its 1280 x 720 work area";
}

}  // namespace
}  // namespace k4
