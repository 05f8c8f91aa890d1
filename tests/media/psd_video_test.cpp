// The process-video file commands through the real dispatcher, on real files in a temporary
// HOME: the output folder below the Desktop, the write-name rule, replacing writes, the music
// refusals (only files dropped on the main window are read), opening the folder, and the
// caller test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "core/app.h"
#include "k4_test_support.h"
#include "media/psd_video.h"
#include "media/teach_files.h"
#include "platform/fake/fake_desktop.h"
#include "platform/fake/fake_event_loop.h"
#include "shell/dispatcher.h"
#include "shell/file_drops.h"

namespace k4::test {
namespace {

namespace fs = std::filesystem;

// Since the parent folders are made too, this also serves to put a folder with something in it at
// a name where a command wants a file.
void write_file(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}
// Compared with the whole reply, so a refusal that carried a further key, such as a path or a
// token, would fail the test.
Json failure(const std::string& text) { return Json{{"ok", false}, {"error", text}}; }

// Sends the video commands through the dispatcher in the three forms they take: JSON arguments
// (json), a raw body with headers (write), and a reply of bytes or a rejection (read_audio).
class PsdVideoFiles : public ::testing::Test {
protected:
    void SetUp() override {
        app = std::make_unique<App>(AppIdentity{}, std::make_unique<platform::FakeEventLoop>());
        desktop = std::make_shared<platform::FakeDesktop>();
        // The test keeps its own pointer to the fake desktop, to see which folders were opened and
        // to make it refuse.
        app->services().add<platform::Desktop>(desktop, "Desktop");
        install_file_drops(*app);
        register_psd_video_commands(app->commands());
        // The course commands are here for one test, which offers a course token to the video
        // command for opening a folder.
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
    Json begin(const std::string& folder, const std::string& label = "main") {
        return json("psd_video_begin", {{"folder", folder}}, label);
    }
    // A video as the page sends it: the bytes as the raw body, token and name in headers.
    Json write(const Headers& headers, std::string body, bool raw = true, const std::string& label = "main") {
        std::shared_ptr<CaptureSink> sink;
        auto r = make_request("psd_video_write_file", raw ? Json() : Json{{"x", 1}}, label,
                              std::string("lumivander://localhost/ui.html"), &sink);
        // The flag, not the length of the body, says that the body is binary. With raw set to
        // false the request carries JSON instead, and everything else stays the same.
        r.raw_body = raw;
        r.raw = std::move(body);
        r.headers = headers;
        dispatch_request(*app, std::move(r));
        auto o = sink->wait();
        EXPECT_EQ(o.kind, Outcome::Kind::Json) << o.body;
        return parse_json(o.body);
    }
    // Header values are text, so the token travels as decimal digits.
    Json write_as(std::uint64_t token, const std::string& name, std::string body) {
        return write({{"token", std::to_string(token)}, {"name", name}}, std::move(body));
    }
    // What the page's readAudio gets: the bytes, or the rejection text.
    std::string read_audio(const std::string& path, const std::string& label = "main") {
        auto o = call("psd_video_read_audio", {{"path", path}}, label);
        // The prefix keeps the content of a file apart from an error text, so that one string
        // column in a table can hold either.
        if (o.kind == Outcome::Kind::Bytes) return "bytes:" + o.body;
        EXPECT_EQ(o.kind, Outcome::Kind::Reject) << o.body;
        // The body of a rejection is a JSON string, so it is parsed to get the plain text.
        return parse_json(o.body).get<std::string>();
    }
    // The place used when no XDG setting names another desktop folder.
    fs::path video_root() const { return home.path() / "Desktop" / "修图过程视频"; }

    TempHome home;
    std::unique_ptr<App> app;
    std::shared_ptr<platform::FakeDesktop> desktop;
};

TEST(PsdVideoNames, WritesTakeOnlyPlainAsciiVideoCoverAndPlanNames) {
    struct Case { std::string name; bool allowed; };
    // The length rule at its edge: 76 letters and ".mp4" make 80 characters and pass, 77 make 81
    // and fail. The extension counts in either case and needs a stem before it. Because
    // "a.mp4.tmp" is refused, a page cannot name the temporary file of a write.
    const std::vector<Case> cases = {
        {"9x16-blur.mp4", true}, {"9x16-blur-cover.png", true}, {"COVER.PNG", true}, {"plan.json", true},
        {"a.MP4", true},         {std::string(76, 'n') + ".mp4", true},
        {".mp4", false},         {"a.mov", false},  {"a b.mp4", false},   {"图.mp4", false},
        {std::string(77, 'n') + ".mp4", false},     {"a/b.mp4", false},   {"mp4", false},
        {"a.mp4.tmp", false},    {"", false},       {"a.jpg", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_psd_video_file_name(c.name), c.allowed) << c.name;
}

TEST(PsdVideoNames, MusicNeedsAnAbsolutePathWithOneOfTheSevenExtensions) {
    struct Case { std::string path; bool music; };
    // What counts is the extension of the last component: a dot in a folder name does not help,
    // "/m/.mp3" is a hidden file with no extension, and a space at the end makes a different
    // extension. The last row is not valid UTF-8 and must give false without throwing.
    const std::vector<Case> cases = {
        {"/m/song.MP3", true}, {"/m/song.oga", true}, {"/m/a.b.Flac", true}, {"/m/x.wav", true},
        {"/m/x.m4a", true},    {"/m/x.aac", true},    {"/m/x.ogg", true},
        {"/m/song.mp4", false}, {"song.mp3", false},  {"m/song.mp3", false}, {"/m/mp3", false},
        {"/m/.mp3", false},    {"/m.mp3/song", false}, {"/m/song.mp3 ", false}, {"", false},
        {std::string("/m/x.\xff\xfe"), false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_music_path(c.path), c.music) << c.path;
}

TEST_F(PsdVideoFiles, BeginMakesOneCleanedFolderBelowTheDesktopPerCall) {
    struct Case { std::string folder; std::string dir; };
    // Spaces, the ideographic space and dots are stripped from the ends, and a name with nothing
    // left becomes the fallback. A slash turns into an underscore, so "a/b" is one folder and not
    // two levels.
    const std::vector<Case> cases = {
        {"", "未命名"}, {" \u3000", "未命名"}, {"...", "未命名"}, {"a/b", "a_b"}, {"a_0203_1005", "a_0203_1005"},
    };
    // Starting from 0 makes the first comparison demand a token of at least 1; after that each
    // token must be greater than the one before.
    std::uint64_t last = 0;
    for (const auto& c : cases) {
        auto reply = begin(c.folder);
        ASSERT_EQ(reply["ok"], true) << c.folder << ": " << reply.dump();
        EXPECT_EQ(reply["dir"], (video_root() / c.dir).string()) << c.folder;
        EXPECT_TRUE(fs::is_directory(video_root() / c.dir)) << c.folder;
        EXPECT_GT(reply["token"].get<std::uint64_t>(), last);
        last = reply["token"].get<std::uint64_t>();
    }
    // The same name twice reuses the folder with a new token each time.
    auto a = begin("a/b"), b = begin("a/b");
    EXPECT_EQ(a["dir"], b["dir"]);
    EXPECT_NE(a["token"], b["token"]);
}

TEST_F(PsdVideoFiles, TheDesktopIsTheXdgDesktopFolder) {
    // The user's XDG settings file, where $HOME stands for the home folder. Neither desktop folder
    // in this test exists beforehand; begin makes the whole path.
    write_file(home.path() / ".config" / "user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/桌面\"\n");
    EXPECT_EQ(begin("a")["dir"], (home.path() / "桌面" / "修图过程视频" / "a").string());
    ::setenv("XDG_DESKTOP_DIR", (home.path() / "elsewhere").c_str(), 1);
    // The settings file is still there and says otherwise, so the environment variable wins over
    // it.
    EXPECT_EQ(begin("a")["dir"], (home.path() / "elsewhere" / "修图过程视频" / "a").string());
    // A file where the folder should go: no folder, no token.
    write_file(home.path() / "elsewhere" / "修图过程视频" / "taken", "x");
    auto reply = begin("taken");
    EXPECT_EQ(reply["ok"], false);
    // Only the start is fixed; the rest is the reason given by the system.
    EXPECT_EQ(reply["error"].get<std::string>().rfind("建文件夹失败：", 0), 0u) << reply.dump();
    ::unsetenv("HOME");
    ::unsetenv("XDG_DESKTOP_DIR");
    EXPECT_EQ(begin("a"), failure("找不到桌面文件夹：XDG_DESKTOP_DIR 和 HOME 都没有设置"));
}

TEST_F(PsdVideoFiles, WritesReplaceTheFileWholeAndRefuseBadNamesAndTokens) {
    auto b = begin("a_0203_1005");
    auto token = b["token"].get<std::uint64_t>();
    fs::path dir = b["dir"].get<std::string>();
    // The whole reply is compared; "first video" is 11 bytes.
    EXPECT_EQ(write_as(token, "9x16-blur.mp4", "first video"),
              (Json{{"ok", true}, {"path", (dir / "9x16-blur.mp4").string()}, {"bytes", 11}}));
    EXPECT_EQ(write_as(token, "9x16-blur.mp4", "2nd")["bytes"], 3);
    // The second video is shorter than the first. Written over the old bytes in place it would
    // read "2ndst video"; the exact "2nd" shows that the file was replaced.
    EXPECT_EQ(read_file(dir / "9x16-blur.mp4"), "2nd");
    // A plus sign before the digits is accepted in the token header, whereas "12x" below is
    // refused: the text has to be a number to its end.
    EXPECT_EQ(write({{"token", "+" + std::to_string(token)}, {"name", "COVER.PNG"}}, "png")["ok"], true);

    // The token is good in each of these, so it can only be the name that is refused.
    for (const std::string& bad : std::vector<std::string>{".mp4", "a.mov", "a b.mp4", std::string(77, 'n') + ".mp4"})
        EXPECT_EQ(write_as(token, bad, "x"), failure("文件名不合规")) << bad;
    EXPECT_EQ(write({{"name", "a.mp4"}}, "x"), failure("保存令牌无效，重新点一次「出片」"));
    EXPECT_EQ(write({{"token", "12x"}, {"name", "a.mp4"}}, "x"), failure("保存令牌无效，重新点一次「出片」"));
    // A well-formed number that was not handed out gets the same text as a missing or unreadable
    // token.
    EXPECT_EQ(write_as(token + 1000, "a.mp4", "x"), failure("保存令牌无效，重新点一次「出片」"));
    EXPECT_EQ(write({{"token", std::to_string(token)}, {"name", "a.mp4"}}, "", false), failure("文件内容必须以二进制发送"));

    // A write that cannot finish leaves the earlier video as it was, never a half one.
    write_file(dir / "9x16-blur.mp4.tmp" / "in-the-way", "x");
    // The folder put at the temporary name is not empty, so it can neither be opened as a file nor
    // removed as a simple leftover, and the write fails before it reaches the finished video.
    auto failed = write_as(token, "9x16-blur.mp4", "third, longer video");
    EXPECT_EQ(failed["ok"], false);
    EXPECT_EQ(failed["error"].get<std::string>().rfind("写文件失败：", 0), 0u) << failed.dump();
    EXPECT_EQ(read_file(dir / "9x16-blur.mp4"), "2nd");
}

TEST_F(PsdVideoFiles, MusicIsReadOnlyWhenDroppedOnTheMainWindow) {
    const fs::path music = home.path() / "music";
    write_file(music / "song.MP3", "ID3 song");
    write_file(music / "song.oga", "OggS");
    write_file(music / "song.mp4", "video");
    // A folder with a music name passes the name rule and the drop rule, and is refused when it
    // turns out not to be a file.
    fs::create_directories(music / "x.mp3");
    {
        // The unnamed stream creates the empty file and closes at once; resize_file needs a file
        // that exists.
        std::ofstream(music / "huge.flac");
        fs::resize_file(music / "huge.flac", kPsdVideoMusicLimit + 1);  // sparse: nothing is written
    }
    write_file(music / "elsewhere.wav", "RIFF");
    // gone.wav is in the drop though it was not created, so its read passes the name and drop
    // rules and ends in the system's own error.
    record_file_drop(*app, "main", {(music / "song.MP3").string(), (music / "song.oga").string(), (music / "song.mp4").string(),
                                    (music / "x.mp3").string(), (music / "huge.flac").string(), (music / "gone.wav").string()});
    record_file_drop(*app, "viewer", {(music / "elsewhere.wav").string()});

    const std::string not_music = "不是音乐文件（要 mp3 / wav / m4a / aac / flac / ogg）";
    struct Case { std::string path, answer; };
    // The order of the checks shows here: the relative path and the name with a space at the end
    // were not dropped either, yet they are answered as "not music", so the name is judged before
    // the drop.
    const std::vector<Case> cases = {
        {(music / "song.MP3").string(), "bytes:ID3 song"},
        {(music / "song.oga").string(), "bytes:OggS"},
        {(music / "song.mp4").string(), not_music},
        {"music/song.MP3", not_music},
        {(music / "x.mp3").string(), "拖进来的不是文件"},
        {(music / "huge.flac").string(), "音乐文件太大（超过 300MB）"},
        // Dropped on another window, or never dropped: a page cannot name any file it likes.
        {(music / "elsewhere.wav").string(), "读不到这个文件：不是拖进来的文件"},
        {(music / "never.mp3").string(), "读不到这个文件：不是拖进来的文件"},
        {(music / "song.MP3 ").string(), not_music},
    };
    for (const auto& c : cases) EXPECT_EQ(read_audio(c.path), c.answer) << c.path;
    // Checked apart from the table because only the beginning of the text is fixed.
    EXPECT_EQ(read_audio((music / "gone.wav").string()).rfind("读不到这个文件：No such file or directory", 0), 0u);
}

TEST_F(PsdVideoFiles, OpenFolderShowsTheFolderOfItsOwnTokensWhileItExists) {
    auto b = begin("a");
    auto token = b["token"].get<std::uint64_t>();
    EXPECT_EQ(json("psd_video_open_folder", {{"token", token}}), (Json{{"ok", true}, {"path", b["dir"]}}));
    ASSERT_EQ(desktop->folders.size(), 1u);
    EXPECT_EQ(desktop->folders[0], b["dir"].get<std::string>());

    // A course token is a number of another table, even where the numbers meet.
    std::uint64_t course = 0;
    while (course <= token) course = json("teach_save_begin", {{"root", ""}, {"folder", "x"}})["token"].get<std::uint64_t>();
    // The loop begins courses until their number has passed the one video token handed out so far,
    // so this number exists in the course table and not in the video table.
    EXPECT_EQ(json("psd_video_open_folder", {{"token", course}}), failure("这次出片的文件夹记录已失效"));

    // A known token is not enough: the folder is looked for again at each opening.
    fs::remove_all(b["dir"].get<std::string>());
    EXPECT_EQ(json("psd_video_open_folder", {{"token", token}}), failure("文件夹已经不在了"));
    // Stands in for a file manager that does not start.
    desktop->accept = false;
    auto c = begin("c");
    EXPECT_EQ(json("psd_video_open_folder", {{"token", c["token"]}}), failure("无法启动文件管理器（xdg-open）"));
    // The accepted opening and the refused one both reached the desktop; the course token and the
    // deleted folder were turned away before it.
    EXPECT_EQ(desktop->folders.size(), 2u);
}

TEST_F(PsdVideoFiles, OtherWindowsGetEachCommandsRefusalAndTouchNothing) {
    auto token = begin("a")["token"].get<std::uint64_t>();
    // With the folder gone, its absence at the end shows that none of the refused calls made it
    // again.
    fs::remove_all(video_root());
    const fs::path song = home.path() / "song.mp3";
    write_file(song, "ID3");
    // The song was dropped on the calling "viewer" window itself, so the refusal comes from the
    // caller test and not from a missing drop.
    record_file_drop(*app, "viewer", {song.string()});
    for (std::string label : {"viewer", "l4", "snip-0"}) {
        EXPECT_EQ(begin("b", label), failure("只能从软件主窗口保存视频")) << label;
        // The token is one the main window really received; holding it does not help another
        // window.
        EXPECT_EQ(write({{"token", std::to_string(token)}, {"name", "a.mp4"}}, "x", true, label), failure("只能从软件主窗口保存视频"));
        EXPECT_EQ(read_audio(song.string(), label), "只能从软件主窗口读音乐") << label;
        EXPECT_EQ(json("psd_video_open_folder", {{"token", token}}, label), failure("只能从软件主窗口打开文件夹"));
    }
    EXPECT_FALSE(fs::exists(video_root()));
    EXPECT_TRUE(desktop->folders.empty());
}

}  // namespace
}  // namespace k4::test
