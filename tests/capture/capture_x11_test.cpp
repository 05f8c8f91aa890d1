// Screen capture on a real X server: a private Xvfb of 3840 × 1080 split into two RandR
// monitors, openbox and xcompmgr, real GTK overlays with the real snip page, ImageMagick's
// display showing a fixture on the right monitor, xdotool for the user's hand.
#include <gtest/gtest.h>
#include <png.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <regex>
#include <thread>

#include <glib.h>

#include "app/app_builder.h"
#include "capture/snip.h"
#include "capture_fixture.h"
#include "core/threads.h"
#include "k4_test_support.h"
#include "platform/desktop_windows.h"
#include "platform/event_loop.h"
#include "platform/screen_capture.h"
#include "platform/window_shell.h"
#include "shell/assets.h"
#include "shell/dispatcher.h"
#include "shell/window_host.h"
#include "capture/capture_glass.h"
#include "capture/sidescreen.h"
#include "photoshop_process_lock.h"
#include "piped_child.h"

// Last: Xlib's macros would clash with the names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

extern char** environ;

namespace k4 {
namespace {

namespace fs = std::filesystem;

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
std::string run(const std::string& cmd) {
    std::string out;
    if (FILE* p = popen((cmd + " 2>/dev/null").c_str(), "r")) {
        char buf[4096];
        while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        pclose(p);
    }
    return out;
}

// One pixel of the screen as it shows (the compositor draws on the root window), as r+g+b, or
// -1. One pixel read, not the whole root: a grab of the 3840 × 1080 root per look (ImageMagick's
// import) took most of two cores while the overlays waited for their first paint.
std::optional<std::array<int, 3>> root_pixel(int x, int y) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return std::nullopt;
    std::optional<std::array<int, 3>> rgb;
    if (XImage* img = XGetImage(d, DefaultRootWindow(d), x, y, 1, 1, AllPlanes, ZPixmap)) {
        unsigned long p = XGetPixel(img, 0, 0);
        auto channel = [&](unsigned long mask) {
            if (!mask) return 0;
            int shift = 0;
            while (!(mask & 1)) { mask >>= 1; ++shift; }
            return int(((p >> shift) & mask) * 255 / mask);
        };
        rgb = std::array<int, 3>{channel(img->red_mask), channel(img->green_mask), channel(img->blue_mask)};
        XDestroyImage(img);
    }
    XCloseDisplay(d);
    return rgb;
}
int root_pixel_sum(int x, int y) {
    auto p = root_pixel(x, y);
    return p ? (*p)[0] + (*p)[1] + (*p)[2] : -1;
}

// Gives the output `output` an EDID property, as a monitor plugged into it would.
bool set_edid(const char* output) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return false;
    bool done = false;
    XRRScreenResources* res = XRRGetScreenResources(d, DefaultRootWindow(d));
    for (int i = 0; res && i < res->noutput && !done; ++i) {
        XRROutputInfo* info = XRRGetOutputInfo(d, res, res->outputs[i]);
        if (info && std::string(info->name, std::size_t(info->nameLen)) == output) {
            auto e = test::edid_fixture();
            Atom edid = XInternAtom(d, "EDID", False);
            XRRChangeOutputProperty(d, res->outputs[i], edid, XA_INTEGER, 8, PropModeReplace, e.data(), int(e.size()));
            XSync(d, False);
            done = true;
        }
        if (info) XRRFreeOutputInfo(info);
    }
    if (res) XRRFreeScreenResources(res);
    XCloseDisplay(d);
    return done;
}

// The display every case shares: its screen, monitors, window manager and compositor.
struct Desk {
    std::string name;
    pid_t server = -1, wm = -1, compositor = -1;
    std::string error;

