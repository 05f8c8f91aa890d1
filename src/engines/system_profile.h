#pragma once
// The one-shot machine description behind `system_profile`: monitors, graphics adapters, the
// NVIDIA driver's major version, processor and memory, free space where the local data lives,
// the operating system and the year of a running Photoshop.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "platform/system_facts.h"
#include "platform/window_shell.h"

namespace k4::engines {

struct ProfileSources {
    std::filesystem::path root = "/";  // where /proc, /sys and the PCI id list are read
    std::string nvml_library = "libnvidia-ml.so.1";
    std::filesystem::path data_dir;    // the local data folder
};

// Everything but the monitors; keys that cannot be measured are null or empty.
Json collect_system_profile(const ProfileSources& sources);

struct MonitorFacts {
    std::optional<std::vector<platform::MonitorInfo>> all;
    std::optional<platform::MonitorInfo> primary;
    std::optional<platform::MonitorInfo> app;  // the monitor of the window "main"
};
Json monitor_entries(const MonitorFacts& facts);

// The first "Photoshop <year>" in the path of a process named like Photoshop, 2015 to 2100.
std::optional<int> photoshop_year(const std::vector<platform::ProcessFact>& processes);
// Among the disks whose mount point leads the folder (component by component), the longest
// mount point (the last of equally long ones); its available bytes.
std::optional<std::uint64_t> disk_free_for(const std::filesystem::path& folder,
                                           const std::vector<platform::DiskFact>& disks);
// The number before the first "." of a driver version, when it fits 32 bits.
std::optional<std::uint32_t> driver_major(const std::string& version);

// Where the command gets the primary monitor and the main window's monitor from: a service
// the window shell's owner registers when its shell can tell them. Without it the list comes
// from the shell's monitor list alone and "primary" and "app" read false.
using MonitorQuery = std::function<MonitorFacts()>;
struct MonitorQueryService {
    MonitorQuery query;
};

}  // namespace k4::engines
