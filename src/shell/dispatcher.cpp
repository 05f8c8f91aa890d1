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
    if (request.caller.label == "canvas-remote-browser") {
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

namespace {
struct Url {
    std::string scheme, host, path;
    bool has_port = false;
};

// Enough of a URL parser for the page addresses the shell reports: scheme://[userinfo@]host[:port]/path?query#fragment
std::optional<Url> parse_url(std::string_view s) {
    auto colon = s.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    Url u;
    for (char c : s.substr(0, colon)) u.scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    for (char c : u.scheme)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) return std::nullopt;
    std::string_view rest = s.substr(colon + 1);
    if (rest.substr(0, 2) != "//") return std::nullopt;
    rest.remove_prefix(2);
    auto end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    if (!host.empty() && host.front() == '[') {
        auto close = host.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        if (close + 1 < host.size()) {
            if (host[close + 1] != ':') return std::nullopt;
            u.has_port = true;
        }
        host = host.substr(0, close + 1);
    } else if (auto c = host.rfind(':'); c != std::string_view::npos) {
        // "host:" with an empty port is no explicit port, as URL parsers read it.
        u.has_port = c + 1 < host.size();
        host = host.substr(0, c);
    }
    for (char c : host) u.host.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    auto qpos = tail.find_first_of("?#");
    u.path = std::string(tail.substr(0, qpos));
    if (u.path.empty()) u.path = "/";
    return u;
}
}  // namespace

bool is_app_origin_caller(const Caller& caller) {
    if (caller.label != "main" || !caller.url) return false;
    auto u = parse_url(*caller.url);
    if (!u) return false;
    return u->scheme == kAssetScheme || u->host == kAssetHost;
}

bool is_main_ui_caller(const Caller& caller) {
    if (caller.label != "main" || !caller.url) return false;
    auto u = parse_url(*caller.url);
    if (!u) return false;
    if (u->path != "/ui.html" || u->has_port) return false;
    if (u->scheme == kAssetScheme) return u->host == "localhost";
    return (u->scheme == "http" || u->scheme == "https") && u->host == kAssetHost;
}

}  // namespace k4
