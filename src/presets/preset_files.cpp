#include "presets/preset_files.h"

#include <array>
#include <system_error>

#include <fmt/format.h>

#include "cache/cache_root.h"
#include "core/atomic_file.h"
#include "core/log.h"
#include "core/text.h"
#include "platform/os.h"
#include "presets/user_folders.h"
#include "shell/shell_helpers.h"

namespace k4::presets {

namespace fs = std::filesystem;

namespace {

bool ends_with_json(std::string_view name) { return ascii_lower(name).ends_with(".json"); }

Json error_reply(std::string_view text) { return Json{{"ok", false}, {"error", std::string(text)}}; }

}  // namespace

Json preset_find_k3() {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 2> kPairs{
        {{"presets", "prompt"}, {"forge_presets", "forge"}}};
    Json out = Json::array();
    for (const auto& plugin : k3_plugin_folders()) {
        for (auto [sub, kind] : kPairs) {
            fs::path folder = plugin.path / "PluginData" / std::string(sub);
            std::error_code ec;
            fs::directory_iterator it(folder, ec);
            if (ec) continue;
            std::uint64_t count = 0;
            for (; it != fs::directory_iterator(); it.increment(ec)) {
                if (ec) break;
                std::error_code e2;
                if (it->is_regular_file(e2) && ends_with_json(it->path().filename().string())) ++count;
            }
            if (count == 0) continue;
            std::string label;
            for (const auto& n : plugin.names) label += n + "/";
            label += std::string(sub);
            out.push_back(Json{{"path", utf8_lossy(folder.string())},
                               {"kind", std::string(kind)},
                               {"count", count},
                               {"label", fmt::format("{}  ({} 个)", label, count)}});
        }
    }
    print_out(fmt::format("[预设] 扫到 {} 个 K3 预设目录", out.size()));
    return out;
}

Result<Json> preset_scan_dir(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return fail("读不了这个文件夹: " + ec.message());
    Json out = Json::array();
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::string raw = it->path().filename().string();
        if (!ends_with_json(raw)) continue;
        std::string name = utf8_lossy(raw);
        std::string text;
        // The folder may be anywhere the user points; only its own files are read, never
        // what a link in it names.
        if (auto e = platform::read_file_beneath(dir, fs::path(raw), text)) {
            out.push_back(Json{{"name", name}, {"error", e->text}});
        } else if (!is_valid_utf8(text)) {
            out.push_back(Json{{"name", name}, {"error", "不是 UTF-8 编码的文本"}});
        } else {
            out.push_back(Json{{"name", name}, {"text", std::move(text)}});
        }
    }
    return out;
}

fs::path export_folder() {
    fs::path root = cache::resolve_cache_root();
    fs::path parent = root.parent_path();
    return (parent.empty() || parent == root ? root : parent) / "exports";
}

std::string export_file_name(std::string_view name) {
    std::string cleaned;
    for (char c : name) {
        switch (c) {
            case '\t': case '\n': case '\r': case '"': case '*': case '/': case ':':
            case '<': case '>': case '?': case '\\': case '|':
                cleaned.push_back('_');
                break;
            default:
                cleaned.push_back(c);
        }
    }
    std::string out;
    for (std::size_t i = 0; i < cleaned.size();) {
        if (cleaned.compare(i, 2, "..") == 0) {
            out.push_back('_');
            i += 2;
        } else {
            out.push_back(cleaned[i++]);
        }
    }
    // No separator is left, so the whole text is the last component; "." alone names none.
    if (out == ".") out.clear();
    out = utf8_lossy(out);
    if (out.empty()) return "export.json";
    if (!ascii_lower(out).ends_with(".json")) out += ".json";
    return out;
}

Json preset_save_text(std::string_view name, std::string_view text) {
    fs::path folder = export_folder();
    std::error_code ec;
    fs::create_directories(folder, ec);
    fs::path target = folder / export_file_name(name);
    if (auto w = write_file_atomic(target, text); !w) return error_reply(w.error().text);
    std::string shown = utf8_lossy(target.string());
    print_out("[预设] 已导出到 " + shown);
    return Json{{"ok", true}, {"path", shown}};
}

void register_preset_file_commands(CommandTable& table) {
    table.add("preset_find_k3", Runs::Main, [](App&, Request& r) { r.reply.resolve(preset_find_k3()); });

    table.add("preset_scan_dir", Runs::Main, [](App&, Request& r) {
        Args a(r);
        std::string dir = a.text("dir");
        if (a.rejected(r)) return;
        if (!require_main_caller(r.caller)) return r.reply.reject_text(kMainOnlyText);
        auto files = preset_scan_dir(fs::path(dir));
        if (!files) return r.reply.reject_text(files.error());
        r.reply.resolve(*files);
    });

    table.add("preset_save_text", Runs::Main, [](App&, Request& r) {
        Args a(r);
        std::string name = a.text("name");
        std::string text = a.text("text");
        if (a.rejected(r)) return;
        // The main window and the silhouette editor are the two pages offering exports.
        if (r.caller.label != "main" && r.caller.label != "editor")
            return r.reply.resolve(error_reply(kMainOnlyText));
        r.reply.resolve(preset_save_text(name, text));
    });
}

void register_presets_commands(CommandTable& table) {
    register_user_folder_commands(table);
    register_preset_file_commands(table);
}

}  // namespace k4::presets
