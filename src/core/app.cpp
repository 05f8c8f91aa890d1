/*
 * Carries events to the page, runs set-up hooks by slot and ends the program in order. An exit
 * request is posted to the loop, where the exit actions run before the loop quits. A restart is
 * the same exit with a flag set beforehand.
 */
#include "core/app.h"

#include "core/panic.h"
#include "platform/page_events.h"

namespace k4 {

App::App(AppIdentity identity, std::unique_ptr<platform::EventLoop> loop)
    : identity_(std::move(identity)), loop_(std::move(loop)), exec_(std::make_unique<Executors>()) {}

App::~App() = default;

void App::emit(const std::string& label, const std::string& event, const Json& payload) {
    if (auto sink = services_.get<platform::PageEvents>()) sink->emit(label, event, dump_json(payload));
}

void App::emit_text(const std::string& label, const std::string& event, std::string payload_json) {
    if (auto sink = services_.get<platform::PageEvents>()) sink->emit(label, event, payload_json);
}

void App::add_setup_hook(SetupSlot slot, std::function<void(App&)> hook) {
    setup_hooks_.emplace_back(slot, std::move(hook));
}

void App::run_setup_hooks(SetupSlot slot) {
    for (auto& [s, hook] : setup_hooks_)
        if (s == slot) run_guarded([&] { hook(*this); });
}

void App::on_exit(std::function<void()> action) {
    std::lock_guard lock(exit_mutex_);
    exit_actions_.push_back(std::move(action));
}

void App::run_exit_actions() {
    std::vector<std::function<void()>> actions;
    {
        std::lock_guard lock(exit_mutex_);
        // Makes a later call do nothing, whether it comes from a second request or after the loop
        // has ended.
        if (exit_done_) return;
        exit_done_ = true;
        // The copy lets the actions run without the lock, so one that calls on_exit does not
        // deadlock.
        actions = exit_actions_;
    }
    for (auto& a : actions) run_guarded(a);
}

void App::request_exit(int code) {
    loop_->post([this, code] {
        run_exit_actions();
        loop_->quit(code);
    });
}

void App::request_restart() {
    restart_ = true;
    request_exit(0);
}

void App::request_restart(std::filesystem::path program) {
    restart_program_ = std::move(program);
    request_restart();
}

}  // namespace k4
