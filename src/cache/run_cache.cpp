/*
 * Keeps the files of cached runs on disk and answers the page's commands that begin, write, read,
 * list, measure and open them. Beginning a run creates its folder and hands out a single-use token
 * bound to it. A file write spends such a token, while metadata writes name the project and run
 * directly. Both kinds of write, when posted by the command handlers, go through a lane per run
 * folder that runs them in order and under the folder's mutex. The listing and the usage report
 * share one walk over project and run folders, then read each run in parallel into its own slot.
 * Installation repairs the recycle bin before it posts the background clean-up.
 */
#include "cache/run_cache.h"

#include <algorithm>
#include <chrono>
#include <fmt/format.h>
#include <map>
#include <unordered_map>
#include <functional>
#include <thread>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "cache/cache_fs.h"
#include "cache/cache_root.h"
#include "cache/overlay_state.h"
#include "cache/recycle_bin.h"
#include "cache/checkpoints.h"
#include "cache/cache_move.h"
#include "cache/tombstones.h"
#include "core/app.h"
#include "core/capture_files.h"
#include "core/clock.h"
#include "core/command.h"
#include "core/executors.h"
#include "core/text.h"
#include "platform/desktop.h"

namespace k4::cache {

namespace fs = std::filesystem;

namespace {

// A string shorter than the prefix compares unequal rather than throwing, because substr clamps
// the length.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

Json ok_reply() { return Json{{"ok", true}}; }

// A failed file write: the class of the failure and the run folder it was for, so the page
// can tell a full disk from a locked file.
Json write_failure(const std::string& error, const fs::path& run_dir) {
    return Json{{"ok", false}, {"kind", io_error_text(error)}, {"path", path_text(run_dir)}, {"error", error}};
}

// An unreadable file and one that does not parse both give nothing, so a caller cannot tell a
// missing file from a damaged one. The result may be any JSON type, hence the is_object checks at
// the callers.
std::optional<Json> read_json(const fs::path& file) {
    std::string text;
    if (!read_cache_file(file, text)) return std::nullopt;
    Json j = parse_json(text);
    if (j.is_discarded()) return std::nullopt;
    return j;
}

std::optional<std::uint64_t> issue_write_token(OverlayState& overlay, const fs::path& run_dir) {
    try {
        auto d = overlay.data.lock();
        // Unsigned arithmetic wraps: after UINT64_MAX the sum is 0, which the next line turns into
        // 1.
        std::uint64_t token = d->last_write_token + 1;  // wraps
        if (token == 0) token = 1;                      // 0 is never a valid token
        d->write_tokens[token] = run_dir;
        // The counter moves only once the entry is stored, so a throw above leaves it as it was
        // and the next call tries the same number.
        d->last_write_token = token;
        return token;
    } catch (const std::exception&) {
        // The table could not take the entry: answering a token that no write accepts would
        // report success for a run that can never be written.
        return std::nullopt;
    }
}

// Finds and erases under one lock, so of two writes that carry the same token only the first gets
// the folder. An unknown or spent token gives nothing.
std::optional<fs::path> take_write_token(OverlayState& overlay, std::uint64_t token) {
    if (token == 0) return std::nullopt;
    auto d = overlay.data.lock();
    auto it = d->write_tokens.find(token);
    if (it == d->write_tokens.end()) return std::nullopt;
    fs::path dir = std::move(it->second);
    d->write_tokens.erase(it);
    return dir;
}

// Accepts decimal digits with at most one leading '+'. Leading zeros pass, so "007" is 7; an empty
// string, a lone "+", a sign other than '+' or a value above 64 bits gives nothing.
std::optional<std::uint64_t> parse_number(std::string_view digits) {
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Tests for overflow before multiplying. With v = 1844674407370955161, a next digit of 5
        // gives exactly UINT64_MAX and passes, while 6 lowers the bound to 1844674407370955160 and
        // is refused.
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

}  // namespace

// The strand puts a run's posted writes in order, and the mutex keeps them apart from whoever
// holds a RunFolderLock on the same folder. Neither replaces the other: a lock holder does not
// queue on the strand.
struct RunLane {
    Strand writes;
    std::mutex folder;
};

namespace {
// A lane lives while a write of its run is queued or a lock on it is held; the next one for
// the same run starts after the last write of the one before has run, so the order holds.
struct RunLanes {
    // Guards the map alone, and is released before a lane is used, so a long write in one run does
    // not hold up lookups for others.
    std::mutex m;
    std::unordered_map<std::string, std::weak_ptr<RunLane>> lanes;
};

std::shared_ptr<RunLane> run_lane(const fs::path& run_dir) {
    static RunLanes all;
    std::lock_guard lock(all.m);
    // The map holds weak pointers, so finished lanes leave dead entries behind; sweeping them at
    // each lookup keeps the map to lanes in use plus the one asked for.
    std::erase_if(all.lanes, [](const auto& kv) { return kv.second.expired(); });
    // Normalizing makes "p/./r" and "p/r" share one lane. It works on the text alone and does not
    // resolve links, so two paths that meet only through a link get separate lanes.
    auto& slot = all.lanes[run_dir.lexically_normal().string()];
    auto lane = slot.lock();
    if (!lane) {
        lane = std::make_shared<RunLane>();
        slot = lane;
    }
    return lane;
}
}  // namespace

// Blocks until the folder's mutex is free. The lock refers to a mutex inside the lane, so lane_
// has to be declared before lock_: it is then initialised first and destroyed last.
RunFolderLock::RunFolderLock(const fs::path& run_dir) : lane_(run_lane(run_dir)), lock_(lane_->folder) {}

// An empty result means that no lock is held, because the request names no run or its folder does
// not resolve. A caller has to check for that before touching the run.
std::optional<RunFolderLock> lock_requested_run(const Json& request) {
    auto key = run_key_from_request(request);
    if (!key) return std::nullopt;
    auto dir = resolve_run_dir(key->project, key->run_id);
    if (!dir) return std::nullopt;
    return RunFolderLock(*dir);
}

// Queues the job behind the run's earlier posted writes and returns at once. The job runs with the
// folder mutex held, so it must not take a RunFolderLock on the same run: the mutex is not
// recursive.
void post_run_write(App& app, const fs::path& run_dir, std::move_only_function<void()> job) {
    auto lane = run_lane(run_dir);
    // Taken before the capture below moves the pointer away. The queued closure then owns the
    // lane, which keeps both strand and mutex alive until the job has run.
    RunLane& l = *lane;
    l.writes.post(app.exec().blocking, [lane = std::move(lane), job = std::move(job)]() mutable {
        std::lock_guard hold(lane->folder);
        job();
    });
}

// Copies the folder and leaves the token in place. The command handler needs the folder to choose
// a lane; the token is spent later, when the queued write runs.
std::optional<fs::path> peek_write_token(OverlayState& overlay, std::uint64_t token) {
    if (token == 0) return std::nullopt;
    auto d = overlay.data.lock();
    auto it = d->write_tokens.find(token);
    if (it == d->write_tokens.end()) return std::nullopt;
    return it->second;
}

// Three outcomes: true, false, or nothing when the shot is null, is not an object, or has no
// boolean "deleted". Callers compare with == true, so nothing counts as not deleted.
std::optional<bool> read_deleted_flag(const Json* shot) {
    if (!shot || !shot->is_object()) return std::nullopt;
    auto it = shot->find("deleted");
    if (it == shot->end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

// Gives the 1-based result number in a file name. "output_12.png" has 13 characters, and 13 - 11
// leaves the two digits "12"; for "thumb_12.jpg" the prefix and suffix take 10. "output_.png", a
// number 0 or any other name gives nothing.
std::optional<std::uint64_t> result_number(std::string_view name) {
    std::string_view digits;
    if (starts_with(name, "output_") && name.ends_with(".png")) digits = name.substr(7, name.size() - 11);
    else if (starts_with(name, "thumb_") && name.ends_with(".jpg")) digits = name.substr(6, name.size() - 10);
    else return std::nullopt;
    auto n = parse_number(digits);
    if (!n || *n == 0) return std::nullopt;
    return n;
}

// The tombstone check comes before the folder is created, since creating it would bring a deleted
// run's folder back. The token remembers the resolved folder, so later writes do not name the
// project or run again.
Json begin_run(OverlayState& overlay, const std::string& project, const std::string& run_id) {
    if (auto st = refuse_while_migrating(); !st) return error_reply(st.error());
    if (is_run_tombstoned(project, run_id)) return error_reply("CACHE_RUN_DELETED");
    auto dir = resolve_run_dir(project, run_id);
    if (!dir) return error_reply(dir.error());
    if (auto e = cache_fs_shared()->create_dirs(*dir)) return error_reply(e->text);
    auto token = issue_write_token(overlay, *dir);
    if (!token) return error_reply("缓存令牌不可用");
    return Json{{"ok", true}, {"token", *token}};
}

// Checks that need only the request come first, so an oversized body or a bad name is refused with
// the token still usable. After the token is taken, a page that wants to try again has to begin
// the run again for a new one.
Json write_run_file(OverlayState& overlay, const Request& r, std::size_t max_bytes) {
    if (auto st = refuse_while_migrating(); !st) return error_reply(st.error());
    if (!r.raw_body) return error_reply("文件内容必须以二进制发送");
    if (r.raw.size() > max_bytes) return error_reply("CACHE_FILE_TOO_LARGE");
    std::uint64_t token = header_u64(r, "token");
    std::string name = header_text(r, "name").value_or("");
    if (auto st = check_cache_path_segment(name); !st) return error_reply(st.error());

    // From here on the token is used up, whatever the write's outcome.
    auto run_dir = take_write_token(overlay, token);
    if (!run_dir) return error_reply("缓存令牌无效或已使用");

    // The run may have gone to the recycle bin after the token was issued: writing now would
    // bring its folder back.
    fs::path root = run_dir->parent_path().parent_path();
    // The folder is root/project/run, so its last two parts name the run and the part above them
    // is the root. Taking the root from the token's folder looks up the tombstone in the root that
    // the write will really go to.
    std::string project = path_text(run_dir->parent_path().filename());
    std::string run_id = path_text(run_dir->filename());
    // lstat does not follow links, so a link standing where the run folder was is refused like a
    // missing folder.
    auto dir_info = cache_fs_shared()->lstat(*run_dir);
    if (is_run_tombstoned_in(root, project, run_id) || !dir_info || dir_info->kind != EntryKind::Dir)
        return error_reply("CACHE_RUN_DELETED");

    // Only numbered results can be refused one by one. "output_3.png" looks at shots[2] and is
    // refused if that shot is marked deleted; with missing or unreadable metadata, or fewer than 3
    // shots, the write goes on.
    if (auto n = result_number(name)) {
        if (auto meta = read_json(*run_dir / "meta.json"); meta && meta->is_object()) {
            auto shots = meta->find("shots");
            if (shots != meta->end() && shots->is_array() && shots->size() >= *n) {
                if (read_deleted_flag(&(*shots)[*n - 1]) == true) return error_reply("CACHE_OUTPUT_DELETED");
            }
        }
    }

    fs::path file = *run_dir / name;
    if (auto st = ensure_inside_cache_root(file); !st) return error_reply(st.error());
    if (auto st = write_file_atomic(file, r.raw); !st) return write_failure(st.error(), *run_dir);
    return Json{{"ok", true}, {"bytes", r.raw.size()}};
}

// Carries deletions from the stored metadata into what the page sends, whose copy may predate
// them. Without this a late metadata write would make a deleted result look present again. If
// either side is not an object or lacks a "shots" array, the new metadata stays untouched.
void merge_run_meta(const Json& old_meta, Json& new_meta) {
    if (!old_meta.is_object() || !new_meta.is_object()) return;
    auto old_shots = old_meta.find("shots");
    auto new_shots = new_meta.find("shots");
    if (old_shots == old_meta.end() || !old_shots->is_array() || new_shots == new_meta.end() || !new_shots->is_array())
        return;
    // Shots are matched by position. If old shot 1 is marked deleted, its whole old record
    // replaces new shot 1; an old shot past the end of the new array is not added.
    for (std::size_t i = 0; i < old_shots->size() && i < new_shots->size(); ++i) {
        const Json& shot = (*old_shots)[i];
        if (read_deleted_flag(&shot) == true) (*new_shots)[i] = shot;
    }
    // The union keeps the page's entries first and appends the old ones it lacks: new [3] with old
    // [2, 3] gives [3, 2]. A value that is not an array counts as empty, and the key is written
    // even when nothing was deleted.
    Json united = Json::array();
    if (auto it = new_meta.find("deletedOutputs"); it != new_meta.end() && it->is_array()) united = *it;
    if (auto it = old_meta.find("deletedOutputs"); it != old_meta.end() && it->is_array()) {
        for (const auto& v : *it)
            if (std::find(united.begin(), united.end(), v) == united.end()) united.push_back(v);
    }
    new_meta["deletedOutputs"] = std::move(united);
}

// Reads the old file, merges and replaces it, which is not atomic as a whole. The steps must not
// overlap another change to the same run's metadata, which is why the command posts this through
// the run's lane.
Json write_run_meta(const std::string& project, const std::string& run_id, const Json& meta) {
    if (auto st = refuse_while_migrating(); !st) return error_reply(st.error());
    if (is_run_tombstoned(project, run_id)) return error_reply("CACHE_RUN_DELETED");
    auto dir = resolve_run_dir(project, run_id);
    if (!dir) return error_reply(dir.error());
    // Every reader (the listing, the page's restore, the recycle bin) expects an object.
    if (!meta.is_object()) return error_reply("缓存元数据必须是对象");
    if (auto e = cache_fs_shared()->create_dirs(*dir)) return error_reply(e->text);

    Json merged = meta;
    // When there is no old file, or it does not parse, there is nothing to merge and the page's
    // metadata is written as it came.
    if (auto old = read_json(*dir / "meta.json")) merge_run_meta(*old, merged);
    std::string text;
    try {
        text = dump_json_pretty(merged);
    } catch (const std::exception& e) {
        // Never write a placeholder over the run's metadata: the run would lose its results.
        return write_failure(std::string("CACHE_META_SERIALIZE_FAILED: ") + e.what(), *dir);
    }
    if (auto st = write_file_atomic(*dir / "meta.json", text); !st) return write_failure(st.error(), *dir);
    return ok_reply();
}

// A refusal, a deleted run and a failed read all answer with empty bytes, so a caller cannot tell
// them from an empty file.
std::string read_run_file(const std::string& project, const std::string& run_id, const std::string& name) {
    auto dir = resolve_run_dir(project, run_id);
    if (!dir) return {};
    if (!check_cache_path_segment(name)) return {};
    if (is_run_tombstoned(project, run_id)) return {};
    std::string bytes;
    if (!read_cache_file(*dir / name, bytes)) return {};
    return bytes;
}

namespace {
// Runs one read per item on every core; each result goes to the item's own slot, so the
// reply's order is the walk's order whichever thread read a file.
template <class F>
void for_each_parallel(std::size_t n, F&& f) {
    // The grain of 8 hands out small groups of items instead of scheduling each one alone. The
    // function runs on several threads at once, so it may write only to the slot of its own index.
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 8), [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t i = r.begin(); i < r.end(); ++i) f(i);
    });
}

// Project and run id are lossy UTF-8 for replies and tombstone lookups. The paths and the raw name
// keep the bytes found on disk, because a name changed by the conversion would no longer open the
// folder.
struct RunEntry {
    std::string project, run_id;
    fs::path dir;
    fs::path rel;      // the same below the walk's root
    std::string name;  // the folder's raw name
};

// The run folders of the projects that pass `want`, in the walk's order; the link refusal
// when one is met (the runs before it are still returned).
std::optional<std::string> collect_runs(CacheFs& fsys, const fs::path& root, const std::vector<DirEntry>& projects,
                                        const TombstoneSnapshot& tombstones,
                                        const std::function<bool(const DirEntry&, const std::string&)>& want,
                                        const std::function<void(std::size_t project_index)>& on_project,
                                        std::vector<RunEntry>& out, std::vector<std::size_t>* project_of = nullptr) {
    for (std::size_t pi = 0; pi < projects.size(); ++pi) {
        const auto& p = projects[pi];
        std::string project = utf8_lossy(p.name);
        // Asked before the link check, so a link the caller does not want is passed over, while a
        // wanted one ends the whole walk.
        if (!want(p, project)) continue;
        if (p.kind == EntryKind::Link) return "CACHE_LINK_DENIED";
        if (p.kind != EntryKind::Dir) continue;
        fs::path project_dir = root / p.name;
        auto run_entries = fsys.list_dir(project_dir);
        if (!run_entries) continue;
        // Called before any run of the project is added, and not for a project whose folder cannot
        // be listed. A caller can rely on it to set up the project's totals first, even if no run
        // follows.
        on_project(pi);
        for (const auto& e : *run_entries) {
            if (e.kind == EntryKind::Link) return "CACHE_LINK_DENIED";
            if (e.kind != EntryKind::Dir || starts_with(e.name, ".")) continue;
            std::string run_id = utf8_lossy(e.name);
            if (tombstones.contains(project, run_id)) continue;
            out.push_back(RunEntry{project, std::move(run_id), project_dir / e.name, fs::path(p.name) / e.name, e.name});
            // Grows in step with the run list: project_of[i] is the index in the project listing
            // of the run at out[i].
            if (project_of) project_of->push_back(pi);
        }
    }
    return std::nullopt;
}

// The listing's record of one run folder, or nothing for a folder that is not a run.
std::optional<Json> read_run_record(CacheFs& fsys, const CacheFolderReader& reader, const RunEntry& e) {
    std::string text;
    bool have = static_cast<bool>(reader.read(e.rel / "meta.json", text));
    if (!have) {
        // A write of meta.json may be between its temporary file and the rename (the first
        // write of a run has no old file to show meanwhile): look once more.
        auto inside = fsys.list_dir(e.dir);
        bool writing = inside && std::any_of(inside->begin(), inside->end(),
                                             [](const DirEntry& d) { return starts_with(d.name, kTransientPrefix); });
        if (writing) {
            // The wait is spent only on a folder that holds a temporary file, so ordinary folders
            // without metadata do not slow the listing. If the file is still absent afterwards,
            // the checkpoint test below decides.
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            have = static_cast<bool>(reader.read(e.rel / "meta.json", text));
        }
    }
    if (have) {
        Json meta = parse_json(text);
        // Metadata that is present but does not parse leaves the run out; checkpoint.json is not
        // tried in its place.
        if (meta.is_discarded()) return std::nullopt;
        return Json{{"project", e.project}, {"runId", e.run_id}, {"meta", std::move(meta)}};
    }
    // A checkpoint folder has no meta.json of its own to show, so its checkpoint.json is returned
    // under "meta". Both the folder prefix and "kind" equal to "checkpoint" are required.
    if (e.name.size() >= 11 && starts_with(e.name, "checkpoint-")) {
        auto cp = read_json(e.dir / "checkpoint.json");
        if (cp && cp->is_object()) {
            auto kind = cp->find("kind");
            if (kind != cp->end() && kind->is_string() && *kind == "checkpoint")
                return Json{{"project", e.project}, {"runId", e.run_id}, {"meta", std::move(*cp)}};
        }
    }
    return std::nullopt;
}
}  // namespace

Json list_cache_runs(const fs::path& root) {
    Json runs = Json::array();
    const std::string root_text = path_text(root);
    // Moves the collected runs into the reply, so it may be called only once, as the last step of
    // each path.
    auto reply = [&](bool ok, std::optional<std::string> error) {
        Json j{{"ok", ok}, {"runs", std::move(runs)}, {"root", root_text}};
        if (error) j["error"] = *error;
        return j;
    };
    if (auto st = ensure_inside_cache_root(root); !st) {
        runs = Json::array();
        return reply(false, st.error());
    }
    auto fsys = cache_fs_shared();
    auto projects = fsys->list_dir(root);
    // A root that cannot be listed, such as one not created yet, is reported as an empty cache and
    // not as an error.
    if (!projects) return reply(true, std::nullopt);
    // One read of the tombstones for the whole walk; a listing shows the disk as it finds it.
    auto tombstones = TombstoneSnapshot::load(root);

    std::vector<RunEntry> entries;
    // The filter lets links through even under a dotted name, so that the walk meets and refuses
    // them; other dotted entries, the recycle bin among them, are skipped.
    auto refused = collect_runs(
        *fsys, root, *projects, tombstones,
        [](const DirEntry& p, const std::string&) { return p.kind == EntryKind::Link || !starts_with(p.name, "."); },
        [](std::size_t) {}, entries);
    // Sized in full before the parallel part: the threads fill separate elements, and the vector
    // must not reallocate under them.
    std::vector<std::optional<Json>> records(entries.size());
    const CacheFolderReader reader(root);
    for_each_parallel(entries.size(), [&](std::size_t i) { records[i] = read_run_record(*fsys, reader, entries[i]); });
    for (auto& r : records)
        if (r) runs.push_back(std::move(*r));
    // The reply says "ok": false but still carries the runs found before the link.
    if (refused) return reply(false, *refused);
    return reply(true, std::nullopt);
}

// A run id that starts with eight digits gives the day without opening a file: "20240315-ab"
// becomes "2024-03-15". The digits are not checked against a calendar. Otherwise "completedAt" is
// tried before "createdAt", and a value that is no integer or out of range moves on to the next.
std::string run_day_label(const fs::path& run_dir, std::string_view run_id) {
    if (run_id.size() >= 8 && std::all_of(run_id.begin(), run_id.begin() + 8, [](char c) { return c >= '0' && c <= '9'; }))
        return fmt::format("{}-{}-{}", run_id.substr(0, 4), run_id.substr(4, 2), run_id.substr(6, 2));
    if (auto meta = read_json(run_dir / "meta.json"); meta && meta->is_object()) {
        for (const char* key : {"completedAt", "createdAt"}) {
            auto it = meta->find(key);
            if (it == meta->end() || !it->is_number_integer()) continue;
            // The range of a JavaScript date: the page made these numbers.
            constexpr std::int64_t kLimit = 8'640'000'000'000'000;
            std::int64_t ms = 0;
            // Unsigned values are compared before the cast, since one above the signed 64-bit
            // range could turn negative and slip past a signed check.
            if (it->is_number_unsigned()) {
                auto u = it->get<std::uint64_t>();
                if (u > static_cast<std::uint64_t>(kLimit)) continue;
                ms = static_cast<std::int64_t>(u);
            } else {
                ms = it->get<std::int64_t>();
                if (ms < -kLimit || ms > kLimit) continue;
            }
            CivilTime t = civil_from_unix_ms(ms, 0);
            return fmt::format("{:04}-{:02}-{:02}", t.year, t.month, t.day);
        }
    }
    return "未知日期";
}

Json usage_report(const Json& request) {
    if (auto st = refuse_while_migrating(); !st) return error_reply(st.error());
    std::string ns;
    if (request.is_object()) {
        if (auto it = request.find("namespaceId"); it != request.end() && it->is_string()) ns = it->get<std::string>();
    }
    // A missing or non-string "namespaceId" arrives here as an empty string, so this check decides
    // about it too.
    if (!check_cache_path_segment(ns)) return error_reply("缓存路径非法");
    fs::path root = resolve_cache_root();
    // The separator is part of the prefix, so that account "7" matches "7__demo" but not
    // "70__demo".
    const std::string prefix = ns + "__";
    if (auto st = ensure_inside_cache_root(root); !st) return error_reply(st.error());

    auto totals = [](std::uint64_t bytes, std::uint64_t runs) { return Json{{"bytes", bytes}, {"runs", runs}}; };
    auto fsys = cache_fs_shared();
    auto projects = fsys->list_dir(root);
    if (!projects) {
        return Json{{"ok", true}, {"root", path_text(root)}, {"total", totals(0, 0)},
                    {"byProject", Json::array()}, {"byDate", Json::array()}};
    }
    auto tombstones = TombstoneSnapshot::load(root);

    struct ProjectSum {
        std::string project, label;
        std::uint64_t bytes = 0, runs = 0;
    };
    std::vector<ProjectSum> by_project;
    // Newest day first; "未知日期" sorts before every dated label (its first byte is above
    // every digit).
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>, std::greater<>> by_date;
    std::uint64_t total_bytes = 0, total_runs = 0;

    std::vector<RunEntry> entries;
    std::vector<std::size_t> project_of;
    // Maps an index in the project listing to one in by_project, which holds only the projects
    // that were kept. If listing entry 0 is skipped and entry 1 is kept, sum_of[1] is 0.
    std::vector<std::size_t> sum_of(projects->size(), 0);
    auto refused = collect_runs(
        *fsys, root, *projects, tombstones,
        [&](const DirEntry&, const std::string& project) { return starts_with(project, prefix); },
        [&](std::size_t pi) {
            std::string project = utf8_lossy((*projects)[pi].name);
            sum_of[pi] = by_project.size();
            // The filter has already required a prefix ending in "__", so find succeeds here;
            // "12__demo" gets the label "demo".
            by_project.push_back(ProjectSum{project, project.substr(project.find("__") + 2)});
        },
        entries, &project_of);
    // Unlike the listing, which returns what it has, the report is refused as a whole: partial
    // totals would look like real ones.
    if (refused) return error_reply(*refused);
    struct RunSize {
        std::optional<std::uint64_t> bytes;
        std::string day;
    };
    std::vector<RunSize> sizes(entries.size());
    for_each_parallel(entries.size(), [&](std::size_t i) {
        auto bytes = tree_size_bytes(entries[i].dir);
        // The slot stays without a size and the run is left out of every sum below, so the totals,
        // projects and days still agree with each other.
        if (!bytes) return;
        sizes[i] = RunSize{*bytes, run_day_label(entries[i].dir, entries[i].run_id)};
    });
    // The sums are built on one thread after the parallel reads, so the map and counters need no
    // lock. Each run goes from its index through project_of and sum_of to its project's total.
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!sizes[i].bytes) continue;
        const std::uint64_t bytes = *sizes[i].bytes;
        auto& day = by_date[sizes[i].day];
        day.first += bytes;
        day.second += 1;
        ProjectSum& sum = by_project[sum_of[project_of[i]]];
        sum.bytes += bytes;
        sum.runs += 1;
        total_bytes += bytes;
        total_runs += 1;
    }
    // Largest first; projects of equal size keep the order of the walk.
    std::stable_sort(by_project.begin(), by_project.end(),
                     [](const ProjectSum& a, const ProjectSum& b) { return a.bytes > b.bytes; });
    Json projects_json = Json::array();
    for (const auto& s : by_project)
        projects_json.push_back(Json{{"project", s.project}, {"label", s.label}, {"bytes", s.bytes}, {"runs", s.runs}});
    Json dates_json = Json::array();
    for (const auto& [date, sums] : by_date)
        dates_json.push_back(Json{{"date", date}, {"bytes", sums.first}, {"runs", sums.second}});
    return Json{{"ok", true},
                {"root", path_text(root)},
                {"total", totals(total_bytes, total_runs)},
                {"byProject", std::move(projects_json)},
                {"byDate", std::move(dates_json)}};
}

