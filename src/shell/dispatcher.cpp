#include "shell/dispatcher.h"

#include <cctype>
#include <chrono>
#include <optional>

#include "services/perf_log.h"
#include "core/clock.h"

namespace k4 {

std::string slow_command_record(std::uint64_t at_ms, std::string_view command, std::uint64_t ms) {
    Json rec = {{"at", at_ms}, {"command", std::string(command)}, {"ms", ms}, {"type", "slow-command"}};
    return dump_json(rec);
}

bool is_slow_dispatch(std::uint64_t nanoseconds) {
    std::uint64_t ms = nanoseconds / 1'000'000'000 * 1000 + nanoseconds % 1'000'000'000 / 1'000'000;
    return ms >= 200;
}

bool invoke_handler(App& app, Request&& request) {
    const CommandRow* row = app.commands().find(request.command);
    if (!row) return false;
    switch (row->runs) {
        case Runs::Main:
        case Runs::Dispatcher:
            row->handler(app, request);
            break;
        case Runs::Task: {
            auto handler = row->handler;  // the table outlives every task; copy keeps it simple
            app.exec().tasks.post([&app, handler, req = std::move(request)]() mutable { handler(app, req); });
            break;
        }
    }
    return true;
}

bool guarded_invoke_handler(App& app, Request&& request) {
    if (request.caller.label == "setup" && request.command != "setup_child") {
        request.reply.reject_text("SETUP_CALLER_DENIED");
        return true;
    }
    // The tutorial window runs the real main page in an iframe on the app origin, kept off the
    // back end only by its page-side sandbox: page code that reaches the parent's page API
    // directly must not run files, cache or vault commands as "tutorial".
    if (request.caller.label == "tutorial" && request.command != "tutorial_close") {
        request.reply.reject_text("TUTORIAL_CALLER_DENIED");
        return true;
    }
    // Both remote browsers and their pop-ups show pages of the outside web.
    if (request.caller.label.starts_with("canvas-remote-browser")) {
        request.reply.reject_text("REMOTE_BROWSER_IPC_DENIED");
        return true;
    }
    std::string command = request.command;
    auto start = std::chrono::steady_clock::now();
    bool handled = invoke_handler(app, std::move(request));
    if (!handled) {
        // Unknown names are answered here, so a page promise always settles; not timed.
        request.reply.reject_text(not_found_text(command));
        return false;
    }
    auto ns = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
    if (is_slow_dispatch(ns)) {
        std::uint64_t ms = ns / 1'000'000'000 * 1000 + ns % 1'000'000'000 / 1'000'000;
        (void)perf_log_append_line(slow_command_record(now_unix_ms(), command, ms));
    }
    return handled;
}

void dispatch_request(App& app, Request&& request) { (void)guarded_invoke_handler(app, std::move(request)); }

}  // namespace k4
