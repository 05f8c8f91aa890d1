/*
 * Chooses the cache settings file's place: the user data folder first, then the executable's
 * folder, then a bare relative name.
 */
#include "core/paths.h"

#include "platform/os.h"

namespace k4 {

std::filesystem::path cache_settings_path() {
    if (auto d = platform::xdg_data_home()) return *d / kProductFolder / "cache-settings.json";
    auto exe = platform::executable_path();
    if (!exe.empty() && exe.has_parent_path()) return exe.parent_path() / "cache-settings.json";
    return "cache-settings.json";
}

// Empty in the relative case, since a bare file name has no parent.
std::filesystem::path local_data_dir() { return cache_settings_path().parent_path(); }

}  // namespace k4
