// The engine table, the path rule, the models folder, Python discovery against stand-in
// interpreters, and the protocol's probes and checks against canned answers on free ports.
#include "engine_test_support.h"
#include "platform/fake/fake_desktop.h"
#include "platform/tcp.h"

namespace k4::test {
namespace {

using engines::check_engine_capabilities;
using engines::check_engine_identity;

// The lookup compares the whole name byte for byte. A capital letter, a trailing space or an empty
// name gives a null record, so callers must test the result before reading a port from it.
TEST(EngineTable, OnlyTheExactLowerCaseNamesHaveARecord) {
    ASSERT_NE(engines::engine_script_for("match"), nullptr);
    EXPECT_EQ(engines::engine_script_for("matting")->port, 37894);
    for (const char* n : {"Match", "MATCH", "matting ", ""}) EXPECT_EQ(engines::engine_script_for(n), nullptr) << n;
}

// Creates two folders whose names differ only in one letter, which needs a case-sensitive file
// system; elsewhere the second create would simply find the first folder.
TEST(EnginePaths, OneFileUnderLinksButTwoFoldersThatDifferInLetterCase) {
    TempHome home;
    fs::path a = home.path() / "data/Models", b = home.path() / "data/models";
    fs::create_directories(a);
    fs::create_directories(b);
    fs::create_directory_symlink(a, home.path() / "link");
    // Three spellings of one existing folder must compare equal: through a symlink, with a
    // trailing slash, and with a "." component in the middle.
    EXPECT_TRUE(engines::same_models_dir(home.path() / "link", a));
    EXPECT_TRUE(engines::same_models_dir(a.string() + "/", a));
    EXPECT_TRUE(engines::same_models_dir(home.path() / "data/./Models", a));
    EXPECT_FALSE(engines::same_models_dir(a, b)) << "a case-sensitive file system has two folders here";
    // Neither folder exists, so there is no file identity to compare and the answer has to rest on
    // the spelling: "A" and "a" differ, identical text matches.
    EXPECT_FALSE(engines::same_models_dir("/nowhere/A", "/nowhere/a"));
    EXPECT_TRUE(engines::same_models_dir("/nowhere/a", "/nowhere/a"));
}

TEST(ModelsFolder, ChosenByModelFilesAtAnyDepthAndLoopsEnd) {
    TempHome home;
    fs::path res = home.path() / "res";
    ScopedEnv env("K4_RESOURCE_DIR", res.string());
    // The candidate folder exists but holds only a text file, so existence alone must not select
    // it; the answer falls back to the models folder under the data directory.
    write_file(res / "engine/models/readme.txt", "no models here");
    EXPECT_EQ(engines::engine_models_dir(), home.data_dir() / "models") << "a folder of text files is passed over";

    fs::create_directories(res / "engine/models/loop");
    // The link points back at its own ancestor, so a walk that follows links without remembering
    // where it has been would descend through loop/back/loop/back without end. The result must
    // also stay false, because the loop adds no model file.
    fs::create_directory_symlink(res / "engine/models", res / "engine/models/loop/back");
    EXPECT_FALSE(engines::dir_has_model_files(res / "engine/models")) << "a link loop must end the search";

    // This is a second candidate, a Resources folder beside res. The first one still holds only
    // the text file and the loop, so the search moves on. Path equality compares components and
    // does not resolve "..", so the function has to return the path with ".." still in it.
    write_file(res / "../Resources/engine/models/x/model.bin", "m");
    EXPECT_EQ(engines::engine_models_dir(), res / "../Resources/engine/models");
    // The model in the sibling folder is still there, so both candidates now qualify and only
    // their order decides. The file lies three folders down and has an upper-case extension, which
    // covers the depth and letter-case rules in the same step.
    write_file(res / "engine/models/a/b/c/NET.ONNX", "m");
    EXPECT_EQ(engines::engine_models_dir(), res / "engine/models") << "the first candidate wins, extension case ignored";
}

TEST(OpenModelsDir, OnlyTheMainWindowMayOpenItAndItIsCreatedFirst) {
    EngineWorld world;
    auto desktop = std::make_shared<platform::FakeDesktop>();
    // The fake has to be registered before the first call, because the command reaches the desktop
    // through the app's services. The test keeps its own shared pointer to read what was opened.
    world.app->services().add<platform::Desktop>(desktop, "Desktop");
    fs::path dir = world.home.data_dir() / "models";
    // The window label and page address passed here belong to the setup window. The refusal must
    // come before any side effect, which the check for the missing folder confirms.
    EXPECT_EQ(world.call("open_models_dir", nullptr, "setup", "lumivander://localhost/setup-window.html"),
              (Json{{"ok", false}, {"error", "引擎操作仅允许软件主窗口调用。"}}));
    EXPECT_FALSE(fs::exists(dir)) << "a refused call created the folder";
    EXPECT_EQ(world.call("open_models_dir", nullptr), (Json{{"ok", true}, {"dir", dir.string()}}));
    EXPECT_TRUE(fs::is_directory(dir));
    // Exactly one entry, so the refused call did not reach the desktop either.
    EXPECT_EQ(desktop->folders, std::vector<std::string>{dir.string()});
    // The folder exists by now, so the error can only come from the desktop declining to open it.
    desktop->accept = false;
    EXPECT_EQ(world.call("open_models_dir", nullptr)["error"], "打不开文件夹: 文件管理器没有启动");
}

// ---- Python discovery

class PythonDiscovery : public ::testing::Test {
protected:
    void SetUp() override {
        bin = home.path() / "bin";
        fs::create_directories(bin);
        calls = home.path() / "calls";
        path = std::make_unique<ScopedEnv>("PATH", bin.string() + ":/bin");
        // This folder is not created here, so no resource interpreter is found unless a test
        // writes one.
        res = std::make_unique<ScopedEnv>("K4_RESOURCE_DIR", (home.path() / "res").string());
    }
    // A stand-in interpreter: records its call, then runs `then` (a shell line).
    void stand_in(const std::string& name, const std::string& then) {
        write_file(bin / name, "#!/bin/sh\necho \"" + name + " $1\" >> " + calls.string() + "\n" + then + "\n", true);
    }
    std::string called() { return read_all(calls); }

