// Change sets, backups and rollback through the real dispatcher on a real workspace: what a
// change set leaves behind, every refusal leaving no backup, a rename that fails half way,
// backups tampered with on disk, and a rollback across an upgrade of the build.
#include <gtest/gtest.h>

#include "agent/agent_changes.h"
#include "agent/agent_governance.h"
#include "agent_test_support.h"
#include "core/ids.h"
#include "k4_test_support.h"
#include "platform/fake/fake_event_loop.h"
#include "shell/dispatcher.h"

namespace k4 {
namespace {

using namespace k4::test;

// Sent together with the label "main" as the caller of each request made through call(), so
// refusals in these tests come from the change sets and backups and not from the caller check.
const std::string kMainPage = "lumivander://localhost/ui.html";

// The files of the first build, returned by value so that the upgrade test can alter one entry and
// load the result. The two names in kit that differ by case are separate map keys; the duplicate
// test needs both to be known paths.
std::map<std::string, std::string> build_one() {
    return {{"ui-pure/ui.html", "<!doctype html><p>主页</p>"},
            {"ui-pure/app.js", "app();"},
            {"ui-pure/kit/a.js", "a();"},
            {"ui-pure/kit/Case.js", "upper"},
            {"ui-pure/kit/case.js", "lower"},
            {"ui-pure/presets/p.json", "{}"}};
}

// Gives each test a fresh workspace on disk behind a real dispatcher. Tests send JSON commands,
// then compare the reply with the files, the backup folders and the audit log.
class AgentChanges : public ::testing::Test {
protected:
    // The clock captures this and reads now at each call, so a test moves time by assigning the
    // member. The software_developer grant is the starting point; tests about other tiers replace
    // it.
    void SetUp() override {
        load(build_one(), "1.0.0");
        agent->clock = [this] { return now; };
        app.states().add(workspace, "WorkspaceHost");
        app.states().add(agent, "AgentHost");
        register_agent_commands(app.commands());
        grant("software_developer");
    }
    // Builds the state over the same root each time, so a second call with other files and a
    // higher version plays an upgrade of an existing workspace. A failed ASSERT_TRUE leaves this
    // method before the old state is replaced.
    void load(const std::map<std::string, std::string>& files, const char* version) {
        auto s = load_workspace_state(root(), version, build_of(files));
        ASSERT_TRUE(s) << s.error();
        workspace->state = *s;
    }
    fs::path root() const { return tmp.path() / "ws"; }
    fs::path backups() const { return root() / "data/agent-backups"; }
    // Writes the tier straight into the agent's data instead of going through a command. The
    // expiry is 1000 past now, so moving the clock by 1 keeps the grant alive. The lock ends with
    // this method, before the next command runs.
    void grant(std::string tier) {
        auto d = agent->data.lock();
        d->tier = std::move(tier);
        d->expiry = now + 1000;
    }
    // make_request fills in the sink, and wait() blocks until the outcome is there, so files and
    // audit can be inspected as soon as this returns.
    Json call(const std::string& command, Json args = Json::object()) {
        std::shared_ptr<CaptureSink> sink;
        dispatch_request(app, make_request(command, std::move(args), "main", kMainPage, &sink));
        return outcome_json(sink->wait());
    }
    // An empty reason is left out of the request altogether, which is how the first test gets to
    // see what the manifest records when none was given.
    Json apply(Json changes, std::string reason = "") {
        Json request = {{"changes", std::move(changes)}};
        if (!reason.empty()) request["reason"] = reason;
        return call("agent_apply_changes", Json{{"request", std::move(request)}});
    }
    // The id travels inside "request" here, while agent_diff takes it as a direct argument.
    Json rollback(const std::string& id) { return call("agent_rollback", Json{{"request", {{"backupId", id}}}}); }
    Json diff(const std::string& id) { return call("agent_diff", Json{{"backupId", id}}); }
    Json list() { return call("agent_list_backups"); }
    // With the error_code overload a backups folder that does not exist yields an empty list
    // instead of an exception. The audit log lies in the same folder and is skipped because it is
    // no directory. The order is unspecified, so compare the result only with an empty list.
    std::vector<std::string> backup_folders() const {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(backups(), ec))
            if (e.is_directory()) out.push_back(e.path().filename().string());
        return out;
    }
    // Parses one JSON value per line in file order, so index 0 is the oldest entry.
    std::vector<Json> audit_lines() const {
        std::vector<Json> out;
        std::istringstream in(slurp(backups() / "audit.jsonl"));
        for (std::string line; std::getline(in, line);) out.push_back(parse_json(line));
        return out;
    }
    // The complete reply of a refusal. Tests compare it as a whole, so a stray member such as a
    // backupId fails them too.
    static Json refusal(const std::string& code) { return Json{{"ok", false}, {"error", code}, {"code", code}}; }

