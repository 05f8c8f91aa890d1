#pragma once
// Moving the run cache to a folder the user picks: every file is copied into a staging folder
// beside the new root, flushed, read back and compared byte for byte with its source, and
// checked once more after the last copy (by identity, and by content where the source changed
// too recently for its identity to show a write); the staging folder is
// renamed into place behind its marker, and the settings file, written last, switches roots.
// The old root is never changed, so a kill at any step leaves the old or the new root in force.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"

namespace k4 {
class CommandTable;
namespace platform {
class Dialogs;
}
}  // namespace k4

namespace k4::cache {

inline constexpr const char* kMovedRootName = "LumivanderK4Cache";

struct MigrationContext {
    std::filesystem::path source, staging;
    std::string id;
    std::filesystem::path target;
};

Result<Json> migrate_cache_root(const MigrationContext& ctx);
Result<Json> write_cache_marker(const std::filesystem::path& old_root, const std::filesystem::path& target,
                                const std::string& reason);
Result<std::string> file_sha256_hex(const std::filesystem::path& file);

// The whole command after the caller check: the folder dialog, then the move or fresh start.
Json choose_cache_root(platform::Dialogs* dialogs, std::string_view caller_label);

void register_cache_move_commands(CommandTable& table);

}  // namespace k4::cache
