#include "cache/checkpoints.h"

#include <string_view>

#include "cache/cache_fs.h"
#include "cache/cache_root.h"
#include "cache/run_cache.h"
#include "cache/tombstones.h"
#include "core/app.h"
#include "core/clock.h"
#include "core/command.h"
#include "core/executors.h"
#include "core/log.h"

namespace k4::cache {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCheckpointPrefix = "checkpoint-";
constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool text_equals(const Json& obj, const char* key, std::string_view want) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() && it->get<std::string>() == want;
}

bool record_is_valid(const Json& rec, const std::string& ns, const std::string& cache_ref) {
    if (!rec.is_object()) return false;
    if (!text_equals(rec, "kind", "checkpoint") || !text_equals(rec, "format", "png")) return false;
    auto c = rec.find("compression");
    if (c == rec.end() || !c->is_number_integer() || c->get<std::int64_t>() != 0) return false;
    if (!text_equals(rec, "cacheRef", cache_ref)) return false;
    auto n = rec.find("namespaceId");
    if (n != rec.end() && n->is_string() && n->get<std::string>() != ns) return false;
    return true;
}

// Leftovers of interrupted replacing writes inside one checkpoint folder. A ".lumivander-old-"
// file may be the only copy of the canvas (the backup step of a replace that never finished),
// so it is removed only beside a canvas, and put back as the canvas where that is missing.
void tidy_checkpoint_folder(CacheFs& fsys, const fs::path& dir) {
    auto entries = fsys.list_dir(dir);
    if (!entries) return;
    const std::int64_t now = static_cast<std::int64_t>(now_unix_ms());
    for (const auto& e : *entries) {
        const bool temp = starts_with(e.name, kTempPrefix);
        const bool backup = starts_with(e.name, kBackupPrefix);
        if (e.name.size() < 16 || (!temp && !backup)) continue;
        const fs::path p = dir / e.name;
        auto info = fsys.lstat(p);
        if (!info || info->kind != EntryKind::File) continue;
        auto written = fsys.mtime_ms(p);
        if (!written || now - *written < kCheckpointLeftoverAgeMs) continue;
        if (backup) {
            auto canvas = fsys.lstat(dir / "canvas.png");
            if (!canvas) continue;
            if (canvas->kind == EntryKind::Missing) {
                std::string head;
                if (!read_cache_file(p, head) || !starts_with(head, kPngSignature)) continue;
                if (!fsys.rename_noreplace(p, dir / "canvas.png"))
                    print_out("[检查点] 找回一张检查点画布 " + path_text(dir / "canvas.png"));
                continue;
            }
        }
        if (!fsys.remove(p)) print_out("[检查点] 清掉一个残留的临时文件 " + path_text(p));
    }
}

}  // namespace

Result<Json> read_checkpoint_json(const fs::path& root, const Json& request) {
    auto key = run_key_from_request(request);
    if (!key) return fail(key.error());
    if (!starts_with(key->run_id, kCheckpointPrefix)) return fail("CHECKPOINT_PATH_INVALID");
    const fs::path dir = root / key->project / key->run_id;
    const fs::path file = dir / "checkpoint.json";
    if (auto st = ensure_inside_cache_root(dir); !st) return fail(st.error());
    if (auto st = ensure_inside_cache_root(file); !st) return fail(st.error());
    std::string text;
    if (auto st = read_cache_file(file, text); !st) return fail(st.error());
    Json rec;
    // A number past a double's range throws out_of_range, not parse_error.
    try {
        rec = Json::parse(text);
    } catch (const Json::exception& e) {
        return fail(e.what());
    }
    const std::string cache_ref = "cache:" + key->project + "/" + key->run_id + "/canvas.png";
    if (!record_is_valid(rec, key->namespace_id, cache_ref)) return fail("CHECKPOINT_PATH_INVALID");
    auto fsys = cache_fs_shared();
    auto entries = fsys->list_dir(dir);
    if (!entries) return fail(entries.error().text);
    std::uint64_t total = 0;
    for (const auto& e : *entries) {
        if (e.name != "canvas.png" && e.name != "checkpoint.json") return fail("CHECKPOINT_UNEXPECTED_FILE");
        const fs::path p = dir / e.name;
        if (auto st = ensure_inside_cache_root(p); !st) return fail(st.error());
        auto info = fsys->lstat(p);
        if (!info) return fail(info.error().text);
        if (info->kind != EntryKind::File) return fail("CACHE_FILE_TYPE_DENIED");
        total += info->size;
    }
    auto created = rec.find("createdAt");
    return Json{{"project", key->project},
                {"runId", key->run_id},
                {"cacheRef", cache_ref},
                {"createdAt", created == rec.end() ? Json(nullptr) : *created},
                {"sizeBytes", total}};
}

