// The agent workspace on real folders: the served-file rule, the path check with real links,
// the reconciliation over fake builds, the atomic write under a busy rename, and links swapped
// in between a check and the use.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>

#include "agent/agent_workspace.h"
#include "agent_test_support.h"
#include "core/ids.h"
#include "shell/assets.h"

namespace k4 {
namespace {

using namespace k4::test;

struct RuleCase {
    const char* path;
    bool allowed;
};

TEST(ServedFileRule, AdmitsOnlyPlainPageFilesBelowUiPure) {
    const RuleCase cases[] = {
        {"ui-pure/app.js", true},
        {"ui-pure/ui.html", true},
        {"ui-pure/kit/a.b.js", true},  // a nested name with two dots
        {"ui-pure/css/x.css", true},
        {"ui-pure/data/p.json", true},
        {"ui-pure/assets/i.svg", true},
        {"ui-pure/.hidden.js", true},
        {"ui-pure/x.JS", false},
        {"ui-pure/x.png", false},
        {"ui-pure/x", false},
        {"ui-pure/.js", false},  // the only dot is the first character: no extension
        {"ui-pure/../x.js", false},
        {"ui-pure/./x.js", false},
        {"ui-pure//x.js", false},
        {"ui-pure/", false},
        {"ui-pure/node_modules/x.js", false},
        {"ui-pure/main.js", false},
        {"ui-pure/package.json", false},
        {"ui-pure/package-lock.json", false},
        {"ui-pure/mypreload.js", false},
        {"ui-pure/a b.js", false},
        {"ui-pure/\xe9.js", false},
        {"ui-pur/x.js", false},
        {"src/x.js", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_allowed_ui_asset_path(c.path), c.allowed) << c.path;
}

TEST(WorkspacePathCheck, RefusesMalformedPathsAndLinksAnywhereOnTheWay) {
    TempDir tmp;
    fs::path outside = tmp.path() / "outside";
    fs::create_directories(outside);
    fs::path root = tmp.path() / "ws";
    fs::create_directories(root / "ui-pure");
    fs::create_symlink(outside, root / "ui-pure" / "lnk");
    // A root whose folder above is a link.
    fs::create_symlink(tmp.path(), tmp.path() / "above");

    struct Case {
        fs::path root;
        std::string rel;
        std::string want;  // empty: passes
    };
    const Case cases[] = {
        {root, "ui-pure\\x.js", "AGENT_WORKSPACE_PATH_INVALID"},
        {root, "", "AGENT_WORKSPACE_PATH_INVALID"},
        {root, "./ui-pure", "AGENT_WORKSPACE_PATH_INVALID"},
        {root, "C:/x", "AGENT_WORKSPACE_PATH_INVALID"},
        {root, "a//b", "AGENT_WORKSPACE_PATH_INVALID"},
        {root, "a/../b", "AGENT_WORKSPACE_PATH_INVALID"},
        {root, "/etc/passwd", "AGENT_WORKSPACE_PATH_INVALID"},
        {root, std::string("ui-pure/a\0b", 11), "AGENT_WORKSPACE_PATH_INVALID"},
        {root, "ui-pure/not/yet/there.js", ""},
        {root, "ui-pure", ""},
        {root, "ui-pure/lnk", "AGENT_WORKSPACE_LINK"},
        {root, "ui-pure/lnk/x.js", "AGENT_WORKSPACE_LINK"},
        {tmp.path() / "above" / "ws", "ui-pure/x.js", "AGENT_WORKSPACE_LINK"},
    };
    for (const auto& c : cases) {
        auto r = validate_workspace_path(c.root, c.rel);
        if (c.want.empty()) {
            ASSERT_TRUE(r) << c.rel << ": " << r.error();
            EXPECT_EQ(r->full(), c.root / c.rel);
        } else {
            ASSERT_FALSE(r) << c.rel;
            EXPECT_EQ(r.error(), c.want) << c.rel;
        }
    }
}

// The reconciliation's view of a workspace: the report, the state and the files on disk.
class Reconcile : public ::testing::Test {
public:
    fs::path root() const { return tmp.path() / "ws"; }
    Json report() const { return parse_json(slurp(root() / "upgrade-report.json")); }
    Json state() const { return parse_json(slurp(root() / "workspace-state.json")); }
    Result<std::shared_ptr<const WorkspaceState>> load(const std::map<std::string, std::string>& files,
                                                       std::string version = "1.0.0") {
        return load_workspace_state(root(), version, build_of(files));
    }
    // The report's items by path, as "status".
    std::map<std::string, Json> items() const {
        std::map<std::string, Json> out;
        const Json r = report();
        for (const auto& i : r["files"]) out[i["path"].get<std::string>() + " " + i["status"].get<std::string>()] = i;
        return out;
    }

    TempDir tmp;
};

TEST_F(Reconcile, FirstStartWritesEveryCopyAndBaselineAndAReportWithoutItems) {
    const std::map<std::string, std::string> files = {{"ui-pure/ui.html", "<p>ui</p>"}, {"ui-pure/kit/a.js", "a();"}};
    auto s = load(files);
    ASSERT_TRUE(s) << s.error();
    const std::string build = (*s)->build;
    EXPECT_EQ(build.size(), 64u);
    for (const auto& [path, content] : files) {
        EXPECT_EQ(slurp(root() / path), content) << path;
        EXPECT_EQ(slurp(root() / "baselines" / build / path), content) << path;
        EXPECT_EQ((*s)->official.at(path), sha256_hex(content));
    }
    Json r = report();
    EXPECT_EQ(r["schema"], "k4-agent-upgrade-v1");
    EXPECT_EQ(r["changedBuild"], true);
    EXPECT_TRUE(r["previousVersion"].is_null());
    EXPECT_EQ(r["files"], Json::array());
    EXPECT_EQ(r["build"], build);
    EXPECT_TRUE(r["checkedAt"].get<std::string>().ends_with("+00:00"));
    Json st = state();
    EXPECT_EQ(st["schema"], "k4-agent-workspace-v1");
    EXPECT_EQ(st["version"], "1.0.0");
    EXPECT_EQ(st["files"]["ui-pure/kit/a.js"], sha256_hex("a();"));
    // The build hash is the version and the file map, nothing else.
    EXPECT_EQ(build, workspace_build_hash("1.0.0", (*s)->official));
    EXPECT_NE(build, workspace_build_hash("1.0.1", (*s)->official));
    EXPECT_TRUE(leftover_temps(root()).empty());
}

TEST_F(Reconcile, AnUnchangedSecondStartWritesOnlyTheReportAndTheState) {
    const std::map<std::string, std::string> files = {{"ui-pure/ui.html", "<p>ui</p>"}, {"ui-pure/kit/a.js", "a();"}};
    ASSERT_TRUE(load(files));
    auto faults = std::make_shared<FaultAgentFs>();
    std::set<std::string> written;
    faults->set_hook([&](const AgentFsCall& c) -> std::optional<FsError> {
        if (c.op == AgentFsOp::Rename) written.insert(c.to.string());
        if (c.op == AgentFsOp::Unlink) written.insert("unlink " + c.rel.string());
        return std::nullopt;
    });
    ScopedAgentFs scope(faults);
    ASSERT_TRUE(load(files));
    EXPECT_EQ(written, (std::set<std::string>{"upgrade-report.json", "workspace-state.json"}));
    EXPECT_EQ(report()["changedBuild"], false);
    EXPECT_EQ(report()["previousVersion"], "1.0.0");
}

TEST_F(Reconcile, AnUpdateKeepsArchivesOrReplacesWhatTheAgentChanged) {
    const std::map<std::string, std::string> a = {
        {"ui-pure/same.js", "same"},         // untouched copy, unchanged file
        {"ui-pure/kept.js", "kept v1"},      // the agent changed it; the update does not touch it
        {"ui-pure/clash.js", "clash v1"},    // the agent changed it; the update changes it too
        {"ui-pure/equal.js", "equal v1"},    // the agent wrote what the update brings
        {"ui-pure/gone.js", "gone"},         // dropped by the update, untouched
        {"ui-pure/gone-changed.js", "gc"},   // dropped by the update, changed
        {"ui-pure/moved.js", "moved v1"},    // untouched, the update changes it
    };
    ASSERT_TRUE(load(a, "1.0.0"));
    put_file(root() / "ui-pure/kept.js", "kept by agent");
    put_file(root() / "ui-pure/clash.js", "clash by agent");
    put_file(root() / "ui-pure/equal.js", "equal v2");
    put_file(root() / "ui-pure/gone-changed.js", "gc by agent");
    put_file(root() / "ui-pure/agent-new.js", "made by the agent");

    const std::map<std::string, std::string> b = {
        {"ui-pure/same.js", "same"},         {"ui-pure/kept.js", "kept v1"},     {"ui-pure/clash.js", "clash v2"},
        {"ui-pure/equal.js", "equal v2"},    {"ui-pure/moved.js", "moved v2"},   {"ui-pure/added.js", "added"},
    };
    auto s = load(b, "1.1.0");
    ASSERT_TRUE(s) << s.error();
    const std::string build = (*s)->build;

    EXPECT_EQ(slurp(root() / "ui-pure/same.js"), "same");
    EXPECT_EQ(slurp(root() / "ui-pure/kept.js"), "kept by agent");
    EXPECT_EQ(slurp(root() / "ui-pure/clash.js"), "clash v2");
    EXPECT_EQ(slurp(root() / "ui-pure/equal.js"), "equal v2");
    EXPECT_EQ(slurp(root() / "ui-pure/moved.js"), "moved v2");
    EXPECT_EQ(slurp(root() / "ui-pure/added.js"), "added");
    EXPECT_FALSE(fs::exists(root() / "ui-pure/gone.js"));
    EXPECT_FALSE(fs::exists(root() / "ui-pure/gone-changed.js"));
    EXPECT_EQ(slurp(root() / "ui-pure/agent-new.js"), "made by the agent") << "files that never were official stay";
    const std::string clash_hash = sha256_hex("clash by agent"), gc_hash = sha256_hex("gc by agent");
    EXPECT_EQ(slurp(root() / "disabled" / build / clash_hash / "ui-pure/clash.js"), "clash by agent");
    EXPECT_EQ(slurp(root() / "disabled" / build / gc_hash / "ui-pure/gone-changed.js"), "gc by agent");

    auto got = items();
    ASSERT_EQ(got.size(), 3u) << report().dump(2);
    const Json& kept = got.at("ui-pure/kept.js retained");
    EXPECT_EQ(kept["baselineHash"], kept["officialHash"]);
    EXPECT_EQ(kept["modifiedHash"], sha256_hex("kept by agent"));
    EXPECT_FALSE(kept.contains("archive"));
    const Json& clash = got.at("ui-pure/clash.js disabled-conflict");
    EXPECT_EQ(clash["archive"], "disabled/" + build + "/" + clash_hash + "/ui-pure/clash.js");
    EXPECT_EQ(clash["baselineHash"], sha256_hex("clash v1"));
    EXPECT_EQ(clash["officialHash"], sha256_hex("clash v2"));
    const Json& removed = got.at("ui-pure/gone-changed.js disabled-removed");
    EXPECT_TRUE(removed["officialHash"].is_null());
    EXPECT_EQ(removed["archive"], "disabled/" + build + "/" + gc_hash + "/ui-pure/gone-changed.js");
    EXPECT_EQ(report()["previousVersion"], "1.0.0");
    EXPECT_EQ(report()["changedBuild"], true);

    // A restart of the same build reports the archives again, once each, and the retained copy
    // afresh.
    ASSERT_TRUE(load(b, "1.1.0"));
    EXPECT_EQ(items().size(), 3u) << report().dump(2);
    EXPECT_EQ(report()["changedBuild"], false);
    EXPECT_EQ(slurp(root() / "ui-pure/kept.js"), "kept by agent");
    // A new build drops the earlier archive items; the retained copy is still reported.
    ASSERT_TRUE(load(b, "1.2.0"));
    EXPECT_EQ(items().size(), 1u) << report().dump(2);
    EXPECT_TRUE(items().contains("ui-pure/kept.js retained"));
}

// A restart reads none of the copies and baselines it recorded, yet a change of any kind to
// one of them since is seen as a reading would see it: an agent's rewrite of the same size,
// one whose write time was put back, a hand-edited baseline, a copy taken away.
TEST_F(Reconcile, AStartReadsOnlyWhatChangedSinceTheLastOneAndMissesNoChange) {
    const std::map<std::string, std::string> files = {{"ui-pure/a.js", "aaaa"}, {"ui-pure/b.js", "bbbb"}};
    auto faults = std::make_shared<FaultAgentFs>();
    std::set<std::string> read;
    faults->set_hook([&](const AgentFsCall& c) -> std::optional<FsError> {
        if (c.op == AgentFsOp::Read) read.insert(c.rel.generic_string());
        return std::nullopt;
    });
    ScopedAgentFs scope(faults);
    struct Case {
        const char* what;
        std::function<void(Reconcile&)> change;
        std::set<std::string> reads;  // besides the state and the report
        const char* status_of_a;      // the report's item for a.js, or "" for none
        const char* error;            // "" when the load succeeds
    };
    const auto baseline = [](Reconcile& t) {
        return t.root() / "baselines" / t.state()["build"].get<std::string>() / "ui-pure/a.js";
    };
    const Case cases[] = {
        {"nothing", [](Reconcile&) {}, {}, "", ""},
        {"a copy rewritten with as many bytes", [](Reconcile& t) { put_file(t.root() / "ui-pure/a.js", "AAAA"); },
         {"ui-pure/a.js"}, "retained", ""},
        {"a copy rewritten in place with its write time put back",
         [](Reconcile& t) {
             const fs::path p = t.root() / "ui-pure/a.js";
             const auto when = fs::last_write_time(p);
             std::fstream(p, std::ios::in | std::ios::out | std::ios::binary).write("aaaZ", 4);
             fs::last_write_time(p, when);
         },
         {"ui-pure/a.js"}, "retained", ""},
        {"a baseline edited with as many bytes", [&](Reconcile& t) { put_file(baseline(t), "zzzz"); }, {}, "",
         "AGENT_WORKSPACE_BASELINE_CORRUPT"},
        {"a copy removed", [](Reconcile& t) { fs::remove(t.root() / "ui-pure/a.js"); }, {}, "", ""},
    };
    for (const auto& c : cases) {
        std::error_code ec;
        fs::remove_all(root(), ec);
        ASSERT_TRUE(load(files)) << c.what;
        after_file_clock_passes(root() / "workspace-state.json");
        ASSERT_TRUE(load(files)) << c.what << ": a second start records what the first wrote";
        after_file_clock_passes(root() / "workspace-state.json");
        c.change(*this);
        read.clear();
        auto s = load(files);
        std::set<std::string> pages;
        for (const auto& r : read)
            if (r != "workspace-state.json" && r != "upgrade-report.json") pages.insert(r);
        if (*c.error) {
            ASSERT_FALSE(s) << c.what;
            EXPECT_EQ(s.error(), c.error) << c.what;
            continue;
        }
        ASSERT_TRUE(s) << c.what << ": " << s.error();
        std::set<std::string> want = c.reads;
        // The baseline of a.js is read too when its copy was: both were taken with one look.
        EXPECT_TRUE(std::includes(pages.begin(), pages.end(), want.begin(), want.end())) << c.what;
        EXPECT_EQ(pages.count("ui-pure/b.js"), 0u) << c.what << ": the untouched copy was read again";
        auto got = items();
        if (*c.status_of_a) EXPECT_TRUE(got.contains(std::string("ui-pure/a.js ") + c.status_of_a)) << c.what << report().dump(2);
        else EXPECT_TRUE(got.empty()) << c.what << report().dump(2);
        EXPECT_EQ(slurp(root() / "ui-pure/b.js"), "bbbb") << c.what;
    }
}

// The start lists the official files with the table's own hashes and unpacks only what it
// writes; that must come to the same workspace as the list with every file's bytes.
TEST_F(Reconcile, TheTableHashListComesToTheSameWorkspaceAsTheFullList) {
    std::vector<OfficialFile> full, hashed;
    for (auto& f : list_official_ui_assets(embedded_assets()))
        if (f.path.starts_with("ui-pure/frame/")) full.push_back(f);
    for (auto& f : list_official_ui_asset_hashes(embedded_assets()))
        if (f.path.starts_with("ui-pure/frame/")) hashed.push_back(f);
    ASSERT_FALSE(full.empty());
    ASSERT_EQ(full.size(), hashed.size());
    for (std::size_t i = 0; i < full.size(); ++i) {
        EXPECT_EQ(hashed[i].path, full[i].path);
        EXPECT_EQ(hashed[i].sha256, sha256_hex(full[i].content)) << full[i].path;
    }
    auto a = load_workspace_state(root(), "1.0.0", hashed);
    ASSERT_TRUE(a) << a.error();
    for (const auto& f : full) EXPECT_EQ(slurp(root() / f.path), f.content) << f.path;
    auto b = load_workspace_state(tmp.path() / "other", "1.0.0", full);
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ((*a)->build, (*b)->build);
    EXPECT_EQ((*a)->official, (*b)->official);
}

// A power cut must never leave a state naming copies whose bytes are not on the disk (a torn
// copy recorded as the agent's would be served), nor a copy replaced before its archive is.
TEST_F(Reconcile, CopiesAndArchivesReachTheDiskBeforeTheRecordsThatNameThem) {
    ASSERT_TRUE(load({{"ui-pure/a.js", "a v1"}, {"ui-pure/b.js", "b v1"}}));
    put_file(root() / "ui-pure/a.js", "a by agent");
    auto faults = std::make_shared<FaultAgentFs>();
    std::mutex m;
    std::vector<std::string> ops;
    faults->set_hook([&](const AgentFsCall& c) -> std::optional<FsError> {
        std::lock_guard l(m);
        if (c.op == AgentFsOp::SyncFile) ops.push_back("sync " + c.rel.string());
        if (c.op == AgentFsOp::Rename) ops.push_back("rename " + c.to.string());
        return std::nullopt;
    });
    ScopedAgentFs scope(faults);
    auto s = load({{"ui-pure/a.js", "a v2"}, {"ui-pure/b.js", "b v2"}}, "2");
    ASSERT_TRUE(s) << s.error();
    auto at = [&](const std::string& op) {
        auto it = std::find(ops.begin(), ops.end(), op);
        EXPECT_NE(it, ops.end()) << op;
        return it - ops.begin();
    };
    const std::string archive = "disabled/" + (*s)->build + "/" + sha256_hex("a by agent") + "/ui-pure/a.js";
    EXPECT_LT(at("sync " + archive), at("rename ui-pure/a.js"));
    for (const std::string& copy : std::vector<std::string>{"ui-pure/a.js", "ui-pure/b.js", "baselines/" + (*s)->build + "/ui-pure/b.js"})
        EXPECT_LT(at("sync " + copy), at("rename workspace-state.json")) << copy;
}

TEST_F(Reconcile, ACopyFoundWithoutAnyPreviousRecordIsArchivedAndReplaced) {
    put_file(root() / "ui-pure/a.js", "someone else's");
    auto s = load({{"ui-pure/a.js", "official"}});
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(slurp(root() / "ui-pure/a.js"), "official");
    ASSERT_EQ(report()["files"].size(), 1u);
    EXPECT_EQ(report()["files"][0]["status"], "disabled-conflict");
    EXPECT_TRUE(report()["files"][0]["baselineHash"].is_null());
}

TEST_F(Reconcile, BrokenRecordsEditedBaselinesAndLinksFailTheWholeLoad) {
    const std::map<std::string, std::string> files = {{"ui-pure/a.js", "a"}};
    struct Case {
        const char* what;
        std::function<void(Reconcile&)> spoil;
        const char* want;
    };
    const Case cases[] = {
        {"a report that is not JSON", [](Reconcile& t) { put_file(t.root() / "upgrade-report.json", "{nope"); },
         "AGENT_WORKSPACE_STATE_INVALID"},
        {"a state that is not JSON", [](Reconcile& t) { put_file(t.root() / "workspace-state.json", "["); },
         "AGENT_WORKSPACE_STATE_INVALID"},
        {"a state with upper-case hex",
         [](Reconcile& t) {
             Json s = t.state();
             std::string b = s["build"];
             for (auto& c : b) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             s["build"] = b;
             put_file(t.root() / "workspace-state.json", s.dump());
         },
         "AGENT_WORKSPACE_STATE_INVALID"},
        {"a state with 63 hex digits",
         [](Reconcile& t) {
             Json s = t.state();
             s["build"] = s["build"].get<std::string>().substr(1);
             put_file(t.root() / "workspace-state.json", s.dump());
         },
         "AGENT_WORKSPACE_STATE_INVALID"},
        {"a state of another schema",
         [](Reconcile& t) {
             Json s = t.state();
             s["schema"] = "k4-agent-workspace-v2";
             put_file(t.root() / "workspace-state.json", s.dump());
         },
         "AGENT_WORKSPACE_STATE_INVALID"},
        {"a baseline edited by hand",
         [](Reconcile& t) {
             put_file(t.root() / "baselines" / t.state()["build"].get<std::string>() / "ui-pure/a.js", "edited");
         },
         "AGENT_WORKSPACE_BASELINE_CORRUPT"},
        {"a linked folder on the way to a copy",
         [](Reconcile& t) {
             fs::rename(t.root() / "ui-pure", t.tmp.path() / "moved");
             fs::create_symlink(t.tmp.path() / "moved", t.root() / "ui-pure");
         },
         "AGENT_WORKSPACE_LINK"},
    };
    for (const auto& c : cases) {
        std::error_code ec;
        fs::remove_all(root(), ec);
        fs::remove_all(tmp.path() / "moved", ec);
        ASSERT_TRUE(load(files)) << c.what;
        c.spoil(*this);
        auto s = load(files);
        ASSERT_FALSE(s) << c.what;
        EXPECT_EQ(s.error(), c.want) << c.what;
    }
}

TEST_F(Reconcile, ARootBelowALinkedFolderIsRefusedBeforeAnythingIsWritten) {
    fs::create_directories(tmp.path() / "real");
    fs::create_symlink(tmp.path() / "real", tmp.path() / "linked");
    auto s = load_workspace_state(tmp.path() / "linked" / "ws", "1", build_of({{"ui-pure/a.js", "a"}}));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "AGENT_WORKSPACE_LINK");
    EXPECT_TRUE(fs::is_empty(tmp.path() / "real"));
}

TEST(AtomicWorkspaceWrite, ABusyRenameIsRetriedForAbout400MsAndNeverLeavesATemporaryFile) {
    struct Case {
        std::uint64_t busy_ms;
        bool written;
    };
    for (auto c : {Case{100, true}, Case{1000, false}}) {
        TempDir tmp;
        fs::path root = tmp.path() / "ws";
        fs::create_directories(root);
        put_file(root / "ui-pure/a.js", "old");
        auto faults = std::make_shared<FaultAgentFs>();
        faults->use_virtual_clock();
        int renames = 0;
        faults->set_hook([&](const AgentFsCall& call) -> std::optional<FsError> {
            if (call.op != AgentFsOp::Rename) return std::nullopt;
            ++renames;
            if (faults->virtual_now() < c.busy_ms) return fs_error(EBUSY);
            return std::nullopt;
        });
        ScopedAgentFs scope(faults);
        auto s = write_workspace_file(root, "ui-pure/a.js", "new");
        if (c.written) {
            ASSERT_TRUE(s) << s.error();
            EXPECT_EQ(slurp(root / "ui-pure/a.js"), "new");
            EXPECT_EQ(renames, 5) << "tries after 0, 10, 30, 70 and 150 ms";
        } else {
            ASSERT_FALSE(s);
            EXPECT_EQ(s.error(), "AGENT_WORKSPACE_IO:ResourceBusy");
            EXPECT_EQ(slurp(root / "ui-pure/a.js"), "old");
            EXPECT_EQ(renames, 6) << "the first try and five retries";
            EXPECT_LT(faults->virtual_now(), 400u);
        }
        EXPECT_TRUE(leftover_temps(root).empty());
    }
}

TEST(AtomicWorkspaceWrite, OtherRenameFailuresAreNotRetried) {
    TempDir tmp;
    fs::path root = tmp.path() / "ws";
    fs::create_directories(root);
    auto faults = std::make_shared<FaultAgentFs>();
    faults->use_virtual_clock();
    int renames = 0;
    faults->set_hook([&](const AgentFsCall& call) -> std::optional<FsError> {
        if (call.op != AgentFsOp::Rename) return std::nullopt;
        ++renames;
        return fs_error(ENOSPC);
    });
    ScopedAgentFs scope(faults);
    auto s = write_workspace_file(root, "ui-pure/a.js", "new");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "AGENT_WORKSPACE_IO:StorageFull");
    EXPECT_EQ(renames, 1);
    EXPECT_TRUE(leftover_temps(root).empty());
}

// A folder checked as a real folder and swapped for a link before the write: the write must
// not land behind the link.
TEST(AtomicWorkspaceWrite, AFolderSwappedForALinkAfterTheCheckIsRefusedOnBothWalks) {
    for (bool walk : {false, true}) {
        platform::force_component_walk(walk);
        TempDir tmp;
        fs::path root = tmp.path() / "ws", outside = tmp.path() / "outside";
        fs::create_directories(root / "ui-pure/sub");
        fs::create_directories(outside);
        auto faults = std::make_shared<FaultAgentFs>();
        faults->set_hook([&](const AgentFsCall& call) -> std::optional<FsError> {
            if (call.op == AgentFsOp::WriteNew && fs::is_directory(root / "ui-pure/sub") &&
                !fs::is_symlink(root / "ui-pure/sub")) {
                fs::remove_all(root / "ui-pure/sub");
                fs::create_symlink(outside, root / "ui-pure/sub");
            }
            return std::nullopt;
        });
        ScopedAgentFs scope(faults);
        auto s = write_workspace_file(root, "ui-pure/sub/a.js", "planted");
        platform::force_component_walk(false);
        ASSERT_FALSE(s) << "walk " << walk;
        EXPECT_EQ(s.error(), "AGENT_WORKSPACE_LINK") << "walk " << walk;
        EXPECT_TRUE(fs::is_empty(outside)) << "walk " << walk;
    }
}

TEST(WorkspaceJson, UpgradeReportGetsItsAvailabilityKeysOrAKindedFailure) {
    TempDir tmp;
    fs::path root = tmp.path() / "ws";
    fs::create_directories(root);
    auto missing = read_upgrade_report(root);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "AGENT_WORKSPACE_IO:NotFound");
    put_file(root / "upgrade-report.json", "[1]");
    EXPECT_EQ(read_upgrade_report(root).error(), "AGENT_WORKSPACE_STATE_INVALID");
    ASSERT_TRUE(write_workspace_json(root, "upgrade-report.json", Json{{"files", Json::array()}, {"schema", "x"}}));
    EXPECT_EQ(slurp(root / "upgrade-report.json"), "{\n  \"files\": [],\n  \"schema\": \"x\"\n}");
    auto r = read_upgrade_report(root);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, (Json{{"files", Json::array()}, {"schema", "x"}, {"ok", true}, {"available", true}, {"root", root.string()}}));
}

TEST(WorkspaceTimes, Rfc3339WritesOnlyTheFractionDigitsNeeded) {
    using namespace std::chrono;
    const sys_time<nanoseconds> at{seconds{1'700'000'000}};
    EXPECT_EQ(rfc3339_utc_offset(at), "2023-11-14T22:13:20+00:00");
    EXPECT_EQ(rfc3339_utc_offset(at + milliseconds{120}), "2023-11-14T22:13:20.120+00:00");
    EXPECT_EQ(rfc3339_utc_offset(at + microseconds{1}), "2023-11-14T22:13:20.000001+00:00");
    EXPECT_EQ(rfc3339_utc_offset(at + nanoseconds{5}), "2023-11-14T22:13:20.000000005+00:00");
}

}  // namespace
}  // namespace k4
