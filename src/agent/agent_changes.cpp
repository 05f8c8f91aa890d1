#include "agent/agent_changes.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>

#include "agent/agent_host.h"
#include "core/ids.h"
#include "core/text.h"
#include "platform/os.h"

namespace k4 {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kWholeFile = ~std::uint64_t{0};

std::string now_text() { return rfc3339_utc_offset(std::chrono::system_clock::now()); }

std::string text_of(const Json& j, std::string_view key) {
    if (!j.is_object()) return {};
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A path the program builds below the backups folder, checked for links on the way; the part
// below the workspace root.
Result<fs::path> backup_rel(const AgentContext& ctx, const fs::path& below_backups) {
    return resolve_project_path(ctx.root, ctx.backups / below_backups);
}

// How much of a write reaches the disk before it returns. Many copies are made durable
// together (flush_copies) before the record naming them is written: one flush after another
// would wait for the disk's journal once per file.
enum class Flush { All, FileOnly, Later };

Status write_agent_file_as(const fs::path& root, const fs::path& rel, std::string_view bytes, Flush flush);

// Copies written with Flush::Later, and their folders, made durable at once.
Status flush_copies(const AgentContext& ctx, const std::vector<fs::path>& files, const std::vector<fs::path>& folders = {}) {
    if (auto s = flush_workspace_files(ctx.root, files, folders); !s) return fail("AGENT_FILE_IO_FAILED");
    return {};
}

Result<std::string> read_below_root(const AgentContext& ctx, const fs::path& rel) {
    std::string bytes;
    if (auto e = agent_fs()->read(ctx.root, rel, bytes, kWholeFile)) return fail(agent_io_code(*e));
    return bytes;
}

// Saves `bytes` as `below_backups` (its folders made on the way); with `later` the caller
// flushes the copy named in `later`.
Status save_in_backup(const AgentContext& ctx, const fs::path& below_backups, std::string_view bytes,
                      std::vector<fs::path>* later = nullptr) {
    auto rel = backup_rel(ctx, below_backups);
    if (!rel) return std::unexpected(rel.error());
    if (!later) return write_agent_file(ctx.root, *rel, bytes);
    if (auto s = write_agent_file_as(ctx.root, *rel, bytes, Flush::Later); !s) return s;
    later->push_back(*rel);
    return {};
}

Status write_manifest(const AgentContext& ctx, std::string_view id, const Json& manifest) {
    std::string text;
    try {
        text = manifest.dump(2);  // strict: a manifest that cannot be written as it is, is not written
    } catch (const Json::exception&) {
        return fail("AGENT_BACKUP_CORRUPT");
    }
    return save_in_backup(ctx, fs::path(std::string(id)) / "manifest.json", text);
}

Json failure_record(std::string_view code, const Json& ids) {
    Json out = ids;
    out["ok"] = false;
    out["code"] = std::string(code);
    return out;
}

bool backup_id_valid(std::string_view id) {
    if (id.empty()) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    });
}

