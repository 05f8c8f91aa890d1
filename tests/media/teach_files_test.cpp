// The course file commands on real files in a temporary HOME: the save flow into lesson
// folders, the send flow through the send area, the name and folder rules, and the caller test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "core/app.h"
#include "core/text.h"
#include "k4_test_support.h"
#include "media/teach_files.h"
#include "platform/fake/fake_desktop.h"
#include "platform/fake/fake_event_loop.h"
#include "shell/dispatcher.h"

namespace k4::test {
namespace {

namespace fs = std::filesystem;
// The most that one write or one read may carry, 8388608 bytes. Tests use it both as the largest
// accepted size and, with one more byte, as the smallest refused one.
constexpr std::size_t kChunk = 8 * 1024 * 1024;

void write_file(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}
// A missing file gives an empty string, so comparisons with non-empty bytes also show that the
// file exists.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}
// Bytes that reveal a wrong offset: each is 7 more than the last, modulo 256, so with seed 'a'
// they run 97, 104, 111. As 7 is odd, all 256 values pass before the run repeats, and a shift by a
// few bytes cannot go unnoticed.
std::string pattern(std::size_t n, char seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7);
    return s;
}

// Covers two flows that share the dispatcher and the temporary home: saving (begin, write, stat,
// finish) and sending (begin, stat, read, clean). Both are tied together by the token that the
// begin command returns.
class TeachFiles : public ::testing::Test {
protected:
    void SetUp() override {
        app = std::make_unique<App>(AppIdentity{}, std::make_unique<platform::FakeEventLoop>());
        // Shared with the App, so a test can read which folders were shown and switch off
        // "accept".
        desktop = std::make_shared<platform::FakeDesktop>();
        app->services().add<platform::Desktop>(desktop, "Desktop");
        register_teach_commands(app->commands());
    }
    Outcome call(const std::string& command, Json args, const std::string& label = "main") {
        std::shared_ptr<CaptureSink> sink;
        dispatch_request(*app, make_request(command, std::move(args), label,
                                            std::string("lumivander://localhost/ui.html"), &sink));
        return sink->wait();
    }
    Json json(const std::string& command, Json args, const std::string& label = "main") {
        auto o = call(command, std::move(args), label);
        EXPECT_EQ(o.kind, Outcome::Kind::Json) << command << ": " << o.body;
        return parse_json(o.body);
    }
    // A chunk as the page sends it: raw bytes, the arguments in headers.
    Json write(const Headers& headers, std::string body, bool raw = true, const std::string& label = "main") {
        std::shared_ptr<CaptureSink> sink;
        // With raw set to false a JSON body goes out in place of the bytes while the headers stay,
        // which is the one way here to reach the refusal of a body that is not binary.
        auto r = make_request("teach_save_write", raw ? Json() : Json{{"x", 1}}, label,
                              std::string("lumivander://localhost/ui.html"), &sink);
        r.raw_body = raw;
        r.raw = std::move(body);
        r.headers = headers;
        dispatch_request(*app, std::move(r));
        auto o = sink->wait();
        EXPECT_EQ(o.kind, Outcome::Kind::Json) << o.body;
        return parse_json(o.body);
    }
    Json write_at(std::uint64_t token, const std::string& name, std::uint64_t offset, std::string body) {
        return write({{"token", std::to_string(token)}, {"name", name}, {"offset", std::to_string(offset)}},
                     std::move(body));
    }
    // Does not check "ok"; tests that expect a refusal use it as well.
    Json begin(const std::string& root, const std::string& folder) {
        return json("teach_save_begin", {{"root", root}, {"folder", folder}});
    }
    fs::path documents_root() const { return home.path() / "Documents" / "晴岚画匣授课"; }
    // Where copies for sending are placed: the user's data folder, below the App's identifier,
    // away from the lesson folders.
    fs::path send_area() const { return home.path() / ".local/share" / AppIdentity{}.identifier / "teach-send"; }
    // An absolute root of the teacher's choice, outside the default one.
    fs::path lessons() const { return home.path() / "lessons"; }

