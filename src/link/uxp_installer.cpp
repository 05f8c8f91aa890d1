#include "link/uxp_installer.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include "cache/cache_fs.h"
#include "core/app.h"
#include "core/atomic_file.h"
#include "core/caller_rules.h"
#include "core/command.h"
#include "core/ids.h"
#include "core/text.h"
#include "link/photoshop.h"
#include "platform/dialogs.h"
#include "platform/os.h"
#include "platform/photoshop_host.h"
#include "setup/setup_window.h"

namespace k4 {

namespace fs = std::filesystem;

namespace {

std::mutex g_env_mutex;
UxpInstallerEnv g_env;

// One install or rollback at a time in this process, the hand-off and its wait included.
std::mutex g_install_lock;

std::string text_of(const Json& v, const char* key) {
    if (!v.is_object()) return {};
    auto it = v.find(key);
    return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool is_hyphenated_uuid(std::string_view s) {
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (dash ? c != '-' : !std::isxdigit(c)) return false;
    }
    return true;
}

std::string install_error_code(const FsError& e) {
    if (e.kind == FsErrorKind::Denied) return "UXP_PERMISSION_REQUIRED";
    return "UXP_INSTALL_FAILED: " + e.text;
}

bool exists_entry(CacheFs& fs, const fs::path& p) {
    auto st = fs.stat(p);
    return st && st->kind != EntryKind::Missing;
}

Result<void> collect_into(CacheFs& fs, const fs::path& root, const fs::path& dir, UxpPackageFiles& out,
                          std::uint64_t& total) {
    auto entries = fs.list_dir(dir);
    if (!entries) return fail(install_error_code(entries.error()));
    std::sort(entries->begin(), entries->end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    for (auto& e : *entries) {
        fs::path p = dir / e.name;
        if (e.kind == EntryKind::Link) return fail("UXP_PATH_UNSAFE");
        // A name that is not UTF-8 could only be copied under a replaced name, which would be
        // another file than the package holds.
        if (!is_valid_utf8(e.name)) return fail("UXP_PACKAGE_INVALID");
        if (e.kind == EntryKind::Dir) {
            if (auto r = collect_into(fs, root, p, out, total); !r) return r;
            continue;
        }
        auto st = fs.lstat(p);
        if (!st) return fail(install_error_code(st.error()));
        if (st->kind == EntryKind::Link) return fail("UXP_PATH_UNSAFE");
        if (st->kind != EntryKind::File) return fail("UXP_PACKAGE_INVALID");
        total += st->size;
        if (total > kUxpMaxBytes || out.size() >= kUxpMaxFiles) return fail("UXP_PACKAGE_INVALID");
        fs::path rel = p.lexically_relative(root);
        if (rel.empty() || *rel.begin() == "..") return fail("UXP_PATH_UNSAFE");
        std::string bytes;
        if (auto err = fs.read(root, rel, bytes)) return fail(install_error_code(*err));
        // A file that grew since it was listed is not the file that was counted.
        if (bytes.size() != st->size) return fail("UXP_PACKAGE_INVALID");
        out.emplace_back(rel.generic_string(), std::move(bytes));
    }
    return {};
}

Result<void> rename_retry(CacheFs& fs, const fs::path& from, const fs::path& to) {
    auto sleep = uxp_installer_env().sleep;
    for (int attempt = 0;; ++attempt) {
        auto err = fs.rename(from, to);
        if (!err) return {};
        if (err->kind != FsErrorKind::Denied || attempt >= 4) return fail(install_error_code(*err));
        std::chrono::milliseconds wait(40 * (attempt + 1));
        if (sleep) sleep(wait);
        else std::this_thread::sleep_for(wait);
    }
}

Result<void> write_install_record(CacheFs& fs, const fs::path& records, const std::string& id, const fs::path& target,
                                  const std::optional<fs::path>& previous, const std::string& digest,
                                  const Json& manifest) {
    if (auto r = check_path_not_linked(records); !r) return r;
    bool existed = exists_entry(fs, records);
    if (auto err = fs.create_dirs(records)) return fail(install_error_code(*err));
    // An elevated run writes for the user who asked; a root-owned records folder would block
    // that user's later installs made without rights.
    std::uint32_t user = platform::invoking_user();
    if (!existed) platform::give_to_user(records, user);
    Json record{{"id", id},
                {"target", target.string()},
                {"previous", previous ? Json(previous->string()) : Json(nullptr)},
                {"installedHash", digest},
                {"pluginId", manifest.contains("id") ? manifest["id"] : Json(nullptr)}};
    // Atomic: a record torn half-way would strand the backup it describes.
    fs::path file = records / (id + ".json");
    if (auto w = write_file_atomic(file, record.dump(2)); !w) return fail(install_error_code(w.error()));
    platform::give_to_user(file, user);
    return {};
}

}  // namespace

void set_uxp_installer_env(UxpInstallerEnv env) {
    std::lock_guard l(g_env_mutex);
    g_env = std::move(env);
}

UxpInstallerEnv uxp_installer_env() {
    std::lock_guard l(g_env_mutex);
    return g_env;
}

Result<fs::path> locate_uxp_package() {
    fs::path resource = uxp_installer_env().resource_dir;
    if (resource.empty()) {
        auto exe = platform::executable_path();
        if (exe.empty() || !exe.has_parent_path()) return fail("UXP_PACKAGE_INVALID");
        resource = exe.parent_path();
    }
    fs::path package = resource / "uxp-bridge";
    auto st = cache_fs_shared()->stat(package / "manifest.json");
    if (!st || st->kind != EntryKind::File) return fail("UXP_PACKAGE_INVALID");
    return package;
}

Result<void> check_path_not_linked(const fs::path& path) {
    auto fs = cache_fs_shared();
    for (fs::path p = path;; p = p.parent_path()) {
        auto st = fs->lstat(p);
        if (st && st->kind == EntryKind::Link) return fail("UXP_PATH_UNSAFE");
        if (!p.has_relative_path()) break;
    }
    return {};
}

Result<Json> validate_uxp_manifest(const fs::path& folder) {
    if (auto r = check_path_not_linked(folder); !r) return fail(r.error());
    auto fs = cache_fs_shared();
    std::string text;
    if (fs->read(folder, "manifest.json", text)) return fail("UXP_PACKAGE_INVALID");
    Json m = parse_json(text);
    if (m.is_discarded() || !m.is_object()) return fail("UXP_PACKAGE_INVALID");
    auto str = [&](const char* k) { return m.contains(k) && m[k].is_string(); };
    if (!str("main") || !str("id") || !str("version")) return fail("UXP_PACKAGE_INVALID");
    if (m["id"].get<std::string>().empty() || m["version"].get<std::string>().empty()) return fail("UXP_PACKAGE_INVALID");
    if (!m.contains("host") || !m["host"].is_object() || text_of(m["host"], "app") != "PS")
        return fail("UXP_PACKAGE_INVALID");
    std::string main = m["main"].get<std::string>();
    fs::path mp(main);
    if (main.empty() || mp.filename().string() != main || main == "." || main == ".." ||
        std::all_of(main.begin(), main.end(), [](char c) { return c == '.'; }))
        return fail("UXP_PACKAGE_INVALID");
    auto st = fs->lstat(folder / main);
    if (!st || st->kind != EntryKind::File) return fail("UXP_PACKAGE_INVALID");
    return m;
}

Result<UxpPackageFiles> collect_uxp_package_files(const fs::path& root) {
    if (auto r = check_path_not_linked(root); !r) return fail(r.error());
    auto fs = cache_fs_shared();
    UxpPackageFiles out;
    std::uint64_t total = 0;
    if (auto r = collect_into(*fs, root, root, out, total); !r) return fail(r.error());
    return out;
}

Result<std::string> uxp_package_digest(const fs::path& folder) {
    auto files = collect_uxp_package_files(folder);
    if (!files) return fail(files.error());
    Json list = Json::array();
    for (auto& [rel, bytes] : *files) list.push_back(Json::array({rel, sha256_hex(bytes)}));
    // The byte form is stored in install records: compact, UTF-8 as itself, list order.
    return sha256_hex(list.dump());
}

Result<UxpTargetLayout> uxp_target_dirs(const fs::path& package, const fs::path& exe) {
    if (!exe.has_parent_path() || exe.parent_path() == exe) return fail("PHOTOSHOP_PATH_INVALID");
    fs::path folder = exe.parent_path();
    if (auto r = check_path_not_linked(folder); !r) return fail(r.error());
    UxpTargetLayout layout;
    layout.target = folder / "Plug-ins" / std::string(kUxpTargetName);
    layout.backups = folder / std::string(kUxpBackupsName);
    if (auto r = check_path_not_linked(layout.target); !r) return fail(r.error());
    if (auto r = check_path_not_linked(layout.backups); !r) return fail(r.error());
    auto manifest = validate_uxp_manifest(package);
    if (!manifest) return fail(manifest.error());
    layout.package_manifest = *manifest;
    if (exists_entry(*cache_fs_shared(), layout.target)) {
        auto installed = validate_uxp_manifest(layout.target);
        if (!installed) return fail(installed.error());
        if ((*installed)["id"] != layout.package_manifest["id"]) return fail("UXP_TARGET_CONFLICT");
    }
    return layout;
}

Result<bool> photoshop_process_check() {
    auto procs = list_processes();
    std::uint32_t self = platform::process_id();
    if (std::none_of(procs.begin(), procs.end(), [&](const RunningProcess& p) { return p.pid == self; }))
        return fail("UXP_PROCESS_CHECK_FAILED");
    for (auto& p : procs) {
        std::string name = fs::path(p.name).filename().string();
        if (!is_valid_utf8(name)) continue;
        std::string lower = ascii_lower(name);
        if (lower == "photoshop.exe" || lower == "photoshop") return true;
    }
    return false;
}

Result<void> rename_with_retry(const fs::path& from, const fs::path& to) {
    return rename_retry(*cache_fs_shared(), from, to);
}

namespace {

// The plug-in folders of this Photoshop, only while Photoshop is not running: it holds the
// plug-in's files open and would load a half-changed copy.
Result<UxpTargetLayout> uxp_layout_to_change(const fs::path& package, const fs::path& exe) {
    auto layout = uxp_target_dirs(package, exe);
    if (!layout) return fail(layout.error());
    auto running = photoshop_process_check();
    if (!running) return fail(running.error());
    if (*running) return fail("UXP_PS_RUNNING");
    return layout;
}

}  // namespace

Result<Json> install_uxp_plugin(const fs::path& package, const fs::path& exe, const fs::path& state) {
    auto fsp = cache_fs_shared();
    CacheFs& fs = *fsp;
    auto layout = uxp_layout_to_change(package, exe);
    if (!layout) return fail(layout.error());
    auto digest = uxp_package_digest(package);
    if (!digest) return fail(digest.error());
    std::string target_text = simplify_path(layout->target);
    if (exists_entry(fs, layout->target)) {
        auto current = uxp_package_digest(layout->target);
        if (!current) return fail(current.error());
        if (*current == *digest)
            return Json{{"ok", true}, {"changed", false}, {"target", target_text}, {"requiresConnection", true}};
    }
    std::string id = uuid_v4();
    fs::path staged = layout->backups / (id + "-staged");
    fs::path previous = layout->backups / (id + "-previous");
    if (auto err = fs.create_dirs(staged)) return fail(install_error_code(*err));
    auto files = collect_uxp_package_files(package);
    if (!files) return fail(files.error());
    for (auto& [rel, bytes] : *files) {
        fs::path r(rel);
        if (r.has_parent_path())
            if (auto err = fs.create_dirs(staged / r.parent_path())) return fail(install_error_code(*err));
        if (auto err = fs.write_new(staged, r, bytes)) return fail(install_error_code(*err));
    }
    files->clear();
    auto staged_digest = uxp_package_digest(staged);
    if (!staged_digest) return fail(staged_digest.error());
    if (*staged_digest != *digest) return fail("UXP_PACKAGE_INVALID");
    if (auto err = fs.create_dirs(layout->target.parent_path())) return fail(install_error_code(*err));
    // Photoshop may have started while the copy was staged.
    auto running = photoshop_process_check();
    if (!running) return fail(running.error());
    if (*running) return fail("UXP_PS_RUNNING");
    bool existed = exists_entry(fs, layout->target);
    if (existed)
        if (auto r = rename_retry(fs, layout->target, previous); !r) return fail(r.error());
    if (auto r = rename_retry(fs, staged, layout->target); !r) {
        if (existed) return rename_retry(fs, previous, layout->target) ? fail(r.error()) : fail("UXP_RECOVERY_REQUIRED");
        return fail(r.error());
    }
    auto record = write_install_record(fs, state / "uxp-installs", id, layout->target,
                                       existed ? std::optional<fs::path>(previous) : std::nullopt, *digest,
                                       layout->package_manifest);
    if (!record) {
        if (!rename_retry(fs, layout->target, staged)) return fail("UXP_RECOVERY_REQUIRED");
        if (existed && !rename_retry(fs, previous, layout->target)) return fail("UXP_RECOVERY_REQUIRED");
        return fail(record.error());
    }
    return Json{{"ok", true},           {"changed", true},
                {"target", target_text}, {"backupId", id},
                {"previousVersionAvailable", existed}, {"requiresConnection", true}};
}

Result<Json> restore_uxp_plugin(const fs::path& package, const fs::path& exe, const fs::path& state,
                                const std::string& backup_id) {
    auto fsp = cache_fs_shared();
    CacheFs& fs = *fsp;
    auto layout = uxp_layout_to_change(package, exe);
    if (!layout) return fail(layout.error());
    if (!is_hyphenated_uuid(backup_id)) return fail("UXP_BACKUP_NOT_FOUND");
    fs::path records = state / "uxp-installs";
    if (auto r = check_path_not_linked(records); !r) return fail(r.error());
    std::string text;
    if (fs.read(records, backup_id + ".json", text)) return fail("UXP_BACKUP_NOT_FOUND");
    Json record = parse_json(text);
    if (record.is_discarded()) return fail("UXP_BACKUP_NOT_FOUND");
    fs::path previous = layout->backups / (backup_id + "-previous");
    auto field = [&](const char* k) { return record.is_object() && record.contains(k) ? record[k] : Json(nullptr); };
    Json prev = field("previous");
    if (field("id") != Json(backup_id) || field("target") != Json(layout->target.string()) ||
        field("pluginId") != (layout->package_manifest.contains("id") ? layout->package_manifest["id"] : Json(nullptr)) ||
        (!prev.is_null() && prev != Json(previous.string())))
        return fail("UXP_PATH_UNSAFE");
    if (!exists_entry(fs, layout->target)) return fail("UXP_INSTALL_CHANGED");
    auto current = uxp_package_digest(layout->target);
    if (!current) return fail(current.error());
    if (field("installedHash") != Json(*current)) return fail("UXP_INSTALL_CHANGED");
    bool has_previous = !prev.is_null();
    if (has_previous) {
        if (!exists_entry(fs, previous)) return fail("UXP_BACKUP_NOT_FOUND");
        auto m = validate_uxp_manifest(previous);
        if (!m) return fail(m.error());
        if ((*m)["id"] != layout->package_manifest["id"]) return fail("UXP_BACKUP_NOT_FOUND");
    }
    fs::path undone = layout->backups / (backup_id + "-undone-" + uuid_v4());
    if (auto r = rename_retry(fs, layout->target, undone); !r) return fail(r.error());
    if (has_previous) {
        if (auto r = rename_retry(fs, previous, layout->target); !r)
            return rename_retry(fs, undone, layout->target) ? fail(r.error()) : fail("UXP_RECOVERY_REQUIRED");
    }
    if (auto r = rename_retry(fs, records / (backup_id + ".json"), records / (backup_id + ".json.restored")); !r)
        return fail(r.error());
    return Json{{"ok", true},
                {"target", simplify_path(layout->target)},
                {"restoredPrevious", has_previous},
                {"requiresConnection", true}};
}

Result<Json> run_elevated_uxp_helper(const std::string& op, const fs::path& exe, const fs::path& state,
                                     const std::string& backup_id) {
    auto env = uxp_installer_env();
    fs::path program = env.program.empty() ? platform::executable_path() : env.program;
    if (program.empty()) return fail("UXP_ELEVATION_FAILED: current_exe");
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    if (ec) return fail("UXP_ELEVATION_FAILED: " + ec.message());
    fs::path folder = tmp / ("k4-uxp-elevated-" + uuid_v4());
    // Exclusive and private: nobody else may plant or read the request of a root process.
    if (auto err = platform::create_private_dir(folder)) return fail("UXP_ELEVATION_FAILED: " + *err);
    auto answer = [&]() -> Result<Json> {
        Json request{{"op", op}, {"photoshop", exe.string()}, {"state", state.string()}, {"backupId", backup_id}};
        if (auto err = platform::write_new_file_synced(folder / "request.json", request.dump(2)))
            return fail("UXP_ELEVATION_FAILED: " + err->text);
        auto elevator = env.elevator ? env.elevator : platform::make_launcher_elevator({"/usr/bin/pkexec"});
        auto outcome = elevator->run(
            program, {"--k4-uxp-elevated", (folder / "request.json").string(), (folder / "result.json").string()},
            env.elevation_limit);
        using Kind = platform::ElevationOutcome::Kind;
        if (outcome.kind == Kind::Cancelled) return fail("UXP_ELEVATION_CANCELLED");
        if (outcome.kind == Kind::Failed) return fail("UXP_ELEVATION_FAILED: " + outcome.detail);
        if (outcome.kind == Kind::TimedOut) return fail("UXP_ELEVATION_FAILED: timeout");
        std::string text;
        if (platform::read_file_nofollow(folder / "result.json", text))
            return fail("UXP_ELEVATION_FAILED: no result (exit " + std::to_string(outcome.exit_code) + ")");
        Json result = parse_json(text);
        if (result.is_discarded() || !result.is_object()) return fail("UXP_ELEVATION_FAILED: bad result");
        if (result.contains("error") && result["error"].is_string()) return fail(result["error"].get<std::string>());
        result["elevated"] = true;
        return result;
    }();
    fs::remove_all(folder, ec);
    return answer;
}

namespace {

template <class Local>
Result<Json> entry(const char* op, const fs::path& exe, const fs::path& state, const std::string& backup_id,
                   Local local) {
    std::unique_lock lock(g_install_lock, std::try_to_lock);
    if (!lock.owns_lock()) return fail("UXP_INSTALL_BUSY");
    auto r = local();
    if (!r && r.error() == "UXP_PERMISSION_REQUIRED") return run_elevated_uxp_helper(op, exe, state, backup_id);
    return r;
}

}  // namespace

Result<Json> uxp_install_entry(const fs::path& package, const fs::path& exe, const fs::path& state) {
    return entry("install", exe, state, {}, [&] { return install_uxp_plugin(package, exe, state); });
}

Result<Json> uxp_rollback_entry(const fs::path& package, const fs::path& exe, const fs::path& state,
                                const std::string& backup_id) {
    return entry("rollback", exe, state, backup_id, [&] { return restore_uxp_plugin(package, exe, state, backup_id); });
}

namespace {

struct FoundCopy {
    fs::path folder;
    std::string id, version;
};

void scan_plugin_copies(const fs::path& folder, bool deeper, const std::vector<std::string>& ids,
                        std::vector<FoundCopy>& out) {
    auto fs = cache_fs_shared();
    auto entries = fs->list_dir(folder);
    if (!entries) return;
    for (auto& e : *entries) {
        if (e.kind != EntryKind::Dir) continue;
        fs::path dir = folder / e.name;
        auto own = fs->lstat(dir);
        if (!own || own->kind != EntryKind::Dir) continue;
        std::string text;
        if (!fs->read(dir, "manifest.json", text)) {
            Json m = parse_json(text);
            std::string id = text_of(m, "id");
            if (m.is_object() && m.contains("id") && m["id"].is_string() &&
                std::find(ids.begin(), ids.end(), id) != ids.end())
                out.push_back({dir, id, text_of(m, "version")});
        }
        if (deeper) scan_plugin_copies(dir, false, ids, out);
    }
}

}  // namespace

Result<Json> list_plugin_copies() {
    auto package = locate_uxp_package();
    if (!package) return fail(package.error());
    auto manifest = validate_uxp_manifest(*package);
    if (!manifest) return fail(manifest.error());

    std::vector<fs::path> running;
    for (auto& p : running_photoshop_paths())
        if (auto v = validate_photoshop_path(p)) running.push_back(*v);
    std::vector<fs::path> sources;
    for (auto& c : collect_photoshop_candidates(known_photoshop_roots(), {})) sources.emplace_back(c.path);
    for (auto& folder : scan_photoshop_registry())
        if (auto v = validate_photoshop_path(folder / "Photoshop.exe")) sources.push_back(*v);
    sources.insert(sources.end(), running.begin(), running.end());

    // Paths compare exactly on Linux (see photoshop.cpp).
    std::vector<std::pair<std::string, bool>> photoshops;
    for (auto& p : sources) {
        auto v = validate_photoshop_path(p);
        std::string path = simplify_path(v ? *v : p);
        if (std::any_of(photoshops.begin(), photoshops.end(), [&](auto& e) { return e.first == path; })) continue;
        bool is_running = std::any_of(running.begin(), running.end(), [&](auto& r) { return simplify_path(r) == path; });
        photoshops.emplace_back(path, is_running);
    }

    std::vector<std::string> ids{text_of(*manifest, "id"), std::string(kUxpLegacyPluginId)};
    std::string package_id = ids[0];
    Json copies = Json::array();
    auto record = [&](const FoundCopy& c) {
        return Json{{"legacy", c.id != package_id},
                    {"path", simplify_path(c.folder)},
                    {"standard", c.folder.filename().string() == kUxpTargetName},
                    {"version", c.version}};
    };
    Json ps_list = Json::array();
    for (auto& [path, is_running] : photoshops) {
        ps_list.push_back(Json{{"path", path}, {"running", is_running}});
        fs::path exe(path);
        if (!exe.has_parent_path()) continue;
        std::vector<FoundCopy> found;
        scan_plugin_copies(exe.parent_path() / "Plug-ins", true, ids, found);
        for (auto& c : found) {
            Json j = record(c);
            j["photoshop"] = path;
            j["photoshopRunning"] = is_running;
            j["where"] = "photoshop";
            copies.push_back(std::move(j));
        }
    }
    std::vector<fs::path> external;
    // APPDATA's place on Linux is the configuration folder.
    if (auto config = platform::xdg_config_home()) external.push_back(*config);
    if (auto common = platform::env("CommonProgramFiles")) external.emplace_back(*common);
    for (auto& base : external) {
        std::vector<FoundCopy> found;
        scan_plugin_copies(base / "Adobe" / "UXP" / "Plugins" / "External", false, ids, found);
        for (auto& c : found) {
            Json j = record(c);
            j["standard"] = false;
            j["where"] = "adobe-external";
            copies.push_back(std::move(j));
        }
    }
    return Json{{"ok", true},
                {"packageVersion", manifest->contains("version") ? (*manifest)["version"] : Json(nullptr)},
                {"copies", std::move(copies)},
                {"photoshops", std::move(ps_list)}};
}

Result<std::string> photoshop_error(const std::string& path) {
    auto v = validate_photoshop_path(fs::path(path));
    if (!v) return fail(v.error());
    return v->string();
}

namespace {

Json failure(const std::string& code) { return Json{{"ok", false}, {"error", code}}; }

std::string candidate_path(const Json& candidate) { return text_of(candidate, "path"); }

Result<Json> plugin_op_blocking(App& app, const std::string& op, const Json& candidate, const std::string& backup_id,
                                const std::string& owner) {
    auto exe = validate_photoshop_path(fs::path(candidate_path(candidate)));
    if (!exe) return fail(exe.error());
    if (!photoshop_was_discovered(*exe)) return fail("PHOTOSHOP_SELECTION_REQUIRED");
    auto package = locate_uxp_package();
    if (!package) return fail(package.error());
    auto layout = uxp_target_dirs(*package, *exe);
    if (!layout) return fail(layout.error());
    std::optional<Json> installed;
    if (exists_entry(*cache_fs_shared(), layout->target)) {
        auto m = validate_uxp_manifest(layout->target);
        if (!m) return fail(m.error());
        installed = *m;
    }
    auto running = photoshop_process_check();
    Json record{{"ok", true},
                {"target", simplify_path(layout->target)},
                {"installed", installed.has_value()},
                {"installedVersion", installed ? text_of(*installed, "version") : std::string()},
                {"packageVersion", layout->package_manifest.contains("version") ? layout->package_manifest["version"]
                                                                                : Json(nullptr)},
                {"running", running ? Json(*running) : Json(nullptr)},
                {"requiresConnection", true}};
    if (op == "inspect") return record;
    if (running && *running) return fail("UXP_PS_RUNNING");

    std::string title = op == "install" ? "安装 Photoshop 联动插件" : "恢复联动插件备份";
    platform::ConfirmRequest confirm{
        owner, title,
        title + "\n" + simplify_path(layout->target) +
            "\nPhotoshop 必须已关闭。完成后仍需启动 Photoshop 并通过联动握手验证。"
            "\n如果 Windows 弹出「是否允许此应用对你的设备进行更改」，请点「是」——只用来把插件放进 Photoshop 的插件文件夹。",
        "确认", "取消"};
    auto dialogs = app.service<platform::Dialogs>();
    if (!dialogs || dialogs->confirm(confirm) != platform::DialogAnswer::Confirmed)
        return Json{{"ok", false}, {"cancelled", true}, {"error", "UXP_CONFIRMATION_REQUIRED"}};

    // The application's local data folder, not the folder of the cache settings; it exists
    // before a hand-off, whose elevated side only accepts an existing folder.
    auto data = platform::xdg_data_home();
    if (!data) return fail("UXP_INSTALL_FAILED");
    fs::path state = *data / app.identity().identifier;
    std::error_code ec;
    fs::create_directories(state, ec);
    if (ec) return fail("UXP_INSTALL_FAILED");
    if (op == "install") return uxp_install_entry(*package, *exe, state);
    return uxp_rollback_entry(*package, *exe, state, backup_id);
}

void plugin_op(App& app, Request& r, const std::string& op) {
    Args a(r);
    Json candidate = a.value("candidate");
    std::string backup_id = op == "rollback" ? a.text("backupId") : std::string();
    if (a.rejected(r)) return;
    if (!is_app_origin_caller(r.caller)) return r.reply.resolve(failure("PHOTOSHOP_CALLER_DENIED"));
    Json reply;
    try {
        // Over the setup window when it stands, so the dialog is not hidden behind it.
        std::string owner = find_setup_window(app).value_or(r.caller.label);
        auto out = run_blocking(app.exec(), [&] { return plugin_op_blocking(app, op, candidate, backup_id, owner); });
        reply = out ? *out : failure(out.error());
    } catch (const std::exception&) {
        reply = failure("UXP_INSTALL_FAILED");
    }
    r.reply.resolve(reply);
}

}  // namespace

void register_uxp_commands(CommandTable& table) {
    table.add("photoshop_inspect", Runs::Task, [](App& app, Request& r) { plugin_op(app, r, "inspect"); });
    table.add("photoshop_install", Runs::Task, [](App& app, Request& r) { plugin_op(app, r, "install"); });
    table.add("photoshop_rollback", Runs::Task, [](App& app, Request& r) { plugin_op(app, r, "rollback"); });
    table.add("photoshop_bridge_copies", Runs::Task, [](App& app, Request& r) {
        if (!is_app_origin_caller(r.caller)) return r.reply.resolve(failure("PHOTOSHOP_CALLER_DENIED"));
        Json reply;
        try {
            auto out = run_blocking(app.exec(), [] { return list_plugin_copies(); });
            reply = out ? *out : failure(out.error());
        } catch (const std::exception&) {
            reply = failure("UXP_INSPECT_FAILED");
        }
        r.reply.resolve(reply);
    });
    table.add("photoshop_running", Runs::Task, [](App& app, Request& r) {
        if (!is_app_origin_caller(r.caller)) return r.reply.resolve(failure("PHOTOSHOP_CALLER_DENIED"));
        Json reply;
        try {
            auto out = run_blocking(app.exec(), [] { return photoshop_process_check(); });
            reply = out ? Json{{"ok", true}, {"running", *out}} : failure(out.error());
        } catch (const std::exception&) {
            reply = failure("UXP_PROCESS_CHECK_FAILED");
        }
        r.reply.resolve(reply);
    });
}

}  // namespace k4
