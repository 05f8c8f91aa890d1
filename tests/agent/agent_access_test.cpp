// The access request and the preset inbox with their dialogs held open by the test (pending,
// a reload meanwhile, the caller gone), the daily trace files, and the inbox as outside
// programs write it: files still settling, FIFOs, links swapped in, receipts.
#include <gtest/gtest.h>

#include <future>
#include <sys/stat.h>

#include "agent/agent_access.h"
#include "agent/agent_governance.h"
#include "agent_test_support.h"
#include "core/ids.h"
#include "k4_test_support.h"
#include "platform/fake/fake_desktop.h"
#include "platform/fake/fake_dialogs.h"
#include "platform/fake/fake_event_loop.h"
#include "platform/fake/fake_window_shell.h"
#include "shell/dispatcher.h"
#include "shell/window_events.h"

namespace k4 {
namespace {

using namespace k4::test;
using platform::DialogAnswer;

const std::string kMainPage = "lumivander://localhost/ui.html";

// Runs real commands against an App built on fake platform parts, with the event loop on a thread
// of its own and the test acting as the page. `home` is declared before `app`, so the temporary
// home is set up first and outlives the App.
class AgentAccess : public ::testing::Test {
protected:
    void SetUp() override {
        auto l = std::make_unique<platform::FakeEventLoop>();
        // The App takes ownership of the loop on the next line; this raw pointer stays usable for
        // run and quit as long as `app` lives.
        loop = l.get();
        app = std::make_unique<App>(AppIdentity{}, std::move(l));
        // The clock is read from other threads while the test moves it, which is why `now` is
        // atomic. Time passes only when a test adds to it.
        agent->clock = [this] { return now.load(); };
        inbox->clock = [this] { return now.load(); };
        app->states().add(agent, "AgentHost");
        app->states().add(inbox, "Inbox");
        platform::WindowOptions o;
        o.label = "main";
        o.url = kMainPage;
        shell->create_window(o);
        app->services().add<platform::WindowShell>(shell, "WindowShell");
        app->services().add<platform::Dialogs>(dialogs, "Dialogs");
        app->services().add<platform::Desktop>(desktop, "Desktop");
        register_agent_commands(app->commands());
        // Started last, so the loop thread finds the states, services and commands complete and
        // nothing is registered while it runs.
        loop_thread = std::thread([this] { loop->run(); });
    }
    void TearDown() override {
        // The quit must come before the join, or the join would wait for a loop that keeps
        // running. The App is destroyed later, with no loop thread left inside it.
        loop->quit(0);
        loop_thread.join();
    }
    // Blocks the calling thread until the reply arrives, for at most 60 seconds. A command whose
    // dialog is held open therefore has to go through call_async, or the test could not get to the
    // release.
    Json call(const std::string& command, Json args = Json::object(), std::string label = "main") {
        std::shared_ptr<CaptureSink> sink;
        dispatch_request(*app, make_request(command, std::move(args), std::move(label), kMainPage, &sink));
        return outcome_json(sink->wait(std::chrono::seconds(60)));
    }
    std::future<Json> call_async(const std::string& command, Json args) {
        // The async policy matters: a deferred call would not start before get(), and wait_shown
        // would wait for a dialog that nobody had opened.
        return std::async(std::launch::async, [this, command, args] { return call(command, args); });
    }
    // Started is enough, because on_page_load resets the agent tier and the inbox at any stage of
    // a main page load; Finished would also post the heap release.
    void reload_main() { on_page_load(*app, "main", platform::PageLoad::Started); }
    // Access refusals carry the same code under both "error" and "code". Trace and inbox refusals
    // have just "error", so those tests write their replies out.
    static Json refusal(const std::string& code) { return Json{{"ok", false}, {"error", code}, {"code", code}}; }

