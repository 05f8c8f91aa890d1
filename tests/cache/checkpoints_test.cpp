#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>

#include "cache/checkpoints.h"
#include "cache/tombstones.h"
#include "cache_app_support.h"

namespace k4 {
namespace {

namespace fs = std::filesystem;
using test::put_file;
using test::slurp;

const std::string kNs = "ns1";
const std::string kProject = "ns1__海报";
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";

Json checkpoint_record(const std::string& id, Json patch = Json::object()) {
    Json rec{{"version", 1},
             {"kind", "checkpoint"},
             {"namespaceId", kNs},
             {"createdAt", "2026-01-05T10:15:00.000Z"},
             {"projectId", nullptr},
             {"documentRef", "ps:7"},
             {"cacheRef", "cache:" + kProject + "/" + id + "/canvas.png"},
             {"width", 4},
             {"height", 4},
             {"sizeBytes", 999},
             {"durationMs", 5},
             {"docName", "海报.psd"},
             {"format", "png"},
             {"compression", 0}};
    rec.update(patch);
    return rec;
}

void age(const fs::path& p, std::chrono::minutes by) {
    fs::last_write_time(p, fs::file_time_type::clock::now() - by);
}

class Checkpoints : public test::CacheAppFixture {
protected:
    fs::path dir(const std::string& id) const { return root / kProject / id; }
    void make(const std::string& id, Json patch = Json::object(), bool canvas = true) {
        put_file(dir(id) / "checkpoint.json", checkpoint_record(id, std::move(patch)).dump(2));
        if (canvas) put_file(dir(id) / "canvas.png", kPng);
    }
    Json inventory(Json request = Json{{"namespaceId", kNs}}) {
        return json("cache_checkpoint_inventory", {{"request", std::move(request)}});
    }
    Json purge(const std::string& id) {
        return json("cache_purge_checkpoint",
                    {{"request", {{"namespaceId", kNs}, {"project", kProject}, {"runId", id}}}});
    }
    std::vector<std::string> skipped_errors(const Json& inv) {
        std::vector<std::string> out;
        for (const auto& s : inv["skipped"]) out.push_back(s["error"]);
        return out;
    }
};

TEST_F(Checkpoints, AMissingRootIsAnEmptyInventoryAndTheOwnerMustBeText) {
    EXPECT_EQ(inventory(), (Json{{"ok", true}, {"items", Json::array()}, {"totalBytes", 0}, {"skipped", Json::array()}}));
    EXPECT_EQ(inventory(Json::object())["error"], "CACHE_OWNER_MISMATCH");
    EXPECT_EQ(inventory({{"namespaceId", 5}})["error"], "CACHE_OWNER_MISMATCH");
    EXPECT_EQ(inventory({{"namespaceId", ""}})["error"], "缓存路径非法");
}

TEST_F(Checkpoints, ValidOnesAreListedWithTheirSizeOnDiskAndEveryProjectIsMeasured) {
    make("checkpoint-a");
    make("checkpoint-b", {{"namespaceId", nullptr}}, false);
    put_file(root / kProject / "20260105-run" / "output_1.png", std::string(100, 'x'));
    put_file(root / "ns1__其他" / "r" / "x.bin", std::string(50, 'y'));
    put_file(root / "ns2__海报" / "checkpoint-z" / "checkpoint.json", "{}");
    fs::create_directories(dir("checkpoint-writing"));  // no record yet: passed over silently
    Json inv = inventory();
    ASSERT_EQ(inv["ok"], true) << inv.dump();
    ASSERT_EQ(inv["items"].size(), 2u) << inv.dump();
    std::map<std::string, Json> by_id;
    for (const auto& i : inv["items"]) by_id[i["runId"]] = i;
    const auto record_size = [&](const char* id) { return fs::file_size(dir(id) / "checkpoint.json"); };
    EXPECT_EQ(by_id["checkpoint-a"]["sizeBytes"], record_size("checkpoint-a") + kPng.size());
    EXPECT_EQ(by_id["checkpoint-a"]["cacheRef"], "cache:" + kProject + "/checkpoint-a/canvas.png");
    EXPECT_EQ(by_id["checkpoint-a"]["createdAt"], "2026-01-05T10:15:00.000Z");
    EXPECT_EQ(by_id["checkpoint-b"]["sizeBytes"], record_size("checkpoint-b"));
    EXPECT_EQ(inv["totalBytes"], record_size("checkpoint-a") + kPng.size() + record_size("checkpoint-b") + 100 + 50);
    EXPECT_TRUE(inv["skipped"].empty());
    EXPECT_EQ(purge("checkpoint-b"), (Json{{"ok", true}, {"freedBytes", by_id["checkpoint-b"]["sizeBytes"]}}));
}

struct Invalid {
    const char* name;
    Json patch;
    const char* error;
};
class InvalidCheckpoints : public Checkpoints, public ::testing::WithParamInterface<Invalid> {};

TEST_P(InvalidCheckpoints, AreSkippedWithTheirReasonAndRefusedByThePurge) {
    make("checkpoint-x", GetParam().patch);
    Json inv = inventory();
    EXPECT_TRUE(inv["items"].empty());
    EXPECT_EQ(skipped_errors(inv), (std::vector<std::string>{GetParam().error}));
    EXPECT_EQ(purge("checkpoint-x")["error"], GetParam().error);
    EXPECT_TRUE(fs::exists(dir("checkpoint-x") / "canvas.png"));
}

INSTANTIATE_TEST_SUITE_P(
    Records, InvalidCheckpoints,
    ::testing::Values(Invalid{"fractional_compression", {{"compression", 0.0}}, "CHECKPOINT_PATH_INVALID"},
                      Invalid{"upper_case_format", {{"format", "PNG"}}, "CHECKPOINT_PATH_INVALID"},
                      Invalid{"other_folder", {{"cacheRef", "cache:" + kProject + "/checkpoint-y/canvas.png"}},
                              "CHECKPOINT_PATH_INVALID"},
                      Invalid{"other_account", {{"namespaceId", "ns2"}}, "CHECKPOINT_PATH_INVALID"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Checkpoints, AnUnreadableRecordIsSkippedAndTheOthersAreStillListed) {
    make("checkpoint-a");
    // A half-written record, and a number past a double's range (an error of another kind
    // than syntax for the JSON library, which once ended the program).
    for (const char* text : {R"({"version": 1,)", R"({"version": 1, "sizeBytes": 1e99999})"}) {
        put_file(dir("checkpoint-x") / "checkpoint.json", text);
        put_file(dir("checkpoint-x") / "canvas.png", kPng);
        Json inv = inventory();
        ASSERT_EQ(inv["items"].size(), 1u) << text;
        EXPECT_EQ(inv["items"][0]["runId"], "checkpoint-a") << text;
        ASSERT_EQ(inv["skipped"].size(), 1u) << text;
        EXPECT_EQ(inv["skipped"][0]["runId"], "checkpoint-x") << text;
        EXPECT_TRUE(fs::exists(dir("checkpoint-x") / "canvas.png")) << text;
    }
}

TEST_F(Checkpoints, StrayFilesAndFoldersMakeACheckpointInvalid) {
    make("checkpoint-extra");
    put_file(dir("checkpoint-extra") / "notes.txt", "x");
    put_file(dir("checkpoint-dir") / "checkpoint.json", checkpoint_record("checkpoint-dir").dump(2));
    fs::create_directories(dir("checkpoint-dir") / "canvas.png");
    Json inv = inventory();
    auto errors = skipped_errors(inv);
    std::sort(errors.begin(), errors.end());
    EXPECT_EQ(errors, (std::vector<std::string>{"CACHE_FILE_TYPE_DENIED", "CHECKPOINT_UNEXPECTED_FILE"}));
}

// A leftover of a write is removed only once it is old enough to belong to no running write;
// a backup is the only copy of the canvas when the canvas is gone, so it is put back instead.
TEST_F(Checkpoints, LeftoversAreTidiedByAgeAndABackupBecomesTheMissingCanvas) {
    make("checkpoint-old");
    const fs::path old_tmp = dir("checkpoint-old") / ".lumivander-tmp-1700000000000-1-1";
    put_file(old_tmp, "partial");
    age(old_tmp, std::chrono::minutes(10));
    make("checkpoint-young");
    const fs::path young_tmp = dir("checkpoint-young") / ".lumivander-tmp-1700000000000-1-2";
    put_file(young_tmp, "partial");
    age(young_tmp, std::chrono::minutes(1));
    make("checkpoint-lost", Json::object(), false);
    const fs::path only_copy = dir("checkpoint-lost") / ".lumivander-old-1700000000000-1-3";
    put_file(only_copy, kPng);
    age(only_copy, std::chrono::minutes(10));
    make("checkpoint-spare");
    const fs::path spare = dir("checkpoint-spare") / ".lumivander-old-1700000000000-1-4";
    put_file(spare, kPng);
    age(spare, std::chrono::minutes(10));

    testing::internal::CaptureStdout();
    Json inv = inventory();
    const std::string out = testing::internal::GetCapturedStdout();
    std::set<std::string> items;
    for (const auto& i : inv["items"]) items.insert(i["runId"]);
    EXPECT_EQ(items, (std::set<std::string>{"checkpoint-old", "checkpoint-lost", "checkpoint-spare"})) << inv.dump();
    EXPECT_EQ(skipped_errors(inv), (std::vector<std::string>{"CHECKPOINT_UNEXPECTED_FILE"}));
    EXPECT_FALSE(fs::exists(old_tmp));
    EXPECT_TRUE(fs::exists(young_tmp));
    EXPECT_EQ(slurp(dir("checkpoint-lost") / "canvas.png"), kPng);
    EXPECT_FALSE(fs::exists(spare));
    EXPECT_NE(out.find("[检查点] 清掉一个残留的临时文件 " + old_tmp.string()), std::string::npos) << out;
    EXPECT_NE(out.find("[检查点] 跳过一个不完整的检查点目录 " + kProject + "/checkpoint-young：CHECKPOINT_UNEXPECTED_FILE"),
              std::string::npos)
        << out;
}

TEST_F(Checkpoints, APurgedCheckpointIsGoneForGoodAndCannotBeWrittenAgain) {
    make("checkpoint-a");
    Json p = purge("checkpoint-a");
    EXPECT_EQ(p["ok"], true) << p.dump();
    EXPECT_FALSE(fs::exists(dir("checkpoint-a")));
    EXPECT_TRUE(cache::is_run_tombstoned(kProject, "checkpoint-a"));
    EXPECT_EQ(begin(kProject, "checkpoint-a")["error"], "CACHE_RUN_DELETED");
    EXPECT_EQ(purge("checkpoint-a")["ok"], false);
    EXPECT_EQ(purge("20260105-run")["error"], "CHECKPOINT_PATH_INVALID");
    EXPECT_EQ(json("cache_purge_checkpoint", {{"request", {{"namespaceId", "ns2"}, {"project", kProject}, {"runId", "checkpoint-a"}}}})["error"],
              "缓存账号空间不匹配");
}

}  // namespace
}  // namespace k4
