#pragma once
// The poster panel's one file on disk, Documents/晴岚画匣K4/海报面板/当前海报.json, so that the
// user or another program can read and change the poster outside the application. The page
// never names a path: the place is fixed, and the back end never parses the content.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/command.h"
#include "core/result.h"
#include "platform/os.h"

namespace k4 {

// The most text one write takes (300 MiB).
inline constexpr std::uint64_t kPosterFileLimit = 314'572'800;

// The poster file's full path (not created); the Documents lookup's text when there is none.
Result<std::filesystem::path> poster_file_path();
// The temporary file a write goes through: "当前海报.json.tmp" beside the target.
std::filesystem::path poster_temp_path(const std::filesystem::path& target);
// Writes the bytes to the temporary file, then renames it over the target, so a reader sees
// the old or the new file and never a half-written one. The failure is the user's text.
Status write_json_atomically(const std::filesystem::path& target, std::string_view bytes);
// What a conditional replacement did: whether the target was replaced, and the stat of the file
// written (after the rename while it is still the one at the name).
struct Replacement {
    bool replaced = true;
    platform::FileStat stat;
};
// As write_json_atomically, but `current` (when given) is asked once the temporary file is
// written, right before the rename: false removes it again and leaves the target as it is.
Result<Replacement> replace_file_if(const std::filesystem::path& target, std::string_view bytes,
                                    const std::function<bool()>& current);
// The entry's last write time in Unix milliseconds; nothing when it cannot be read or lies
// before 1970.
std::optional<std::int64_t> file_mtime_ms(const std::filesystem::path& path);

void register_poster_commands(CommandTable& table);

}  // namespace k4