Json checkpoint_inventory(const Json& request) {
    if (auto st = refuse_while_migrating(); !st) return error_reply(st.error());
    const fs::path root = resolve_cache_root();
    auto ns_it = request.is_object() ? request.find("namespaceId") : request.end();
    if (!request.is_object() || ns_it == request.end() || !ns_it->is_string()) return error_reply("CACHE_OWNER_MISMATCH");
    const std::string ns = ns_it->get<std::string>();
    if (auto st = check_cache_path_segment(ns); !st) return error_reply(st.error());
    if (auto st = ensure_inside_cache_root(root); !st) return error_reply(st.error());
    Json items = Json::array(), skipped = Json::array();
    std::uint64_t total = 0;
    auto fsys = cache_fs_shared();
    auto root_info = fsys->stat(root);
    if (!root_info || root_info->kind == EntryKind::Missing)
        return Json{{"ok", true}, {"items", items}, {"totalBytes", 0}, {"skipped", skipped}};
    auto projects = fsys->list_dir(root);
    if (!projects) return error_reply(projects.error().text);
    const std::string prefix = ns + "__";
    for (const auto& p : *projects) {
        if (!starts_with(p.name, prefix)) continue;
        const fs::path project_dir = root / p.name;
        if (auto st = ensure_inside_cache_root(project_dir); !st) return error_reply(st.error());
        if (p.kind != EntryKind::Dir) continue;
        auto size = tree_size_bytes(project_dir);
        if (!size) return error_reply(size.error());
        total += *size;
        auto runs = fsys->list_dir(project_dir);
        if (!runs) return error_reply(runs.error().text);
        for (const auto& r : *runs) {
            if (!starts_with(r.name, kCheckpointPrefix) || r.kind != EntryKind::Dir) continue;
            const fs::path dir = project_dir / r.name;
            auto record = fsys->lstat(dir / "checkpoint.json");
            if (!record || record->kind == EntryKind::Missing) continue;
            tidy_checkpoint_folder(*fsys, dir);
            auto item = read_checkpoint_json(root, Json{{"namespaceId", ns}, {"project", p.name}, {"runId", r.name}});
            if (item) {
                items.push_back(std::move(*item));
            } else {
                skipped.push_back(Json{{"project", p.name}, {"runId", r.name}, {"error", item.error()}});
                print_out("[检查点] 跳过一个不完整的检查点目录 " + p.name + "/" + r.name + "：" + item.error());
            }
        }
    }
    return Json{{"ok", true}, {"items", std::move(items)}, {"totalBytes", total}, {"skipped", std::move(skipped)}};
}

Json purge_checkpoint(const Json& request) {
    if (auto st = refuse_while_migrating(); !st) return error_reply(st.error());
    const fs::path root = resolve_cache_root();
    auto item = read_checkpoint_json(root, request);
    if (!item) return error_reply(item.error());
    auto key = run_key_from_request(request);
    if (!key) return error_reply(key.error());
    const fs::path dir = root / key->project / key->run_id;
    RunFolderLock hold(dir);
    const fs::path image = dir / "canvas.png";
    if (auto st = ensure_inside_cache_root(image); !st) return error_reply(st.error());
    auto fsys = cache_fs_shared();
    auto info = fsys->lstat(image);
    if (!info) return error_reply(info.error().text);
    if (info->kind != EntryKind::Missing)
        if (auto e = fsys->remove(image)) return error_reply(e->text);
    if (auto e = fsys->remove(dir / "checkpoint.json")) return error_reply(e->text);
    if (auto e = fsys->remove(dir)) return error_reply(e->text);
    if (auto st = write_tombstones(key->project, key->run_id, std::string("checkpoint-purged")); !st)
        return error_reply(st.error());
    return Json{{"ok", true}, {"freedBytes", (*item)["sizeBytes"]}};
}

void register_checkpoint_commands(CommandTable& table) {
    table.add("cache_checkpoint_inventory", Runs::Task, [](App& app, Request& r) {
        Args a(r);
        Json request = a.value("request");
        if (a.rejected(r)) return;
        Json reply;
        try {
            reply = run_blocking(app.exec(), [&] { return checkpoint_inventory(request); });
        } catch (const std::exception& e) {
            reply = error_reply(std::string("CACHE_INVENTORY_PANIC: ") + e.what());
        } catch (...) {
            reply = error_reply("CACHE_INVENTORY_PANIC: unknown failure");
        }
        r.reply.resolve(reply);
    });
    table.add("cache_purge_checkpoint", Runs::Main, [](App&, Request& r) {
        Args a(r);
        Json request = a.value("request");
        if (a.rejected(r)) return;
        r.reply.resolve(purge_checkpoint(request));
    });
}

}  // namespace k4::cache
