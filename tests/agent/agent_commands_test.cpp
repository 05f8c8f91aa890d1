// The agent's commands through the real dispatcher: the strict caller check with every kind of
// caller, the expiring grant on an injected clock, reads and listings at their limits, the
// authorize rule, the upgrade status and the workspace context's failures.
#include <gtest/gtest.h>

#include "agent/agent_governance.h"
#include "agent/agent_host.h"
#include "agent_test_support.h"
#include "core/ids.h"
#include "k4_test_support.h"
#include "platform/fake/fake_event_loop.h"
#include "shell/dispatcher.h"

namespace k4 {
namespace {

using namespace k4::test;

// The default address in call(); the caller test passes other addresses explicitly.
const std::string kMainPage = "lumivander://localhost/ui.html";

// Unlike a session with a grant, a test here starts with the agent's data as constructed, which
// the first test expects to read as readonly. Tests that need more call grant() with an expiry of
// their choice.
class AgentCommands : public ::testing::Test {
protected:
    void SetUp() override {
        std::map<std::string, std::string> files = {
            {"ui-pure/ui.html", "<!doctype html><p>主页</p>"},
            {"ui-pure/app.js", "app();"},
            {"ui-pure/kit/a.js", "a"},
            {"ui-pure/kit/b.js", "b"},
            {"ui-pure/kit/deep/c.js", "c"},
        };
        // These files belong to the build so that their paths are readable. The read test then
        // overwrites them on disk with the bytes it wants, which would not work with new names
        // because those are refused by path.
        for (const char* name : {"big.js", "bom.js", "utf16.js", "empty.js", "nul.js"}) files[std::string("ui-pure/t/") + name] = "t";
        // Adding 1000 keeps the names equally long, f1000 to f1204, so they sort as text in number
        // order. 205 files are more than the 200 entries a listing gives at most.
        for (int i = 0; i < 205; ++i) files["ui-pure/many/f" + std::to_string(1000 + i) + ".js"] = "m";
        auto s = load_workspace_state(root(), "1.0.0", build_of(files));
        ASSERT_TRUE(s) << s.error();
        workspace->state = *s;
        // Reads the member at each call, so assigning now is enough to move time.
        agent->clock = [this] { return now; };
        app.states().add(workspace, "WorkspaceHost");
        app.states().add(agent, "AgentHost");
        register_agent_commands(app.commands());
    }
    fs::path root() const { return tmp.path() / "ws"; }

    // The command's reply as the page gets it (a rejection as its JSON value).
    Json call(const std::string& command, Json args = Json::object(), std::string label = "main",
              std::optional<std::string> url = kMainPage) {
        // The sink is filled in by make_request and waited on below. A url of nullopt stands for a
        // caller without an address.
        std::shared_ptr<CaptureSink> sink;
        dispatch_request(app, make_request(command, std::move(args), std::move(label), std::move(url), &sink));
        return outcome_json(sink->wait());
    }
    // Wraps whatever it is given, so a test can also send a request that is not an object.
    Json read(Json request) { return call("agent_read_file", Json{{"request", std::move(request)}}); }
    Json list(Json request) { return call("agent_list_files", Json{{"request", std::move(request)}}); }
    Json authorize(Json request) { return call("agent_authorize", Json{{"request", std::move(request)}}); }
    // Takes the expiry as an absolute time, which lets a test stand exactly on the boundary. The
    // lock is released on return, before a command needs the data.
    void grant(std::string tier, std::uint64_t expiry) {
        auto d = agent->data.lock();
        d->tier = std::move(tier);
        d->expiry = expiry;
    }
    // The whole reply, with the code repeated under "error"; an extra or missing member makes the
    // comparison fail.
    static Json refusal(const std::string& code) { return Json{{"ok", false}, {"error", code}, {"code", code}}; }