bool lower_hex64(const Json& v) {
    if (!v.is_string()) return false;
    const auto& s = v.get_ref<const std::string&>();
    return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The new content of a write: "bytes" wins over "content".
Result<std::string> change_content(const Json& change) {
    if (auto it = change.find("bytes"); it != change.end()) {
        if (!it->is_array()) return fail("AGENT_WRITE_CONTENT_REQUIRED");
        if (it->size() > kAgentMaxChangeBytes) return fail("AGENT_CHANGES_TOO_LARGE");
        std::string out;
        out.reserve(it->size());
        for (const auto& b : *it) {
            std::int64_t v = -1;
            if (b.is_number_unsigned()) v = static_cast<std::int64_t>(std::min<std::uint64_t>(b.get<std::uint64_t>(), 256));
            else if (b.is_number_integer()) v = b.get<std::int64_t>();
            if (v < 0 || v > 255) return fail("AGENT_WRITE_CONTENT_REQUIRED");
            out.push_back(static_cast<char>(v));
        }
        return out;
    }
    auto it = change.find("content");
    if (it == change.end() || !it->is_string()) return fail("AGENT_WRITE_CONTENT_REQUIRED");
    if (it->get_ref<const std::string&>().size() > kAgentMaxChangeBytes) return fail("AGENT_CHANGES_TOO_LARGE");
    return it->get<std::string>();
}

struct ValidChange {
    std::string operation;
    AgentPath path;
    std::string content;
};

Result<std::vector<ValidChange>> validate_changes(const AgentContext& ctx, std::string_view tier, const Json& request) {
    const Json* changes = nullptr;
    if (request.is_object())
        if (auto it = request.find("changes"); it != request.end() && it->is_array()) changes = &*it;
    if (!changes || changes->empty()) return fail("AGENT_CHANGES_EMPTY");
    if (changes->size() > kAgentMaxChanges) return fail("AGENT_CHANGES_TOO_LARGE");

    std::vector<ValidChange> out;
    std::set<std::string> seen;
    for (const auto& change : *changes) {
        if (!change.is_object()) return fail("AGENT_CHANGE_INVALID");
        std::string operation = "write";
        if (auto it = change.find("operation"); it != change.end()) {
            if (!it->is_string()) return fail("AGENT_CHANGE_OPERATION_INVALID");
            operation = it->get<std::string>();
        }
        if (operation != "write" && operation != "delete") return fail("AGENT_CHANGE_OPERATION_INVALID");
        Json ask = {{"operation", operation}, {"path", change.contains("path") ? change["path"] : Json(nullptr)}};
        if (auto allowed = authorize_agent_operation(ctx, tier, ask); !allowed) return std::unexpected(allowed.error());
        auto path = check_agent_path(ctx, text_of(change, "path"), Access::Write, tier, NewFiles::Refused);
        if (!path) return std::unexpected(path.error());
        if (!seen.insert(ascii_lower(path->relative)).second) return fail("AGENT_DUPLICATE_PATH");
        ValidChange v{operation, std::move(*path), {}};
        if (operation == "write") {
            auto content = change_content(change);
            if (!content) return std::unexpected(content.error());
            v.content = std::move(*content);
        }
        out.push_back(std::move(v));
    }
    return out;
}

Json audit(std::string_view action, std::string_view backup_id) {
    return Json{{"action", std::string(action)}, {"at", now_text()}, {"backupId", std::string(backup_id)}};
}

// Writes the failure down and answers the failure record (or the audit's own failure).
Result<Json> change_failed(const AgentContext& ctx, const std::string& backup_id, const std::string& code) {
    Json line = audit("change.failed", backup_id);
    line["error"] = code;
    if (auto a = append_agent_audit(ctx, line); !a) return std::unexpected(a.error());
    Json out = failure_record("AGENT_CHANGE_FAILED", Json{{"backupId", backup_id}});
    out["error"] = "AGENT_CHANGE_FAILED";
    return out;
}

Status remove_if_present(const AgentContext& ctx, const fs::path& rel) {
    auto fsys = agent_fs();
    FileStat st;
    if (fsys->stat(ctx.root, rel, st) || st.type == FileType::Missing) return {};
    if (auto e = fsys->unlink(ctx.root, rel)) return fail("AGENT_WRITE_FAILED:" + std::string(platform::io_error_kind(e->code)));
    return {};
}

}  // namespace

std::string unique_tmp_suffix() {
    static std::atomic<std::uint64_t> counter{0};
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return std::to_string(us < 0 ? 0 : us) + "-" + std::to_string(platform::process_id()) + "-" +
           std::to_string(counter.fetch_add(1));
}

