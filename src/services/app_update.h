#pragma once
// The self-updater: the feed check and status (app_update_check, app_update_status), the
// background download that keeps a package only when its minisign signature verifies, and
// the install that replaces the executable and starts it again.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "services/service_states.h"

namespace k4 {

class App;
class CommandTable;

inline constexpr std::uint64_t kUpdatePackageMax = std::uint64_t{1} << 30;

// What the updater is built from: the program's version and configuration, and the two
// steps of an install that belong to the program rather than to the updater.
struct UpdaterSettings {
    std::string current_version;
    std::vector<std::string> endpoints;
    std::string public_key;               // Base64 of the minisign key file; empty fails every package
    std::filesystem::path executable;     // the file an install replaces; its folder holds the install marker
    std::chrono::milliseconds probe_limit{15'000};
    std::chrono::milliseconds feed_limit{20'000};
    std::chrono::milliseconds download_limit{900'000};
    std::uint64_t package_max = kUpdatePackageMax;
    // Runs before the executable is replaced: engines stopped, running marker cleared.
    std::function<void()> before_install;
    // Ends the program and starts the one at this path in its place.
    std::function<void(const std::filesystem::path&)> restart_into;
};

using VersionTriplet = std::array<std::uint64_t, 3>;
// Lenient: white space trimmed, leading "v" dropped, parts split at ".", "-" and "+"; a
// missing, empty, non-numeric or overflowing part reads as 0.
VersionTriplet parse_version_triplet(std::string_view text);

// One update manifest as a feed serves it, read against the running version: no update (an
// empty value: the same version), the release to fetch, or why the manifest cannot be used.
std::expected<std::optional<UpdateRelease>, std::string> read_update_manifest(std::string_view body,
                                                                             std::string_view current_version);

// "installed" or "portable".
std::string detect_install_kind(const UpdaterSettings& settings);

Json app_update_status_json(const UpdateData& data, const UpdaterSettings& settings);

// The commands' bodies, without the caller check.
Json app_update_check(App& app, const std::shared_ptr<UpdateState>& state, const UpdaterSettings& settings);
Json app_update_install(const std::shared_ptr<UpdateState>& state, const UpdaterSettings& settings);
// Runs one download of `release` to its end (started by the check on the task pool).
void download_update_task(const std::shared_ptr<UpdateState>& state, const UpdaterSettings& settings,
                          UpdateRelease release);

// The package addresses to try in order: the manifest's own, then its mirrors for this
// platform, each once.
std::vector<std::string> update_candidates(const UpdateRelease& release);

// Registers the settings the commands use.
void install_app_update(App& app, UpdaterSettings settings);
void register_app_update_commands(CommandTable& table);

}  // namespace k4
