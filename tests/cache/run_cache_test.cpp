#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "cache/fault_fs.h"
#include "cache/tombstones.h"
#include "cache_app_support.h"
#include "core/capture_files.h"

namespace k4 {
namespace {

namespace fs = std::filesystem;
using test::CaptureSink;
using test::make_request;
using test::put_file;
using test::slurp;

const std::string kProject = "ns1__海报 A";
const std::string kRun = "20260105-101500-t1";

class RunWrite : public test::CacheAppFixture {
protected:
    fs::path run_dir() const { return root / kProject / kRun; }
};

// ---- tokens

TEST_F(RunWrite, BeginOnAFreshRootCreatesTheRunFolderAndTheFirstTokenIsOne) {
    Json j = begin(kProject, kRun);
    EXPECT_EQ(j, (Json{{"ok", true}, {"token", 1}}));
    EXPECT_TRUE(fs::is_directory(run_dir()));
    Json w = write(1, "output_1.png", "PNG");
    EXPECT_EQ(w, (Json{{"ok", true}, {"bytes", 3}}));
    EXPECT_EQ(slurp(run_dir() / "output_1.png"), "PNG");
}

TEST_F(RunWrite, EachTokenIsGoodForOneWrite) {
    auto a = token(kProject, kRun);
    auto b = token(kProject, kRun);
    EXPECT_NE(a, b);
    EXPECT_EQ(write(b, "thumb_1.jpg", "b")["ok"], true);
    EXPECT_EQ(write(a, "output_1.png", "a")["ok"], true);
    EXPECT_EQ(write(a, "output_1.png", "again")["error"], "缓存令牌无效或已使用");
    EXPECT_EQ(slurp(run_dir() / "output_1.png"), "a");
}

// A colour job's file the program keeps is written from there when the page names it; the
// page's bytes go only once the program has let it go, and then the same token still serves.
TEST_F(RunWrite, AFileTheProgramKeepsIsWrittenByItsIdAndOneLetGoLeavesTheTokenForTheBytes) {
    std::map<std::string, std::string, std::less<>> kept = {{"result-1/base", std::string("\x89PNG base", 9)}};
    app->services().add(std::make_shared<CaptureFiles>(CaptureFiles{[&](std::string_view id) -> CaptureFile {
                            auto it = kept.find(id);
                            return it == kept.end() ? nullptr : std::make_shared<const std::string>(it->second);
                        }}),
                        "CaptureFiles");
    auto by_id = [&](std::uint64_t tok, const std::string& name, const std::string& id, std::string body = {}) {
        std::shared_ptr<test::CaptureSink> sink;
        auto r = test::make_request("cache_write_file", Json(nullptr), "main", std::string("lumivander://localhost/ui.html"), &sink);
        r.raw_body = true;
        r.raw = std::move(body);
        r.headers["token"] = std::to_string(tok);
        r.headers["name"] = name;
        r.headers["capture"] = id;
        dispatch_request(*app, std::move(r));
        return parse_json(sink->wait().body);
    };
    auto t = token(kProject, kRun);
    EXPECT_EQ(by_id(t, "base_1.png", "result-1/base"), (Json{{"ok", true}, {"bytes", 9}}));
    EXPECT_EQ(slurp(run_dir() / "base_1.png"), kept["result-1/base"]);

    auto u = token(kProject, kRun);
    EXPECT_EQ(by_id(u, "base_2.png", "result-9/base"), (Json{{"ok", false}, {"error", std::string(kCaptureGone)}}));
    EXPECT_EQ(by_id(u, "base_2.png", "result-1/base", "bytes too")["ok"], false) << "a body beside the id";
    EXPECT_FALSE(fs::exists(run_dir() / "base_2.png"));
    EXPECT_EQ(write(u, "base_2.png", "the page's bytes")["ok"], true) << "the refusals used the token up";
    EXPECT_EQ(slurp(run_dir() / "base_2.png"), "the page's bytes");
}

struct TokenHeader {
    const char* name;
    std::optional<std::string> header;
    bool accepted;
};
class TokenHeaders : public RunWrite, public ::testing::WithParamInterface<TokenHeader> {};

TEST_P(TokenHeaders, OnlyAnUnsignedDecimalOfAnIssuedTokenWrites) {
    ASSERT_EQ(token(kProject, kRun), 1u);
    Json w = write(GetParam().header, std::string("prompt.txt"), "p");
    if (GetParam().accepted) EXPECT_EQ(w["ok"], true) << w.dump();
    else EXPECT_EQ(w, (Json{{"ok", false}, {"error", "缓存令牌无效或已使用"}}));
}

INSTANTIATE_TEST_SUITE_P(Headers, TokenHeaders,
                         ::testing::Values(TokenHeader{"plain", "1", true}, TokenHeader{"plus", "+1", true},
                                           TokenHeader{"leading_zero", "01", true},
                                           TokenHeader{"missing", std::nullopt, false},
                                           TokenHeader{"zero", "0", false}, TokenHeader{"negative", "-1", false},
                                           TokenHeader{"text", "abc", false}, TokenHeader{"never_issued", "2", false},
                                           TokenHeader{"overflow", "18446744073709551617", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RunWrite, RefusalsBeforeTheTokenCheckLeaveTheTokenUsable) {
    auto t = token(kProject, kRun);
    EXPECT_EQ(write(t, "../escape.png", "x")["error"], "缓存路径非法");
    EXPECT_EQ(write(std::to_string(t), std::nullopt, "x")["error"], "缓存路径非法") << "no name header";
    EXPECT_EQ(write(std::to_string(t), std::string("name.png"), "{}", false)["error"], "文件内容必须以二进制发送");
    {
        test::Migrating migrating;
        EXPECT_EQ(write(t, "output_1.png", "x")["error"], "CACHE_MIGRATING");
    }
    EXPECT_EQ(write(t, "output_1.png", "x")["ok"], true);
    EXPECT_FALSE(fs::exists(root / "escape.png"));
}

TEST_F(RunWrite, ABodyOverTheLimitIsRefusedWithoutUsingTheToken) {
    auto t = token(kProject, kRun);
    Request r;
    r.raw_body = true;
    r.raw = "12345";
    r.headers = {{"token", std::to_string(t)}, {"name", "output_1.png"}};
    EXPECT_EQ(cache::write_run_file(*overlay, r, 4), (Json{{"ok", false}, {"error", "CACHE_FILE_TOO_LARGE"}}));
    EXPECT_EQ(cache::write_run_file(*overlay, r, 5)["ok"], true);
}

TEST_F(RunWrite, ATokenIssuedBeforeTheRunWasDeletedDoesNotBringTheRunBack) {
    auto t = token(kProject, kRun);
    auto t2 = token(kProject, kRun);
    // The recycle bin moves the run away and tombstones it.
    fs::remove_all(run_dir());
    ASSERT_TRUE(cache::write_tombstones(kProject, kRun, "rec-1").has_value());
    EXPECT_EQ(write(t, "output_1.png", "late")["error"], "CACHE_RUN_DELETED");
    EXPECT_FALSE(fs::exists(run_dir()));
    EXPECT_EQ(write(t2, "output_1.png", "late")["error"], "CACHE_RUN_DELETED");
    EXPECT_EQ(begin(kProject, kRun), (Json{{"ok", false}, {"error", "CACHE_RUN_DELETED"}}));
    EXPECT_EQ(write_meta(kProject, kRun, Json::object()), (Json{{"ok", false}, {"error", "CACHE_RUN_DELETED"}}));
    EXPECT_FALSE(fs::exists(run_dir()));
}

TEST_F(RunWrite, EmptyBodyWritesAnEmptyFileAndMetaJsonByNameIsWrittenAsSent) {
    EXPECT_EQ(write(token(kProject, kRun), "input.png", ""), (Json{{"ok", true}, {"bytes", 0}}));
    EXPECT_TRUE(fs::exists(run_dir() / "input.png"));
    EXPECT_EQ(fs::file_size(run_dir() / "input.png"), 0u);
    put_file(run_dir() / "meta.json", R"({"shots":[{"deleted":true}]})");
    EXPECT_EQ(write(token(kProject, kRun), "meta.json", R"({"shots":[]})")["ok"], true);
    EXPECT_EQ(slurp(run_dir() / "meta.json"), R"({"shots":[]})");
}

// ---- deleted results

struct DeletedCase {
    const char* name;
    std::string file;
    bool refused;
};
class DeletedResults : public RunWrite, public ::testing::WithParamInterface<DeletedCase> {};

TEST_P(DeletedResults, TheThirdResultStaysDeleted) {
    fs::create_directories(run_dir());
    put_file(run_dir() / "meta.json", R"({"shots":[{"index":0},{"index":1},{"index":2,"deleted":true}]})");
    Json w = write(token(kProject, kRun), GetParam().file, "img");
    if (GetParam().refused) {
        EXPECT_EQ(w, (Json{{"ok", false}, {"error", "CACHE_OUTPUT_DELETED"}}));
        EXPECT_FALSE(fs::exists(run_dir() / GetParam().file));
    } else {
        EXPECT_EQ(w["ok"], true) << w.dump();
    }
}

INSTANTIATE_TEST_SUITE_P(Names, DeletedResults,
                         ::testing::Values(DeletedCase{"output", "output_3.png", true},
                                           DeletedCase{"thumb", "thumb_3.jpg", true},
                                           DeletedCase{"plus_sign", "output_+3.png", true},
                                           DeletedCase{"raw", "raw_3.png", false},
                                           DeletedCase{"other_case", "Output_3.png", false},
                                           DeletedCase{"zero", "output_0.png", false},
                                           DeletedCase{"beyond_shots", "output_4.png", false},
                                           DeletedCase{"kept_result", "output_2.png", false},
                                           DeletedCase{"thumb_png", "thumb_3.png", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RunWrite, AUsedTokenStaysUsedAfterADeletedRefusal) {
    put_file(run_dir() / "meta.json", R"({"shots":[{"deleted":true}]})");
    auto t = token(kProject, kRun);
    EXPECT_EQ(write(t, "output_1.png", "x")["error"], "CACHE_OUTPUT_DELETED");
    EXPECT_EQ(write(t, "raw_1.png", "x")["error"], "缓存令牌无效或已使用");
    // Without readable metadata there is nothing to check against.
    put_file(run_dir() / "meta.json", "{not json");
    EXPECT_EQ(write(token(kProject, kRun), "output_1.png", "x")["ok"], true);
}

TEST_F(RunWrite, AFailedWriteAnswersItsKindAndTheRunFolder) {
    auto t = token(kProject, kRun);
    put_file(run_dir() / "output_1.png", "old");
    auto faults = std::make_shared<FaultFs>();
    faults->set_hook([](const FsCall& c) -> std::optional<FsError> {
        if (c.op == FsOp::WriteNew) return fs_error_from_errno(ENOSPC);
        return std::nullopt;
    });
    ScopedCacheFs scoped(faults);
    Json w = write(t, "output_1.png", "new");
    EXPECT_EQ(w, (Json{{"ok", false}, {"kind", "full"}, {"path", run_dir().string()},
                       {"error", platform::errno_text(ENOSPC)}}));
    EXPECT_EQ(slurp(run_dir() / "output_1.png"), "old");
    Json m = write_meta(kProject, kRun, Json::object());
    EXPECT_EQ(m["kind"], "full");
    EXPECT_EQ(m["path"], run_dir().string());
}

// ---- meta.json

struct MergeCase {
    const char* name;
    Json old_meta;
    Json new_meta;
    Json written;
};
class MetaMerge : public ::testing::TestWithParam<MergeCase> {};

TEST_P(MetaMerge, KeepsWhatTheRecycleBinDeleted) {
    Json merged = GetParam().new_meta;
    cache::merge_run_meta(GetParam().old_meta, merged);
    EXPECT_EQ(merged, GetParam().written);
}

const Json A_deleted = {{"id", "A"}, {"deleted", true}, {"deletionId", "d1"}};
const Json B_deleted = {{"id", "B"}, {"deleted", true}};

INSTANTIATE_TEST_SUITE_P(
    Examples, MetaMerge,
    ::testing::Values(
        MergeCase{"deleted_first_shot_kept",
                  {{"shots", {A_deleted, {{"id", "B"}}}}},
                  {{"shots", {{{"id", "A2"}}, {{"id", "B2"}}, {{"id", "C2"}}}}},
                  {{"shots", {A_deleted, {{"id", "B2"}}, {{"id", "C2"}}}}, {"deletedOutputs", Json::array()}}},
        MergeCase{"deleted_beyond_new_dropped",
                  {{"shots", {{{"id", "A"}}, B_deleted}}, {"deletedOutputs", {1}}},
                  {{"shots", {{{"id", "A2"}}}}},
                  {{"shots", {{{"id", "A2"}}}}, {"deletedOutputs", {1}}}},
        MergeCase{"indexes_united",
                  {{"shots", Json::array()}, {"deletedOutputs", {0, 2, 0}}},
                  {{"shots", Json::array()}, {"deletedOutputs", {2, 2}}},
                  {{"shots", Json::array()}, {"deletedOutputs", {2, 2, 0}}}},
        MergeCase{"old_shots_null",
                  {{"shots", nullptr}, {"deletedOutputs", {0}}},
                  {{"shots", {{{"id", "A2"}}}}},
                  {{"shots", {{{"id", "A2"}}}}}},
        MergeCase{"new_without_shots",
                  {{"shots", {A_deleted}}, {"deletedOutputs", {0}}},
                  {{"status", "done"}},
                  {{"status", "done"}}},
        MergeCase{"deleted_false_not_kept",
                  {{"shots", {{{"id", "A"}, {"deleted", false}}}}},
                  {{"shots", {{{"id", "A2"}}}}},
                  {{"shots", {{{"id", "A2"}}}}, {"deletedOutputs", Json::array()}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RunWrite, MetaIsWrittenPrettyWithSortedKeysAndMergedWithTheFileOnDisk) {
    Json first = {{"version", 1}, {"repository", "cache.v1"}, {"runId", kRun}, {"shots", {{{"index", 0}}}}};
    EXPECT_EQ(write_meta(kProject, kRun, first), (Json{{"ok", true}}));
    EXPECT_EQ(slurp(run_dir() / "meta.json"),
              "{\n  \"repository\": \"cache.v1\",\n  \"runId\": \"" + kRun +
                  "\",\n  \"shots\": [\n    {\n      \"index\": 0\n    }\n  ],\n  \"version\": 1\n}");
    // A deletion marked the shot; the page still holds the old picture of it. (The first
    // write had nothing to merge with, so it carries no "deletedOutputs".)
    Json on_disk = parse_json(slurp(run_dir() / "meta.json"));
    on_disk["shots"][0] = {{"index", 0}, {"deleted", true}, {"hasImage", false}};
    on_disk["deletedOutputs"] = {0};
    put_file(run_dir() / "meta.json", on_disk.dump());
    ASSERT_EQ(write_meta(kProject, kRun, first)["ok"], true);
    Json now = parse_json(slurp(run_dir() / "meta.json"));
    EXPECT_EQ(now["shots"][0]["deleted"], true);
    EXPECT_EQ(now["deletedOutputs"], Json::array({0}));
    EXPECT_TRUE(test::transient_files(run_dir()).empty());
}

TEST_F(RunWrite, MetaOverAnUnreadableOldFileIsWrittenWithoutMerge) {
    put_file(run_dir() / "meta.json", "{\"shots\": [trunc");
    ASSERT_EQ(write_meta(kProject, kRun, {{"shots", Json::array()}})["ok"], true);
    EXPECT_EQ(parse_json(slurp(run_dir() / "meta.json")), (Json{{"shots", Json::array()}}));
}

TEST_F(RunWrite, MetaRefusals) {
    EXPECT_EQ(write_meta("ns1__p", "bad/run", Json::object())["error"], "缓存路径非法");
    EXPECT_EQ(write_meta(kProject, kRun, Json::array())["ok"], false);
    EXPECT_FALSE(fs::exists(run_dir() / "meta.json"));
    {
        test::Migrating migrating;
        EXPECT_EQ(write_meta(kProject, kRun, Json::object())["error"], "CACHE_MIGRATING");
        EXPECT_EQ(begin(kProject, kRun)["error"], "CACHE_MIGRATING");
    }
    // The frame refuses mistyped arguments before the command runs.
    auto o = call("cache_begin_run", {{"project", kProject}, {"runId", 7}});
    EXPECT_EQ(o.kind, Outcome::Kind::Reject);
    EXPECT_FALSE(fs::exists(run_dir()));
}

// ---- reading back

TEST_F(RunWrite, FilesReadBackByteForByte) {
    std::string bytes;
    for (int i = 0; i < 70000; ++i) bytes.push_back(static_cast<char>(i * 31 % 256));
    ASSERT_EQ(write(token(kProject, kRun), "output_1.png", bytes)["ok"], true);
    EXPECT_EQ(read(kProject, kRun, "output_1.png"), bytes);
}

struct ReadCase {
    const char* name;
    std::string project, run, file;
};
class EmptyReads : public RunWrite, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(EmptyReads, AnswerAnEmptyBodyNeverAnError) {
    put_file(run_dir() / "output_1.png", "img");
    put_file(root / kProject / "gone" / "output_1.png", "img");
    ASSERT_TRUE(cache::write_tombstones(kProject, "gone", "rec").has_value());
    put_file(home.path() / "outside.txt", "secret");
    fs::create_symlink(home.path() / "outside.txt", run_dir() / "link.png");
    const auto& c = GetParam();
    EXPECT_EQ(read(c.project, c.run, c.file), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, EmptyReads,
                         ::testing::Values(ReadCase{"missing_file", kProject, kRun, "output_2.png"},
                                           ReadCase{"bad_name", kProject, kRun, "../" + kRun + "/output_1.png"},
                                           ReadCase{"tombstoned", kProject, "gone", "output_1.png"},
                                           ReadCase{"no_such_project", "ns1__none", kRun, "output_1.png"},
                                           ReadCase{"link", kProject, kRun, "link.png"},
                                           ReadCase{"folder", kProject, kRun, "."}),
                         [](const auto& info) { return std::string(info.param.name); });

// The start-up step removes what writes cut short by a crash left behind.
// ---- writes off the main thread

// Holds the file writes the hook picks until opened; a write never let through fails the test
// rather than hanging it.
class Gate {
public:
    std::optional<FsError> pass() {
        std::unique_lock l(m_);
        ++waiting_;
        cv_.notify_all();
        if (!cv_.wait_for(l, std::chrono::seconds(10), [&] { return open_; })) return fs_error_from_errno(EIO);
        return std::nullopt;
    }
    bool wait_for_writer() {
        std::unique_lock l(m_);
        return cv_.wait_for(l, std::chrono::seconds(10), [&] { return waiting_ > 0; });
    }
    void open() {
        std::lock_guard l(m_);
        open_ = true;
        cv_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    int waiting_ = 0;
    bool open_ = false;
};

class RunWriteLane : public RunWrite {
protected:
    std::shared_ptr<CaptureSink> send_write(std::uint64_t tok, const std::string& name, std::string bytes) {
        std::shared_ptr<CaptureSink> sink;
        auto r = make_request("cache_write_file", Json(nullptr), "main", std::string("lumivander://localhost/ui.html"), &sink);
        r.raw_body = true;
        r.raw = std::move(bytes);
        r.headers["token"] = std::to_string(tok);
        r.headers["name"] = name;
        dispatch_request(*app, std::move(r));
        return sink;
    }
    std::shared_ptr<CaptureSink> send_meta(Json meta) {
        std::shared_ptr<CaptureSink> sink;
        auto r = make_request("cache_write_meta", {{"project", kProject}, {"runId", kRun}, {"meta", std::move(meta)}},
                              "main", std::string("lumivander://localhost/ui.html"), &sink);
        dispatch_request(*app, std::move(r));
        return sink;
    }
};

TEST_F(RunWriteLane, AWriteStuckInTheDiskHoldsNeitherTheMainThreadNorOtherRunsButTheRunsNextWriteWaits) {
    auto tok = token(kProject, kRun);
    Gate gate;
    auto faults = std::make_shared<FaultFs>();
    faults->set_hook([&](const FsCall& c) -> std::optional<FsError> {
        if (c.op == FsOp::WriteNew && c.bytes == "first") return gate.pass();
        return std::nullopt;
    });
    ScopedCacheFs scoped(faults);

    auto file = send_write(tok, "output_1.png", "first");
    auto meta = send_meta(Json{{"shots", Json::array({Json{{"hasImage", true}}})}});
    ASSERT_TRUE(gate.wait_for_writer());
    // Another run is begun and written while the first write is still inside the disk.
    auto other = token(kProject, "20260105-101500-t2");
    EXPECT_EQ(write(other, "output_1.png", "other")["ok"], true);
    EXPECT_EQ(file->count(), 0);
    EXPECT_EQ(meta->count(), 0) << "the run's meta.json was written before the file the page sent first";

    gate.open();
    EXPECT_EQ(parse_json(file->wait().body)["ok"], true);
    EXPECT_EQ(parse_json(meta->wait().body), (Json{{"ok", true}}));
    EXPECT_NE(file->finished_on(), std::this_thread::get_id());
    EXPECT_EQ(slurp(run_dir() / "output_1.png"), "first");
    EXPECT_EQ(parse_json(slurp(run_dir() / "meta.json"))["shots"][0]["hasImage"], true);
}

TEST_F(RunWriteLane, ResultsDeletedWhileAMetaWriteIsInTheDiskStayDeleted) {
    Json shots = Json::array();
    for (int i = 1; i <= 2; ++i) {
        shots.push_back(Json{{"hasImage", true}, {"seed", i}});
        put_file(run_dir() / ("output_" + std::to_string(i) + ".png"), "png");
    }
    const Json page_meta = {{"namespaceId", "ns1"}, {"shots", shots}};
    put_file(run_dir() / "meta.json", dump_json_pretty(page_meta));

    Gate gate;
    auto faults = std::make_shared<FaultFs>();
    faults->set_hook([&](const FsCall& c) -> std::optional<FsError> {
        // The page's write, between its read of the old meta.json and its new file.
        if (c.op == FsOp::WriteNew && c.path.parent_path() == run_dir()) return gate.pass();
        return std::nullopt;
    });
    ScopedCacheFs scoped(faults);

    auto meta = send_meta(page_meta);
    ASSERT_TRUE(gate.wait_for_writer());
    // The deletion comes from the page meanwhile. Holding the run's lock it waits for the write,
    // so it is not done when the disk lets the write go; one that went on meanwhile would be done
    // by then, and the write's merge of the meta.json it read before would undo it.
    std::packaged_task<Json()> recycle_task([&] {
        return json("cache_delete_output",
                    {{"request", {{"namespaceId", "ns1"}, {"project", kProject}, {"runId", kRun}, {"outputIndex", 1}}}});
    });
    auto deletion = recycle_task.get_future();
    std::thread recycle(std::move(recycle_task));
    (void)deletion.wait_for(std::chrono::milliseconds(300));
    gate.open();
    recycle.join();
    Json deleted = deletion.get();
    EXPECT_EQ(parse_json(meta->wait().body)["ok"], true);
    ASSERT_EQ(deleted["ok"], true) << deleted.dump();
    Json on_disk = parse_json(slurp(run_dir() / "meta.json"));
    EXPECT_EQ(on_disk["shots"][1]["deleted"], true) << "a result the user deleted came back: " << on_disk.dump();
    EXPECT_FALSE(fs::exists(run_dir() / "output_2.png"));
}

TEST_F(RunWrite, InstallingTheCacheTidiesUpLeftoversOfAnEarlierProcess) {
    fs::path stale = run_dir() / ".lumivander-tmp-1700000000000-1-9";
    put_file(stale, "half");
    put_file(run_dir() / "meta.json", "{}");
    install_cache(*app);
    for (int i = 0; i < 500 && fs::exists(stale); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(run_dir() / "meta.json"));
}

}  // namespace
}  // namespace k4