Result<Json> inspect_agent_file(const AgentContext& ctx, std::string_view relative) {
    auto path = check_agent_path(ctx, relative, Access::Read, "readonly", NewFiles::Allowed);
    if (!path) return std::unexpected(path.error());
    auto fsys = agent_fs();
    FileStat st;
    if (fsys->stat(ctx.root, path->rel(), st) || st.type == FileType::Missing)
        return Json{{"exists", false}, {"relative", path->relative}};
    if (st.type != FileType::Regular) return fail("AGENT_PATH_NOT_FILE");
    auto bytes = read_below_root(ctx, path->rel());
    if (!bytes) return std::unexpected(bytes.error());
    return Json{{"exists", true}, {"relative", path->relative}, {"size", bytes->size()}, {"sha256", sha256_hex(*bytes)}};
}

Status write_agent_file(const fs::path& root, const fs::path& rel, std::string_view bytes) {
    return write_agent_file_as(root, rel, bytes, Flush::All);
}

namespace {

Status write_agent_file_as(const fs::path& root, const fs::path& rel, std::string_view bytes, Flush flush) {
    if (rel.empty() || !rel.has_filename()) return fail("AGENT_PATH_INVALID");
    auto fsys = agent_fs();
    fs::path parent = rel.parent_path();
    if (!parent.empty())
        if (auto e = fsys->make_dirs(root, parent)) return fail(agent_io_code(*e));
    fs::path tmp = rel;
    tmp.replace_extension("agent-tmp-" + unique_tmp_suffix());
    // The temporary file is removed by the write itself when a step fails.
    const FileSync sync = flush == Flush::Later ? FileSync::No : FileSync::Yes;
    if (auto e = fsys->write_new(root, tmp, bytes, sync)) return fail(agent_io_code(*e));
    if (auto e = fsys->rename(root, tmp, rel)) {
        (void)fsys->unlink(root, tmp);
        return fail("AGENT_WRITE_FAILED:" + std::string(platform::io_error_kind(e->code)));
    }
    if (flush == Flush::All) (void)fsys->sync_dir(root, parent);
    return {};
}

}  // namespace

Status append_agent_audit(const AgentContext& ctx, const Json& record) {
    auto rel = backup_rel(ctx, "audit.jsonl");
    if (!rel) return std::unexpected(rel.error());
    if (auto e = agent_fs()->append(ctx.root, *rel, dump_json(record) + "\n")) return fail(agent_io_code(*e));
    return {};
}

namespace {

// The records of `paths` as they are now, with a copy of each existing file below
// `copies_below` in the backups; every copy is on the disk before this returns, so the record
// that names them can be written next.
Result<Json> copy_agent_files_into_backup(const AgentContext& ctx, const std::vector<std::string>& paths,
                                          const fs::path& copies_below) {
    Json records = Json::array();
    std::vector<fs::path> copies;
    for (const auto& p : paths) {
        auto record = inspect_agent_file(ctx, p);
        if (!record) return std::unexpected(record.error());
        if ((*record)["exists"] == true) {
            const std::string rel = (*record)["relative"].get<std::string>();
            auto bytes = read_below_root(ctx, fs::path(rel));
            if (!bytes) return std::unexpected(bytes.error());
            if (auto s = save_in_backup(ctx, copies_below / rel, *bytes, &copies); !s) return std::unexpected(s.error());
        }
        records.push_back(std::move(*record));
    }
    if (auto s = flush_copies(ctx, copies); !s) return std::unexpected(s.error());
    return records;
}

}  // namespace

