#pragma once
#include <filesystem>

namespace k4 {

// The product folder's name under the user's data folders.
inline constexpr const char* kProductFolder = "晴岚画匣";

// "cache-settings.json" in the product folder of the local data folder ($XDG_DATA_HOME);
// beside the executable when there is no data folder; relative as the last resort. Never fails.
std::filesystem::path cache_settings_path();
// The folder of "cache-settings.json" (holds "crash", "perf-log", the default cache root…).
std::filesystem::path local_data_dir();

}  // namespace k4