    TempHome home;
    platform::FakeEventLoop* loop = nullptr;
    std::unique_ptr<App> app;
    std::thread loop_thread;
    std::shared_ptr<AgentHost> agent = std::make_shared<AgentHost>();
    std::shared_ptr<Inbox> inbox = std::make_shared<Inbox>();
    std::shared_ptr<platform::FakeWindowShell> shell = std::make_shared<platform::FakeWindowShell>();
    std::shared_ptr<platform::FakeDialogs> dialogs = std::make_shared<platform::FakeDialogs>();
    std::shared_ptr<platform::FakeDesktop> desktop = std::make_shared<platform::FakeDesktop>();
    std::atomic<std::uint64_t> now{5'000'000};
};

TEST_F(AgentAccess, AConfirmedRequestGrantsThirtyMinutesFromTheAnswer) {
    dialogs->push_hold();
    auto pending = call_async("agent_request_access", {{"tier", "software_developer"}});
    ASSERT_TRUE(dialogs->wait_shown(1));
    now += 7000;  // the user takes a while
    dialogs->release(DialogAnswer::Confirmed);
    Json reply = pending.get();
    // The term counts from the answer: the clock stands at 5,007,000 by now, so the grant ends at
    // 6,807,000. Counting from the request would give 6,800,000.
    EXPECT_EQ(reply, (Json{{"ok", true}, {"tier", "software_developer"}, {"expiresAt", now.load() + 1'800'000}}));
    auto shown = dialogs->shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "晴岚画匣 · Agent 访问权限");
    EXPECT_EQ(shown[0].message, "允许本次 Agent 会话修改软件界面、功能和代码吗？\n\n授权有效期为 30 分钟。修改前会备份；用户图片、缓存和软件外文件不属于此文件工具的授权范围。");
    EXPECT_EQ(shown[0].confirm, "允许");
    EXPECT_EQ(shown[0].cancel, "取消");
    EXPECT_EQ(call("agent_tier_info")["level"], 2);

