#include "cache/cache_root.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <thread>

#include "cache/cache_fs.h"
#include "core/clock.h"
#include "core/guarded.h"
#include "core/paths.h"
#include "core/text.h"
#include "platform/os.h"

namespace k4::cache {

namespace fs = std::filesystem;

namespace {

std::atomic<bool> g_migrating{false};
std::atomic<std::uint64_t> g_id_counter{1};

struct RootMemo {
    fs::path root;
    std::uint64_t at_ms = 0;
};
Guarded<std::optional<RootMemo>> g_root_memo;

// "Same type and equal value": 5 and "5" differ, and so do 5 and 5.0.
bool same_json(const Json& a, const Json& b) {
    if (a.is_number() && b.is_number()) {
        if (a.is_number_float() != b.is_number_float()) return false;
    } else if (a.type() != b.type()) {
        return false;
    }
    return a == b;
}

Json member_or_null(const Json& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? Json(nullptr) : *it;
}

std::optional<Json> read_json_file(const fs::path& path) {
    std::string text;
    fs::path base = path.has_parent_path() ? path.parent_path() : fs::path();
    if (cache_fs_shared()->read(base, path.filename(), text)) return std::nullopt;
    Json j = parse_json(text);
    if (j.is_discarded()) return std::nullopt;
    return j;
}

// The root without a trailing separator, so "/data/cache/" and "/data/cache" compare alike.
fs::path without_trailing_separator(fs::path p) {
    while (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
    return p;
}

// How many leading components of `p` are the root's, or 0 when `p` does not begin with it.
std::size_t root_prefix_length(const fs::path& p, const fs::path& root) {
    fs::path r = without_trailing_separator(root);
    if (r.empty()) return 0;
    auto pi = p.begin();
    std::size_t n = 0;
    for (const auto& rc : r) {
        if (pi == p.end() || *pi != rc) return 0;
        ++pi;
        ++n;
    }
    return n;
}

fs::path memo_root() {
    auto memo = g_root_memo.lock();
    std::uint64_t now = monotonic_ms();
    if (*memo && now - (*memo)->at_ms < 1000) return (*memo)->root;
    fs::path root = resolve_cache_root();
    *memo = RootMemo{root, now};
    return root;
}

// How many leading components of `p` need no link check: those of the cache root, or of the
// local data folder (which holds the settings file; HOME is often reached through a link).
std::size_t trusted_prefix_length(const fs::path& p) {
    std::size_t by_root = root_prefix_length(p, memo_root());
    fs::path data = local_data_dir();
    std::size_t by_data = data.empty() ? 0 : root_prefix_length(p, data);
    return std::max(by_root, by_data);
}

// Where a link-refusing open may start: the trusted folder when the path lies below it,
// otherwise the file-system root (every component was checked, so none may be a link).
struct Beneath {
    fs::path base;
    fs::path rel;
};
Beneath split_beneath(const fs::path& p) {
    std::size_t trusted = trusted_prefix_length(p);
    if (trusted == 0) return Beneath{p.root_path(), p.relative_path()};
    Beneath out;
    std::size_t i = 0;
    for (const auto& c : p) (i++ < trusted ? out.base : out.rel) /= c;
    return out;
}

std::string link_aware_text(const FsError& e) { return e.kind == FsErrorKind::IsLink ? "CACHE_LINK_DENIED" : e.text; }

bool retriable(const FsError& e) {
    std::error_code ec(e.code, std::generic_category());
    return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted ||
           ec == std::errc::device_or_resource_busy || ec == std::errc::text_file_busy;
}

constexpr int kRetryWaitsMs[] = {0, 50, 100, 200, 400, 800};

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

fs::path default_cache_root() { return local_data_dir() / "cache"; }

fs::path resolve_cache_root() {
    fs::path fallback = default_cache_root();
    auto settings = read_json_file(cache_settings_path());
    if (!settings || !settings->is_object()) return fallback;
    auto version = settings->find("version");
    if (version == settings->end() || !version->is_number_integer() || *version != 1) return fallback;
    auto root = settings->find("root");
    if (root == settings->end() || !root->is_string()) return fallback;
    std::string root_text = root->get<std::string>();
    if (root_text.empty()) return fallback;
    fs::path root_path(root_text);
    if (!root_path.is_absolute()) return fallback;
    auto marker = read_json_file(root_path / kRootMarkerName);
    if (!marker) return fallback;
    if (!same_json(member_or_null(*settings, "id"), member_or_null(*marker, "id"))) return fallback;
    return root_path;
}

Status refuse_while_migrating() {
    if (g_migrating.load()) return fail("CACHE_MIGRATING");
    return {};
}

bool begin_cache_migration() { return !g_migrating.exchange(true); }
void end_cache_migration() { g_migrating.store(false); }

Status check_cache_path_segment(std::string_view segment) {
    const auto bad = [] { return fail("缓存路径非法"); };
    if (segment.empty()) return bad();
    std::u32string chars = utf8_decode(segment);
    if (chars.size() > 240) return bad();
    if (chars.front() == U'.') return bad();
    if (segment.find("..") != std::string_view::npos) return bad();
    for (char32_t c : chars) {
        if (c == U'/' || c == U'\\') return bad();
    }
    for (char32_t c : chars) {
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return bad();
        switch (c) {
            case U'"': case U'*': case U':': case U'<': case U'>': case U'?': case U'|': return bad();
            default: break;
        }
    }
    if (chars.back() == U' ' || chars.back() == U'.') return bad();
    // Device names stay refused on every platform: a cache copied to Windows must still open.
    std::string lower = ascii_lower(segment);
    std::string stem = lower.substr(0, lower.find('.'));
    static const char* const kDevices[] = {"con",  "prn",  "aux",  "nul",  "com1", "com2", "com3", "com4",
                                           "com5", "com6", "com7", "com8", "com9", "lpt1", "lpt2", "lpt3",
                                           "lpt4", "lpt5", "lpt6", "lpt7", "lpt8", "lpt9"};
    for (const char* d : kDevices)
        if (stem == d) return bad();
    return {};
}

Result<RunKey> run_key_from_request(const Json& request) {
    auto text_member = [&](const char* key) -> std::optional<std::string> {
        if (!request.is_object()) return std::nullopt;
        auto it = request.find(key);
        if (it == request.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    auto ns = text_member("namespaceId");
    if (!ns) return fail("缺少账号空间");
    auto project = text_member("project");
    if (!project) return fail("缺少项目");
    auto run = text_member("runId");
    if (!run) return fail("缺少任务");
    for (const std::string* s : {&*ns, &*project, &*run})
        if (auto st = check_cache_path_segment(*s); !st) return fail(st.error());
    if (!starts_with(*project, *ns + "__")) return fail("缓存账号空间不匹配");
    return RunKey{*ns, *project, *run};
}

Result<Json> read_run_meta(std::string_view project, std::string_view run_id) {
    auto dir = resolve_run_dir(project, run_id);
    if (!dir) return fail(dir.error());
    std::string text;
    if (auto st = read_cache_file(*dir / "meta.json", text); !st) return fail(st.error());
    // Not only syntax: a number past a double's range is the library's out_of_range, and a
    // hand-edited or half-written file must be refused like any other, never end the program.
    try {
        return Json::parse(text);
    } catch (const Json::exception& e) {
        return fail(e.what());
    }
}

Result<OwnedRunMeta> load_owned_run_meta(const Json& request) {
    auto key = run_key_from_request(request);
    if (!key) return fail(key.error());
    auto meta = read_run_meta(key->project, key->run_id);
    if (!meta) return fail(meta.error());
    auto ns = meta->is_object() ? meta->find("namespaceId") : meta->end();
    if (!meta->is_object() || ns == meta->end() || !ns->is_string() || ns->get<std::string>() != key->namespace_id)
        return fail("缓存账号空间不匹配");
    return OwnedRunMeta{std::move(*key), std::move(*meta)};
}

Result<fs::path> resolve_run_dir(std::string_view project, std::string_view run_id) {
    if (auto st = check_cache_path_segment(project); !st) return fail(st.error());
    if (auto st = check_cache_path_segment(run_id); !st) return fail(st.error());
    fs::path root = resolve_cache_root();
    if (auto st = ensure_inside_cache_root(root); !st) return fail(st.error());
    fs::path dir = root / fs::path(std::string(project)) / fs::path(std::string(run_id));
    if (auto st = ensure_inside_cache_root(dir); !st) return fail(st.error());
    return dir;
}

Status ensure_inside_cache_root(const fs::path& path) {
    std::size_t trusted = trusted_prefix_length(path);
    auto fsys = cache_fs_shared();
    fs::path prefix;
    std::size_t i = 0;
    for (const auto& c : path) {
        prefix /= c;
        if (i++ < trusted) continue;
        auto info = fsys->lstat(prefix);
        if (!info) return fail(info.error().text);
        // Nothing exists below a missing folder: paths about to be created pass.
        if (info->kind == EntryKind::Missing) break;
        if (info->kind == EntryKind::Link) return fail("CACHE_LINK_DENIED");
    }
    return {};
}

void forget_cache_root_memo() { g_root_memo.lock()->reset(); }

Status rename_with_retry(const fs::path& from, const fs::path& to) {
    auto fsys = cache_fs_shared();
    std::optional<FsError> last;
    for (int wait : kRetryWaitsMs) {
        if (wait > 0) std::this_thread::sleep_for(std::chrono::milliseconds(wait));
        last = fsys->rename(from, to);
        if (!last) return {};
        if (!retriable(*last)) return fail(last->text);
    }
    if (last) return fail(last->text);
    return fail("CACHE_RETRY_EXHAUSTED");
}

Status write_file_atomic(const fs::path& target, std::string_view bytes) {
    if (!target.has_parent_path()) return fail("缓存目标无父目录");
    fs::path parent = target.parent_path();
    auto fsys = cache_fs_shared();
    if (auto st = ensure_inside_cache_root(parent); !st) return st;
    if (auto e = fsys->create_dirs(parent)) return fail(e->text);
    if (auto st = ensure_inside_cache_root(parent); !st) return st;
    if (auto info = fsys->lstat(target); info && info->kind == EntryKind::Link) return fail("CACHE_LINK_DENIED");

    std::string tmp_name = std::string(kTempPrefix) + unique_cache_id();
    fs::path tmp = parent / tmp_name;
    Beneath where = split_beneath(parent);
    std::optional<FsError> last;
    for (int wait : kRetryWaitsMs) {
        if (wait > 0) std::this_thread::sleep_for(std::chrono::milliseconds(wait));
        last = fsys->write_new(where.base, where.rel / tmp_name, bytes);
        if (!last) break;
        // A partly written temporary file must not outlive a failed attempt.
        (void)fsys->remove(tmp);
        if (!retriable(*last)) break;
    }
    if (last) return fail(link_aware_text(*last));

    // rename(2) replaces the target in one step, so the target is never absent: no backup
    // rename is needed (it would leave the run without its file if the process died between
    // the two renames).
    if (auto st = rename_with_retry(tmp, target); !st) {
        (void)fsys->remove(tmp);
        return st;
    }
    // The new name is durable only once the folder entry is on disk.
    (void)fsys->sync_dir(parent);
    return {};
}

Status read_cache_file(const fs::path& path, std::string& out) {
    Beneath where = split_beneath(path);
    if (where.rel.empty()) return fail("缓存路径非法");
    if (auto e = cache_fs_shared()->read(where.base, where.rel, out)) return fail(link_aware_text(*e));
    return {};
}

CacheFolderReader::CacheFolderReader(const fs::path& folder) : folder_(folder), fsys_(cache_fs_shared()) {
    Beneath where = split_beneath(folder);
    trusted_ = where.rel.empty() && !where.base.empty();
    base_ = std::move(where.base);
}

Status CacheFolderReader::read(const fs::path& rel, std::string& out) const {
    if (!trusted_) return read_cache_file(folder_ / rel, out);
    if (rel.empty()) return fail("缓存路径非法");
    if (auto e = fsys_->read(base_, rel, out)) return fail(link_aware_text(*e));
    return {};
}

Status walk_cache_tree(const fs::path& base, const fs::path& folder, std::size_t depth, std::vector<TreeFile>& out) {
    if (depth > kWalkMaxDepth || out.size() > kWalkMaxEntries) return fail("CACHE_TREE_TOO_LARGE");
    auto fsys = cache_fs_shared();
    auto st = fsys->stat(folder);
    if (!st || st->kind == EntryKind::Missing) return {};
    if (auto ok = ensure_inside_cache_root(folder); !ok) return ok;
    auto entries = fsys->list_dir(folder);
    if (!entries) {
        if (entries.error().kind == FsErrorKind::NotFound) return {};
        return fail(entries.error().text);
    }
    const fs::path trimmed = without_trailing_separator(base);
    std::size_t base_len = static_cast<std::size_t>(std::distance(trimmed.begin(), trimmed.end()));
    for (const auto& e : *entries) {
        fs::path child = folder / e.name;
        auto info = fsys->lstat(child);
        if (!info) return fail(info.error().text);
        switch (info->kind) {
            case EntryKind::Missing: break;
            case EntryKind::Link: return fail("CACHE_LINK_DENIED");
            case EntryKind::Dir:
                if (auto ok = walk_cache_tree(base, child, depth + 1, out); !ok) return ok;
                break;
            case EntryKind::File: {
                if (base_len > 0 && root_prefix_length(child, trimmed) != base_len) return fail("prefix not found");
                fs::path rel;
                std::size_t i = 0;
                for (const auto& c : child)
                    if (i++ >= base_len) rel /= c;
                out.push_back(TreeFile{std::move(rel), info->size});
                break;
            }
            case EntryKind::Other: return fail("CACHE_FILE_TYPE_DENIED");
        }
    }
    return {};
}

Result<std::vector<TreeFile>> list_tree_files(const fs::path& folder) {
    auto st = cache_fs_shared()->stat(folder);
    if (!st || st->kind == EntryKind::Missing) return std::vector<TreeFile>{};
    std::vector<TreeFile> out;
    if (auto ok = walk_cache_tree(folder, folder, 0, out); !ok) return fail(ok.error());
    std::stable_sort(out.begin(), out.end(), [](const TreeFile& a, const TreeFile& b) { return a.rel < b.rel; });
    return out;
}

Result<std::uint64_t> tree_size_bytes(const fs::path& folder) {
    auto files = list_tree_files(folder);
    if (!files) return fail(files.error());
    std::uint64_t total = 0;
    for (const auto& f : *files) total += f.size;
    return total;
}

std::string unique_cache_id() {
    std::uint64_t n = g_id_counter.fetch_add(1);
    return std::to_string(now_unix_ms()) + "-" + std::to_string(platform::process_id()) + "-" + std::to_string(n);
}

std::string io_error_text(std::string_view failure) {
    constexpr std::string_view kMark = "os error ";
    if (auto at = failure.find(kMark); at != std::string_view::npos) {
        std::string_view rest = failure.substr(at + kMark.size());
        rest = rest.substr(0, rest.find(')'));
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
        while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) rest.remove_suffix(1);
        if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
        std::int32_t code = 0;
        auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), code);
        if (ec == std::errc() && end == rest.data() + rest.size() && !rest.empty()) {
            // The platform's own codes: errno here.
            std::error_code e(code, std::generic_category());
            if (e == std::errc::no_such_file_or_directory || e == std::errc::not_a_directory) return "missing";
            if (e == std::errc::permission_denied || e == std::errc::operation_not_permitted ||
                e == std::errc::read_only_file_system)
                return "denied";
            if (e == std::errc::no_space_on_device) return "full";
#ifdef EDQUOT
            if (code == EDQUOT) return "full";
#endif
            if (e == std::errc::device_or_resource_busy || e == std::errc::text_file_busy) return "locked";
        }
    }
    if (failure.find("拒绝访问") != std::string_view::npos) return "denied";
    if (failure.find("denied") != std::string_view::npos) return "denied";
    if (failure.find("could not be read") != std::string_view::npos) return "missing";
    return "other";
}

fs::path trash_dir() { return resolve_cache_root() / kTrashName; }

std::string path_text(const fs::path& p) { return utf8_lossy(p.string()); }

void tidy_cache_temps() {
    auto fsys = cache_fs_shared();
    const std::string own_pid = std::to_string(platform::process_id());
    // Ids are "<ms>-<pid>-<n>": a write of this process may still be running, so its
    // files stay; every other process's are leftovers of a crash (one instance at a time).
    auto of_other_process = [&](std::string_view id) {
        auto first = id.find('-');
        if (first == std::string_view::npos) return true;
        auto second = id.find('-', first + 1);
        std::string_view pid = id.substr(first + 1, second == std::string_view::npos ? std::string_view::npos
                                                                                      : second - first - 1);
        return pid != own_pid;
    };
    auto leftover = [&](std::string_view name) {
        // Only temporary files: a ".lumivander-old-" backup may be the only copy of a file
        // whose replacement never finished.
        return starts_with(name, kTempPrefix) && of_other_process(name.substr(std::string_view(kTempPrefix).size()));
    };
    auto tidy = [&](const fs::path& dir, bool descend, auto& self) -> void {
        auto entries = fsys->list_dir(dir);
        if (!entries) return;
        for (const auto& e : *entries) {
            if (e.kind == EntryKind::File && leftover(e.name)) {
                (void)fsys->remove(dir / e.name);
            } else if (descend && e.kind == EntryKind::Dir && !starts_with(e.name, ".")) {
                self(dir / e.name, false, self);
            }
        }
    };
    fs::path data = local_data_dir();
    fs::path root = resolve_cache_root();
    if (!data.empty() && data != root) tidy(data, false, tidy);
    auto projects = fsys->list_dir(root);
    tidy(root, false, tidy);
    // The bin's entries and the runs they hold. A deletion killed before its record was in
    // place leaves an entry holding nothing else: nothing refers to it, so it goes too.
    const fs::path trash = root / kTrashName;
    if (auto entries = fsys->list_dir(trash)) {
        for (const auto& e : *entries) {
            if (e.kind != EntryKind::Dir) continue;
            tidy(trash / e.name, true, tidy);
            auto left = fsys->list_dir(trash / e.name);
            if (left && left->empty() && of_other_process(e.name)) (void)fsys->remove(trash / e.name);
        }
    }
    if (!projects) return;
    for (const auto& p : *projects) {
        if (p.kind != EntryKind::Dir || starts_with(p.name, ".")) continue;
        tidy(root / p.name, true, tidy);
    }
}

}  // namespace k4::cache