    TempHome home;
    std::unique_ptr<App> app;
    std::shared_ptr<platform::FakeDesktop> desktop;
};

Json failure(const std::string& text) { return Json{{"ok", false}, {"error", text}}; }

TEST(TeachFileNames, AllowOnlyPlainAsciiNamesOfImageFormats) {
    struct Case { std::string name; bool allowed; };
    // 76 letters and ".psd" are 80 characters, the longest allowed; 77 are one too many. The last
    // extension decides, so "a.jpg.part" is refused and a page cannot name a part file. The name
    // with a NUL gives its length, 6, because otherwise the string would end at "a" and test
    // something else.
    const std::vector<Case> cases = {
        {"a.PSD", true},       {"a.b.jpg", true},   {"x-1_2.3FR", true},      {"photo.RwL", true},
        {std::string(76, 'n') + ".psd", true},      {std::string(77, 'n') + ".psd", false},
        {".psd", false},       {"a", false},        {"a.", false},           {"a.txt", false},
        {"a b.jpg", false},    {"图.jpg", false},   {"a/b.jpg", false},      {"a\\b.jpg", false},
        {"", false},           {"a.jpg.part", false}, {"a.gif", false},      {std::string("a\0.jpg", 6), false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_teach_file_name(c.name), c.allowed) << c.name;
}

TEST(TeachFolderNames, BecomeOneCleanComponent) {
    // Each of these characters takes 3 bytes in UTF-8. The expected cut is at 80 characters, which
    // is 240 bytes, so the limit counts characters and does not split one.
    const std::string hundred = [] {
        std::string s;
        for (int i = 0; i < 100; ++i) s += "课";
        return s;
    }();
    std::string eighty;
    for (int i = 0; i < 80; ++i) eighty += "课";
    struct Case { std::string raw, cleaned; };
    // Forbidden characters become underscores one for one, then spaces and dots go from the ends:
    // "../etc" turns into ".._etc" and then "_etc". U+0085 is two bytes in UTF-8 but one control
    // character, hence one underscore. The literal with \x01 is in two pieces because a following
    // "b" would be read as part of the hex number.
    const std::vector<Case> cases = {
        {"a/b", "a_b"},
        {"...", "未分类"},
        {" . ", "未分类"},
        {"存档\\2026-10-31_人像", "存档_2026-10-31_人像"},
        {"a:*?\"<>|b", "a_______b"},
        {"..", "未分类"},
        {"../etc", "_etc"},
        {"\u3000 .人像. \u3000", "人像"},
        {std::string("a\x01") + "b\x7f", "a_b_"},
        {"a\u0085b", "a_b"},
        {hundred, eighty},
        {"2026-10-31_人像", "2026-10-31_人像"},
    };
    // The second argument is the name used when cleaning leaves nothing.
    for (const auto& c : cases) EXPECT_EQ(clean_folder_name(c.raw, "未分类"), c.cleaned) << c.raw;
}

TEST_F(TeachFiles, SaveBeginConfinesTheLessonFolderBelowTheRoot) {
    write_file(lessons() / "taken", "x");
    // An empty error means that the call succeeds and dir is checked; otherwise error is the start
    // of the expected text and dir is not used.
    struct Case { std::string root, folder; fs::path dir; std::string error; };
    // A blank folder, the ideographic space included, means the root itself, while " . " is not
    // blank and ends as the fallback name below the root. "D:课" has a drive letter but no absolute
    // path. The root "taken" is a file, so it fails with and without a folder name.
    const std::vector<Case> cases = {
        {"", "", documents_root(), ""},
        {" \u3000", "\u3000", documents_root(), ""},
        {"", "2026-10-31_人像", documents_root() / "2026-10-31_人像", ""},
        {lessons().string(), " . ", lessons() / "未分类", ""},
        {lessons().string(), "../up", lessons() / "_up", ""},
        {lessons().string(), "存档\\2026-10-31_人像", lessons() / "存档_2026-10-31_人像", ""},
        {"lessons", "a", {}, "保存位置要是完整路径（比如 D:\\授课）"},
        {"D:课", "a", {}, "保存位置要是完整路径（比如 D:\\授课）"},
        {(lessons() / "taken").string(), "a", {}, "建文件夹失败："},
        {(lessons() / "taken").string(), "", {}, "建文件夹失败："},
    };
    for (const auto& c : cases) {
        auto reply = begin(c.root, c.folder);
        if (c.error.empty()) {
            // Stops the test, because the lines after it need "dir" and "token".
            ASSERT_EQ(reply["ok"], true) << c.root << " " << reply;
            EXPECT_EQ(reply["dir"], c.dir.string()) << c.root << " / " << c.folder;
            EXPECT_TRUE(fs::is_directory(c.dir)) << c.dir;
            EXPECT_TRUE(reply["token"].is_number_unsigned());
        } else {
            EXPECT_EQ(reply["ok"], false) << c.root << " / " << c.folder;
            EXPECT_TRUE(reply.value("error", "").starts_with(c.error)) << reply;
        }
    }
    // Where "../up" would have ended had it been followed as a path.
    EXPECT_FALSE(fs::exists(home.path() / "up"));
    // The default root is only named, never made, by the display command.
    fs::remove_all(documents_root());
    EXPECT_EQ(json("teach_default_root", Json::object()), (Json{{"ok", true}, {"path", documents_root().string()}}));
    EXPECT_FALSE(fs::exists(documents_root()));
}

TEST_F(TeachFiles, SaveFlowWritesChunksAtTheirOffsetsAndFinishesInOneStep) {
    auto b = begin(lessons().string(), "课");
    ASSERT_EQ(b["ok"], true) << b;
    std::uint64_t t = b["token"];
    // Bytes collect in the part file beside the final name; the final name appears with
    // teach_save_finish.
    fs::path dir = lessons() / "课", part = dir / "a.psd.part", final_file = dir / "a.psd";

    EXPECT_EQ(json("teach_save_stat", {{"token", t}, {"name", "a.psd"}}),
              (Json{{"ok", true}, {"exists", false}, {"path", final_file.string()}}));
    // kChunk is a multiple of 256, so with the same seed the second piece would begin like the
    // first. The other seed makes swapped or repeated pieces visible.
    const std::string first = pattern(kChunk, 'a'), second = pattern(1000, 'q');
    EXPECT_EQ(write_at(t, "a.psd", 0, first), (Json{{"ok", true}, {"got", kChunk}}));
    // "got" is the length of the part file after the write, not the size of this piece: 8388608 +
    // 1000.
    EXPECT_EQ(write_at(t, "a.psd", kChunk, second), (Json{{"ok", true}, {"got", kChunk + 1000}}));

    // Refusals change nothing on disk.
    struct Refusal { Headers headers; std::string body; bool raw; Json reply; };
    const std::string tok = std::to_string(t);
    // The part file is now kChunk + 1000 bytes long. A write is taken at that offset, to append,
    // or at 0, to start again; 5 lies inside and kChunk + 1001 leaves a gap of one byte. A missing
    // or unreadable offset counts as a wrong one, not as 0. Several rows do use 0, so they also
    // show that the refusal comes before the part file is emptied.
    const std::vector<Refusal> refusals = {
        {{{"token", tok}, {"name", "a.psd"}, {"offset", "5"}}, "zz", true, failure("写文件失败：位置对不上")},
        {{{"token", tok}, {"name", "a.psd"}, {"offset", std::to_string(kChunk + 1001)}}, "zz", true,
         failure("写文件失败：位置对不上")},
        {{{"token", tok}, {"name", "a.psd"}}, "zz", true, failure("写文件失败：位置对不上")},
        {{{"token", tok}, {"name", "a.psd"}, {"offset", "x1"}}, "zz", true, failure("写文件失败：位置对不上")},
        {{{"token", tok}, {"name", "a.psd"}, {"offset", "0"}}, std::string(kChunk + 1, 'z'), true,
         failure("一次最多写 8MB")},
        {{{"token", tok}, {"name", "a b.psd"}, {"offset", "0"}}, "zz", true, failure("文件名不合规")},
        {{{"token", tok}, {"name", "a.psd"}, {"offset", "0"}}, "", false, failure("文件内容必须以二进制发送")},
        {{{"token", "999999"}, {"name", "a.psd"}, {"offset", "0"}}, "zz", true, failure("保存令牌无效，重新点一次")},
        {{{"name", "a.psd"}, {"offset", "0"}}, "zz", true, failure("保存令牌无效，重新点一次")},
    };
    for (const auto& c : refusals) EXPECT_EQ(write(c.headers, c.body, c.raw), c.reply) << dump_json(Json(c.headers));
    // Checked after all the refusals together: one changed byte from any of them would show here.
    EXPECT_EQ(read_file(part), first + second);
    EXPECT_FALSE(fs::exists(final_file));

    // An unfinished download never counts as downloaded.
    EXPECT_EQ(json("teach_save_stat", {{"token", t}, {"name", "a.psd"}})["exists"], false);
    EXPECT_EQ(json("teach_save_finish", {{"token", t}, {"name", "a.psd"}}),
              (Json{{"ok", true}, {"path", final_file.string()}}));
    EXPECT_EQ(read_file(final_file), first + second);
    EXPECT_FALSE(fs::exists(part));
    EXPECT_EQ(json("teach_save_stat", {{"token", t}, {"name", "a.psd"}}),
              (Json{{"ok", true}, {"exists", true}, {"size", kChunk + 1000}, {"path", final_file.string()}}));

    // A second download of the name starts afresh at 0 and replaces the finished file.
    EXPECT_EQ(write_at(t, "a.psd", 0, "old-part-bytes"), (Json{{"ok", true}, {"got", 14}}));
    // The second write at 0 empties the 14 bytes of the first, so "got" is 3 and nothing of the
    // older text remains behind "new".
    EXPECT_EQ(write_at(t, "a.psd", 0, "new"), (Json{{"ok", true}, {"got", 3}}));
    EXPECT_EQ(read_file(part), "new");
    EXPECT_EQ(json("teach_save_finish", {{"token", t}, {"name", "a.psd"}})["ok"], true);
    // The finished file of the first download was still there, so finishing replaces a file of the
    // same name.
    EXPECT_EQ(read_file(final_file), "new");

    // An empty body at 0 makes an empty part file; the save token outlives its use.
    EXPECT_EQ(write_at(t, "b.jpg", 0, ""), (Json{{"ok", true}, {"got", 0}}));
    // file_size throws when there is no file, so this also shows that an empty body creates one.
    EXPECT_EQ(fs::file_size(dir / "b.jpg.part"), 0u);
    // Nothing was written for c.jpg, so there is no part file to finish.
    EXPECT_EQ(json("teach_save_finish", {{"token", t}, {"name", "c.jpg"}})["error"].get<std::string>().rfind("收尾失败：", 0), 0u);
    for (const char* bad : {".psd", "a.txt", "../a.psd"}) {
        EXPECT_EQ(json("teach_save_stat", {{"token", t}, {"name", bad}}), failure("文件名不合规"));
        EXPECT_EQ(json("teach_save_finish", {{"token", t}, {"name", bad}}), failure("文件名不合规"));
    }
    // 0 stands for a token that no begin returned.
    EXPECT_EQ(json("teach_save_stat", {{"token", 0}, {"name", "a.psd"}}), failure("保存令牌无效，重新点一次"));
}

TEST_F(TeachFiles, AFailedFinishLeavesThePartFileAndTheEntryAtTheFinalName) {
    auto b = begin(lessons().string(), "");
    std::uint64_t t = b["token"];
    fs::path dir = lessons();
    // A folder with something in it at the final name: a file cannot be renamed over it, so the
    // finish fails.
    write_file(dir / "a.jpg" / "keep.txt", "teacher's");
    ASSERT_EQ(write_at(t, "a.jpg", 0, "download")["ok"], true);
    auto reply = json("teach_save_finish", {{"token", t}, {"name", "a.jpg"}});
    EXPECT_EQ(reply["ok"], false);
    EXPECT_TRUE(reply.value("error", "").starts_with("收尾失败：")) << reply;
    // The downloaded bytes are kept, so a failed finish does not cost the download.
    EXPECT_EQ(read_file(dir / "a.jpg.part"), "download");
    EXPECT_EQ(read_file(dir / "a.jpg" / "keep.txt"), "teacher's");
    // A folder of the final name is not a downloaded file.
    EXPECT_EQ(json("teach_save_stat", {{"token", t}, {"name", "a.jpg"}})["exists"], false);
}

TEST_F(TeachFiles, OpenFolderShowsTheLessonFolderWhileItExists) {
    std::uint64_t t = begin(lessons().string(), "课")["token"];
    EXPECT_EQ(json("teach_open_folder", {{"token", t}}), (Json{{"ok", true}, {"path", (lessons() / "课").string()}}));
    EXPECT_EQ(desktop->folders, std::vector<std::string>{(lessons() / "课").string()});
    // The desktop refuses from here on. The folder still exists at the next call, so that failure
    // is the launch itself.
    desktop->accept = false;
    EXPECT_EQ(json("teach_open_folder", {{"token", t}})["ok"], false);
    fs::remove_all(lessons() / "课");
    EXPECT_EQ(json("teach_open_folder", {{"token", t}}), failure("这个文件夹已经不在了"));
    // An unknown token gets the same text as a folder that has been deleted.
    EXPECT_EQ(json("teach_open_folder", {{"token", 0}}), failure("这个文件夹已经不在了"));
    // The accepted and the refused launch; the two calls without a folder did not reach the
    // desktop.
    EXPECT_EQ(desktop->folders.size(), 2u);
}

TEST_F(TeachFiles, SendFlowHandsOutACopyPathReadsItInChunksAndCleansUp) {
    // Upper case on purpose: the extension in the path below is in lower case.
    auto b = json("teach_send_begin", {{"ext", "PSD"}});
    ASSERT_EQ(b["ok"], true) << b;
    std::uint64_t t = b["token"];
    const std::string n = std::to_string(t);
    // The token appears in both the folder and the file name, so two sends have separate folders,
    // and cleaning one leaves the other alone.
    fs::path copy = send_area() / ("s" + n) / ("ps-" + n + ".psd");
    EXPECT_EQ(b["path"], copy.string());
    EXPECT_TRUE(fs::is_directory(copy.parent_path()));
    // The command hands out a path and makes its folder; the file is for another program to save,
    // so until then the stat reports that nothing has arrived.
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_EQ(json("teach_send_stat", {{"token", t}}), failure("PS 还没把文档存出来（或者存失败了）"));

    // Longer than one read may be, so that at least two reads are needed.
    const std::string bytes = pattern(kChunk + 4096, 'c');
    write_file(copy, bytes);
    EXPECT_EQ(json("teach_send_stat", {{"token", t}}), (Json{{"ok", true}, {"size", bytes.size()}, {"path", copy.string()}}));

    struct Read { std::uint64_t offset, length; std::string bytes, error; };
    const std::uint64_t size = bytes.size();
    // A read that reaches past the end returns what is left: at kChunk it asks for 8 MiB and gets
    // 4096 bytes. An offset equal to the size is already refused, so a reader must stop by the
    // size from the stat and not wait for an empty piece. A length of 0 is refused like one that
    // is too large.
    const std::vector<Read> reads = {
        {0, kChunk, bytes.substr(0, kChunk), ""},
        {kChunk, kChunk, bytes.substr(kChunk), ""},
        {size - 10, kChunk, bytes.substr(size - 10), ""},
        {5, 3, bytes.substr(5, 3), ""},
        {size, 1, "", "读的位置超过文件大小了"},
        {size + 7, 1, "", "读的位置超过文件大小了"},
        {0, 0, "", "一次最多读 8MB"},
        {0, kChunk + 1, "", "一次最多读 8MB"},
    };
    for (const auto& c : reads) {
        auto o = call("teach_send_read", {{"token", t}, {"offset", c.offset}, {"length", c.length}});
        if (c.error.empty()) {
            ASSERT_EQ(o.kind, Outcome::Kind::Bytes) << c.offset << " " << o.body;
            // A plain true or false, because EXPECT_EQ would print up to 8 MiB of bytes on a
            // failure.
            EXPECT_TRUE(o.body == c.bytes) << c.offset << "+" << c.length << ": " << o.body.size() << " bytes";
        } else {
            EXPECT_EQ(o.kind, Outcome::Kind::Reject) << c.offset;
            EXPECT_EQ(parse_json(o.body), c.error) << c.offset << "+" << c.length;
        }
    }

    EXPECT_EQ(json("teach_send_clean", {{"token", t}}), (Json{{"ok", true}}));
    // Cleaning again with a token that is already gone also succeeds, so a caller may repeat it
    // freely.
    EXPECT_EQ(json("teach_send_clean", {{"token", t}}), (Json{{"ok", true}}));
    EXPECT_FALSE(fs::exists(copy.parent_path()));
    // Cleaning drops the token along with the folder: the text is now that of an invalid token, no
    // longer that of a file not yet saved.
    EXPECT_EQ(json("teach_send_stat", {{"token", t}}), failure("临时文件令牌无效，重新点一次发送"));
    auto o = call("teach_send_read", {{"token", t}, {"offset", 0}, {"length", 1}});
    EXPECT_EQ(o.kind, Outcome::Kind::Reject);
    EXPECT_EQ(parse_json(o.body), "临时文件令牌无效，重新点一次发送");
}

TEST_F(TeachFiles, SendBeginTakesOnlyTheSixFormatsAndSharesTheCounterWithSaves) {
    // Apart from upper and lower case the extension has to match exactly: a dot in front, a space
    // behind or the spelling "jpeg" is refused.
    for (const char* ext : {"jpeg", ".psd", "gif", "", "psd "})
        EXPECT_EQ(json("teach_send_begin", {{"ext", ext}}), failure("只能另存成 PSD / PSB / TIFF / JPG / PNG")) << ext;
    std::uint64_t last = begin(lessons().string(), "")["token"];
    for (const char* ext : {"psb", "TIF", "tiff", "jpg", "Png"}) {
        auto b = json("teach_send_begin", {{"ext", ext}});
        ASSERT_EQ(b["ok"], true) << ext;
        std::uint64_t t = b["token"];
        // Save and send tokens come from one counter, so a number is not given out twice between
        // the two flows, and each begin here takes the next one.
        EXPECT_EQ(t, last + 1) << ext;
        EXPECT_TRUE(b["path"].get<std::string>().ends_with("ps-" + std::to_string(t) + "." + ascii_lower(ext)));
        last = t;
    }
    EXPECT_EQ(std::uint64_t(begin(lessons().string(), "")["token"]), last + 1);
}

TEST_F(TeachFiles, CleaningTheSendFolderNeverFollowsALinkOut) {
    write_file(home.path() / "outside" / "precious.psd", "mine");
    auto b = json("teach_send_begin", {{"ext", "psd"}});
    fs::path copy = b["path"].get<std::string>();
    // One link to a folder inside the send folder, and below it one at the very path of the copy.
    // Cleaning has to remove the links themselves; following either would delete the teacher's own
    // file.
    fs::create_directory_symlink(home.path() / "outside", copy.parent_path() / "link");
    fs::create_symlink(home.path() / "outside" / "precious.psd", copy);
    EXPECT_EQ(json("teach_send_clean", {{"token", b["token"]}}), (Json{{"ok", true}}));
    EXPECT_FALSE(fs::exists(copy.parent_path()));
    EXPECT_EQ(read_file(home.path() / "outside" / "precious.psd"), "mine");
}

TEST_F(TeachFiles, OnlyTheMainWindowTouchesCourseFiles) {
    std::uint64_t save = begin(lessons().string(), "")["token"];
    auto s = json("teach_send_begin", {{"ext", "png"}});
    std::uint64_t send = s["token"];
    // The tokens and the file are real, so each call in the loop would have something to work on
    // if the caller test let it through.
    write_file(s["path"].get<std::string>(), "png-bytes");
    const Json guard = failure("只能从软件主窗口操作授课文件");
    // "Main" and "main " show that the label is compared exactly, with case and spaces.
    for (const std::string label : {"snip-0", "viewer", "Main", "main "}) {
        EXPECT_EQ(json("teach_save_begin", {{"root", ""}, {"folder", ""}}, label), guard) << label;
        EXPECT_EQ(write({{"token", std::to_string(save)}, {"name", "a.png"}, {"offset", "0"}}, "x", true, label), guard);
        EXPECT_EQ(json("teach_save_stat", {{"token", save}, {"name", "a.png"}}, label), guard);
        EXPECT_EQ(json("teach_save_finish", {{"token", save}, {"name", "a.png"}}, label), guard);
        EXPECT_EQ(json("teach_open_folder", {{"token", save}}, label), guard);
        EXPECT_EQ(json("teach_send_begin", {{"ext", "png"}}, label), guard);
        EXPECT_EQ(json("teach_send_stat", {{"token", send}}, label), guard);
        EXPECT_EQ(json("teach_send_clean", {{"token", send}}, label), guard);
        auto o = call("teach_send_read", {{"token", send}, {"offset", 0}, {"length", 4}}, label);
        EXPECT_EQ(o.kind, Outcome::Kind::Reject);
        // The read replies with bytes when it succeeds, so its refusal is a rejection with its own
        // text and not the JSON of the other commands.
        EXPECT_EQ(parse_json(o.body), "只能从软件主窗口读授课文件");
        // The default root is answered for every one of these windows; it names a path and touches
        // no file.
        EXPECT_EQ(json("teach_default_root", Json::object(), label)["path"], documents_root().string());
    }
    EXPECT_FALSE(fs::exists(lessons() / "a.png.part"));
    EXPECT_TRUE(desktop->folders.empty());
    // The 9 bytes of "png-bytes" are still there, so the cleaning asked for by the other windows
    // did nothing and the token is still good.
    EXPECT_EQ(json("teach_send_stat", {{"token", send}})["size"], 9);
}

}  // namespace
}  // namespace k4::test
