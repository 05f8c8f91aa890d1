// The schedule file as the planner reads it back from the configuration folder, where a crash
// or a hand edit may have left anything: opening the account's schedule, listing it, a
// reminder cycle over it and a save of one item on top. Each answers (a refusal is its own
// reply) and every reply and notice can be written for the page.
//
// Input: the schedule file; after "\n--\n" the item a save sends.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "cache/planner.h"
#include "cache/planner_state.h"
#include "core/app.h"
#include "core/json.h"
#include "fuzz_check.h"
#include "platform/fake/fake_event_loop.h"
#include "platform/fake/fake_notifier.h"

namespace fs = std::filesystem;

namespace {
fs::path g_home;
k4::App* g_app = nullptr;
constexpr std::string_view kScope = "acct-fuzz";
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_home = k4::fuzz::make_temp_dir();
    ::setenv("HOME", g_home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (g_home / ".config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (g_home / ".local/share").c_str(), 1);
    g_app = new k4::App(k4::AppIdentity{}, std::make_unique<k4::platform::FakeEventLoop>());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace k4;
    auto parts = fuzz::split_parts(fuzz::as_text(data, size), 2);
    parts.resize(2);
    auto path = planner_scope_check(*g_app, Json(std::string(kScope)));
    K4_FUZZ_CHECK(path.has_value());
    fs::create_directories(path->parent_path());
    {
        std::ofstream out(*path, std::ios::binary | std::ios::trunc);
        out.write(parts[0].data(), static_cast<std::streamsize>(parts[0].size()));
    }
    Planner planner;
    const Caller main{"main", std::string("lumivander://localhost/ui.html")};
    auto ask = [&](Json input) { (void)dump_json(planner_request(*g_app, planner, main, input)); };
    ask(Json{{"op", "activate"}, {"scope", kScope}});
    ask(Json{{"op", "list"}, {"scope", kScope}});
    platform::FakeNotifier notifier;
    // Fixed instants, so that a run repeats: one before and one past any due time.
    for (std::int64_t now : {std::int64_t{1'700'000'000'000}, std::int64_t{4'102'444'800'000}})
        planner_reminder_cycle(*g_app, planner, notifier, now,
                               [](const App&, const PlannerStore&) { return std::optional<std::string>(); });
    Json item = parse_json(parts[1]);
    if (!item.is_discarded()) ask(Json{{"op", "save"}, {"scope", kScope}, {"item", item}});
    return 0;
}