    // Declared first and therefore destroyed last, after the app and both hosts that work on the
    // folder.
    TempDir tmp;
    App app{AppIdentity{}, std::make_unique<platform::FakeEventLoop>()};
    std::shared_ptr<WorkspaceHost> workspace = std::make_shared<WorkspaceHost>();
    std::shared_ptr<AgentHost> agent = std::make_shared<AgentHost>();
    std::uint64_t now = 1'000'000;
};

TEST_F(AgentChanges, AChangeSetLeavesBackupAfterCopiesAndOneAuditLine) {
    // The second path uses backslashes and is expected back with forward slashes. It also carries
    // both bytes and content, to settle which one counts.
    Json reply = apply({{{"path", "ui-pure/app.js"}, {"content", "changed();"}},
                        {{"path", "ui-pure\\kit\\a.js"}, {"bytes", {0x41, 0x0, 0xff}}, {"content", "ignored"}}});
    ASSERT_EQ(reply["ok"], true) << reply.dump();
    const std::string id = reply["backupId"];
    EXPECT_EQ(reply["actor"], "desktop-agent");
    EXPECT_EQ(reply["tier"], "software_developer");
    ASSERT_EQ(reply["diff"]["changes"].size(), 2u);
    EXPECT_EQ(reply["diff"]["changes"][0]["status"], "modified");
    EXPECT_EQ(reply["diff"]["changes"][1]["path"], "ui-pure/kit/a.js");

    EXPECT_EQ(slurp(root() / "ui-pure/app.js"), "changed();");
    // The explicit length 3 is needed because the expected text holds a NUL; without it the string
    // would end after "A".
    EXPECT_EQ(slurp(root() / "ui-pure/kit/a.js"), std::string("A\0\xff", 3)) << "bytes win over content";
    const fs::path folder = backups() / id;
    EXPECT_EQ(slurp(folder / "files/ui-pure/app.js"), "app();");
    EXPECT_EQ(slurp(folder / "after/ui-pure/app.js"), "changed();");
    Json manifest = parse_json(slurp(folder / "manifest.json"));
    EXPECT_EQ(manifest["format"], "lumivander-agent-backup");
    EXPECT_EQ(manifest["version"], 1);
    EXPECT_EQ(manifest["scope"], (Json{"ui-pure/app.js", "ui-pure/kit/a.js"}));
    // "files" describes the state before the change and "afterFiles" the state after it. Both
    // follow the order of the scope, so index 0 is app.js in each.
    EXPECT_EQ(manifest["files"][0]["sha256"], sha256_hex("app();"));
    EXPECT_EQ(manifest["afterFiles"][0]["sha256"], sha256_hex("changed();"));
    EXPECT_EQ(manifest["meta"]["reason"], "") << "no reason given";
    EXPECT_EQ(manifest["meta"]["actor"], "desktop-agent");
    EXPECT_EQ(manifest["meta"]["baselineBuild"], workspace->state->build);
    // Checks the raw text, since parsing would hide a change of indentation or key order.
    EXPECT_TRUE(slurp(folder / "manifest.json").starts_with("{\n  \"afterFiles\"")) << "two-space indent, sorted keys";

    auto lines = audit_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["action"], "change.apply");
    EXPECT_EQ(lines[0]["backupId"], id);
    EXPECT_EQ(lines[0]["files"], manifest["scope"]);
    EXPECT_EQ(leftover_temps(root()), std::vector<std::string>{});
}

