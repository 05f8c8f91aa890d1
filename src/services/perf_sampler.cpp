#include "services/perf_sampler.h"

#include <cmath>
#include <unordered_set>

#include "core/app.h"
#include "core/clock.h"
#include "core/command.h"
#include "platform/os.h"

namespace k4 {

namespace {

constexpr double kMiB = 1024.0 * 1024.0;

Json figure(double v, int decimals) {
    if (!std::isfinite(v)) return nullptr;
    if (decimals == 0) return static_cast<std::int64_t>(std::llround(v));
    const double scale = decimals == 0 ? 1.0 : std::pow(10.0, decimals);
    return std::round(v * scale) / scale;
}

// The program's own process and its descendants down to four generations below it: deeper
// levels are not the program's helpers but what those started.
std::unordered_set<std::uint32_t> process_tree(const std::vector<platform::ProcessUsage>& all, std::uint32_t root) {
    std::unordered_set<std::uint32_t> set{root};
    for (int pass = 0; pass < 4; ++pass) {
        std::vector<std::uint32_t> found;
        for (const auto& p : all)
            if (p.pid != root && set.contains(p.ppid) && !set.contains(p.pid)) found.push_back(p.pid);
        if (found.empty()) break;
        set.insert(found.begin(), found.end());
    }
    return set;
}

Json gpu_figures(PerfSampler& s) {
    // Every sample retries the library until it loads: a driver installed while the program
    // runs is picked up.
    if (!s.nvml) s.nvml = platform::NvmlSession::open(s.nvml_library);
    if (!s.nvml) return Json{{"supported", false}, {"reason", kPerfNoGpu}};
    auto card = s.nvml->card_load(0);
    if (!card) return Json{{"supported", false}, {"reason", "读取显卡失败: " + card.error()}};
    const bool have_mem = card->memory_used && card->memory_total;
    return Json{
        {"supported", true},
        {"reason", ""},
        {"name", card->name.value_or("NVIDIA")},
        {"utilPercent", card->util_percent.value_or(0)},
        {"memUsedMB", have_mem ? figure(static_cast<double>(*card->memory_used) / kMiB, 0) : Json(0)},
        {"memTotalMB", have_mem ? figure(static_cast<double>(*card->memory_total) / kMiB, 0) : Json(0)},
    };
}

}  // namespace

Json perf_process_figures(double memory_bytes, double cpu_sum, std::uint64_t count, unsigned cores) {
    cores = std::max(1u, cores);
    return Json{{"memMB", figure(memory_bytes / kMiB, 1)},
                {"cpuPercent", figure(cpu_sum / cores, 1)},
                {"cpuPercentOfOneCore", figure(cpu_sum, 1)},
                {"processCount", count}};
}

PerfState::PerfState(PerfOptions o) : options(std::move(o)) {
    auto s = sampler.lock();
    s->table = platform::ProcessTable(options.proc_root);
    s->nvml_library = options.nvml_library;
    s->table.refresh();
}

Json perf_sample(PerfState& state, std::uint32_t root_pid) {
    auto s = state.sampler.lock();
    if (s->in_sample) {
        // An earlier sample died half-way: its figures are not a baseline to measure from.
        // This call says so once and the sampler starts over.
        s->table = platform::ProcessTable(state.options.proc_root);
        s->table.refresh();
        s->in_sample = false;
        return Json{{"ok", false}, {"error", kPerfBusy}};
    }
    s->in_sample = true;
    s->table.refresh();
    const auto& all = s->table.processes();
    const auto tree = process_tree(all, root_pid);
    double mem = 0, cpu = 0;
    std::uint64_t count = 0;
    for (const auto& p : all) {
        if (!tree.contains(p.pid)) continue;
        mem += static_cast<double>(p.memory_bytes);
        cpu += p.cpu_percent;
        ++count;
    }
    const unsigned cores = std::max(1u, platform::ProcessTable::logical_processors());
    const auto m = s->table.memory();
    Json gpu = gpu_figures(*s);
    s->in_sample = false;
    return Json{
        {"ok", true},
        {"at", now_unix_ms()},
        {"process", perf_process_figures(mem, cpu, count, cores)},
        {"system",
         {{"memUsedMB", figure(static_cast<double>(m.total_bytes - std::min(m.available_bytes, m.total_bytes)) / kMiB, 0)},
          {"memTotalMB", figure(static_cast<double>(m.total_bytes) / kMiB, 0)},
          {"cores", cores}}},
        {"gpu", std::move(gpu)},
    };
}

void register_perf_sampler_commands(CommandTable& table) {
    table.add("perf_sample", Runs::Main, [](App& app, Request& r) {
        auto state = require_state<PerfState>(app, r, "PerfState");
        if (!state) return;
        r.reply.resolve(perf_sample(*state, platform::process_id()));
    });
}

}  // namespace k4
