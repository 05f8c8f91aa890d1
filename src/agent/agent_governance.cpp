#include "agent/agent_governance.h"

#include <algorithm>
#include <array>
#include <deque>

#include "agent/agent_access.h"
#include "agent/agent_changes.h"
#include "agent/agent_host.h"
#include "agent/ui_asset_resolver.h"
#include "core/caller_rules.h"
#include "core/ids.h"
#include "core/text.h"

namespace k4 {

namespace fs = std::filesystem;

namespace {

// Segments the agent never touches, whatever the case.
constexpr std::array<std::string_view, 6> kProtectedNames = {"cache", "exports", "node_modules", "target", ".git",
                                                             "agent-backups"};
// Searched in the lower-cased path with every "-" and "_" removed.
constexpr std::array<std::string_view, 10> kSensitiveFragments = {
    "apikey", "accesstoken", "refreshtoken", "password", "secret", "credential", "authorization", "bearer",
    "privatekey", ".env"};
constexpr std::array<std::string_view, 30> kSensitiveExtensions = {
    "psd", "psb", "jpg",    "jpeg",    "png",  "webp",        "gif",  "tif", "tiff", "bmp",
    "heic", "raw", "cr2",   "nef",     "arw",  "sqlite",      "sqlite3", "db", "db-wal", "db-shm",
    "pem",  "key", "p12",   "pfx",     "log",  "onnx",        "safetensors", "ckpt", "pt", "pth"};
// The project's top entries the agent may name at all; "src-shell" is the native shell's
// project folder by this shell's name.
constexpr std::array<std::string_view, 17> kWhitelist = {
    "ui-pure", "foundation", "src",       "src-shell",  "uxp-bridge", "engine",  "backend",
    "scripts", "docs",       "data/presets", "data/knowledge-base", "presets", "prototypes",
    "package.json", "package-lock.json", "README.md", "CLAUDE.md"};
constexpr std::array<std::string_view, 4> kPresetFolders = {"presets", "data/presets", "ui-pure/presets",
                                                            "ui-pure/data/presets"};

std::vector<std::string_view> split_slash(std::string_view s) { return split_on(s, '/'); }

// The name components of a "/" path (repeated separators collapse, as a path reader sees them).
std::vector<std::string_view> components(std::string_view s) {
    std::vector<std::string_view> out;
    for (auto seg : split_slash(s))
        if (!seg.empty()) out.push_back(seg);
    return out;
}

bool starts_with_components(const std::vector<std::string_view>& path, std::string_view prefix) {
    auto pre = components(prefix);
    if (pre.size() > path.size()) return false;
    return std::equal(pre.begin(), pre.end(), path.begin());
}

bool within(const fs::path& root, const fs::path& p) {
    auto r = root.begin(), q = p.begin();
    for (; r != root.end(); ++r, ++q) {
        if (q == p.end() || *r != *q) return false;
    }
    return true;
}

std::string request_text(const Json& request, std::string_view key) {
    if (!request.is_object()) return {};
    auto it = request.find(key);
    if (it == request.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

}  // namespace

std::string agent_io_code(const FsError& e) {
    return is_link_error(e) ? "AGENT_PATH_SYMLINK_ESCAPE" : "AGENT_FILE_IO_FAILED";
}

bool workspace_file_rule(const WorkspaceState* state, std::string_view path, Access access, NewFiles new_files) {
    if (!state) return true;
    const auto& official = state->official;
    std::string key(path);
    if (official.contains(key)) return true;
    if (access == Access::Read) {
        std::string folder = key + "/";
        auto it = official.lower_bound(folder);
        if (it != official.end() && it->first.starts_with(folder)) return true;
    }
    if (new_files == NewFiles::Allowed && is_allowed_ui_asset_path(path)) return true;
    return false;
}

Result<AgentPath> check_agent_path(const AgentContext& ctx, std::string_view path, Access access,
                                   std::string_view tier, NewFiles new_files) {
    if (!parse_agent_tier(tier)) return fail("AGENT_TIER_INVALID");
    if (path.empty() || path.find('\0') != std::string_view::npos || path.find(':') != std::string_view::npos)
        return fail("AGENT_PATH_INVALID");

    std::string text(path);
    std::replace(text.begin(), text.end(), '\\', '/');
    auto segs = split_slash(text);

    if (text.front() == '/') return fail("AGENT_PATH_OUTSIDE_PROJECT");
    for (auto seg : segs)
        if (seg == "..") return fail("AGENT_PATH_OUTSIDE_PROJECT");

    std::string lower = ascii_lower(text);
    for (auto seg : split_slash(lower))
        for (auto name : kProtectedNames)
            if (seg == name) return fail("AGENT_PATH_PROTECTED");

    for (auto seg : segs)
        if (!seg.empty() && (seg.back() == '.' || seg.back() == ' ')) return fail("AGENT_PATH_INVALID");

    std::string squeezed;
    for (char c : lower)
        if (c != '-' && c != '_') squeezed.push_back(c);
    for (auto frag : kSensitiveFragments)
        if (squeezed.find(frag) != std::string::npos) return fail("AGENT_PATH_SENSITIVE");
    auto comps = components(text);
    if (!comps.empty()) {
        std::string_view name = comps.back();
        auto dot = name.rfind('.');
        if (dot != std::string_view::npos && dot != 0) {
            std::string ext = ascii_lower(name.substr(dot + 1));
            for (auto bad : kSensitiveExtensions)
                if (ext == bad) return fail("AGENT_PATH_SENSITIVE");
        }
    }

    bool listed = false;
    for (auto top : kWhitelist)
        if (starts_with_components(comps, top)) listed = true;
    if (!listed) return fail("AGENT_PATH_NOT_WHITELISTED");

    if (!workspace_file_rule(ctx.state.get(), text, access, new_files)) return fail("AGENT_PATH_NOT_WHITELISTED");

    if (access == Access::Write && tier == "preset_editor") {
        bool in_presets = false;
        for (auto folder : kPresetFolders)
            if (starts_with_components(comps, folder)) in_presets = true;
        // The preset folders of the page tree also hold the preset modules' scripts: a grant for
        // editing presets writes preset data, never code of the main page.
        if (!in_presets || comps.empty() || !comps.back().ends_with(".json")) return fail("AGENT_WRITE_NOT_WHITELISTED");
    }

    auto fsys = agent_fs();
    fs::path partial;
    for (auto c : comps) {
        partial /= fs::path(std::string(c));
        FileStat st;
        if (auto e = fsys->stat(ctx.root, partial, st)) {
            if (is_link_error(*e)) return fail("AGENT_PATH_SYMLINK_ESCAPE");
            return fail("AGENT_PATH_UNRESOLVABLE");
        }
        if (st.type == FileType::Missing) continue;
        if (st.type == FileType::Symlink) return fail("AGENT_PATH_SYMLINK_ESCAPE");
        auto canon = fsys->canonical(ctx.root / partial);
        if (!canon) return fail("AGENT_FILE_IO_FAILED");
        if (!within(ctx.root, *canon)) return fail("AGENT_PATH_SYMLINK_ESCAPE");
    }

    AgentPath out;
    out.full = ctx.root / text;
    for (auto c : comps) {
        if (!out.relative.empty()) out.relative.push_back('/');
        out.relative += c;
    }
    return out;
}

Result<fs::path> resolve_project_path(const fs::path& root, const fs::path& path) {
    auto r = root.begin();
    auto p = path.begin();
    for (; r != root.end(); ++r, ++p)
        if (p == path.end() || *r != *p) return fail("AGENT_PATH_OUTSIDE_PROJECT");
    fs::path rest;
    for (; p != path.end(); ++p) {
        // The program's own paths never climb; one that does would leave the root by name.
        if (*p == ".." || *p == "." || p->empty()) return fail("AGENT_PATH_OUTSIDE_PROJECT");
        rest /= *p;
    }
    auto fsys = agent_fs();
    fs::path partial;
    for (const auto& c : rest) {
        partial /= c;
        FileStat st;
        if (auto e = fsys->stat(root, partial, st)) {
            if (is_link_error(*e)) return fail("AGENT_PATH_SYMLINK_ESCAPE");
            return fail("AGENT_PATH_UNRESOLVABLE");
        }
        if (st.type == FileType::Symlink) return fail("AGENT_PATH_SYMLINK_ESCAPE");
    }
    return rest;
}

Result<AgentContext> build_agent_context(const WorkspaceHost* host) {
    if (!host || !host->state) return fail("AGENT_WORKSPACE_FAILED");
    if (auto report = read_upgrade_report(host->state->root); !report) return std::unexpected(report.error());
    auto fsys = agent_fs();
    auto root = fsys->canonical(host->state->root);
    if (!root) return fail("AGENT_FILE_IO_FAILED");
    fs::path backups = *root / fs::path(std::string(kAgentBackupsFolder));
    auto rel = resolve_project_path(*root, backups);
    if (!rel) return std::unexpected(rel.error());
    if (auto e = fsys->make_dirs(*root, *rel)) return fail(agent_io_code(*e));
    auto canon = fsys->canonical(backups);
    if (!canon) return fail("AGENT_FILE_IO_FAILED");
    if (!within(*root, *canon)) return fail("AGENT_PATH_SYMLINK_ESCAPE");
    return AgentContext{*root, *canon, host->state};
}

Result<Json> authorize_agent_operation(const AgentContext& ctx, std::string_view tier, const Json& request) {
    std::string operation = "read";
    if (request.is_object())
        if (auto it = request.find("operation"); it != request.end() && it->is_string()) operation = it->get<std::string>();
    if (operation != "read" && operation != "write" && operation != "delete") return fail("AGENT_OPERATION_INVALID");
    std::string path = request_text(request, "path");
    auto checked = check_agent_path(ctx, path, operation == "read" ? Access::Read : Access::Write, tier, NewFiles::Refused);
    if (!checked) return std::unexpected(checked.error());
    if (operation != "read") {
        auto level = parse_agent_tier(tier);
        if (!level) return std::unexpected(level.error());
        if (*level == 0) return fail("AGENT_WRITE_REQUIRES_ACCESS_TIER");
        if (operation == "delete" && tier != "administrator") return fail("AGENT_DELETE_REQUIRES_ADMIN");
        // Deleting a copy would hand its page back to the built-in version without a backup to
        // return to; only a context without a loaded workspace could allow it.
        if (operation == "delete" && ctx.state) return fail("AGENT_WORKSPACE_DELETE_DENIED");
    }
    return Json{{"ok", true}, {"tier", std::string(tier)}, {"operation", operation}, {"path", checked->relative}};
}

Result<Json> agent_read_operation(const AgentContext& ctx, std::string_view tier, const Json& request) {
    auto checked = check_agent_path(ctx, request_text(request, "path"), Access::Read, tier, NewFiles::Refused);
    if (!checked) return std::unexpected(checked.error());
    auto fsys = agent_fs();
    FileStat st;
    if (auto e = fsys->stat(ctx.root, checked->rel(), st)) return fail(agent_io_code(*e));
    if (st.type == FileType::Missing) return fail("AGENT_FILE_IO_FAILED");
    if (st.type != FileType::Regular) return fail("AGENT_PATH_NOT_FILE");
    if (st.size > kAgentReadLimit) return fail("AGENT_READ_TOO_LARGE");
    std::string bytes;
    if (auto e = fsys->read(ctx.root, checked->rel(), bytes, kAgentReadLimit)) {
        // Grown past the limit since its size was read.
        if (std::errc(e->code) == std::errc::file_too_large) return fail("AGENT_READ_TOO_LARGE");
        return fail(agent_io_code(*e));
    }
    if (bytes.find('\0') != std::string::npos || !is_valid_utf8(bytes)) return fail("AGENT_TEXT_ONLY");
    std::string hash = sha256_hex(bytes);
    return Json{{"ok", true}, {"path", checked->relative}, {"content", std::move(bytes)}, {"sha256", std::move(hash)}};
}

Result<Json> agent_files_operation(const AgentContext& ctx, std::string_view tier, const Json& request) {
    auto folder = check_agent_path(ctx, request_text(request, "path"), Access::Read, tier, NewFiles::Refused);
    if (!folder) return std::unexpected(folder.error());
    auto fsys = agent_fs();
    FileStat st;
    if (auto e = fsys->stat(ctx.root, folder->rel(), st)) return fail(agent_io_code(*e));
    if (st.type != FileType::Directory) return fail("AGENT_PATH_NOT_DIRECTORY");

    std::size_t limit = 100;
    if (request.is_object())
        if (auto it = request.find("limit"); it != request.end()) {
            if (it->is_number_unsigned()) limit = static_cast<std::size_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), 200));
            else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) limit = static_cast<std::size_t>(std::min<std::int64_t>(it->get<std::int64_t>(), 200));
            if (limit == 0) limit = 1;
        }
    bool recursive = false;
    if (request.is_object())
        if (auto it = request.find("recursive"); it != request.end() && it->is_boolean()) recursive = it->get<bool>();

    Json files = Json::array();
    bool truncated = false;
    std::deque<std::string> queue{folder->relative};
    while (!queue.empty() && !truncated) {
        std::string dir = std::move(queue.front());
        queue.pop_front();
        std::vector<NamedEntry> entries;
        if (auto e = fsys->list(ctx.root, fs::path(dir), entries)) return fail(agent_io_code(*e));
        std::sort(entries.begin(), entries.end(), [](const NamedEntry& a, const NamedEntry& b) { return a.name < b.name; });
        for (const auto& entry : entries) {
            std::string rel = dir + "/" + entry.name;
            if (!check_agent_path(ctx, rel, Access::Read, tier, NewFiles::Refused)) continue;
            if (files.size() >= limit) {
                truncated = true;
                break;
            }
            bool is_dir = entry.type == FileType::Directory;
            files.push_back(Json{{"path", rel}, {"kind", is_dir ? "directory" : "file"}});
            if (recursive && is_dir) queue.push_back(rel);
        }
    }
    return Json{{"ok", true}, {"files", std::move(files)}, {"truncated", truncated}};
}

