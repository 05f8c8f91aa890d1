// The preset inbox: outside programs drop preset files into a per-account folder; once the user
// agreed, settled files are handed to the page and each outcome is written back as a receipt.
// Outside programs own that folder, so every access walks down from the configuration folder
// by plain names without following a link, and nothing but a regular file is ever opened.
#include <algorithm>

#include "agent/agent_access.h"
#include "agent/agent_fs.h"
#include "agent/agent_host.h"
#include "agent/agent_workspace.h"
#include "core/caller_rules.h"
#include "core/ids.h"
#include "core/text.h"
#include "platform/desktop.h"
#include "platform/dialogs.h"
#include "platform/os.h"

namespace k4 {

namespace fs = std::filesystem;

namespace {

Json inbox_error(std::string_view code) { return Json{{"ok", false}, {"error", std::string(code)}}; }

Json limits(Json reply) {
    reply["maxBytes"] = kInboxMaxBytes;
    reply["pollMs"] = kInboxPollMs;
    reply["stableMs"] = kInboxStableMs;
    return reply;
}

std::optional<fs::path> inbox_base() { return platform::xdg_config_home(); }

// `target` below `base` as plain names; empty optional when it does not lie below.
std::optional<fs::path> below(const fs::path& base, const fs::path& target) {
    auto b = base.begin(), t = target.begin();
    for (; b != base.end(); ++b, ++t)
        if (t == target.end() || *b != *t) return std::nullopt;
    fs::path rest;
    for (; t != target.end(); ++t) rest /= *t;
    return rest;
}

bool plain(const fs::path& name) {
    auto s = name.string();
    return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos;
}

std::string text_field(const Json& request, std::string_view key) {
    if (!request.is_object()) return {};
    auto it = request.find(key);
    return it != request.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool hex64(std::string_view s) {
    return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

bool inbox_name(std::string_view name) {
    if (name.empty() || name.front() == '.' || name.size() < 5) return false;
    return ascii_lower(name.substr(name.size() - 5)) == ".json";
}

struct Checked {
    fs::path base;
    fs::path rel;  // the inbox folder below the base
};

Result<Checked> checked_inbox(const fs::path& folder) {
    auto base = inbox_base();
    if (!base) return fail("AGENT_PRESET_DIRECTORY_FAILED");
    if (auto s = check_preset_path(*base, folder); !s) return std::unexpected(s.error());
    return Checked{*base, *below(*base, folder)};
}

Json scan(InboxData& d, const Checked& at, std::uint64_t now) {
    auto fsys = agent_fs();
    std::vector<NamedEntry> entries;
    if (fsys->list(at.base, at.rel, entries)) return inbox_error("AGENT_PRESET_READ_FAILED");
    std::vector<std::string> names;
    for (auto& e : entries)
        if (inbox_name(e.name)) names.push_back(std::move(e.name));
    std::sort(names.begin(), names.end());

    Json files = Json::array();
    for (const auto& name : names) {
        if (files.size() >= kInboxScanMax) break;
        const fs::path rel = at.rel / name;
        FileStat st;
        if (fsys->stat(at.base, rel, st) || st.type == FileType::Missing) continue;
        const std::int64_t mtime = std::max<std::int64_t>(st.mtime_ms, 0);
        auto seen = d.seen.find(name);
        if (seen == d.seen.end() || seen->second.size != st.size || seen->second.mtime_ms != mtime) {
            d.seen[name] = InboxSeen{mtime, st.size, now};
            continue;
        }
        if (now < seen->second.first_seen_ms + kInboxStableMs) continue;

        std::string error;
        std::string hash;
        std::string text;
        // Only a regular file is opened: a FIFO would hang the reader, a device or socket is no
        // preset.
        if (st.type != FileType::Regular) error = "AGENT_PRESET_PATH_DENIED";
        else if (st.size > kInboxMaxBytes) error = "AGENT_PRESET_TOO_LARGE";
        else {
            auto read_error = fsys->read(at.base, rel, text, kInboxMaxBytes);
            FileStat again;
            if (fsys->stat(at.base, rel, again) || again.type != FileType::Regular || again.size != st.size ||
                std::max<std::int64_t>(again.mtime_ms, 0) != mtime || (!read_error && text.size() != st.size))
                continue;  // changed while read: looked at again by a later scan
            if (auto s = check_preset_path(at.base, at.base / at.rel); !s) return inbox_error("AGENT_PRESET_PATH_DENIED");
            if (read_error) error = "AGENT_PRESET_READ_FAILED";
            else hash = sha256_hex(text);
        }
        if (!error.empty())
            hash = sha256_hex(name + ":" + std::to_string(st.size) + ":" + std::to_string(mtime) + ":" + error);
        if (d.processed.contains(name + ":" + hash)) continue;
        d.reported[name] = hash;
        Json item = {{"name", name}, {"hash", hash}};
        if (!error.empty()) item["error"] = error;
        else if (!is_valid_utf8(text)) item["error"] = "AGENT_PRESET_JSON_INVALID";
        else item["text"] = std::move(text);
        files.push_back(std::move(item));
    }
    return Json{{"ok", true}, {"files", std::move(files)}};
}

Json ack(InboxData& d, const Checked& at, const Json& request, std::uint64_t now) {
    const std::string name = text_field(request, "name");
    const std::string hash = text_field(request, "hash");
    const std::string status = text_field(request, "status");
    auto reported = d.reported.find(name);
    if (reported == d.reported.end() || reported->second != hash || !hex64(hash) ||
        (status != "imported" && status != "skipped" && status != "rejected"))
        return inbox_error("AGENT_PRESET_RECEIPT_INVALID");
    Json receipt = {{"name", name},
                    {"hash", hash},
                    {"status", status},
                    {"error", sanitize_preset_name(request, "error")},
                    {"presetId", sanitize_preset_name(request, "presetId")},
                    {"backupId", sanitize_preset_name(request, "backupId")},
                    {"processedAt", rfc3339_utc_offset(std::chrono::system_clock::now())}};
    const fs::path receipts = at.rel / "receipts";
    if (auto s = check_preset_path(at.base, at.base / receipts); !s) return inbox_error(s.error());
    auto fsys = agent_fs();
    const fs::path target = receipts / (hash + ".json");
    FileStat st;
    if (auto e = fsys->stat(at.base, target, st)) return inbox_error(is_link_error(*e) ? "AGENT_PRESET_PATH_DENIED" : "AGENT_PRESET_RECEIPT_WRITE_FAILED");
    if (st.type == FileType::Symlink) return inbox_error("AGENT_PRESET_PATH_DENIED");
    const fs::path tmp = receipts / (std::to_string(now) + "-" + hash.substr(0, 16) + ".tmp");
    auto failed = [&](const FsError& e) {
        return inbox_error(is_link_error(e) ? "AGENT_PRESET_PATH_DENIED" : "AGENT_PRESET_RECEIPT_WRITE_FAILED");
    };
    if (auto e = fsys->write_new(at.base, tmp, dump_json_pretty(receipt), FileSync::Yes)) return failed(*e);
    if (st.type != FileType::Missing)
        if (auto e = fsys->unlink(at.base, target); e && e->kind != platform::FsErrorKind::NotFound) {
            (void)fsys->unlink(at.base, tmp);
            return failed(*e);
        }
    if (auto e = fsys->rename(at.base, tmp, target)) {
        (void)fsys->unlink(at.base, tmp);
        return failed(*e);
    }
    d.processed.insert(name + ":" + hash);
    return Json{{"ok", true}};
}

}  // namespace

std::string sanitize_preset_name(const Json& request, std::string_view key) {
    std::string out;
    for (char c : text_field(request, key)) {
        if (out.size() >= 100) break;
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-') out.push_back(c);
    }
    return out;
}

Status check_preset_path(const fs::path& base, const fs::path& target) {
    auto rest = below(base, target);
    if (!rest) return fail("AGENT_PRESET_PATH_DENIED");
    // The configuration folder itself is the user's, not checked; a fresh account may not
    // have it yet.
    std::error_code made;
    fs::create_directories(base, made);
    if (made) return fail("AGENT_PRESET_DIRECTORY_FAILED");
    fs::path at = base;
    for (const auto& part : *rest) {
        if (!plain(part)) return fail("AGENT_PRESET_PATH_DENIED");
        at /= part;
        FileStat st;
        if (platform::stat_path(at, false, st)) return fail("AGENT_PRESET_DIRECTORY_FAILED");
        if (st.type == FileType::Missing) {
            std::error_code ec;
            fs::create_directory(at, ec);
            if (ec) return fail("AGENT_PRESET_DIRECTORY_FAILED");
            if (platform::stat_path(at, false, st)) return fail("AGENT_PRESET_DIRECTORY_FAILED");
        }
        if (st.type != FileType::Directory) return fail("AGENT_PRESET_PATH_DENIED");
    }
    return {};
}

fs::path preset_inbox_folder(const fs::path& base, std::string_view scope) {
    return base / "LumivanderK4" / "AgentPresetInbox" / sha256_hex(scope).substr(0, 24);
}

Json agent_preset_inbox_command(App& app, const Caller& caller, std::string_view action, const Json& request) {
    if (!is_main_ui_caller(caller)) return inbox_error("AGENT_PRESET_CALLER_DENIED");
    auto inbox = app.state<Inbox>();
    if (!inbox) return inbox_error("AGENT_PRESET_HOST_UNAVAILABLE");
    if (action == "disable") {
        reset_preset_inbox(*inbox->data.lock());
        return Json{{"ok", true}, {"enabled", false}};
    }
    if (action != "info" && action != "scan" && action != "ack" && action != "open")
        return inbox_error("AGENT_PRESET_ACTION_INVALID");
    auto d = inbox->data.lock();
    if (action == "info")
        return limits(Json{{"ok", true}, {"enabled", d->folder.has_value()}, {"path", d->folder ? Json(d->folder->string()) : Json(nullptr)}});
    if (!d->folder) return inbox_error("AGENT_PRESET_INBOX_DISABLED");
    auto at = checked_inbox(*d->folder);
    if (!at) return inbox_error(at.error());
    if (action == "open") {
        auto desktop = app.service<platform::Desktop>();
        if (!desktop || !desktop->show_folder(*d->folder)) return inbox_error("AGENT_PRESET_OPEN_FAILED");
        return Json{{"ok", true}};
    }
    const std::uint64_t now = inbox->clock();
    if (action == "scan") return scan(*d, *at, now);
    return ack(*d, *at, request, now);
}

Json agent_presets_enable(App& app, const Caller& caller, const Json& request) {
    if (!is_main_ui_caller(caller)) return inbox_error("AGENT_PRESET_CALLER_DENIED");
    const std::string scope = text_field(request, "scope");
    if (!request.is_object() || !request.contains("scope") || !request["scope"].is_string() || scope.empty() ||
        scope.size() > 512)
        return inbox_error("AGENT_PRESET_SCOPE_INVALID");
    auto inbox = app.state<Inbox>();
    if (!inbox) return inbox_error("AGENT_PRESET_HOST_UNAVAILABLE");
    std::uint64_t generation;
    {
        auto d = inbox->data.lock();
        if (d->confirm_pending) return inbox_error("AGENT_PRESET_CONFIRM_PENDING");
        d->confirm_pending = true;
        d->generation += 1;
        // Off while the user decides.
        d->folder.reset();
        generation = d->generation;
    }
    bool consent = false;
    if (auto dialogs = app.service<platform::Dialogs>()) {
        platform::ConfirmRequest rq{caller.label, "Agent 预设收件箱",
                                    "启用当前账号的 Agent 预设收件箱？\n外部 Agent 可将预设 JSON 原子写入固定目录。软件只读取该目录，校验后存入专用列表；每次导入前建立预设恢复节点。切换账号或退出后需重新启用。不要在文件中放密钥或图片。",
                                    "启用", "取消"};
        try {
            consent = run_blocking(app.exec(), [&] { return dialogs->confirm(rq); }) == platform::DialogAnswer::Confirmed;
        } catch (...) {
            consent = false;
        }
    }
    const bool still_main = caller_still_main(app, caller.label);
    auto d = inbox->data.lock();
    d->confirm_pending = false;
    if (d->generation != generation || !consent || !still_main) return inbox_error("AGENT_PRESET_CONFIRM_DECLINED");
    auto base = inbox_base();
    if (!base) return inbox_error("AGENT_PRESET_DIRECTORY_FAILED");
    fs::path folder = preset_inbox_folder(*base, scope);
    if (auto s = check_preset_path(*base, folder / "receipts"); !s) return inbox_error(s.error());
    d->folder = folder;
    d->seen.clear();
    d->reported.clear();
    d->processed.clear();
    return limits(Json{{"ok", true}, {"enabled", true}, {"path", folder.string()}});
}

void register_agent_inbox_commands(CommandTable& table) {
    table.add("agent_presets_enable", Runs::Task, [](App& app, Request& r) {
        Args a(r);
        Json request = a.value("request");
        if (a.rejected(r)) return;
        r.reply.resolve(agent_presets_enable(app, r.caller, request));
    });
    struct Row {
        const char* command;
        const char* action;
        bool request;
    };
    for (Row row : {Row{"agent_presets_disable", "disable", false}, Row{"agent_presets_info", "info", false},
                    Row{"agent_presets_scan", "scan", false}, Row{"agent_presets_open_folder", "open", false},
                    Row{"agent_presets_ack", "ack", true}}) {
        table.add(row.command, Runs::Main, [row](App& app, Request& r) {
            Json request = Json::object();
            if (row.request) {
                Args a(r);
                request = a.value("request");
                if (a.rejected(r)) return;
            }
            r.reply.resolve(agent_preset_inbox_command(app, r.caller, row.action, request));
        });
    }
}

}  // namespace k4
