// The path policy on a real workspace: the table of (path, access, tier, new files) → code,
// the link walk with real links, the program's own paths, and a folder swapped for a link
// between the policy's check and the read.
#include <gtest/gtest.h>

#include "agent/agent_governance.h"
#include "agent_test_support.h"

namespace k4 {
namespace {

using namespace k4::test;

class PathPolicy : public ::testing::Test {
protected:
    void SetUp() override {
        auto s = load_workspace_state(root(), "1.0.0",
                                      build_of({{"ui-pure/app.js", "app"},
                                                {"ui-pure/js/app.js", "js app"},
                                                {"ui-pure/ui.html", "<p>"},
                                                {"ui-pure/Cache.js", "c"},
                                                {"ui-pure/presets/a.json", "{}"},
                                                {"ui-pure/presets/p.js", "p()"},
                                                {"ui-pure/linked/x.js", "x"}}));
        ASSERT_TRUE(s) << s.error();
        host.state = *s;
        fs::create_directories(tmp.path() / "outside");
        fs::rename(root() / "ui-pure/linked", tmp.path() / "outside/linked");
        fs::create_symlink(tmp.path() / "outside/linked", root() / "ui-pure/linked");
        auto c = build_agent_context(&host);
        ASSERT_TRUE(c) << c.error();
        ctx = *c;
    }
    fs::path root() const { return tmp.path() / "ws"; }