    // Declared before the environment overrides, so it is destroyed after them and the folder
    // outlives the variables that point into it.
    TempHome home;
    fs::path bin, calls;
    std::unique_ptr<ScopedEnv> path, res;
};

TEST_F(PythonDiscovery, TooOldAndHangingCandidatesAreSkippedAndTheFirstGoodOneIsCached) {
    // The host takes its time from this clock, so the wait for the hanging candidate does not cost
    // the test eight real seconds. The clock is declared first because it must outlive the host.
    VirtualClock clock;
    engines::EngineHost host(clock);
    stand_in("py", "sleep 600");                 // hangs: ended after 8 s of waiting
    stand_in("python", "echo");                  // a Python outside 3.10..3.x prints an empty line
    stand_in("python3", "echo /usr/bin/python3");
    auto found = engines::find_python3(host);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(*found, "/usr/bin/python3");
    // The log fixes both the order of the candidates and their first argument: py is asked with
    // -3, the other two with -I. It also shows that a timeout and an empty answer each lead on to
    // the next candidate.
    EXPECT_EQ(called(), "py -3\npython -I\npython3 -I\n");
    // The cache belongs to the host, so the second lookup must use the same one. An unchanged log
    // proves that no candidate ran again.
    ASSERT_TRUE(engines::find_python3(host));
    EXPECT_EQ(called(), "py -3\npython -I\npython3 -I\n") << "the cached interpreter is used without probing again";
}

TEST_F(PythonDiscovery, APrintedPathMustBeAnExistingAbsoluteFileFromACleanExit) {
    engines::EngineHost host;
    stand_in("py", "echo /usr/bin/python3; exit 1");
    stand_in("python", "echo usr/bin/python3");
    stand_in("python3", "echo /no/such/python3");
    auto found = engines::find_python3(host);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error(),
              "没找到 Python 3.10 或更新的 Python 3。请从 https://www.python.org/downloads/ 安装官方 Python 后重试；推荐 3.11 或 3.12，不会自动下载 Python。");
}

TEST_F(PythonDiscovery, AResourceInterpreterIsTakenWithoutRunningIt) {
    engines::EngineHost host;
    fs::path bundled = home.path() / "res/engine/python/bin/python3";
    write_file(bundled, "#!/bin/sh\necho bundled >> " + calls.string() + "\n", true);
    // A usable interpreter is also on the path. Running the resource one would log "bundled" and
    // probing this one would log "python3 -I", so the empty log rules out both.
    stand_in("python3", "echo /usr/bin/python3");
    auto found = engines::find_python3(host);
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, bundled);
    EXPECT_EQ(called(), "") << "resource interpreters are not version-tested";
}