TEST_F(AgentChanges, RefusedChangeSetsMakeNoBackupAndWriteNothing) {
    const Json ok = {{"path", "ui-pure/app.js"}, {"content", "x"}};
    // These 101 changes also repeat a single path, so expecting the size code fixes that the count
    // is judged before duplicates.
    Json hundred_one = Json::array();
    for (int i = 0; i < 101; ++i) hundred_one.push_back(ok);
    // A row with three values runs as software_developer; a fourth value replaces the tier.
    struct Case {
        const char* what;
        Json changes;
        const char* code;
        const char* tier = "software_developer";
    };
    // Json::array({ok}) is spelled out because braces around a single Json value may be taken as a
    // copy instead of an array of one. The row with the bad second operation puts a valid change
    // first, so an implementation that wrote while still checking would leave app.js altered.
    const Case cases[] = {
        {"no change", Json::array(), "AGENT_CHANGES_EMPTY"},
        {"101 changes", hundred_one, "AGENT_CHANGES_TOO_LARGE"},
        {"readonly", Json::array({ok}), "AGENT_WRITE_REQUIRES_ACCESS_TIER", "readonly"},
        {"same path by case", {{{"path", "ui-pure/kit/case.js"}, {"content", "x"}}, {{"path", "ui-pure/kit/Case.js"}, {"content", "y"}}},
         "AGENT_DUPLICATE_PATH"},
        {"same path by separator", {ok, {{"path", "ui-pure\\app.js"}, {"content", "y"}}}, "AGENT_DUPLICATE_PATH"},
        {"byte 256", {{{"path", "ui-pure/app.js"}, {"bytes", {1, 256}}}}, "AGENT_WRITE_CONTENT_REQUIRED"},
        {"byte -1", {{{"path", "ui-pure/app.js"}, {"bytes", {-1}}}}, "AGENT_WRITE_CONTENT_REQUIRED"},
        {"byte 1.5", {{{"path", "ui-pure/app.js"}, {"bytes", {1.5}}}}, "AGENT_WRITE_CONTENT_REQUIRED"},
        {"bytes not an array", {{{"path", "ui-pure/app.js"}, {"bytes", "AA=="}}}, "AGENT_WRITE_CONTENT_REQUIRED"},
        {"no content", {{{"path", "ui-pure/app.js"}}}, "AGENT_WRITE_CONTENT_REQUIRED"},
        {"content one byte too long", {{{"path", "ui-pure/app.js"}, {"content", std::string(kAgentMaxChangeBytes + 1, 'x')}}},
         "AGENT_CHANGES_TOO_LARGE"},
        {"a new file", {{{"path", "ui-pure/new.js"}, {"content", "n"}}}, "AGENT_PATH_NOT_WHITELISTED"},
        {"a delete", {{{"path", "ui-pure/app.js"}, {"operation", "delete"}}}, "AGENT_DELETE_REQUIRES_ADMIN"},
        {"a bad second operation", {ok, {{"path", "ui-pure/kit/a.js"}, {"operation", "move"}}}, "AGENT_CHANGE_OPERATION_INVALID"},
        {"a change not an object", {ok, 7}, "AGENT_CHANGE_INVALID"},
        {"outside the workspace", {{{"path", "../x.js"}, {"content", "x"}}}, "AGENT_PATH_OUTSIDE_PROJECT"},
    };
    // The workspace is not reset between rows, so a row that leaves a backup or a write behind
    // makes the following rows fail as well. Look at the first failing row.
    for (const auto& c : cases) {
        grant(c.tier);
        EXPECT_EQ(apply(c.changes), refusal(c.code)) << c.what;
        EXPECT_EQ(backup_folders(), std::vector<std::string>{}) << c.what;
        EXPECT_EQ(slurp(root() / "ui-pure/app.js"), "app();") << c.what;
    }
    // The highest tier gets past the tier rule and still meets a refusal of its own, with a
    // different code from the delete row above.
    grant("administrator");
    EXPECT_EQ(apply({{{"path", "ui-pure/app.js"}, {"operation", "delete"}}}), refusal("AGENT_WORKSPACE_DELETE_DENIED"));

    grant("software_developer");
    // The limit counts the bytes to be written, not the JSON that carries them: 2,097,152 values
    // of 97 would take roughly 6 MB as text and are still accepted, while one value more is
    // refused.
    Json at_limit = apply({{{"path", "ui-pure/app.js"}, {"bytes", Json(std::vector<int>(kAgentMaxChangeBytes, 0x61))}}});
    EXPECT_EQ(at_limit["ok"], true) << "2 MiB of bytes is within the limit";
    Json over = apply({{{"path", "ui-pure/app.js"}, {"bytes", Json(std::vector<int>(kAgentMaxChangeBytes + 1, 0x61))}}});
    EXPECT_EQ(over, refusal("AGENT_CHANGES_TOO_LARGE"));
}