    // "readonly" ends the grant without asking; unknown names and declines change nothing.
    dialogs->push_confirm(DialogAnswer::Declined);
    // The declined request leaves the earlier, higher grant standing, as the next line checks.
    EXPECT_EQ(call("agent_request_access", {{"tier", "preset_editor"}}), refusal("AGENT_ACCESS_NOT_GRANTED"));
    EXPECT_EQ(call("agent_tier_info")["name"], "software_developer");
    EXPECT_EQ(call("agent_request_access", {{"tier", "admin"}}), refusal("AGENT_TIER_INVALID"));
    EXPECT_EQ(call("agent_request_access", {{"tier", "readonly"}}), (Json{{"ok", true}, {"tier", "readonly"}, {"expiresAt", nullptr}}));
    // Refused for the window label "editor", before any dialog is shown.
    EXPECT_EQ(call("agent_request_access", {{"tier", "administrator"}}, "editor"), refusal("AGENT_CALLER_DENIED"));
    EXPECT_EQ(dialogs->shown().size(), 2u) << "only the declined request showed a dialog";
    EXPECT_EQ(call("agent_tier_info")["name"], "readonly");
}

TEST_F(AgentAccess, AnOpenDialogIsVoidedByAReloadOrTheCallerLeaving) {
    dialogs->push_hold();
    auto first = call_async("agent_request_access", {{"tier", "software_developer"}});
    ASSERT_TRUE(dialogs->wait_shown(1));
    // A second request is refused, not queued, while the first is undecided. It must not open a
    // dialog either, as wait_shown(2) further down counts on one dialog so far.
    EXPECT_EQ(call("agent_request_access", {{"tier", "preset_editor"}}), refusal("AGENT_ACCESS_REQUEST_PENDING"));
    // The reload comes before the release, so the confirmation answers a request that the reset
    // has already voided.
    reload_main();
    dialogs->release(DialogAnswer::Confirmed);
    EXPECT_EQ(first.get(), refusal("AGENT_ACCESS_NOT_GRANTED"));
    EXPECT_EQ(call("agent_tier_info")["name"], "readonly");

    // The page navigated away while the user decided: the "允许" reaches nobody.
    dialogs->push_hold();
    auto second = call_async("agent_request_access", {{"tier", "software_developer"}});
    ASSERT_TRUE(dialogs->wait_shown(2));
    // The lock lasts for this statement only; keeping it would block the command, which needs the
    // same data to finish.
    const std::uint64_t generation = agent->data.lock()->generation;
    // Only the page address changes and reload_main is not called, so this refusal comes from
    // checking the caller again after the answer. That is why its code differs from the one after
    // a reload.
    shell->navigate("main", "lumivander://localhost/index.html");
    dialogs->release(DialogAnswer::Confirmed);
    EXPECT_EQ(second.get(), refusal("AGENT_CALLER_DENIED"));
    auto d = agent->data.lock();
    EXPECT_EQ(d->tier, "readonly");
    EXPECT_FALSE(d->pending);
    EXPECT_EQ(d->generation, generation + 1) << "the tier was reset";
}

TEST(AgentTrace, DaysLinesAndLimits) {
    TempDir tmp;
    const fs::path dir = tmp.path() / "agent-trace";
    struct Case {
        const char* label;
        std::string day, line;
        const char* error;  // nullptr: stored
    };
    // The rows show what is checked: a day needs the right shape but need not exist (month 13
    // passes), and a line must begin with a brace, stay on one line and keep within the length
    // limit, but need not be valid JSON. The long row is one byte over, and the "editor" row is
    // otherwise valid, so its label alone causes the refusal.
    const Case cases[] = {
        {"main", "2026-01-05", "{\"a\":1}", nullptr},
        {"main", "2026-13-45", "{", nullptr},
        {"main", "2026-01-05", "{not json\r", nullptr},
        {"main", "2026-1-05", "{}", "AGENT_TRACE_BAD_DAY"},
        {"main", "2026/01/05", "{}", "AGENT_TRACE_BAD_DAY"},
        {"main", "2026-01-05 ", "{}", "AGENT_TRACE_BAD_DAY"},
        {"main", "2026-01-05T", "{}", "AGENT_TRACE_BAD_DAY"},
        {"main", "2026-01-05", "", "AGENT_TRACE_BAD_LINE"},
        {"main", "2026-01-05", "[1]", "AGENT_TRACE_BAD_LINE"},
        {"main", "2026-01-05", " {}", "AGENT_TRACE_BAD_LINE"},
        {"main", "2026-01-05", "{}\n{}", "AGENT_TRACE_BAD_LINE"},
        {"main", "2026-01-05", "{" + std::string(kTraceLineMax, 'x'), "AGENT_TRACE_BAD_LINE"},
        {"editor", "2026-01-05", "{}", "AGENT_TRACE_CALLER_DENIED"},
    };
    for (const auto& c : cases) {
        Json reply = agent_trace_append(dir, c.label, c.day, c.line);
        Json want = c.error ? Json{{"ok", false}, {"error", c.error}} : Json{{"ok", true}};
        EXPECT_EQ(reply, want) << c.day << " " << c.line.substr(0, 20);
        EXPECT_FALSE(reply.contains("code"));
    }
    // The first and third rows share a day and were appended in order. The carriage return is kept
    // as given and a newline is added after each line.
    EXPECT_EQ(slurp(dir / "2026-01-05.jsonl"), "{\"a\":1}\n{not json\r\n");

    // A file of exactly 64 MiB takes one more line; past that the day is full.
    fs::resize_file(dir / "2026-13-45.jsonl", kTraceFileMax);
    // The size is checked before the append and may equal the limit. This write leaves the file
    // three bytes over it ("{}" and a newline), so the next one is refused.
    EXPECT_EQ(agent_trace_append(dir, "main", "2026-13-45", "{}")["ok"], true);
    EXPECT_EQ(agent_trace_append(dir, "main", "2026-13-45", "{}"), (Json{{"ok", false}, {"error", "AGENT_TRACE_FULL"}}));
    EXPECT_EQ(agent_trace_append(dir, "main", "2026-13-46", "{}")["ok"], true) << "the next day starts afresh";
}

// Pads the day to two digits, so that names sort by date: fmt_day(3) gives "2026-01-03.jsonl".
std::string fmt_day(int day) { return "2026-01-" + std::string(day < 10 ? "0" : "") + std::to_string(day) + ".jsonl"; }

TEST(AgentTrace, ANewDayKeepsTheLatestTwentyNineBesideIt) {
    TempDir tmp;
    const fs::path dir = tmp.path();
    // Twenty-nine January files and the old one below make 30 day files. The append for 1 February
    // would make 31, and keeping 29 beside the new one removes exactly the oldest.
    for (int d = 1; d <= 29; ++d) put_file(dir / fmt_day(d), "{}\n");
    put_file(dir / "2025-12-31-old.jsonl", "{}\n");  // counts as a day file
    put_file(dir / "notes.jsonl", "mine\n");
    ASSERT_EQ(agent_trace_append(dir, "main", "2026-01-29", "{}")["ok"], true) << "an existing day deletes nothing";
    EXPECT_TRUE(fs::exists(dir / "2025-12-31-old.jsonl"));
    ASSERT_EQ(agent_trace_append(dir, "main", "2026-02-01", "{}")["ok"], true);
    std::size_t days = 0;
    // Adds one for each entry other than notes.jsonl, which is not a day file and must be neither
    // counted nor deleted.
    for (const auto& e : fs::directory_iterator(dir)) days += e.path().filename() != "notes.jsonl";
    EXPECT_EQ(days, 30u);
    EXPECT_FALSE(fs::exists(dir / "2025-12-31-old.jsonl")) << "the oldest went";
    // The oldest of the 29 that stay; it would be gone if the limit were one lower.
    EXPECT_TRUE(fs::exists(dir / "2026-01-01.jsonl"));
    EXPECT_EQ(slurp(dir / "notes.jsonl"), "mine\n");
}

// ---- the preset inbox

class AgentInbox : public AgentAccess {
protected:
    void SetUp() override {
        AgentAccess::SetUp();
        // The answer is queued before the call, because the call does not return until its dialog
        // is answered. This dialog counts as the first one shown in each inbox test.
        dialogs->push_confirm(DialogAnswer::Confirmed);
        Json on = call("agent_presets_enable", {{"request", {{"scope", "presets-alice"}}}});
        ASSERT_EQ(on["ok"], true) << on.dump();
        folder = on["path"].get<std::string>();
    }
    Json scan() { return call("agent_presets_scan"); }
    // Scans until the files written now have settled (the clock moves, nobody waits).
    Json settled_scan() {
        // This scan makes new files known at the current time. Without it the second scan would be
        // the first to see them and would hold them back.
        scan();
        now += kInboxStableMs;
        return scan();
    }
    // Indexes a scan reply by file name, so tests do not depend on the order of its entries.
    static std::map<std::string, Json> by_name(const Json& reply) {
        std::map<std::string, Json> out;
        for (const auto& f : reply["files"]) out[f["name"]] = f;
        return out;
    }
    Json ack(Json request) { return call("agent_presets_ack", {{"request", std::move(request)}}); }

