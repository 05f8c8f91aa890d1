#pragma once
// Facts about the machine read from /proc, /sys and the PCI id list, all below one root
// folder ("/" normally) so tests read fixture trees instead of the machine they run on.
// Every reader gives what it could read and never fails as a whole.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace k4::platform {

struct ProcessFact {
    std::uint32_t pid = 0;
    std::string name;  // the kernel's short name ("comm")
    std::string exe;   // target of the executable link; empty when unreadable
    std::string argv0; // first command-line argument (a Wine program's own Windows path)
};

struct CpuFacts {
    std::string vendor;      // "vendor_id" of the first processor; empty when none is listed
    unsigned logical = 0;    // processors listed
    unsigned physical = 0;   // distinct (package, core) pairs; 0 when the topology is unknown
};

struct DiskFact {
    std::string mount;       // the mount point as the kernel lists it
    std::uint64_t available = 0;  // bytes available to an unprivileged user
};

struct DisplayDevice {
    std::string pci_address;  // "0000:01:00.0"
    std::uint32_t vendor = 0, device = 0;
    std::string name;         // from the PCI id list; "PCI vvvv:dddd" when unlisted
    std::optional<std::uint64_t> dedicated_bytes;  // video memory the kernel driver reports
    std::optional<std::uint64_t> shared_bytes;     // system memory the driver maps for it
};

struct OsFacts {
    std::string pretty_name;  // PRETTY_NAME of os-release
    std::string kernel;       // the kernel release
};

class SystemFacts {
public:
    explicit SystemFacts(std::filesystem::path root = "/") : root_(std::move(root)) {}

    std::vector<ProcessFact> processes() const;
    CpuFacts cpu() const;
    std::optional<std::uint64_t> memory_total_bytes() const;
    std::vector<DiskFact> disks() const;
    // PCI devices of the display class, in address order.
    std::vector<DisplayDevice> display_devices() const;
    OsFacts os() const;
    const std::filesystem::path& root() const { return root_; }

private:
    std::filesystem::path under(const std::string& absolute) const;
    std::filesystem::path root_;
};

}  // namespace k4::platform
