#pragma once
// The run cache's root and the file safety every cache command builds on: where the root is,
// the naming rules of its folders, the link checks, the retried atomic write, the bounded walk,
// ids for temporary names and the classification of failure texts.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace k4 {
class CacheFs;
}

namespace k4::cache {

inline constexpr const char* kRootMarkerName = ".lumivander-cache.json";
inline constexpr const char* kTrashName = ".lumivander-trash";
inline constexpr const char* kTempPrefix = ".lumivander-tmp-";
inline constexpr const char* kBackupPrefix = ".lumivander-old-";
inline constexpr const char* kTransientPrefix = ".lumivander-";

inline constexpr std::size_t kWalkMaxDepth = 32;
inline constexpr std::size_t kWalkMaxEntries = 100'000;

// The root chosen through "cache-settings.json" and its marker, or the default "cache"
// folder of the local data folder. Reads both files on every call; creates nothing.
std::filesystem::path default_cache_root();
std::filesystem::path resolve_cache_root();

// The process-wide flag a root move raises; while it is up the guarded commands refuse.
Status refuse_while_migrating();
// Raises the flag; false when a move is already under way.
bool begin_cache_migration();
void end_cache_migration();

Status check_cache_path_segment(std::string_view segment);

struct RunKey {
    std::string namespace_id;
    std::string project;
    std::string run_id;
};
Result<RunKey> run_key_from_request(const Json& request);

struct OwnedRunMeta {
    RunKey key;
    Json meta;
};
Result<OwnedRunMeta> load_owned_run_meta(const Json& request);

// The run's meta.json, parsed (any JSON value); the read's or the parser's text on failure.
Result<Json> read_run_meta(std::string_view project, std::string_view run_id);

Result<std::filesystem::path> resolve_run_dir(std::string_view project, std::string_view run_id);

// Refuses a link anywhere below the root (the root's own components are trusted); paths
// that do not exist yet pass.
Status ensure_inside_cache_root(const std::filesystem::path& path);
// The root the checks above remember for up to one second; tests that switch roots forget it.
void forget_cache_root_memo();

// Replaces the target with the bytes: a ".lumivander-tmp-<id>" file beside it is written and
// fsynced, renamed over the target, and the folder fsynced. Readers see the old or the new
// content; a failure leaves the old file and no temporary file.
Status write_file_atomic(const std::filesystem::path& target, std::string_view bytes);
// Retries access, busy and text-busy failures after 0, 50, 100, 200, 400 and 800 ms.
Status rename_with_retry(const std::filesystem::path& from, const std::filesystem::path& to);

// Reads a file below the root without following a link on the way.
Status read_cache_file(const std::filesystem::path& path, std::string& out);

// `read_cache_file` for many files below one folder (a listing's walk): where the link-refusing
// open starts, and the file system, are looked up once for the folder instead of for every
// file, which on every core at once made the lookups' locks the walk's bottleneck.
class CacheFolderReader {
public:
    explicit CacheFolderReader(const std::filesystem::path& folder);
    // `rel` is below the folder.
    Status read(const std::filesystem::path& rel, std::string& out) const;

private:
    std::filesystem::path folder_, base_;
    bool trusted_ = false;  // the whole folder is trusted: opens start at `base_`
    std::shared_ptr<CacheFs> fsys_;
};

struct TreeFile {
    std::filesystem::path rel;
    std::uint64_t size = 0;
};
Status walk_cache_tree(const std::filesystem::path& base, const std::filesystem::path& folder, std::size_t depth,
                       std::vector<TreeFile>& out);
Result<std::vector<TreeFile>> list_tree_files(const std::filesystem::path& folder);
Result<std::uint64_t> tree_size_bytes(const std::filesystem::path& folder);

// "<unix ms>-<pid>-<counter>", distinct within the process and between processes.
std::string unique_cache_id();
// "denied", "locked", "full", "missing" or "other".
std::string io_error_text(std::string_view failure);

std::filesystem::path trash_dir();

// A path as text for replies; names that are not valid UTF-8 get replacement characters.
std::string path_text(const std::filesystem::path& p);

// Removes the temporary files that a write cut short by a crash left behind, in
// the local data folder, the root, the project folders and the run folders. Files of writes
// still running in this process are kept.
void tidy_cache_temps();

}  // namespace k4::cache
