// The presets area through the real dispatcher in a temporary HOME: the user folders' name
// rule, scan, reads, open and the previous generation's sound copy; the search for the
// previous generation's preset folders, the folder read and the export names.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <map>

#include "core/app.h"
#include "k4_test_support.h"
#include "platform/fake/fake_desktop.h"
#include "platform/fake/fake_event_loop.h"
#include "presets/preset_files.h"
#include "presets/user_folders.h"
#include "shell/dispatcher.h"

namespace k4::test {
namespace {

namespace fs = std::filesystem;
using presets::user_folder_kind;

// Makes the missing parent folders first, so a test can name a deep path directly. The stream is a
// temporary that closes at the end of its statement, so the bytes are in the file before the next
// command runs. An existing file is replaced.
void write_file(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}
// A file that cannot be opened reads as an empty string, so a missing copy shows up as a failed
// comparison with the expected text.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Runs presets commands by name against an App built on a fake event loop and a fake desktop.
// GoogleTest builds a new fixture for each test, so files, registered commands and recorded
// desktop calls do not carry over from one test to the next.
class PresetsArea : public ::testing::Test {
protected:
    void SetUp() override {
        app = std::make_unique<App>(AppIdentity{}, std::make_unique<platform::FakeEventLoop>());
        desktop = std::make_shared<platform::FakeDesktop>();
        // The service and the fixture share one fake desktop, which lets a test read what a
        // command asked of it and change its answer between calls.
        app->services().add<platform::Desktop>(desktop, "Desktop");
        presets::register_presets_commands(app->commands());
    }
    // Sends one command as if from the window named by label and returns its outcome. make_request
    // fills sink while the arguments of dispatch_request are evaluated, so the pointer is set by
    // the time wait is called.
    Outcome call(const std::string& command, Json args, const std::string& label = "main") {
        std::shared_ptr<CaptureSink> sink;
        dispatch_request(*app, make_request(command, std::move(args), label,
                                            std::string("lumivander://localhost/ui.html"), &sink));
        return sink->wait();
    }
    Json json(const std::string& command, Json args, const std::string& label = "main") {
        auto o = call(command, std::move(args), label);
        // EXPECT rather than ASSERT, because ASSERT can only be used in a function returning void.
        // A wrong kind is recorded and the body is still parsed.
        EXPECT_EQ(o.kind, Outcome::Kind::Json) << command << ": " << o.body;
        return parse_json(o.body);
    }
    fs::path docs() const { return home.path() / "Documents" / "晴岚画匣K4"; }
    fs::path storage() const { return home.path() / ".config" / "Adobe/UXP/PluginsStorage"; }
    // A plug-in data folder of the previous generation under host/version/source.
    fs::path plugin(const std::string& host, const std::string& version, const std::string& plugin = "com.lumivander.k3") {
        // With PHSP_2500 and 25.0 this gives PHSP_2500/25.0/External/com.lumivander.k3/PluginData
        // below storage(). The presets, forge_presets and sounds folders used by the tests sit
        // directly under it.
        return storage() / host / version / "External" / plugin / "PluginData";
    }

