#include "engines/system_profile.h"

#include <cmath>
#include <optional>

#include "core/app.h"
#include "core/paths.h"
#include "core/text.h"
#include "engines/engine_runtime.h"
#include "platform/nvml.h"
#include "platform/os.h"

namespace k4::engines {

namespace {

constexpr std::uint32_t kNvidiaVendor = 0x10DE;

Json megabytes(std::uint64_t bytes) { return Json(std::round(static_cast<double>(bytes) / 1048576.0)); }

}  // namespace

std::optional<int> photoshop_year(const std::vector<platform::ProcessFact>& processes) {
    for (auto& p : processes) {
        std::string name = ascii_lower(p.name);
        if (name != "photoshop.exe" && name != "adobe photoshop" && name != "photoshop") continue;
        // Under Wine the executable link names the loader; the program's own Windows path is
        // its first argument.
        for (const std::string* path : {&p.exe, &p.argv0}) {
            auto at = path->find("Photoshop ");
            if (at == std::string::npos) continue;
            std::string digits;
            for (std::size_t i = at + 10; i < path->size() && std::isdigit(static_cast<unsigned char>((*path)[i])); ++i)
                digits.push_back((*path)[i]);
            if (digits.empty() || digits.size() > 4) continue;
            int year = std::stoi(digits);
            if (year >= 2015 && year <= 2100) return year;
        }
    }
    return std::nullopt;
}

std::optional<std::uint64_t> disk_free_for(const std::filesystem::path& folder, const std::vector<platform::DiskFact>& disks) {
    const platform::DiskFact* best = nullptr;
    for (auto& d : disks) {
        if (!path_inside(folder, std::filesystem::path(d.mount))) continue;
        if (!best || d.mount.size() >= best->mount.size()) best = &d;
    }
    if (!best) return std::nullopt;
    return best->available;
}

std::optional<std::uint32_t> driver_major(const std::string& version) {
    auto head = version.substr(0, version.find('.'));
    auto v = parse_decimal_u64(head);
    if (!v || *v > 0xFFFFFFFFull) return std::nullopt;
    return static_cast<std::uint32_t>(*v);
}

Json collect_system_profile(const ProfileSources& src) {
    platform::SystemFacts facts(src.root);
    Json out = Json::object();

    auto devices = facts.display_devices();
    std::unique_ptr<platform::NvmlSession> nvml;
    bool has_nvidia = std::any_of(devices.begin(), devices.end(), [](auto& d) { return d.vendor == kNvidiaVendor; });
    // The library is touched only when an NVIDIA card is there.
    if (has_nvidia) nvml = platform::NvmlSession::open(src.nvml_library);
    Json gpus = Json::array();
    for (auto& d : devices) {
        std::uint64_t dedicated = d.dedicated_bytes.value_or(0);
        if (!d.dedicated_bytes && nvml && d.vendor == kNvidiaVendor) dedicated = nvml->memory_total(d.pci_address).value_or(0);
        gpus.push_back({{"name", trim_unicode(d.name)},
                        {"vendorId", d.vendor},
                        {"dedicatedMB", megabytes(dedicated)},
                        {"sharedMB", megabytes(d.shared_bytes.value_or(0))}});
    }
    out["gpus"] = gpus;
    Json major = nullptr;
    if (nvml)
        if (auto v = nvml->driver_version())
            if (auto m = driver_major(*v)) major = *m;
    out["nvidiaDriverMajor"] = major;
    nvml.reset();

    auto year = photoshop_year(facts.processes());
    out["photoshopYear"] = year ? Json(*year) : Json(nullptr);

    auto cpu = facts.cpu();
    out["cpu"] = {{"cpuVendor", cpu.vendor},
                  {"logicalCores", cpu.logical},
                  {"physicalCores", cpu.physical},
                  {"ramMB", megabytes(facts.memory_total_bytes().value_or(0))}};

    Json free = nullptr;
    if (!src.data_dir.empty()) {
        std::error_code ec;
        auto folder = std::filesystem::weakly_canonical(src.data_dir, ec);
        if (ec) folder = src.data_dir;
        if (auto bytes = disk_free_for(folder, facts.disks())) free = megabytes(*bytes);
    }
    out["diskFreeMB"] = free;

    auto os = facts.os();
    out["os"] = {{"name", "Linux"}, {"version", os.pretty_name}, {"kernel", os.kernel}};
    return out;
}

Json monitor_entries(const MonitorFacts& facts) {
    Json list = Json::array();
    if (!facts.all) return list;
    auto same = [](const platform::MonitorInfo& a, const std::optional<platform::MonitorInfo>& b) {
        return b && a.x == b->x && a.y == b->y && a.width == b->width && a.height == b->height;
    };
    for (auto& m : *facts.all)
        list.push_back({{"w", m.width},
                        {"h", m.height},
                        {"x", m.x},
                        {"y", m.y},
                        {"scale", static_cast<int>(std::lround(m.scale * 100.0))},
                        {"primary", same(m, facts.primary)},
                        {"app", same(m, facts.app)}});
    return list;
}

void register_system_profile_command(CommandTable& table) {
    table.add("system_profile", Runs::Main, [](App& app, Request& r) {
        MonitorFacts monitors;
        if (auto q = app.service<MonitorQueryService>(); q && q->query) monitors = q->query();
        else if (auto shell = app.service<platform::WindowShell>()) monitors.all = shell->monitors();
        Json list = monitor_entries(monitors);
        ProfileSources src;
        if (auto root = platform::env("K4_SYSTEM_ROOT"); root && !root->empty()) src.root = *root;
        src.data_dir = local_data_dir();
        app.exec().blocking.post([reply = std::move(r.reply), list, src]() mutable {
            Json out = {{"ok", true}, {"monitors", list}};
            try {
                out.update(collect_system_profile(src));
            } catch (...) {
                // The monitors are still worth an answer; readers treat every other key as optional.
            }
            reply.resolve(out);
        });
    });
}

}  // namespace k4::engines