// With both names empty it opens the cache root, creating it if needed. Otherwise both go to the
// run lookup, and a run folder that is gone is reported, not created.
Json open_cache_folder(platform::Desktop* desktop, std::string_view caller_label, const std::string& project,
                       const std::string& run_id) {
    if (caller_label != "main") return error_reply("只能从软件主窗口打开缓存");
    auto fsys = cache_fs_shared();
    fs::path root = resolve_cache_root();
    const bool want_root = project.empty() && run_id.empty();
    if (want_root) {
        if (auto st = ensure_inside_cache_root(root); !st) return error_reply(st.error());
        if (auto e = fsys->create_dirs(root)) return error_reply("建不了缓存文件夹：" + e->text);
    }
    // Both paths are made canonical before they are compared, so a link inside the cache that
    // leads elsewhere shows its real place.
    auto canon_root = fsys->canonical(root);
    if (!canon_root) return error_reply(canon_root.error().text);
    fs::path target = *canon_root;
    if (!want_root) {
        auto dir = resolve_run_dir(project, run_id);
        if (!dir) return error_reply(dir.error());
        auto info = fsys->stat(*dir);
        if (!info || info->kind == EntryKind::Missing)
            return error_reply("这次的缓存文件夹已经不在了（可能删掉了、清理过，或者换过缓存位置）");
        auto canon = fsys->canonical(*dir);
        if (!canon) return error_reply(canon.error().text);
        // Strictly inside the root, component by component.
        auto ri = canon_root->begin();
        auto ci = canon->begin();
        for (; ri != canon_root->end() && ci != canon->end() && *ri == *ci; ++ri, ++ci) {
        }
        // The first test catches a path that left the root, the second one equal to the root. For
        // root /a/cache, /a/cache2/x stops at "cache2" with the root not used up; a plain text
        // prefix test would have let it through.
        if (ri != canon_root->end() || ci == canon->end()) return error_reply("缓存目录无效");
        target = *canon;
    }
    auto info = fsys->stat(target);
    if (!info || info->kind != EntryKind::Dir) return error_reply("缓存目录无效");
    if (!desktop || !desktop->show_folder(target)) return error_reply("无法启动文件管理器（xdg-open）");
    return Json{{"ok", true}, {"path", path_text(target)}};
}

}  // namespace k4::cache

