#include "shell/shell_helpers.h"

#include <fmt/format.h>

#include "core/app.h"
#include "core/log.h"
#include "core/text.h"
#include "platform/desktop.h"
#include "platform/os.h"

namespace k4 {

std::optional<std::string> checked_external_url(std::string_view url) {
    std::string trimmed = trim_unicode(url);
    if (trimmed.empty() || trimmed.size() > 2048) return std::nullopt;
    for (char32_t c : utf8_decode(trimmed))
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return std::nullopt;
    std::string lower = ascii_lower(trimmed);
    std::string_view rest;
    if (lower.starts_with("https://")) rest = std::string_view(lower).substr(8);
    else if (lower.starts_with("http://")) rest = std::string_view(lower).substr(7);
    else return std::nullopt;
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.empty()) return std::nullopt;
    std::string_view host = authority.substr(0, authority.rfind(':'));
    if (host.empty()) return std::nullopt;
    for (char32_t c : utf8_decode(host))
        if (is_unicode_space(c)) return std::nullopt;
    if (host.find('.') == std::string_view::npos && host != "localhost") return std::nullopt;
    return trimmed;
}

std::vector<FolderEntry> list_folder_entries(const std::filesystem::path& folder) {
    std::vector<FolderEntry> out;
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) return out;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code e2;
        auto st = it->symlink_status(e2);
        if (e2 || st.type() != std::filesystem::file_type::directory) continue;
        out.push_back({utf8_lossy(it->path().filename().string()), it->path()});
    }
    return out;
}

std::vector<std::filesystem::path> uxp_plugin_storage_dirs() {
    // APPDATA's counterpart is the XDG config folder.
    if (auto v = platform::env("XDG_CONFIG_HOME"); v && !v->empty())
        return {std::filesystem::path(*v) / "Adobe/UXP/PluginsStorage"};
    if (auto h = platform::env("HOME"); h && !h->empty())
        return {std::filesystem::path(*h) / ".config" / "Adobe/UXP/PluginsStorage"};
    return {};
}

namespace {
Json id_of(const Json& item) {
    if (!item.is_object()) return nullptr;
    auto it = item.find("id");
    return it == item.end() ? Json() : *it;
}

// nlohmann compares 5 and 5.0 as equal; the ids here must not be.
bool same_value(const Json& a, const Json& b) {
    bool af = a.is_number_float(), bf = b.is_number_float();
    if (a.is_number() && b.is_number() && af != bf) return false;
    if (a.type() != b.type() && !(a.is_number_integer() && b.is_number_integer())) return false;
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!same_value(a[i], b[i])) return false;
        return true;
    }
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        for (auto it = a.begin(); it != a.end(); ++it) {
            auto jt = b.find(it.key());
            if (jt == b.end() || !same_value(*it, *jt)) return false;
        }
        return true;
    }
    return a == b;
}
}  // namespace

bool ids_differ(const Json& target, const Json& item) { return !same_value(id_of(target), id_of(item)); }

void remove_items_with_id(Json& list, const Json& target) {
    if (!list.is_array()) return;
    Json kept = Json::array();
    for (auto& item : list)
        if (ids_differ(target, item)) kept.push_back(std::move(item));
    list = std::move(kept);
}

namespace {
const char* os_name() {
#if defined(__linux__)
    return "linux";
#elif defined(_WIN32)
    return "windows";
#else
    return "unknown";
#endif
}
const char* arch_name() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#else
    return "unknown";
#endif
}
}  // namespace

void register_shell_commands(CommandTable& table) {
    table.add("debug_log", Runs::Main, [](App&, Request& r) {
        Args a(r);
        std::string message = a.text("message");
        if (a.rejected(r)) return;
        std::string line = "[ui] " + message;
        print_out(line);
        // Click-through traces come many per second; they would push real history out of the ring.
        if (message.find("[穿透") == std::string::npos) log_line(line);
        r.reply.resolve(Json());
    });
    table.add("open_external_url", Runs::Main, [](App& app, Request& r) {
        Args a(r);
        std::string url = a.text("url");
        if (a.rejected(r)) return;
        auto checked = checked_external_url(url);
        auto desktop = app.service<platform::Desktop>();
        r.reply.resolve(Json(checked && desktop && desktop->open_uri(*checked)));
    });
    table.add("restart_app", Runs::Main, [](App& app, Request& r) {
        print_out("[restart] 用户从设置触发重启");
        r.reply.resolve(Json());
        app.request_restart();
    });
    table.add("platform_info", Runs::Dispatcher, [](App&, Request& r) {
        OrderedJson info;
        info["os"] = os_name();
        info["arch"] = arch_name();
        r.reply.resolve(info);
    });
}

}  // namespace k4
