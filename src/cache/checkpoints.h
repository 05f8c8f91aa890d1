#pragma once
// Canvas checkpoints on disk: the account's inventory (with the tidy-up of write leftovers
// inside checkpoint folders) and the purge of one checkpoint, which tombstones its folder.
#include <filesystem>

#include "core/json.h"
#include "core/result.h"

namespace k4 {
class CommandTable;
}

namespace k4::cache {

// How old a write leftover must be before the inventory touches it: a younger one may belong
// to a write still running.
inline constexpr std::int64_t kCheckpointLeftoverAgeMs = 600'000;

// The inventory item {project, runId, cacheRef, createdAt, sizeBytes} of a valid checkpoint,
// or the reason it is not one.
Result<Json> read_checkpoint_json(const std::filesystem::path& root, const Json& request);
Json checkpoint_inventory(const Json& request);
Json purge_checkpoint(const Json& request);

void register_checkpoint_commands(CommandTable& table);

}  // namespace k4::cache
