#include "cache/recycle_bin.h"

#include <algorithm>
#include <chrono>
#include <fmt/format.h>
#include <optional>
#include <vector>

#include "cache/cache_fs.h"
#include "cache/cache_root.h"
#include "cache/run_cache.h"
#include "cache/tombstones.h"
#include "core/app.h"
#include "core/clock.h"
#include "core/command.h"

namespace k4::cache {

namespace fs = std::filesystem;

namespace {

std::string text_of(const Json& obj, const char* key) {
    if (!obj.is_object()) return {};
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::string> optional_text(const Json* obj, const char* key) {
    if (!obj || !obj->is_object()) return std::nullopt;
    auto it = obj->find(key);
    if (it == obj->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

bool exists_nofollow(const fs::path& p) {
    auto info = cache_fs_shared()->lstat(p);
    return !info || info->kind != EntryKind::Missing;
}

bool is_dir_nofollow(const fs::path& p) {
    auto info = cache_fs_shared()->lstat(p);
    return info && info->kind == EntryKind::Dir;
}

Status move_noreplace(const fs::path& from, const fs::path& to) {
    if (auto e = cache_fs_shared()->rename_noreplace(from, to)) return fail(e->text);
    return {};
}

Status write_pretty(const fs::path& file, const Json& value) {
    std::string text;
    try {
        text = dump_json_pretty(value);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    return write_file_atomic(file, text);
}

Json aborted_record(const std::string& id) {
    return Json{{"id", id}, {"recoveryId", id}, {"status", "aborted"}};
}

Json with_status(Json record, const char* status) {
    record["status"] = status;
    return record;
}

// The shot index of "outputIndex" when it is a non-negative JSON integer.
std::optional<std::size_t> output_index(const Json& obj) {
    if (!obj.is_object()) return std::nullopt;
    auto it = obj.find("outputIndex");
    if (it == obj.end() || !it->is_number_integer()) return std::nullopt;
    if (it->is_number_unsigned()) return static_cast<std::size_t>(it->get<std::uint64_t>());
    auto v = it->get<std::int64_t>();
    if (v < 0) return std::nullopt;
    return static_cast<std::size_t>(v);
}

bool is_index(const Json& v, std::size_t idx) {
    return v.is_number_integer() && (v.is_number_unsigned() || v.get<std::int64_t>() >= 0) &&
           v.get<std::uint64_t>() == idx;
}

void mark_output_deleted(Json& meta, std::size_t idx, const std::string& id) {
    Json& shot = meta["shots"][idx];
    if (shot.is_null()) shot = Json::object();
    shot["deleted"] = true;
    shot["hasImage"] = false;
    shot["done"] = false;
    shot["deletionId"] = id;
    auto it = meta.find("deletedOutputs");
    if (it == meta.end() || !it->is_array()) meta["deletedOutputs"] = Json::array();
    Json& list = meta["deletedOutputs"];
    if (std::none_of(list.begin(), list.end(), [&](const Json& v) { return is_index(v, idx); })) list.push_back(idx);
}

// Edits the run's current metadata rather than writing "before.json" back: that copy predates
// every later deletion of the run, which it would silently undo.
void mark_output_restored(Json& meta, std::size_t idx, const Json* before, bool image_back) {
    Json& shot = meta["shots"][idx];
    const Json* before_shot = nullptr;
    if (before && before->is_object()) {
        auto s = before->find("shots");
        if (s != before->end() && s->is_array() && s->size() > idx) before_shot = &(*s)[idx];
    }
    if (before_shot) {
        shot = *before_shot;
    } else if (shot.is_object()) {
        shot.erase("deleted");
        shot.erase("deletionId");
        if (image_back) {
            shot["hasImage"] = true;
            shot["done"] = true;
        }
    }
    if (auto it = meta.find("deletedOutputs"); it != meta.end() && it->is_array()) {
        Json kept = Json::array();
        for (const auto& v : *it)
            if (!is_index(v, idx)) kept.push_back(v);
        *it = std::move(kept);
    }
}

std::optional<std::string> read_deletion_id(const Json* shot) { return optional_text(shot, "deletionId"); }

struct Entry {
    fs::path dir;
    Json record;
};

Result<Entry> read_recycle_record(const std::string& id) {
    if (auto st = check_cache_path_segment(id); !st) return fail(st.error());
    fs::path entry = trash_dir() / id;
    if (auto st = ensure_inside_cache_root(entry); !st) return fail(st.error());
    std::string text;
    if (!read_cache_file(entry / kManifestName, text)) return fail("回收记录不存在");
    Json record = parse_json(text);
    if (record.is_discarded()) return fail("回收记录损坏");
    return Entry{std::move(entry), std::move(record)};
}

std::optional<Json> read_json_file(const fs::path& file) {
    std::string text;
    if (!read_cache_file(file, text)) return std::nullopt;
    Json j = parse_json(text);
    if (j.is_discarded()) return std::nullopt;
    return j;
}

// The metadata a restore of an output puts back: "before.json", else the record's "before".
std::optional<Json> read_before_field(const std::optional<Json>& before_file, const Json& record) {
    if (before_file) return *before_file;
    if (record.is_object())
        if (auto it = record.find("before"); it != record.end()) return *it;
    return std::nullopt;
}

std::vector<std::string> file_names(const Json& record) {
    std::vector<std::string> out;
    if (!record.is_object()) return out;
    auto it = record.find("files");
    if (it == record.end() || !it->is_array()) return out;
    for (const auto& v : *it)
        if (v.is_string()) out.push_back(v.get<std::string>());
    return out;
}

// True when any name fails the segment check.
bool check_cache_path_segments(const std::vector<std::string>& names) {
    return std::any_of(names.begin(), names.end(), [](const std::string& n) { return !check_cache_path_segment(n); });
}

void move_back(const std::vector<std::string>& names, const fs::path& from_dir, const fs::path& to_dir) {
    for (auto it = names.rbegin(); it != names.rend(); ++it) (void)move_noreplace(from_dir / *it, to_dir / *it);
}

struct Owned {
    RunKey key;
    Json meta;
    fs::path run_dir;
};

Result<Owned> common_start(const Json& request) {
    if (auto st = refuse_while_migrating(); !st) return fail(st.error());
    auto owned = load_owned_run_meta(request);
    if (!owned) return fail(owned.error());
    return Owned{std::move(owned->key), std::move(owned->meta), {}};
}

Json base_record(const std::string& id, const RunKey& key, const char* kind) {
    return Json{{"id", id},           {"recoveryId", id}, {"namespaceId", key.namespace_id},
                {"project", key.project}, {"runId", key.run_id}, {"kind", kind},
                {"files", Json::array()}, {"createdAt", recovery_time_now()}, {"status", "pending"}};
}

}  // namespace

std::string recovery_time_now() {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
    std::int64_t secs = ns / 1'000'000'000;
    std::int64_t frac = ns % 1'000'000'000;
    CivilTime t = civil_from_unix_ms(secs * 1000, 0);
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", t.year, t.month, t.day, t.hour, t.minute,
                                  t.second);
    if (frac != 0) {
        if (frac % 1'000'000 == 0) out += fmt::format(".{:03}", frac / 1'000'000);
        else if (frac % 1000 == 0) out += fmt::format(".{:06}", frac / 1000);
        else out += fmt::format(".{:09}", frac);
    }
    return out + "+00:00";
}

Status write_recovery_record(const fs::path& entry, const Json& record) {
    if (auto e = cache_fs_shared()->create_dirs(entry)) return fail(e->text);
    if (auto st = ensure_inside_cache_root(entry); !st) return st;
    return write_pretty(entry / kManifestName, record);
}

Json delete_run(const Json& request) {
    auto hold = lock_requested_run(request);
    auto start = common_start(request);
    if (!start) return error_reply(start.error());
    const RunKey& key = start->key;
    if (is_run_tombstoned(key.project, key.run_id)) return error_reply("CACHE_RUN_DELETED");
    auto run_dir = resolve_run_dir(key.project, key.run_id);
    if (!run_dir) return error_reply(run_dir.error());

    const std::string id = unique_cache_id();
    const fs::path entry = trash_dir() / id;
    const fs::path data = entry / kDataName;
    if (auto e = cache_fs_shared()->create_dirs(entry)) return error_reply(e->text);
    Json record = base_record(id, key, "run");
    if (auto st = write_recovery_record(entry, record); !st) return error_reply(st.error());
    if (auto st = write_pretty(entry / kBeforeName, start->meta); !st) return error_reply(st.error());
    if (auto st = move_noreplace(*run_dir, data); !st) {
        (void)write_recovery_record(entry, aborted_record(id));
        return error_reply(st.error());
    }
    if (auto st = write_tombstones(key.project, key.run_id, id); !st) {
        // Back in place the run is live again, so the record must not stay "pending" (the
        // repair would finish a deletion nobody asked for any more).
        if (move_noreplace(data, *run_dir)) (void)write_recovery_record(entry, aborted_record(id));
        return error_reply(st.error());
    }
    if (auto st = write_recovery_record(entry, with_status(record, "deleted")); !st) return error_reply(st.error());
    Json meta = start->meta;
    meta["deleted"] = true;
    meta["deletionId"] = id;
    return Json{{"ok", true}, {"recoveryId", id}, {"meta", std::move(meta)}, {"freedBytes", 0}};
}

Json delete_output(const Json& request) {
    auto hold = lock_requested_run(request);
    auto start = common_start(request);
    if (!start) return error_reply(start.error());
    const RunKey& key = start->key;
    auto idx = output_index(request);
    if (!idx) return error_reply("结果序号非法");
    const Json before = start->meta;
    Json meta = start->meta;
    auto shots = meta.find("shots");
    if (shots == meta.end() || !shots->is_array() || shots->size() <= *idx) return error_reply("结果不存在");
    const Json& shot = (*shots)[*idx];
    // Every shot the page writes is an object; anything else cannot take the marks.
    if (!shot.is_object() && !shot.is_null()) return error_reply("结果不存在");
    if (read_deleted_flag(&shot) == true) return error_reply("结果已经删除");
    auto run_dir = resolve_run_dir(key.project, key.run_id);
    if (!run_dir) return error_reply(run_dir.error());

    const std::uint64_t n = *idx + 1;
    std::vector<std::string> kept;
    for (std::string name : {fmt::format("output_{}.png", n), fmt::format("thumb_{}.jpg", n)}) {
        fs::path p = *run_dir / name;
        if (!ensure_inside_cache_root(p)) continue;
        auto info = cache_fs_shared()->lstat(p);
        if (info && info->kind == EntryKind::File) kept.push_back(std::move(name));
    }
    if (kept.empty()) return error_reply("结果文件不存在");

    const std::string id = unique_cache_id();
    const fs::path entry = trash_dir() / id;
    const fs::path data = entry / kDataName;
    if (auto e = cache_fs_shared()->create_dirs(data)) return error_reply(e->text);
    Json record = base_record(id, key, "output");
    record["outputIndex"] = *idx;
    record["files"] = kept;
    if (auto st = write_recovery_record(entry, record); !st) return error_reply(st.error());
    if (auto st = write_pretty(entry / kBeforeName, before); !st) return error_reply(st.error());

    std::vector<std::string> moved;
    for (const auto& name : kept) {
        if (auto st = move_noreplace(*run_dir / name, data / name); !st) {
            move_back(moved, data, *run_dir);
            (void)write_recovery_record(entry, aborted_record(id));
            return error_reply(st.error());
        }
        moved.push_back(name);
    }
    mark_output_deleted(meta, *idx, id);
    if (auto st = write_pretty(*run_dir / "meta.json", meta); !st) {
        move_back(moved, data, *run_dir);
        (void)write_recovery_record(entry, aborted_record(id));
        return error_reply(st.error());
    }
    if (auto st = write_recovery_record(entry, with_status(record, "deleted")); !st) return error_reply(st.error());
    return Json{{"ok", true}, {"recoveryId", id}, {"meta", std::move(meta)}};
}

Json list_deleted(const std::string& namespace_id) {
    auto refuse = [](const std::string& error) {
        return Json{{"ok", false}, {"items", Json::array()}, {"error", error}};
    };
    if (auto st = refuse_while_migrating(); !st) return refuse(st.error());
    if (auto st = check_cache_path_segment(namespace_id); !st) return refuse(st.error());
    const fs::path trash = trash_dir();
    if (auto st = ensure_inside_cache_root(trash); !st) return refuse(st.error());
    repair_recycle_bin();
    auto fsys = cache_fs_shared();
    auto entries = fsys->list_dir(trash);
    if (!entries) return Json{{"ok", true}, {"items", Json::array()}};
    std::vector<Json> items;
    for (const auto& e : *entries) {
        fs::path dir = trash / e.name;
        auto info = fsys->lstat(dir);
        if (!info) continue;
        if (info->kind == EntryKind::Link) return refuse("CACHE_LINK_DENIED");
        if (info->kind != EntryKind::Dir) continue;
        if (auto st = ensure_inside_cache_root(dir / kManifestName); !st) return refuse(st.error());
        auto record = read_json_file(dir / kManifestName);
        if (!record || !record->is_object()) continue;
        if (text_of(*record, "status") != "deleted") continue;
        auto ns = record->find("namespaceId");
        if (ns == record->end() || !ns->is_string() || *ns != namespace_id) continue;
        items.push_back(std::move(*record));
    }
    auto created = [](const Json& r) { return optional_text(&r, "createdAt"); };
    std::stable_sort(items.begin(), items.end(), [&](const Json& a, const Json& b) {
        auto ca = created(a), cb = created(b);
        if (!ca || !cb) return ca.has_value() && !cb.has_value();
        return *ca > *cb;
    });
    Json out = Json::array();
    for (auto& i : items) out.push_back(std::move(i));
    return Json{{"ok", true}, {"items", std::move(out)}};
}

Json restore_deleted(const Json& request) {
    if (auto st = refuse_while_migrating(); !st) return error_reply(st.error());
    const std::string ns = text_of(request, "namespaceId");
    const std::string rid = text_of(request, "recoveryId");
    if (ns.empty() || rid.empty()) return error_reply("恢复参数不完整");
    if (auto st = check_cache_path_segment(ns); !st) return error_reply(st.error());
    auto entry = read_recycle_record(rid);
    if (!entry) return error_reply(entry.error());
    const Json& record = entry->record;
    if (text_of(record, "status") != "deleted" || !record.is_object() || !record.contains("namespaceId") ||
        !record["namespaceId"].is_string() || record["namespaceId"] != ns)
        return error_reply("缓存账号空间不匹配");
    const std::string project = text_of(record, "project");
    const std::string run_id = text_of(record, "runId");
    auto run_dir = resolve_run_dir(project, run_id);
    if (!run_dir) return error_reply(run_dir.error());
    if (project.rfind(ns + "__", 0) != 0) return error_reply("缓存账号空间不匹配");
    RunFolderLock hold(*run_dir);
    const fs::path data = entry->dir / kDataName;
    auto done = [&] {
        (void)write_recovery_record(entry->dir, with_status(record, "restored"));
        return Json{{"ok", true}, {"project", project}, {"runId", run_id}};
    };
    // Everything was put back where it was: the entry stays listed and can be tried again.
    auto undone = [&](const std::string& error) {
        (void)write_recovery_record(entry->dir, with_status(record, "deleted"));
        return error_reply(error);
    };

    if (text_of(record, "kind") == "run") {
        if (exists_nofollow(*run_dir)) return error_reply("恢复目标已经存在");
        (void)write_recovery_record(entry->dir, with_status(record, "restoring"));
        if (auto st = move_noreplace(data, *run_dir); !st) return undone(st.error());
        if (auto st = write_tombstones(project, run_id, std::nullopt); !st) {
            // A run back in its folder but still tombstoned would be neither listed nor
            // restorable: it goes back into the bin.
            if (move_noreplace(*run_dir, data)) return undone(st.error());
            return error_reply(st.error());
        }
        return done();
    }

    auto meta = read_run_meta(project, run_id);
    if (!meta) return error_reply(meta.error());
    std::optional<std::size_t> idx = output_index(record);
    const Json* shot = nullptr;
    if (idx && meta->is_object()) {
        auto shots = meta->find("shots");
        if (shots != meta->end() && shots->is_array() && shots->size() > *idx) shot = &(*shots)[*idx];
    }
    if (!shot || read_deletion_id(shot) != optional_text(&record, "id")) return error_reply("恢复记录已失效");
    auto before = read_before_field(read_json_file(entry->dir / kBeforeName), record);
    auto names = file_names(record);
    if (check_cache_path_segments(names)) return error_reply("CACHE_PATH_INVALID");
    for (const auto& name : names)
        if (exists_nofollow(*run_dir / name)) return error_reply("CACHE_RESTORE_CONFLICT");

    (void)write_recovery_record(entry->dir, with_status(record, "restoring"));
    std::vector<std::string> moved;
    for (const auto& name : names) {
        if (auto e = cache_fs_shared()->rename_noreplace(data / name, *run_dir / name)) {
            move_back(moved, *run_dir, data);
            return undone(e->kind == FsErrorKind::Exists ? "CACHE_RESTORE_CONFLICT" : e->text);
        }
        moved.push_back(name);
    }
    Json edited = *meta;
    const std::string image = fmt::format("output_{}.png", *idx + 1);
    mark_output_restored(edited, *idx, before ? &*before : nullptr,
                         std::find(moved.begin(), moved.end(), image) != moved.end());
    if (auto st = write_pretty(*run_dir / "meta.json", edited); !st) {
        move_back(moved, *run_dir, data);
        return undone(st.error());
    }
    return done();
}

Json purge_deleted(const Json& request) {
    if (auto st = refuse_while_migrating(); !st) return error_reply(st.error());
    const std::string ns = text_of(request, "namespaceId");
    const std::string rid = text_of(request, "recoveryId");
    if (auto st = check_cache_path_segment(ns); !st) return error_reply(st.error());
    auto entry = read_recycle_record(rid);
    if (!entry) return error_reply(entry.error());
    const Json& record = entry->record;
    if (text_of(record, "status") != "deleted" || !record.contains("namespaceId") ||
        !record["namespaceId"].is_string() || record["namespaceId"] != ns)
        return error_reply("缓存账号空间不匹配");
    const fs::path data = entry->dir / kDataName;
    auto size = tree_size_bytes(data);
    if (!size) return error_reply(size.error());
    // Before the record says so: the start's pruning, which may be running now, drops the
    // tombstone of a purged run, and a task of this run of the page may still hold it.
    if (text_of(record, "kind") == "run") hold_tombstone_for_this_run(text_of(record, "project"), text_of(record, "runId"));
    if (auto st = write_recovery_record(entry->dir, with_status(record, "purging")); !st)
        return error_reply(st.error());
    if (auto e = cache_fs_shared()->remove_tree(data)) return error_reply(e->text);
    (void)write_recovery_record(entry->dir, with_status(record, "purged"));
    return Json{{"ok", true}, {"freedBytes", *size}};
}

bool is_tween_file_name(std::string_view name) {
    return name.size() >= 6 && name.substr(0, 6) == "tween_" && (name.ends_with(".png") || name.ends_with(".json"));
}

namespace {
std::size_t tween_batch(const Json& request) {
    constexpr std::size_t kDefault = 400, kMax = 2000;
    if (!request.is_object()) return kDefault;
    auto it = request.find("batch");
    if (it == request.end() || !it->is_number_integer()) return kDefault;
    if (!it->is_number_unsigned() && it->get<std::int64_t>() < 0) return kDefault;
    std::uint64_t v = it->get<std::uint64_t>();
    return v == 0 ? 1 : static_cast<std::size_t>(std::min<std::uint64_t>(v, kMax));
}

std::uint64_t count_tween_names(const fs::path& dir) {
    auto entries = cache_fs_shared()->list_dir(dir);
    if (!entries) return 0;
    return static_cast<std::uint64_t>(
        std::count_if(entries->begin(), entries->end(), [](const DirEntry& e) { return is_tween_file_name(e.name); }));
}
}  // namespace

Json purge_tween_files(const Json& request) {
    auto hold = lock_requested_run(request);
    auto start = common_start(request);
    if (!start) return error_reply(start.error());
    const RunKey& key = start->key;
    const std::size_t batch = tween_batch(request);
    auto run_dir = resolve_run_dir(key.project, key.run_id);
    if (!run_dir) return error_reply(run_dir.error());
    auto nothing = [] {
        return Json{{"ok", true}, {"removed", 0}, {"bytes", 0}, {"remaining", 0}, {"recoveryId", nullptr}};
    };
    if (!is_dir_nofollow(*run_dir)) return nothing();
    auto fsys = cache_fs_shared();
    auto entries = fsys->list_dir(*run_dir);
    if (!entries) return error_reply(entries.error().text);
    struct Chosen {
        std::string name;
        std::uint64_t size;
    };
    std::vector<Chosen> chosen;
    for (const auto& e : *entries) {
        if (chosen.size() >= batch) break;
        if (!is_tween_file_name(e.name)) continue;
        fs::path p = *run_dir / e.name;
        if (!ensure_inside_cache_root(p)) continue;
        auto info = fsys->lstat(p);
        if (!info || info->kind != EntryKind::File) continue;
        chosen.push_back({e.name, info->size});
    }
    if (chosen.empty()) return nothing();

    const std::string id = unique_cache_id();
    const fs::path entry = trash_dir() / id;
    const fs::path data = entry / kDataName;
    if (auto e = fsys->create_dirs(data)) return error_reply(e->text);
    Json record = base_record(id, key, "tween");
    for (const auto& c : chosen) record["files"].push_back(c.name);
    if (auto st = write_recovery_record(entry, record); !st) return error_reply(st.error());
    Json moved = Json::array();
    std::uint64_t bytes = 0;
    for (const auto& c : chosen) {
        if (!move_noreplace(*run_dir / c.name, data / c.name)) continue;
        moved.push_back(c.name);
        bytes += c.size;
    }
    if (moved.empty()) {
        (void)write_recovery_record(entry, aborted_record(id));
        return error_reply("没能移动任何插帧文件");
    }
    record["files"] = moved;
    if (auto st = write_recovery_record(entry, with_status(record, "deleted")); !st) return error_reply(st.error());
    return Json{{"ok", true},
                {"recoveryId", id},
                {"removed", moved.size()},
                {"bytes", bytes},
                {"remaining", count_tween_names(*run_dir)}};
}

// ---- repair

namespace {

void repair_run(const Entry& e, const std::string& status, const fs::path& run_dir, const std::string& project,
                const std::string& run_id, const std::string& id) {
    const fs::path data = e.dir / kDataName;
    const bool in_bin = is_dir_nofollow(data);
    if (status == "pending") {
        if (!in_bin) {
            (void)write_recovery_record(e.dir, aborted_record(id));
            return;
        }
        if (!write_tombstones(project, run_id, id)) return;
        (void)write_recovery_record(e.dir, with_status(e.record, "deleted"));
    } else if (status == "restoring") {
        if (in_bin) {
            (void)write_recovery_record(e.dir, with_status(e.record, "deleted"));
            return;
        }
        if (!is_dir_nofollow(run_dir)) return;
        if (!write_tombstones(project, run_id, std::nullopt)) return;
        (void)write_recovery_record(e.dir, with_status(e.record, "restored"));
    }
}

void repair_output(const Entry& e, const std::string& status, const fs::path& run_dir, const std::string& project,
                   const std::string& run_id, const std::string& id) {
    const fs::path data = e.dir / kDataName;
    auto names = file_names(e.record);
    if (check_cache_path_segments(names)) return;
    auto idx = output_index(e.record);
    std::vector<std::string> in_bin, live;
    for (const auto& n : names) {
        if (exists_nofollow(data / n)) in_bin.push_back(n);
        else if (exists_nofollow(run_dir / n)) live.push_back(n);
    }
    auto meta = read_run_meta(project, run_id);
    if (status == "pending") {
        if (in_bin.empty()) {
            (void)write_recovery_record(e.dir, aborted_record(id));
            return;
        }
        for (const auto& n : live)
            if (!move_noreplace(run_dir / n, data / n)) return;
        if (!idx || !meta || !meta->is_object()) return;
        auto shots = meta->find("shots");
        if (shots == meta->end() || !shots->is_array() || shots->size() <= *idx) return;
        if (read_deletion_id(&(*shots)[*idx]) != id) {
            Json edited = *meta;
            mark_output_deleted(edited, *idx, id);
            if (!write_pretty(run_dir / "meta.json", edited)) return;
        }
        (void)write_recovery_record(e.dir, with_status(e.record, "deleted"));
    } else if (status == "restoring") {
        if (live.empty()) {
            (void)write_recovery_record(e.dir, with_status(e.record, "deleted"));
            return;
        }
        std::vector<std::string> moved = live;
        for (const auto& n : in_bin) {
            if (!move_noreplace(data / n, run_dir / n)) {
                move_back(moved, run_dir, data);
                (void)write_recovery_record(e.dir, with_status(e.record, "deleted"));
                return;
            }
            moved.push_back(n);
        }
        if (!idx || !meta || !meta->is_object()) return;
        auto shots = meta->find("shots");
        if (shots == meta->end() || !shots->is_array() || shots->size() <= *idx) return;
        if (read_deletion_id(&(*shots)[*idx]) == id) {
            auto before = read_before_field(read_json_file(e.dir / kBeforeName), e.record);
            Json edited = *meta;
            const std::string image = fmt::format("output_{}.png", *idx + 1);
            mark_output_restored(edited, *idx, before ? &*before : nullptr,
                                 std::find(moved.begin(), moved.end(), image) != moved.end());
            if (!write_pretty(run_dir / "meta.json", edited)) return;
        }
        (void)write_recovery_record(e.dir, with_status(e.record, "restored"));
    }
}

void repair_tween(const Entry& e, const std::string& id) {
    auto listed = cache_fs_shared()->list_dir(e.dir / kDataName);
    Json files = Json::array();
    if (listed)
        for (const auto& d : *listed)
            if (is_tween_file_name(d.name)) files.push_back(d.name);
    if (files.empty()) {
        (void)write_recovery_record(e.dir, aborted_record(id));
        return;
    }
    Json record = with_status(e.record, "deleted");
    record["files"] = std::move(files);
    (void)write_recovery_record(e.dir, record);
}

}  // namespace

void repair_recycle_bin() {
    const fs::path trash = trash_dir();
    if (!ensure_inside_cache_root(trash)) return;
    auto fsys = cache_fs_shared();
    auto entries = fsys->list_dir(trash);
    if (!entries) return;
    for (const auto& d : *entries) {
        if (d.kind != EntryKind::Dir || !check_cache_path_segment(d.name)) continue;
        auto e = read_recycle_record(d.name);
        if (!e || !e->record.is_object()) continue;
        const std::string status = text_of(e->record, "status");
        if (status != "pending" && status != "restoring" && status != "purging") continue;
        const std::string id = text_of(e->record, "id");
        if (id != d.name) continue;
        if (status == "purging") {
            if (!fsys->remove_tree(e->dir / kDataName)) (void)write_recovery_record(e->dir, with_status(e->record, "purged"));
            continue;
        }
        const std::string project = text_of(e->record, "project");
        const std::string run_id = text_of(e->record, "runId");
        auto run_dir = resolve_run_dir(project, run_id);
        if (!run_dir) continue;
        const std::string kind = text_of(e->record, "kind");
        if (kind == "run") repair_run(*e, status, *run_dir, project, run_id, id);
        else if (kind == "tween") {
            if (status == "pending") repair_tween(*e, id);
        } else repair_output(*e, status, *run_dir, project, run_id, id);
    }
}

void register_recycle_commands(CommandTable& table) {
    auto with_request = [](Json (*body)(const Json&)) {
        return [body](App&, Request& r) {
            Args a(r);
            Json request = a.value("request");
            if (a.rejected(r)) return;
            r.reply.resolve(body(request));
        };
    };
    table.add("cache_delete_run", Runs::Main, with_request(&delete_run));
    table.add("cache_delete_output", Runs::Main, with_request(&delete_output));
    table.add("cache_restore_deleted", Runs::Main, with_request(&restore_deleted));
    table.add("cache_purge_deleted", Runs::Main, with_request(&purge_deleted));
    table.add("cache_purge_tween_files", Runs::Main, with_request(&purge_tween_files));
    table.add("cache_list_deleted", Runs::Main, [](App&, Request& r) {
        Args a(r);
        std::string ns = a.text("namespaceId");
        if (a.rejected(r)) return;
        r.reply.resolve(list_deleted(ns));
    });
}

}  // namespace k4::cache
