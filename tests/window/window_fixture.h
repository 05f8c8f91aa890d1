/*
 * Builds an App whose event loop, window shell, shortcuts and desktop are fakes, and gives tests
 * helpers to send a command and look at its effects. call() hands a request to the dispatcher and
 * gets the reply through a CaptureSink, while sent(), count_ops() and where() read what the shell
 * holds afterwards. In the other direction, the shell's events and close requests enter the App
 * through two hooks. The constructor adds states and services, then commands and behaviour, then
 * the hooks, and creates the main window last.
 */
#pragma once
// An App with the window behaviour installed over the recording window shell and a scripted
// desktop; commands go through the real dispatcher.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "browser/browser_host.h"
#include "cache/overlay_ready.h"
#include "cache/overlay_state.h"
#include "core/app.h"
#include "k4_test_support.h"
#include "platform/fake/fake_desktop_windows.h"
#include "platform/fake/fake_event_loop.h"
#include "platform/fake/fake_global_shortcuts.h"
#include "platform/fake/fake_window_shell.h"
#include "services/perf_log.h"
#include "setup/setup_window.h"
#include "shell/aux_windows.h"
#include "shell/dispatcher.h"
#include "shell/topmost.h"
#include "shell/window_behaviour.h"
#include "shell/window_events.h"
#include "shell/window_states.h"

namespace k4::test {

class WindowFixture : public ::testing::Test {
protected:
    WindowFixture() {
        auto l = std::make_unique<platform::FakeEventLoop>();
        // Kept before the move empties `l`. The App owns the loop from then on, so this pointer is
        // good only while `app` lives.
        loop = l.get();
        app = std::make_unique<App>(AppIdentity{}, std::move(l));
        auto& s = app->states();
        s.add(std::make_shared<OverlayState>(), "OverlayState");
        s.add(std::make_shared<SetupState>(), "SetupState");
        s.add(std::make_shared<DragState>(), "DragState");
        s.add(std::make_shared<IgnoreState>(), "IgnoreState");
        s.add(std::make_shared<FreeModeState>(), "FreeModeState");
        s.add(std::make_shared<BrowserHost>(), "BrowserHost");
        shell = std::make_shared<platform::FakeWindowShell>();
        // The same fake serves both interfaces, so page events and window operations can be read
        // from one object.
        app->services().add<platform::PageEvents>(shell, "PageEvents");
        app->services().add<platform::WindowShell>(shell, "WindowShell");
        keys = std::make_shared<platform::FakeGlobalShortcuts>();
        app->services().add<platform::GlobalShortcuts>(keys, "GlobalShortcuts");
        desktop = std::make_shared<platform::FakeDesktopScript>();
        app->services().add(std::make_shared<platform::DesktopWindowsFactory>(platform::fake_desktop_factory(desktop)),
                            "DesktopWindows");
        register_window_behaviour_commands(app->commands());
        register_overlay_commands(app->commands());
        install_window_behaviour(*app);
        shell->on_event = [this](const std::string& label, platform::WindowEvent e) { on_window_event(*app, label, e); };
        shell->on_close_request = [this](const std::string& label) { return on_close_requested(*app, label); };
        platform::WindowOptions o;
        o.label = "main";
        // Comes after the hooks, so whatever the shell reports about main can already reach the
        // App.
        shell->create_window(o);
    }
    // Runs before the members are destroyed, so the behaviour is stopped while the App is still
    // whole.
    ~WindowFixture() override { stop_window_behaviour(*app); }

    Json call(const std::string& command, Json args = Json::object(), const std::string& label = "main") {
        std::shared_ptr<CaptureSink> sink;
        // Any label other than main gets the l4 page's address, whatever window it names.
        std::string page = label == "main" ? "lumivander://localhost/ui.html" : "lumivander://localhost/frame/l4-window.html";
        dispatch_request(*app, make_request(command, std::move(args), label, page, &sink));
        Outcome o = sink->wait();
        // Runs what the command posted to the loop, so a test sees those effects as soon as call()
        // returns.
        loop->drain();
        // The wrapper keeps a rejected request apart from a command that answered with `ok` false.
        return o.kind == Outcome::Kind::Reject ? Json{{"rejected", parse_json(o.body)}} : parse_json(o.body);
    }

    std::vector<platform::FakeWindowShell::Sent> sent(const std::string& event) {
        std::vector<platform::FakeWindowShell::Sent> out;
        // Only the event name is matched; the label is left for the test to check.
        for (auto& s : shell->sent_snapshot())
            if (s.event == event) out.push_back(s);
        return out;
    }

    // Main's outer position (physical).
    std::pair<double, double> where() {
        auto p = shell->outer_position("main");
        // No position gives -1e9 twice, which fails a comparison instead of reading an empty
        // optional.
        return p ? std::pair{p->x, p->y} : std::pair{-1e9, -1e9};
    }
    // A second app window, for caller checks.
    void second_window(const std::string& label = "l4") {
        platform::WindowOptions o;
        o.label = label;
        shell->create_window(o);
    }

    std::size_t count_ops(const std::string& op) {
        std::size_t n = 0;
        // Matches the whole text: "create viewer" does not count "create viewer2".
        for (auto& o : shell->ops_snapshot()) n += o == op;
        return n;
    }

    // Every performance-log record written so far.
    std::vector<Json> perf_records() {
        std::vector<Json> out;
        std::error_code ec;
        // With `ec`, a log directory that does not exist gives an empty loop, not an exception.
        // Files come in no fixed order, so records are in order only within one file.
        for (auto& e : std::filesystem::directory_iterator(perf_log_dir(), ec)) {
            std::ifstream in(e.path());
            for (std::string line; std::getline(in, line);)
                if (!line.empty()) out.push_back(parse_json(line));
        }
        return out;
    }

    // Polls without draining the loop; a condition that waits for posted work has to drain it
    // itself. `done` is asked before the deadline is looked at, so even 0 ms gives it one try.
    static bool eventually(const std::function<bool()>& done, int ms = 5000) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    // Declared first, so it is built before the App and destroyed after it.
    TempHome home;
    platform::FakeEventLoop* loop = nullptr;
    std::unique_ptr<App> app;
    std::shared_ptr<platform::FakeWindowShell> shell;
    std::shared_ptr<platform::FakeDesktopScript> desktop;
    std::shared_ptr<platform::FakeGlobalShortcuts> keys;
};

// Standard output of a block, one entry per line.
inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        auto end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(at, end - at));
        // Steps over the newline. "a\n\nb" gives "a", "" and "b", while "a\n" gives just "a", with
        // no empty entry at the end.
        at = end + 1;
    }
    return out;
}

}  // namespace k4::test
