#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/guarded.h"
#include "core/json.h"
#include "platform/nvml.h"
#include "platform/process_stats.h"

namespace k4 {

// An update the feed announced: what the download needs and what the page is told.
struct UpdateRelease {
    std::string version;
    std::string notes;
    std::string pub_date;
    Json raw;               // the manifest as published; the program's own keys are read from it
    std::string url;        // the package address for this platform
    std::string signature;  // the package's minisign signature as the manifest gives it
};

// A package whose signature verified, held in memory until it is installed or the run ends.
struct ReadyUpdate {
    UpdateRelease release;
    std::string bytes;
};

struct UpdateData {
    std::string phase;  // empty before the first check ("idle" in the status)
    std::string version;
    std::string notes;
    bool mandatory = false;
    std::uint64_t received = 0;
    std::optional<std::uint64_t> total;
    std::string error;
    std::string source;
    std::string checked_at;
    std::optional<ReadyUpdate> ready;
};

struct UpdateState {
    Guarded<UpdateData> data;
};

// The processor and graphics sampler behind perf_sample.
struct PerfSampler {
    // Braced: the struct is value-initialized as an aggregate, which would copy-initialize a
    // member without an initializer, and the table's constructor is explicit.
    platform::ProcessTable table{};
    std::string nvml_library = platform::kNvmlLibrary;
    std::unique_ptr<platform::NvmlSession> nvml;  // absent until the library loads
    // Set while a sample runs; still set when one failed half-way, so the next call knows
    // the figures it left behind cannot be trusted.
    bool in_sample = false;
};

struct PerfOptions {
    std::string nvml_library = platform::kNvmlLibrary;
    std::string proc_root = "/";
};

struct PerfState {
    // Refreshes the process table once, so that the first sample already has a baseline.
    explicit PerfState(PerfOptions options = {});
    PerfOptions options;
    Guarded<PerfSampler> sampler;
};

}  // namespace k4
