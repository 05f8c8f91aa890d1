#pragma once
// Small helpers the command bodies of several areas share.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace k4 {

class CommandTable;

// The address to open when it passes every rule of `open_external_url`, trimmed and with its
// case as typed; nothing when any rule fails.
std::optional<std::string> checked_external_url(std::string_view url);

struct FolderEntry {
    std::string name;
    std::filesystem::path path;
};
// Sub-folders only: files and symbolic links are skipped, even links to folders. A folder
// that cannot be opened yields the empty list.
std::vector<FolderEntry> list_folder_entries(const std::filesystem::path& folder);
// Where Photoshop's UXP plug-ins keep their storage, in search order.
std::vector<std::filesystem::path> uxp_plugin_storage_dirs();

// JSON value equality on the items' "id" (a missing id is null; 5 and 5.0 differ).
bool ids_differ(const Json& target, const Json& item);
void remove_items_with_id(Json& list, const Json& target);

void register_shell_commands(CommandTable& table);

}  // namespace k4
