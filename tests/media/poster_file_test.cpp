// The poster file command through the real dispatcher, on real files in a temporary HOME: its
// three operations, each failure code with its text, the caller test and the size limit.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "core/app.h"
#include "k4_test_support.h"
#include "media/poster_file.h"
#include "platform/fake/fake_event_loop.h"
#include "shell/dispatcher.h"

namespace k4::test {
namespace {

namespace fs = std::filesystem;

// Parent folders come first, so a test can place a file in a folder tree that does not exist yet.
// The stream is a temporary: it closes at the end of the statement, and the bytes are on disk
// before the next command looks.
void write_file(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}
// A file that is missing reads as an empty string, so a test that must tell "absent" from "empty"
// asks fs::exists as well.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Each test gets its own TempHome and App and sends requests through the dispatcher with call() or
// json(). The members are public because the table's lambdas, which are not members, reach them
// through a PosterFile&.
class PosterFile : public ::testing::Test {
public:
    void SetUp() override {
        app = std::make_unique<App>(AppIdentity{}, std::make_unique<platform::FakeEventLoop>());
        register_poster_commands(app->commands());
    }
    // make_request fills in the sink that will receive the reply; the outcome is then taken from
    // that sink, not from dispatch_request. The label says which window asks.
    Outcome call(Json args, const std::string& label = "main") {
        std::shared_ptr<CaptureSink> sink;
        dispatch_request(*app, make_request("poster_file", std::move(args), label,
                                            std::string("lumivander://localhost/ui.html"), &sink));
        return sink->wait();
    }
    // For replies that come as JSON, failures with "ok": false included. The kind check does not
    // stop the test, so an unexpected rejection still shows its body. Requests expected to be
    // rejected go through call() instead.
    Json json(Json args, const std::string& label = "main") {
        auto o = call(std::move(args), label);
        EXPECT_EQ(o.kind, Outcome::Kind::Json) << o.body;
        return parse_json(o.body);
    }
    // Built from home.path() and not from the environment, so it still names the right place after
    // a row has unset HOME.
    fs::path folder() const { return home.path() / "Documents" / "晴岚画匣K4" / "海报面板"; }
    fs::path file() const { return folder() / "当前海报.json"; }
    fs::path temp() const { return folder() / "当前海报.json.tmp"; }