    fs::path folder;
};

TEST_F(AgentInbox, EnableAsksOnceAndGivesEachAccountItsFolder) {
    auto shown = dialogs->shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "Agent 预设收件箱");
    EXPECT_EQ(shown[0].confirm, "启用");
    EXPECT_EQ(shown[0].cancel, "取消");
    // The folder name is the first 24 hex digits of the scope's SHA-256, so different scopes get
    // sibling folders and the scope text does not appear in the path.
    EXPECT_EQ(folder, home.path() / ".config/LumivanderK4/AgentPresetInbox" / sha256_hex("presets-alice").substr(0, 24));
    EXPECT_TRUE(fs::is_directory(folder / "receipts"));
    Json info = call("agent_presets_info");
    EXPECT_EQ(info, (Json{{"ok", true}, {"enabled", true}, {"path", folder.string()}, {"maxBytes", 524288}, {"pollMs", 2000}, {"stableMs", 750}}));

    dialogs->push_confirm(DialogAnswer::Confirmed);
    Json bob = call("agent_presets_enable", {{"request", {{"scope", "presets-bob"}}}});
    EXPECT_EQ(fs::path(bob["path"].get<std::string>()).parent_path(), folder.parent_path());
    EXPECT_NE(bob["path"], folder.string());
    EXPECT_EQ(call("agent_presets_enable", {{"request", {{"scope", ""}}}}), (Json{{"ok", false}, {"error", "AGENT_PRESET_SCOPE_INVALID"}}));
    EXPECT_EQ(call("agent_presets_open_folder"), (Json{{"ok", true}}));

