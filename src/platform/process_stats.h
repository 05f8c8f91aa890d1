#pragma once
// Per-process memory and processor use from /proc, the machine's memory and its logical
// processors: what the performance sampler needs in place of the Windows process list.
// Processor use is measured between two refreshes of the same table, so the table lives as
// long as the sampler and is refreshed once before the first figures are wanted.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

namespace k4::platform {

struct ProcessUsage {
    std::uint32_t pid = 0;
    std::uint32_t ppid = 0;
    std::uint64_t memory_bytes = 0;  // resident set
    double cpu_percent = 0;          // of one logical processor since the previous refresh
    std::string name;                // the command name (/proc/<pid>/stat), e.g. "Photoshop.exe"
};

struct MemoryUsage {
    std::uint64_t total_bytes = 0;
    std::uint64_t available_bytes = 0;
};

class ProcessTable {
public:
    explicit ProcessTable(std::filesystem::path root = "/");

    // Reads the machine's memory and every process again. A process that ended between the
    // listing and its read is left out.
    void refresh();
    const std::vector<ProcessUsage>& processes() const { return processes_; }
    MemoryUsage memory() const { return memory_; }
    // The computer's logical processors; 1 when none are reported.
    static unsigned logical_processors();

private:
    std::filesystem::path root_;
    std::vector<ProcessUsage> processes_;
    MemoryUsage memory_;
    // Processor ticks (user + system) of each process at the previous refresh.
    std::unordered_map<std::uint32_t, std::uint64_t> ticks_;
    std::chrono::steady_clock::time_point last_{};
    bool has_last_ = false;
};

}  // namespace k4::platform
