#pragma once
// Data that must not be half-written goes through here: "<file>.tmp" written and fsynced,
// renamed over the target, the folder fsynced. On POSIX the rename replaces atomically, so
// a crash at any point leaves either the old or the new file, never neither.
#include <filesystem>
#include <string_view>

#include "platform/os.h"
#include "core/result.h"

namespace k4 {

using platform::FsError;
using platform::FsErrorKind;

std::expected<void, FsError> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                                               unsigned mode = 0644);

// The temp name beside the target.
std::filesystem::path atomic_temp_path(const std::filesystem::path& target);

}  // namespace k4
