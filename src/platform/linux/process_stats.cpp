#include "platform/process_stats.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

namespace k4::platform {

namespace fs = std::filesystem;

namespace {

std::string read_small(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return {};
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::uint64_t to_u64(std::string_view s) {
    std::uint64_t v = 0;
    std::from_chars(s.data(), s.data() + s.size(), v);
    return v;
}

// Fields of /proc/<pid>/stat after the command name, which is in parentheses and may itself
// hold spaces and parentheses: the last ")" ends it.
bool parse_stat(const std::string& text, std::uint32_t& ppid, std::uint64_t& ticks, std::uint64_t& rss_pages) {
    auto close = text.rfind(')');
    if (close == std::string::npos) return false;
    std::vector<std::string_view> f;
    std::string_view rest(text);
    rest.remove_prefix(close + 1);
    std::size_t i = 0;
    while (i < rest.size()) {
        while (i < rest.size() && rest[i] == ' ') ++i;
        std::size_t j = i;
        while (j < rest.size() && rest[j] != ' ' && rest[j] != '\n') ++j;
        if (j > i) f.push_back(rest.substr(i, j - i));
        i = j + 1;
    }
    // f[0] is field 3 (state): ppid is field 4, utime 14, stime 15, rss 24.
    if (f.size() < 22) return false;
    ppid = static_cast<std::uint32_t>(to_u64(f[1]));
    ticks = to_u64(f[11]) + to_u64(f[12]);
    rss_pages = to_u64(f[21]);
    return true;
}

}  // namespace

ProcessTable::ProcessTable(fs::path root) : root_(std::move(root)) {}

unsigned ProcessTable::logical_processors() {
    // The computer's processors, not this process's affinity: the figure is a share of the
    // whole machine.
    long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<unsigned>(n) : 1u;
}

void ProcessTable::refresh() {
    const fs::path proc = root_ / "proc";
    MemoryUsage mem;
    {
        std::ifstream in(proc / "meminfo");
        std::string key;
        std::uint64_t kib = 0;
        std::string unit;
        while (in >> key >> kib) {
            std::getline(in, unit);
            if (key == "MemTotal:") mem.total_bytes = kib * 1024;
            else if (key == "MemAvailable:") mem.available_bytes = kib * 1024;
        }
    }
    memory_ = mem;

    const auto now = std::chrono::steady_clock::now();
    const double elapsed = has_last_ ? std::chrono::duration<double>(now - last_).count() : 0.0;
    static const double hz = [] {
        long v = ::sysconf(_SC_CLK_TCK);
        return v > 0 ? static_cast<double>(v) : 100.0;
    }();
    static const std::uint64_t page = [] {
        long v = ::sysconf(_SC_PAGESIZE);
        return v > 0 ? static_cast<std::uint64_t>(v) : 4096u;
    }();

    std::vector<ProcessUsage> out;
    std::unordered_map<std::uint32_t, std::uint64_t> ticks;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(proc, ec)) {
        const std::string name = e.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isdigit(c); }))
            continue;
        ProcessUsage p;
        p.pid = static_cast<std::uint32_t>(to_u64(name));
        std::uint64_t t = 0, rss = 0;
        const std::string stat = read_small(e.path() / "stat");
        if (!parse_stat(stat, p.ppid, t, rss)) continue;
        if (auto open = stat.find('('), close = stat.rfind(')'); open != std::string::npos && close > open)
            p.name = stat.substr(open + 1, close - open - 1);
        p.memory_bytes = rss * page;
        // A process first seen now has no baseline: its use shows from the next refresh on.
        if (auto it = ticks_.find(p.pid); it != ticks_.end() && elapsed > 0 && t >= it->second)
            p.cpu_percent = static_cast<double>(t - it->second) / hz / elapsed * 100.0;
        ticks[p.pid] = t;
        out.push_back(p);
    }
    processes_ = std::move(out);
    ticks_ = std::move(ticks);
    last_ = now;
    has_last_ = true;
}

}  // namespace k4::platform