TEST_F(AgentChanges, ARefusedRenameLeavesTheFailureInTheAuditAndNoTemporaryFile) {
    auto faults = std::make_shared<FaultAgentFs>();
    // Returning an error makes that call fail, and nullopt lets it through. The hook matches a
    // rename whose target is the second file, so the backup and the first file are written
    // normally before the failure.
    faults->set_hook([](const AgentFsCall& c) -> std::optional<FsError> {
        if (c.op == AgentFsOp::Rename && c.to == fs::path("ui-pure/kit/a.js")) return fs_error(EACCES);
        return std::nullopt;
    });
    Json reply;
    {
        // The inner block limits the fault to this one command; the rollback further down has to
        // work on the ordinary file system.
        ScopedAgentFs scoped(faults);
        reply = apply({{{"path", "ui-pure/app.js"}, {"content", "first();"}}, {{"path", "ui-pure/kit/a.js"}, {"content", "second();"}}});
    }
    ASSERT_TRUE(reply["backupId"].is_string()) << reply.dump();
    // The backupId cannot be predicted, so it is copied from the reply while the other members are
    // fixed. The reply has a general code; the cause, EACCES shown as PermissionDenied, is
    // expected in the audit line.
    EXPECT_EQ(reply, (Json{{"backupId", reply["backupId"]}, {"code", "AGENT_CHANGE_FAILED"}, {"error", "AGENT_CHANGE_FAILED"}, {"ok", false}}));
    EXPECT_EQ(slurp(root() / "ui-pure/app.js"), "first();") << "changes before the failure stay";
    EXPECT_EQ(slurp(root() / "ui-pure/kit/a.js"), "a();");
    auto lines = audit_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["action"], "change.failed");
    EXPECT_EQ(lines[0]["error"], "AGENT_WRITE_FAILED:PermissionDenied");
    for (const auto& e : fs::recursive_directory_iterator(root()))
        EXPECT_EQ(e.path().filename().string().find("agent-tmp-"), std::string::npos) << e.path();
    // The backup made before the failure is the way back.
    EXPECT_EQ(rollback(reply["backupId"])["ok"], true);
    EXPECT_EQ(slurp(root() / "ui-pure/app.js"), "app();");
}

