#include "platform/system_facts.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace k4::platform {

namespace fs = std::filesystem;

namespace {

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return {};
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string trim(std::string s) {
    auto not_space = [](unsigned char c) { return !std::isspace(c); };
    s.erase(s.begin(), std::find_if(s.begin(), s.end(), not_space));
    s.erase(std::find_if(s.rbegin(), s.rend(), not_space).base(), s.end());
    return s;
}

std::optional<std::uint64_t> read_u64(const fs::path& p) {
    std::string t = trim(read_text(p));
    if (t.empty()) return std::nullopt;
    try {
        std::size_t used = 0;
        auto v = std::stoull(t, &used, 0);
        if (used != t.size()) return std::nullopt;
        return v;
    } catch (...) {
        return std::nullopt;
    }
}

// /proc/self/mounts writes space, tab, newline and backslash as three octal digits.
std::string unescape_mount(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1]))) {
            out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 3), nullptr, 8)));
            i += 3;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

struct PciNames {
    std::map<std::uint32_t, std::string> vendors;
    std::map<std::uint64_t, std::string> devices;  // vendor << 16 | device
};

PciNames read_pci_names(const fs::path& file, const std::set<std::uint32_t>& wanted_vendors) {
    PciNames names;
    std::ifstream in(file);
    std::string line;
    std::uint32_t vendor = 0;
    bool keep = false;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        if (line[0] != '\t') {
            if (line.size() < 6 || !std::isxdigit(static_cast<unsigned char>(line[0]))) {
                keep = false;  // the device classes section and the like
                continue;
            }
            vendor = static_cast<std::uint32_t>(std::stoul(line.substr(0, 4), nullptr, 16));
            keep = wanted_vendors.contains(vendor);
            if (keep) names.vendors[vendor] = trim(line.substr(4));
        } else if (keep && line.size() > 6 && line[1] != '\t') {
            auto device = static_cast<std::uint32_t>(std::stoul(line.substr(1, 4), nullptr, 16));
            names.devices[(std::uint64_t(vendor) << 16) | device] = trim(line.substr(5));
        }
    }
    return names;
}

// "NVIDIA Corporation" + "AD102 [GeForce RTX 4090]" → "NVIDIA GeForce RTX 4090": the bracketed
// marketing name is what users know their card by.
std::string display_name(const std::string& vendor, const std::string& device) {
    std::string brand = vendor.substr(0, vendor.find(' '));
    auto open = device.find('['), close = device.rfind(']');
    std::string model = open != std::string::npos && close != std::string::npos && close > open
                            ? device.substr(open + 1, close - open - 1)
                            : device;
    if (brand.empty()) return model;
    if (model.rfind(brand, 0) == 0) return model;
    return brand + " " + model;
}

}  // namespace

fs::path SystemFacts::under(const std::string& absolute) const { return root_ / fs::path(absolute).relative_path(); }

std::vector<ProcessFact> SystemFacts::processes() const {
    std::vector<ProcessFact> out;
    std::error_code ec;
    std::vector<std::pair<long, fs::path>> dirs;
    for (auto& e : fs::directory_iterator(under("/proc"), ec)) {
        auto n = e.path().filename().string();
        if (n.empty() || !std::all_of(n.begin(), n.end(), [](unsigned char c) { return std::isdigit(c); })) continue;
        dirs.emplace_back(std::stol(n), e.path());
    }
    std::sort(dirs.begin(), dirs.end());
    for (auto& [pid, dir] : dirs) {
        ProcessFact p;
        p.pid = static_cast<std::uint32_t>(pid);
        p.name = trim(read_text(dir / "comm"));
        std::error_code lec;
        auto target = fs::read_symlink(dir / "exe", lec);
        if (!lec) p.exe = target.string();
        std::string cmd = read_text(dir / "cmdline");
        p.argv0 = cmd.substr(0, cmd.find('\0'));
        out.push_back(std::move(p));
    }
    return out;
}

CpuFacts SystemFacts::cpu() const {
    CpuFacts c;
    std::ifstream in(under("/proc/cpuinfo"));
    std::string line;
    std::set<std::pair<std::string, std::string>> cores;
    std::string package, core;
    auto flush = [&] {
        if (!core.empty()) cores.insert({package, core});
        package.clear();
        core.clear();
    };
    while (std::getline(in, line)) {
        auto colon = line.find(':');
        if (colon == std::string::npos) {
            if (trim(line).empty()) flush();
            continue;
        }
        std::string key = trim(line.substr(0, colon)), value = trim(line.substr(colon + 1));
        if (key == "processor") ++c.logical;
        else if (key == "vendor_id" && c.vendor.empty()) c.vendor = value;
        else if (key == "physical id") package = value;
        else if (key == "core id") core = value;
    }
    flush();
    c.physical = static_cast<unsigned>(cores.size());
    return c;
}

std::optional<std::uint64_t> SystemFacts::memory_total_bytes() const {
    std::ifstream in(under("/proc/meminfo"));
    std::string key;
    std::uint64_t kib = 0;
    std::string unit;
    while (in >> key >> kib) {
        std::getline(in, unit);
        if (key == "MemTotal:") return kib * 1024;
    }
    return std::nullopt;
}

std::vector<DiskFact> SystemFacts::disks() const {
    std::vector<DiskFact> out;
    std::ifstream in(under("/proc/self/mounts"));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string source, mount;
        if (!(fields >> source >> mount)) continue;
        mount = unescape_mount(mount);
        struct statvfs st {};
        if (::statvfs(under(mount).c_str(), &st) != 0) continue;
        out.push_back({mount, static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize});
    }
    return out;
}

std::vector<DisplayDevice> SystemFacts::display_devices() const {
    std::vector<DisplayDevice> out;
    std::error_code ec;
    std::vector<fs::path> dirs;
    for (auto& e : fs::directory_iterator(under("/sys/bus/pci/devices"), ec)) dirs.push_back(e.path());
    std::sort(dirs.begin(), dirs.end());
    std::set<std::uint32_t> vendors;
    for (auto& d : dirs) {
        auto cls = read_u64(d / "class");
        if (!cls || ((*cls >> 16) & 0xFF) != 0x03) continue;
        DisplayDevice dev;
        dev.pci_address = d.filename().string();
        dev.vendor = static_cast<std::uint32_t>(read_u64(d / "vendor").value_or(0));
        dev.device = static_cast<std::uint32_t>(read_u64(d / "device").value_or(0));
        dev.dedicated_bytes = read_u64(d / "mem_info_vram_total");
        dev.shared_bytes = read_u64(d / "mem_info_gtt_total");
        vendors.insert(dev.vendor);
        out.push_back(std::move(dev));
    }
    if (out.empty()) return out;
    auto names = read_pci_names(under("/usr/share/misc/pci.ids"), vendors);
    for (auto& dev : out) {
        auto v = names.vendors.find(dev.vendor);
        auto d = names.devices.find((std::uint64_t(dev.vendor) << 16) | dev.device);
        if (v != names.vendors.end() && d != names.devices.end()) {
            dev.name = display_name(v->second, d->second);
        } else {
            char buf[32];
            std::snprintf(buf, sizeof buf, "PCI %04x:%04x", dev.vendor, dev.device);
            dev.name = buf;
        }
    }
    return out;
}

OsFacts SystemFacts::os() const {
    OsFacts o;
    std::ifstream in(under("/etc/os-release"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
        std::string v = trim(line.substr(12));
        if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
        o.pretty_name = v;
    }
    o.kernel = trim(read_text(under("/proc/sys/kernel/osrelease")));
    return o;
}

}  // namespace k4::platform
