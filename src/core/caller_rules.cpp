#include "core/caller_rules.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <string>

namespace k4 {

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

std::optional<std::string_view> platform_caller_refusal(std::string_view label, std::string_view command,
                                                        const Json& args) {
    auto one_of = [&](std::initializer_list<std::string_view> list) {
        return std::find(list.begin(), list.end(), command) != list.end();
    };
    if (label == "main") return std::nullopt;
    if (label == "tutorial") {
        if (one_of({"window|close"})) return std::nullopt;
        return "TUTORIAL_CALLER_DENIED";
    }
    if (label == "setup") {
        if (one_of({"window|inner_size", "window|outer_size", "window|close", "window|start_dragging"}))
            return std::nullopt;
        return "SETUP_CALLER_DENIED";
    }
    if (command != "event|emit" && command != "event|emit_to") return std::nullopt;
    // The page-to-page events of the child pages, each sent by its own window only.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 2> kPageEvents = {
        {{"viewer", "viewer:nav"}, {"l4", "l4:action"}}};
    auto text = [&](const char* key) -> std::optional<std::string> {
        auto it = args.find(key);
        if (it == args.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    auto event = text("event");
    bool named = event && std::any_of(kPageEvents.begin(), kPageEvents.end(),
                                      [&](const auto& e) { return e.first == label && e.second == *event; });
    if (!named) return "EVENT_CALLER_DENIED";
    if (command == "event|emit_to" && text("target") != std::optional<std::string>("main")) return "EVENT_CALLER_DENIED";
    return std::nullopt;
}

}  // namespace k4