    // Declared first so that it is built before the app and destroyed after it; the temporary home
    // outlives everything that may use its paths.
    TempHome home;
    std::unique_ptr<App> app;
    std::shared_ptr<platform::FakeDesktop> desktop;
};

TEST(UserFolderNames, FollowTheRuleOfEachKind) {
    struct Case { const char* kind; std::string name; bool allowed; };
    // The length limit is 200 characters with the extension: 195 + 5 passes and 196 + 5 does not.
    // The name starting with 音 has 200 characters but 202 bytes and passes, so characters are
    // counted, not bytes. The name with a NUL is built with an explicit length of 8, as it would
    // otherwise end after "a".
    const std::vector<Case> cases = {
        {"presets", "a.json", true},        {"presets", "A.JSON", true},      {"presets", "中文名.Json", true},
        {"presets", "~a.json", false},      {"presets", ".a.json", false},    {"presets", "a.json5", false},
        {"presets", "a.txt", false},        {"presets", "a", false},          {"presets", "", false},
        {"presets", "a:b.json", false},     {"presets", "a\\b.json", false},  {"presets", "a/b.json", false},
        {"presets", std::string("a\0b.json", 8), false},                      {"presets", "..", false},
        {"presets", std::string(195, 'x') + ".json", true},                   {"presets", std::string(196, 'x') + ".json", false},
        {"presets", "音" + std::string(194, 'x') + ".json", true},           {"presets", "\xff.json", false},
        {"sounds", "a.mp3", true},          {"sounds", "a.WAV", true},        {"sounds", "a.ogg", true},
        {"sounds", "a.m4a", true},          {"sounds", "a.flac", false},      {"sounds", "a.json", false},
    };
    // The kind is dereferenced without a check, so each kind in the table must be one that
    // user_folder_kind knows.
    for (const auto& c : cases)
        EXPECT_EQ(presets::is_allowed_user_file(c.name, *user_folder_kind(c.kind)), c.allowed) << c.kind << " " << c.name;
    // Kinds are matched by exact case, unlike extensions, where A.JSON and a.WAV are accepted.
    EXPECT_EQ(user_folder_kind("Sounds"), nullptr);
    // Just the part after the last dot counts, in lower case and without the dot.
    EXPECT_EQ(presets::lower_extension("a.B.JSON"), "json");
    EXPECT_EQ(presets::lower_extension("noext"), "");
}

TEST_F(PresetsArea, EveryUserFolderCommandAnswersOnlyTheMainWindow) {
    for (const char* label : {"editor", "setup-like", "viewer"}) {
        // Scan, open and the sound copy refuse with an ordinary JSON reply holding an error, while
        // read and preset_scan_dir refuse with a Reject. A caller has to handle both forms.
        EXPECT_EQ(json("user_folder_scan", {{"kind", "presets"}}, label), (Json{{"ok", false}, {"error", "只能从软件主窗口操作"}}));
        EXPECT_EQ(json("user_folder_open", {{"kind", "presets"}}, label)["error"], "只能从软件主窗口操作");
        EXPECT_EQ(json("user_folder_copy_k3_sounds", Json::object(), label)["error"], "只能从软件主窗口操作");
        auto read = call("user_folder_read", {{"kind", "presets"}, {"name", "a.json"}}, label);
        EXPECT_EQ(read.kind, Outcome::Kind::Reject);
        EXPECT_EQ(parse_json(read.body), "只能从软件主窗口操作");
        // The body is compared unparsed, so the expected text includes the quotes of a JSON
        // string. The folder given exists, so the refusal can only come from the window's label.
        EXPECT_EQ(call("preset_scan_dir", {{"dir", home.path().string()}}, label).body, "\"只能从软件主窗口操作\"");
    }
    // Checked before the calls from the main window below, so that a folder found here could only
    // come from a refused call.
    EXPECT_FALSE(fs::exists(docs())) << "a refused caller must not create the folders";
    EXPECT_EQ(json("user_folder_scan", {{"kind", "Sounds"}}), (Json{{"ok", false}, {"error", "不认识的文件夹"}}));
    EXPECT_EQ(parse_json(call("user_folder_read", {{"kind", "Presets"}, {"name", "a.json"}}).body), "不认识的文件夹");
}

TEST_F(PresetsArea, ScanListsUserFilesAndCountsTheRest) {
    const fs::path presets = docs() / "预设";
    // Each of these four names breaks the name rule, which gives the ignored count of 4 expected
    // below.
    for (const char* n : {"~a.json", ".hidden.json", "a.json5", "a.txt"}) write_file(presets / n, "{}");
    write_file(presets / "A.JSON", "{}");
    write_file(presets / "b.json", "{\"title\":\"b\"}");
    // folder.json and link.json pass the name rule and are left out for what they are. The link
    // points to a file that is listed itself, so following it would add a second entry.
    fs::create_directories(presets / "folder.json");
    fs::create_symlink(presets / "b.json", presets / "link.json");
    Json scan = json("user_folder_scan", {{"kind", "presets"}});
    ASSERT_EQ(scan["ok"], true) << scan.dump();
    EXPECT_EQ(scan["path"], presets.string());
    EXPECT_EQ(scan["ignored"], 4) << "tilde, dot, json5 and txt; the folder and the link are not counted";
    // 64 MB, as 64 * 1024 * 1024.
    EXPECT_EQ(scan["maxBytes"], 67108864);
    std::vector<std::string> names;
    for (const auto& f : scan["files"]) names.push_back(f["name"]);
    // Directory order is not defined, so the names are sorted before comparing. Capitals sort
    // before small letters, which puts A.JSON first.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"A.JSON", "b.json"}));
    for (const auto& f : scan["files"]) EXPECT_GT(f["mtime"].get<std::int64_t>(), 0);

    const fs::path sounds = docs() / "音效";
    // The sound limit is 5 * 1024 * 1024 = 5242880 bytes and is inclusive: a file of exactly that
    // size is listed, and one byte more moves it to tooBig with its name and size.
    write_file(sounds / "exact.wav", std::string(5242880, 'x'));
    write_file(sounds / "over.wav", std::string(5242881, 'x'));
    Json s = json("user_folder_scan", {{"kind", "sounds"}});
    ASSERT_EQ(s["files"].size(), 1u);
    EXPECT_EQ(s["files"][0]["name"], "exact.wav");
    EXPECT_EQ(s["files"][0]["size"], 5242880);
    EXPECT_EQ(s["tooBig"], (Json::array({{{"name", "over.wav"}, {"size", 5242881}}})));
    // Value-initialised to zero seconds and nanoseconds, for the access time and the modification
    // time that utimensat sets.
    std::array<timespec, 2> epoch{};
    ::utimensat(AT_FDCWD, (sounds / "exact.wav").c_str(), epoch.data(), 0);
    EXPECT_EQ(json("user_folder_scan", {{"kind", "sounds"}})["files"][0]["mtime"], 0) << "a time at the epoch reads 0";
}

TEST_F(PresetsArea, ScanStopsListingAtTwoThousandFiles) {
    const fs::path presets = docs() / "预设";
    // Makes p0.json to p2000.json, one more than the list holds. The file left out is added to
    // ignored, and which one it is depends on directory order, so only the counts are checked.
    for (int i = 0; i < 2001; ++i) write_file(presets / ("p" + std::to_string(i) + ".json"), "{}");
    Json scan = json("user_folder_scan", {{"kind", "presets"}});
    EXPECT_EQ(scan["files"].size(), 2000u);
    EXPECT_EQ(scan["ignored"], 1);
}

TEST_F(PresetsArea, ReadsGiveTheBytesOrSayWhyNot) {
    const fs::path presets = docs() / "预设";
    json("user_folder_scan", {{"kind", "presets"}});
    write_file(presets / "a.json", "{\"title\":\"甲\"}");
    // A real file with an allowed name just outside the presets folder. Both the link and the ../
    // name in the table lead to it, so a read that followed either would return its text.
    write_file(docs() / "outside.json", "secret");
    fs::create_symlink(docs() / "outside.json", presets / "link.json");
    fs::create_directories(presets / "dir.json");
    write_file(docs() / "音效" / "big.mp3", std::string(5242881, 'x'));
    ::mkfifo((presets / "pipe.json").c_str(), 0600);
    // An empty error means the read must succeed with the file's bytes.
    struct Case { const char* kind; const char* name; std::optional<std::string> error; };
    // The pipe has no writer, so a plain blocking open for reading would hang the test instead of
    // failing it. The ../ name is refused for its form, with the same message as a wrong
    // extension.
    const std::vector<Case> cases = {
        {"presets", "a.json", std::nullopt},
        {"presets", "gone.json", "「gone.json」已经不在文件夹里了"},
        {"presets", "link.json", "「link.json」不是普通文件"},
        {"presets", "dir.json", "「dir.json」不是普通文件"},
        {"presets", "pipe.json", "「pipe.json」不是普通文件"},
        {"presets", "../outside.json", "文件名不对"},
        {"presets", "a.txt", "文件名不对"},
        {"sounds", "big.mp3", "「big.mp3」太大了（上限 5 MB）"},
    };
    for (const auto& c : cases) {
        auto o = call("user_folder_read", {{"kind", c.kind}, {"name", c.name}});
        if (!c.error) {
            EXPECT_EQ(o.kind, Outcome::Kind::Bytes) << c.name;
            // A successful read is the file's raw content, not JSON wrapped around it, so the body
            // is compared as it stands; a refusal below is a JSON string and is parsed first.
            EXPECT_EQ(o.body, "{\"title\":\"甲\"}");
        } else {
            EXPECT_EQ(o.kind, Outcome::Kind::Reject) << c.name;
            EXPECT_EQ(parse_json(o.body), *c.error) << c.name;
        }
    }
}

TEST_F(PresetsArea, OpenCreatesTheFolderAndHandsItToTheFileManager) {
    Json r = json("user_folder_open", {{"kind", "sounds"}});
    EXPECT_EQ(r, (Json{{"ok", true}, {"path", (docs() / "音效").string()}}));
    EXPECT_TRUE(fs::is_directory(docs() / "音效"));
    EXPECT_EQ(desktop->folders, (std::vector<std::string>{(docs() / "音效").string()}));
    // Makes the fake desktop refuse, and the command must pass that on as ok false instead of
    // reporting success.
    desktop->accept = false;
    EXPECT_EQ(json("user_folder_open", {{"kind", "presets"}})["ok"], false);
}

TEST_F(PresetsArea, SoundCopyTakesTheFirstSourceAndNeverOverwrites) {
    // With no plug-in storage at all the copy still succeeds, with every count at zero.
    EXPECT_EQ(json("user_folder_copy_k3_sounds", Json::object()),
              (Json{{"ok", true}, {"copied", 0}, {"skipped", 0}, {"sources", 0}}));
    // Two Photoshop versions with the plug-in; which one the file system lists first decides
    // the winner, so the test reads the order the walk sees.
    fs::path a = plugin("PHSP_2500", "25.0") / "sounds";
    fs::path b = plugin("PHSP_2600", "26.0") / "sounds";
    write_file(a / "ding.mp3", "from-a");
    write_file(b / "ding.mp3", "from-b");
    write_file(a / "mine.wav", "k3");
    write_file(a / "notes.txt", "ignored");
    write_file(a / "huge.mp3", std::string(5242881, 'x'));
    // The user's own sound is in place before the copy and shares its name with one in the first
    // source folder.
    write_file(docs() / "音效" / "mine.wav", "user");
    write_file(storage() / "OTHER" / "1" / "External" / "com.lumivander.k3" / "PluginData" / "sounds" / "x.mp3", "no");
    auto folders = presets::k3_plugin_folders();
    // ASSERT, because folders[0] is indexed next. The test counts on the copy walking the folders
    // in the order this function returns them.
    ASSERT_EQ(folders.size(), 2u);
    std::string first = folders[0].names[0] == "PHSP_2500" ? "from-a" : "from-b";
    Json r = json("user_folder_copy_k3_sounds", Json::object());
    // The two sources hold five files: one is copied, two count as skipped and the other two
    // appear in neither number.
    EXPECT_EQ(r, (Json{{"ok", true}, {"copied", 1}, {"skipped", 2}, {"sources", 2}}));
    EXPECT_EQ(read_file(docs() / "音效" / "ding.mp3"), first);
    EXPECT_EQ(read_file(docs() / "音效" / "mine.wav"), "user") << "a user's sound is never overwritten";
    EXPECT_FALSE(fs::exists(docs() / "音效" / "huge.mp3"));
    EXPECT_FALSE(fs::exists(docs() / "音效" / "x.mp3")) << "only PHSP host folders are walked";
}

TEST_F(PresetsArea, FindK3ReportsOneRecordPerFolderWithJsonFiles) {
    // Five folders are laid out and three are reported: 27.0 has no JSON file and other.plugin is
    // not a plug-in searched for. LumiVander.Extra is found despite its capitals.
    write_file(plugin("PHSP_2500", "25.0") / "presets" / "a.json", "{}");
    write_file(plugin("PHSP_2500", "25.0") / "presets" / "readme.txt", "");
    for (const char* n : {"f1.json", "f2.JSON", "f3.json"}) write_file(plugin("PHSP_2500", "25.0") / "forge_presets" / n, "{}");
    write_file(plugin("PHSP_2600", "26.0", "LumiVander.Extra") / "presets" / "b.json", "{}");
    write_file(plugin("PHSP_2600", "27.0") / "presets" / "only.txt", "");
    write_file(plugin("PHSP_2600", "28.0", "other.plugin") / "presets" / "c.json", "{}");
    Json found = json("preset_find_k3", Json::object());
    ASSERT_TRUE(found.is_array());
    std::map<std::string, Json> by_label;
    for (const auto& f : found) by_label[f["label"]] = f;
    // Checked before the lookups below, since operator[] on a map adds an entry for a missing
    // label and would change the size.
    EXPECT_EQ(by_label.size(), 3u) << found.dump();
    // The label leaves out PluginData and has two spaces before the count, which includes f2.JSON.
    // The folder's name decides the kind: forge_presets gives forge, presets gives prompt.
    const auto& forge = by_label["PHSP_2500/25.0/External/com.lumivander.k3/forge_presets  (3 个)"];
    EXPECT_EQ(forge["kind"], "forge");
    EXPECT_EQ(forge["count"], 3);
    EXPECT_EQ(forge["path"], (plugin("PHSP_2500", "25.0") / "forge_presets").string());
    EXPECT_EQ(by_label["PHSP_2500/25.0/External/com.lumivander.k3/presets  (1 个)"]["kind"], "prompt");
    EXPECT_EQ(by_label.count("PHSP_2600/26.0/External/LumiVander.Extra/presets  (1 个)"), 1u) << "one record per version folder";
}

TEST_F(PresetsArea, ScanDirReadsEveryJsonFileOfTheFolder) {
    fs::path dir = home.path() / "somewhere";
    write_file(dir / "good.json", "{\"a\":1}");
    // The byte e9 is é in Latin-1 but is not valid UTF-8 here, so the entry carries an error in
    // place of text, and the other files are still read.
    write_file(dir / "latin1.json", "{\"t\":\"caf\xe9\"}");
    write_file(dir / "skip.txt", "x");
    // A folder with a .json name gets an entry with an error, whereas user_folder_scan leaves such
    // a folder out without counting it.
    fs::create_directories(dir / "sub.json");
    Json files = json("preset_scan_dir", {{"dir", dir.string()}});
    std::map<std::string, Json> by_name;
    for (const auto& f : files) by_name[f["name"]] = f;
    EXPECT_EQ(by_name.size(), 3u);
    EXPECT_EQ(by_name["good.json"], (Json{{"name", "good.json"}, {"text", "{\"a\":1}"}}));
    EXPECT_TRUE(by_name["latin1.json"].contains("error"));
    EXPECT_FALSE(by_name["latin1.json"].contains("text"));
    EXPECT_TRUE(by_name["sub.json"].contains("error"));
    // A folder that cannot be read rejects the whole command, unlike a bad file inside a readable
    // one.
    auto missing = call("preset_scan_dir", {{"dir", (home.path() / "nope").string()}});
    EXPECT_EQ(missing.kind, Outcome::Kind::Reject);
    EXPECT_TRUE(parse_json(missing.body).get<std::string>().starts_with("读不了这个文件夹: ")) << missing.body;
}

TEST_F(PresetsArea, SaveTextWritesUnderExportsWithACleanName) {
    struct Case { std::string name; std::string file; };
    // Separators and control characters each become an underscore, and so does a pair of dots:
    // ../../evil has two pairs and two slashes, hence four underscores. The extension is added
    // only where the name lacks it in either case, and an empty name or a single dot falls back to
    // export.json.
    const std::vector<Case> cases = {
        {"..", "_.json"},         {"a/b:c", "a_b_c.json"},   {"x.JSON", "x.JSON"},    {"", "export.json"},
        {"../../evil", "____evil.json"}, {"K3搬家报告_k3mig_1.json", "K3搬家报告_k3mig_1.json"}, {"t\ta|b?c", "t_a_b_c.json"},
        {".", "export.json"},
    };
    for (const auto& c : cases) EXPECT_EQ(presets::export_file_name(c.name), c.file) << c.name;
    fs::path exports = home.data_dir() / "exports";
    // The editor window may save an export, although the user folder commands refuse it; the
    // viewer is refused at the end of this test.
    Json r = json("preset_save_text", {{"name", "a/b:c"}, {"text", "内容"}}, "editor");
    EXPECT_EQ(r, (Json{{"ok", true}, {"path", (exports / "a_b_c.json").string()}}));
    EXPECT_EQ(read_file(exports / "a_b_c.json"), "内容");
    // a/b:c and a_b_c clean to the same file name, so the second save replaces the first.
    json("preset_save_text", {{"name", "a_b_c"}, {"text", "second"}});
    EXPECT_EQ(read_file(exports / "a_b_c.json"), "second") << "an existing export is replaced";
    EXPECT_EQ(json("preset_save_text", {{"name", "x"}, {"text", ""}}, "viewer")["ok"], false);
}

}  // namespace
}  // namespace k4::test