    // A reload switches the inbox off as well: scans are refused until it is enabled again.
    reload_main();
    EXPECT_EQ(scan(), (Json{{"ok", false}, {"error", "AGENT_PRESET_INBOX_DISABLED"}}));
    EXPECT_EQ(call("agent_presets_info")["enabled"], false);
}

TEST_F(AgentInbox, AHeldEnableDialogIsDeclinedByAReload) {
    dialogs->push_hold();
    auto first = call_async("agent_presets_enable", {{"request", {{"scope", "presets-alice"}}}});
    // Two, because the dialog confirmed in SetUp was the first.
    ASSERT_TRUE(dialogs->wait_shown(2));
    // SetUp had enabled the inbox, so asking again turns it off until the new answer is in.
    EXPECT_EQ(call("agent_presets_info")["enabled"], false) << "off while the user decides";
    EXPECT_EQ(call("agent_presets_enable", {{"request", {{"scope", "x"}}}}), (Json{{"ok", false}, {"error", "AGENT_PRESET_CONFIRM_PENDING"}}));
    reload_main();
    dialogs->release(DialogAnswer::Confirmed);
    EXPECT_EQ(first.get(), (Json{{"ok", false}, {"error", "AGENT_PRESET_CONFIRM_DECLINED"}}));
}

TEST_F(AgentInbox, OnlySettledRegularFilesAreHandedOver) {
    put_file(folder / "a.json", "{\"name\":\"a\"}");
    Json first = scan();
    EXPECT_EQ(first["files"], Json::array()) << "a new file is never in the first scan";
    // One millisecond short of the settling time. The step after it reaches the time exactly, and
    // that is enough.
    now += kInboxStableMs - 1;
    EXPECT_EQ(scan()["files"], Json::array());
    now += 1;
    Json later = scan();
    ASSERT_EQ(later["files"].size(), 1u);
    // The hash is taken over the file's bytes, and the page gets it together with the text so that
    // it can acknowledge this very content.
    EXPECT_EQ(later["files"][0], (Json{{"name", "a.json"}, {"hash", sha256_hex("{\"name\":\"a\"}")}, {"text", "{\"name\":\"a\"}"}}));

    // A file still growing is not read until it holds still.
    put_file(folder / "b.json", "{");
    scan();
    now += kInboxStableMs;
    // Rewritten just when the old content would have settled; the size goes from 1 to 11 bytes.
    // The scan that follows notes the new state, and the waiting time starts again from there.
    put_file(folder / "b.json", "{\"grown\":1}");
    EXPECT_FALSE(by_name(scan()).contains("b.json"));
    now += kInboxStableMs;
    EXPECT_TRUE(by_name(scan()).contains("b.json"));
}

