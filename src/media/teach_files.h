#pragma once
// The course card's local files: downloads saved chunk by chunk into lesson folders below the
// user's download location, and the copy of the open Photoshop document read back for sending.
// The page never names a path: a begin command binds a folder or a file to a token, and later
// commands take only the token and a whitelisted file name.
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "core/command.h"
#include "core/result.h"

namespace k4 {

// The largest chunk one write or read moves (8 MiB).
inline constexpr std::uint64_t kTeachChunkLimit = 8ull * 1024 * 1024;

// Token → lesson folder; entries live until the process ends.
struct TeachSaveTokens {
    std::mutex m;
    std::map<std::uint64_t, std::filesystem::path> dirs;
};
// Token → temporary copy; an entry lives until `teach_send_clean`.
struct TeachSendTokens {
    std::mutex m;
    std::map<std::uint64_t, std::filesystem::path> files;
};

// 1 to 80 bytes of ASCII letters, digits, ".", "_" and "-", not starting with ".", ending in
// one of the image extensions the course accepts.
bool is_teach_file_name(std::string_view name);
// One folder-name component: separators, reserved and control characters become "_",
// surrounding white space and dots go, at most 80 characters; empty → `fallback`.
std::string clean_folder_name(std::string_view raw, std::string_view fallback);
// Documents/晴岚画匣授课 (not created); the failure text when there is no documents folder.
Result<std::filesystem::path> teach_root_dir();
// Only the main window may touch course files.
bool require_main_window_for_teach(const Request& r);

void register_teach_commands(CommandTable& table);

}  // namespace k4