Result<Json> create_agent_backup(const AgentContext& ctx, const std::vector<std::string>& paths, std::string_view tier,
                                 std::string_view reason) {
    const std::string id = unique_tmp_suffix();
    auto folder = backup_rel(ctx, id);
    if (!folder) return std::unexpected(folder.error());
    if (auto e = agent_fs()->make_dirs(ctx.root, *folder / "files")) return fail(agent_io_code(*e));

    // Every saved copy is on the disk before the manifest names it, and so before any change.
    auto records = copy_agent_files_into_backup(ctx, paths, fs::path(id) / "files");
    if (!records) return std::unexpected(records.error());
    Json meta = {{"tier", std::string(tier)},
                 {"actor", std::string(kAgentActor)},
                 {"reason", std::string(reason)},
                 {"baselineVersion", ctx.state ? Json(ctx.state->version) : Json(nullptr)},
                 {"baselineBuild", ctx.state ? Json(ctx.state->build) : Json(nullptr)}};
    Json manifest = {{"format", std::string(kAgentBackupFormat)},
                     {"version", 1},
                     {"backupId", id},
                     {"createdAt", now_text()},
                     {"projectRoot", ctx.root.string()},
                     {"scope", paths},
                     {"files", std::move(*records)},
                     {"meta", std::move(meta)}};
    if (auto s = write_manifest(ctx, id, manifest); !s) return std::unexpected(s.error());
    return manifest;
}

Status record_after_files(const AgentContext& ctx, const std::vector<std::string>& paths, std::string_view backup_id,
                          Json& manifest) {
    auto records = copy_agent_files_into_backup(ctx, paths, fs::path(std::string(backup_id)) / "after");
    if (!records) return std::unexpected(records.error());
    manifest["afterFiles"] = std::move(*records);
    return write_manifest(ctx, backup_id, manifest);
}

Result<Json> load_agent_backup(const AgentContext& ctx, std::string_view backup_id) {
    if (!backup_id_valid(backup_id)) return fail("AGENT_BACKUP_ID_INVALID");
    const fs::path id{std::string(backup_id)};
    auto manifest_rel = backup_rel(ctx, id / "manifest.json");
    if (!manifest_rel) return std::unexpected(manifest_rel.error());
    auto text = read_below_root(ctx, *manifest_rel);
    if (!text) return fail("AGENT_FILE_IO_FAILED");
    Json manifest = parse_json(*text);
    if (manifest.is_discarded() || !manifest.is_object()) return fail("AGENT_BACKUP_CORRUPT");
    auto version = manifest.find("version");
    if (text_of(manifest, "format") != kAgentBackupFormat || version == manifest.end() || !version->is_number_integer() ||
        version->get<std::int64_t>() != 1 || text_of(manifest, "backupId") != backup_id)
        return fail("AGENT_BACKUP_CORRUPT");
    auto files = manifest.find("files");
    if (files == manifest.end() || !files->is_array()) return fail("AGENT_BACKUP_CORRUPT");

    std::set<std::string> seen;
    for (auto& element : *files) {
        if (!element.is_object()) return fail("AGENT_BACKUP_CORRUPT");
        auto path = check_agent_path(ctx, text_of(element, "relative"), Access::Read, "readonly", NewFiles::Allowed);
        if (!path) return std::unexpected(path.error());
        if (!seen.insert(ascii_lower(path->relative)).second) return fail("AGENT_BACKUP_CORRUPT");
        auto exists = element.find("exists");
        if (exists == element.end() || !exists->is_boolean()) return fail("AGENT_BACKUP_CORRUPT");
        if (!exists->get<bool>()) continue;
        // The saved copy is reached by plain names below this backup's "files" folder, no link
        // followed, so it cannot lie anywhere else.
        auto copy = backup_rel(ctx, id / "files" / path->relative);
        if (!copy) return std::unexpected(copy.error());
        auto bytes = read_below_root(ctx, *copy);
        if (!bytes) return fail("AGENT_FILE_IO_FAILED");
        if (text_of(element, "sha256") != sha256_hex(*bytes)) return fail("AGENT_BACKUP_CORRUPT");
    }
    return manifest;
}

