#include "cache/tombstones.h"

#include "cache/cache_fs.h"
#include "cache/cache_root.h"

namespace k4::cache {

namespace fs = std::filesystem;

namespace {
Json read_entries(const fs::path& root) {
    std::string text;
    if (cache_fs_shared()->read(root, kTombstonesName, text)) return Json::object();
    Json j = parse_json(text);
    if (j.is_discarded() || !j.is_object()) return Json::object();
    return j;
}
}  // namespace

fs::path tombstones_path() { return resolve_cache_root() / kTombstonesName; }

std::string tombstone_key(std::string_view project, std::string_view run_id) {
    std::string key(project);
    key.push_back('/');
    key.append(run_id);
    return key;
}

bool is_run_tombstoned(std::string_view project, std::string_view run_id) {
    return is_run_tombstoned_in(resolve_cache_root(), project, run_id);
}

bool is_run_tombstoned_in(const fs::path& root, std::string_view project, std::string_view run_id) {
    return read_entries(root).contains(tombstone_key(project, run_id));
}

TombstoneSnapshot TombstoneSnapshot::load(const fs::path& root) {
    TombstoneSnapshot s;
    s.entries_ = read_entries(root);
    return s;
}

bool TombstoneSnapshot::contains(std::string_view project, std::string_view run_id) const {
    return entries_.contains(tombstone_key(project, run_id));
}

Status write_tombstones(std::string_view project, std::string_view run_id, std::optional<std::string> value) {
    fs::path root = resolve_cache_root();
    fs::path file = root / kTombstonesName;
    Json entries = Json::object();
    std::string text;
    if (auto e = cache_fs_shared()->read(root, kTombstonesName, text)) {
        if (e->kind != FsErrorKind::NotFound) return fail(e->kind == FsErrorKind::IsLink ? "CACHE_LINK_DENIED" : e->text);
    } else {
        entries = parse_json(text);
        if (entries.is_discarded() || !entries.is_object()) return fail("CACHE_TOMBSTONES_INVALID");
    }
    std::string key = tombstone_key(project, run_id);
    if (value) entries[key] = *value;
    else entries.erase(key);
    std::string out;
    try {
        out = dump_json(entries);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    return write_file_atomic(file, out);
}

}  // namespace k4::cache
