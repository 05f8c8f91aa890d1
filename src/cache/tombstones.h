#pragma once
// Tombstones: runs the recycle bin took away (or purged checkpoints) stay out of sight and are
// never written again, even by a page that still holds a token or a stale task for them. One
// compact JSON object under the cache root, keyed "<project key>/<runId>".
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"

namespace k4::cache {

inline constexpr const char* kTombstonesName = ".lumivander-tombstones.json";

std::filesystem::path tombstones_path();
std::string tombstone_key(std::string_view project, std::string_view run_id);

// A missing, unreadable or unparsable file means no run is tombstoned.
bool is_run_tombstoned(std::string_view project, std::string_view run_id);
// The same check against the file of a given root (a write token names its run folder, and
// the root may have been chosen afresh since).
bool is_run_tombstoned_in(const std::filesystem::path& root, std::string_view project, std::string_view run_id);

// One read of the file for a walk over many runs (listing, usage report).
class TombstoneSnapshot {
public:
    static TombstoneSnapshot load(const std::filesystem::path& root);
    bool contains(std::string_view project, std::string_view run_id) const;

private:
    Json entries_ = Json::object();
};

// Sets the run's key to the value, or removes it when there is none, and rewrites the file.
// A file that exists but cannot be read or is not a JSON object is never replaced (its entries
// would be lost): the update fails instead.
Status write_tombstones(std::string_view project, std::string_view run_id, std::optional<std::string> value);

}  // namespace k4::cache