    void start() {
        int fds[2];
        if (pipe(fds) != 0) return;
        server = spawn_quiet({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "3840x1080x24", "-nolisten", "tcp", "-noreset"});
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
        // After the window manager, whose connection keeps the server from resetting (and
        // dropping the monitors) when xrandr disconnects. The left monitor takes the output
        // "screen"; RandR would otherwise list it as a third.
        std::string set = run("xrandr --setmonitor LEFT 1920/508x1080/286+0+0 screen && "
                              "xrandr --setmonitor RIGHT 1920/508x1080/286+1920+0 none");
        if (run("xrandr --listactivemonitors").find("Monitors: 2") == std::string::npos) error = "RandR: " + set;
        if (!set_edid("screen")) error = "no output \"screen\" to give an EDID";
        compositor = spawn_quiet({"xcompmgr"});
    }
    ~Desk() {
        stop(compositor);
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
        stop(desk().compositor);
        stop(desk().wm);
        stop(desk().server);
    }
};
[[maybe_unused]] auto* const desk_end = ::testing::AddGlobalTestEnvironment(new DeskEnd);

// Holds a process still (SIGSTOP) while it lives and lets it go on afterwards.
class Frozen {
public:
    explicit Frozen(pid_t pid) : pid_(pid) {
        if (pid_ > 0) kill(pid_, SIGSTOP);
    }
    ~Frozen() {
        if (pid_ > 0) kill(pid_, SIGCONT);
    }
    Frozen(const Frozen&) = delete;
    Frozen& operator=(const Frozen&) = delete;
    // Stopped by now: /proc says so.
    bool stopped() const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), {});
        auto close = stat.rfind(')');
        return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'T';
    }

private:
    pid_t pid_;
};

class RecordingEvents final : public platform::PageEvents {
public:
    explicit RecordingEvents(std::shared_ptr<platform::PageEvents> next) : next_(std::move(next)) {}
    void emit(const std::string& label, const std::string& event, const std::string& payload) override {
        {
            std::lock_guard l(m);
            if (label == "main" && event == "snip:done") done.push_back(parse_json(payload));
        }
        next_->emit(label, event, payload);
    }
    std::vector<Json> snapshot() {
        std::lock_guard l(m);
        return done;
    }
    std::mutex m;
    std::vector<Json> done;

private:
    std::shared_ptr<platform::PageEvents> next_;
};