namespace {

Json upgrade_status(WorkspaceHost* workspace) {
    if (workspace) {
        auto slot = workspace->error->lock();
        if (*slot)
            return Json{{"ok", false},
                        {"code", "AGENT_WORKSPACE_FAILED"},
                        {"error", "AGENT_WORKSPACE_FAILED"},
                        {"detail", **slot},
                        {"files", Json::array()}};
    }
    if (!workspace || !workspace->state) return agent_error_reply("AGENT_WORKSPACE_FAILED");
    auto report = read_upgrade_report(workspace->state->root);
    if (!report) return agent_error_reply(report.error());
    (*report)["officialOnly"] = workspace->official_only;
    return *report;
}

using Operation = Result<Json> (*)(const AgentContext&, std::string_view, const Json&);

struct OperationRow {
    std::string_view name;
    Operation run;
};
constexpr std::array<OperationRow, 7> kOperations = {{
    {"read", agent_read_operation},
    {"files", agent_files_operation},
    {"authorize", authorize_agent_operation},
    {"apply", agent_apply_operation},
    {"diff", agent_diff_operation},
    {"rollback", agent_rollback_operation},
    {"list", agent_list_operation},
}};

}  // namespace

Json agent_workspace_command(const Caller& caller, AgentHost* agent, WorkspaceHost* workspace,
                             std::string_view operation, const Json& request) {
    if (!is_main_ui_caller(caller)) return agent_error_reply("AGENT_CALLER_DENIED");
    if (!agent) return agent_error_reply("AGENT_HOST_UNAVAILABLE");
    // Held until the reply is built: agent file operations never overlap, and the tier cannot
    // change under one.
    auto host = agent->data.lock();
    const std::string tier = effective_agent_tier(*host, agent->clock());
    if (std::string named = request_text(request, "tier"); !named.empty() && named != tier)
        return agent_error_reply("AGENT_TIER_NOT_GRANTED");
    if (operation == "upgrade") return upgrade_status(workspace);

    auto ctx = build_agent_context(workspace);
    if (!ctx) return agent_error_reply(ctx.error());
    for (const auto& row : kOperations)
        if (row.name == operation) {
            auto result = row.run(*ctx, tier, request);
            return result ? std::move(*result) : agent_error_reply(result.error());
        }
    return agent_error_reply("AGENT_OPERATION_INVALID");
}