TEST_F(AgentInbox, NamesSizesAndKindsOfEntries) {
    put_file(folder / "A.JSON", "{}");
    put_file(folder / ".x.json", "{}");
    put_file(folder / "a.json.tmp", "{}");
    fs::create_directory(folder / "d.json");
    // One byte over the limit, the smallest size that must be refused.
    put_file(folder / "big.json", std::string(kInboxMaxBytes + 1, ' '));
    put_file(folder / "bad.json", "{\"n\":\"\xff\xfe\"}");
    ASSERT_EQ(::mkfifo((folder / "fifo.json").c_str(), 0644), 0);
    // The link itself is the reason for the refusal, whatever its target is and whether or not it
    // exists.
    fs::create_symlink(home.path() / ".bashrc", folder / "link.json");
    Json reply = settled_scan();  // would hang here if the FIFO were opened
    auto files = by_name(reply);
    // An empty error means the file is handed over, so the extension matches in either case. The
    // hidden file and the .tmp file are absent here: they are passed over without an error, which
    // the size comparison below confirms.
    std::map<std::string, std::string> want = {{"A.JSON", ""},
                                               {"d.json", "AGENT_PRESET_PATH_DENIED"},
                                               {"big.json", "AGENT_PRESET_TOO_LARGE"},
                                               {"bad.json", "AGENT_PRESET_JSON_INVALID"},
                                               {"fifo.json", "AGENT_PRESET_PATH_DENIED"},
                                               {"link.json", "AGENT_PRESET_PATH_DENIED"}};
    EXPECT_EQ(files.size(), want.size()) << reply.dump();
    for (const auto& [name, error] : want) {
        ASSERT_TRUE(files.contains(name)) << name;
        if (error.empty()) EXPECT_EQ(files[name]["text"], "{}");
        else EXPECT_EQ(files[name]["error"], error) << name;
        EXPECT_FALSE(files[name].contains("text") && !error.empty()) << name;
    }
    struct stat st{};
    ::lstat((folder / "big.json").c_str(), &st);
    // Whole milliseconds, with the rest of the nanoseconds cut off: 12 s and 345,678,901 ns give
    // 12345.
    const std::int64_t mtime = std::int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
    // The hash of an oversized file is built from its name, size, modification time and error
    // code, not from its contents. The size is 524288 + 1.
    EXPECT_EQ(files["big.json"]["hash"], sha256_hex("big.json:524289:" + std::to_string(mtime) + ":AGENT_PRESET_TOO_LARGE"));

    // Seventy files, m100.json to m169.json, join the six entries reported above, and the reply is
    // cut off at the limit for one scan.
    for (int i = 0; i < 70; ++i) put_file(folder / ("m" + std::to_string(100 + i) + ".json"), "{}");
    EXPECT_EQ(settled_scan()["files"].size(), kInboxScanMax);
}

TEST_F(AgentInbox, AnAcknowledgedFileGetsAReceiptAndRestsUntilRewritten) {
    put_file(folder / "p.json", "{\"v\":1}");
    Json item = settled_scan()["files"][0];
    const std::string hash = item["hash"];
    // Each of these three requests is wrong in one field: a hash one digit short, an unknown
    // status, and a name that was not handed over with this hash.
    EXPECT_EQ(ack({{"name", "p.json"}, {"hash", hash.substr(0, 63)}, {"status", "imported"}}),
              (Json{{"ok", false}, {"error", "AGENT_PRESET_RECEIPT_INVALID"}}));
    EXPECT_EQ(ack({{"name", "p.json"}, {"hash", hash}, {"status", "done"}}), (Json{{"ok", false}, {"error", "AGENT_PRESET_RECEIPT_INVALID"}}));
    EXPECT_EQ(ack({{"name", "q.json"}, {"hash", hash}, {"status", "imported"}}), (Json{{"ok", false}, {"error", "AGENT_PRESET_RECEIPT_INVALID"}}));
    // The optional fields are cleaned rather than refused: the id keeps "p1" out of "../p 1!", the
    // 150-character error is cut to 100, and a backupId that is not a string becomes empty.
    Json ok = ack({{"name", "p.json"}, {"hash", hash}, {"status", "imported"}, {"presetId", "../p 1!"}, {"error", std::string(150, 'e')}, {"backupId", 7}});
    ASSERT_EQ(ok, (Json{{"ok", true}}));
    Json receipt = parse_json(slurp(folder / "receipts" / (hash + ".json")));
    EXPECT_EQ(receipt["status"], "imported");
    EXPECT_EQ(receipt["presetId"], "p1");
    EXPECT_EQ(receipt["error"], std::string(100, 'e'));
    EXPECT_EQ(receipt["backupId"], "");
    EXPECT_TRUE(receipt["processedAt"].get<std::string>().ends_with("+00:00"));
    // Counts temporary files left beside the receipt; there must be none once the acknowledgement
    // has returned.
    std::size_t entries = 0;
    for (const auto& e : fs::directory_iterator(folder / "receipts")) entries += e.path().extension() == ".tmp";
    EXPECT_EQ(entries, 0u);

    // Enough time passes for the file to count as settled, so its absence from the scan is due to
    // the acknowledgement.
    now += kInboxStableMs;
    EXPECT_EQ(scan()["files"], Json::array()) << "acknowledged";
    // New content has a new hash, which the earlier acknowledgement does not cover.
    put_file(folder / "p.json", "{\"v\":2}");
    Json again = settled_scan();
    ASSERT_EQ(again["files"].size(), 1u);
    EXPECT_EQ(again["files"][0]["hash"], sha256_hex("{\"v\":2}"));
}