// ---- identity and capability checks

struct CheckCase {
    const char* name;
    // Chooses the shape of the passing record as well: match reports a single tier, the other
    // engine a models folder and a table of tiers.
    const char* engine;
    Json health;  // merged into a passing record
    // Keys erased after the merge. Merging can only add or overwrite, so a missing field needs its
    // own list.
    std::vector<std::string> drop;
    // The exact text of the first check that fails; empty when both checks must pass.
    std::optional<std::string> error;
};
// Lets GoogleTest print a failing row by its name instead of dumping the bytes of the struct.
std::ostream& operator<<(std::ostream& o, const CheckCase& c) { return o << c.name; }

class EngineChecks : public ::testing::TestWithParam<CheckCase> {};

// Builds a record that passes, applies the row's changes, then runs the identity check followed by
// the capability check. Because the starting record passes, a failure can be put down to the row's
// own change.
TEST_P(EngineChecks, RecordsPassOrFailWithTheirText) {
    const auto& c = GetParam();
    TempHome home;
    fs::path script = home.path() / "engine/s.py", models = home.path() / "models";
    write_file(script, "");
    fs::create_directories(models);
    // The matting record reports its folder through this link while the checks receive the real
    // path, so that row passes only if the folders are compared as files and not as text.
    fs::create_directory_symlink(models, home.path() / "models-link");
    bool match = std::string(c.engine) == "match";
    // One image decoder is enough: pil is false here and cv2 is true, and the record still passes.
    Json h = {{"ok", true}, {"engine", c.engine}, {"version", match ? "1.0.0" : "2.1.0-multi"}, {"script", script.string()},
              {"launchId", "L"}, {"pid", 1234}, {"caps", {{"numpy", true}, {"pil", false}, {"cv2", true}}}};
    // For the other engine a single tier above zero is enough: matting is 0 and segment is 1, and
    // the record still passes.
    if (match) h["tier"] = 2;
    else h.update({{"modelsDir", (home.path() / "models-link").string()}, {"tiers", {{"matting", 0}, {"segment", 1}}}});
    // The merge replaces whole top-level values. A row giving caps as only {"pil": true} therefore
    // removes numpy and cv2 too, which is how the missing-numpy case is made.
    for (auto& [k, v] : c.health.items()) h[k] = v;
    for (auto& k : c.drop) h.erase(k);
    auto identity = check_engine_identity(c.engine, h, script, models, std::string("L"), 1234u);
    // Capabilities are checked only after the identity has passed; otherwise the identity result
    // is carried over, so `caps` ends up holding the first error.
    auto caps = identity ? check_engine_capabilities(c.engine, h, script, models, std::string("L")) : identity;
    if (!c.error) {
        EXPECT_TRUE(caps) << caps.error();
    } else {
        ASSERT_FALSE(caps);
        EXPECT_EQ(caps.error(), *c.error);
    }
}

// This text is taken from the engine code, while the three below are written out in full, so a
// change to one of those user-visible messages fails the rows that expect it.
const std::string kForeign(engines::kForeignText);
const std::string kModels = "运行中的引擎使用了不同模型目录；请关闭该引擎后，从本软件重新启动。";
const std::string kCaps = "引擎缺少 numpy 或图像解码依赖；请按随包 engine/README-runtime.md 安装后重试。";
const std::string kNone = "引擎没有可用能力；请检查模型文件、配套解码器和运行依赖，再从设置重新启动。";