    TempDir tmp;
    WorkspaceHost host;
    AgentContext ctx;
};

struct PolicyCase {
    std::string path;
    Access access;
    const char* tier;
    NewFiles new_files;
    const char* want;      // a code, or "" for allowed
    const char* relative;  // when allowed
};

TEST_F(PathPolicy, DecidesEveryPathByItsRulesInOrder) {
    constexpr auto R = Access::Read;
    constexpr auto W = Access::Write;
    constexpr auto No = NewFiles::Refused;
    constexpr auto Yes = NewFiles::Allowed;
    const PolicyCase cases[] = {
        {"ui-pure/app.js", R, "readonly", No, "", "ui-pure/app.js"},
        {"ui-pure/app.js", W, "software_developer", No, "", "ui-pure/app.js"},
        {"ui-pure/new-page.js", W, "software_developer", No, "AGENT_PATH_NOT_WHITELISTED", ""},
        {"ui-pure/new-page.js", R, "readonly", Yes, "", "ui-pure/new-page.js"},
        {"ui-pure/new/deeper/x.js", R, "readonly", Yes, "", "ui-pure/new/deeper/x.js"},
        {"ui-pure", R, "readonly", No, "", "ui-pure"},
        {"ui-pure/js", R, "readonly", No, "", "ui-pure/js"},
        {"ui-pure", W, "administrator", No, "AGENT_PATH_NOT_WHITELISTED", ""},
        {"", R, "readonly", No, "AGENT_PATH_INVALID", ""},
        {".", R, "readonly", No, "AGENT_PATH_INVALID", ""},
        {"./ui-pure", R, "readonly", No, "AGENT_PATH_INVALID", ""},
        {std::string("ui-pure/a\0b.js", 14), R, "readonly", No, "AGENT_PATH_INVALID", ""},
        {"C:/x", R, "readonly", No, "AGENT_PATH_INVALID", ""},
        {"ui-pure/a:b.js", R, "readonly", No, "AGENT_PATH_INVALID", ""},
        {"ui-pure/../x", R, "readonly", No, "AGENT_PATH_OUTSIDE_PROJECT", ""},
        {"\\\\share\\x", R, "readonly", No, "AGENT_PATH_OUTSIDE_PROJECT", ""},
        {"/ui-pure/app.js", R, "readonly", No, "AGENT_PATH_OUTSIDE_PROJECT", ""},
        {"UI-PURE/Node_Modules/x.js", R, "readonly", No, "AGENT_PATH_PROTECTED", ""},
        {"ui-pure/.git/config", R, "readonly", No, "AGENT_PATH_PROTECTED", ""},
        {"ui-pure/Cache.js", R, "readonly", No, "", "ui-pure/Cache.js"},
        {"ui-pure/api_key.js", R, "readonly", No, "AGENT_PATH_SENSITIVE", ""},
        {"ui-pure/my-secrets.js", R, "readonly", No, "AGENT_PATH_SENSITIVE", ""},
        {"ui-pure/Pass_Word.js", R, "readonly", No, "AGENT_PATH_SENSITIVE", ""},
        {"ui-pure/x.env.js", R, "readonly", No, "AGENT_PATH_SENSITIVE", ""},
        {"ui-pure/photo.PNG", R, "readonly", No, "AGENT_PATH_SENSITIVE", ""},
        {"ui-pure/a./b.js", R, "readonly", No, "AGENT_PATH_INVALID", ""},
        {"ui-pure/dir /b.js", R, "readonly", No, "AGENT_PATH_INVALID", ""},
        {"Ui-pure/app.js", R, "readonly", No, "AGENT_PATH_NOT_WHITELISTED", ""},
        {"src", R, "readonly", No, "AGENT_PATH_NOT_WHITELISTED", ""},
        {"ui-pure\\js\\app.js", R, "readonly", No, "", "ui-pure/js/app.js"},
        {"ui-pure//js/app.js", R, "readonly", No, "AGENT_PATH_NOT_WHITELISTED", ""},
        {"ui-pure/presets/a.json", W, "preset_editor", No, "", "ui-pure/presets/a.json"},
        {"ui-pure/app.js", W, "preset_editor", No, "AGENT_WRITE_NOT_WHITELISTED", ""},
        {"ui-pure/app.js", R, "preset_editor", No, "", "ui-pure/app.js"},
        // The preset folder of the page tree also holds the preset modules' code.
        {"ui-pure/presets/p.js", W, "preset_editor", No, "AGENT_WRITE_NOT_WHITELISTED", ""},
        {"ui-pure/presets/p.js", W, "software_developer", No, "", "ui-pure/presets/p.js"},
        {"ui-pure/app.js", R, "ReadOnly", No, "AGENT_TIER_INVALID", ""},
        {"ui-pure/app.js", R, "admin", No, "AGENT_TIER_INVALID", ""},
        {"ui-pure/linked/x.js", R, "readonly", No, "AGENT_PATH_SYMLINK_ESCAPE", ""},
        {"ui-pure/linked", R, "readonly", No, "AGENT_PATH_SYMLINK_ESCAPE", ""},
    };
    for (const auto& c : cases) {
        auto r = check_agent_path(ctx, c.path, c.access, c.tier, c.new_files);
        std::string what = "\"" + c.path + "\" " + c.tier;
        if (*c.want == '\0') {
            ASSERT_TRUE(r) << what << ": " << r.error();
            EXPECT_EQ(r->relative, c.relative) << what;
            EXPECT_EQ(r->full, ctx.root / std::string(c.relative)) << what;
        } else {
            ASSERT_FALSE(r) << what;
            EXPECT_EQ(r.error(), c.want) << what;
        }
    }
}

TEST_F(PathPolicy, ProgramPathsStayBelowTheRootAndPassNoLink) {
    EXPECT_EQ(resolve_project_path(ctx.root, ctx.root / "data/agent-backups/x/manifest.json").value(),
              fs::path("data/agent-backups/x/manifest.json"));
    EXPECT_EQ(resolve_project_path(ctx.root, tmp.path() / "outside").error(), "AGENT_PATH_OUTSIDE_PROJECT");
    EXPECT_EQ(resolve_project_path(ctx.root, ctx.root / "data/../../outside").error(), "AGENT_PATH_OUTSIDE_PROJECT");
    EXPECT_EQ(resolve_project_path(ctx.root, ctx.root / "ui-pure/linked/x.js").error(), "AGENT_PATH_SYMLINK_ESCAPE");
    EXPECT_EQ(ctx.backups, ctx.root / "data/agent-backups");
    EXPECT_TRUE(fs::is_directory(ctx.backups));
}

TEST_F(PathPolicy, AFolderSwappedForALinkAfterTheCheckIsNotReadThrough) {
    fs::create_directories(tmp.path() / "outside/js");
    put_file(tmp.path() / "outside/js/app.js", "secret of another folder");
    for (bool walk : {false, true}) {
        platform::force_component_walk(walk);
        // Put the real folder back between the two rounds.
        if (fs::is_symlink(root() / "ui-pure/js")) fs::remove(root() / "ui-pure/js");
        put_file(root() / "ui-pure/js/app.js", "js app");
        auto faults = std::make_shared<FaultAgentFs>();
        faults->set_hook([&](const AgentFsCall& call) -> std::optional<FsError> {
            if (call.op == AgentFsOp::Read && !fs::is_symlink(root() / "ui-pure/js")) {
                fs::remove_all(root() / "ui-pure/js");
                fs::create_symlink(tmp.path() / "outside/js", root() / "ui-pure/js");
            }
            return std::nullopt;
        });
        ScopedAgentFs scope(faults);
        auto r = agent_read_operation(ctx, "readonly", Json{{"path", "ui-pure/js/app.js"}});
        platform::force_component_walk(false);
        ASSERT_FALSE(r) << "walk " << walk;
        EXPECT_EQ(r.error(), "AGENT_PATH_SYMLINK_ESCAPE") << "walk " << walk;
    }
}

}  // namespace
}  // namespace k4
