#pragma once
// The application handle every command receives: managed states, platform services, the
// async runtime, the main loop and the command table.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/command.h"
#include "core/executors.h"
#include "core/states.h"
#include "platform/event_loop.h"

namespace k4 {

// The places in the start-up set-up step where areas hook their thread starts and bindings,
// in the order the step runs them. An area that lands adds its hook to its slot.
enum class SetupSlot {
    BrowserMenu,        // the main window's menu handler of the embedded browser
    Tray,
    PlannerReminders,
    ForegroundWatcher,  // kept-on-top set and the foreground-window watcher
    StallWatchdog,
    InputGuard,
    LinkBridge,
    UrlScheme,
    MainInput,
    UiScale,
    Monitors,
};

struct AppIdentity {
    std::string product_name = "晴岚画匣";
    std::string version = "1.9.42";
    std::string identifier = "com.lumivander.qinglan.k4";
    std::string package_name = "lumivander-k4";
};

class App {
public:
    App(AppIdentity identity, std::unique_ptr<platform::EventLoop> loop);
    ~App();

    const AppIdentity& identity() const { return identity_; }
    TypedRegistry& states() { return states_; }
    TypedRegistry& services() { return services_; }
    Executors& exec() { return *exec_; }
    CommandTable& commands() { return commands_; }
    platform::EventLoop& loop() { return *loop_; }

    template <class T>
    std::shared_ptr<T> state() const { return states_.get<T>(); }
    template <class T>
    std::shared_ptr<T> service() const { return services_.get<T>(); }

    void post_main(std::move_only_function<void()> fn) { loop_->post(std::move(fn)); }

    // Sends an event to the page of the window `label` (dropped when no window shell runs).
    void emit(const std::string& label, const std::string& event, const Json& payload);
    // The same for a payload that is JSON text already.
    void emit_text(const std::string& label, const std::string& event, std::string payload_json);

    void add_setup_hook(SetupSlot slot, std::function<void(App&)> hook);
    // Runs the hooks of one slot in the order they were added; a failing hook is reported as a
    // panic and the step goes on.
    void run_setup_hooks(SetupSlot slot);

    // The orderly exit: the exit actions run once on the main thread, then the loop ends with
    // the code. A restart starts the executable again with the same command line afterwards.
    void on_exit(std::function<void()> action);
    void request_exit(int code);
    void request_restart();
    // A restart into the program at this path (a freshly installed update) instead of the
    // running image.
    void request_restart(std::filesystem::path program);
    const std::filesystem::path& restart_program() const { return restart_program_; }
    // Runs the exit actions now, on the calling thread (the loop already ended).
    void run_exit_actions();
    bool restart_requested() const { return restart_; }

private:
    AppIdentity identity_;
    std::unique_ptr<platform::EventLoop> loop_;
    std::unique_ptr<Executors> exec_;
    TypedRegistry states_;
    TypedRegistry services_;
    CommandTable commands_;
    std::mutex exit_mutex_;
    std::vector<std::function<void()>> exit_actions_;
    bool exit_done_ = false;
    std::vector<std::pair<SetupSlot, std::function<void(App&)>>> setup_hooks_;
    bool restart_ = false;
    std::filesystem::path restart_program_;
};

// Looks up a managed state for a command; a missing one rejects the request with the
// unmanaged-state text and yields null.
template <class T>
std::shared_ptr<T> require_state(App& app, Request& r, std::string_view name) {
    auto s = app.state<T>();
    if (!s) r.reply.reject_text(unmanaged_state_text(name));
    return s;
}

}  // namespace k4