// Several rows test the type and not just the value. The pid 1234.0 equals 1234 as a number but is
// stored as a fraction and is refused; ok as the text "true" and pil as the text "yes" do not
// count either. Among tiers 0, 0.5 and -1 there is no positive whole number, so matting has
// nothing to offer. Match needs more than tier 1, since 2 passes and 1 does not.
INSTANTIATE_TEST_SUITE_P(
    Cases, EngineChecks,
    ::testing::Values(
        CheckCase{"match_passes", "match", Json::object(), {}, std::nullopt},
        CheckCase{"matting_through_a_link_passes", "matting", Json::object(), {}, std::nullopt},
        CheckCase{"ok_as_text", "match", {{"ok", "true"}}, {}, kForeign},
        CheckCase{"other_version", "match", {{"version", "0.9"}}, {}, kForeign},
        CheckCase{"other_script", "match", {{"script", "/tmp/other.py"}}, {}, kForeign},
        CheckCase{"other_launch", "match", {{"launchId", "M"}}, {}, kForeign},
        CheckCase{"pid_as_fraction", "match", {{"pid", 1234.0}}, {}, kForeign},
        CheckCase{"pid_missing", "match", Json::object(), {"pid"}, kForeign},
        CheckCase{"models_dir_missing", "matting", Json::object(), {"modelsDir"}, kModels},
        CheckCase{"models_dir_other", "matting", {{"modelsDir", "/tmp"}}, {}, kModels},
        CheckCase{"numpy_missing", "match", {{"caps", {{"pil", true}}}}, {}, kCaps},
        CheckCase{"no_decoder", "match", {{"caps", {{"numpy", true}, {"pil", "yes"}}}}, {}, kCaps},
        CheckCase{"match_tier_1", "match", {{"tier", 1}}, {}, kNone},
        CheckCase{"matting_no_tiers", "matting", {{"tiers", Json::object()}}, {}, kNone},
        CheckCase{"matting_zeros_and_fractions", "matting", {{"tiers", {{"a", 0}, {"b", 0.5}, {"c", -1}}}}, {}, kNone}));

// ---- probes against canned answers

// Serves one canned answer per connection on a free port until destroyed.
class CannedServer {
public:
    explicit CannedServer(std::string answer) : answer_(std::move(answer)) {
        // Port 0 lets the system pick a free port, so these tests do not compete for the engines'
        // fixed ones.
        auto l = platform::TcpListener::bind("127.0.0.1", 0);
        if (!l) throw std::runtime_error(l.error());
        listener_ = std::move(*l);
        // Started last, because the thread uses the answer and the listener as soon as it runs.
        thread_ = std::thread([this] {
            // Connections are served one after another. The request is read once and its content
            // ignored. The canned answers give no Content-Length, so the end of the connection
            // marks the end of the body.
            for (;;) {
                auto s = listener_->accept();
                // The flag is read after accept returns, so a connection that arrives during
                // teardown ends the thread without being answered.
                if (!s || stop_) return;
                char buf[1024];
                (void)(*s)->recv(buf, sizeof buf);
                (*s)->send_all(answer_);
            }
        });
    }
    // The order matters: set the flag, wake the blocked accept by shutting the listener down, then
    // join. Joining first would wait for an accept that may not return, and destroying a thread
    // that is still joinable ends the program.
    ~CannedServer() {
        stop_ = true;
        listener_->shutdown();
        thread_.join();
    }
    std::uint16_t port() const { return listener_->local_port(); }

private:
    std::string answer_;
    std::unique_ptr<platform::TcpListener> listener_;
    // Atomic because the destructor writes it on the test's thread while the server thread reads
    // it.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(HealthProbe, OnlyA200WithAReasonPhraseAndAJsonBodyCounts) {
    struct Row {
        std::string answer;
        bool json;
    };
    // Each refused row differs from the good one in one respect: no reason phrase, an HTML body,
    // status 404, a header byte that is not valid UTF-8, or sheer size. The last body is 262144
    // letters plus two quotes, 262146 bytes of valid JSON, so only its length can be the cause.
    std::vector<Row> rows = {
        {"HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n{\"ok\": true}", true},
        {"HTTP/1.0 200\r\n\r\n{\"ok\": true}", false},
        {"HTTP/1.0 200 OK\r\n\r\n<html>not an engine</html>", false},
        {"HTTP/1.0 404 Not Found\r\n\r\n{\"ok\": true}", false},
        {"HTTP/1.0 200 OK\r\nX: \xff\r\n\r\n{}", false},
        {"HTTP/1.0 200 OK\r\n\r\n\"" + std::string(262144, 'x') + "\"", false},
    };
    for (auto& row : rows) {
        CannedServer server(row.answer);
        // The message is cut to 40 characters so that a failure of the oversized row does not
        // print the whole body.
        EXPECT_EQ(engines::engine_health_probe(server.port()).has_value(), row.json) << row.answer.substr(0, 40);
    }
}