namespace k4 {

void register_cache_commands(CommandTable& table) {
    table.add("cache_begin_run", Runs::Main, [](App& app, Request& r) {
        Args a(r);
        std::string project = a.text("project");
        std::string run_id = a.text("runId");
        if (a.rejected(r)) return;
        auto overlay = require_state<OverlayState>(app, r, "OverlayState");
        if (!overlay) return;
        r.reply.resolve(cache::begin_run(*overlay, project, run_id));
    });
    // A write of a run is answered after that run's earlier writes, from the blocking pool;
    // what is refused before any file is touched is answered at once.
    // A file the program keeps by id (a colour job's result) is named in the "capture" header
    // with an empty body, and written from there: its bytes do not go through the page and back.
    // One no longer kept is answered with kCaptureGone, its token unused, so that the page sends
    // the bytes it holds instead.
    table.add("cache_write_file", Runs::Main, [](App& app, Request& r) {
        auto overlay = require_state<OverlayState>(app, r, "OverlayState");
        if (!overlay) return;
        CaptureFile kept;
        if (auto id = header_text(r, "capture")) {
            if (!r.raw.empty()) return r.reply.resolve(error_reply("文件要么按编号、要么按内容写入，不能两样都给"));
            auto files = app.service<CaptureFiles>();
            kept = files && files->read ? files->read(*id) : nullptr;
            if (!kept) return r.reply.resolve(error_reply(std::string(kCaptureGone)));
        }
        // The peek only finds the lane. With an unknown token there is no folder to queue on, so
        // the write is called directly and gives the refusal itself.
        auto run_dir = cache::peek_write_token(*overlay, header_u64(r, "token"));
        if (!run_dir) return r.reply.resolve(cache::write_run_file(*overlay, r));
        // The request moves into the job along with its reply. If two writes with one token are
        // both queued, the first to run spends it and the second is refused.
        cache::post_run_write(app, *run_dir, [overlay, kept = std::move(kept), req = std::move(r)]() mutable {
            // The kept bytes are copied only when the job's turn comes, so waiting writes do not
            // each hold a copy. This has to precede write_run_file, which measures and writes
            // req.raw.
            if (kept) req.raw = *kept;
            Json reply = cache::write_run_file(*overlay, req);
            // Nothing reads the body after the write, so its memory is released before the reply
            // is sent.
            req.raw = std::string();
            req.reply.resolve(reply);
        });
    });
    table.add("cache_write_meta", Runs::Main, [](App& app, Request& r) {
        Args a(r);
        std::string project = a.text("project");
        std::string run_id = a.text("runId");
        Json meta = a.value("meta");
        if (a.rejected(r)) return;
        auto run_dir = cache::resolve_run_dir(project, run_id);
        // An unresolvable run has no lane to wait in; write_run_meta fails on the same lookup, or
        // on an earlier check, and supplies the error.
        if (!run_dir) return r.reply.resolve(cache::write_run_meta(project, run_id, meta));
        cache::post_run_write(app, *run_dir, [project = std::move(project), run_id = std::move(run_id),
                                              meta = std::move(meta), reply = std::move(r.reply)]() mutable {
            reply.resolve(cache::write_run_meta(project, run_id, meta));
        });
    });
    table.add("cache_read_file", Runs::Main, [](App&, Request& r) {
        Args a(r);
        std::string project = a.text("project");
        std::string run_id = a.text("runId");
        std::string name = a.text("name");
        if (a.rejected(r)) return;
        r.reply.resolve_bytes(cache::read_run_file(project, run_id, name));
    });
    // The walk can be long, so it runs on the blocking pool while the task waits. An exception
    // becomes a reply that still has a "runs" array, so the page is answered in the usual shape.
    table.add("cache_list", Runs::Task, [](App& app, Request& r) {
        Json reply;
        try {
            reply = run_blocking(app.exec(), [] { return cache::list_cache_runs(cache::resolve_cache_root()); });
        } catch (const std::exception& e) {
            reply = Json{{"ok", false}, {"runs", Json::array()}, {"error", std::string("CACHE_LIST_PANIC: ") + e.what()}};
        } catch (...) {
            reply = Json{{"ok", false}, {"runs", Json::array()}, {"error", "CACHE_LIST_PANIC: unknown failure"}};
        }
        r.reply.resolve(reply);
    });
    table.add("cache_usage_report", Runs::Main, [](App&, Request& r) {
        Args a(r);
        Json request = a.value("request");
        if (a.rejected(r)) return;
        r.reply.resolve(cache::usage_report(request));
    });
    table.add("cache_open_folder", Runs::Main, [](App& app, Request& r) {
        Args a(r);
        std::string project = a.text("project");
        std::string run_id = a.text("runId");
        if (a.rejected(r)) return;
        auto desktop = app.service<platform::Desktop>();
        // The window label comes from the request's caller record and not from its arguments, so a
        // page cannot name itself "main" in the body.
        r.reply.resolve(cache::open_cache_folder(desktop.get(), r.caller.label, project, run_id));
    });
    table.add("cache_root_path", Runs::Main, [](App&, Request& r) {
        r.reply.resolve(Json(cache::path_text(cache::resolve_cache_root())));
    });
    cache::register_recycle_commands(table);
    cache::register_checkpoint_commands(table);
    cache::register_cache_move_commands(table);
}

void install_cache(App& app) {
    // Before any page can list the bin: a deletion or restore cut short by a kill is finished
    // (or undone) first, so every run is in exactly one place.
    cache::repair_recycle_bin();
    // Posted only after the repair has returned, so the clean-up does not run beside it, and
    // start-up does not wait for the clean-up.
    app.exec().blocking.post([] {
        cache::tidy_cache_temps();
        // No page of this run knows a run purged before it started: their tombstones go.
        (void)cache::prune_tombstones(cache::resolve_cache_root());
    });
}

}  // namespace k4