Result<Json> compare_agent_backup(const AgentContext& ctx, std::string_view backup_id) {
    auto manifest = load_agent_backup(ctx, backup_id);
    if (!manifest) return std::unexpected(manifest.error());
    Json changes = Json::array();
    for (const auto& original : (*manifest)["files"]) {
        auto current = inspect_agent_file(ctx, text_of(original, "relative"));
        if (!current) return std::unexpected(current.error());
        bool was = original["exists"].get<bool>();
        bool is = (*current)["exists"].get<bool>();
        std::string status;
        if (!was && is) status = "added";
        else if (was && !is) status = "deleted";
        else {
            Json a = original.contains("sha256") ? original["sha256"] : Json();
            Json b = current->contains("sha256") ? (*current)["sha256"] : Json();
            if (a == b) continue;
            status = "modified";
        }
        changes.push_back(Json{{"path", original["relative"]}, {"status", status}, {"original", original}, {"current", *current}});
    }
    bool changed = !changes.empty();
    return Json{{"ok", true}, {"backupId", std::string(backup_id)}, {"changed", changed}, {"changes", std::move(changes)}};
}

Result<Json> list_agent_backups(const AgentContext& ctx) {
    auto folder = resolve_project_path(ctx.root, ctx.backups);
    if (!folder) return std::unexpected(folder.error());
    std::vector<NamedEntry> entries;
    if (agent_fs()->list(ctx.root, *folder, entries)) return fail("AGENT_FILE_IO_FAILED");
    std::vector<Json> summaries;
    for (const auto& entry : entries) {
        if (entry.type != FileType::Directory) continue;
        auto manifest = load_agent_backup(ctx, entry.name);
        if (!manifest) continue;
        auto field = [&](std::string_view key) { return manifest->contains(key) ? (*manifest)[key] : Json(nullptr); };
        summaries.push_back(Json{{"backupId", field("backupId")},
                                 {"createdAt", field("createdAt")},
                                 {"files", field("scope")},
                                 {"meta", field("meta")},
                                 {"afterFiles", field("afterFiles")}});
    }
    auto created = [](const Json& s) { return s["createdAt"].is_string() ? s["createdAt"].get<std::string>() : std::string(); };
    std::stable_sort(summaries.begin(), summaries.end(), [&](const Json& a, const Json& b) { return created(a) > created(b); });
    Json list = Json::array();
    for (auto& s : summaries) list.push_back(std::move(s));
    return Json{{"ok", true}, {"backups", std::move(list)}};
}

Result<Json> agent_apply_operation(const AgentContext& ctx, std::string_view tier, const Json& request) {
    auto changes = validate_changes(ctx, tier, request);
    if (!changes) return std::unexpected(changes.error());
    std::vector<std::string> paths;
    for (const auto& c : *changes) paths.push_back(c.path.relative);

    auto manifest = create_agent_backup(ctx, paths, tier, text_of(request, "reason"));
    if (!manifest) return std::unexpected(manifest.error());
    const std::string id = (*manifest)["backupId"].get<std::string>();

    std::vector<fs::path> folders;
    for (const auto& c : *changes) {
        Status done = c.operation == "write" ? write_agent_file_as(ctx.root, c.path.rel(), c.content, Flush::FileOnly)
                                             : remove_if_present(ctx, c.path.rel());
        if (!done) {
            (void)flush_copies(ctx, {}, folders);
            return change_failed(ctx, id, done.error());
        }
        folders.push_back(c.path.rel().parent_path());
    }
    // The new names are durable once their folders are, all flushed together.
    if (auto s = flush_copies(ctx, {}, folders); !s) return change_failed(ctx, id, s.error());
    if (auto s = record_after_files(ctx, paths, id, *manifest); !s) return change_failed(ctx, id, s.error());
    auto diff = compare_agent_backup(ctx, id);
    if (!diff) return std::unexpected(diff.error());
    Json line = audit("change.apply", id);
    line["actor"] = std::string(kAgentActor);
    line["tier"] = std::string(tier);
    line["files"] = paths;
    if (auto a = append_agent_audit(ctx, line); !a) return std::unexpected(a.error());
    return Json{{"ok", true}, {"backupId", id}, {"actor", std::string(kAgentActor)}, {"tier", std::string(tier)}, {"diff", std::move(*diff)}};
}

