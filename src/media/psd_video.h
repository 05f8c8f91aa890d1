#pragma once
// The process-video tool's local files: a fresh output folder below the Desktop, writes of the
// finished videos and covers into it, the music the user dropped on the window, and showing
// the folder. As for the course files the page never names a path to write: a begin binds the
// folder to a token, and a write takes only the token and a whitelisted file name.
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/command.h"
#include "core/result.h"

namespace k4 {

// 300 MiB: a file of exactly this size is read, one byte more is refused.
inline constexpr std::uint64_t kPsdVideoMusicLimit = 314'572'800;

// 1 to 80 bytes of ASCII letters, digits, ".", "_" and "-", not starting with ".", ending in
// ".mp4", ".png" or ".json" (any case).
bool is_psd_video_file_name(std::string_view name);
// An absolute path whose extension is one of the seven music extensions (any case).
bool is_music_path(std::string_view path);
// Desktop/修图过程视频 (not created); the failure text when there is no desktop folder.
Result<std::filesystem::path> psd_video_root();

void register_psd_video_commands(CommandTable& table);

}  // namespace k4
