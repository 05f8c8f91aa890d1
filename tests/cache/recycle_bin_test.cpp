/*
 * Exercises the recycle bin of the cache through its commands and direct cache calls, checking
 * both the replies and what lies on disk. A fixture writes a run of three results; a deletion
 * moves files into an entry directory named by the recovery id, whose manifest carries a status
 * from "deleted" to "restored" or "purged". The first tests follow that path and its refusals. The
 * later ones fork a child, kill it around a disk-changing operation, repeat the start-up repair in
 * the parent and demand that the files are in exactly one place. Since process memory outlives
 * such a simulated restart, it has to be forgotten before the repair.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <fmt/format.h>
#include <fstream>
#include <map>
#include <sys/wait.h>
#include <unistd.h>

#include "cache/fault_fs.h"
#include "cache/recycle_bin.h"
#include "cache/tombstones.h"
#include "cache_app_support.h"

namespace k4 {
namespace {

namespace fs = std::filesystem;
using test::put_file;
using test::slurp;

// A killed process loses nothing the kernel already has, so the kill tests need no real
// flushes: where a memory file system is at hand their homes live there, which keeps the
// hundreds of forked runs fast on a busy disk.
const auto* const kMemoryTmp = ::testing::AddGlobalTestEnvironment(new test::MemoryTmpEnvironment);

// The project name holds non-ASCII characters, so paths, record keys and replies in these tests
// carry UTF-8 text.
const std::string kNs = "ns1";
const std::string kProject = "ns1__海报";
const std::string kRun = "20260105-101500-t1";

using Files = std::map<std::string, std::string>;

// Every file below `dir`, by relative path.
Files snapshot(const fs::path& dir) {
    // A missing folder gives an empty map, so a comparison with an earlier snapshot fails cleanly.
    // Empty folders leave no trace in the map either, which is why tests check `fs::exists`
    // separately where the folder itself matters.
    Files out;
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return out;
    for (auto& e : fs::recursive_directory_iterator(dir, ec))
        if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = slurp(e.path());
    return out;
}

// Seeds count from 1 while request indexes count from 0: index 1 means the shot with seed 2, whose
// files are output_2.png and thumb_2.jpg. The seed shows that a shot's other fields survive a
// deletion.
Json three_shots_meta() {
    Json shots = Json::array();
    for (int i = 1; i <= 3; ++i) shots.push_back(Json{{"done", true}, {"hasImage", true}, {"seed", i}});
    return Json{{"namespaceId", kNs}, {"prompt", "猫"}, {"shots", shots}};
}

Json run_request(const std::string& run = kRun) {
    return Json{{"namespaceId", kNs}, {"project", kProject}, {"runId", run}};
}
// The index is taken as Json rather than int so that the refusal cases can send fractions, text
// and null through the same helper.
Json output_request(Json index, const std::string& run = kRun) {
    Json r = run_request(run);
    r["outputIndex"] = std::move(index);
    return r;
}
Json bin_request(const std::string& id) { return Json{{"namespaceId", kNs}, {"recoveryId", id}}; }

// An entry is a folder in the bin holding manifest.json (the record), before.json (the earlier
// metadata) and data/ (the moved files). Helpers read these straight from disk, so a test doesn't
// depend on the reply of the command it checks.
class RecycleBin : public test::CacheAppFixture {
protected:
    fs::path run_dir(const std::string& run = kRun) const { return root / kProject / run; }
    fs::path entry(const std::string& id) const { return root / ".lumivander-trash" / id; }

    // A finished run of three results, written the way the page writes it.
    void make_run(const std::string& run = kRun, Json meta = three_shots_meta()) {
        put_file(run_dir(run) / "meta.json", dump_json_pretty(meta));
        // Sizes and contents differ per result: output_2.png is twenty times the character '2'. A
        // swapped or truncated file therefore shows up in a snapshot, and the byte counts in the
        // purge test can be added up by hand.
        for (int i = 1; i <= 3; ++i) {
            put_file(run_dir(run) / ("output_" + std::to_string(i) + ".png"), std::string(10 * i, char('0' + i)));
            put_file(run_dir(run) / ("thumb_" + std::to_string(i) + ".jpg"), "thumb" + std::to_string(i));
        }
        put_file(run_dir(run) / "input.png", "input");
    }
    Json record(const std::string& id) { return parse_json(slurp(entry(id) / "manifest.json")); }
    Json listed() { return json("cache_list_deleted", {{"namespaceId", kNs}}); }
    Json meta(const std::string& run = kRun) { return parse_json(slurp(run_dir(run) / "meta.json")); }
    // These commands expect their arguments one level down, under "request", unlike
    // cache_list_deleted, which takes the namespace at the top.
    Json req(const char* command, Json request) { return json(command, {{"request", std::move(request)}}); }
};

// ---- whole runs

TEST_F(RecycleBin, ADeletedRunLeavesEveryViewAndComesBackByteForByte) {
    make_run();
    // Has to be taken before the deletion, because the folder is gone afterwards; it is the
    // reference for both the bin's copy and the restored run.
    const Files before = snapshot(run_dir());
    Json d = req("cache_delete_run", run_request());
    ASSERT_EQ(d["ok"], true) << d.dump();
    const std::string id = d["recoveryId"];
    // Deleting only moves the data, so no space is gained yet; a purge is what reports freed
    // bytes.
    EXPECT_EQ(d["freedBytes"], 0);
    // The deletion marks are in the metadata of the reply but not in the moved meta.json. The
    // restored folder can so be equal to the old one without any marks to strip.
    EXPECT_EQ(d["meta"]["deleted"], true);
    EXPECT_EQ(d["meta"]["deletionId"], id);
    EXPECT_EQ(snapshot(entry(id) / "data"), before) << "the run folder itself moved, meta.json unchanged";
    EXPECT_EQ(parse_json(slurp(entry(id) / "before.json")), three_shots_meta());

    EXPECT_TRUE(json("cache_list", Json::object())["runs"].empty());
    EXPECT_EQ(read(kProject, kRun, "output_1.png"), "");
    EXPECT_EQ(begin(kProject, kRun)["error"], "CACHE_RUN_DELETED");
    EXPECT_FALSE(fs::exists(run_dir())) << "a refused begin must not bring the folder back";
    // A second deletion finds the run already gone and is refused, so the listing below still has
    // one item.
    EXPECT_EQ(req("cache_delete_run", run_request())["ok"], false);

    Json items = listed()["items"];
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0]["status"], "deleted");
    EXPECT_EQ(items[0]["kind"], "run");
    EXPECT_EQ(items[0]["id"], id);
    EXPECT_EQ(items[0]["recoveryId"], id);
    EXPECT_TRUE(std::string(items[0]["createdAt"]).ends_with("+00:00"));

    Json r = req("cache_restore_deleted", bin_request(id));
    // Compares the whole object, so an added or dropped reply field fails here too.
    EXPECT_EQ(r, (Json{{"ok", true}, {"project", kProject}, {"runId", kRun}}));
    EXPECT_EQ(snapshot(run_dir()), before);
    // The record outlives the restore with a new status, and that status is what takes it out of
    // the listing.
    EXPECT_EQ(record(id)["status"], "restored");
    EXPECT_TRUE(listed()["items"].empty());
    EXPECT_EQ(json("cache_list", Json::object())["runs"].size(), 1u);
    EXPECT_EQ(begin(kProject, kRun)["ok"], true);
    // The record still exists with status "restored", yet the answer is the namespace sentence and
    // not one about the status.
    EXPECT_EQ(req("cache_restore_deleted", bin_request(id))["error"], "缓存账号空间不匹配") << "restored twice";
}

TEST_F(RecycleBin, APurgeFreesTheDataAndKeepsTheRecordAndTheTombstone) {
    make_run();
    const std::string id = req("cache_delete_run", run_request())["recoveryId"];
    // Outputs 10 + 20 + 30, three thumbnails of 6 bytes and an input of 5 make 83, plus meta.json
    // as written. It is read here because the purge removes it; before.json lies outside data/ and
    // does not count.
    const std::uint64_t size = 10 + 20 + 30 + 6 * 3 + 5 + slurp(entry(id) / "data" / "meta.json").size();
    // A foreign namespace is tried first, while there is still data to lose, and the next check
    // proves that nothing was removed.
    EXPECT_EQ(req("cache_purge_deleted", {{"namespaceId", "ns2"}, {"recoveryId", id}})["error"], "缓存账号空间不匹配");
    EXPECT_TRUE(fs::exists(entry(id) / "data"));
    Json p = req("cache_purge_deleted", bin_request(id));
    EXPECT_EQ(p, (Json{{"ok", true}, {"freedBytes", size}}));
    EXPECT_FALSE(fs::exists(entry(id) / "data"));
    EXPECT_EQ(record(id)["status"], "purged");
    EXPECT_TRUE(fs::exists(entry(id) / "before.json"));
    // Within the running program the tombstone stays after a purge, so the run remains hidden.
    // Pruning at the next start may drop it, as the purge test with kills shows.
    EXPECT_TRUE(cache::is_run_tombstoned(kProject, kRun));
    EXPECT_TRUE(listed()["items"].empty());
}

TEST_F(RecycleBin, ARunRestoreRefusesAFolderMadeAgainMeanwhile) {
    make_run();
    const std::string id = req("cache_delete_run", run_request())["recoveryId"];
    // An empty folder is already enough for a conflict. The restore must neither merge into it nor
    // replace it, and the record stays "deleted" so that it can be tried again.
    fs::create_directories(run_dir());
    EXPECT_EQ(req("cache_restore_deleted", bin_request(id))["error"], "恢复目标已经存在");
    EXPECT_EQ(record(id)["status"], "deleted");
    EXPECT_TRUE(fs::is_empty(run_dir()));
}

TEST_F(RecycleBin, ARunWithoutReadableMetadataIsRefusedAndNothingEntersTheBin) {
    // Broken syntax, and a number past a double's range, which the JSON library reports as
    // another kind of error than syntax (it once ended the program instead of a refusal).
    for (const char* text : {"{not json", R"({"namespaceId": "ns1", "completedAt": 176e000060000})"}) {
        // Both texts go into the same run in turn. The listing is asked as well, to show that a
        // bad meta.json does not spoil other commands.
        put_file(run_dir() / "meta.json", text);
        EXPECT_EQ(req("cache_delete_run", run_request())["ok"], false) << text;
        EXPECT_EQ(listed()["ok"], true) << text;
    }
    put_file(run_dir("other") / "meta.json", dump_json(Json{{"namespaceId", "ns2"}}));
    EXPECT_EQ(req("cache_delete_run", run_request("other"))["error"], "缓存账号空间不匹配");
    // The bin folder itself must not appear, so the checks have to come before the first write of
    // a deletion.
    EXPECT_FALSE(fs::exists(root / ".lumivander-trash"));
}

// ---- results

TEST_F(RecycleBin, AResultMovesWithItsThumbnailAndTheShotIsMarked) {
    make_run();
    Json m = three_shots_meta();
    // A value of the wrong type must not stop the deletion; further down it has been replaced by a
    // proper array holding the deleted index.
    m["deletedOutputs"] = "not an array";
    put_file(run_dir() / "meta.json", dump_json_pretty(m));
    Json d = req("cache_delete_output", output_request(1));
    ASSERT_EQ(d["ok"], true) << d.dump();
    const std::string id = d["recoveryId"];
    Json rec = record(id);
    // Index 1 became file number 2. The image comes before its thumbnail, the order the
    // half-finished deletion in the last test relies on.
    EXPECT_EQ(rec["files"], (Json{"output_2.png", "thumb_2.jpg"}));
    EXPECT_EQ(rec["outputIndex"], 1);
    EXPECT_EQ(rec["kind"], "output");
    EXPECT_FALSE(fs::exists(run_dir() / "output_2.png"));
    EXPECT_EQ(slurp(entry(id) / "data" / "output_2.png"), std::string(20, '2'));
    Json now = meta();
    EXPECT_EQ(now, d["meta"]);
    // `done` and `hasImage` are set to false rather than removed, and the seed is untouched. The
    // deletionId ties the shot to its bin entry.
    EXPECT_EQ(now["shots"][1], (Json{{"deleted", true}, {"deletionId", id}, {"done", false}, {"hasImage", false}, {"seed", 2}}));
    // Braces around one value build a one-element array, so this compares with [1].
    EXPECT_EQ(now["deletedOutputs"], (Json{1}));
    EXPECT_EQ(req("cache_delete_output", output_request(1))["error"], "结果已经删除");
    // The page's next save cannot bring the deleted result back.
    EXPECT_EQ(write_meta(kProject, kRun, three_shots_meta())["ok"], true);
    // The save above carried a shot without marks and was still accepted; the marks on disk won
    // over the saved values.
    EXPECT_EQ(meta()["shots"][1]["deletionId"], id);
}

// Metadata remembered before the first deletion cannot know about the second. Writing it back
// whole would lose the second's marks, so a restore has to touch just its own shot and its own
// index.
TEST_F(RecycleBin, RestoringTheFirstOfTwoDeletionsLeavesTheSecondRestorable) {
    make_run();
    const std::string first = req("cache_delete_output", output_request(0))["recoveryId"];
    const std::string second = req("cache_delete_output", output_request(2))["recoveryId"];
    EXPECT_EQ(meta()["deletedOutputs"], (Json{0, 2}));
    ASSERT_EQ(req("cache_restore_deleted", bin_request(first))["ok"], true);
    Json now = meta();
    EXPECT_EQ(now["shots"][0], three_shots_meta()["shots"][0]);
    EXPECT_EQ(now["shots"][2]["deletionId"], second) << "the later deletion is kept";
    EXPECT_EQ(now["deletedOutputs"], (Json{2}));
    EXPECT_EQ(slurp(run_dir() / "output_1.png"), std::string(10, '1'));
    ASSERT_EQ(req("cache_restore_deleted", bin_request(second))["ok"], true);
    EXPECT_EQ(meta()["shots"], three_shots_meta()["shots"]);
    // The key stays as an empty array once the last deletion is undone, so metadata after a
    // restore is not identical to the original even though the shots are.
    EXPECT_EQ(meta()["deletedOutputs"], Json::array());
}

TEST_F(RecycleBin, WithoutABeforeValueTheShotLosesItsMarksAndShowsItsImageAgain) {
    make_run();
    const std::string id = req("cache_delete_output", output_request(0))["recoveryId"];
    // Takes away the remembered shot, so the restore has to rebuild it: both deletion marks go,
    // and `done` and `hasImage` turn true because the image is back.
    fs::remove(entry(id) / "before.json");
    ASSERT_EQ(req("cache_restore_deleted", bin_request(id))["ok"], true);
    EXPECT_EQ(meta()["shots"][0], (Json{{"done", true}, {"hasImage", true}, {"seed", 1}}));
}

TEST_F(RecycleBin, ARestoreConflictChangesNothingAndStaysListed) {
    make_run();
    const std::string id = req("cache_delete_output", output_request(1))["recoveryId"];
    // Just the thumbnail is in the way, yet the image must stay in the bin too. A check made file
    // by file while moving would leave the result split over two places.
    put_file(run_dir() / "thumb_2.jpg", "new thumbnail");
    EXPECT_EQ(req("cache_restore_deleted", bin_request(id))["error"], "CACHE_RESTORE_CONFLICT");
    EXPECT_FALSE(fs::exists(run_dir() / "output_2.png"));
    EXPECT_EQ(slurp(entry(id) / "data" / "output_2.png"), std::string(20, '2'));
    EXPECT_EQ(listed()["items"].size(), 1u);
    // With the obstacle gone the same entry restores, so the refused attempt left it usable.
    fs::remove(run_dir() / "thumb_2.jpg");
    EXPECT_EQ(req("cache_restore_deleted", bin_request(id))["ok"], true);
}

TEST_F(RecycleBin, AResultOfARunDeletedAfterwardsComesBackOnceTheRunIsBack) {
    make_run();
    // The result is deleted before its run, so the run goes into the bin with that shot already
    // marked, and the result's entry has no folder to return to until the run is restored.
    const std::string out = req("cache_delete_output", output_request(0))["recoveryId"];
    const std::string run = req("cache_delete_run", run_request())["recoveryId"];
    EXPECT_EQ(req("cache_restore_deleted", bin_request(out))["ok"], false);
    EXPECT_EQ(record(out)["status"], "deleted");
    ASSERT_EQ(req("cache_restore_deleted", bin_request(run))["ok"], true);
    EXPECT_EQ(req("cache_restore_deleted", bin_request(out))["ok"], true);
    EXPECT_EQ(slurp(run_dir() / "output_1.png"), std::string(10, '1'));
}

// One refused result deletion: the run's metadata, the index sent and the exact sentence expected.
struct OutputRefusal {
    const char* name;
    Json meta;
    Json index;
    std::vector<std::string> drop;  // files removed from the run first
    const char* error;
};
class OutputRefusals : public RecycleBin, public ::testing::WithParamInterface<OutputRefusal> {};

TEST_P(OutputRefusals, AnswerTheirSentenceAndLeaveTheRunAsItWas) {
    const auto& c = GetParam();
    make_run(kRun, c.meta);
    for (const auto& f : c.drop) fs::remove(run_dir() / f);
    // Taken after the files are dropped, so it describes the state the refused command saw.
    const Files before = snapshot(run_dir());
    Json r = req("cache_delete_output", output_request(c.index));
    // The whole reply must equal the error reply, so no recovery id or metadata may slip into a
    // refusal.
    EXPECT_EQ(r, error_reply(c.error));
    EXPECT_EQ(snapshot(run_dir()), before);
    EXPECT_FALSE(fs::exists(root / ".lumivander-trash"));
}

// Replaces the first shot alone; the other two stay valid, so a refusal can only come from index
// 0.
Json meta_with_shot(Json shot) {
    Json m = three_shots_meta();
    m["shots"][0] = std::move(shot);
    return m;
}

// The type of the index decides before its value: 2.0 would be a valid position but is refused as
// a fraction. "missing" sends the key with a null value. With three shots, 3 is the first index
// past the end.
INSTANTIATE_TEST_SUITE_P(
    Cases, OutputRefusals,
    ::testing::Values(OutputRefusal{"fraction", three_shots_meta(), 2.0, {}, "结果序号非法"},
                      OutputRefusal{"negative", three_shots_meta(), -1, {}, "结果序号非法"},
                      OutputRefusal{"text", three_shots_meta(), "2", {}, "结果序号非法"},
                      OutputRefusal{"missing", three_shots_meta(), nullptr, {}, "结果序号非法"},
                      OutputRefusal{"past_the_end", three_shots_meta(), 3, {}, "结果不存在"},
                      OutputRefusal{"no_shots", Json{{"namespaceId", kNs}}, 0, {}, "结果不存在"},
                      OutputRefusal{"shot_is_a_number", meta_with_shot(7), 0, {}, "结果不存在"},
                      OutputRefusal{"shot_is_text", meta_with_shot("x"), 0, {}, "结果不存在"},
                      OutputRefusal{"already_deleted", meta_with_shot({{"deleted", true}}), 0, {}, "结果已经删除"},
                      OutputRefusal{"no_files", three_shots_meta(), 0, {"output_1.png", "thumb_1.jpg"},
                                    "结果文件不存在"}),
    [](const auto& info) { return std::string(info.param.name); });

// Null is accepted where a number or text in the same place is refused. The shot becomes an object
// with deleted, deletionId, done and hasImage, hence the size of 4.
TEST_F(RecycleBin, ANullShotTakesTheFourMarksAndAThumbnailAloneIsEnough) {
    make_run(kRun, meta_with_shot(nullptr));
    fs::remove(run_dir() / "output_1.png");
    Json d = req("cache_delete_output", output_request(0));
    ASSERT_EQ(d["ok"], true) << d.dump();
    EXPECT_EQ(record(d["recoveryId"])["files"], (Json{"thumb_1.jpg"}));
    EXPECT_EQ(meta()["shots"][0].size(), 4u);
}

// ---- the bin's own refusals and order

TEST_F(RecycleBin, RestoreAndPurgeRefuseUnknownBadAndForeignRecords) {
    make_run();
    const std::string id = req("cache_delete_output", output_request(0))["recoveryId"];
    struct Case {
        const char* command;
        Json request;
        const char* error;
    };
    // "1-2-3" is well formed but unknown, while ids with a backslash or two dots are rejected as
    // paths. Lacking a field, the two commands differ: restore reports incomplete parameters,
    // purge an illegal path.
    const Case cases[] = {
        {"cache_restore_deleted", bin_request("1-2-3"), "回收记录不存在"},
        {"cache_purge_deleted", bin_request("1-2-3"), "回收记录不存在"},
        {"cache_restore_deleted", bin_request("..\\x"), "缓存路径非法"},
        {"cache_purge_deleted", bin_request("a..b"), "缓存路径非法"},
        {"cache_restore_deleted", {{"namespaceId", kNs}}, "恢复参数不完整"},
        {"cache_restore_deleted", {{"namespaceId", ""}, {"recoveryId", id}}, "恢复参数不完整"},
        {"cache_purge_deleted", {{"recoveryId", id}}, "缓存路径非法"},
        {"cache_restore_deleted", {{"namespaceId", "ns2"}, {"recoveryId", id}}, "缓存账号空间不匹配"},
    };
    for (const auto& c : cases) EXPECT_EQ(req(c.command, c.request), error_reply(c.error)) << c.request.dump();
    // An entry whose manifest cannot be parsed gets its own sentence, distinct from an id that has
    // no entry.
    put_file(entry("9-9-9") / "manifest.json", "{broken");
    EXPECT_EQ(req("cache_restore_deleted", bin_request("9-9-9"))["error"], "回收记录损坏");
    {
        // The migration state lasts for this block. The listing still carries an empty `items`
        // array in its refusal, so a caller can loop over it without a special case.
        test::Migrating migrating;
        EXPECT_EQ(req("cache_restore_deleted", bin_request(id))["error"], "CACHE_MIGRATING");
        EXPECT_EQ(listed(), (Json{{"ok", false}, {"items", Json::array()}, {"error", "CACHE_MIGRATING"}}));
    }
    // After this series of refusals the real entry is still restorable.
    EXPECT_EQ(record(id)["status"], "deleted");
}

TEST_F(RecycleBin, ListingIsNewestFirstForOneNamespaceAndSkipsWhatIsNotDeleted) {
    EXPECT_EQ(listed(), (Json{{"ok", true}, {"items", Json::array()}})) << "before the first deletion";
    // Writes a bare manifest without data/, which is enough for the listing, since that works from
    // the records.
    auto put_record = [&](const std::string& id, Json created, const char* status, const std::string& ns = kNs) {
        put_file(entry(id) / "manifest.json",
                 dump_json(Json{{"id", id}, {"recoveryId", id}, {"namespaceId", ns}, {"project", kProject},
                                {"runId", kRun}, {"kind", "output"}, {"createdAt", created}, {"status", status}}));
    };
    put_record("1-1-1", "2026-10-01T08:00:00+00:00", "deleted");
    // A creation time that is not text does not drop the entry; it sorts after the dated ones.
    put_record("1-1-2", 5, "deleted");
    put_record("1-1-3", "2026-10-02T08:00:00.5+00:00", "deleted");
    // This and the next two dated records are later than the expected ones, so they would head the
    // list if the status or namespace filter failed.
    put_record("1-1-4", "2026-12-01T08:00:00+00:00", "restored");
    put_record("1-1-5", "2026-12-01T08:00:00+00:00", "deleted", "ns2");
    put_record("1-1-6", "2026-12-01T08:00:00+00:00", "aborted");
    put_file(root / ".lumivander-trash" / "stray.txt", "x");
    put_file(entry("1-1-7") / "manifest.json", "not json");
    std::vector<std::string> ids;
    // Kept in a variable because looping over `listed()["items"]` directly would use a reference
    // into a temporary that is already destroyed.
    const Json l = listed();
    for (const auto& i : l["items"]) ids.push_back(i["id"]);
    EXPECT_EQ(ids, (std::vector<std::string>{"1-1-3", "1-1-1", "1-1-2"}));
}

// ---- interpolation frames

TEST_F(RecycleBin, NineHundredFiftyTweenFilesGoInThreeBatches) {
    make_run();
    // Odd numbers become .png and even ones .json, so both endings are moved. At two bytes each,
    // 950 files make the 1900 bytes checked below.
    for (int i = 0; i < 950; ++i) put_file(run_dir() / ("tween_" + std::to_string(i) + (i % 2 ? ".png" : ".json")), "ab");
    std::vector<std::uint64_t> remaining;
    std::uint64_t bytes = 0;
    std::vector<std::string> ids;
    for (int call = 0; call < 3; ++call) {
        Json r = req("cache_purge_tween_files", run_request());
        ASSERT_EQ(r["ok"], true) << r.dump();
        remaining.push_back(r["remaining"]);
        bytes += r["bytes"].get<std::uint64_t>();
        ids.push_back(r["recoveryId"]);
    }
    // The default batch is 400: 950 - 400 = 550, then 150, and the third call takes the rest.
    EXPECT_EQ(remaining, (std::vector<std::uint64_t>{550, 150, 0}));
    EXPECT_EQ(bytes, 1900u);
    EXPECT_EQ(snapshot(run_dir()).size(), 8u) << "outputs, thumbnails, input and meta.json stay";
    // With nothing left the call still succeeds but makes no entry: the id is null and the listing
    // stays at three.
    Json again = req("cache_purge_tween_files", run_request());
    EXPECT_EQ(again, (Json{{"ok", true}, {"removed", 0}, {"bytes", 0}, {"remaining", 0}, {"recoveryId", nullptr}}));
    EXPECT_EQ(listed()["items"].size(), 3u);
    EXPECT_EQ(record(ids[2])["kind"], "tween");
    EXPECT_EQ(record(ids[2])["files"].size(), 150u);
    // A tween entry is listed like the others but cannot be restored. It can be purged, and the
    // first batch frees 400 files of 2 bytes, 800 in total.
    EXPECT_EQ(req("cache_restore_deleted", bin_request(ids[0]))["error"], "恢复记录已失效");
    EXPECT_EQ(req("cache_purge_deleted", bin_request(ids[0]))["freedBytes"], 800);
}

// A batch value as sent and the number of files it should move; null means that the key is left
// out of the request.
struct Batch {
    const char* name;
    Json batch;
    std::uint64_t moved;
};
class TweenBatches : public RecycleBin, public ::testing::WithParamInterface<Batch> {};

TEST_P(TweenBatches, AreClampedOrFallBackTo400) {
    make_run();
    // 2100 files are more than the largest batch of 2000, so a batch that was not capped would
    // show in both counts.
    for (int i = 0; i < 2100; ++i) put_file(run_dir() / ("tween_" + std::to_string(i) + ".png"), "");
    Json request = run_request();
    if (!GetParam().batch.is_null()) request["batch"] = GetParam().batch;
    Json r = req("cache_purge_tween_files", request);
    EXPECT_EQ(r["removed"], GetParam().moved) << r.dump();
    EXPECT_EQ(r["remaining"], 2100 - GetParam().moved);
}

// Whole numbers from zero up are clamped, 0 to 1 and 5000 to 2000. A negative number, a fraction,
// text or no value falls back to 400 instead, so -1 does not become 1.
INSTANTIATE_TEST_SUITE_P(Sizes, TweenBatches,
                         ::testing::Values(Batch{"zero", 0, 1}, Batch{"huge", 5000, 2000}, Batch{"negative", -1, 400},
                                           Batch{"fraction", 2.5, 400}, Batch{"text", "10", 400},
                                           Batch{"absent", nullptr, 400}, Batch{"seven", 7, 7}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RecycleBin, OnlyExactTweenNamesMoveAndAFolderNamedLikeOneStays) {
    make_run();
    // Near misses in letter case, ending and prefix, which must neither move nor be counted.
    for (const char* n : {"Tween_1.png", "tween_1.PNG", "tween_1.jpg", "xtween_1.png"}) put_file(run_dir() / n, "x");
    // The folder's name matches the pattern. While there is no file to move, the reply below still
    // says 0 remaining; it is counted once a call has moved something.
    fs::create_directories(run_dir() / "tween_dir.png");
    EXPECT_EQ(req("cache_purge_tween_files", run_request()),
              (Json{{"ok", true}, {"removed", 0}, {"bytes", 0}, {"remaining", 0}, {"recoveryId", nullptr}}));
    // Nothing between the underscore and the ending is still a match.
    put_file(run_dir() / "tween_.png", "xyz");
    Json r = req("cache_purge_tween_files", run_request());
    EXPECT_EQ(r["removed"], 1);
    EXPECT_EQ(r["bytes"], 3);
    EXPECT_EQ(r["remaining"], 1) << "the folder is counted, never moved";
    EXPECT_EQ(req("cache_purge_tween_files", run_request("nowhere"))["ok"], false);
    put_file(run_dir("foreign") / "meta.json", dump_json(Json{{"namespaceId", "ns2"}}));
    EXPECT_EQ(req("cache_purge_tween_files", run_request("foreign"))["error"], "缓存账号空间不匹配");
}

// ---- killed at every step

// Runs `op` in a child killed before, then after, each operation of the seam it makes on a clean
// run (and, for a journal record, half-way through writing it); the parent then starts afresh
// as the program would and checks.
template <class Setup, class Op, class Check>
void kill_at_every_step(Setup setup, Op op, Check check) {
    setup();
    auto counter = std::make_shared<FaultFs>();
    std::vector<FsOp> mutations;
    // Returning no error lets the operation go ahead, so this run completes normally while the
    // kinds of its disk changes are noted. `setup` ran before the hook was installed and is not
    // counted.
    counter->set_hook([&](const FsCall& c) -> std::optional<FsError> {
        if (test::changes_disk(c.op)) mutations.push_back(c.op);
        return std::nullopt;
    });
    {
        ScopedCacheFs scoped(counter);
        op();
    }
    const int steps = static_cast<int>(mutations.size());
    // Guards against a loop that tests nothing, for instance if `op` were refused at once and
    // changed no file.
    ASSERT_GT(steps, 4);
    ::testing::Test::RecordProperty("kill_steps", steps);
    auto real = make_real_cache_fs();
    enum class Kill { Before, After, HalfWritten };
    for (int step = 0; step < steps; ++step) {
        // Each step costs two forked runs, an append three: ten steps with two appends make 22.
        std::vector<Kill> kills = {Kill::Before, Kill::After};
        if (mutations[static_cast<std::size_t>(step)] == FsOp::Append) kills.push_back(Kill::HalfWritten);
        for (Kill kill : kills) {
            SCOPED_TRACE("step " + std::to_string(step) +
                         (kill == Kill::Before ? " before" : kill == Kill::After ? " after" : " half-written"));
            // Runs in the parent before the fork, so values that `setup` stores through captured
            // references, such as a recovery id, are known to both the child and the later check.
            setup();
            // The child gets a copy of the memory, so whatever `op` changes there dies with it.
            // What the parent sees of the operation is its effect on disk.
            pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                auto faults = std::make_shared<FaultFs>();
                int n = 0;
                faults->set_hook([&](const FsCall& c) -> std::optional<FsError> {
                    // The test order matters: `n` advances for disk-changing calls alone, so reads
                    // do not shift the count. For step 2, two changes pass and the third is hit.
                    if (!test::changes_disk(c.op) || n++ != step) return std::nullopt;
                    // Writes the first half of the bytes past the seam and then dies, leaving a
                    // torn record: of 101 bytes, 50 reach the file.
                    if (kill == Kill::HalfWritten) {
                        std::ofstream out(c.path, std::ios::binary | std::ios::app);
                        out.write(c.bytes.data(), static_cast<std::streamsize>(c.bytes.size() / 2));
                    } else if (kill == Kill::After) {
                        // The hook is called before the operation, so "after" means carrying it
                        // out here and then dying. It uses the real file system, which does not
                        // call the hook again. A new disk-changing operation needs a case here, or
                        // its "after" would merely repeat "before".
                        switch (c.op) {
                            case FsOp::WriteNew: put_file(c.path, c.bytes); break;
                            case FsOp::Rename: (void)real->rename(c.path, c.to); break;
                            case FsOp::RenameNoReplace: (void)real->rename_noreplace(c.path, c.to); break;
                            case FsOp::Remove: (void)real->remove(c.path); break;
                            case FsOp::RemoveTree: (void)real->remove_tree(c.path); break;
                            case FsOp::CreateDirs: (void)real->create_dirs(c.path); break;
                            case FsOp::CopyNew: (void)real->copy_new(c.path, c.to); break;
                            case FsOp::Append: (void)real->append(c.path.parent_path(), c.path.filename(), c.bytes); break;
                            default: break;
                        }
                    }
                    ::kill(::getpid(), SIGKILL);
                    // Not reached, since SIGKILL cannot be caught; the lambda still needs a return
                    // value.
                    return std::nullopt;
                });
                set_cache_fs(faults);
                // Should `op` finish, the child leaves through `_exit`, so it neither goes on with
                // the parent's tests nor flushes inherited output buffers a second time.
                op();
                ::_exit(0);
            }
            int status = 0;
            // The parent must wait here, or it would repair and check a disk the child is still
            // changing.
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            // What the next start does: nothing held in memory, the bin's repair, the tidy-up of
            // temporary files and the pruning of tombstones nothing needs any more.
            cache::forget_cache_root_memo();
            // The parent's memory still holds the tombstones from `setup`, which would hide what
            // the disk really says. The repair then runs before the pruning, because a tombstone's
            // need depends on the state of the bin's entries.
            cache::forget_tombstones_in_memory();
            cache::repair_recycle_bin();
            cache::tidy_cache_temps();
            (void)cache::prune_tombstones(cache::resolve_cache_root());
            check();
        }
    }
}

// Checks for the kill tests: whatever the step, the data must be live or in one entry that really
// restores, with tombstones and metadata agreeing.
class KilledRecycleBin : public RecycleBin {
protected:
    void fresh() {
        std::error_code ec;
        // The whole root goes, bin and tombstones included, because the previous round left
        // entries behind that would spoil the count of listed items.
        fs::remove_all(root, ec);
        cache::forget_cache_root_memo();
        make_run();
        // Taken before a test adds its own files, such as tween frames, and again in each round.
        original = snapshot(run_dir());
    }
    std::vector<Json> deleted_items() {
        Json l = cache::list_deleted(kNs);
        EXPECT_EQ(l["ok"], true);
        // Copies the items out, since the reply they belong to ends with this function.
        return std::vector<Json>(l["items"].begin(), l["items"].end());
    }
    // The run is live as it was, or in exactly one listed entry that restores it as it was.
    void expect_run_in_one_place() {
        // Which of the two outcomes applies depends on the kill point; both are accepted, a
        // mixture is not.
        auto items = deleted_items();
        if (items.empty()) {
            EXPECT_EQ(snapshot(run_dir()), original) << "live as before";
            // A leftover tombstone would hide a run whose folder is intact.
            EXPECT_FALSE(cache::is_run_tombstoned(kProject, kRun));
            return;
        }
        ASSERT_EQ(items.size(), 1u);
        EXPECT_FALSE(fs::exists(run_dir()));
        EXPECT_TRUE(cache::is_run_tombstoned(kProject, kRun));
        // A listed entry counts only if it can be restored, so the restore is carried out and its
        // result compared with the original.
        ASSERT_EQ(cache::restore_deleted(bin_request(items[0]["id"]))["ok"], true);
        EXPECT_EQ(snapshot(run_dir()), original);
        EXPECT_FALSE(cache::is_run_tombstoned(kProject, kRun));
    }
    // Result 2 is live as it was, or in exactly one listed entry that brings it back.
    void expect_output_in_one_place() {
        auto items = deleted_items();
        auto files_without_meta = [&] {
            Files f = snapshot(run_dir());
            // meta.json is left out because a restored result leaves an empty deletedOutputs array
            // behind, which changes its bytes. The shots in it are compared on their own below.
            f.erase("meta.json");
            return f;
        };
        Files expected = original;
        expected.erase("meta.json");
        if (!items.empty()) {
            ASSERT_EQ(items.size(), 1u);
            EXPECT_FALSE(fs::exists(run_dir() / "output_2.png"));
            // The mark has to name this very entry; a shot marked with another id could not be
            // matched to its files.
            EXPECT_EQ(meta()["shots"][1]["deletionId"], items[0]["id"]);
            ASSERT_EQ(cache::restore_deleted(bin_request(items[0]["id"]))["ok"], true);
        }
        EXPECT_EQ(files_without_meta(), expected);
        EXPECT_EQ(meta()["shots"], three_shots_meta()["shots"]);
        EXPECT_TRUE(deleted_items().empty());
    }
    Files original;
};

TEST_F(KilledRecycleBin, DeletingARunLeavesItInExactlyOnePlace) {
    kill_at_every_step([&] { fresh(); }, [&] { (void)cache::delete_run(run_request()); },
                       [&] { expect_run_in_one_place(); });
}

TEST_F(KilledRecycleBin, DeletingAResultLeavesItInExactlyOnePlace) {
    kill_at_every_step([&] { fresh(); }, [&] { (void)cache::delete_output(output_request(1)); },
                       [&] { expect_output_in_one_place(); });
}

TEST_F(KilledRecycleBin, RestoringARunLeavesItInExactlyOnePlace) {
    std::string id;
    kill_at_every_step(
        [&] {
            fresh();
            // The deletion belongs to the setup, so it is neither counted nor killed, and each
            // round stores a new id for the child and the check.
            id = cache::delete_run(run_request())["recoveryId"];
        },
        [&] { (void)cache::restore_deleted(bin_request(id)); }, [&] { expect_run_in_one_place(); });
}

TEST_F(KilledRecycleBin, RestoringAResultLeavesItInExactlyOnePlace) {
    std::string id;
    kill_at_every_step(
        [&] {
            fresh();
            id = cache::delete_output(output_request(1))["recoveryId"];
        },
        [&] { (void)cache::restore_deleted(bin_request(id)); }, [&] { expect_output_in_one_place(); });
}

TEST_F(KilledRecycleBin, PurgingLeavesTheEntryListedWholeOrPurged) {
    std::string id;
    kill_at_every_step(
        [&] {
            fresh();
            id = cache::delete_run(run_request())["recoveryId"];
        },
        [&] { (void)cache::purge_deleted(bin_request(id)); },
        [&] {
            Json rec = record(id);
            // Either outcome is fine, but a status of "deleted" promises complete data: a purge
            // that removed some files and died must not be listed as restorable.
            if (rec["status"] == "purged") {
                EXPECT_FALSE(fs::exists(entry(id) / "data"));
                EXPECT_TRUE(deleted_items().empty());
                // Gone for good, and no page of the new start knows it: nothing keeps its
                // tombstone.
                EXPECT_FALSE(cache::is_run_tombstoned(kProject, kRun));
            } else {
                EXPECT_EQ(rec["status"], "deleted");
                EXPECT_EQ(snapshot(entry(id) / "data"), original);
                EXPECT_TRUE(cache::is_run_tombstoned(kProject, kRun)) << "still in the bin, still hidden";
            }
        });
}

TEST_F(KilledRecycleBin, MovingTweenFilesLeavesEachInExactlyOnePlace) {
    const std::vector<std::string> names = {"tween_1.png", "tween_1.json", "tween_2.png"};
    kill_at_every_step(
        [&] {
            fresh();
            // The content of each file is its own name, so the check can tell whether the right
            // bytes arrived.
            for (const auto& n : names) put_file(run_dir() / n, n);
        },
        [&] { (void)cache::purge_tween_files(run_request()); },
        [&] {
            // Counts the places where each name is found: 0 would be a lost file, 2 one that is
            // both live and in the bin.
            std::map<std::string, int> seen;
            for (const auto& n : names)
                if (fs::exists(run_dir() / n)) seen[n]++;
            for (const auto& item : deleted_items()) {
                EXPECT_EQ(item["kind"], "tween");
                for (const auto& f : item["files"]) {
                    const std::string n = f;
                    EXPECT_EQ(slurp(entry(item["id"]) / "data" / n), n);
                    seen[n]++;
                }
            }
            for (const auto& n : names) EXPECT_EQ(seen[n], 1) << n;
        });
}

// The same with a tombstones file large enough that changes go to its journal: whichever step
// the kill hits, not one of the other tombstones is lost.
class KilledWithManyTombstones : public KilledRecycleBin {
protected:
    static constexpr int kOthers = 150;
    // A long recovery id, so that a few hundred tombstones make a large file.
    const std::string many = "rec-many-" + std::string(220, 'm');
    // Names of nearly 200 characters; with the project and the long id, one tombstone takes more
    // than 400 bytes, so 150 of them exceed 60,000.
    static std::string other(int i) { return fmt::format("gone-{}-{}", i, std::string(190, 'g')); }
    void fresh_with_many() {
        fresh();
        // Every other tombstone belongs to a run still in the bin, so the start keeps it.
        put_file(entry(many) / "manifest.json", dump_json(Json{{"id", many}, {"namespaceId", "other"},
                                                                     {"status", "deleted"}}));
        // The entry just written is in the namespace "other", so it does not appear in the listing
        // of this namespace and the checks still see just the run under test.
        Json j = Json::object();
        for (int i = 0; i < kOthers; ++i) j[kProject + "/" + other(i)] = many;
        const std::string object = dump_json(j);
        // If the object were below the threshold, the journal would not come into play and the
        // test would miss its subject.
        ASSERT_GT(object.size(), cache::kTombstonesJournalFrom);
        put_file(root / ".lumivander-tombstones.json", object);
        // The file was written behind the cache's back, so the tombstones held in memory have to
        // be dropped for the new ones to count.
        cache::forget_tombstones_in_memory();
    }
    // The journal filled until the next record folds it back into the object.
    void fresh_with_a_full_journal() {
        fresh_with_many();
        const fs::path journal = root / ".lumivander-tombstones.journal";
        // Adds tombstones under new numbers, starting at 150, until at most 120 bytes are left
        // below the threshold. At first the journal may not exist, and its size must not be asked
        // for then.
        for (int i = 0; !fs::exists(journal) || fs::file_size(journal) + 120 < cache::kTombstonesJournalFrom; ++i)
            ASSERT_TRUE(cache::write_tombstones(kProject, other(kOthers + i), many).has_value());
        // Read back rather than worked out, since the number of rounds depends on the length of a
        // journal record.
        others = static_cast<int>(cache::tombstone_count(root));
    }
    // The run's own tombstone may be there or not, depending on the kill point, so it is allowed
    // for in the total. The samples are the first, a middle and the last number, which with a full
    // journal lies among the later additions.
    void expect_others_kept() {
        const bool own = cache::is_run_tombstoned(kProject, kRun);
        EXPECT_EQ(cache::tombstone_count(root), static_cast<std::size_t>(others + (own ? 1 : 0)));
        for (int i : {0, 123, others - 1})
            EXPECT_TRUE(cache::is_run_tombstoned(kProject, other(i))) << i;
    }
    int others = kOthers;
};

TEST_F(KilledWithManyTombstones, DeletingARunLosesNoOtherTombstone) {
    kill_at_every_step([&] { fresh_with_many(); }, [&] { (void)cache::delete_run(run_request()); },
                       [&] {
                           // Comes first, because the next check may restore the run and thereby
                           // write the tombstones again.
                           expect_others_kept();
                           expect_run_in_one_place();
                       });
}

TEST_F(KilledWithManyTombstones, RestoringARunLosesNoOtherTombstone) {
    std::string id;
    kill_at_every_step(
        [&] {
            fresh_with_many();
            // The run's own tombstone is already recorded here, so the killed operation is the one
            // that takes it away among the many others.
            id = cache::delete_run(run_request())["recoveryId"];
        },
        [&] { (void)cache::restore_deleted(bin_request(id)); },
        [&] {
            expect_others_kept();
            expect_run_in_one_place();
        });
}

TEST_F(KilledWithManyTombstones, FoldingTheJournalBackLosesNoTombstone) {
    // The deletion's own tombstone is the record that no longer fits, so the kill points include
    // the steps of the folding.
    kill_at_every_step([&] { fresh_with_a_full_journal(); }, [&] { (void)cache::delete_run(run_request()); },
                       [&] {
                           expect_others_kept();
                           expect_run_in_one_place();
                       });
}

// A repair killed part-way is finished by the next one.
TEST_F(KilledRecycleBin, ARepairKilledPartWayIsFinishedByTheNextStart) {
    // The deletion stopped just after its first move: the result's image is in the bin, its
    // thumbnail is not, and meta.json does not know yet.
    auto stop_after_first_move = [&] {
        // The setup forks too: its child dies at one fixed operation, and the half-done deletion
        // it leaves is the starting state for the repair under test.
        fresh();
        pid_t pid = ::fork();
        if (pid == 0) {
            auto faults = std::make_shared<FaultFs>();
            auto real = make_real_cache_fs();
            faults->set_hook([&](const FsCall& c) -> std::optional<FsError> {
                // Other operations pass through, so the record is written as usual before the
                // first move without replacement is carried out and the child dies.
                if (c.op != FsOp::RenameNoReplace) return std::nullopt;
                (void)real->rename_noreplace(c.path, c.to);
                ::kill(::getpid(), SIGKILL);
                return std::nullopt;
            });
            set_cache_fs(faults);
            (void)cache::delete_output(output_request(1));
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        // The repair that follows in this process must look the root up afresh, as a new start
        // would.
        cache::forget_cache_root_memo();
    };
    // Here the operation under test is the repair itself. After each kill the usual start runs it
    // a second time, so a repair must cope with a state that an earlier one has partly mended.
    kill_at_every_step(stop_after_first_move, [&] { cache::repair_recycle_bin(); },
                       [&] { expect_output_in_one_place(); });
}

}  // namespace
}  // namespace k4
