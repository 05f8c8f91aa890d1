#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cache/cache_fs.h"
#include "cache/cache_root.h"
#include "cache/fault_fs.h"
#include "cache_test_support.h"
#include "platform/os.h"

namespace k4 {
namespace {

namespace fs = std::filesystem;
using test::put_file;
using test::slurp;
using test::transient_files;

class CacheRoot : public test::CacheFixture {};

// ---- root resolution

struct RootCase {
    const char* name;
    std::string settings;     // "" = no settings file; "@" stands for the chosen root's path
    std::string marker;       // "" = no marker
    bool configured;
};

class RootResolution : public test::CacheFixture, public ::testing::WithParamInterface<RootCase> {};

TEST_P(RootResolution, UsesTheChosenRootOnlyWhenSettingsAndMarkerAgree) {
    const auto& c = GetParam();
    fs::path chosen = home.path() / "chosen root";
    fs::create_directories(chosen);
    std::string settings = c.settings;
    if (auto at = settings.find('@'); at != std::string::npos) settings.replace(at, 1, chosen.string());
    if (!c.settings.empty()) put_file(home.data_dir() / "cache-settings.json", settings);
    if (!c.marker.empty()) put_file(chosen / ".lumivander-cache.json", c.marker);
    EXPECT_EQ(cache::resolve_cache_root(), c.configured ? chosen : root);
}

INSTANTIATE_TEST_SUITE_P(
    Files, RootResolution,
    ::testing::Values(
        RootCase{"matching_ids", R"({"version":1,"root":"@","id":"a-1"})", R"({"version":1,"id":"a-1"})", true},
        RootCase{"both_without_id", R"({"version":1,"root":"@"})", R"({"version":1})", true},
        RootCase{"version_float", R"({"version":1.0,"root":"@","id":"a"})", R"({"id":"a"})", false},
        RootCase{"version_text", R"({"version":"1","root":"@","id":"a"})", R"({"id":"a"})", false},
        RootCase{"relative_root", R"({"version":1,"root":"relative/dir","id":"a"})", R"({"id":"a"})", false},
        RootCase{"empty_root", R"({"version":1,"root":"","id":"a"})", R"({"id":"a"})", false},
        RootCase{"number_against_text_id", R"({"version":1,"root":"@","id":"5"})", R"({"id":5})", false},
        RootCase{"different_ids", R"({"version":1,"root":"@","id":"a"})", R"({"id":"b"})", false},
        RootCase{"marker_missing", R"({"version":1,"root":"@","id":"a"})", "", false},
        RootCase{"marker_not_json", R"({"version":1,"root":"@","id":"a"})", "{broken", false},
        RootCase{"settings_not_json", "not json", R"({"id":"a"})", false},
        RootCase{"settings_array", R"([1])", R"({"id":"a"})", false},
        RootCase{"no_settings", "", R"({"id":"a"})", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CacheRoot, DefaultRootIsTheCacheFolderOfTheLocalDataFolder) {
    EXPECT_EQ(cache::resolve_cache_root(), home.path() / ".local/share/晴岚画匣/cache");
    EXPECT_FALSE(fs::exists(root)) << "resolving the root must create nothing";
    EXPECT_EQ(cache::trash_dir(), root / ".lumivander-trash");
}

// ---- names

struct SegmentCase {
    const char* name;
    std::string text;
    bool ok;
};
class Segments : public ::testing::TestWithParam<SegmentCase> {};

TEST_P(Segments, FollowTheNamingRules) {
    const auto& c = GetParam();
    auto st = cache::check_cache_path_segment(c.text);
    EXPECT_EQ(st.has_value(), c.ok) << c.text;
    if (!st) {
        EXPECT_EQ(st.error(), "缓存路径非法");
    }
}

std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Rules, Segments,
    ::testing::Values(SegmentCase{"empty", "", false}, SegmentCase{"one_letter", "a", true},
                      SegmentCase{"dot", ".", false}, SegmentCase{"leading_dot", ".hidden", false},
                      SegmentCase{"double_dot_inside", "a..b", false}, SegmentCase{"slash", "a/b", false},
                      SegmentCase{"backslash", "a\\b", false}, SegmentCase{"trailing_space", "ab ", false},
                      SegmentCase{"trailing_dot", "ab.", false}, SegmentCase{"colon", "a:b", false},
                      SegmentCase{"pipe", "a|b", false}, SegmentCase{"question", "a?b", false},
                      SegmentCase{"quote", "a\"b", false}, SegmentCase{"tab", "a\tb", false},
                      SegmentCase{"c1_control", "a\u0085b", false}, SegmentCase{"delete", "a\x7f", false},
                      SegmentCase{"con", "con", false}, SegmentCase{"CON", "CON", false},
                      SegmentCase{"Con_txt", "Con.txt", false}, SegmentCase{"Lpt3_backup", "Lpt3.backup.png", false},
                      SegmentCase{"Com1", "Com1", false}, SegmentCase{"LPT9_ext", "LPT9.jpg", false},
                      SegmentCase{"com0", "com0", true}, SegmentCase{"console", "console", true},
                      SegmentCase{"icon", "icon", true}, SegmentCase{"chinese", "晴岚__项目 一", true},
                      SegmentCase{"chinese_240", repeat("晴", 240), true},
                      SegmentCase{"chinese_241", repeat("晴", 241), false},
                      SegmentCase{"run_id", "20260105-101500-task_1", true}),
    [](const auto& info) { return std::string(info.param.name); });

struct RunKeyCase {
    const char* name;
    Json request;
    std::string error;  // empty: accepted
};
class RunKeys : public ::testing::TestWithParam<RunKeyCase> {};

TEST_P(RunKeys, CheckPresenceThenNamesThenNamespace) {
    const auto& c = GetParam();
    auto key = cache::run_key_from_request(c.request);
    if (c.error.empty()) {
        ASSERT_TRUE(key.has_value()) << key.error();
        EXPECT_EQ(key->project, c.request["project"].get<std::string>());
    } else {
        ASSERT_FALSE(key.has_value());
        EXPECT_EQ(key.error(), c.error);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Requests, RunKeys,
    ::testing::Values(
        RunKeyCase{"full_key", {{"namespaceId", "ns1"}, {"project", "ns1__海报"}, {"runId", "r1"}}, ""},
        RunKeyCase{"prefix_only", {{"namespaceId", "ns1"}, {"project", "ns1__"}, {"runId", "r1"}}, ""},
        RunKeyCase{"other_namespace", {{"namespaceId", "ns1"}, {"project", "ns2__a"}, {"runId", "r1"}}, "缓存账号空间不匹配"},
        RunKeyCase{"no_namespace", {{"project", "ns1__a"}, {"runId", "r1"}}, "缺少账号空间"},
        RunKeyCase{"namespace_number", {{"namespaceId", 5}, {"project", "ns1__a"}, {"runId", "r1"}}, "缺少账号空间"},
        RunKeyCase{"no_project", {{"namespaceId", "ns1"}, {"runId", "r1"}}, "缺少项目"},
        // Presence of all three is tested before any name rule.
        RunKeyCase{"no_run_bad_project", {{"namespaceId", "ns1"}, {"project", "../x"}}, "缺少任务"},
        RunKeyCase{"bad_run", {{"namespaceId", "ns1"}, {"project", "ns1__a"}, {"runId", ".."}}, "缓存路径非法"},
        RunKeyCase{"not_an_object", Json::array({1, 2}), "缺少账号空间"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- links

// Each case runs with openat2 and with the component-by-component opens of older kernels.
class Links : public CacheRoot, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        CacheRoot::SetUp();
        platform::force_component_walk(GetParam());
    }
    void TearDown() override {
        platform::force_component_walk(false);
        CacheRoot::TearDown();
    }
};
INSTANTIATE_TEST_SUITE_P(Opens, Links, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "component_walk" : "openat2"; });

TEST_P(Links, LinkBelowTheRootIsRefusedOnEveryPathThroughIt) {
    fs::path elsewhere = home.path() / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directories(root / "ns__p");
    fs::create_directory_symlink(elsewhere, root / "ns__p" / "run1");

    EXPECT_EQ(cache::ensure_inside_cache_root(root / "ns__p" / "run1" / "meta.json").error(), "CACHE_LINK_DENIED");
    EXPECT_EQ(cache::resolve_run_dir("ns__p", "run1").error(), "CACHE_LINK_DENIED");
    EXPECT_EQ(cache::write_file_atomic(root / "ns__p" / "run1" / "x.png", "x").error(), "CACHE_LINK_DENIED");
    EXPECT_TRUE(fs::is_empty(elsewhere)) << "nothing may be written through the link";
    // A run that does not exist yet passes.
    EXPECT_TRUE(cache::resolve_run_dir("ns__p", "run2").has_value());
}

TEST_P(Links, RootThatIsItselfALinkIsAccepted) {
    fs::path real = home.path() / "real-cache";
    fs::create_directories(real);
    fs::create_directories(root.parent_path());
    fs::create_directory_symlink(real, root);
    ASSERT_TRUE(cache::write_file_atomic(root / "ns__p" / "r" / "meta.json", "{}").has_value());
    EXPECT_EQ(slurp(real / "ns__p" / "r" / "meta.json"), "{}");
}

TEST_P(Links, LinkAsTheTargetFileIsRefusedAndLeftAlone) {
    fs::path secret = home.path() / "secret.txt";
    put_file(secret, "keep");
    fs::create_directories(root / "ns__p" / "r");
    fs::create_symlink(secret, root / "ns__p" / "r" / "meta.json");
    EXPECT_EQ(cache::write_file_atomic(root / "ns__p" / "r" / "meta.json", "new").error(), "CACHE_LINK_DENIED");
    std::string out;
    EXPECT_EQ(cache::read_cache_file(root / "ns__p" / "r" / "meta.json", out).error(), "CACHE_LINK_DENIED");
    EXPECT_EQ(slurp(secret), "keep");
}

// A folder swapped for a link after the lstat check must still not be followed: the open
// itself refuses links below the root.
TEST_P(Links, FolderSwappedForALinkAfterTheCheckIsNotFollowed) {
    fs::path elsewhere = home.path() / "elsewhere";
    fs::create_directories(elsewhere);
    put_file(elsewhere / "meta.json", "outside");
    fs::create_directories(root / "ns__p" / "r");
    auto faults = std::make_shared<FaultFs>();
    bool swapped = false;
    faults->set_hook([&](const FsCall& c) -> std::optional<FsError> {
        if ((c.op == FsOp::Read || c.op == FsOp::WriteNew) && !swapped) {
            swapped = true;
            fs::remove_all(root / "ns__p" / "r");
            fs::create_directory_symlink(elsewhere, root / "ns__p" / "r");
        }
        return std::nullopt;
    });
    ScopedCacheFs scoped(faults);
    std::string out;
    EXPECT_EQ(cache::read_cache_file(root / "ns__p" / "r" / "meta.json", out).error(), "CACHE_LINK_DENIED");
    fs::remove(root / "ns__p" / "r");
    fs::create_directories(root / "ns__p" / "r");
    swapped = false;
    EXPECT_EQ(cache::write_file_atomic(root / "ns__p" / "r" / "x.png", "x").error(), "CACHE_LINK_DENIED");
    EXPECT_EQ(transient_files(elsewhere).size(), 0u);
    EXPECT_EQ(slurp(elsewhere / "meta.json"), "outside");
}

// ---- the bounded walk

fs::path nest(fs::path p, int levels) {
    for (int i = 1; i <= levels; ++i) p /= "d" + std::to_string(i);
    return p;
}

TEST_F(CacheRoot, WalkGoesThirtyTwoLevelsDeepAndRefusesTheThirtyThird) {
    fs::path ok = root / "ns__p" / "deep32";
    fs::create_directories(nest(ok, 32));
    put_file(nest(ok, 32) / "f.bin", "1234");
    auto files = cache::list_tree_files(ok);
    ASSERT_TRUE(files.has_value()) << files.error();
    ASSERT_EQ(files->size(), 1u);
    EXPECT_EQ(files->front().size, 4u);

    fs::path bad = root / "ns__p" / "deep33";
    fs::create_directories(nest(bad, 33));
    EXPECT_EQ(cache::list_tree_files(bad).error(), "CACHE_TREE_TOO_LARGE");
}

TEST_F(CacheRoot, WalkSortsByComponentAndRefusesLinksAndSpecialFiles) {
    fs::path run = root / "ns__p" / "r";
    put_file(run / "b", "bb");
    put_file(run / "a" / "z", "z");
    put_file(run / "a b", "abc");
    auto files = cache::list_tree_files(run);
    ASSERT_TRUE(files.has_value());
    std::vector<std::string> names;
    for (auto& f : *files) names.push_back(f.rel.string());
    // Component order: "a" < "a b" although the plain text "a b" < "a/z".
    EXPECT_EQ(names, (std::vector<std::string>{"a/z", "a b", "b"}));
    EXPECT_EQ(cache::tree_size_bytes(run).value(), 6u);
    EXPECT_EQ(cache::list_tree_files(root / "ns__p" / "missing").value().size(), 0u);

    fs::create_symlink(run / "b", run / "a" / "link");
    EXPECT_EQ(cache::tree_size_bytes(run).error(), "CACHE_LINK_DENIED");
    fs::remove(run / "a" / "link");
    ASSERT_EQ(::mkfifo((run / "pipe").c_str(), 0600), 0);
    EXPECT_EQ(cache::tree_size_bytes(run).error(), "CACHE_FILE_TYPE_DENIED");
}

// ---- ids and failure classes

TEST(CacheIds, AreMillisecondsPidAndARisingCounter) {
    std::string a = cache::unique_cache_id();
    std::string b = cache::unique_cache_id();
    EXPECT_NE(a, b);
    auto parts = [](const std::string& s) {
        auto p1 = s.find('-'), p2 = s.rfind('-');
        return std::tuple{s.substr(0, p1), s.substr(p1 + 1, p2 - p1 - 1), std::stoull(s.substr(p2 + 1))};
    };
    auto [ms_a, pid_a, n_a] = parts(a);
    auto [ms_b, pid_b, n_b] = parts(b);
    EXPECT_EQ(pid_a, std::to_string(platform::process_id()));
    EXPECT_EQ(n_b, n_a + 1);
    EXPECT_LE(std::stoull(ms_a), std::stoull(ms_b));
}

struct IoCase {
    std::string text;
    std::string kind;
};
class IoErrorText : public ::testing::TestWithParam<IoCase> {};
TEST_P(IoErrorText, ClassifiesBySystemCodeThenByWording) {
    EXPECT_EQ(cache::io_error_text(GetParam().text), GetParam().kind) << GetParam().text;
}
INSTANTIATE_TEST_SUITE_P(
    Texts, IoErrorText,
    ::testing::Values(IoCase{platform::errno_text(EACCES), "denied"}, IoCase{platform::errno_text(EPERM), "denied"},
                      IoCase{platform::errno_text(EBUSY), "locked"}, IoCase{platform::errno_text(ETXTBSY), "locked"},
                      IoCase{platform::errno_text(ENOSPC), "full"}, IoCase{platform::errno_text(EDQUOT), "full"},
                      IoCase{platform::errno_text(ENOENT), "missing"}, IoCase{"x (os error +2)", "missing"},
                      // EIO is code 5 here, which is not an access failure.
                      IoCase{platform::errno_text(EIO), "other"}, IoCase{"拒绝访问。", "denied"},
                      IoCase{"access denied", "denied"}, IoCase{"the file could not be read", "missing"},
                      IoCase{"CACHE_LINK_DENIED", "other"}, IoCase{"(os error x) denied", "denied"}));

// ---- the atomic write

class AtomicWrite : public test::CacheFixture {
protected:
    fs::path target() const { return root / "ns__p" / "r" / "output_1.png"; }
    fs::path dir() const { return target().parent_path(); }
};

TEST_F(AtomicWrite, ReplacesTheFileAndLeavesNoTemporaryFile) {
    ASSERT_TRUE(cache::write_file_atomic(target(), "old").has_value());
    ASSERT_TRUE(cache::write_file_atomic(target(), std::string("n\0ew", 4)).has_value());
    EXPECT_EQ(slurp(target()), std::string("n\0ew", 4));
    EXPECT_TRUE(transient_files(dir()).empty());
    EXPECT_EQ(cache::write_file_atomic("relative-without-parent", "x").error(), "缓存目标无父目录");
}

struct BusyCase {
    const char* name;
    int busy_ms;
    bool written;
};
class BusyTarget : public AtomicWrite, public ::testing::WithParamInterface<BusyCase> {};

TEST_P(BusyTarget, IsRetriedForAboutOneAndAHalfSeconds) {
    ASSERT_TRUE(cache::write_file_atomic(target(), "old").has_value());
    auto faults = std::make_shared<FaultFs>();
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(GetParam().busy_ms);
    fs::path t = target();
    faults->set_hook([&](const FsCall& c) -> std::optional<FsError> {
        if (c.op == FsOp::Rename && c.to == t && std::chrono::steady_clock::now() < until)
            return fs_error_from_errno(EBUSY);
        return std::nullopt;
    });
    ScopedCacheFs scoped(faults);
    auto st = cache::write_file_atomic(target(), "new");
    if (GetParam().written) {
        EXPECT_TRUE(st.has_value()) << st.error();
        EXPECT_EQ(slurp(target()), "new");
    } else {
        ASSERT_FALSE(st.has_value());
        EXPECT_EQ(st.error(), platform::errno_text(EBUSY));
        EXPECT_EQ(cache::io_error_text(st.error()), "locked");
        EXPECT_EQ(slurp(target()), "old");
    }
    EXPECT_TRUE(transient_files(dir()).empty());
}

INSTANTIATE_TEST_SUITE_P(Holds, BusyTarget,
                         ::testing::Values(BusyCase{"held_300ms", 300, true}, BusyCase{"held_2s", 2000, false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct WriteFault {
    const char* name;
    int err;
    int attempts;  // temporary-file writes tried
    const char* kind;
};
class TempWriteFault : public AtomicWrite, public ::testing::WithParamInterface<WriteFault> {};

TEST_P(TempWriteFault, RetriesOnlyAccessAndBusyFailuresAndKeepsTheOldFile) {
    ASSERT_TRUE(cache::write_file_atomic(target(), "old").has_value());
    auto faults = std::make_shared<FaultFs>();
    int writes = 0;
    faults->set_hook([&](const FsCall& c) -> std::optional<FsError> {
        if (c.op != FsOp::WriteNew) return std::nullopt;
        ++writes;
        // A write that fails half-way leaves a partial file behind it.
        put_file(c.path, c.bytes.substr(0, c.bytes.size() / 2));
        return fs_error_from_errno(GetParam().err);
    });
    ScopedCacheFs scoped(faults);
    auto st = cache::write_file_atomic(target(), "new bytes");
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(writes, GetParam().attempts);
    EXPECT_EQ(cache::io_error_text(st.error()), GetParam().kind) << st.error();
    EXPECT_EQ(slurp(target()), "old");
    EXPECT_TRUE(transient_files(dir()).empty());
}

INSTANTIATE_TEST_SUITE_P(Errors, TempWriteFault,
                         ::testing::Values(WriteFault{"disk_full", ENOSPC, 1, "full"},
                                           WriteFault{"quota", EDQUOT, 1, "full"},
                                           WriteFault{"io_error", EIO, 1, "other"},
                                           WriteFault{"access_denied", EACCES, 6, "denied"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A process killed at any step of a replacing write leaves the old or the new file, never
// neither and never a mix; the next start's tidy-up removes what the write left.
TEST_F(AtomicWrite, CrashAtEveryStepLeavesOldOrNewAndTheTidyUpRemovesTemps) {
    const std::string old_bytes(256 * 1024, 'o');
    const std::string new_bytes(384 * 1024, 'n');
    ASSERT_TRUE(cache::write_file_atomic(target(), old_bytes).has_value());

    auto counter = std::make_shared<FaultFs>();
    {
        ScopedCacheFs scoped(counter);
        ASSERT_TRUE(cache::write_file_atomic(target(), old_bytes).has_value());
    }
    const int steps = counter->calls();
    ASSERT_GE(steps, 4);

    for (int step = 0; step < steps; ++step) {
        for (bool after : {false, true}) {
            SCOPED_TRACE("step " + std::to_string(step) + (after ? " after" : " before"));
            pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                auto faults = std::make_shared<FaultFs>();
                int n = 0;
                auto real = make_real_cache_fs();
                faults->set_hook([&](const FsCall& c) -> std::optional<FsError> {
                    if (n++ != step) return std::nullopt;
                    if (c.op == FsOp::WriteNew) {
                        // Cut short inside the write: half the bytes reached the disk.
                        std::string_view part = after ? c.bytes : c.bytes.substr(0, c.bytes.size() / 2);
                        put_file(c.path, part);
                    } else if (after && c.op == FsOp::Rename) {
                        (void)real->rename(c.path, c.to);
                    }
                    ::kill(::getpid(), SIGKILL);
                    return std::nullopt;
                });
                set_cache_fs(faults);
                (void)cache::write_file_atomic(target(), new_bytes);
                ::_exit(0);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            ASSERT_TRUE(WIFSIGNALED(status)) << "the child must have been stopped inside the write";
            std::string now = slurp(target());
            EXPECT_TRUE(now == old_bytes || now == new_bytes) << "size " << now.size();
            cache::tidy_cache_temps();
            EXPECT_TRUE(transient_files(dir()).empty());
            // Start each round from the old content again.
            ASSERT_TRUE(cache::write_file_atomic(target(), old_bytes).has_value());
        }
    }
}

TEST_F(CacheRoot, TidyUpRemovesOtherProcessesTempsAndKeepsOwnAndEveryBackup) {
    const std::string own = ".lumivander-tmp-1-" + std::to_string(platform::process_id()) + "-7";
    const std::vector<fs::path> stale = {
        root / ".lumivander-tmp-1700000000000-1-3",
        root / "ns__p" / "r" / ".lumivander-tmp-1700000000000-1-5",
        root / "ns__p" / "r" / ".lumivander-tmp-garbage",
        home.data_dir() / ".lumivander-tmp-1700000000000-1-6",
        // In the recycle bin: an entry whose record was being written, and a deleted run's copy.
        root / ".lumivander-trash" / "1700000000000-1-8" / ".lumivander-tmp-1700000000000-1-9",
        root / ".lumivander-trash" / "1700000000000-1-10" / "data" / ".lumivander-tmp-1700000000000-1-11",
    };
    for (auto& p : stale) put_file(p, "x");
    const fs::path kept_entry = root / ".lumivander-trash" / "1700000000000-1-10";
    put_file(kept_entry / "manifest.json", "{}");
    const fs::path own_entry = root / ".lumivander-trash" / ("1-" + std::to_string(platform::process_id()) + "-12");
    fs::create_directories(own_entry);
    // A backup may be the only copy of a file whose replacement never finished.
    const fs::path backup = root / "ns__p" / ".lumivander-old-1700000000000-1-4";
    put_file(backup, "x");
    put_file(root / "ns__p" / "r" / own, "in progress");
    put_file(root / "ns__p" / "r" / "meta.json", "{}");
    put_file(root / ".lumivander-tombstones.json", "{}");
    cache::tidy_cache_temps();
    for (auto& p : stale) EXPECT_FALSE(fs::exists(p)) << p;
    EXPECT_TRUE(fs::exists(root / "ns__p" / "r" / own));
    EXPECT_TRUE(fs::exists(backup));
    EXPECT_TRUE(fs::exists(root / "ns__p" / "r" / "meta.json"));
    EXPECT_TRUE(fs::exists(root / ".lumivander-tombstones.json"));
    // The entry left with nothing goes; one with its record stays, and so does an entry this
    // process is still filling.
    EXPECT_FALSE(fs::exists(root / ".lumivander-trash" / "1700000000000-1-8"));
    EXPECT_TRUE(fs::exists(kept_entry / "manifest.json"));
    EXPECT_TRUE(fs::exists(own_entry));
}

}  // namespace
}  // namespace k4