TEST_F(AgentChanges, RollbackRestoresAndIsItselfBackedUp) {
    Json first = apply({{{"path", "ui-pure/app.js"}, {"content", "one();"}}}, "first");
    // Gives the second backup a later time, so that "newest first" has one right answer.
    now += 1;
    Json second = apply({{{"path", "ui-pure/kit/a.js"}, {"content", "two();"}}});
    ASSERT_EQ(second["ok"], true);
    // This local hides the fixture's backups() path method for the rest of the test.
    Json backups = list();
    ASSERT_EQ(backups["backups"].size(), 2u);
    EXPECT_EQ(backups["backups"][0]["backupId"], second["backupId"]) << "newest first";
    EXPECT_EQ(backups["backups"][1]["meta"]["reason"], "first");

    const std::string id = first["backupId"];
    // The clock is not moved here, so the backup taken before this rollback shares its time with
    // the second change and must still be listed first.
    Json restored = rollback(id);
    ASSERT_EQ(restored["ok"], true) << restored.dump();
    EXPECT_EQ(slurp(root() / "ui-pure/app.js"), "app();");
    // The diff compares the backup with the workspace as it is now, so nothing differs right after
    // a restore.
    EXPECT_EQ(restored["diff"]["changed"], false);
    EXPECT_EQ(diff(id)["changed"], false);
    const std::string before = restored["beforeBackupId"];
    backups = list();
    ASSERT_EQ(backups["backups"].size(), 3u);
    EXPECT_EQ(backups["backups"][0]["backupId"], before);
    // A backup taken before a rollback records just the earlier state and has no after copies.
    EXPECT_TRUE(backups["backups"][0]["afterFiles"].is_null());
    EXPECT_EQ(backups["backups"][0]["meta"]["reason"], "before rollback " + id);
    auto lines = audit_lines();
    // Two applied changes and one rollback make three lines; the backup taken before the rollback
    // adds none of its own.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2]["action"], "rollback.apply");
    EXPECT_EQ(lines[2]["beforeBackupId"], before);
    // The rollback can be undone in turn.
    EXPECT_EQ(rollback(before)["ok"], true);
    EXPECT_EQ(slurp(root() / "ui-pure/app.js"), "one();");

    grant("readonly");
    EXPECT_EQ(rollback(id), refusal("AGENT_ROLLBACK_REQUIRES_ACCESS_TIER"));
    // This tier passes the check that stopped readonly, and the refusal then comes from the path,
    // as app.js is not something it may write.
    grant("preset_editor");
    EXPECT_EQ(rollback(id), refusal("AGENT_WRITE_NOT_WHITELISTED")) << "a preset grant restores no code";
}