TEST_F(AgentInbox, ALinkSwappedInIsNeverWrittenThrough) {
    const fs::path elsewhere = home.path() / "elsewhere";
    fs::create_directories(elsewhere);
    put_file(folder / "p.json", "{}");
    // The file is handed over first, since an acknowledgement has to name a file and hash from a
    // scan; otherwise the requests below would fail for that reason.
    const std::string hash = settled_scan()["files"][0]["hash"];
    const Json request = {{"name", "p.json"}, {"hash", hash}, {"status", "rejected"}};

    // Swapped before the acknowledgement looks...
    fs::remove_all(folder / "receipts");
    fs::create_directory_symlink(elsewhere, folder / "receipts");
    EXPECT_EQ(ack(request), (Json{{"ok", false}, {"error", "AGENT_PRESET_PATH_DENIED"}}));
    // Removes the link and not the folder it points to, so `elsewhere` is still there for the
    // later checks.
    fs::remove(folder / "receipts");
    fs::create_directory(folder / "receipts");

    // ...and between its check and the write.
    auto faults = std::make_shared<FaultAgentFs>();
    faults->set_hook([&](const AgentFsCall& c) -> std::optional<FsError> {
        // is_directory follows links, so the second test is needed to tell a real folder from the
        // swapped one. Together they make the swap happen once, at the first WriteNew that finds
        // the real folder.
        if (c.op == AgentFsOp::WriteNew && fs::is_directory(folder / "receipts") && !fs::is_symlink(folder / "receipts")) {
            fs::remove_all(folder / "receipts");
            fs::create_directory_symlink(elsewhere, folder / "receipts");
        }
        // No error is injected: the write goes ahead and has to notice the swapped folder itself.
        return std::nullopt;
    });
    {
        // The fault layer is confined to this block, so the last acknowledgement runs without the
        // hook.
        ScopedAgentFs scoped(faults);
        EXPECT_EQ(ack(request), (Json{{"ok", false}, {"error", "AGENT_PRESET_PATH_DENIED"}}));
    }
    EXPECT_TRUE(fs::is_empty(elsewhere)) << "nothing was written through the link";
    // A link as the receipt itself.
    fs::remove(folder / "receipts");
    fs::create_directory(folder / "receipts");
    // The link's target does not exist. A write that followed the link would create r.json in
    // `elsewhere`, which the final emptiness check would show.
    fs::create_symlink(elsewhere / "r.json", folder / "receipts" / (hash + ".json"));
    EXPECT_EQ(ack(request), (Json{{"ok", false}, {"error", "AGENT_PRESET_PATH_DENIED"}}));
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

}  // namespace
}  // namespace k4