class CaptureX11 : public ::testing::Test {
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
        app->services().add<platform::ScreenCapture>(platform::open_screen_capture(), "ScreenCapture");
        app->services().add(std::make_shared<platform::DesktopWindowsFactory>([] { return platform::open_desktop_windows(); }),
                            "DesktopWindows");
        platform::WindowOptions o;
        o.label = "main";
        o.url = "about:blank";
        o.width = 400;
        o.height = 300;
        ASSERT_TRUE(shell->create_window(o));
        ASSERT_TRUE(pump_until([&] { return shell->is_visible("main").value_or(false); }));
    }
    void TearDown() override {
        if (!app) return;
        for (auto& l : shell->labels()) shell->close(l);
        pump_until([&] { return shell->labels().empty(); }, 3000);
        stop(fixture);
    }

    bool pump_until(const std::function<bool()>& done, int ms = 10000) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
    Json call(const std::string& command, Json args = Json::object()) {
        std::shared_ptr<test::CaptureSink> sink;
        dispatch_request(*app, test::make_request(command, std::move(args), "main", std::string("lumivander://localhost/ui.html"), &sink));
        EXPECT_TRUE(pump_until([&] { return sink->count() > 0; }, 15000)) << command << " never answered";
        return parse_json(sink->wait(std::chrono::milliseconds(1)).body);
    }
    // The pointer's hand: xdotool while the main loop keeps turning.
    void hand(const std::string& args) {
        auto f = std::async(std::launch::async, [args] { return run("xdotool " + args); });
        pump_until([&] { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    }
    // The fixture shown by ImageMagick; its picture's top-left corner on the screen.
    std::pair<int, int> show_fixture(const fs::path& png, const std::string& at = "+2300+200") {
        fixture = spawn_quiet({"display", "-title", "k4-snip-fixture", "-geometry", at, png.string()});
        std::string id;
        pump_until([&] {
            id = run("xdotool search --onlyvisible --name k4-snip-fixture");
            return std::regex_search(id, std::regex("^\\d+"));
        });
        id = id.substr(0, id.find('\n'));
        if (id.empty()) return {0, 0};
        std::smatch m;
        std::string info = run("xwininfo -id " + id);
        int ax = 0, ay = 0;
        if (std::regex_search(info, m, std::regex("Absolute upper-left X:\\s+(-?\\d+)"))) ax = std::stoi(m[1]);
        if (std::regex_search(info, m, std::regex("Absolute upper-left Y:\\s+(-?\\d+)"))) ay = std::stoi(m[1]);
        return {ax, ay};
    }
    // The overlay's page has painted its dimming over the fixture: input from now on reaches a
    // page whose script runs (on a loaded machine the window maps well before that).
    bool dimmed_over(int sx, int sy, const test::DecodedPng& picture, int px, int py) {
        int seen = root_pixel_sum(sx, sy);
        if (seen < 0) return false;
        int was = 0;
        for (int k = 0; k < 3; ++k) was += static_cast<unsigned char>(picture.rgb[std::size_t((py * int(picture.width) + px) * 3 + k)]);
        return seen * 10 < was * 8;
    }
    // The finished box shows its toolbar below it, 「确认」 (the blue one) at its right end: a
    // pixel of it, where the dimmed fixture can never be that blue. The user presses a key once
    // the box is finished on the screen; the web view may hand a key to the page before the
    // mouse events that came first, and an Escape that overtook the release cancelled the
    // session instead of clearing the box.
    bool box_finished(int right, int bottom) {
        auto p = root_pixel(right - 6, bottom + 28);
        return p && (*p)[2] >= 200 && (*p)[0] <= 90;
    }
    // The picture shows on the screen where it was put: its window has been drawn.
    bool shows_picture(int fx, int fy, const test::DecodedPng& picture) {
        const int w = int(picture.width), h = int(picture.height);
        for (auto [x, y] : {std::pair{0, 0}, {w - 1, 0}, {0, h - 1}, {w - 1, h - 1}, {w / 2, h / 2}, {w / 3, h / 4}}) {
            auto p = root_pixel(fx + x, fy + y);
            if (!p) return false;
            for (int k = 0; k < 3; ++k)
                if ((*p)[k] != static_cast<unsigned char>(picture.rgb[std::size_t((y * w + x) * 3 + k)])) return false;
        }
        return true;
    }
    bool overlays_ready() {
        for (const char* l : {"snip-0", "snip-1"}) {
            auto id = shell->native_id(l);
            if (!id || run("xwininfo -id " + std::to_string(*id)).find("IsViewable") == std::string::npos) return false;
        }
        return true;
    }

    test::TempHome home;
    std::unique_ptr<App> app;
    std::shared_ptr<WindowHost> hooks;
    std::shared_ptr<platform::WindowShell> shell;
    std::shared_ptr<RecordingEvents> events;
    pid_t fixture = -1;
};

TEST_F(CaptureX11, MonitorsComeFromRandRAndPhotoshopMarksItsOwn) {
    Json reply = call("sidescreen_monitors");
    ASSERT_EQ(reply["monitors"].size(), 2u) << reply.dump();
    const Json& left = reply["monitors"][0];
    const Json& right = reply["monitors"][1];
    EXPECT_EQ(left["name"], "LEFT");
    EXPECT_EQ(right["name"], "RIGHT");
    EXPECT_EQ(right["x"], 1920);
    EXPECT_EQ(right["width"], 1920);
    EXPECT_EQ(right["height"], 1080);
    // The left monitor holds the output "screen" and with it that output's EDID.
    EXPECT_EQ(left["hw"], "LMV1234");
    EXPECT_EQ(left["friendly"], "K4 TEST");
    EXPECT_EQ(right["hw"], "");
    EXPECT_EQ(left["current"], true);

    // The Photoshop stand-in runs as "Photoshop.exe", so its process names it as the real one.
    test::PhotoshopProcessLock photoshop_lock;
    fs::path dir = home.path() / "Adobe Photoshop 2025";
    fs::create_directories(dir);
    fs::copy_file(K4_PHOTOSHOP_STANDIN, dir / "Photoshop.exe");
    test::PipedChild ps({(dir / "Photoshop.exe").string()});
    std::string first = ps.line();
    ASSERT_TRUE(first.starts_with("window main ")) << first;
    std::string id = first.substr(12);
    auto marks = [&] {
        Json r = call("sidescreen_monitors");
        std::vector<bool> out;
        for (auto& m : r["monitors"]) out.push_back(m["photoshop"].get<bool>());
        return out;
    };
    hand("windowmove --sync " + id + " 2300 200");
    EXPECT_TRUE(pump_until([&] { return marks() == std::vector<bool>{false, true}; })) << "never marked RIGHT";
    hand("windowminimize --sync " + id);
    EXPECT_TRUE(pump_until([&] { return marks() == std::vector<bool>{false, false}; })) << "a minimised Photoshop still marks";
    hand("windowactivate --sync " + id);
    hand("windowsize --sync " + id + " 180 180");
    EXPECT_TRUE(pump_until([&] { return marks() == std::vector<bool>{false, false}; })) << "a small Photoshop window still marks";
    ps.close_input();
    ps.wait_exit();
}

TEST_F(CaptureX11, ABoxDrawnOnTheRightMonitorArrivesAsThatRegion) {
    fs::path png = home.path() / "fixture.png";
    run("convert -seed 7 -size 320x240 -depth 8 plasma:fractal PNG24:" + png.string());
    ASSERT_TRUE(fs::exists(png));
    std::string bytes;
    {
        std::ifstream in(png, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    auto picture = test::decode_png(bytes);
    ASSERT_EQ(picture.width, 320u);
    auto [fx, fy] = show_fixture(png);
    ASSERT_GE(fx, 1920);
    // Mapped is not drawn: the snip starts over the fixture as the user saw it.
    ASSERT_TRUE(pump_until([&] { return shows_picture(fx, fy, picture); })) << "the fixture never showed its picture";
    // A bright pixel of the fixture, away from where the box is drawn, shows the dimming best.
    int probe_x = 250, probe_y = 200, best = -1;
    for (int y = 180; y < 230; y += 5)
        for (int x = 200; x < 310; x += 5) {
            int v = 0;
            for (int k = 0; k < 3; ++k) v += static_cast<unsigned char>(picture.rgb[std::size_t((y * 320 + x) * 3 + k)]);
            if (v > best) { best = v; probe_x = x; probe_y = y; }
        }

    // Where the toolbar's blue is looked for, the fixture itself is no such blue.
    for (auto [px, py] : {std::pair{134, 128}, {94, 128}}) {
        const auto* c = &picture.rgb[std::size_t((py * 320 + px) * 3)];
        ASSERT_FALSE(static_cast<unsigned char>(c[2]) >= 200 && static_cast<unsigned char>(c[0]) <= 90) << px << "," << py;
    }
    hand("mousemove " + std::to_string(fx + 5) + " " + std::to_string(fy + 5));
    EXPECT_EQ(call("snip_start"), (Json{{"ok", true}, {"monitors", 2}}));
    EXPECT_EQ(shell->is_visible("main"), false);
    ASSERT_TRUE(pump_until([&] { return overlays_ready(); }));
    for (auto [label, x] : {std::pair{"snip-0", 0}, {"snip-1", 1920}}) {
        auto pos = shell->outer_position(label);
        auto size = shell->outer_size(label);
        ASSERT_TRUE(pos && size) << label;
        EXPECT_EQ(pos->x, x) << label;
        EXPECT_EQ(size->width, 1920) << label;
        EXPECT_EQ(size->height, 1080) << label;
    }
    // The page's script and the focus settle before the hand moves.
    auto id = shell->native_id("snip-1");
    ASSERT_TRUE(pump_until([&] { return run("xdotool getactivewindow").find(std::to_string(*id)) != std::string::npos; }))
        << "the overlay under the cursor never got the focus";
    ASSERT_TRUE(pump_until([&] { return dimmed_over(fx + probe_x, fy + probe_y, picture, probe_x, probe_y); }, 20000))
        << "the overlay never dimmed the screen";
    pump_until([] { return false; }, 500);

    const int bx = 20, by = 30, bw = 120, bh = 70;
    hand("mousemove " + std::to_string(fx + bx) + " " + std::to_string(fy + by) + " mousedown 1 mousemove " +
         std::to_string(fx + bx + 40) + " " + std::to_string(fy + by + 20) + " mousemove " + std::to_string(fx + bx + bw) + " " +
         std::to_string(fy + by + bh) + " mouseup 1");
    ASSERT_TRUE(pump_until([&] { return box_finished(fx + bx + bw, fy + by + bh); }, 20000)) << "the box never showed its toolbar";
    {
        // The compositor has not yet painted the screen without the overlays when the picture is
        // taken, as on a loaded machine: the screen still shows the dimmed overlay and its box.
        Frozen compositor(desk().compositor);
        ASSERT_TRUE(pump_until([&] { return compositor.stopped(); })) << "the compositor did not stop";
        hand("key Return");
        ASSERT_TRUE(pump_until([&] { return !events->snapshot().empty(); }, 15000)) << "no snip:done";
    }
    Json done = events->snapshot().front();
    ASSERT_EQ(done["ok"], true) << done.dump();
    EXPECT_EQ(done["mime"], "image/png");
    ASSERT_EQ(done["width"], bw);
    ASSERT_EQ(done["height"], bh);
    auto got = test::decode_png(test::decode_base64(done["imageBase64"].get<std::string>()));
    ASSERT_EQ(got.width, unsigned(bw));
    EXPECT_TRUE(got.rgb_without_alpha);
    // Exactly the fixture's pixels: no dimming, no overlay, no offset.
    int wrong = 0;
    for (int r = 0; r < bh; ++r)
        for (int c = 0; c < bw; ++c)
            for (int k = 0; k < 3; ++k)
                wrong += got.rgb[std::size_t((r * bw + c) * 3 + k)] != picture.rgb[std::size_t(((by + r) * 320 + bx + c) * 3 + k)];
    EXPECT_EQ(wrong, 0) << "channel values of the snip differ from the fixture's (the overlay's dimming in the picture?)";
    EXPECT_TRUE(pump_until([&] { return shell->is_visible("main").value_or(false); }));
    EXPECT_TRUE(pump_until([&] { return !shell->exists("snip-0") && !shell->exists("snip-1"); }));

    // The next session: a box, then Escape twice.
    events->done.clear();
    // It starts over the fixture as the user sees it again: the compositor has painted the
    // screen without the first overlays. A loaded compositor still showed their dimming when the
    // new overlays were up; the wait below took those pixels for the new page's paint, and the
    // drag reached a page not listening yet.
    ASSERT_TRUE(pump_until([&] { return shows_picture(fx, fy, picture); })) << "the first overlays stayed on the screen";
    EXPECT_EQ(call("snip_start"), (Json{{"ok", true}, {"monitors", 2}}));
    ASSERT_TRUE(pump_until([&] { return overlays_ready(); }));
    ASSERT_TRUE(pump_until([&] { return run("xdotool getactivewindow").find(std::to_string(*shell->native_id("snip-1"))) != std::string::npos; }));
    ASSERT_TRUE(pump_until([&] { return dimmed_over(fx + probe_x, fy + probe_y, picture, probe_x, probe_y); }, 20000))
        << "the second overlay never dimmed the screen";
    pump_until([] { return false; }, 500);
    hand("mousemove " + std::to_string(fx + 10) + " " + std::to_string(fy + 10) + " mousedown 1 mousemove " +
         std::to_string(fx + 100) + " " + std::to_string(fy + 100) + " mouseup 1");
    ASSERT_TRUE(pump_until([&] { return box_finished(fx + 100, fy + 100); }, 20000)) << "the second box never showed its toolbar";
    hand("key Escape");
    // The first Escape clears the box: its toolbar goes and nothing is sent. A cancel would
    // have sent its event before the overlays left the screen.
    ASSERT_TRUE(pump_until([&] { return !box_finished(fx + 100, fy + 100); }, 20000)) << "Escape left the box";
    EXPECT_TRUE(events->snapshot().empty()) << "the first Escape ended the session instead of clearing the box";
    EXPECT_TRUE(shell->exists("snip-1")) << "the first Escape closed the overlays";
    hand("key Escape");
    ASSERT_TRUE(pump_until([&] { return !events->snapshot().empty(); }, 15000));
    EXPECT_EQ(events->snapshot().front(), (Json{{"cancelled", true}}));
    EXPECT_TRUE(pump_until([&] { return !shell->exists("snip-0") && !shell->exists("snip-1"); }));
}

// A wallpaper set on the root window as wallpaper setters do (_XROOTPMAP_ID), for as long as it
// lives; its pixel (x, y) of the tile is `colour(x, y)`.
class Wallpaper {
public:
    static std::array<std::uint8_t, 3> colour(int x, int y) {
        return {std::uint8_t(x * 7 + y), std::uint8_t(y * 5 + 40), std::uint8_t((x ^ y) * 3)};
    }
    Wallpaper(int width, int height) : d_(XOpenDisplay(nullptr)) {
        if (!d_) return;
        Window root = DefaultRootWindow(d_);
        pixmap_ = XCreatePixmap(d_, root, unsigned(width), unsigned(height), 24);
        auto* data = static_cast<char*>(std::malloc(std::size_t(width) * height * 4));
        XImage* img = XCreateImage(d_, DefaultVisual(d_, DefaultScreen(d_)), 24, ZPixmap, 0, data, unsigned(width), unsigned(height), 32, 0);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                auto c = colour(x, y);
                XPutPixel(img, x, y, (unsigned long)c[0] << 16 | (unsigned long)c[1] << 8 | c[2]);
            }
        GC gc = XCreateGC(d_, pixmap_, 0, nullptr);
        XPutImage(d_, pixmap_, gc, img, 0, 0, 0, 0, unsigned(width), unsigned(height));
        XFreeGC(d_, gc);
        XDestroyImage(img);
        Atom prop = XInternAtom(d_, "_XROOTPMAP_ID", False);
        XChangeProperty(d_, root, prop, XA_PIXMAP, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&pixmap_), 1);
        XSync(d_, False);
    }
    ~Wallpaper() {
        if (!d_) return;
        XDeleteProperty(d_, DefaultRootWindow(d_), XInternAtom(d_, "_XROOTPMAP_ID", False));
        XFreePixmap(d_, pixmap_);
        XCloseDisplay(d_);
    }
    Wallpaper(const Wallpaper&) = delete;
    Wallpaper& operator=(const Wallpaper&) = delete;

private:
    Display* d_;
    Pixmap pixmap_ = 0;
};

// Where no window lies, the compositor shows the wallpaper. A read that leaves windows out
// (the snip leaves its overlays out) composes the screen itself and must show it there too,
// tiled as the compositor tiles it: a large tile read in parts, a small one repeated.
TEST_F(CaptureX11, AReadLeavingWindowsOutShowsTheWallpaperWhereNoWindowLies) {
    auto screen = platform::open_screen_capture();
    ASSERT_TRUE(screen);
    auto main_id = shell->native_id("main");
    ASSERT_TRUE(main_id);
    // On the right monitor, away from every window, across tile edges of both sizes.
    const int x = 2540, y = 900, w = 160, h = 120;
    for (auto [tw, th] : {std::pair{640, 480}, {7, 5}}) {
        SCOPED_TRACE(std::to_string(tw) + "x" + std::to_string(th));
        Wallpaper paper(tw, th);
        std::string want;
        for (int r = 0; r < h; ++r)
            for (int c = 0; c < w; ++c) {
                auto px = Wallpaper::colour((x + c) % tw, (y + r) % th);
                want += {char(px[2]), char(px[1]), char(px[0]), '\0'};
            }
        // The compositor has painted the new wallpaper: the read of the screen as it shows.
        EXPECT_TRUE(pump_until([&] {
            auto img = screen->read(x, y, unsigned(w), unsigned(h));
            return img && img->bgra == want;
        })) << "the compositor never showed the wallpaper as tiled here";
        screen->set_excluded(*main_id, true);
        auto composed = screen->read(x, y, unsigned(w), unsigned(h));
        screen->set_excluded(*main_id, false);
        ASSERT_TRUE(composed);
        int wrong = 0;
        for (std::size_t i = 0; i < want.size(); ++i) wrong += composed->bgra[i] != want[i];
        EXPECT_EQ(wrong, 0) << "a snip of the bare desktop would not show its wallpaper";
    }
}

// A glass grab's picture without its header, RGB only.
std::string glass_rgb(const std::string& bytes) {
    std::string out;
    for (std::size_t i = 32; i + 3 < bytes.size(); i += 4) out.append(bytes, i, 3);
    return out;
}

TEST_F(CaptureX11, TheGlassSeesBehindTheMainWindowWhileItIsLeftOut) {
    fs::path png = home.path() / "pattern.png";
    run("convert -seed 11 -size 640x480 -depth 8 plasma:fractal PNG24:" + png.string());
    std::string file;
    {
        std::ifstream in(png, std::ios::binary);
        file.assign(std::istreambuf_iterator<char>(in), {});
    }
    auto pattern = test::decode_png(file);
    ASSERT_EQ(pattern.width, 640u);
    auto [fx, fy] = show_fixture(png, "+200+150");
    ASSERT_GT(fx, 0);
    // Main over the middle of the pattern, above it.
    shell->set_outer_position("main", fx + 100, fy + 100);
    shell->set_always_on_top("main", true);
    shell->focus("main");
    ASSERT_TRUE(pump_until([&] {
        auto p = shell->inner_position("main");
        return p && p->x > fx + 60 && p->y > fy + 60;
    }));
    pump_until([] { return false; }, 800);
    auto client = *shell->inner_position("main");
    auto size = *shell->inner_size("main");
    const int cx = int(client.x), cy = int(client.y);
    ASSERT_LT(cx + 200 - fx, 640);
    ASSERT_LT(cy + 100 - fy, 480);

    auto grab = [&](const char* mode) {
        std::shared_ptr<test::CaptureSink> sink;
        Json a{{"mode", mode}, {"region", {0, 0, 200, 100}}, {"view", {size.width, size.height}}, {"scale", 1}, {"hideMs", 0}, {"flushes", 1}};
        dispatch_request(*app, test::make_request("capture_glass_grab", a, "main", std::string("lumivander://localhost/ui.html"), &sink));
        EXPECT_TRUE(pump_until([&] { return sink->count() > 0; }, 15000));
        Outcome o = sink->wait(std::chrono::milliseconds(1));
        EXPECT_EQ(o.kind, Outcome::Kind::Bytes) << o.body;
        return glass_rgb(o.body);
    };
    std::string behind;
    for (int r = 0; r < 100; ++r) behind.append(pattern.rgb, std::size_t(((cy - fy + r) * 640 + (cx - fx)) * 3), 200 * 3);

    EXPECT_NE(grab("screen"), behind) << "main is not on the screen at all";
    EXPECT_EQ(call("capture_glass_set_hidden", {{"on", true}}), (Json{{"ok", true}, {"hidden", true}}));
    EXPECT_EQ(grab("screen"), behind) << "the grab did not see through main";

    // The probe on main's client area never finds its square while main is left out.
    Json rec = call("capture_glass_rec", {{"on", true}, {"x", 10}, {"y", 10}, {"view", {size.width, size.height}}, {"reset", true}});
    EXPECT_EQ(rec["on"], true);
    auto g = app->service<GlassState>();
    EXPECT_TRUE(pump_until([&] { return g->rec.missing.load() >= 3; }));
    call("capture_glass_rec", {{"on", false}, {"x", 0}, {"y", 0}, {"view", {0, 0}}, {"reset", false}});
    EXPECT_TRUE(pump_until([&] { return g->rec.samplers.load() == 0; })) << "the probe kept sampling after it was turned off";

    // A snap grab sees through main, and leaves main in the picture afterwards.
    EXPECT_EQ(grab("snap"), behind);
    EXPECT_NE(grab("screen"), behind) << "main stayed left out after the snap";
}

}  // namespace
}  // namespace k4
