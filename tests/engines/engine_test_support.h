#pragma once
// The local engines under test: a temporary HOME and resource folder holding the real engine
// scripts (and the engine double in place of the engine servers), the real commands on an App
// with the recording window shell and scripted dialogs, an engine clock a test can make
// virtual, and helpers for the fixed ports and child processes.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/app.h"
#include "engines/engine_environment.h"
#include "engines/engine_models.h"
#include "engines/engine_runtime.h"
#include "k4_test_support.h"
#include "platform/fake/fake_dialogs.h"
#include "platform/fake/fake_event_loop.h"
#include "platform/fake/fake_window_shell.h"
#include "shell/dispatcher.h"

namespace k4::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Virtual time: only sleeps move it, each by its whole length, at a tenth of the real cost so
// the children the waits watch still get some real time. Until `go_virtual` (when constructed
// real) it is the real clock, so a start can become ready before a long wait is tested.
class VirtualClock final : public engines::EngineClock {
public:
    explicit VirtualClock(bool start_virtual = true) {
        if (start_virtual) go_virtual();
    }
    void go_virtual() {
        std::lock_guard l(m_);
        if (!virtual_) frozen_ = engines::Clock::now();
        virtual_ = true;
    }
    engines::Clock::time_point now() override {
        std::lock_guard l(m_);
        return virtual_ ? frozen_ : engines::Clock::now();
    }
    void sleep(std::chrono::milliseconds d) override {
        bool v;
        {
            std::lock_guard l(m_);
            v = virtual_;
            if (v) frozen_ += d;
        }
        std::this_thread::sleep_for(v ? d / 10 : d);
    }

private:
    std::mutex m_;
    bool virtual_ = false;
    engines::Clock::time_point frozen_;
};

inline std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_file(const fs::path& p, const std::string& text, bool executable = false) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    if (executable) fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

inline bool pid_alive(std::uint32_t pid) {
    if (pid == 0) return false;
    // A zombie child of this test process is as good as gone, once it is a zombie whole: a killed
    // process with threads shows its first thread as a zombie while the others still end, and
    // until they have, it cannot be reaped and still counts as running (the engine double's
    // server threads, under load).
    std::string proc = "/proc/" + std::to_string(pid);
    std::string stat = read_all(proc + "/stat");
    if (stat.empty()) return false;
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z') return true;
    std::error_code ec;
    auto threads = std::distance(fs::directory_iterator(proc + "/task", ec), fs::directory_iterator());
    return !ec && threads > 1;
}

inline bool wait_until(const std::function<bool()>& f, std::chrono::milliseconds limit = 15s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return f();
}

// Debian's interpreter on PATH as "python3" only, so discovery finds it at once and no
// version-manager shim in front of it is probed.
inline fs::path python_bin_dir(const fs::path& base) {
    fs::path bin = base / "bin";
    fs::create_directories(bin);
    std::error_code ec;
    fs::create_symlink("/usr/bin/python3", bin / "python3", ec);
    return bin;
}

// The resource folder: the real manager scripts and requirements, the double as both engines.
inline void lay_out_resource(const fs::path& res) {
    fs::create_directories(res / "engine");
    for (const char* f : {"managed_environment.py", "model_manager.py", "requirements.txt", "README-runtime.md"})
        fs::copy_file(fs::path(K4_SOURCE_DIR) / "engine" / f, res / "engine" / f, fs::copy_options::overwrite_existing);
    for (const char* f : {"match_server.py", "multi_engine_server.py"})
        fs::copy_file(fs::path(K4_SOURCE_DIR) / "tests/doubles/engine_double.py", res / "engine" / f,
                      fs::copy_options::overwrite_existing);
}

// The App with the engine commands, a running main loop, a main window showing the app page.
class EngineWorld {
public:
    explicit EngineWorld(engines::EngineClock& clock = engines::real_engine_clock()) {
        resource = home.path() / "res";
        lay_out_resource(resource);
        env_resource = std::make_unique<ScopedEnv>("K4_RESOURCE_DIR", resource.string());
        env_path = std::make_unique<ScopedEnv>("PATH", python_bin_dir(home.path()).string() + ":/usr/bin:/bin");
        auto loop = std::make_unique<platform::FakeEventLoop>();
        loop_ = loop.get();
        app = std::make_unique<App>(AppIdentity{}, std::move(loop));
        engines::register_engine_commands(app->commands());
        host = std::make_shared<engines::EngineHost>(clock);
        app->services().add<engines::EngineHost>(host, "EngineHost");
        shell = std::make_shared<platform::FakeWindowShell>();
        for (auto [label, url] : {std::pair{"main", "lumivander://localhost/ui.html"},
                                  std::pair{"viewer", "lumivander://localhost/viewer-window.html"}}) {
            platform::WindowOptions o;
            o.label = label;
            o.url = url;
            shell->create_window(o);
        }
        app->services().add<platform::WindowShell>(shell, "WindowShell");
        dialogs = std::make_shared<platform::FakeDialogs>();
        app->services().add<platform::Dialogs>(dialogs, "Dialogs");
        loop_thread_ = std::thread([this] { loop_->run(); });
    }
    ~EngineWorld() {
        engines::stop_managed_engines(*host);
        loop_->quit(0);
        loop_thread_.join();
        app.reset();
    }

    Json call(const std::string& command, Json args, const std::string& label = "main",
              std::optional<std::string> url = std::string("lumivander://localhost/ui.html")) {
        std::shared_ptr<CaptureSink> sink;
        auto r = make_request(command, std::move(args), label, std::move(url), &sink);
        invoke_handler(*app, std::move(r));
        auto o = sink->wait(std::chrono::minutes(3));
        return o.kind == Outcome::Kind::Json ? outcome_json(o) : Json{{"rejected", o.body}};
    }

    fs::path managed() const { return home.data_dir() / "managed-engine"; }
    fs::path logs() const { return home.data_dir() / "engine-logs"; }

    TempHome home;
    fs::path resource;
    std::unique_ptr<ScopedEnv> env_resource, env_path;
    std::unique_ptr<App> app;
    std::shared_ptr<engines::EngineHost> host;
    std::shared_ptr<platform::FakeWindowShell> shell;
    std::shared_ptr<platform::FakeDialogs> dialogs;

private:
    platform::FakeEventLoop* loop_ = nullptr;
    std::thread loop_thread_;
};

}  // namespace k4::test