// The rule is looser than for the health probe: "HTTP/1.0 200" with no reason phrase and no line
// end counts as accepted. A status cut short to "20" does not.
TEST(ShutdownRequest, AcceptedOnlyForA200StatusLine) {
    for (auto [answer, accepted] : std::vector<std::pair<std::string, bool>>{
             {"HTTP/1.1 200 OK\r\n\r\n", true}, {"HTTP/1.0 200", true}, {"HTTP/1.1 403 Forbidden\r\n\r\n", false},
             {"HTTP/1.1 20", false}}) {
        CannedServer server(answer);
        EXPECT_EQ(engines::send_engine_shutdown(server.port(), "t"), accepted) << answer;
    }
    EXPECT_FALSE(engines::send_engine_shutdown(1, "")) << "without a token nothing is sent";
}

// A UUID has 36 characters, 4 of them hyphens, which leaves 32 digits; two of them make 64.
TEST(EngineToken, TwoUuidsWithoutHyphensMake64LowerCaseHexDigits) {
    auto t = engines::new_engine_token();
    ASSERT_EQ(t.size(), 64u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(t, engines::new_engine_token());
}

TEST(ModelConfirmation, ListsEverySourceOnItsOwnLineAndOnlyWholeSizes) {
    // The size -1 is shown as 0 bytes, and the number 5 among the addresses is skipped because it
    // is not text. The first address follows the label; later ones stand on lines of their own.
    Json entry = {{"download", {{"bytes", -1}, {"urls", {"https://a.example/m", 5, "https://b.example/m"}}}}};
    EXPECT_EQ(engines::model_confirm_message(true, "模型A", entry, ""),
              "下载 模型A？\n大小：0 字节\n来源：https://a.example/m\nhttps://b.example/m\n"
              "将使用随包清单的 SHA-256 验证下载；已存在的同名模型会被替换，其它模型不会删除。");
    // The other accepted form: a single "url" instead of a list. A fractional size is also shown
    // as 0 instead of being rounded.
    Json single = {{"download", {{"bytes", 3.5}, {"url", "https://c.example/m"}}}};
    EXPECT_NE(engines::model_confirm_message(true, "B", single, "").find("大小：0 字节\n来源：https://c.example/m\n"), std::string::npos);
    // An import takes its source from the last argument and shows no size, so an empty entry is
    // enough.
    EXPECT_EQ(engines::model_confirm_message(false, "C", Json::object(), "/tmp/x.onnx"),
              "导入 C？\n来源：/tmp/x.onnx\n将验证并复制所选模型到软件模型目录；已存在的同名模型会被替换，其它模型不会删除。");
}

TEST(RuntimeReady, AnInterpreterOutsideTheRootNeedsItsOwnReadyRecord) {
    TempHome home;
    fs::path root = home.path() / "managed", outside = home.path() / "py/bin/python3";
    // Both interpreters are empty files, so the check can only look at their presence and place;
    // nothing could run them.
    write_file(root / "venv/bin/python3", "");
    write_file(outside, "");
    Json ready = {{"ok", true}, {"ready", true}, {"state", "ready"}};
    ready["python"] = (root / "venv/bin/python3").string();
    // Inside the managed root the answer alone is enough: no ready record has been written beside
    // this interpreter.
    EXPECT_TRUE(engines::read_runtime_ready(ready, root));
    ready["python"] = outside.string();
    EXPECT_EQ(engines::read_runtime_ready(ready, root).error(), "独立图像环境的 Python 不可用，请重新准备环境。");
    // The record goes in the interpreter's own folder. Nothing else changes between the refusal
    // above and the acceptance below, so this file makes the difference.
    write_file(outside.parent_path() / ".k4-runtime-ready.json", "{\"ready\": true}");
    EXPECT_TRUE(engines::read_runtime_ready(ready, root));
    EXPECT_EQ(engines::read_runtime_ready(Json{{"ok", true}, {"ready", false}, {"state", "missing"}}, root).error(),
              "独立图像环境尚未就绪，请先在设置中准备环境。");
    // When the manager itself reports a failure, its own text is passed on unchanged.
    EXPECT_EQ(engines::read_runtime_ready(Json{{"ok", false}, {"error", "坏了"}}, root).error(), "坏了");
}

}  // namespace
}  // namespace k4::test
