#include "core/atomic_file.h"

#include <system_error>

namespace k4 {

std::filesystem::path atomic_temp_path(const std::filesystem::path& target) {
    auto p = target;
    p += ".tmp";
    return p;
}

std::expected<void, FsError> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                                               unsigned mode) {
    auto tmp = atomic_temp_path(target);
    std::error_code ec;
    // A temp left by a crash of an earlier write is stale: the target is still whole.
    std::filesystem::remove(tmp, ec);
    if (auto e = platform::write_new_file_synced(tmp, bytes, mode)) return std::unexpected(*e);
    if (auto e = platform::rename_replace(tmp, target)) {
        std::filesystem::remove(tmp, ec);
        return std::unexpected(*e);
    }
    // The rename is durable only once the folder entry is on disk.
    (void)platform::fsync_directory(target.parent_path());
    return {};
}

}  // namespace k4
