// Fixtures live in one temporary folder, removed at exit. The workspace holds the real
// embedded pages.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "agent/ui_asset_resolver.h"
#include "core/ids.h"
#include "shell/assets.h"

namespace {

namespace fs = std::filesystem;
using namespace k4;

struct BenchWorkspace {
    BenchWorkspace() {
        std::string tmpl = (fs::temp_directory_path() / "k4-agent-bench-XXXXXX").string();
        dir = fs::canonical(::mkdtemp(tmpl.data()));
        root = dir / "ws";
        official = list_official_ui_assets(embedded_assets());
        auto s = load_workspace_state(root, "1.0.0", official);
        if (s) state = *s;
    }
    ~BenchWorkspace() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    fs::path dir, root;
    std::vector<OfficialFile> official;
    std::shared_ptr<const WorkspaceState> state;
};

BenchWorkspace& workspace() {
    static BenchWorkspace w;
    return w;
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

double ms_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// A start of the same build with nothing changed, against the least any start must do: hash
// the official bytes and read and hash every copy and every baseline. "ratio" is the
// reconciliation's time over the reference's.
void BM_UnchangedStartReconciliation(benchmark::State& state) {
    auto& w = workspace();
    if (!w.state) return state.SkipWithError("the first reconciliation failed");
    double load_ms = 0, plain_ms = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        auto s = load_workspace_state(w.root, "1.0.0", w.official);
        load_ms += ms_since(t0);
        if (!s) return state.SkipWithError(s.error().c_str());
        auto t1 = std::chrono::steady_clock::now();
        std::size_t same = 0;
        for (const auto& f : w.official) {
            std::string h = sha256_hex(f.content);
            same += sha256_hex(slurp(w.root / f.path)) == h;
            same += sha256_hex(slurp(w.root / "baselines" / w.state->build / f.path)) == h;
        }
        plain_ms += ms_since(t1);
        benchmark::DoNotOptimize(same);
    }
    state.counters["files"] = static_cast<double>(w.official.size());
    state.counters["load_ms"] = benchmark::Counter(load_ms, benchmark::Counter::kAvgIterations);
    state.counters["plain_ms"] = benchmark::Counter(plain_ms, benchmark::Counter::kAvgIterations);
    state.counters["ratio"] = plain_ms > 0 ? load_ms / plain_ms : 0;
}
BENCHMARK(BM_UnchangedStartReconciliation)->Unit(benchmark::kMillisecond)->Iterations(10);

// "/ui.html" through the resolver against the embedded lookup, with the workspace copy as the
// build left it (the resolver reads and hashes it, then serves the embedded page).
void BM_ResolverUnchangedMainPage(benchmark::State& state) {
    auto& w = workspace();
    if (!w.state) return state.SkipWithError("the first reconciliation failed");
    UiAssetResolver resolver(embedded_assets(), std::make_shared<WorkspaceErrorSlot>(), w.state, false);
    double resolver_us = 0, embedded_us = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        auto a = resolver.get("/ui.html");
        resolver_us += ms_since(t0) * 1000;
        auto t1 = std::chrono::steady_clock::now();
        auto b = embedded_assets().get("/ui.html");
        embedded_us += ms_since(t1) * 1000;
        if (a != b) return state.SkipWithError("the unchanged copy was not served built-in");
    }
    state.counters["resolver_us"] = benchmark::Counter(resolver_us, benchmark::Counter::kAvgIterations);
    state.counters["embedded_us"] = benchmark::Counter(embedded_us, benchmark::Counter::kAvgIterations);
    state.counters["ratio"] = embedded_us > 0 ? resolver_us / embedded_us : 0;
}
BENCHMARK(BM_ResolverUnchangedMainPage)->Iterations(500);

// A changed "/ui.html": read, hashed, parsed and given its placeholders, then filled with
// nonces, against the embedded lookup and the same filling.
void BM_ResolverChangedMainPage(benchmark::State& state) {
    auto& w = workspace();
    if (!w.state) return state.SkipWithError("the first reconciliation failed");
    std::string page = *embedded_assets().get("/ui.html") + "\n<!-- 改过 -->\n";
    {
        std::ofstream out(w.root / "ui-pure/ui.html", std::ios::binary | std::ios::trunc);
        out << page;
    }
    UiAssetResolver resolver(embedded_assets(), std::make_shared<WorkspaceErrorSlot>(), w.state, false);
    double resolver_us = 0, embedded_us = 0;
    for (auto _ : state) {
        std::vector<std::string> s1, t1, s2, t2;
        auto t0 = std::chrono::steady_clock::now();
        auto a = fill_nonces(*resolver.get("/ui.html"), s1, t1);
        resolver_us += ms_since(t0) * 1000;
        auto t = std::chrono::steady_clock::now();
        auto b = fill_nonces(*embedded_assets().get("/ui.html"), s2, t2);
        embedded_us += ms_since(t) * 1000;
        benchmark::DoNotOptimize(a);
        benchmark::DoNotOptimize(b);
    }
    std::ofstream out(w.root / "ui-pure/ui.html", std::ios::binary | std::ios::trunc);
    out << *embedded_assets().get("/ui.html");
    state.counters["resolver_us"] = benchmark::Counter(resolver_us, benchmark::Counter::kAvgIterations);
    state.counters["embedded_us"] = benchmark::Counter(embedded_us, benchmark::Counter::kAvgIterations);
    state.counters["ratio"] = embedded_us > 0 ? resolver_us / embedded_us : 0;
}
BENCHMARK(BM_ResolverChangedMainPage)->Iterations(300);

}  // namespace
