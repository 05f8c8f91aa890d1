#pragma once
// The user's own preset and sound folders in the Documents product folder, and the walk over
// the previous product generation's plug-in data that both the sound copy and the preset
// search share. The page names only a folder kind and a plain file name, never a path.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/command.h"
#include "core/json.h"
#include "core/result.h"

namespace k4::presets {

inline constexpr std::string_view kDocumentsProductFolder = "晴岚画匣K4";
inline constexpr std::string_view kMainOnlyText = "只能从软件主窗口操作";
inline constexpr std::string_view kUnknownKindText = "不认识的文件夹";

// The Documents folder joined with the product folder, resolved afresh on every call (the
// user may move Documents while the program runs). Creates nothing.
Result<std::filesystem::path> documents_product_root();

struct UserFolderKind {
    std::string_view kind;
    std::string_view folder;
    std::span<const std::string_view> extensions;
    std::uint64_t max_bytes;
};
// Exact, case-sensitive kind texts ("presets", "sounds"); nullptr for any other.
const UserFolderKind* user_folder_kind(std::string_view kind);

// The text after the last ".", ASCII letters lowered; empty without a ".".
std::string lower_extension(std::string_view name);
bool is_allowed_user_file(std::string_view name, const UserFolderKind& kind);

// The kind's folder, created with its missing parents.
Result<std::filesystem::path> user_folder_path(const UserFolderKind& kind);

bool require_main_caller(const Caller& caller);

// One plug-in data folder of the previous generation, with the four folder names of the walk
// that led to it (host, version, source, plug-in).
struct K3PluginFolder {
    std::filesystem::path path;
    std::vector<std::string> names;
};
// Storage roots → "PHSP…" host folders → version folders → source folders → folders whose
// lower-cased name contains "lumivander"; real folders only, in the order the file system
// lists them.
std::vector<K3PluginFolder> k3_plugin_folders();

Json user_folder_scan(const UserFolderKind& kind, const std::filesystem::path& folder);
Result<std::string> user_folder_read(const UserFolderKind& kind, const std::filesystem::path& folder,
                                     std::string_view name);
Json user_folder_copy_k3_sounds(const std::filesystem::path& sound_folder);

void register_user_folder_commands(CommandTable& table);

}  // namespace k4::presets
