#include <gtest/gtest.h>

#include <fstream>

#include <csignal>
#include <map>
#include <sys/wait.h>
#include <unistd.h>

#include "cache/cache_move.h"
#include "cache/fault_fs.h"
#include "cache_app_support.h"
#include "core/paths.h"
#include "platform/fake/fake_dialogs.h"

namespace k4 {
namespace {

namespace fs = std::filesystem;
using test::put_file;
using test::slurp;

using Files = std::map<std::string, std::string>;

Files snapshot(const fs::path& dir) {
    Files out;
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return out;
    for (auto& e : fs::recursive_directory_iterator(dir, ec))
        if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = slurp(e.path());
    out.erase(".lumivander-cache.json");
    return out;
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

class CacheMove : public test::CacheAppFixture {
protected:
    void SetUp() override {
        CacheAppFixture::SetUp();
        dialogs = std::make_shared<platform::FakeDialogs>();
        app->services().add<platform::Dialogs>(dialogs, "Dialogs");
        put_file(root / "ns1__海报" / "20260105-a" / "meta.json", R"({"namespaceId":"ns1"})");
        put_file(root / "ns1__海报" / "20260105-a" / "output_1.png", std::string(3000, 'p'));
        put_file(root / ".lumivander-tombstones.json", "{}");
        original = snapshot(root);
        chosen = home.path() / "D盘";
        fs::create_directories(chosen);
    }
    Json choose(std::optional<fs::path> pick, const std::string& label = "main") {
        dialogs->push_pick(std::move(pick));
        return json("cache_choose_root", Json::object(), label);
    }

    std::shared_ptr<platform::FakeDialogs> dialogs;
    Files original;
    fs::path chosen;
};

TEST_F(CacheMove, CopiesEveryFileVerifiedAndSwitchesTheRootLeavingTheOldOne) {
    const fs::path target = chosen / "LumivanderK4Cache";
    Json r = choose(chosen);
    EXPECT_EQ(r, (Json{{"copiedBytes", 3000 + 21 + 2},
                       {"copiedFiles", 3},
                       {"ok", true},
                       {"oldRootRetained", true},
                       {"previousRoot", root.string()},
                       {"root", target.string()}}));
    EXPECT_EQ(snapshot(target), original);
    EXPECT_EQ(snapshot(root), original) << "the old root is never changed";
    EXPECT_EQ(names_in(chosen), (std::vector<std::string>{"LumivanderK4Cache"})) << "no staging folder left";
    Json marker = parse_json(slurp(target / ".lumivander-cache.json"));
    const std::string id = marker["id"];
    EXPECT_EQ(slurp(target / ".lumivander-cache.json"), R"({"id":")" + id + R"(","version":1})");
    EXPECT_EQ(slurp(cache_settings_path()), R"({"id":")" + id + R"(","root":")" + target.string() + R"(","version":1})");
    EXPECT_EQ(cache::resolve_cache_root(), target);
    EXPECT_EQ(json("cache_root_path", Json::object()), Json(target.string()));
    auto shown = dialogs->shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].owner, "main");
    EXPECT_EQ(shown[0].pick_kind, platform::PickKind::Folder);
    // Moving back where a moved cache still lies is refused.
    EXPECT_EQ(choose(chosen)["error"], "目标目录不是空目录");
}

TEST_F(CacheMove, RefusalsChangeNothing) {
    fs::create_directories(home.path() / "占用" / "LumivanderK4Cache");
    fs::create_directories(home.path() / "real");
    fs::create_symlink(home.path() / "real", home.path() / "link");
    struct Case {
        const char* name;
        std::optional<fs::path> pick;
        std::string label;
        Json reply;
    };
    const Case cases[] = {
        {"not_the_main_window", chosen, "viewer", error_reply("只能从软件主窗口迁移缓存")},
        {"cancelled", std::nullopt, "main", {{"cancelled", true}, {"error", "CACHE_PICK_CANCELLED"}, {"ok", false}}},
        {"relative", fs::path("relative/dir"), "main", {{"cancelled", true}, {"error", "CACHE_PICK_CANCELLED"}, {"ok", false}}},
        {"target_exists", home.path() / "占用", "main", error_reply("目标目录不是空目录")},
        {"the_root_itself", root, "main", error_reply("缓存目录不能互相包含")},
        {"inside_the_root", root / "ns1__海报", "main", error_reply("缓存目录不能互相包含")},
        {"a_parent_of_the_root", home.data_dir(), "main", error_reply("缓存目录不能互相包含")},
        {"through_a_link", home.path() / "link", "main", error_reply("CACHE_LINK_DENIED")},
    };
    for (const auto& c : cases) {
        const std::size_t shown_before = dialogs->shown().size();
        if (c.label != "main") {
            EXPECT_EQ(json("cache_choose_root", Json::object(), c.label), c.reply) << c.name;
        } else {
            EXPECT_EQ(choose(c.pick, c.label), c.reply) << c.name;
        }
        EXPECT_EQ(dialogs->shown().size() - shown_before, c.label == "main" ? 1u : 0u) << c.name;
    }
    {
        test::Migrating migrating;
        EXPECT_EQ(choose(chosen)["error"], "CACHE_MIGRATING");
    }
    EXPECT_FALSE(fs::exists(cache_settings_path()));
    EXPECT_EQ(snapshot(root), original);
    EXPECT_TRUE(names_in(chosen).empty());
    EXPECT_EQ(cache::refuse_while_migrating().has_value(), true) << "the flag is down again";
}

TEST_F(CacheMove, AFileWrittenIntoTheOldRootDuringTheCopyStopsTheMove) {
    auto faults = std::make_shared<FaultFs>();
    bool written = false;
    faults->set_hook([&](const FsCall& c) -> std::optional<FsError> {
        if (c.op == FsOp::CopyNew && !written) {
            written = true;
            put_file(root / "ns1__海报" / "20260105-b" / "meta.json", "{}");
        }
        return std::nullopt;
    });
    ScopedCacheFs scoped(faults);
    EXPECT_EQ(choose(chosen), error_reply("CACHE_SOURCE_CHANGED"));
    EXPECT_TRUE(names_in(chosen).empty()) << "the staging folder is removed";
    EXPECT_FALSE(fs::exists(cache_settings_path()));
    EXPECT_EQ(cache::resolve_cache_root(), root);
    EXPECT_TRUE(cache::refuse_while_migrating().has_value());
}

// A source changed after it was copied, whichever way, and a copy that came out different:
// the move stops and the old root stays in force.
struct ChangedCopy {
    const char* name;
    FsOp before;         // the change is made just before this operation on the source
    int nth;             // ... at its nth call
    const char* change;  // "rewrite" (same size, in place), "replace" (same bytes, new file), "copy"
    const char* error;
};
class CacheMoveChanges : public CacheMove, public ::testing::WithParamInterface<ChangedCopy> {};

TEST_P(CacheMoveChanges, StopTheMoveAndKeepTheOldRoot) {
    const ChangedCopy& c = GetParam();
    const fs::path meta = root / "ns1__海报" / "20260105-a" / "meta.json";
    auto faults = std::make_shared<FaultFs>();
    bool done = false;
    int calls = 0;
    faults->set_hook([&](const FsCall& call) -> std::optional<FsError> {
        if (done || call.op != c.before || call.path != meta || ++calls != c.nth) return std::nullopt;
        done = true;
        const std::string bytes = slurp(meta);
        if (std::string(c.change) == "copy") {
            // The copy, as it is about to be read back, spoiled with bytes of the same length.
            put_file(call.to, std::string(bytes.size(), '#'));
            return std::nullopt;
        }
        if (std::string(c.change) == "rewrite") {
            std::fstream f(meta, std::ios::in | std::ios::out | std::ios::binary);
            f.seekp(0);
            f.put(bytes.empty() || bytes[0] != 'x' ? 'x' : 'y');
        } else {
            put_file(root / "replacement", bytes);
            fs::rename(root / "replacement", meta);
        }
        return std::nullopt;
    });
    ScopedCacheFs scoped(faults);
    const Json r = choose(chosen);
    ASSERT_TRUE(done) << "the change was made";
    EXPECT_EQ(r, error_reply(c.error));
    EXPECT_TRUE(names_in(chosen).empty()) << "the staging folder is removed";
    EXPECT_EQ(cache::resolve_cache_root(), root);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CacheMoveChanges,
    ::testing::Values(ChangedCopy{"replaced_by_the_same_bytes_while_copied", FsOp::SameContent, 1, "replace",
                                  "CACHE_SOURCE_CHANGED"},
                      ChangedCopy{"rewritten_in_place_before_the_last_check", FsOp::Identity, 3, "rewrite",
                                  "CACHE_SOURCE_CHANGED"},
                      ChangedCopy{"copy_differs_from_its_source", FsOp::SameContent, 1, "copy",
                                  "CACHE_COPY_VERIFY_FAILED"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CacheMove, AnUnwritableSettingsFileRemovesTheCopyAndKeepsTheOldRoot) {
    fs::create_directories(cache_settings_path() / "blocker");
    Json r = choose(chosen);
    EXPECT_EQ(r["ok"], false) << r.dump();
    EXPECT_TRUE(names_in(chosen).empty());
    EXPECT_EQ(cache::resolve_cache_root(), root);
    EXPECT_EQ(snapshot(root), original);
}

// The old root is itself a chosen one, so a fallback to the default would show as a loss.
TEST_F(CacheMove, AKillAtAnyStepLeavesTheOldOrTheNewRootInForceWithEveryFile) {
    const fs::path old_root = home.path() / "E盘" / "LumivanderK4Cache";
    for (const auto& [rel, bytes] : original) put_file(old_root / rel, bytes);
    put_file(old_root / ".lumivander-cache.json", R"({"id":"old","version":1})");
    const std::string old_settings = R"({"id":"old","root":")" + old_root.string() + R"(","version":1})";
    const fs::path target = chosen / "LumivanderK4Cache";
    std::shared_ptr<platform::FakeDialogs> picker;
    auto setup = [&] {
        std::error_code ec;
        fs::remove_all(chosen, ec);
        fs::create_directories(chosen);
        put_file(cache_settings_path(), old_settings);
        cache::forget_cache_root_memo();
        cache::end_cache_migration();
        picker = std::make_shared<platform::FakeDialogs>();
        picker->push_pick(chosen);
    };
    auto op = [&] { (void)cache::choose_cache_root(picker.get(), "main"); };
    setup();
    ASSERT_EQ(cache::resolve_cache_root(), old_root);
    auto counter = std::make_shared<FaultFs>();
    int mutations = 0;
    counter->set_hook([&](const FsCall& c) -> std::optional<FsError> {
        if (test::changes_disk(c.op)) ++mutations;
        return std::nullopt;
    });
    {
        ScopedCacheFs scoped(counter);
        op();
    }
    ASSERT_EQ(cache::resolve_cache_root(), target) << "the counting run moved";
    const int steps = mutations;
    auto real = make_real_cache_fs();
    for (int step = 0; step < steps; ++step) {
        for (bool after : {false, true}) {
            SCOPED_TRACE("step " + std::to_string(step) + (after ? " after" : " before"));
            setup();
            pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                auto faults = std::make_shared<FaultFs>();
                int n = 0;
                faults->set_hook([&](const FsCall& c) -> std::optional<FsError> {
                    if (!test::changes_disk(c.op) || n++ != step) return std::nullopt;
                    if (after) {
                        switch (c.op) {
                            case FsOp::WriteNew: put_file(c.path, c.bytes); break;
                            case FsOp::Rename: (void)real->rename(c.path, c.to); break;
                            case FsOp::RenameNoReplace: (void)real->rename_noreplace(c.path, c.to); break;
                            case FsOp::CreateDirs: (void)real->create_dirs(c.path); break;
                            case FsOp::CopyNew: (void)real->copy_new(c.path, c.to); break;
                            case FsOp::RemoveTree: (void)real->remove_tree(c.path); break;
                            default: break;
                        }
                    }
                    ::kill(::getpid(), SIGKILL);
                    return std::nullopt;
                });
                set_cache_fs(faults);
                op();
                ::_exit(0);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            cache::forget_cache_root_memo();
            const fs::path in_force = cache::resolve_cache_root();
            EXPECT_TRUE(in_force == old_root || in_force == target) << in_force;
            EXPECT_EQ(snapshot(in_force), original);
            EXPECT_EQ(snapshot(old_root), original);
        }
    }
}

}  // namespace
}  // namespace k4
