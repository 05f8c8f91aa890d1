// What the agent reads back from its workspace, where the agent itself or a hand edit may
// have written anything: the workspace state and the last upgrade report, a change set's
// backup manifest (listed, loaded, compared with the workspace), and the day files of the
// trace it appends to. Each read is refused with the agent's code or taken, and every reply
// can be written for the page.
//
// Input: workspace-state.json, upgrade-report.json, the manifest of backup "b1", a trace day
// and a trace line, each part after "\n--\n".
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent/agent_access.h"
#include "agent/agent_changes.h"
#include "agent/agent_workspace.h"
#include "core/json.h"
#include "fuzz_check.h"

namespace fs = std::filesystem;

namespace {
fs::path g_root;

void put(const fs::path& p, std::string_view bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

template <class R>
void answer(const R& r) {
    if (r) (void)k4::dump_json(*r);
    else (void)k4::dump_json(k4::Json(r.error()));
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_root = k4::fuzz::make_temp_dir();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace k4;
    auto parts = fuzz::split_parts(fuzz::as_text(data, size), 5);
    parts.resize(5);
    const fs::path root = g_root / "ws";
    std::error_code ec;
    fs::remove_all(root, ec);
    fs::create_directories(root / "data/agent-backups");
    put(root / kWorkspaceStateFile, parts[0]);
    put(root / kUpgradeReportFile, parts[1]);
    put(root / "data/agent-backups/b1/manifest.json", parts[2]);
    put(root / "data/agent-backups/b1/files/ui.html", "<html>");

    answer(read_upgrade_report(root));
    const std::vector<OfficialFile> official = {{"ui.html", "<html></html>"}, {"frame/a.js", "1"}};
    auto state = load_workspace_state(root, "1.0.0", official);
    if (!state) (void)dump_json(Json(state.error()));
    AgentContext ctx{root, root / "data/agent-backups", state ? *state : nullptr};
    if (ctx.state) {
        answer(list_agent_backups(ctx));
        answer(load_agent_backup(ctx, "b1"));
        answer(compare_agent_backup(ctx, "b1"));
    }

    const fs::path trace = root / "trace";
    if (is_trace_day(parts[3])) put(trace / (std::string(parts[3]) + ".jsonl"), "{}\n");
    (void)dump_json(agent_trace_append(trace, "main", parts[3], parts[4]));
    return 0;
}