    TempDir tmp;
    App app{AppIdentity{}, std::make_unique<platform::FakeEventLoop>()};
    std::shared_ptr<WorkspaceHost> workspace = std::make_shared<WorkspaceHost>();
    std::shared_ptr<AgentHost> agent = std::make_shared<AgentHost>();
    std::uint64_t now = 1'000'000;
};

TEST_F(AgentCommands, OnlyTheMainPageOfTheAppOriginIsAnAgentCaller) {
    struct CallerCase {
        const char* label;
        std::optional<std::string> url;
        bool allowed;
    };
    // The label, the origin and the page must each match, while a query and a fragment are
    // ignored. A written port is refused even where it is the scheme's default, as in the row with
    // http and port 80.
    const CallerCase cases[] = {
        {"main", kMainPage, true},
        {"main", "lumivander://localhost/ui.html?tab=agent#top", true},
        {"main", "http://lumivander.localhost/ui.html", true},
        {"main", "https://lumivander.localhost/ui.html", true},
        {"editor", kMainPage, false},
        {"main", "lumivander://localhost/index.html", false},
        {"main", "lumivander://localhost:8080/ui.html", false},
        {"main", "http://lumivander.localhost:80/ui.html", false},
        {"main", std::nullopt, false},  // the window went away meanwhile
        {"main", "lumivander://other/ui.html", false},
        {"main", "http://localhost/ui.html", false},
        {"main", "file:///ui.html", false},
    };
    // What the tier info gives without a grant: reading is allowed, and expiresAt is null because
    // there is nothing to expire.
    const Json readonly = {{"ok", true},        {"name", "readonly"},   {"level", 0},         {"canRead", true},
                           {"canWrite", false}, {"canDelete", false},   {"canRollback", false}, {"expiresAt", nullptr}};
    for (const auto& c : cases) {
        std::string what = std::string(c.label) + " " + c.url.value_or("(no address)");
        Json info = call("agent_tier_info", Json::object(), c.label, c.url);
        if (c.allowed) {
            EXPECT_EQ(info, readonly) << what;
            continue;
        }
        // Denied in the same words by every agent command, before any argument is looked at.
        EXPECT_EQ(info, refusal("AGENT_CALLER_DENIED")) << what;
        // The path sent is one a readonly caller may read, so the refusal can come from nothing
        // but the caller.
        for (const char* cmd : {"agent_read_file", "agent_list_files", "agent_authorize"})
            EXPECT_EQ(call(cmd, Json{{"request", {{"path", "ui-pure/app.js"}}}}, c.label, c.url), refusal("AGENT_CALLER_DENIED"))
                << cmd << " " << what;
        // Checked apart from the loop because this command takes no request.
        EXPECT_EQ(call("agent_upgrade_status", Json::object(), c.label, c.url), refusal("AGENT_CALLER_DENIED")) << what;
    }
}

TEST_F(AgentCommands, AGrantHoldsUntilTheMillisecondOfItsExpiry) {
    // The expiry itself is outside the grant. With now at 1,000,000, T is 2,800,000: the tier
    // holds at 2,799,999 and is gone at 2,800,000.
    const std::uint64_t T = now + 30 * 60 * 1000;
    grant("administrator", T);
    now = T - 1;
    Json info = call("agent_tier_info");
    EXPECT_EQ(info["name"], "administrator");
    EXPECT_EQ(info["level"], 3);
    EXPECT_EQ(info["canDelete"], true) << "reported although every delete is refused";
    EXPECT_EQ(info["expiresAt"], T);
    // Naming the tier in the request is accepted while it matches the one granted.
    EXPECT_EQ(authorize({{"path", "ui-pure/app.js"}, {"operation", "write"}, {"tier", "administrator"}})["ok"], true);
    now = T;
    info = call("agent_tier_info");
    EXPECT_EQ(info["name"], "readonly");
    EXPECT_EQ(info["canWrite"], false);
    EXPECT_TRUE(info["expiresAt"].is_null());
    // The page still naming the lapsed tier is refused before any file is touched.
    EXPECT_EQ(authorize({{"path", "ui-pure/app.js"}, {"operation", "write"}, {"tier", "administrator"}}),
              refusal("AGENT_TIER_NOT_GRANTED"));
    // The lapse is written back into the stored data, not just reported. The lock is taken after
    // the last command because it stays held until the test ends.
    auto d = agent->data.lock();
    EXPECT_EQ(d->tier, "readonly");
    EXPECT_EQ(d->expiry, 0u);
}

TEST_F(AgentCommands, TierNamesAreExact) {
    // Another case, a short form, an empty name and a trailing space are each refused; names are
    // neither trimmed nor folded.
    for (const char* bad : {"ReadOnly", "admin", "", "readonly "}) EXPECT_EQ(parse_agent_tier(bad).error(), "AGENT_TIER_INVALID") << bad;
    for (const auto& t : kAgentTiers) EXPECT_EQ(parse_agent_tier(t.name).value(), t.level);
    // An unknown name in the stored grant is reported as an error instead of being treated as
    // readonly, and its expiry is still shown because that time has not come yet.
    grant("admin", now + 10);
    Json info = call("agent_tier_info");
    EXPECT_EQ(info, (Json{{"ok", false}, {"error", "AGENT_TIER_INVALID"}, {"code", "AGENT_TIER_INVALID"}, {"expiresAt", now + 10}}));
}

TEST_F(AgentCommands, ReadGivesTheTextAndItsHashWithinItsLimits) {
    // 2,097,152 bytes are accepted and 2,097,153 are not.
    const std::string limit(2 * 1024 * 1024, 'x');
    struct ReadCase {
        const char* path;
        std::string bytes;  // written over the copy first; empty: left as it is
        // Decides whether bytes is written, so the empty.js row can put a file of zero length on
        // disk while the ui.html row leaves its file alone.
        bool write;
        const char* want;   // a code, or "" for the content back
    };
    // The BOM literal is split before "a();" because the a would otherwise be read as another hex
    // digit of the escape. The lengths 8 and 3 are given because those strings contain NULs. A
    // UTF-8 BOM passes as text, while a NUL does not.
    const ReadCase cases[] = {
        {"ui-pure/t/big.js", limit, true, ""},
        {"ui-pure/t/big.js", limit + "x", true, "AGENT_READ_TOO_LARGE"},
        {"ui-pure/t/bom.js", "\xEF\xBB\xBF" "a();", true, ""},
        {"ui-pure/t/utf16.js", std::string("\xFF\xFE" "a\0(\0)\0", 8), true, "AGENT_TEXT_ONLY"},
        {"ui-pure/t/nul.js", std::string("a\0b", 3), true, "AGENT_TEXT_ONLY"},
        {"ui-pure/t/empty.js", "", true, ""},
        {"ui-pure/ui.html", "", false, ""},
        {"ui-pure", "", false, "AGENT_PATH_NOT_FILE"},
        {"ui-pure/kit", "", false, "AGENT_PATH_NOT_FILE"},
        {"ui-pure/new.js", "", false, "AGENT_PATH_NOT_WHITELISTED"},
    };
    for (const auto& c : cases) {
        if (c.write) put_file(root() / c.path, c.bytes);
        Json r = read({{"path", c.path}});
        if (*c.want) {
            EXPECT_EQ(r, refusal(c.want)) << c.path;
            continue;
        }
        // The expectation is read back from disk, so content and hash must both stand for the
        // exact bytes of the file, with a BOM kept.
        std::string bytes = slurp(root() / c.path);
        EXPECT_EQ(r, (Json{{"ok", true}, {"path", c.path}, {"content", bytes}, {"sha256", sha256_hex(bytes)}})) << c.path;
    }
    EXPECT_EQ(read({{"path", "ui-pure/t/bom.js"}})["content"].get<std::string>().substr(0, 3), "\xEF\xBB\xBF");
    // An empty file is a valid read and gets the hash of zero bytes.
    EXPECT_EQ(read({{"path", "ui-pure/t/empty.js"}})["sha256"], sha256_hex(""));
    // A request that is not an object names no path.
    EXPECT_EQ(read(Json(5)), refusal("AGENT_PATH_INVALID"));
    // The path still belongs to the build, so it passes the policy and fails when the file is
    // opened. That is a different code from a name the build never had.
    fs::remove(root() / "ui-pure/app.js");
    EXPECT_EQ(read({{"path", "ui-pure/app.js"}}), refusal("AGENT_FILE_IO_FAILED"));
}

// Marks directories with a trailing slash, so one comparison of strings covers path, kind and
// order.
std::vector<std::string> paths_of(const Json& reply) {
    std::vector<std::string> out;
    for (const auto& f : reply["files"]) out.push_back(f["path"].get<std::string>() + (f["kind"] == "directory" ? "/" : ""));
    return out;
}

TEST_F(AgentCommands, ListingsAdmitOnlyWhatThePolicyLetsBeReadBreadthFirst) {
    // Both files exist on disk, yet neither may show up in the listing: the first is not part of
    // the build, and the second lies in a protected folder.
    put_file(root() / "ui-pure/agent-new.js", "made by the agent");
    put_file(root() / "ui-pure/node_modules/x.js", "x");
    Json top = list({{"path", "ui-pure"}});
    EXPECT_EQ(paths_of(top), (std::vector<std::string>{"ui-pure/app.js", "ui-pure/kit/", "ui-pure/many/", "ui-pure/t/",
                                                       "ui-pure/ui.html"}));
    EXPECT_EQ(top["truncated"], false);
    Json kit = list({{"path", "ui-pure/kit"}, {"recursive", true}});
    EXPECT_EQ(paths_of(kit), (std::vector<std::string>{"ui-pure/kit/a.js", "ui-pure/kit/b.js", "ui-pure/kit/deep/",
                                                       "ui-pure/kit/deep/c.js"}));
    EXPECT_EQ(kit["truncated"], false) << "exactly at the limit is not cut";
    // The recursive listing has four entries, three in kit and one in deep, and the directory
    // counts as one. A limit of 4 therefore cuts nothing, while 3 does.
    EXPECT_EQ(list({{"path", "ui-pure/kit"}, {"recursive", true}, {"limit", 4}})["truncated"], false);
    EXPECT_EQ(list({{"path", "ui-pure/kit"}, {"recursive", true}, {"limit", 3}})["truncated"], true);
    // Three entries are a.js, b.js and deep itself, without what is inside deep.
    EXPECT_EQ(list({{"path", "ui-pure/kit"}, {"recursive", 1}})["files"].size(), 3u) << "only true recurses";

    struct LimitCase {
        Json limit;
        std::size_t entries;
    };
    // 0 is raised to 1 and 500 lowered to 200. A fraction, a negative number, a string and a
    // missing limit each fall back to 100. These sizes are all below the 205 files, so truncated
    // is true in every row.
    const LimitCase limits[] = {{Json(0), 1}, {Json(500), 200}, {Json(2.5), 100}, {Json(-1), 100}, {Json("9"), 100}, {Json(), 100}};
    for (const auto& c : limits) {
        Json req = {{"path", "ui-pure/many"}};
        // A null limit in the table means the member is left out of the request, not sent as null.
        if (!c.limit.is_null()) req["limit"] = c.limit;
        Json r = list(req);
        EXPECT_EQ(r["files"].size(), c.entries) << c.limit.dump();
        EXPECT_EQ(r["truncated"], true) << c.limit.dump();
        EXPECT_EQ(r["files"][0]["path"], "ui-pure/many/f1000.js") << c.limit.dump();
    }
    EXPECT_EQ(list({{"path", "ui-pure/app.js"}}), refusal("AGENT_PATH_NOT_DIRECTORY"));
    // The folder exists since the start of this test, and the answer names the protection rather
    // than a missing or unlisted path.
    EXPECT_EQ(list({{"path", "ui-pure/node_modules"}}), refusal("AGENT_PATH_PROTECTED"));
}

TEST_F(AgentCommands, AuthorizeTellsWhatWouldBeAllowedWithoutTouchingAFile) {
    struct AuthCase {
        const char* tier;  // granted
        Json request;
        Json want;
    };
    // Builds the reply of an allowed request. The path is given in its normalised form, which is
    // why the row sent with backslashes expects forward slashes.
    auto ok = [](const char* tier, const char* op, const char* path) {
        return Json{{"ok", true}, {"tier", tier}, {"operation", op}, {"path", path}};
    };
    // Under readonly, writing new.js gives the path's code while writing app.js gives the tier's,
    // so the path is judged first. A missing operation means read. An empty tier counts as none
    // named, although the tier parser refuses an empty name.
    const AuthCase cases[] = {
        {"readonly", {{"path", "ui-pure/app.js"}}, ok("readonly", "read", "ui-pure/app.js")},
        {"readonly", {{"path", "ui-pure\\kit\\a.js"}, {"operation", "read"}}, ok("readonly", "read", "ui-pure/kit/a.js")},
        {"readonly", {{"path", "ui-pure/app.js"}, {"operation", "write"}}, refusal("AGENT_WRITE_REQUIRES_ACCESS_TIER")},
        {"readonly", {{"path", "ui-pure/new.js"}, {"operation", "write"}}, refusal("AGENT_PATH_NOT_WHITELISTED")},
        {"software_developer", {{"path", "ui-pure/app.js"}, {"operation", "write"}}, ok("software_developer", "write", "ui-pure/app.js")},
        {"software_developer", {{"path", "ui-pure/app.js"}, {"operation", "delete"}}, refusal("AGENT_DELETE_REQUIRES_ADMIN")},
        {"administrator", {{"path", "ui-pure/app.js"}, {"operation", "delete"}}, refusal("AGENT_WORKSPACE_DELETE_DENIED")},
        {"readonly", {{"path", "ui-pure/app.js"}, {"operation", "move"}}, refusal("AGENT_OPERATION_INVALID")},
        {"readonly", {{"path", "ui-pure/app.js"}, {"tier", "software_developer"}}, refusal("AGENT_TIER_NOT_GRANTED")},
        {"readonly", {{"path", "ui-pure/app.js"}, {"tier", ""}}, ok("readonly", "read", "ui-pure/app.js")},
        {"preset_editor", {{"path", "ui-pure/app.js"}, {"operation", "write"}}, refusal("AGENT_WRITE_NOT_WHITELISTED")},
    };
    // Each row replaces the grant of the row before; the clock stands still, so none of them
    // lapses.
    for (const auto& c : cases) {
        grant(c.tier, now + 60'000);
        EXPECT_EQ(authorize(c.request), c.want) << c.tier << " " << c.request.dump();
    }
}

TEST_F(AgentCommands, TheUpgradeStatusIsTheReportWithTheFlag) {
    Json r = call("agent_upgrade_status");
    EXPECT_EQ(r["ok"], true);
    EXPECT_EQ(r["available"], true);
    EXPECT_EQ(r["root"], root().string());
    EXPECT_EQ(r["officialOnly"], false);
    EXPECT_EQ(r["schema"], "k4-agent-upgrade-v1");
    EXPECT_EQ(r["changedBuild"], true);
    EXPECT_EQ(r["files"], Json::array());
    // Changed after the workspace was loaded and visible in the next reply, so the flag is read
    // from the host at each call.
    workspace->official_only = true;
    EXPECT_EQ(call("agent_upgrade_status")["officialOnly"], true);
    // A failure recorded while serving a copy turns the status into a failure with its detail.
    *workspace->error->lock() = "AGENT_WORKSPACE_IO:NotFound";
    EXPECT_EQ(call("agent_upgrade_status"), (Json{{"ok", false},
                                                  {"code", "AGENT_WORKSPACE_FAILED"},
                                                  {"error", "AGENT_WORKSPACE_FAILED"},
                                                  {"detail", "AGENT_WORKSPACE_IO:NotFound"},
                                                  {"files", Json::array()}}));
}

TEST_F(AgentCommands, EveryOperationButUpgradeNeedsTheWorkspaceContext) {
    const Json request = {{"request", {{"path", "ui-pure/app.js"}}}};
    // Without the report the workspace is not the one the last start left.
    fs::rename(root() / "upgrade-report.json", tmp.path() / "report");
    for (const char* cmd : {"agent_read_file", "agent_list_files", "agent_authorize"})
        EXPECT_EQ(call(cmd, request), refusal("AGENT_WORKSPACE_IO:NotFound")) << cmd;
    EXPECT_EQ(call("agent_upgrade_status"), refusal("AGENT_WORKSPACE_IO:NotFound"));
    // Without this the next checks would still fail with the report's code and prove nothing about
    // the link.
    fs::rename(tmp.path() / "report", root() / "upgrade-report.json");

    // A backups folder that leads out of the workspace.
    fs::create_directories(tmp.path() / "elsewhere");
    fs::remove_all(root() / "data");
    fs::create_directories(root() / "data");
    // The target lies beside the workspace root, not under it. The reads below do not use backups,
    // yet they are refused, since the context is checked as a whole first.
    fs::create_symlink(tmp.path() / "elsewhere", root() / "data/agent-backups");
    for (const char* cmd : {"agent_read_file", "agent_list_files", "agent_authorize"})
        EXPECT_EQ(call(cmd, request), refusal("AGENT_PATH_SYMLINK_ESCAPE")) << cmd;
    // The status does not depend on the backups folder, so it still succeeds here, unlike in the
    // step without the report.
    EXPECT_EQ(call("agent_upgrade_status")["ok"], true);
    // Removes the link itself and not the folder it points to, so the last step is not refused
    // because of the link.
    fs::remove(root() / "data/agent-backups");

    // No loaded workspace at all.
    workspace->state.reset();
    EXPECT_EQ(call("agent_read_file", request), refusal("AGENT_WORKSPACE_FAILED"));
    EXPECT_EQ(call("agent_upgrade_status"), refusal("AGENT_WORKSPACE_FAILED"));
}

TEST_F(AgentCommands, TheFrameRefusesAMissingRequest) {
    std::shared_ptr<CaptureSink> sink;
    dispatch_request(app, make_request("agent_read_file", Json::object(), "main", kMainPage, &sink));
    // A missing argument is a rejected call and not a normal reply with ok set to false. The
    // caller is valid, and the message must name the argument.
    Outcome o = sink->wait();
    EXPECT_EQ(o.kind, Outcome::Kind::Reject);
    EXPECT_NE(o.body.find("request"), std::string::npos) << o.body;
    for (const char* needs_arguments : {"agent_apply_changes", "agent_diff", "agent_rollback"}) {
        // make_request sets the sink anew in each round, so wait() below returns this command's
        // outcome and not the previous one.
        dispatch_request(app, make_request(needs_arguments, Json::object(), "main", kMainPage, &sink));
        EXPECT_EQ(sink->wait().kind, Outcome::Kind::Reject) << needs_arguments;
    }
    // Calls the function behind the commands directly, with a valid caller and a name that is no
    // operation. The empty arguments do not matter, as the operation's code is the one that comes
    // back. The raw pointers stay owned by the fixture.
    EXPECT_EQ(agent_workspace_command({"main", kMainPage}, agent.get(), workspace.get(), "move", Json::object()),
              refusal("AGENT_OPERATION_INVALID"));
}

}  // namespace
}  // namespace k4
