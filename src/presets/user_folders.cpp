#include "presets/user_folders.h"

#include <array>
#include <system_error>

#include <fmt/format.h>

#include "core/app.h"
#include "core/text.h"
#include "platform/desktop.h"
#include "platform/os.h"
#include "shell/shell_helpers.h"

namespace k4::presets {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 1> kPresetExtensions{"json"};
constexpr std::array<std::string_view, 4> kSoundExtensions{"mp3", "wav", "ogg", "m4a"};
constexpr std::uint64_t kMiB = 1024 * 1024;
// A folder scan stops listing at this many files; the rest count as ignored.
constexpr std::size_t kScanMaxFiles = 2000;

const UserFolderKind kPresets{"presets", "预设", kPresetExtensions, 64 * kMiB};
const UserFolderKind kSounds{"sounds", "音效", kSoundExtensions, 5 * kMiB};

Json error_reply(std::string_view text) { return Json{{"ok", false}, {"error", std::string(text)}}; }

// The scan, the read and the copy look at the entry itself: a link is never a user file.
platform::FileStat lstat_of(const fs::path& p, bool& ok) {
    platform::FileStat st;
    ok = !platform::stat_path(p, false, st).has_value() && st.type != platform::FileType::Missing;
    return st;
}

std::int64_t mtime_ms(const fs::path& p) {
    std::int64_t ms = 0;
    if (platform::entry_mtime_ms(p, ms)) return 0;
    return ms > 0 ? ms : 0;
}

// The kind and its folder, in that order, each failure as its reply text.
Result<std::pair<const UserFolderKind*, fs::path>> resolve(std::string_view kind_text) {
    const UserFolderKind* kind = user_folder_kind(kind_text);
    if (!kind) return fail(std::string(kUnknownKindText));
    auto folder = user_folder_path(*kind);
    if (!folder) return fail(folder.error());
    return std::pair{kind, *folder};
}

}  // namespace

Result<fs::path> documents_product_root() {
    auto docs = platform::xdg_documents_dir();
    if (!docs) return fail("找不到「文档」文件夹：XDG_DOCUMENTS_DIR 和 HOME 都没有设置");
    return *docs / std::string(kDocumentsProductFolder);
}

const UserFolderKind* user_folder_kind(std::string_view kind) {
    if (kind == kPresets.kind) return &kPresets;
    if (kind == kSounds.kind) return &kSounds;
    return nullptr;
}

std::string lower_extension(std::string_view name) {
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return {};
    return ascii_lower(name.substr(dot + 1));
}

bool is_allowed_user_file(std::string_view name, const UserFolderKind& kind) {
    if (name.empty() || !is_valid_utf8(name)) return false;
    if (utf8_decode(name).size() > 200) return false;
    if (name.front() == '.' || name.front() == '~') return false;
    if (name.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos) return false;
    if (name == "..") return false;
    std::string ext = lower_extension(name);
    for (auto allowed : kind.extensions)
        if (ext == allowed) return true;
    return false;
}

Result<fs::path> user_folder_path(const UserFolderKind& kind) {
    auto root = documents_product_root();
    if (!root) return fail(root.error());
    fs::path folder = *root / std::string(kind.folder);
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail("建不了文件夹 " + utf8_lossy(folder.string()) + "：" + ec.message());
    return folder;
}

bool require_main_caller(const Caller& caller) { return caller.label == "main"; }

std::vector<K3PluginFolder> k3_plugin_folders() {
    std::vector<K3PluginFolder> out;
    for (const auto& root : uxp_plugin_storage_dirs()) {
        for (const auto& host : list_folder_entries(root)) {
            if (!host.name.starts_with("PHSP")) continue;
            for (const auto& version : list_folder_entries(host.path))
                for (const auto& source : list_folder_entries(version.path))
                    for (const auto& plugin : list_folder_entries(source.path)) {
                        if (ascii_lower(plugin.name).find("lumivander") == std::string::npos) continue;
                        out.push_back({plugin.path, {host.name, version.name, source.name, plugin.name}});
                    }
        }
    }
    return out;
}

namespace {

// Calls `fn(path, name, stat)` for every regular file the walk `it` meets, until the walk fails:
// folders, links and special files are not the user's files, and a FIFO would also block the
// read that follows.
template <class Fn>
void each_regular_user_file(fs::directory_iterator it, Fn&& fn) {
    std::error_code ec;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        bool ok = false;
        auto st = lstat_of(it->path(), ok);
        if (!ok || st.type != platform::FileType::Regular) continue;
        fn(it->path(), it->path().filename().string(), st);
    }
}

}  // namespace

