// How the cache's per-run operations and its listing grow with the number of runs and
// tombstones: each operation at 0, 1k, 10k and 100k runs (with as many tombstones of deleted
// runs beside them), the median of many calls at each size, and the growth per ×10.
//
// The fixtures live under /dev/shm when it is writable (TMPDIR chooses otherwise), so the
// disk's flush times do not hide what the code itself costs as the cache grows.
//
// Last line: {"check_100k_over_0", "begin_run_100k_over_0", "write_file_100k_over_0",
// "list_growth_per_10x", ...}.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "cache/cache_root.h"
#include "cache/overlay_state.h"
#include "cache/recycle_bin.h"
#include "cache/run_cache.h"
#include "cache/tombstones.h"
#include "core/command.h"
#include "core/json.h"

namespace {

namespace fs = std::filesystem;
using namespace k4;
using Clock = std::chrono::steady_clock;

void put(const fs::path& p, std::string_view bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

struct Stats {
    double min = 0, median = 0, max = 0;
    int n = 0;
};

Stats stats_of(std::vector<double> v) {
    Stats s;
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    s.min = v.front();
    s.max = v.back();
    s.median = v[v.size() / 2];
    s.n = static_cast<int>(v.size());
    return s;
}

// Calls `op(i)` until `reps` calls or `budget_s` seconds (at least `min_reps`); microseconds.
template <class Op>
Stats measure(Op op, int reps, double budget_s, int min_reps = 5) {
    std::vector<double> us;
    auto start = Clock::now();
    for (int i = 0; i < reps; ++i) {
        auto t0 = Clock::now();
        op(i);
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        if (i + 1 >= min_reps && std::chrono::duration<double>(Clock::now() - start).count() > budget_s) break;
    }
    return stats_of(std::move(us));
}

const std::string kNs = "nsB";
const std::string kMeta =
    R"({"namespaceId":"nsB","prompt":")" + std::string(900, 'p') + R"(","shots":[{"done":true,"hasImage":true}]})";

std::string project_name(int p) { return kNs + "__project" + std::to_string(p); }

// `runs` live runs in projects of 100, and as many tombstones of other runs of the same
// projects, written as the file the program keeps.
void make_cache(const fs::path& root, int runs) {
    fs::create_directories(root);
    std::string tomb = "{";
    std::map<std::string, std::string> sorted;
    for (int i = 0; i < runs; ++i) {
        fs::path run = root / project_name(i / 100) / fmt::format("20260101-000000-r{}", i);
        fs::create_directories(run);
        put(run / "meta.json", kMeta);
        sorted[project_name(i / 100) + "/" + fmt::format("20250101-000000-gone{}", i)] = fmt::format("rec-{}", i);
    }
    for (const auto& [k, v] : sorted) {
        if (tomb.size() > 1) tomb += ",";
        tomb += dump_json(Json(k)) + ":" + dump_json(Json(v));
    }
    tomb += "}";
    if (runs > 0) put(root / cache::kTombstonesName, tomb);
}

struct Row {
    std::string op;
    std::map<int, Stats> at;  // by scale
};

}  // namespace

int main() {
    if (!std::getenv("TMPDIR") && ::access("/dev/shm", W_OK) == 0) ::setenv("TMPDIR", "/dev/shm", 1);
    std::string tmpl = (fs::temp_directory_path() / "k4-cache-scale-XXXXXX").string();
    const fs::path home = ::mkdtemp(tmpl.data());
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    cache::forget_cache_root_memo();
    const fs::path root = cache::resolve_cache_root();
    std::fprintf(stderr, "fixtures in %s\n", home.c_str());

    const std::vector<int> scales = {0, 1000, 10000, 100000};
    std::map<std::string, Row> rows;
    auto row = [&](const std::string& op) -> Row& {
        auto& r = rows[op];
        r.op = op;
        return r;
    };
    OverlayState overlay;
    std::string payload(1024, 'x');

    for (int scale : scales) {
        std::error_code ec;
        fs::remove_all(root, ec);
        cache::forget_cache_root_memo();
        auto t0 = Clock::now();
        make_cache(root, scale);
        std::fprintf(stderr, "scale %d: fixture %.1f s\n", scale,
                     std::chrono::duration<double>(Clock::now() - t0).count());
        const std::string project = project_name(0);
        // The first look reads the file; what a run pays is every look after it.
        (void)cache::is_run_tombstoned(project, "warm-up");

        row("check").at[scale] = measure(
            [&](int i) {
                volatile bool t = cache::is_run_tombstoned(project, fmt::format("20260101-000000-r{}", i % 100));
                (void)t;
            },
            2000, 3.0);
        row("begin_run").at[scale] = measure(
            [&](int i) { (void)cache::begin_run(overlay, project, fmt::format("bench-begin-{}", i)); }, 500, 3.0);
        // Tokens made beforehand, so only the write is timed.
        std::vector<std::uint64_t> tokens;
        for (int i = 0; i < 400; ++i) {
            Json b = cache::begin_run(overlay, project, fmt::format("bench-write-{}", i));
            tokens.push_back(b.value("token", std::uint64_t{0}));
        }
        row("write_file").at[scale] = measure(
            [&](int i) {
                Request r;
                r.raw_body = true;
                r.raw = payload;
                r.headers = {{"token", std::to_string(tokens[static_cast<std::size_t>(i)])}, {"name", "output_1.png"}};
                (void)cache::write_run_file(overlay, r);
            },
            400, 3.0);
        row("write_meta").at[scale] = measure(
            [&](int i) { (void)cache::write_run_meta(project, fmt::format("bench-write-{}", i % 400), parse_json(kMeta)); },
            400, 3.0);
        row("read_file").at[scale] = measure(
            [&](int i) { (void)cache::read_run_file(project, fmt::format("bench-write-{}", i % 400), "output_1.png"); },
            1000, 3.0);
        // Runs made beforehand; each deletion moves one into the bin and tombstones it.
        for (int i = 0; i < 200; ++i) {
            fs::path run = root / project / fmt::format("bench-del-{}", i);
            fs::create_directories(run);
            put(run / "meta.json", kMeta);
        }
        row("delete_run").at[scale] = measure(
            [&](int i) {
                (void)cache::delete_run(Json{{"namespaceId", kNs}, {"project", project}, {"runId", fmt::format("bench-del-{}", i)}});
            },
            200, 4.0);
        if (scale > 0) {
            row("list").at[scale] = measure([&](int) { (void)cache::list_cache_runs(root); }, 5, 8.0, 3);
        }
    }

    auto us_text = [](double us) { return us >= 10000 ? fmt::format("{:.1f} ms", us / 1000) : fmt::format("{:.1f} µs", us); };
    std::printf("%-11s %-7s %12s %12s %12s %5s\n", "operation", "scale", "min", "median", "max", "n");
    for (const auto& [name, r] : rows) {
        for (const auto& [scale, s] : r.at)
            std::printf("%-11s %-7d %12s %12s %12s %5d\n", name.c_str(), scale, us_text(s.min).c_str(),
                        us_text(s.median).c_str(), us_text(s.max).c_str(), s.n);
    }
    Json out = Json::object();
    std::printf("\n%-11s %10s %10s %12s\n", "operation", "10k/1k", "100k/10k", "100k over 0");
    for (const auto& [name, r] : rows) {
        auto med = [&](int scale) { return r.at.count(scale) ? r.at.at(scale).median : 0.0; };
        double g1 = med(1000) > 0 ? med(10000) / med(1000) : 0, g2 = med(10000) > 0 ? med(100000) / med(10000) : 0;
        double over0 = med(0) > 0 ? med(100000) / med(0) : 0;
        std::printf("%-11s %10.2f %10.2f %12.2f\n", name.c_str(), g1, g2, over0);
        const double growth = std::max(g1, g2);
        if (name == "list") {
            out["list_growth_per_10x"] = growth;
        } else {
            out[name + "_100k_over_0"] = over0;
            out[name + "_growth_per_10x"] = growth;
        }
    }
    std::error_code ec;
    fs::remove_all(home, ec);
    std::printf("%s\n", dump_json(out).c_str());
    return 0;
}
