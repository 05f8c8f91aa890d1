#include "cache/cache_move.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "cache/cache_fs.h"
#include "cache/cache_root.h"
#include "core/app.h"
#include "core/command.h"
#include "core/executors.h"
#include "core/paths.h"
#include "platform/dialogs.h"

namespace k4::cache {

namespace fs = std::filesystem;

namespace {

// The flag comes down on every way out of a move, an exception included: a flag left up would
// lock every cache writer out until the program restarts.
struct MigrationFlag {
    bool raised = begin_cache_migration();
    ~MigrationFlag() {
        if (raised) end_cache_migration();
    }
};

std::string compact(const Json& j) { return dump_json(j); }

bool same_file_list(const std::vector<TreeFile>& a, const std::vector<TreeFile>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].rel != b[i].rel || a[i].size != b[i].size) return false;
    return true;
}

// Whole components: "/a/bc" is not inside "/a/b"; equal paths count as inside.
bool is_inside(const fs::path& inner, const fs::path& outer) {
    auto o = outer.begin(), i = inner.begin();
    for (; o != outer.end(); ++o, ++i) {
        if (o->empty() && std::next(o) == outer.end()) break;  // a trailing separator
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}

fs::path canonical_or_same(const fs::path& p) {
    auto c = cache_fs_shared()->canonical(p);
    return c ? *c : p;
}

Json settings_record(const std::string& id, const fs::path& target) {
    return Json{{"id", id}, {"root", path_text(target)}, {"version", 1}};
}

Json marker_record(const std::string& id) { return Json{{"id", id}, {"version", 1}}; }

}  // namespace

Result<std::string> file_sha256_hex(const fs::path& file) {
    if (auto st = ensure_inside_cache_root(file); !st) return fail(st.error());
    auto hex = cache_fs_shared()->sha256_hex(file);
    if (!hex) return fail(hex.error().text);
    return *hex;
}

namespace {
// A file changed this recently may be written again within the same tick of the clock that
// stamps its change time, which its identity would then not show: such a file is compared
// again byte for byte instead.
constexpr std::int64_t kRecentChangeNs = 2'000'000'000;

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}
}  // namespace

Result<Json> migrate_cache_root(const MigrationContext& ctx) {
    auto fsys = cache_fs_shared();
    auto files = list_tree_files(ctx.source);
    if (!files) return fail(files.error());
    if (auto st = ensure_inside_cache_root(ctx.staging); !st) return fail(st.error());
    if (auto e = fsys->create_dirs(ctx.staging)) return fail(e->text);
    std::uint64_t copied = 0;
    // Each source as it was when copied: who it is (a write or a replacement changes that),
    // and whether its last change was so recent that only its bytes can tell.
    struct Seen {
        FileIdentity id;
        bool recent = false;
    };
    std::vector<Seen> seen;
    seen.reserve(files->size());
    for (const auto& f : *files) {
        const fs::path from = ctx.source / f.rel;
        const fs::path to = ctx.staging / f.rel;
        if (auto st = ensure_inside_cache_root(from); !st) return fail(st.error());
        if (!to.has_parent_path()) return fail("缓存目标无父目录");
        if (auto st = ensure_inside_cache_root(to.parent_path()); !st) return fail(st.error());
        if (auto e = fsys->create_dirs(to.parent_path())) return fail(e->text);
        auto before = fsys->identity(from);
        if (!before) return fail(before.error().text);
        if (auto e = fsys->copy_new(from, to)) return fail(e->text);
        auto info = fsys->lstat(to);
        if (!info) return fail(info.error().text);
        if (info->kind != EntryKind::File || info->size != f.size) return fail("CACHE_COPY_VERIFY_FAILED");
        // The copy, read back after its flush, against its source: byte for byte, which no
        // digest beats, and the source is still in memory from the copy.
        auto same = fsys->same_content(from, to);
        if (!same) return fail(same.error().text);
        if (!*same) return fail("CACHE_COPY_VERIFY_FAILED");
        auto after = fsys->identity(from);
        if (!after) return fail(after.error().text);
        if (!(*after == *before)) return fail("CACHE_SOURCE_CHANGED");
        seen.push_back({*after, now_ns() - std::max(after->mtime_ns, after->ctime_ns) < kRecentChangeNs});
        copied += f.size;
    }
    // A writer that passed its flag test just before the move may still have written into the
    // old root: what was copied must still be what is there. Every write and every replacement
    // of a file changes its identity; a file changed too recently for that to show is read again.
    auto again = list_tree_files(ctx.source);
    if (!again) return fail(again.error());
    if (!same_file_list(*files, *again)) return fail("CACHE_SOURCE_CHANGED");
    for (std::size_t i = 0; i < files->size(); ++i) {
        const fs::path from = ctx.source / (*files)[i].rel;
        auto now = fsys->identity(from);
        if (!now || !(*now == seen[i].id)) return fail("CACHE_SOURCE_CHANGED");
        if (!seen[i].recent) continue;
        auto same = fsys->same_content(from, ctx.staging / (*files)[i].rel);
        if (!same || !*same) return fail("CACHE_SOURCE_CHANGED");
    }
    // Marker and renamed root reach the disk before the settings file names them.
    if (auto st = write_file_atomic(ctx.staging / kRootMarkerName, compact(marker_record(ctx.id))); !st)
        return fail(st.error());
    if (auto e = fsys->rename_noreplace(ctx.staging, ctx.target)) return fail(e->text);
    (void)fsys->sync_dir(ctx.target.parent_path());
    if (auto st = write_file_atomic(cache_settings_path(), compact(settings_record(ctx.id, ctx.target))); !st) {
        std::string text;
        if (read_cache_file(ctx.target / kRootMarkerName, text)) {
            Json marker = parse_json(text);
            if (marker.is_object() && marker.value("id", Json()) == ctx.id) (void)fsys->remove_tree(ctx.target);
        }
        return fail(st.error());
    }
    forget_cache_root_memo();
    return Json{{"copiedBytes", copied},       {"copiedFiles", files->size()},
                {"ok", true},                  {"oldRootRetained", true},
                {"previousRoot", path_text(ctx.source)}, {"root", path_text(ctx.target)}};
}

