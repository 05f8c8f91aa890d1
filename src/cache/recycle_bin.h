#pragma once
// The recycle bin of the run cache: a deleted run or result moves into a recovery entry under
// ".lumivander-trash" behind a record written first, is listed per account, restored or purged.
// Leftover interpolation frames of a run move there too, a batch at a time. A repair pass
// finishes, by what is on disk, whatever a killed process left half-way.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"

namespace k4 {
class CommandTable;
}

namespace k4::cache {

inline constexpr const char* kManifestName = "manifest.json";
inline constexpr const char* kBeforeName = "before.json";
inline constexpr const char* kDataName = "data";

// Creates the entry folder, checks it and replaces its "manifest.json" with the record
// (pretty-printed).
Status write_recovery_record(const std::filesystem::path& entry, const Json& record);

// Now in UTC as RFC 3339 with "+00:00" and the fewest of 0, 3, 6 or 9 fraction digits that
// hold the time exactly.
std::string recovery_time_now();

Json delete_run(const Json& request);
Json delete_output(const Json& request);
Json list_deleted(const std::string& namespace_id);
Json restore_deleted(const Json& request);
Json purge_deleted(const Json& request);

bool is_tween_file_name(std::string_view name);
Json purge_tween_files(const Json& request);

// Moves every record left in "pending", "restoring" or "purging" to where the disk says it
// got: finished forward once anything moved, else back to where it began.
void repair_recycle_bin();

void register_recycle_commands(CommandTable& table);

}  // namespace k4::cache
