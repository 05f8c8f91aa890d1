/*
 * Checks the cache listing, the usage report and the commands that open the folder or name the
 * root against real files laid out as root/project/run/file. A test builds such a tree, sends a
 * command through the fixture or calls cache::list_cache_runs itself, and compares the JSON that
 * comes back. Refusals are ordinary JSON answers with ok false, so they take the same path as
 * successes. Two tests put a FaultFs in place to act in the middle of a listing, and the last two
 * compare the parallel readers with a run held to one thread.
 */
#include <gtest/gtest.h>

#include <set>

#include <tbb/global_control.h>

#include "cache/fault_fs.h"
#include "cache/tombstones.h"
#include "cache_app_support.h"

namespace k4 {
namespace {

namespace fs = std::filesystem;
using test::put_file;
using test::slurp;

class Listing : public test::CacheAppFixture {
protected:
    // Sends the listing through the command. A refusal also arrives as a JSON outcome, so tests of
    // failures can use this helper and look at ok themselves.
    Json list() {
        auto o = call("cache_list", Json::object());
        EXPECT_EQ(o.kind, Outcome::Kind::Json) << o.body;
        return parse_json(o.body);
    }
    // Flattens the runs to "project/runId" in a set. The set drops order and duplicates, so a
    // comparison with it shows which runs are listed, but not their order or a run listed twice.
    static std::set<std::string> keys(const Json& runs) {
        std::set<std::string> out;
        for (const auto& r : runs) out.insert(r["project"].get<std::string>() + "/" + r["runId"].get<std::string>());
        return out;
    }
};

TEST_F(Listing, ARootThatDoesNotExistYetListsNothing) {
    // A missing root is an empty cache, not an error: ok stays true and the root path is still
    // given.
    EXPECT_EQ(list(), (Json{{"ok", true}, {"runs", Json::array()}, {"root", root.string()}}));
}

TEST_F(Listing, ListsEveryRunWithMetadataAndPassesOverEverythingElse) {
    // Both runs are named r1, so a listing that told runs apart by runId alone would lose one of
    // them.
    put_file(root / "ns__a" / "r1" / "meta.json", R"({"runId":"r1","v":1})");
    put_file(root / "ns__b" / "r1" / "meta.json", R"({"runId":"r1","v":2})");
    put_file(root / "ns__a" / "images-only" / "output_1.png", "img");
    // Metadata that does not parse drops this run without failing the listing.
    put_file(root / "ns__a" / "broken" / "meta.json", "{");
    // The metadata here is readable; the tombstone written next is what hides the run.
    put_file(root / "ns__a" / "gone" / "meta.json", "{}");
    ASSERT_TRUE(cache::write_tombstones("ns__a", "gone", "rec").has_value());
    // The four checkpoint folders differ in one point each: -1 is listed from checkpoint.json
    // since its kind is "checkpoint", -2 has another kind and is passed over, -3 has both files
    // and meta.json wins, and the folder named plain "checkpoint" is not accepted although its
    // file is.
    put_file(root / "ns__a" / "checkpoint-20260105-1" / "checkpoint.json", R"({"kind":"checkpoint","n":1})");
    put_file(root / "ns__a" / "checkpoint-20260105-2" / "checkpoint.json", R"({"kind":"snapshot"})");
    put_file(root / "ns__a" / "checkpoint-20260105-3" / "meta.json", R"({"from":"meta"})");
    put_file(root / "ns__a" / "checkpoint-20260105-3" / "checkpoint.json", R"({"kind":"checkpoint"})");
    put_file(root / "ns__a" / "checkpoint" / "checkpoint.json", R"({"kind":"checkpoint"})");
    put_file(root / "ns__a" / "loose.txt", "x");
    // Names that begin with a dot are skipped both as runs and as projects, even with a valid
    // meta.json inside.
    put_file(root / "ns__a" / ".x" / "meta.json", "{}");
    put_file(root / "loose.txt", "x");
    put_file(root / ".lumivander-trash" / "r9" / "meta.json", "{}");
    put_file(root / ".x" / "r9" / "meta.json", "{}");
    put_file(root / ".lumivander-cache.json", "{}");

    Json j = list();
    EXPECT_EQ(j["ok"], true);
    EXPECT_EQ(j["root"], root.string());
    EXPECT_EQ(keys(j["runs"]), (std::set<std::string>{"ns__a/r1", "ns__b/r1", "ns__a/checkpoint-20260105-1",
                                                      "ns__a/checkpoint-20260105-3"}));
    // The order of the runs is not promised here, so the loop finds the interesting ones by id
    // instead of by index.
    for (const auto& r : j["runs"]) {
        if (r["runId"] == "checkpoint-20260105-1") {
            EXPECT_EQ(r["meta"], (Json{{"kind", "checkpoint"}, {"n", 1}}));
        } else if (r["runId"] == "checkpoint-20260105-3") {
            EXPECT_EQ(r["meta"], (Json{{"from", "meta"}}));
        } else if (r["project"] == "ns__b") {
            // r1 exists in two projects, so the project has to pick it out; v 2 proves that the
            // metadata was not swapped with that of ns__a.
            EXPECT_EQ(r["meta"]["v"], 2);
        }
    }
}

TEST_F(Listing, ALinkInAProjectFolderStopsTheWalkWithTheRunsSoFar) {
    put_file(root / "ns__a" / "r1" / "meta.json", "{}");
    put_file(root / "ns__a" / "r2" / "meta.json", "{}");
    fs::create_directories(home.path() / "elsewhere");
    // With this file the link's target would pass for a valid run, so following the link would
    // show up as an extra key below.
    put_file(home.path() / "elsewhere" / "meta.json", "{}");
    fs::create_directory_symlink(home.path() / "elsewhere", root / "ns__a" / "linked");
    Json j = list();
    EXPECT_EQ(j["ok"], false);
    EXPECT_EQ(j["error"], "CACHE_LINK_DENIED");
    // Directory order is unspecified, so the walk may meet the link before, between or after r1
    // and r2. Either run may be missing from the answer, but "linked" must not be in it.
    for (const auto& k : keys(j["runs"])) EXPECT_TRUE(k == "ns__a/r1" || k == "ns__a/r2") << k;
}

// The first write of a run has no old meta.json to show while its temporary file waits for
// the rename: the listing looks once more 30 ms later.
TEST_F(Listing, AMetaJsonThatLandsDuringTheWaitIsPickedUpAndOneThatDoesNotIsPassedOver) {
    fs::path landing = root / "ns__a" / "landing";
    fs::path stuck = root / "ns__a" / "stuck";
    // Both folders start without a meta.json and with a temporary file. The one in landing gets
    // renamed during the test; the one in stuck stays as it is.
    put_file(landing / ".lumivander-tmp-1-1-1", R"({"landed":true})");
    put_file(stuck / ".lumivander-tmp-1-1-2", R"({"half":)");
    put_file(stuck / "output_1.png", "img");
    auto faults = std::make_shared<FaultFs>();
    int reads = 0;
    // The hook runs before the file operation, and returning nullopt lets the operation go ahead.
    // The && chain counts only reads of landing/meta.json: read 1 finds nothing, read 2 first does
    // the rename and then finds the file.
    faults->set_hook([&](const FsCall& c) -> std::optional<FsError> {
        // The rename lands while the listing waits: just before its second look.
        if (c.op == FsOp::Read && c.path == landing / "meta.json" && ++reads == 2)
            fs::rename(landing / ".lumivander-tmp-1-1-1", landing / "meta.json");
        return std::nullopt;
    });
    ScopedCacheFs scoped(faults);
    Json j = cache::list_cache_runs(root);
    EXPECT_EQ(j["ok"], true);
    ASSERT_EQ(j["runs"].size(), 1u) << j.dump();
    EXPECT_EQ(j["runs"][0]["runId"], "landing");
    EXPECT_EQ(j["runs"][0]["meta"], (Json{{"landed", true}}));
    // Exactly two looks: fewer would mean no second try, more would mean that the listing keeps
    // polling.
    EXPECT_EQ(reads, 2);
}

TEST_F(Listing, AFailedListingTaskAnswersThePanicText) {
    put_file(root / "ns__a" / "r1" / "meta.json", "{}");
    auto faults = std::make_shared<FaultFs>();
    faults->set_hook([](const FsCall& c) -> std::optional<FsError> {
        if (c.op == FsOp::ListDir) throw std::runtime_error("disk vanished");
        return std::nullopt;
    });
    ScopedCacheFs scoped(faults);
    // The exception's text follows the prefix. Unlike the answer for a missing root, this one has
    // no root key, and the comparison of the whole object checks that too.
    EXPECT_EQ(list(), (Json{{"ok", false}, {"runs", Json::array()}, {"error", "CACHE_LIST_PANIC: disk vanished"}}));
}

TEST_F(Listing, RunsWrittenThroughTheCommandsAreListedAndReadBack) {
    const std::string project = "ns1__项目";
    for (const char* run : {"20260101-080000-a", "20260102-080000-b"}) {
        auto t = token(project, run);
        // The length is given because the data ends in a zero byte: built from the bare literal,
        // the string would stop after "PNG" with 4 bytes instead of 5. The read at the end
        // compares all 5.
        ASSERT_EQ(write(t, "output_1.png", std::string("\x89PNG\0", 5))["ok"], true);
        ASSERT_EQ(write_meta(project, run, {{"runId", run}, {"shots", {{{"index", 0}, {"hasImage", true}}}}})["ok"],
                  true);
    }
    Json j = list();
    EXPECT_EQ(keys(j["runs"]), (std::set<std::string>{project + "/20260101-080000-a", project + "/20260102-080000-b"}));
    EXPECT_EQ(read(project, "20260102-080000-b", "output_1.png"), std::string("\x89PNG\0", 5));
}

// ---- usage report

class Usage : public test::CacheAppFixture {
protected:
    Json report(Json request) { return json("cache_usage_report", {{"request", std::move(request)}}); }
    Json report(const char* ns) { return report(Json{{"namespaceId", ns}}); }
};

TEST_F(Usage, ANamespaceWithoutProjectsHasZeroTotals) {
    // The same answer serves for a root that does not exist and for one that holds other
    // namespaces only.
    Json empty = {{"ok", true}, {"root", root.string()}, {"total", {{"bytes", 0}, {"runs", 0}}},
                  {"byProject", Json::array()}, {"byDate", Json::array()}};
    EXPECT_EQ(report("ns1"), empty) << "root missing";
    put_file(root / "ns2__x" / "r" / "f", "12345");
    EXPECT_EQ(report("ns1"), empty) << "other namespace only";
}

TEST_F(Usage, CountsRunsPerProjectAndPerDay) {
    put_file(root / "ns1__A" / "20260103-090000-a" / "output_1.png", std::string(10, 'x'));
    // The file lies one folder below the run, so its 5 bytes count only if the measuring descends.
    put_file(root / "ns1__A" / "20260103-100000-b" / "sub" / "f", std::string(5, 'x'));
    // Named with a date, the name decides even against the metadata.
    const std::string dated = R"({"completedAt":1767960000000})";
    // completedAt lies on 9 January, yet the run must be counted under 2026-01-01, the date in its
    // name.
    put_file(root / "ns1__A" / "20260101-100000-c" / "meta.json", dated);
    // A fraction is not a time stamp; the whole-number createdAt decides (2026-01-09 UTC).
    const std::string timed = R"({"completedAt":1767960000000.5,"createdAt":1767960000000})";
    put_file(root / "ns1__A" / "timed" / "meta.json", timed);
    put_file(root / "ns1__A" / "undated" / "x", std::string(7, 'x'));
    // The three 100-byte entries (a tombstoned run, a hidden folder, a loose file) must not count;
    // any of them slipping in would raise the total by 100.
    put_file(root / "ns1__A" / "gone" / "x", std::string(100, 'x'));
    ASSERT_TRUE(cache::write_tombstones("ns1__A", "gone", "rec").has_value());
    put_file(root / "ns1__A" / ".hidden" / "x", std::string(100, 'x'));
    put_file(root / "ns1__A" / "loose-file", std::string(100, 'x'));
    // ns1__B holds nothing countable, yet the project must still appear, with zero bytes and zero
    // runs.
    put_file(root / "ns1__B" / ".hidden" / "x", "x");
    put_file(root / "ns1__B" / "gone" / "x", "x");
    ASSERT_TRUE(cache::write_tombstones("ns1__B", "gone", "rec").has_value());
    put_file(root / "ns2__A" / "20260103-090000-a" / "x", std::string(1000, 'x'));

    Json j = report("ns1");
    ASSERT_EQ(j["ok"], true) << j.dump();
    const std::uint64_t meta_c = dated.size(), meta_timed = timed.size();
    // The five runs are a, b, c, timed and undated. Metadata files count towards the size like
    // other files.
    EXPECT_EQ(j["total"], (Json{{"bytes", 10 + 5 + meta_c + meta_timed + 7}, {"runs", 5}}));
    EXPECT_EQ(j["byProject"], (Json::array({{{"project", "ns1__A"}, {"label", "A"}, {"bytes", 10 + 5 + meta_c + meta_timed + 7}, {"runs", 5}},
                                            {{"project", "ns1__B"}, {"label", "B"}, {"bytes", 0}, {"runs", 0}}})));
    // The group without a date comes first, then the days from newest to oldest. 3 January adds up
    // two runs, 10 + 5 = 15 bytes.
    EXPECT_EQ(j["byDate"], (Json::array({{{"date", "未知日期"}, {"bytes", 7}, {"runs", 1}},
                                         {{"date", "2026-01-09"}, {"bytes", meta_timed}, {"runs", 1}},
                                         {{"date", "2026-01-03"}, {"bytes", 15}, {"runs", 2}},
                                         {{"date", "2026-01-01"}, {"bytes", meta_c}, {"runs", 1}}})));
}

TEST_F(Usage, EqualProjectsKeepTheListingOrderAndLabelsStartAfterTheFirstDoubleUnderscore) {
    for (const char* p : {"a__b__one", "a__b__two", "a__b__three"}) put_file(root / p / "r" / "f", "xy");
    // One byte more than the others, so this project has to come first.
    put_file(root / "a__b__big" / "r" / "f", "xyz");
    std::vector<std::string> order;
    // The filesystem chooses the order of the folders, so the test reads it back instead of
    // assuming one. Projects of equal size must keep it, which a sort that is not stable could
    // break.
    for (auto& e : fs::directory_iterator(root))
        if (e.path().filename() != "a__b__big") order.push_back(e.path().filename().string());
    Json j = report("a__b");
    ASSERT_EQ(j["byProject"].size(), 4u);
    EXPECT_EQ(j["byProject"][0]["project"], "a__b__big");
    // The namespace is "a__b", but the label is cut after the first "__" of the folder name:
    // "b__big", not "big".
    EXPECT_EQ(j["byProject"][0]["label"], "b__big");
    for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(j["byProject"][i + 1]["project"], order[i]);
}

TEST_F(Usage, LinksRefuseTheWholeReportAndUnmeasurableRunsAreLeftOut) {
    fs::path deep = root / "ns1__A" / "deep";
    // Thirty-three nested folders put the file beyond the depth the report will measure. The run
    // then adds neither bytes nor a run to the totals, while its neighbour "ok" still counts.
    for (int i = 0; i < 33; ++i) deep /= "d";
    put_file(deep / "f", "x");
    put_file(root / "ns1__A" / "ok" / "f", "x");
    Json j = report("ns1");
    EXPECT_EQ(j["total"], (Json{{"bytes", 1}, {"runs", 1}})) << "the run too deep to measure is left out";

    fs::create_directories(home.path() / "elsewhere");
    fs::create_directory_symlink(home.path() / "elsewhere", root / "ns1__A" / "linked");
    // One link among the runs replaces the whole report with an error, without partial totals. The
    // listing differs here: it keeps the runs found so far.
    EXPECT_EQ(report("ns1"), (Json{{"ok", false}, {"error", "CACHE_LINK_DENIED"}}));
    fs::remove(root / "ns1__A" / "linked");
    // The same refusal applies when the link stands in place of a project folder. fs::remove above
    // took away the first link but not its target, so this second link is the one refused.
    fs::create_directory_symlink(home.path() / "elsewhere", root / "ns1__L");
    EXPECT_EQ(report("ns1"), (Json{{"ok", false}, {"error", "CACHE_LINK_DENIED"}}));
}

TEST_F(Usage, Refusals) {
    // Namespace missing, of the wrong type, empty, a parent path, and a request that is no object
    // at all: one error text covers the five.
    for (Json request : {Json::object(), Json{{"namespaceId", 5}}, Json{{"namespaceId", ""}},
                         Json{{"namespaceId", ".."}}, Json("ns1")})
        EXPECT_EQ(report(request), (Json{{"ok", false}, {"error", "缓存路径非法"}})) << request.dump();
    test::Migrating migrating;
    // The namespace is valid, so this refusal comes from the running migration alone.
    EXPECT_EQ(report("ns1"), (Json{{"ok", false}, {"error", "CACHE_MIGRATING"}}));
}

// ---- opening the folder and the root path

class OpenFolder : public test::CacheAppFixture {
protected:
    // Empty project and run ask for the root itself; label is the window the call claims to come
    // from.
    Json open(const std::string& project, const std::string& run, const std::string& label = "main") {
        return json("cache_open_folder", {{"project", project}, {"runId", run}}, label);
    }
};

TEST_F(OpenFolder, TheRootIsCreatedOnAFreshInstallationAndOpened) {
    EXPECT_EQ(open("", "", "viewer"), (Json{{"ok", false}, {"error", "只能从软件主窗口打开缓存"}}));
    // The window is checked before the root is created, so a refused call leaves no folder behind.
    EXPECT_FALSE(fs::exists(root));
    Json j = open("", "");
    EXPECT_EQ(j, (Json{{"ok", true}, {"path", fs::canonical(root).string()}}));
    EXPECT_EQ(desktop->folders, (std::vector<std::string>{fs::canonical(root).string()}));
}

TEST_F(OpenFolder, ARunFolderOpensOnlyWhileItExistsInsideTheRoot) {
    // Creating the root is reserved for opening the root itself; asking for a run under a missing
    // root fails and creates nothing.
    Json missing_root = open("ns1__A", "r1");
    EXPECT_EQ(missing_root["ok"], false);
    EXPECT_EQ(missing_root["error"], platform::errno_text(ENOENT)) << "the root is canonicalised first";

    fs::create_directories(root / "ns1__A" / "r1");
    // A project without a run is not a shorthand for the project folder; both must be empty or
    // both given.
    EXPECT_EQ(open("ns1__A", ""), (Json{{"ok", false}, {"error", "缓存路径非法"}}));
    EXPECT_EQ(open("ns1__A", "r2"),
              (Json{{"ok", false}, {"error", "这次的缓存文件夹已经不在了（可能删掉了、清理过，或者换过缓存位置）"}}));
    put_file(root / "ns1__A" / "file-run", "x");
    EXPECT_EQ(open("ns1__A", "file-run"), (Json{{"ok", false}, {"error", "缓存目录无效"}}));

    Json j = open("ns1__A", "r1");
    EXPECT_EQ(j, (Json{{"ok", true}, {"path", fs::canonical(root / "ns1__A" / "r1").string()}}));
    // The refused calls above never reached the desktop; one folder was opened, by the one
    // success.
    EXPECT_EQ(desktop->folders.size(), 1u);

    // The folder is still valid, so ok false here reports the desktop's own refusal.
    desktop->accept = false;
    EXPECT_EQ(open("ns1__A", "r1")["ok"], false);
}

TEST_F(OpenFolder, TheRootPathIsABareString) {
    auto o = call("cache_root_path", Json::object());
    EXPECT_EQ(parse_json(o.body), Json(root.string()));
}

// ---- reading in parallel

// Many runs of many sizes, some broken, some checkpoints, a tombstone here and there: the
// listing and the usage report read them on every core and must answer exactly what one
// thread reading them one by one answers.
class ParallelReads : public test::CacheAppFixture {
protected:
    Json report_of(const char* ns) { return json("cache_usage_report", {{"request", Json{{"namespaceId", ns}}}}); }
    // Returns void because ASSERT_TRUE inside it needs that. The number n is unique over all
    // projects and decides everything about a run, so two calls with the same arguments write the
    // same tree.
    void make_runs(int projects, int runs) {
        for (int p = 0; p < projects; ++p) {
            const std::string project = "nsP__project" + std::to_string(p);
            for (int r = 0; r < runs; ++r) {
                const int n = p * runs + r;
                // Every seventh run has no date in its name. The others spread over nine days: n =
                // 10 gives "20260102-run10".
                const std::string run = (n % 7 == 0 ? "x" : "2026010" + std::to_string(1 + n % 9)) + "-run" + std::to_string(n);
                const fs::path dir = root / project / run;
                // The order of the branches matters where the numbers meet: n = 221 is 13 * 17 and
                // becomes a broken run, not a checkpoint.
                if (n % 13 == 0) {
                    put_file(dir / "meta.json", "{broken");
                } else if (n % 17 == 0) {
                    put_file(dir / "checkpoint.json", R"({"kind":"checkpoint"})");
                } else {
                    // createdAt moves on by one hour per run from the start of 2026, so n = 7,
                    // which has no date in its name, falls on 1 January at 07:00 UTC. The padding
                    // varies the file sizes and so the time each read takes.
                    put_file(dir / "meta.json", R"({"n":)" + std::to_string(n) + R"(,"createdAt":)" +
                                                    std::to_string(1767225600000LL + n * 3600000LL) + R"(,"pad":")" +
                                                    std::string(static_cast<std::size_t>(n % 300), 'p') + "\"}");
                }
                put_file(dir / "output_1.png", std::string(static_cast<std::size_t>(n % 97), 'x'));
                if (n % 29 == 0) { ASSERT_TRUE(cache::write_tombstones(project, run, "rec").has_value()); }
            }
        }
    }
};

TEST_F(ParallelReads, TwoThousandRunsListInTheSameOrderAsReadOneByOne) {
    make_runs(20, 100);
    Json parallel = cache::list_cache_runs(root);
    Json serial;
    {
        // The limit to one thread holds while this object lives, so the braces confine it to the
        // second listing.
        tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
        serial = cache::list_cache_runs(root);
    }
    // Keeps the comparison from passing on two nearly empty lists. Of 2000 runs, 154 are broken,
    // 108 have only a checkpoint.json and 69 are tombstoned; without all of those at least 1669
    // remain.
    ASSERT_GT(parallel["runs"].size(), 1500u);
    // Array equality includes the order. EXPECT_TRUE keeps a mismatch from printing two listings
    // of this size.
    EXPECT_TRUE(parallel == serial) << "the listing depends on which thread read which run";
}

TEST_F(ParallelReads, UsageReportIsTheSameAsSummedOneByOne) {
    make_runs(8, 60);
    Json parallel = report_of("nsP");
    Json serial;
    {
        tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
        serial = report_of("nsP");
    }
    // 480 runs are written and 17 of them tombstoned, so 463 are left to count; broken metadata
    // does not take a run out of the usage report.
    EXPECT_EQ(parallel["total"]["runs"].get<std::uint64_t>() > 400, true) << parallel.dump();
    EXPECT_EQ(parallel, serial);
}

}  // namespace
}  // namespace k4
