#pragma once
// perf_sample: one snapshot of what the program's process tree costs the computer, the
// machine's memory and processors, and the load of the first NVIDIA card.
#include <cstdint>

#include "core/json.h"
#include "services/service_states.h"

namespace k4 {

class CommandTable;

inline constexpr const char* kPerfNoGpu = "没有 NVIDIA 显卡或驱动不可用";
inline constexpr const char* kPerfBusy = "采样器忙";

// The `process` figures: memory in MiB and processor use, each rounded once from the exact sum.
Json perf_process_figures(double memory_bytes, double cpu_sum_percent, std::uint64_t count, unsigned cores);

// The reply of perf_sample, for the tree below `root_pid`.
Json perf_sample(PerfState& state, std::uint32_t root_pid);

void register_perf_sampler_commands(CommandTable& table);

}  // namespace k4