Result<Json> agent_diff_operation(const AgentContext& ctx, std::string_view, const Json& request) {
    return compare_agent_backup(ctx, text_of(request, "backupId"));
}

Result<Json> agent_list_operation(const AgentContext& ctx, std::string_view, const Json&) {
    return list_agent_backups(ctx);
}

Result<Json> agent_rollback_operation(const AgentContext& ctx, std::string_view tier, const Json& request) {
    auto level = parse_agent_tier(tier);
    if (!level) return std::unexpected(level.error());
    if (*level == 0) return fail("AGENT_ROLLBACK_REQUIRES_ACCESS_TIER");
    const std::string id = text_of(request, "backupId");
    auto manifest = load_agent_backup(ctx, id);
    if (!manifest) return std::unexpected(manifest.error());
    const Json& files = (*manifest)["files"];

    // Never bring an old official version back over a newer build's: every file must still be
    // official with the same official content as when the backup was made.
    if (ctx.state) {
        const Json meta = manifest->contains("meta") ? (*manifest)["meta"] : Json::object();
        const Json build = meta.is_object() && meta.contains("baselineBuild") ? meta["baselineBuild"] : Json();
        for (const auto& element : files) {
            const std::string rel = text_of(element, "relative");
            auto official = ctx.state->official.find(rel);
            if (official == ctx.state->official.end()) return fail("AGENT_ROLLBACK_UPGRADE_CONFLICT");
            std::optional<std::string> baseline;
            if (lower_hex64(build) && is_allowed_ui_asset_path(rel)) {
                auto where = validate_workspace_path(ctx.state->root, "baselines/" + build.get<std::string>() + "/" + rel);
                if (!where) return std::unexpected(where.error());
                auto fsys = agent_fs();
                FileStat st;
                if (!fsys->stat(where->root, where->rel, st) && st.type != FileType::Missing) {
                    std::string bytes;
                    if (auto e = fsys->read(where->root, where->rel, bytes, kWholeFile)) return fail(workspace_io_text(*e));
                    baseline = sha256_hex(bytes);
                }
            }
            if (!baseline || *baseline != official->second) return fail("AGENT_ROLLBACK_UPGRADE_CONFLICT");
        }
    }

    std::vector<std::string> paths;
    for (const auto& element : files) {
        auto path = check_agent_path(ctx, text_of(element, "relative"), Access::Write, tier, NewFiles::Refused);
        if (!path) return std::unexpected(path.error());
        paths.push_back(path->relative);
    }
    auto before = create_agent_backup(ctx, paths, tier, "before rollback " + id);
    if (!before) return std::unexpected(before.error());
    const std::string before_id = (*before)["backupId"].get<std::string>();
    const Json ids = {{"backupId", id}, {"beforeBackupId", before_id}};

    for (const auto& element : files) {
        auto path = check_agent_path(ctx, text_of(element, "relative"), Access::Write, tier, NewFiles::Refused);
        if (!path) return std::unexpected(path.error());
        Status done;
        if (!element["exists"].get<bool>()) {
            done = remove_if_present(ctx, path->rel());
        } else {
            auto copy = backup_rel(ctx, fs::path(id) / "files" / path->relative);
            if (!copy) return std::unexpected(copy.error());
            auto bytes = read_below_root(ctx, *copy);
            if (!bytes) return fail("AGENT_FILE_IO_FAILED");
            done = write_agent_file(ctx.root, path->rel(), *bytes);
        }
        if (!done) return failure_record("AGENT_ROLLBACK_FAILED", ids);
    }
    Json line = audit("rollback.apply", id);
    line["beforeBackupId"] = before_id;
    line["tier"] = std::string(tier);
    if (auto a = append_agent_audit(ctx, line); !a) return std::unexpected(a.error());
    auto diff = compare_agent_backup(ctx, id);
    if (!diff) return std::unexpected(diff.error());
    Json out = ids;
    out["ok"] = true;
    out["diff"] = std::move(*diff);
    return out;
}

}  // namespace k4
