#pragma once
// The link plug-in on disk: the package beside the executable, its manifest and digest, the
// target folder inside one Photoshop, install and restore with a restorable backup, the
// hand-off to an elevated copy of ourselves when the folder refuses us, and the inventory of
// every copy Photoshop might load. Every file operation goes through the file-system seam
// (cache/cache_fs.h), so tests can refuse access or fail a write at a chosen step.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace k4 {

class CommandTable;
namespace platform {
class Elevator;
}

inline constexpr std::string_view kUxpTargetName = "Lumivander-K4-Bridge";
inline constexpr std::string_view kUxpBackupsName = "Lumivander-K4-Bridge-Backups";
// The id the plug-in carried before it was renamed; its copies still count as ours.
inline constexpr std::string_view kUxpLegacyPluginId = "com.lumivander.qinglan.link";
inline constexpr std::uint64_t kUxpMaxFiles = 400;
inline constexpr std::uint64_t kUxpMaxBytes = 20'971'520;

// What the installer takes from its surroundings; tests replace parts of it.
struct UxpInstallerEnv {
    std::filesystem::path resource_dir;  // empty: the folder of the running executable
    std::filesystem::path program;       // the executable the hand-off elevates; empty: our own
    std::shared_ptr<platform::Elevator> elevator;  // null: pkexec
    std::chrono::milliseconds elevation_limit{180'000};
    std::function<void(std::chrono::milliseconds)> sleep;  // the waits between rename attempts
};
void set_uxp_installer_env(UxpInstallerEnv env);
UxpInstallerEnv uxp_installer_env();

struct UxpTargetLayout {
    std::filesystem::path target;
    std::filesystem::path backups;
    Json package_manifest;
};
using UxpPackageFiles = std::vector<std::pair<std::string, std::string>>;  // relative path, bytes

Result<std::filesystem::path> locate_uxp_package();
Result<void> check_path_not_linked(const std::filesystem::path& path);
Result<Json> validate_uxp_manifest(const std::filesystem::path& folder);
Result<UxpPackageFiles> collect_uxp_package_files(const std::filesystem::path& root);
Result<std::string> uxp_package_digest(const std::filesystem::path& folder);
Result<UxpTargetLayout> uxp_target_dirs(const std::filesystem::path& package, const std::filesystem::path& exe);
Result<bool> photoshop_process_check();
Result<void> rename_with_retry(const std::filesystem::path& from, const std::filesystem::path& to);

Result<Json> install_uxp_plugin(const std::filesystem::path& package, const std::filesystem::path& exe,
                                const std::filesystem::path& state);
Result<Json> restore_uxp_plugin(const std::filesystem::path& package, const std::filesystem::path& exe,
                                const std::filesystem::path& state, const std::string& backup_id);

// With the install lock, elevating after an access denial.
Result<Json> uxp_install_entry(const std::filesystem::path& package, const std::filesystem::path& exe,
                               const std::filesystem::path& state);
Result<Json> uxp_rollback_entry(const std::filesystem::path& package, const std::filesystem::path& exe,
                                const std::filesystem::path& state, const std::string& backup_id);
Result<Json> run_elevated_uxp_helper(const std::string& op, const std::filesystem::path& exe,
                                     const std::filesystem::path& state, const std::string& backup_id);

Result<Json> list_plugin_copies();

// The elevated mode's Photoshop check: the canonical path text, or the validation code.
Result<std::string> photoshop_error(const std::string& path);

// photoshop_inspect, photoshop_install, photoshop_rollback, photoshop_bridge_copies,
// photoshop_running.
void register_uxp_commands(CommandTable& table);

}  // namespace k4
