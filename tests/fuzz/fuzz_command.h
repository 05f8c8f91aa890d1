#pragma once
// What the targets that go through the command table share: a temporary HOME with the XDG
// folders under it, and a reply sink that a target waits on.
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <thread>

#include "app/app_builder.h"
#include "core/app.h"
#include "core/command.h"
#include "fuzz_check.h"
#include "platform/fake/fake_desktop.h"
#include "platform/fake/fake_dialogs.h"
#include "platform/fake/fake_event_loop.h"
#include "platform/fake/fake_global_shortcuts.h"
#include "platform/fake/fake_notifier.h"
#include "platform/fake/fake_page_events.h"
#include "platform/fake/fake_secret_store.h"
#include "platform/fake/fake_window_shell.h"

namespace k4::fuzz {

// Makes a fresh HOME (removed at exit) with the XDG data, config and documents folders in it.
inline std::filesystem::path make_temp_home() {
    const std::filesystem::path home = make_temp_dir();
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    ::setenv("XDG_DOCUMENTS_DIR", (home / "Documents").c_str(), 1);
    return home;
}

class Sink final : public ReplySink {
public:
    void finish(Outcome o) override {
        std::lock_guard l(m_);
        out_ = std::move(o);
        cv_.notify_all();
    }
    std::optional<Outcome> wait(std::chrono::milliseconds limit) {
        std::unique_lock l(m_);
        cv_.wait_for(l, limit, [&] { return out_.has_value(); });
        return out_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::optional<Outcome> out_;
};

// Commands whose work is outside this process whatever the body: they end or restart the
// program, start programs, or reach the network and wait on it. Their argument reading is
// covered by their own areas' tests.
inline const std::set<std::string, std::less<>> kLeftOut = {
    "restart_app",       "http_fetch",         "app_update_check", "app_update_install", "engine_start",
    "engine_environment", "engine_models",     "photoshop_launch", "photoshop_install",  "photoshop_rollback",
};

// The program's whole command table over the recording platform fakes, with its event loop
// running on a thread of its own; kept for the life of the process.
inline App* build_fuzz_app() {
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    auto loop = std::make_unique<platform::FakeEventLoop>();
    platform::FakeEventLoop* loop_ptr = loop.get();
    BuildOptions options;
    options.loop = std::move(loop);
    options.desktop = std::make_shared<platform::FakeDesktop>();
    auto app = build_app(std::move(options));
    app->services().add<platform::PageEvents>(std::make_shared<platform::FakePageEvents>(), "PageEvents");
    app->services().add<platform::WindowShell>(std::make_shared<platform::FakeWindowShell>(), "WindowShell");
    app->services().add<platform::GlobalShortcuts>(std::make_shared<platform::FakeGlobalShortcuts>(), "GlobalShortcuts");
    app->services().add<platform::Dialogs>(std::make_shared<platform::FakeDialogs>(), "Dialogs");
    app->services().add<platform::SecretStore>(std::make_shared<platform::FakeSecretStore>(), "SecretStore");
    app->services().add<platform::Notifier>(std::make_shared<platform::FakeNotifier>(), "Notifier");
    std::thread([loop_ptr] { loop_ptr->run(); }).detach();
    return app.release();
}

}  // namespace k4::fuzz
