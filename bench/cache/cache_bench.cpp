// Fixtures live in one temporary folder (the benchmark's own HOME) and are removed at exit.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "cache/cache_move.h"
#include "cache/cache_root.h"
#include "core/paths.h"
#include "cache/run_cache.h"
#include "platform/os.h"

namespace {

namespace fs = std::filesystem;
using namespace k4;

struct BenchHome {
    BenchHome() {
        std::string tmpl = (fs::temp_directory_path() / "k4-cache-bench-XXXXXX").string();
        dir = ::mkdtemp(tmpl.data());
        ::setenv("HOME", dir.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
        cache::forget_cache_root_memo();
        root = cache::resolve_cache_root();
    }
    ~BenchHome() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    fs::path dir, root;
};

BenchHome& home() {
    static BenchHome h;
    return h;
}

void put(const fs::path& p, std::string_view bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

double ms_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// Each iteration writes the same 30 MB once raw (create, write, fsync) and once through the
// cache's atomic replace; "ratio" is atomic time over raw time.
void BM_AtomicWrite30MB(benchmark::State& state) {
    const std::string bytes(30u * 1024 * 1024, 'x');
    fs::path dir = home().root / "bench__write" / "run";
    fs::create_directories(dir);
    double raw_ms = 0, atomic_ms = 0;
    for (auto _ : state) {
        fs::path raw = home().dir / "raw.bin";
        fs::remove(raw);
        auto t0 = std::chrono::steady_clock::now();
        if (platform::write_new_file_synced(raw, bytes)) state.SkipWithError("raw write failed");
        raw_ms += ms_since(t0);
        auto t1 = std::chrono::steady_clock::now();
        if (!cache::write_file_atomic(dir / "output_1.png", bytes)) state.SkipWithError("atomic write failed");
        atomic_ms += ms_since(t1);
    }
    state.counters["raw_ms"] = benchmark::Counter(raw_ms, benchmark::Counter::kAvgIterations);
    state.counters["atomic_ms"] = benchmark::Counter(atomic_ms, benchmark::Counter::kAvgIterations);
    state.counters["ratio"] = raw_ms > 0 ? atomic_ms / raw_ms : 0;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_AtomicWrite30MB)->Unit(benchmark::kMillisecond)->Iterations(8);

// 10,000 runs: 100 project folders of 100 runs, each with a meta.json of about 1 KB; "ratio"
// is the listing's time over a naive read of the same files.
void BM_CacheList10k(benchmark::State& state) {
    fs::path root = home().root;
    static bool made = false;
    if (!made) {
        std::string meta = R"({"version":1,"repository":"cache.v1","prompt":")" + std::string(900, 'p') + R"(","shots":[]})";
        for (int p = 0; p < 100; ++p) {
            fs::path project = root / ("nsL__project" + std::to_string(p));
            for (int r = 0; r < 100; ++r) {
                fs::path run = project / ("20260101-0000" + std::to_string(r));
                fs::create_directories(run);
                put(run / "meta.json", meta);
            }
        }
        made = true;
    }
    std::size_t runs = 0;
    double listing_ms = 0, plain_ms = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        Json j = cache::list_cache_runs(root);
        listing_ms += ms_since(t0);
        runs = j["runs"].size();
        benchmark::DoNotOptimize(j);
        // The reference: the same two levels read naively, without link checks or tombstones.
        auto t1 = std::chrono::steady_clock::now();
        Json plain = Json::array();
        for (auto& p : fs::directory_iterator(root)) {
            for (auto& r : fs::directory_iterator(p.path())) {
                std::ifstream in(r.path() / "meta.json", std::ios::binary);
                std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                plain.push_back(Json{{"project", p.path().filename().string()},
                                     {"runId", r.path().filename().string()},
                                     {"meta", parse_json(text)}});
            }
        }
        plain_ms += ms_since(t1);
        benchmark::DoNotOptimize(plain);
    }
    state.counters["runs"] = static_cast<double>(runs);
    state.counters["listing_ms"] = benchmark::Counter(listing_ms, benchmark::Counter::kAvgIterations);
    state.counters["plain_ms"] = benchmark::Counter(plain_ms, benchmark::Counter::kAvgIterations);
    state.counters["ratio"] = plain_ms > 0 ? listing_ms / plain_ms : 0;
}
BENCHMARK(BM_CacheList10k)->Unit(benchmark::kMillisecond)->Iterations(3);

// 200,000 files: 20 projects of 100 runs with 100 small files each, in one namespace; "ratio"
// is the report's time over a plain recursive size sum.
void BM_UsageReport200k(benchmark::State& state) {
    fs::path root = home().root;
    static bool made = false;
    if (!made) {
        for (int p = 0; p < 20; ++p) {
            for (int r = 0; r < 100; ++r) {
                fs::path run = root / ("nsU__p" + std::to_string(p)) / ("20260102-" + std::to_string(r));
                fs::create_directories(run);
                for (int f = 0; f < 100; ++f) put(run / ("tween_" + std::to_string(f) + ".png"), "xy");
            }
        }
        made = true;
    }
    std::uint64_t files_bytes = 0;
    double report_ms = 0, plain_ms = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        Json j = cache::usage_report(Json{{"namespaceId", "nsU"}});
        report_ms += ms_since(t0);
        files_bytes = j["total"]["bytes"].get<std::uint64_t>();
        benchmark::DoNotOptimize(j);
        // The reference: a plain recursive size sum of the same folders.
        auto t1 = std::chrono::steady_clock::now();
        std::uint64_t sum = 0;
        for (auto& p : fs::directory_iterator(root)) {
            if (p.path().filename().string().rfind("nsU__", 0) != 0) continue;
            for (auto& e : fs::recursive_directory_iterator(p.path()))
                if (e.is_regular_file()) sum += e.file_size();
        }
        plain_ms += ms_since(t1);
        benchmark::DoNotOptimize(sum);
    }
    state.counters["bytes"] = static_cast<double>(files_bytes);
    state.counters["report_ms"] = benchmark::Counter(report_ms, benchmark::Counter::kAvgIterations);
    state.counters["plain_ms"] = benchmark::Counter(plain_ms, benchmark::Counter::kAvgIterations);
    state.counters["ratio"] = plain_ms > 0 ? report_ms / plain_ms : 0;
}
BENCHMARK(BM_UsageReport200k)->Unit(benchmark::kMillisecond)->Iterations(3);


// A 500 MB tree (50 runs of 10 files of 1 MB) copied and verified by the move (copy with
// fsync, the copy read back and compared with its source, a second listing and a look at each
// source's identity), against a plain copy with fsync of the same files; "ratio" is move time
// over plain time. The tree is written a few seconds before the move, as a cache is: a file
// changed within the last two seconds is compared once more.
void BM_MoveCopyVerify500MB(benchmark::State& state) {
    const fs::path source = home().dir / "move-source";
    static bool made = false;
    if (!made) {
        const std::string block(1u << 20, 'm');
        for (int r = 0; r < 50; ++r) {
            fs::path run = source / "bench__move" / ("run" + std::to_string(r));
            fs::create_directories(run);
            for (int f = 0; f < 10; ++f) put(run / ("output_" + std::to_string(f + 1) + ".png"), block);
        }
        made = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    }
    double plain_ms = 0, move_ms = 0;
    int round = 0;
    for (auto _ : state) {
        const fs::path plain = home().dir / ("plain-" + std::to_string(round));
        auto t0 = std::chrono::steady_clock::now();
        for (auto& e : fs::recursive_directory_iterator(source)) {
            if (!e.is_regular_file()) continue;
            fs::path to = plain / fs::relative(e.path(), source);
            fs::create_directories(to.parent_path());
            if (platform::copy_file_new_synced(e.path(), to)) state.SkipWithError("plain copy failed");
        }
        plain_ms += ms_since(t0);
        const fs::path target = home().dir / ("moved-" + std::to_string(round)) / "LumivanderK4Cache";
        const fs::path staging = target.parent_path() / ".staging";
        auto t1 = std::chrono::steady_clock::now();
        auto moved = cache::migrate_cache_root({source, staging, "bench-" + std::to_string(round), target});
        move_ms += ms_since(t1);
        if (!moved) state.SkipWithError(moved.error().c_str());
        state.PauseTiming();
        std::error_code ec;
        fs::remove_all(plain, ec);
        fs::remove_all(target.parent_path(), ec);
        // The move switched the bench's root; the next round moves from the same place.
        fs::remove(cache_settings_path(), ec);
        cache::forget_cache_root_memo();
        ++round;
        state.ResumeTiming();
    }
    state.counters["plain_ms"] = benchmark::Counter(plain_ms, benchmark::Counter::kAvgIterations);
    state.counters["move_ms"] = benchmark::Counter(move_ms, benchmark::Counter::kAvgIterations);
    state.counters["ratio"] = plain_ms > 0 ? move_ms / plain_ms : 0;
}
BENCHMARK(BM_MoveCopyVerify500MB)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