Result<Json> write_cache_marker(const fs::path& old_root, const fs::path& target, const std::string& reason) {
    auto fsys = cache_fs_shared();
    const std::string id = unique_cache_id();
    if (auto e = fsys->create_dirs(target)) return fail(e->text);
    if (auto st = write_file_atomic(target / kRootMarkerName, compact(marker_record(id))); !st) {
        (void)fsys->remove_tree(target);
        return fail(st.error());
    }
    (void)fsys->sync_dir(target.parent_path());
    if (auto st = write_file_atomic(cache_settings_path(), compact(settings_record(id, target))); !st) {
        (void)fsys->remove_tree(target);
        return fail(st.error());
    }
    forget_cache_root_memo();
    return Json{{"copiedBytes", 0},
                {"copiedFiles", 0},
                {"freshStart", true},
                {"ok", true},
                {"oldRootRetained", true},
                {"previousRoot", path_text(old_root)},
                {"root", path_text(target)},
                {"skippedReason", reason}};
}

Json choose_cache_root(platform::Dialogs* dialogs, std::string_view caller_label) {
    if (caller_label != "main") return error_reply("只能从软件主窗口迁移缓存");
    const Json cancelled{{"cancelled", true}, {"error", "CACHE_PICK_CANCELLED"}, {"ok", false}};
    if (!dialogs) return cancelled;
    auto chosen = dialogs->pick({.owner = std::string(caller_label), .kind = platform::PickKind::Folder});
    if (!chosen || chosen->empty() || !chosen->is_absolute()) return cancelled;
    const fs::path old_root = resolve_cache_root();
    const fs::path target = *chosen / kMovedRootName;
    auto old_check = ensure_inside_cache_root(old_root);
    if (auto st = ensure_inside_cache_root(*chosen); !st) return error_reply(st.error());
    auto fsys = cache_fs_shared();
    auto target_taken = [&] {
        auto info = fsys->lstat(target);
        return !info || info->kind != EntryKind::Missing;
    };

    if (!old_check) {
        if (target_taken()) return error_reply("目标目录不是空目录");
        MigrationFlag flag;
        if (!flag.raised) return error_reply("CACHE_MIGRATING");
        auto r = write_cache_marker(old_root, target, old_check.error());
        return r ? *r : error_reply(r.error());
    }

    const fs::path canon_old = canonical_or_same(old_root);
    const fs::path canon_chosen = canonical_or_same(*chosen);
    if (target_taken()) return error_reply("目标目录不是空目录");
    if (is_inside(canon_chosen, canon_old) || is_inside(canon_old, canon_chosen))
        return error_reply("缓存目录不能互相包含");
    MigrationFlag flag;
    if (!flag.raised) return error_reply("CACHE_MIGRATING");
    const std::string id = unique_cache_id();
    const fs::path staging = *chosen / (".LumivanderK4Cache." + id + ".staging");
    auto moved = migrate_cache_root({old_root, staging, id, target});
    if (!moved) {
        (void)fsys->remove_tree(staging);
        return error_reply(moved.error());
    }
    return *moved;
}

void register_cache_move_commands(CommandTable& table) {
    table.add("cache_choose_root", Runs::Task, [](App& app, Request& r) {
        auto dialogs = app.service<platform::Dialogs>();
        const std::string label = r.caller.label;
        Json reply;
        try {
            reply = run_blocking(app.exec(), [&] { return choose_cache_root(dialogs.get(), label); });
        } catch (const std::exception& e) {
            reply = error_reply(std::string("CACHE_MIGRATE_THREAD_FAILED: ") + e.what());
        } catch (...) {
            reply = error_reply("CACHE_MIGRATE_THREAD_FAILED: unknown failure");
        }
        r.reply.resolve(reply);
    });
}

}  // namespace k4::cache
