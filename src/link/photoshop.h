#pragma once
// Finding the Photoshops of this machine (install roots, the install records, running
// processes, the user's own pick) and starting the chosen one. Only an executable that the
// latest discovery of this run found or validated may be started or have the plug-in
// installed: the page names one, it never hands us an arbitrary path to act on.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace k4 {

class CommandTable;

struct PhotoshopCandidate {
    std::string path;     // canonical, the candidate's identity for the pages
    std::string version;  // from the install folder's name; may be empty
    std::string source;   // "known-root", "user-selected", "registry" or "running"
};
Json to_json(const PhotoshopCandidate& c);

bool is_photoshop_name(std::string_view name);
// The canonical executable, or "PHOTOSHOP_PATH_INVALID" / "PHOTOSHOP_NOT_FOUND".
Result<std::filesystem::path> validate_photoshop_path(const std::filesystem::path& path);
// The path as text; Linux paths carry no verbatim prefix, so only invalid bytes change.
std::string simplify_path(const std::filesystem::path& path);
std::string photoshop_version_of(const std::filesystem::path& canonical_exe);
std::pair<std::uint64_t, std::uint64_t> photoshop_version_key(std::string_view version);

std::vector<std::filesystem::path> known_photoshop_roots();
std::vector<PhotoshopCandidate> collect_photoshop_candidates(const std::vector<std::filesystem::path>& roots,
                                                             const std::string& explicit_path);
std::vector<std::filesystem::path> scan_photoshop_registry();

// One running process as the Photoshop checks see it: the name is the last component of its
// image path, else the kernel's short name.
struct RunningProcess {
    std::uint32_t pid = 0;
    std::string name;
    std::string exe;  // empty when it cannot be read
};
using ProcessLister = std::function<std::vector<RunningProcess>()>;
// The machine's processes from /proc.
std::vector<RunningProcess> list_machine_processes();
// The same, unless a test put another lister in place.
std::vector<RunningProcess> list_processes();
// Tests narrow the machine to their own processes (other suites may run a stand-in too).
void set_process_lister(ProcessLister lister);
std::vector<std::filesystem::path> running_photoshop_paths();

// The reply of photoshop_discover; refreshes the discovered set.
Json discover_photoshop(const std::string& explicit_path);
// Whether the latest discovery holds this canonical executable.
bool photoshop_was_discovered(const std::filesystem::path& canonical);

// photoshop_discover, photoshop_choose, photoshop_launch.
void register_photoshop_commands(CommandTable& table);

}  // namespace k4
