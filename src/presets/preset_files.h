#pragma once
// The few file operations presets need that a page cannot do itself: find the previous
// generation's preset folders, read every ".json" file of one folder, and save one text file
// into the export folder beside the cache root.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/command.h"
#include "core/json.h"
#include "core/result.h"

namespace k4::presets {

// One record per plug-in data folder and preset subfolder that holds at least one ".json".
Json preset_find_k3();
// {name, text} per readable UTF-8 ".json" file, {name, error} per other one; fails with
// "读不了这个文件夹: …" when the folder cannot be listed.
Result<Json> preset_scan_dir(const std::filesystem::path& dir);

// "exports" in the parent folder of the cache root (the root itself when it has none).
std::filesystem::path export_folder();
// The file name a requested export name is saved under.
std::string export_file_name(std::string_view name);
// {"ok": true, "path"} or {"ok": false, "error"}.
Json preset_save_text(std::string_view name, std::string_view text);

void register_preset_file_commands(CommandTable& table);
// Every command of the presets area.
void register_presets_commands(CommandTable& table);

}  // namespace k4::presets