    // Declared before app and therefore destroyed after it: the App is gone before its home folder
    // goes.
    TempHome home;
    std::unique_ptr<App> app;
};

// One row of the table: prepare the disk, send one request, compare the reply, then look at what
// is left on disk.
struct OpCase {
    const char* name;
    // Must be set in every row, because the test calls it without asking; calling an empty
    // std::function throws. Rows with nothing to prepare use nothing().
    std::function<void(PosterFile&)> arrange;
    Json args;
    const char* label;
    Json expect;  // the reply's fields besides "path", "mtime", "version" and "message"
    const char* message;  // the start of "message", or nullptr when there is none
    // Runs last, with the reply; nullptr when the table's fields say enough.
    std::function<void(PosterFile&, const Json&)> check;
};

// GoogleTest finds this by its name and prints the row's name in a failure, where it would
// otherwise dump the bytes of the struct.
void PrintTo(const OpCase& c, std::ostream* os) { *os << c.name; }

class PosterFileOps : public PosterFile, public ::testing::WithParamInterface<OpCase> {};

void nothing(PosterFile&) {}

// The first two rows fix an order: both run without HOME, yet "viewer" is told it may not call
// while "main" is told there is no documents folder, so the caller is tested first. The lower
// bound in the stat row fixes the unit of "mtime": a count of seconds would be about a thousand
// times too small, so it must be milliseconds.
const OpCase kOpCases[] = {
    {"other_window_refused_before_documents_lookup",
     [](PosterFile&) { ::unsetenv("HOME"); },
     {{"op", "read"}}, "viewer", {{"ok", false}, {"error", "POSTER_FILE_CALLER_DENIED"}}, nullptr, nullptr},
    {"no_documents_folder",
     [](PosterFile&) { ::unsetenv("HOME"); },
     {{"op", "stat"}}, "main", {{"ok", false}, {"error", "POSTER_FILE_NO_DOCUMENTS"}}, "找不到「文档」文件夹：", nullptr},
    {"read_before_any_write_creates_nothing", nothing, {{"op", "read"}}, "main", {{"ok", true}, {"exists", false}}, nullptr,
     [](PosterFile& t, const Json& r) {
         EXPECT_EQ(r["path"], t.file().string());
         // With no file the key is left out; null is kept for a file whose time cannot be given,
         // as in time_before_1970_is_null.
         EXPECT_FALSE(r.contains("mtime"));
         // The parent of the poster folder is checked, so a look may not leave even the outer
         // folder behind.
         EXPECT_FALSE(fs::exists(t.folder().parent_path()));
     }},
    {"stat_before_any_write_creates_nothing", nothing, {{"op", "stat"}}, "main", {{"ok", true}, {"exists", false}}, nullptr,
     [](PosterFile& t, const Json& r) {
         EXPECT_EQ(r["path"], t.file().string());
         EXPECT_FALSE(fs::exists(t.folder().parent_path()));
     }},
    {"first_write_creates_the_folder", nothing, {{"op", "write"}, {"text", "{\"version\": 1}"}}, "main", {{"ok", true}},
     nullptr,
     [](PosterFile& t, const Json& r) {
         EXPECT_EQ(read_file(t.file()), "{\"version\": 1}");
         EXPECT_TRUE(r["mtime"].is_number_integer());
         EXPECT_FALSE(fs::exists(t.temp()));
     }},
    {"empty_text_is_an_empty_file", nothing, {{"op", "write"}, {"text", ""}}, "main", {{"ok", true}}, nullptr,
     [](PosterFile& t, const Json&) {
         // An empty "text" is content and makes a file of zero bytes; a missing "text", in the
         // next row, is refused with POSTER_FILE_EMPTY.
         EXPECT_TRUE(fs::exists(t.file()));
         EXPECT_EQ(fs::file_size(t.file()), 0u);
     }},
    {"write_without_text", nothing, {{"op", "write"}}, "main", {{"ok", false}, {"error", "POSTER_FILE_EMPTY"}},
     "没有要写的内容", nullptr},
    {"read_gives_text_and_time", [](PosterFile& t) { write_file(t.file(), "海报 ✓"); }, {{"op", "read"}}, "main",
     {{"ok", true}, {"exists", true}, {"text", "海报 ✓"}}, nullptr,
     [](PosterFile&, const Json& r) { EXPECT_TRUE(r["mtime"].is_number_integer()); }},
    {"stat_gives_size_and_time", [](PosterFile& t) { write_file(t.file(), "12345"); }, {{"op", "stat"}}, "main",
     {{"ok", true}, {"exists", true}, {"size", 5}}, nullptr,
     [](PosterFile&, const Json& r) { EXPECT_GT(r["mtime"].get<std::int64_t>(), 1'600'000'000'000); }},
    {"time_before_1970_is_null",
     [](PosterFile& t) {
         write_file(t.file(), "x");
         // One day before the epoch, for both the access and the modification time. As
         // milliseconds that would be -86400000; the reply gives null instead, while "exists" and
         // "size" are still answered.
         struct timespec times[2] = {{-86400, 0}, {-86400, 0}};
         // A failed ASSERT leaves just this lambda, not the test around it, so the test body still
         // goes on to send the request.
         ASSERT_EQ(::utimensat(AT_FDCWD, t.file().c_str(), times, 0), 0);
     },
     {{"op", "stat"}}, "main", {{"ok", true}, {"exists", true}, {"size", 1}}, nullptr,
     [](PosterFile&, const Json& r) { EXPECT_TRUE(r["mtime"].is_null()) << r.dump(); }},
    {"text_that_is_not_utf8", [](PosterFile& t) { write_file(t.file(), "\xba\xa3\xb1\xa8"); }, {{"op", "read"}}, "main",
     {{"ok", false}, {"error", "POSTER_FILE_READ_FAILED"}}, "读不了 ", nullptr},
    {"upper_case_op", nothing, {{"op", "WRITE"}, {"text", "x"}}, "main", {{"ok", false}, {"error", "POSTER_FILE_BAD_OP"}},
     nullptr, [](PosterFile& t, const Json&) { EXPECT_FALSE(fs::exists(t.file())); }},
    {"capitalised_op", nothing, {{"op", "Read"}}, "main", {{"ok", false}, {"error", "POSTER_FILE_BAD_OP"}}, nullptr, nullptr},
    {"folder_at_the_name_stats_missing", [](PosterFile& t) { fs::create_directories(t.file()); }, {{"op", "stat"}},
     "main", {{"ok", true}, {"exists", false}}, nullptr, nullptr},
    {"folder_at_the_name_cannot_be_read", [](PosterFile& t) { fs::create_directories(t.file()); }, {{"op", "read"}},
     "main", {{"ok", false}, {"error", "POSTER_FILE_READ_FAILED"}}, "读不了 ", nullptr},
    // An open file cannot block a rename here; a folder at the name stands in for that.
    {"folder_at_the_name_refuses_the_rename", [](PosterFile& t) { fs::create_directories(t.file() / "inside"); },
     {{"op", "write"}, {"text", "new"}}, "main", {{"ok", false}, {"error", "POSTER_FILE_WRITE_FAILED"}},
     "换不了正式文件（可能被别的程序占着）：",
     [](PosterFile& t, const Json&) {
         // The new text had already gone into the temporary file when the rename failed, so the
         // command has to clear it away itself.
         EXPECT_FALSE(fs::exists(t.temp())) << "the temporary file is removed";
         EXPECT_TRUE(fs::is_directory(t.file() / "inside")) << "what was there stays";
     }},
    {"write_replaces_and_clears_a_stale_temp",
     [](PosterFile& t) {
         write_file(t.file(), "old");
         // Longer than the new text: were the old temporary file written over without being
         // emptied, its tail would end up in the poster file and the comparison with "new" would
         // fail.
         write_file(t.temp(), "stale half-written");
     },
     {{"op", "write"}, {"text", "new"}}, "main", {{"ok", true}}, nullptr,
     [](PosterFile& t, const Json&) {
         EXPECT_EQ(read_file(t.file()), "new");
         EXPECT_FALSE(fs::exists(t.temp()));
     }},
    {"product_folder_is_a_file", [](PosterFile& t) { write_file(t.folder(), "not a folder"); },
     {{"op", "write"}, {"text", "x"}}, "main", {{"ok", false}, {"error", "POSTER_FILE_WRITE_FAILED"}}, "建不了文件夹 ",
     nullptr},
};

TEST_P(PosterFileOps, AnswersAsTheTableSays) {
    const OpCase& c = GetParam();
    // The App already exists here, so a row that unsets HOME shows that the documents folder is
    // looked up per request and not kept from startup.
    c.arrange(*this);
    Json r = json(c.args, c.label);
    // Just the listed keys are compared; others in the reply pass. Indexing with a key that is
    // missing adds a null, which then differs from the expected value and fails the line without
    // throwing.
    for (auto& [k, v] : c.expect.items()) EXPECT_EQ(r[k], v) << k << " in " << r.dump();
    if (c.message) {
        // Stops here when there is no string, because get<std::string>() on the next line would
        // throw.
        ASSERT_TRUE(r["message"].is_string()) << r.dump();
        // rfind with position 0 can match at the very start only, so this means "begins with".
        // What follows in the message is a path or system text that differs between machines.
        EXPECT_EQ(r["message"].get<std::string>().rfind(c.message, 0), 0u) << r.dump();
    } else {
        EXPECT_FALSE(r.contains("message")) << r.dump();
    }
    // The path belongs to successful replies, also when no file exists; a failed reply must not
    // carry the key at all.
    if (r["ok"] == true) {
        EXPECT_TRUE(r["path"].is_string());
    } else {
        EXPECT_FALSE(r.contains("path")) << r.dump();
    }
    if (c.check) c.check(*this, r);
}

INSTANTIATE_TEST_SUITE_P(Table, PosterFileOps, ::testing::ValuesIn(kOpCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A missing "op", a number for "op" and a number for "text" end as a rejection, unlike an unknown
// "op" string, which the command itself answers with POSTER_FILE_BAD_OP in JSON.
TEST_F(PosterFile, MistypedArgumentsAreRefusedByTheFrame) {
    for (Json args : {Json::object(), Json{{"op", 1}}, Json{{"op", "write"}, {"text", 5}}}) {
        auto o = call(args);
        EXPECT_EQ(o.kind, Outcome::Kind::Reject) << args.dump() << ": " << o.body;
    }
    EXPECT_FALSE(fs::exists(folder()));
}

TEST_F(PosterFile, RepliesKeepTheirKeysSorted) {
    // With a file in place, read and stat answer with their longer set of keys, which gives the
    // order more to go wrong.
    json({{"op", "write"}, {"text", "abc"}});
    for (const char* op : {"read", "stat"}) {
        auto o = call({{"op", op}});
        // OrderedJson keeps the keys as they stand in the body. The Json that parse_json returns
        // would hide a wrong order by sorting them itself.
        auto keys = OrderedJson::parse(o.body);
        std::vector<std::string> seen;
        for (auto& [k, v] : keys.items()) seen.push_back(k);
        EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << o.body;
    }
}

// An editor outside saving within the same tick of the file system's clock as the panel leaves
// the same size and time: the version still tells the two files apart.
void replace_from_outside(const fs::path& file, const std::string& bytes, const struct timespec& mtime) {
    // The side file exists together with the old one, so the two cannot share an inode number.
    // Writing into the old file would keep that number and make it a different test. Being in the
    // same folder also keeps the rename within one file system.
    fs::path side = file;
    side += ".outside";
    write_file(side, bytes);
    struct timespec times[2] = {mtime, mtime};
    ASSERT_EQ(::utimensat(AT_FDCWD, side.c_str(), times, 0), 0);
    // The rename replaces the old file in one step and keeps the modification time just set on the
    // side file.
    fs::rename(side, file);
}
// Gives the full nanoseconds, so the time copied to the other file is exactly equal and not just
// equal after rounding to the reply's milliseconds.
struct timespec mtime_of(const fs::path& file) {
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0);
    return st.st_mtim;
}

TEST_F(PosterFile, AFileReplacedWithTheSameSizeAndTimeIsAnotherVersion) {
    Json wrote = json({{"op", "write"}, {"text", "panel"}});
    Json looked = json({{"op", "stat"}});
    ASSERT_TRUE(looked["version"].is_string()) << looked.dump();
    EXPECT_EQ(wrote["version"], looked["version"]) << "the write names the version it left";
    EXPECT_EQ(json({{"op", "read"}})["version"], looked["version"]);
    // "panel" and "other" are both 5 bytes long; together with the copied time this leaves size
    // and "mtime" without any sign of the change.
    replace_from_outside(file(), "other", mtime_of(file()));
    Json after = json({{"op", "stat"}});
    EXPECT_EQ(after["mtime"], looked["mtime"]);
    EXPECT_EQ(after["size"], looked["size"]);
    EXPECT_NE(after["version"], looked["version"]);
}

// A write that names the version the page last looked at replaces only that one; a file saved
// from outside since is left as it is, with its version in the reply.
struct IfVersionCase {
    const char* name;
    bool file_before;       // a file is there when the page looks
    bool outside_save;      // replaced from outside after the look
    const char* if_version; // nullptr: the version of the look ("" when there was no file)
    // The "written" field expected in the reply.
    bool written;
};
void PrintTo(const IfVersionCase& c, std::ostream* os) { *os << c.name; }
class PosterFileIfVersion : public PosterFile, public ::testing::WithParamInterface<IfVersionCase> {};

// A null if_version and an empty one differ: null sends whatever the look returned, "" claims
// outright that no file was there. That claim holds in first_write_expecting_no_file and is false
// in no_file_expected_but_one_is_there.
const IfVersionCase kIfVersionCases[] = {
    {"unchanged_since_the_look", true, false, nullptr, true},
    {"saved_from_outside_since_the_look", true, true, nullptr, false},
    {"first_write_expecting_no_file", false, false, nullptr, true},
    {"a_file_came_where_none_was", false, true, nullptr, false},
    {"no_file_expected_but_one_is_there", true, false, "", false},
    {"a_version_never_seen", true, false, "1-2-3-4-5", false},
};

TEST_P(PosterFileIfVersion, ReplacesOnlyWhatThePageSaw) {
    const IfVersionCase& c = GetParam();
    if (c.file_before) json({{"op", "write"}, {"text", "panel"}});
    Json looked = json({{"op", "stat"}});
    // Without a file the stat reply has no "version"; the empty string put in its place is also
    // how ifVersion says that no file is expected.
    std::string seen = looked.value("version", std::string());
    if (c.outside_save) {
        fs::create_directories(folder());
        // Where the page had seen a file, the replacement takes over its time, and its size is the
        // same too, so a check of size and time alone would let the write through. Otherwise a
        // fixed time will do.
        replace_from_outside(file(), "other", c.file_before ? mtime_of(file()) : timespec{1'700'000'000, 0});
    }
    // Taken after the outside save: these are the bytes that a refused write must leave alone.
    std::string before = fs::exists(file()) ? read_file(file()) : "";
    Json r = json({{"op", "write"}, {"text", "mine!"}, {"ifVersion", c.if_version ? c.if_version : seen}});
    // A version that does not match is an answer, not an error: "ok" stays true and "written"
    // tells the two results apart.
    EXPECT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(r["written"], c.written) << r.dump();
    EXPECT_FALSE(fs::exists(temp())) << "no temporary file is left";
    if (c.written) {
        EXPECT_EQ(read_file(file()), "mine!");
        EXPECT_EQ(r["version"], json({{"op", "stat"}})["version"]);
    } else {
        EXPECT_EQ(fs::exists(file()) ? read_file(file()) : "", before) << "what is there stays";
        EXPECT_EQ(r["exists"], fs::exists(file())) << r.dump();
        // The refused write reports the version that is there now, the same one a new stat gives,
        // so the page can go on from it without another look.
        EXPECT_EQ(r.value("version", std::string()), json({{"op", "stat"}}).value("version", std::string())) << r.dump();
    }
}

INSTANTIATE_TEST_SUITE_P(Table, PosterFileIfVersion, ::testing::ValuesIn(kIfVersionCases),
                         [](const auto& info) { return std::string(info.param.name); });

// 300 MiB is the most one write takes; the text of a poster full of pictures must still fit.
TEST_F(PosterFile, TheSizeLimitIsExactly300MiB) {
    // One byte per character, so the length of the string is also the size of the file.
    std::string text(kPosterFileLimit, 'a');
    Json ok = json({{"op", "write"}, {"text", text}});
    EXPECT_EQ(ok["ok"], true) << ok.dump().substr(0, 200);
    EXPECT_EQ(fs::file_size(file()), kPosterFileLimit);
    // One byte over the limit is enough for the refusal.
    text.push_back('b');
    Json big = json({{"op", "write"}, {"text", std::move(text)}});
    EXPECT_EQ(big["error"], "POSTER_FILE_TOO_BIG");
    // Both figures read 300 because the size is shown in whole megabytes: 314572801 bytes is 300
    // MiB and one byte.
    EXPECT_EQ(big["message"], "海报文件 300 MB，超过上限 300 MB");
    EXPECT_EQ(fs::file_size(file()), kPosterFileLimit) << "a refused write leaves the file alone";
}

}  // namespace
}  // namespace k4::test