Json user_folder_scan(const UserFolderKind& kind, const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return error_reply("读不了文件夹：" + ec.message());
    Json files = Json::array();
    Json too_big = Json::array();
    std::uint64_t ignored = 0;
    each_regular_user_file(std::move(it), [&](const fs::path& path, const std::string& name, const platform::FileStat& st) {
        if (!is_allowed_user_file(name, kind)) {
            ++ignored;
            return;
        }
        if (st.size > kind.max_bytes) {
            too_big.push_back(Json{{"name", name}, {"size", st.size}});
            return;
        }
        if (files.size() >= kScanMaxFiles) {
            ++ignored;
            return;
        }
        files.push_back(Json{{"name", name}, {"size", st.size}, {"mtime", mtime_ms(path)}});
    });
    return Json{{"ok", true},
                {"path", utf8_lossy(folder.string())},
                {"files", std::move(files)},
                {"ignored", ignored},
                {"tooBig", std::move(too_big)},
                {"maxBytes", kind.max_bytes}};
}

Result<std::string> user_folder_read(const UserFolderKind& kind, const fs::path& folder, std::string_view name) {
    if (!is_allowed_user_file(name, kind)) return fail("文件名不对");
    std::string quoted = "「" + std::string(name) + "」";
    fs::path file = folder / std::string(name);
    platform::FileStat st;
    if (platform::stat_path(file, false, st) || st.type == platform::FileType::Missing)
        return fail(quoted + "已经不在文件夹里了");
    if (st.type != platform::FileType::Regular) return fail(quoted + "不是普通文件");
    if (st.size > kind.max_bytes) return fail(fmt::format("{}太大了（上限 {} MB）", quoted, kind.max_bytes / kMiB));
    std::string bytes;
    // Opened without following a link: a file swapped for one after the check is refused.
    if (auto e = platform::read_file_beneath(folder, fs::path(std::string(name)), bytes))
        return fail("读不了" + quoted + "：" + e->text);
    if (bytes.size() > kind.max_bytes) return fail(fmt::format("{}太大了（上限 {} MB）", quoted, kind.max_bytes / kMiB));
    return bytes;
}

Json user_folder_copy_k3_sounds(const fs::path& sound_folder) {
    std::uint64_t copied = 0, skipped = 0, sources = 0;
    for (const auto& plugin : k3_plugin_folders()) {
        fs::path source = plugin.path / "PluginData" / "sounds";
        std::error_code ec;
        if (!fs::is_directory(source, ec)) continue;
        ++sources;
        fs::directory_iterator it(source, ec);
        if (ec) continue;
        each_regular_user_file(std::move(it), [&](const fs::path& path, const std::string& name, const platform::FileStat& st) {
            if (!is_allowed_user_file(name, kSounds) || st.size > kSounds.max_bytes) return;
            fs::path target = sound_folder / name;
            std::error_code e2;
            if (fs::exists(target, e2) || e2) {
                ++skipped;
                return;
            }
            // Created exclusively: a file the user put there meanwhile is never replaced.
            if (!platform::copy_file_new_synced(path, target)) ++copied;
        });
    }
    return Json{{"ok", true}, {"copied", copied}, {"skipped", skipped}, {"sources", sources}};
}

void register_user_folder_commands(CommandTable& table) {
    table.add("user_folder_scan", Runs::Main, [](App&, Request& r) {
        Args a(r);
        std::string kind = a.text("kind");
        if (a.rejected(r)) return;
        if (!require_main_caller(r.caller)) return r.reply.resolve(error_reply(kMainOnlyText));
        auto where = resolve(kind);
        if (!where) return r.reply.resolve(error_reply(where.error()));
        r.reply.resolve(user_folder_scan(*where->first, where->second));
    });

    table.add("user_folder_read", Runs::Main, [](App&, Request& r) {
        Args a(r);
        std::string kind = a.text("kind");
        std::string name = a.text("name");
        if (a.rejected(r)) return;
        if (!require_main_caller(r.caller)) return r.reply.reject_text(kMainOnlyText);
        auto where = resolve(kind);
        if (!where) return r.reply.reject_text(where.error());
        auto bytes = user_folder_read(*where->first, where->second, name);
        if (!bytes) return r.reply.reject_text(bytes.error());
        r.reply.resolve_bytes(std::move(*bytes));
    });

    table.add("user_folder_open", Runs::Main, [](App& app, Request& r) {
        Args a(r);
        std::string kind = a.text("kind");
        if (a.rejected(r)) return;
        if (!require_main_caller(r.caller)) return r.reply.resolve(error_reply(kMainOnlyText));
        auto where = resolve(kind);
        if (!where) return r.reply.resolve(error_reply(where.error()));
        auto desktop = app.service<platform::Desktop>();
        if (!desktop || !desktop->show_folder(where->second))
            return r.reply.resolve(error_reply("打不开文件夹：文件管理器没有启动"));
        r.reply.resolve(Json{{"ok", true}, {"path", utf8_lossy(where->second.string())}});
    });

    table.add("user_folder_copy_k3_sounds", Runs::Main, [](App&, Request& r) {
        if (!require_main_caller(r.caller)) return r.reply.resolve(error_reply(kMainOnlyText));
        auto folder = user_folder_path(kSounds);
        if (!folder) return r.reply.resolve(error_reply(folder.error()));
        r.reply.resolve(user_folder_copy_k3_sounds(*folder));
    });
}

}  // namespace k4::presets
