// The preset files the program reads from folders anyone can write to: a folder the page
// names for import, the previous generation's plug-in data folders (found by walking the
// plug-in storage), and the user folders under Documents. Whatever the file names and bytes,
// each listing and read answers, and every reply can be written for the page; a file is read
// only when its listing took it.
//
// Input: pairs of a file name and its content, each part after "\n--\n"; the first name is
// also the previous generation's plug-in folder name.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/json.h"
#include "fuzz_check.h"
#include "presets/preset_files.h"
#include "presets/user_folders.h"

namespace fs = std::filesystem;

namespace {
fs::path g_home;

// Names that stay inside their folder; anything else is not written.
bool plain_name(std::string_view n) {
    return !n.empty() && n.size() < 200 && n != "." && n != ".." && n.find('/') == std::string_view::npos &&
           n.find('\0') == std::string_view::npos;
}

void put(const fs::path& p, std::string_view bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_home = k4::fuzz::make_temp_dir();
    ::setenv("HOME", g_home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (g_home / ".config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (g_home / ".local/share").c_str(), 1);
    ::setenv("XDG_DOCUMENTS_DIR", (g_home / "Documents").c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace k4;
    using namespace k4::presets;
    auto parts = fuzz::split_parts(fuzz::as_text(data, size), 16);
    std::vector<std::pair<std::string, std::string_view>> files;
    for (std::size_t i = 0; i + 1 < parts.size(); i += 2)
        if (plain_name(parts[i])) files.emplace_back(std::string(parts[i]), parts[i + 1]);

    std::error_code ec;
    fs::remove_all(g_home / "scan", ec);
    fs::remove_all(g_home / ".config" / "Adobe", ec);
    const std::string plugin = files.empty() ? "lumivander-k3" : "lumivander-" + files.front().first;
    const fs::path k3 = g_home / ".config/Adobe/UXP/PluginsStorage/PHSP/25/External" / plugin / "PluginData";
    std::vector<fs::path> folders = {g_home / "scan", k3 / "presets", k3 / "forge_presets", k3 / "sounds"};
    for (const UserFolderKind* kind : {user_folder_kind("presets"), user_folder_kind("sounds")}) {
        K4_FUZZ_CHECK(kind);
        auto path = user_folder_path(*kind);
        K4_FUZZ_CHECK(path.has_value());
        fs::remove_all(*path, ec);
        folders.push_back(*path);
    }
    for (const auto& folder : folders) {
        fs::create_directories(folder);
        for (const auto& [name, bytes] : files) put(folder / name, bytes);
    }

    if (auto scanned = preset_scan_dir(g_home / "scan")) (void)dump_json(*scanned);
    Json found = preset_find_k3();
    (void)dump_json(found);
    for (const auto& entry : found)
        if (auto scanned = preset_scan_dir(fs::path(entry.value("path", "")))) (void)dump_json(*scanned);
    for (const UserFolderKind* kind : {user_folder_kind("presets"), user_folder_kind("sounds")}) {
        auto folder = user_folder_path(*kind);
        Json listing = user_folder_scan(*kind, *folder);
        (void)dump_json(listing);
        for (const auto& [name, bytes] : files) {
            auto read = user_folder_read(*kind, *folder, name);
            if (read) K4_FUZZ_CHECK(is_allowed_user_file(name, *kind));
            else (void)dump_json(Json(read.error()));
        }
    }
    (void)dump_json(user_folder_copy_k3_sounds(*user_folder_path(*user_folder_kind("sounds"))));
    return 0;
}
