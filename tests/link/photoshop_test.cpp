// Discovery and launch of Photoshop over real install trees, record files and processes.
#include <gtest/gtest.h>

#include "photoshop_fixture.h"
#include "platform/fake/fake_window_shell.h"

namespace k4 {
namespace {

using test::PhotoshopFixture;
namespace fs = std::filesystem;

// Checks the name and version parsers on literal strings, then drives discovery, launch and the
// picker over install folders built under a private HOME. Most steps go through the fixture's
// call(), which finds a command's row, runs its handler and waits for the JSON reply. Discovery
// leaves a set of found executables in the app, and launch accepts only a member of that set, so a
// case that launches must discover first. Each new discovery replaces the set.
TEST(PhotoshopName, AcceptsTheFiveFormsOnly) {
    for (const char* yes : {"Photoshop.exe", "PHOTOSHOP.EXE", "photoshop", "Adobe Photoshop", "Adobe Photoshop (Beta)",
                            "Adobe Photoshop 2025"})
        EXPECT_TRUE(is_photoshop_name(yes)) << yes;
    // Near misses: a trailing space, the long name in lower case, a year of three or five digits,
    // a letter O in place of a zero, and a 0xFF byte, which is never valid UTF-8.
    for (const char* no : {"Photoshop.exe ", "adobe photoshop", "Adobe Photoshop 202", "Adobe Photoshop 20255",
                           "Adobe Photoshop 2O25", "Photoshop\xff.exe", "Photoshop Elements.exe", ""})
        EXPECT_FALSE(is_photoshop_name(no)) << no;
}

TEST(PhotoshopVersion, FromTheFolderNameAndSortKey) {
    struct Case {
        const char* folder;
        const char* version;
        std::pair<std::uint64_t, std::uint64_t> key;
    };
    // The key is the first two numbers of the version, so 26.1.0 gives {26, 1} and a bare 2024
    // gives {2024, 0}. A folder name without a number is its own version and gets {0, 0}, which
    // sorts after every numbered one.
    for (auto c : {Case{"Adobe Photoshop 2024", "2024", {2024, 0}}, Case{"Adobe Photoshop 26.1.0 Beta", "26.1.0", {26, 1}},
                   Case{"Adobe Photoshop 2025.", "2025", {2025, 0}},
                   Case{"Adobe Photoshop (Beta)", "Adobe Photoshop (Beta)", {0, 0}}}) {
        std::string v = photoshop_version_of(fs::path("/x") / c.folder / "Photoshop.exe");
        EXPECT_EQ(v, c.version) << c.folder;
        EXPECT_EQ(photoshop_version_key(v), c.key) << c.folder;
    }
    // A leading plus is accepted. The second part is past the 64-bit maximum and counts as 0
    // instead of wrapping or spoiling the 7.
    EXPECT_EQ(photoshop_version_key("+7.99999999999999999999"), (std::pair<std::uint64_t, std::uint64_t>{7, 0}));
}

TEST_F(PhotoshopFixture, DiscoveryOrdersNewestFirstAndKeepsTheFirstSourceOfEachExecutable) {
    auto ps2023 = install(pf(), "Adobe Photoshop 2023");
    auto ps2025 = install(pf(), "Adobe Photoshop 2025");
    auto beta = install(pf(), "Adobe Photoshop (Beta)");
    fs::create_directories(pf() / "Adobe Photoshop Elements 2024");  // no Photoshop.exe in it
    // Recorded in both views and also running: still the known-root candidate.
    registry("64", "170.0", ps2025.parent_path().string() + "\n");
    // Blanks in front here, a newline at the end above: neither spelling may add a second row for
    // an executable the known root already gave.
    registry("32", "170.0", "  " + ps2025.parent_path().string());
    auto elsewhere = install(root / "opt", "Adobe Photoshop 2022");
    registry("32", "160.0", elsewhere.parent_path().string());
    auto roaming = install(root / "portable", "PS 2024");  // only running
    // Both constructors return only once /proc names the copied program, so the discovery below
    // can't miss them.
    test::RunningStandIn run1(ps2025), run2(roaming);

    Json reply = discover();
    ASSERT_EQ(reply["ok"], true) << reply;
    std::vector<std::pair<std::string, std::string>> got;
    for (auto& c : reply["candidates"]) got.emplace_back(c["path"], c["source"]);
    // Sorted by version alone, whatever the source: 2025, 2024, 2023, 2022, then the beta with its
    // {0, 0} key. The Elements folder gives no row.
    std::vector<std::pair<std::string, std::string>> want{{ps2025.string(), "known-root"},
                                                          {roaming.string(), "running"},
                                                          {ps2023.string(), "known-root"},
                                                          {elsewhere.string(), "registry"},
                                                          {beta.string(), "known-root"}};
    EXPECT_EQ(got, want);
    EXPECT_EQ(reply["candidates"][1]["version"], "2024");
    EXPECT_EQ(reply["selectedPath"], nullptr);
}

TEST_F(PhotoshopFixture, ExplicitPathIsMadeCanonicalAndSelectedEvenWhenListedUnderARoot) {
    auto ps = install(pf(), "Adobe Photoshop 2025");
    fs::create_directories(root / "links");
    fs::create_directory_symlink(pf(), root / "links/adobe");
    // The path runs through a linked folder and a "./". Resolved, it equals the known-root entry,
    // so the two merge into one row that keeps its source, and the selection is the resolved path.
    Json reply = discover((root / "links/adobe/./Adobe Photoshop 2025/Photoshop.exe").string());
    ASSERT_EQ(reply["candidates"].size(), 1u) << reply;
    EXPECT_EQ(reply["candidates"][0]["source"], "known-root");
    EXPECT_EQ(reply["selectedPath"], ps.string());

    // Linux names are case-sensitive: another spelling is another (missing) file.
    std::string upper = ps.string();
    upper.replace(upper.find("Photoshop.exe"), 13, "PHOTOSHOP.EXE");
    // Wrong case, a relative path, a folder, and a file that isn't there. Each leaves the
    // selection null, but the known-root row is still listed.
    for (std::string bad : {upper, std::string("relative/Photoshop.exe"), ps.parent_path().string(),
                            (ps.parent_path() / "sleep.exe").string()}) {
        Json r = discover(bad);
        EXPECT_EQ(r["selectedPath"], nullptr) << bad;
        EXPECT_EQ(r["candidates"].size(), 1u) << bad;
    }
}

TEST_F(PhotoshopFixture, NothingAnywhereGivesAnEmptyListAndEmptiesTheDiscoveredSet) {
    auto ps = install(root / "opt", "Adobe Photoshop 2025");
    ASSERT_EQ(discover(ps.string())["candidates"].size(), 1u);
    // The executable still exists, but it lies outside the known roots and no explicit path is
    // given now. This empty result replaces the earlier set, so the launch below is refused.
    EXPECT_EQ(discover(), (Json{{"ok", true}, {"candidates", Json::array()}, {"selectedPath", nullptr}}));
    EXPECT_EQ(call("photoshop_launch", {{"candidate", candidate(ps)}})["error"], "PHOTOSHOP_SELECTION_REQUIRED");
}

TEST_F(PhotoshopFixture, RegistryReadsAtMostSixtyFourSubkeysInByteOrder) {
    for (int i = 0; i < 70; ++i) {
        char name[8];
        std::snprintf(name, sizeof name, "k%02d", i);
        registry("64", name, (root / "r" / name).string());
    }
    registry("64", "k05", std::string(2048, 'a'));  // with its NUL one unit more than the buffer holds
    auto folders = scan_photoshop_registry();
    // The limit counts subkeys read, not values kept: k00 to k63 are read and k05 is dropped,
    // which leaves 63. k64 doesn't move up to fill the gap.
    ASSERT_EQ(folders.size(), 63u);
    EXPECT_EQ(folders.front(), root / "r/k00");
    EXPECT_EQ(folders.back(), root / "r/k63");
    registry("64", "k06", std::string(2047, 'b'));  // fits exactly
    auto again = scan_photoshop_registry();
    ASSERT_EQ(again.size(), 63u);
    // k00 to k04 take indexes 0 to 4 and k05 is still missing, so k06 lands at 5. The scan doesn't
    // ask whether a folder exists; this one doesn't.
    EXPECT_EQ(again[5], fs::path(std::string(2047, 'b')));
}

TEST_F(PhotoshopFixture, LaunchStartsOnlyADiscoveredExecutable) {
    // The launch passes no arguments: sleep would end at once and be reaped before /proc is
    // read, while yes runs until it is killed below.
    auto ps = install(root / "opt", "Adobe Photoshop 2025", "/usr/bin/yes");
    EXPECT_EQ(call("photoshop_launch", {{"candidate", candidate(ps)}}),
              (Json{{"ok", false}, {"error", "PHOTOSHOP_SELECTION_REQUIRED"}, {"detail", ""}}));
    discover(ps.string());
    EXPECT_EQ(call("photoshop_launch", {{"candidate", candidate(ps)}}, "setup")["error"], "PHOTOSHOP_CALLER_DENIED");
    EXPECT_EQ(call("photoshop_launch", {{"candidate", {{"path", 5}}}})["error"], "PHOTOSHOP_PATH_INVALID");

    Json started = call("photoshop_launch", {{"candidate", candidate(ps)}});
    ASSERT_EQ(started["ok"], true) << started;
    EXPECT_EQ(started["path"], ps.string());
    auto pid = started["pid"].get<std::uint32_t>();
    fs::path proc = "/proc/" + std::to_string(pid);
    EXPECT_EQ(fs::read_symlink(proc / "exe"), ps);
    // Its own session, and nothing of ours on its standard streams.
    EXPECT_EQ(fs::read_symlink(proc / "fd/1"), "/dev/null");
    // A process whose session id equals its own pid leads that session.
    EXPECT_EQ(::getsid(static_cast<pid_t>(pid)), static_cast<pid_t>(pid));
    ::kill(static_cast<pid_t>(pid), SIGKILL);

    // The path is still in the discovered set, so this answer comes from looking for the file
    // again at launch, not from the set.
    fs::remove(ps);
    EXPECT_EQ(call("photoshop_launch", {{"candidate", candidate(ps)}})["error"], "PHOTOSHOP_NOT_FOUND");
}

TEST_F(PhotoshopFixture, ChooseDiscoversThePickAndCancelKeepsTheList) {
    auto ps = install(root / "opt", "Adobe Photoshop 2024");
    dialogs->push_pick(std::nullopt);
    EXPECT_EQ(call("photoshop_choose", Json::object()),
              (Json{{"ok", false}, {"cancelled", true}, {"candidates", Json::array()}}));
    dialogs->push_pick(ps);
    Json reply = call("photoshop_choose", Json::object());
    EXPECT_EQ(reply["selectedPath"], ps.string());
    // No root, record or process leads to this folder, so the pick itself is the source.
    EXPECT_EQ(reply["candidates"][0]["source"], "user-selected");
    EXPECT_EQ(dialogs->shown().at(0).title, "选择 Photoshop");
    EXPECT_EQ(dialogs->shown().at(0).owner, "main");
    // With the setup window open the picker stands over it, not behind it over main.
    auto shell = std::make_shared<platform::FakeWindowShell>();
    platform::WindowOptions setup;
    setup.label = "setup";
    shell->create_window(setup);
    app->services().add<platform::WindowShell>(shell, "WindowShell");
    dialogs->push_pick(std::nullopt);
    (void)call("photoshop_choose", Json::object());
    EXPECT_EQ(dialogs->shown().back().owner, "setup");
    // Right window, wrong page. The next call has the right page and the wrong window: both must
    // match.
    EXPECT_EQ(call("photoshop_choose", Json::object(), "main", std::string("https://example.com/")),
              (Json{{"ok", false}, {"error", "PHOTOSHOP_CALLER_DENIED"}, {"candidates", Json::array()}}));
    EXPECT_EQ(call("photoshop_discover", {{"explicitPath", ""}}, "setup")["error"], "PHOTOSHOP_CALLER_DENIED");
}

}  // namespace
}  // namespace k4