namespace {

// The workspace is filled by its start job while the first windows load; what reads it waits
// for that job (at most the first start's copying, once).
std::shared_ptr<WorkspaceHost> started_workspace(App& app) {
    if (auto job = app.service<WorkspaceStartJob>()) job->wait();
    return app.state<WorkspaceHost>();
}

Handler workspace_handler(std::string operation, bool with_request) {
    return [operation = std::move(operation), with_request](App& app, Request& r) {
        Json request = Json::object();
        if (with_request) {
            Args a(r);
            request = a.value("request");
            if (a.rejected(r)) return;
        }
        auto agent = app.state<AgentHost>();
        auto workspace = started_workspace(app);
        r.reply.resolve(agent_workspace_command(r.caller, agent.get(), workspace.get(), operation, request));
    };
}

}  // namespace

void register_agent_commands(CommandTable& table) {
    register_agent_access_commands(table);
    register_agent_trace_commands(table);
    register_agent_inbox_commands(table);
    table.add("agent_tier_info", Runs::Dispatcher,
              [](App& app, Request& r) { r.reply.resolve(agent_tier_info(app, r.caller)); });
    table.add("agent_read_file", Runs::Dispatcher, workspace_handler("read", true));
    table.add("agent_authorize", Runs::Dispatcher, workspace_handler("authorize", true));
    table.add("agent_list_files", Runs::Main, workspace_handler("files", true));
    table.add("agent_upgrade_status", Runs::Main, workspace_handler("upgrade", false));
    table.add("agent_apply_changes", Runs::Main, workspace_handler("apply", true));
    table.add("agent_rollback", Runs::Main, workspace_handler("rollback", true));
    table.add("agent_list_backups", Runs::Main, workspace_handler("list", false));
    table.add("agent_diff", Runs::Main, [](App& app, Request& r) {
        Args a(r);
        std::string id = a.text("backupId");
        if (a.rejected(r)) return;
        auto agent = app.state<AgentHost>();
        auto workspace = started_workspace(app);
        r.reply.resolve(agent_workspace_command(r.caller, agent.get(), workspace.get(), "diff", Json{{"backupId", id}}));
    });
}

}  // namespace k4
