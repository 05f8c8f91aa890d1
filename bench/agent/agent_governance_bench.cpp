// Change sets and the preset inbox against the plain work they are built on: 100 changes of
// 20 KB each applied (validated, backed up, written, recorded, compared, audited) as a ratio to
// plain atomic writes of the same files plus one copy each; a scan of 64 settled 512 KiB
// inbox files as a ratio to reading and hashing them.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "agent/agent_access.h"
#include "agent/agent_changes.h"
#include "core/ids.h"
#include "platform/os.h"
#include "platform/fake/fake_event_loop.h"

namespace {

namespace fs = std::filesystem;
using namespace k4;

struct TempFolder {
    TempFolder() {
        std::string tmpl = (fs::temp_directory_path() / "k4-governance-bench-XXXXXX").string();
        path = fs::canonical(::mkdtemp(tmpl.data()));
    }
    ~TempFolder() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    fs::path path;
};

double ms_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

void put(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

void BM_ApplyHundredChanges(benchmark::State& state) {
    TempFolder tmp;
    std::vector<OfficialFile> build;
    for (int i = 0; i < 100; ++i) build.push_back({"ui-pure/kit/f" + std::to_string(100 + i) + ".js", std::string(20000, 'a')});
    auto host = std::make_shared<WorkspaceHost>();
    auto loaded = load_workspace_state(tmp.path / "ws", "1.0.0", build);
    if (!loaded) return state.SkipWithError(loaded.error().c_str());
    host->state = *loaded;
    auto ctx = build_agent_context(host.get());
    if (!ctx) return state.SkipWithError(ctx.error().c_str());
    const fs::path plain = tmp.path / "plain";
    for (const auto& f : build) put(plain / f.path, f.content);

    double apply_ms = 0, plain_ms = 0;
    char round = 'b';
    for (auto _ : state) {
        Json changes = Json::array();
        const std::string content(20000, round++);
        for (const auto& f : build) changes.push_back(Json{{"path", f.path}, {"content", content}});
        auto t0 = std::chrono::steady_clock::now();
        auto r = agent_apply_operation(*ctx, "software_developer", Json{{"changes", changes}});
        apply_ms += ms_since(t0);
        if (!r || (*r)["ok"] != true) return state.SkipWithError("the change set failed");

        auto t1 = std::chrono::steady_clock::now();
        const fs::path copies = plain / ("copies-" + std::string(1, round));
        for (const auto& f : build) {
            const fs::path target = plain / f.path;
            const fs::path copy = copies / f.path;
            fs::create_directories(copy.parent_path());
            (void)platform::copy_file_new_synced(target, copy);
            const fs::path next = target.string() + ".tmp";
            (void)platform::write_new_file_synced(next, content);
            (void)platform::rename_replace(next, target);
        }
        (void)platform::fsync_directory(plain / "ui-pure/kit");
        plain_ms += ms_since(t1);
    }
    state.counters["apply_ms"] = benchmark::Counter(apply_ms, benchmark::Counter::kAvgIterations);
    state.counters["plain_ms"] = benchmark::Counter(plain_ms, benchmark::Counter::kAvgIterations);
    state.counters["ratio"] = plain_ms > 0 ? apply_ms / plain_ms : 0;
}
BENCHMARK(BM_ApplyHundredChanges)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_InboxScanOfSettledFiles(benchmark::State& state) {
    TempFolder tmp;
    ::setenv("XDG_CONFIG_HOME", (tmp.path / "config").c_str(), 1);
    App app{AppIdentity{}, std::make_unique<platform::FakeEventLoop>()};
    auto inbox = std::make_shared<Inbox>();
    std::uint64_t now = 1'000'000;
    inbox->clock = [&] { return now; };
    app.states().add(inbox, "Inbox");
    const fs::path folder = preset_inbox_folder(tmp.path / "config", "bench");
    if (!check_preset_path(tmp.path / "config", folder / "receipts")) return state.SkipWithError("no inbox folder");
    inbox->data.lock()->folder = folder;
    std::string body(kInboxMaxBytes, ' ');
    body.front() = '{';
    body.back() = '}';
    for (int i = 0; i < 64; ++i) put(folder / ("p" + std::to_string(100 + i) + ".json"), body);
    const Caller caller{"main", "lumivander://localhost/ui.html"};
    agent_preset_inbox_command(app, caller, "scan", Json::object());
    now += kInboxStableMs;

    double scan_ms = 0, plain_ms = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        Json r = agent_preset_inbox_command(app, caller, "scan", Json::object());
        scan_ms += ms_since(t0);
        if (r["files"].size() != 64) return state.SkipWithError("the files were not all reported");
        auto t1 = std::chrono::steady_clock::now();
        std::size_t n = 0;
        for (int i = 0; i < 64; ++i) {
            std::string bytes;
            (void)platform::read_file_nofollow(folder / ("p" + std::to_string(100 + i) + ".json"), bytes);
            n += sha256_hex(bytes).size();
        }
        plain_ms += ms_since(t1);
        benchmark::DoNotOptimize(n);
    }
    state.counters["scan_ms"] = benchmark::Counter(scan_ms, benchmark::Counter::kAvgIterations);
    state.counters["plain_ms"] = benchmark::Counter(plain_ms, benchmark::Counter::kAvgIterations);
    state.counters["ratio"] = plain_ms > 0 ? scan_ms / plain_ms : 0;
}
BENCHMARK(BM_InboxScanOfSettledFiles)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