TEST_F(AgentChanges, ATamperedBackupIsHiddenAndRefused) {
    // An edit may change the files on disk, the parsed manifest or both. A null code marks the row
    // whose manifest is replaced by text that does not parse.
    struct Tamper {
        const char* what;
        std::function<void(const fs::path& folder, Json& manifest)> edit;
        const char* code;
    };
    // In the first row the manifest keeps the hash of "app();", so the edited copy no longer
    // matches it. The other rows break one manifest rule or one path rule each.
    const Tamper cases[] = {
        {"saved copy edited", [](const fs::path& f, Json&) { put_file(f / "files/ui-pure/app.js", "evil();"); }, "AGENT_BACKUP_CORRUPT"},
        {"backupId changed", [](const fs::path&, Json& m) { m["backupId"] = "1-2-3"; }, "AGENT_BACKUP_CORRUPT"},
        {"wrong format", [](const fs::path&, Json& m) { m["format"] = "other"; }, "AGENT_BACKUP_CORRUPT"},
        {"version 2", [](const fs::path&, Json& m) { m["version"] = 2; }, "AGENT_BACKUP_CORRUPT"},
        {"files not an array", [](const fs::path&, Json& m) { m["files"] = Json::object(); }, "AGENT_BACKUP_CORRUPT"},
        {"path repeated", [](const fs::path&, Json& m) { m["files"].push_back(m["files"][0]); }, "AGENT_BACKUP_CORRUPT"},
        {"exists not a boolean", [](const fs::path&, Json& m) { m["files"][0]["exists"] = "yes"; }, "AGENT_BACKUP_CORRUPT"},
        {"copy outside its folder", [](const fs::path&, Json& m) { m["files"][0]["relative"] = "../../../ui-pure/app.js"; }, "AGENT_PATH_OUTSIDE_PROJECT"},
        {"copy through a link", [](const fs::path& f, Json&) {
             fs::remove_all(f / "files/ui-pure");
             // Three steps up from the backup folder, past agent-backups and data, is the
             // workspace root. The link thus leads to the live ui-pure folder, and is refused
             // although its target lies inside the workspace.
             fs::create_directory_symlink(f.parent_path().parent_path().parent_path() / "ui-pure", f / "files/ui-pure");
         }, "AGENT_PATH_SYMLINK_ESCAPE"},
        {"not JSON", [](const fs::path&, Json&) {}, nullptr},
    };
    // Each row makes a backup of its own, and the damaged ones of earlier rows stay on disk. From
    // the second row on app.js already holds "new();", which does not matter because no rollback
    // here succeeds.
    for (const auto& c : cases) {
        Json made = apply({{{"path", "ui-pure/app.js"}, {"content", "new();"}}});
        ASSERT_EQ(made["ok"], true) << c.what;
        const std::string id = made["backupId"];
        const fs::path folder = backups() / id;
        Json manifest = parse_json(slurp(folder / "manifest.json"));
        c.edit(folder, manifest);
        std::string code = c.code ? c.code : "AGENT_BACKUP_CORRUPT";
        // Written back for each row, after the edit has run, so changes made to the parsed
        // manifest reach the disk.
        put_file(folder / "manifest.json", c.code ? manifest.dump(2) : "{not json");
        EXPECT_EQ(diff(id), refusal(code)) << c.what;
        EXPECT_EQ(rollback(id), refusal(code)) << c.what;
        for (const auto& b : list()["backups"]) EXPECT_NE(b["backupId"], id) << c.what;
    }
    // An id with path parts and an empty one are refused for their form, with a code that differs
    // from that of a damaged backup.
    EXPECT_EQ(diff("../x"), refusal("AGENT_BACKUP_ID_INVALID"));
    EXPECT_EQ(diff(""), refusal("AGENT_BACKUP_ID_INVALID"));
}

TEST_F(AgentChanges, NoRollbackAcrossAnUpgradeThatChangedTheFile) {
    Json code_change = apply({{{"path", "ui-pure/app.js"}, {"content", "mine();"}}});
    Json kit_change = apply({{{"path", "ui-pure/kit/a.js"}, {"content", "kit();"}}});
    ASSERT_EQ(kit_change["ok"], true);
    // Just app.js differs between the two builds, so the two backups made above must get different
    // answers.
    auto next = build_one();
    next["ui-pure/app.js"] = "app(2);";
    load(next, "1.1.0");

    // The backup was made against a build whose app.js was "app();" and the current one has
    // "app(2);". Restoring would put the old build's file into the new one.
    EXPECT_EQ(rollback(code_change["backupId"]), refusal("AGENT_ROLLBACK_UPGRADE_CONFLICT"));
    EXPECT_EQ(diff(code_change["backupId"])["ok"], true) << "still comparable";
    EXPECT_EQ(list()["backups"].size(), 2u);
    Json kept = rollback(kit_change["backupId"]);
    EXPECT_EQ(kept["ok"], true) << "a file the upgrade left alone rolls back: " << kept.dump();
    EXPECT_EQ(slurp(root() / "ui-pure/kit/a.js"), "a();");

    // A backup that names no usable build is never rolled back.
    Json third = apply({{{"path", "ui-pure/kit/a.js"}, {"content", "again();"}}});
    const fs::path m = backups() / third["backupId"].get<std::string>() / "manifest.json";
    Json manifest = parse_json(slurp(m));
    // The backup was made under the current build and nothing else in it is altered, so the
    // refusal can be traced to the missing build alone.
    manifest["meta"]["baselineBuild"] = nullptr;
    put_file(m, manifest.dump(2));
    EXPECT_EQ(rollback(third["backupId"]), refusal("AGENT_ROLLBACK_UPGRADE_CONFLICT"));
}

}  // namespace
}  // namespace k4
