// The local assistant against the Ollama double on the runtime's own port: the double is
// copied as an executable "ollama" into the temporary HOME's program folder and started by the
// real "start" as a real child process, or started by the test as a runtime already running
// (or a foreign server) from a folder the lookup does not search.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <future>
#include <thread>

#include "browser/local_assistant.h"
#include "core/app.h"
#include "k4_test_support.h"
#include "platform/child_process.h"
#include "platform/fake/fake_desktop.h"
#include "platform/fake/fake_dialogs.h"
#include "platform/fake/fake_event_loop.h"
#include "platform/local_port.h"
#include "setup/setup_window.h"
#include "window_fixture.h"

namespace k4::test {
namespace {

namespace fs = std::filesystem;
using platform::DialogAnswer;

// Polls every 10 ms until the condition holds or the time is up. The condition is tested before
// the clock, so it runs at least once even with a limit of 0. It only returns false on a timeout;
// the caller has to turn that into a failure. The steady clock keeps changes of the system time
// out of the limit.
bool eventually(const std::function<bool()>& done, int ms = 10000) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// One JSON value per line, blank lines skipped. A file that does not exist yet gives an empty
// list, so a test can ask for launches before the double has ever started.
std::vector<Json> read_lines(const fs::path& file) {
    std::vector<Json> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(parse_json(line));
    return out;
}

// The double's program, its folder of record, and the runtime a test started itself. Whatever
// it started, and whatever the program started and let go, is ended when it goes.
class OllamaPeer {
public:
    // The environment variable tells the double where to keep its records. Child processes inherit
    // it, so it has to be set before anything is started, whether by the test or by the program.
    explicit OllamaPeer(const fs::path& home) : home_(home), exe(home / ".local/bin/ollama"), dir(home / "double") {
        fs::create_directories(dir);
        ::setenv("OLLAMA_DOUBLE_DIR", dir.c_str(), 1);
    }
    // The test's own runtime goes first. Then every process the double recorded is killed, which
    // also reaches a runtime the program started and released. Last comes the wait for the port:
    // all tests share 11434, and a runtime still listening there would be found by the next one.
    ~OllamaPeer() {
        runtime.reset();
        for (auto& l : launches()) {
            auto pid = l.at("pid").get<std::uint32_t>();
            ::kill(static_cast<pid_t>(pid), SIGKILL);
            EXPECT_TRUE(eventually([&] { return !platform::process_exists(pid); }))
                << "the runtime " << pid << " was left behind";
        }
        EXPECT_TRUE(eventually([] { return !platform::loopback_port_in_use(kOllamaPort); })) << "11434 stayed in use";
        ::unsetenv("OLLAMA_DOUBLE_DIR");
    }

    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before the next step can start the double.
    void configure(const Json& config) { std::ofstream(dir / "config.json") << config.dump(); }
    void install() { copy_double(exe); }
    // A runtime (or foreign server) already on the port, from outside the lookup's folders.
    void run_peer() {
        // ASSERT needs a function that returns void, which is why this one hands back nothing and
        // keeps the child in a member. OLLAMA_HOST carries the same value that the action test
        // later expects of every launch.
        fs::path elsewhere = home_ / "elsewhere/ollama";
        copy_double(elsewhere);
        platform::ChildSpec spec;
        spec.argv = {elsewhere.string(), "serve"};
        spec.env = {{"OLLAMA_HOST", "127.0.0.1:11434"}};
        auto child = platform::ChildProcess::spawn(spec);
        ASSERT_TRUE(child) << child.error();
        runtime = std::move(*child);
        // spawn returns before the double is listening. Without this wait an action could look at
        // the port too early and take it for free.
        ASSERT_TRUE(eventually([] { return platform::loopback_port_in_use(kOllamaPort); }, 30000)) << "the double never listened";
    }
    // Gives each request as method and path, for example "POST /api/pull", the form in which the
    // case table lists the requests that must not happen.
    std::vector<std::string> requests() {
        std::vector<std::string> out;
        for (auto& r : read_lines(dir / "requests.jsonl"))
            out.push_back(r.at("method").get<std::string>() + " " + r.at("path").get<std::string>());
        return out;
    }
    std::vector<Json> launches() { return read_lines(dir / "launches.jsonl"); }

private:
    // An existing copy is overwritten. The owner's permissions are set afterwards because they
    // include the execute bit, without which the script could not be started as a program.
    static void copy_double(const fs::path& to) {
        fs::create_directories(to.parent_path());
        fs::copy_file(fs::path(K4_DOUBLES_DIR) / "ollama_double.py", to, fs::copy_options::overwrite_existing);
        fs::permissions(to, fs::perms::owner_all);
    }
    fs::path home_;

public:
    fs::path exe, dir;
    std::unique_ptr<platform::ChildProcess> runtime;
};

// The only candidate is the path inside the temporary home, so an Ollama installed on the machine
// that runs the tests is not picked up. The two pages are distinct, which lets a test tell which
// one was opened.
std::shared_ptr<LocalAssistantSettings> test_settings(const fs::path& exe) {
    auto s = std::make_shared<LocalAssistantSettings>();
    s->candidates = {exe};
    s->download_page = "https://runtime.example/download";
    s->library_page = "https://runtime.example/library";
    return s;
}

// Calls the action directly, without the setup window's relay. The state is prepared as if session
// "s1" were attached and waiting, and act() always sends that session, so a test breaks the match
// by changing the state and not the request.
class LocalAssistantTest : public ::testing::Test {
protected:
    LocalAssistantTest() {
        app = std::make_unique<App>(AppIdentity{}, std::make_unique<platform::FakeEventLoop>());
        state = std::make_shared<SetupState>();
        app->states().add(state, "SetupState");
        *state->pending.lock() = Json{{"session", "s1"}};
        state->attached = true;
        dialogs = std::make_shared<platform::FakeDialogs>();
        app->services().add<platform::Dialogs>(dialogs, "Dialogs");
        desktop = std::make_shared<platform::FakeDesktop>();
        app->services().add<platform::Desktop>(desktop, "Desktop");
        app->services().add<LocalAssistantSettings>(test_settings(exe), "LocalAssistantSettings");
    }

    Result<Json> act(const std::string& action, const std::string& model = "") {
        return local_assistant_action(*app, *state, Json{{"session", "s1"}, {"action", action}, {"model", model}});
    }
    void configure(const Json& config) { peer.configure(config); }
    void install() { peer.install(); }
    void run_peer() { peer.run_peer(); }
    std::vector<std::string> requests() { return peer.requests(); }
    std::vector<Json> launches() { return peer.launches(); }

    // The order of these members matters. peer needs home's path, and exe and dir refer into peer.
    // On the way down peer goes before home, and its destructor still reads the launch records
    // stored there.
    TempHome home;
    OllamaPeer peer{home.path()};
    const fs::path& exe = peer.exe;
    const fs::path& dir = peer.dir;
    std::unique_ptr<App> app;
    std::shared_ptr<SetupState> state;
    std::shared_ptr<platform::FakeDialogs> dialogs;
    std::shared_ptr<platform::FakeDesktop> desktop;
};

// ---- one action against the double: its switches, where it runs, the reply

enum class Peer { Absent, Installed, Running, InstalledAndRunning };

// reply and error exclude each other: a null reply selects the failure branch, and only then is
// error compared. The launch count covers both the test's runtime and the program's, so 1 with
// Peer::InstalledAndRunning means that the action started nothing.
struct ActionCase {
    const char* name;
    Json config;
    Peer peer;
    std::string action, model;
    std::vector<DialogAnswer> answers;
    Json reply;          // the exact reply ("$EXE" stands for the program's path), or null
    std::string error;   // else the failure text
    std::vector<std::string> unseen;  // requests the double must not have had
    std::size_t launches = 0;        // starts of the double, the test's own included
};

// Six rows of which three survive. The fourth has no "name" and is kept under its "model". The
// third is dropped for its remote_model. The last one needs three repairs at once: its blanks, its
// negative size and its numeric label.
const Json kRows = Json::array({
    {{"name", "qwen3:8b"}, {"model", "qwen3:8b"}, {"size", 5200000000LL}, {"details", {{"parameter_size", "8.2B"}}}},
    {{"name", "gpt-oss:20b"}, {"remote_host", "https://cloud.example"}, {"size", 1}},
    {{"name", "llama3:cloudish"}, {"remote_model", "llama3"}},
    {{"model", "llama3:latest"}, {"details", {}}},
    {{"name", "bad..name"}, {"size", 2}},
    {{"name", " tiny:1b "}, {"size", -5}, {"details", {{"parameter_size", 1}}}},
});

// Covers both an empty port and one held by a foreign server, where only occupied and the message
// differ. The replies are compared whole, so a key too many fails as surely as one missing.
Json absent_record(bool installed, bool occupied, const std::string& message) {
    return Json{{"ok", true},        {"installed", installed}, {"executable", installed ? Json("$EXE") : Json(nullptr)},
                {"running", false},  {"occupied", occupied},   {"models", Json::array()},
                {"message", message}};
}
// A running runtime is reported with version and baseUrl, and without the occupied and message
// keys of the other form.
Json running_record(bool installed, Json models) {
    return Json{{"ok", true},   {"installed", installed}, {"executable", installed ? Json("$EXE") : Json(nullptr)},
                {"running", true}, {"version", "0.9.1-double"}, {"models", std::move(models)},
                {"baseUrl", "http://127.0.0.1:11434/v1"}};
}
const Json kQwenRow = {{"name", "qwen3:8b"}, {"size", 5200000000LL}, {"parameters", "8.2B"}};
// What the runtime's rows become: cloud entries and refused names left out, names trimmed, a
// missing or negative size 0, a parameter label that is not text empty.
const Json kListedRows = Json::array({kQwenRow,
                                      {{"name", "llama3:latest"}, {"size", 0}, {"parameters", ""}},
                                      {{"name", "tiny:1b"}, {"size", 0}, {"parameters", ""}}});
// The confirmed pull configures no models, so this row can only be listed once the double has
// carried out the download. It replaces the empty list that the same set-up gives before a pull.
const Json kPulledRow = {{"name", "phi4:mini"}, {"size", 1234}, {"parameters", "8B"}};
const std::string kNotFound = "未检测到 Ollama。本地聊天助手暂不可用，可安装后重新检测或跳过。";
const std::string kForeign = "11434 端口响应异常：11434 端口不是可识别的 Ollama 运行时。";

// The unseen column fixes where an action stops. A cloud name is refused before even the version
// is asked for, a model that is not installed before /api/show, and a cloud entry after it but
// before /api/chat. Starting with a foreign server on the port fails although the program is
// installed, and the launch count of 1 is the test's own peer.
const std::vector<ActionCase> kActionCases = {
    {"DetectNothing", {}, Peer::Absent, "detect", "", {}, absent_record(false, false, kNotFound), "", {}, 0},
    {"DetectInstalledIdle", {}, Peer::Installed, "detect", "", {}, absent_record(true, false, "Ollama 已安装，尚未运行。"), "", {}, 0},
    {"DetectForeignServer", {{"version", nullptr}}, Peer::Running, "detect", "", {}, absent_record(false, true, kForeign), "",
     {"GET /api/tags"}, 1},
    {"DetectTagsWithoutModels", {{"no_models", true}}, Peer::Running, "detect", "", {},
     absent_record(false, true, "11434 端口响应异常：11434 端口没有返回有效的 Ollama 模型列表。"), "", {}, 1},
    {"DetectRunningLeavesCloudAndBadNamesOut", {{"models", kRows}}, Peer::InstalledAndRunning, "detect", "", {},
     running_record(true, kListedRows), "", {}, 1},
    {"StartOnForeignServerSpawnsNothing", {{"version", nullptr}}, Peer::InstalledAndRunning, "start", "", {}, nullptr,
     kForeign, {}, 1},
    {"StartWhileRunningSpawnsNoSecond", {}, Peer::InstalledAndRunning, "start", "", {}, running_record(true, Json::array()),
     "", {}, 1},
    {"StartReady", {{"ready_after", 1}, {"models", kRows}}, Peer::Installed, "start", "", {},
     running_record(true, kListedRows), "", {}, 1},
    {"StartExitsEarly", {{"exit_after", 1}}, Peer::Installed, "start", "", {}, nullptr, "Ollama 在就绪前退出。", {}, 1},
    {"StartNeverReady", {{"never_ready", true}}, Peer::Installed, "start", "", {}, nullptr,
     "Ollama 20 秒内未就绪，请检查运行时和本机资源后重试。", {}, 1},
    {"StartWithoutProgram", {}, Peer::Absent, "start", "", {}, nullptr, "请先安装官方 Ollama，再重新检测。", {}, 0},
    {"PullDeclined", {}, Peer::InstalledAndRunning, "pull", "phi4:mini", {DialogAnswer::Declined},
     Json{{"ok", true}, {"cancelled", true}}, "", {"POST /api/pull"}, 1},
    {"PullConfirmed", {}, Peer::InstalledAndRunning, "pull", " phi4:mini ", {DialogAnswer::Confirmed},
     running_record(true, Json::array({kPulledRow})), "", {}, 1},
    {"PullNotFinished", {{"pull_status", "downloading"}}, Peer::InstalledAndRunning, "pull", "phi4:mini",
     {DialogAnswer::Confirmed}, nullptr, "模型下载没有完成，请重新检测后重试。", {}, 1},
    {"PullNotRunning", {}, Peer::Installed, "pull", "phi4:mini", {}, nullptr, "Ollama 已安装，尚未运行。", {}, 0},
    {"PullCloudName", {}, Peer::InstalledAndRunning, "pull", "gpt-oss:120b-cloud", {}, nullptr,
     "请选择本机聊天模型；不接受云模型、路径或下载网址。", {"GET /api/version"}, 1},
    {"TestNotInstalled", {{"models", kRows}}, Peer::InstalledAndRunning, "test", "mistral:7b", {}, nullptr,
     "该模型不在已安装的本机模型列表中。", {"POST /api/show", "POST /api/chat"}, 1},
    {"TestCloudShow", {{"models", kRows}, {"show", {{"remote_host", "https://cloud.example"}}}}, Peer::InstalledAndRunning,
     "test", "qwen3:8b", {}, nullptr, "该条目指向云模型，不能作为本地聊天助手。", {"POST /api/chat"}, 1},
    {"TestPassed", {{"models", kRows}}, Peer::InstalledAndRunning, "test", "qwen3:8b", {},
     Json{{"ok", true},
          {"tested", true},
          {"config", {{"apiKey", ""}, {"baseUrl", "http://127.0.0.1:11434/v1"}, {"model", "qwen3:8b"}, {"protocol", "openai"}}}},
     "", {}, 1},
    {"TestBlankAnswer", {{"models", kRows}, {"chat_content", " \n\t "}}, Peer::InstalledAndRunning, "test", "qwen3:8b", {},
     nullptr, "模型没有返回有效的聊天答复，暂不能启用本地助手。", {}, 1},
    {"OtherAction", {}, Peer::Absent, "remove", "", {}, nullptr, "本地助手操作无效。", {}, 0},
};

// GoogleTest finds this by its name and signature and prints the case's name instead of its raw
// contents when a test fails.
void PrintTo(const ActionCase& c, std::ostream* os) { *os << c.name; }

class LocalActionTable : public LocalAssistantTest, public ::testing::WithParamInterface<ActionCase> {};

// Replaces every string that is exactly "$EXE", at any depth. The table is built before any
// temporary home exists, so it cannot hold the real path. The value is passed by copy, which
// leaves the shared table as it was.
Json with_exe(Json j, const std::string& path) {
    if (j.is_string() && j == "$EXE") return path;
    if (j.is_structured())
        for (auto& v : j) v = with_exe(v, path);
    return j;
}

TEST_P(LocalActionTable, RepliesExactlyAndLeavesNoRuntimeBehind) {
    const auto& c = GetParam();
    // The switches are written before the double is installed or run, so they are in place at its
    // first start. The dialog's answers are queued before the action for the same reason.
    configure(c.config);
    if (c.peer == Peer::Installed || c.peer == Peer::InstalledAndRunning) install();
    if (c.peer == Peer::Running || c.peer == Peer::InstalledAndRunning) run_peer();
    for (auto a : c.answers) dialogs->push_confirm(a);

    auto out = act(c.action, c.model);
    if (c.reply.is_null()) {
        ASSERT_FALSE(out) << "expected the failure " << c.error << ", got " << out->dump();
        EXPECT_EQ(out.error(), c.error);
    } else {
        ASSERT_TRUE(out) << out.error();
        EXPECT_EQ(*out, with_exe(c.reply, exe.string()));
    }
    auto seen = requests();
    // Checks the requests that the double really received, so an action that replies correctly but
    // contacts the runtime first still fails here.
    for (auto& u : c.unseen) EXPECT_EQ(std::count(seen.begin(), seen.end(), u), 0) << u << " reached the runtime";
    auto started = launches();
    EXPECT_EQ(started.size(), c.launches);
    // Every launch has to look the same, whoever made it: the single argument "serve" and the
    // loopback address with the fixed port.
    for (auto& l : started) {
        EXPECT_EQ(l.at("argv"), Json::array({"serve"}));
        EXPECT_EQ(l.at("host"), "127.0.0.1:11434");
    }

    // Pull cases without answers are refused before the question is asked, so they are left out
    // here. The confirmed case passes the name with blanks around it, and the dialog must show it
    // trimmed.
    if (c.action == "pull" && !c.answers.empty()) {
        auto shown = dialogs->shown();
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].title, "下载本地聊天模型");
        EXPECT_EQ(shown[0].message,
                  "下载模型 phi4:mini？\nOllama 将联网下载模型到它自己的模型目录，可能占用数 GB 磁盘空间；"
                  "具体大小由所选版本决定。下载后还需本机测试，不会自动改用云模型。");
        EXPECT_EQ(shown[0].confirm, "下载");
        EXPECT_EQ(shown[0].cancel, "取消");
    }
    if (std::string(c.name) == "TestPassed") {
        // Stays null if no chat request was sent, and the comparison then fails. The whole body is
        // compared, so a further option or a changed limit has to be entered here as well.
        Json chat;
        for (auto& r : read_lines(dir / "requests.jsonl"))
            if (r.at("path") == "/api/chat") chat = r.at("body");
        EXPECT_EQ(chat, (Json{{"model", "qwen3:8b"},
                              {"messages", Json::array({{{"role", "user"}, {"content", "Reply OK."}}})},
                              {"stream", false},
                              {"think", false},
                              {"options", {{"num_predict", 8}}},
                              {"keep_alive", 0}}));
    }
    if (std::string(c.name) == "StartReady") {
        // Ready means let go: the runtime outlives the action and runs on after its handle is gone.
        auto pid = started.at(0).at("pid").get<std::uint32_t>();
        EXPECT_TRUE(platform::process_exists(pid));
        EXPECT_TRUE(act("detect")->value("running", false)) << "the started runtime stopped answering";
    }
    // The check follows the reply at once, without polling. The action therefore has to end its
    // child before it returns, both when the child quit by itself and when the 20 seconds ran out.
    if (std::string(c.name) == "StartNeverReady" || std::string(c.name) == "StartExitsEarly") {
        auto pid = started.at(0).at("pid").get<std::uint32_t>();
        EXPECT_FALSE(platform::process_exists(pid)) << "an unready runtime was left running (or unreaped)";
    }
}

// The case's name becomes part of the test's name. It has to be unique in the table and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Actions, LocalActionTable, ::testing::ValuesIn(kActionCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the runtime request's limits

struct RequestCase {
    const char* name;
    Json reply;  // the scripted "/api/version" reply; null: nothing on the port
    std::string error;  // empty: the request must succeed
};

// 2097152 is 2 x 1024 x 1024, the largest reply accepted, and one byte more fails. The long error
// text has 500 x followed by 1500 y, so a cut at any other place shows in the result. An "error"
// member makes the request fail even with status 200.
const std::vector<RequestCase> kRequestCases = {
    {"ExactlyTwoMebibytes", {{"status", 200}, {"size", 2097152}}, ""},
    {"OneByteMore", {{"status", 200}, {"size", 2097153}}, "本机运行时响应过大。"},
    {"NotJson", {{"status", 200}, {"raw", "<html>ok</html>"}}, "本机运行时返回了无效数据。"},
    {"LongErrorCut", {{"status", 500}, {"json", {{"error", std::string(500, 'x') + std::string(1500, 'y')}}}},
     std::string(500, 'x')},
    {"WideErrorCutByCharacters", {{"status", 400}, {"json", {{"error", [] {
                                                                   // The character takes three bytes in UTF-8. The
                                                                   // expected 500 characters are 1500 bytes, so a cut
                                                                   // after 500 bytes would give a different text and
                                                                   // could split a character in the middle.
                                                                   std::string s;
                                                                   for (int i = 0; i < 2000; ++i) s += "错";
                                                                   return s;
                                                               }()}}}},
     [] {
         std::string s;
         for (int i = 0; i < 500; ++i) s += "错";
         return s;
     }()},
    {"FailureWithoutError", {{"status", 503}, {"json", Json::object()}}, "本机运行时请求失败。"},
    {"ErrorInSuccess", {{"status", 200}, {"json", {{"error", "model not found"}}}}, "model not found"},
};

void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

class LocalRequestTable : public LocalAssistantTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(LocalRequestTable, KeepsTheLimits) {
    const auto& c = GetParam();
    configure(Json{{"replies", {{"/api/version", c.reply}}}});
    run_peer();
    auto out = ollama_json_request("/api/version", std::nullopt, 3);
    if (c.error.empty()) {
        ASSERT_TRUE(out) << out.error();
        // Written out again in compact form, the reply has its full size, which shows that it was
        // read to the last byte and not cut at the limit.
        EXPECT_EQ(out->dump().size(), 2097152u);
    } else {
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error(), c.error);
    }
}

INSTANTIATE_TEST_SUITE_P(Requests, LocalRequestTable, ::testing::ValuesIn(kRequestCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LocalAssistantTest, RefusedConnectionNamesTheClientsReason) {
    // Nothing was started, so the port refuses the connection. The reason after the prefix comes
    // from the client and its wording is not fixed here, so the test only asks that there is one.
    auto out = ollama_json_request("/api/tags", std::nullopt, 3);
    ASSERT_FALSE(out);
    const std::string prefix = "本机运行时连接失败：";
    EXPECT_TRUE(out.error().starts_with(prefix)) << out.error();
    EXPECT_GT(out.error().size(), prefix.size()) << "the client's own reason is missing";
}

// ---- vendor pages and sessions

TEST_F(LocalAssistantTest, VendorPagesOpenTheirSettingThroughTheDesktop) {
    EXPECT_EQ(*act("model-library"), (Json{{"ok", true}}));
    EXPECT_EQ(*act("download-runtime"), (Json{{"ok", true}}));
    EXPECT_EQ(desktop->opened, (std::vector<std::string>{"https://runtime.example/library", "https://runtime.example/download"}));
    // The desktop now declines to open anything. The action must pass that on as a failure with a
    // text, and not reply ok merely because it asked.
    desktop->accept = false;
    auto refused = act("download-runtime");
    ASSERT_FALSE(refused) << "an opener that did not start was reported as opened";
    EXPECT_FALSE(refused.error().empty());
}

TEST_F(LocalAssistantTest, AnotherSessionStopsBeforeAnythingRuns) {
    // With the program installed and no runtime on the port, a start could really succeed. The
    // empty launch list therefore shows that the session is checked before any process is made.
    install();
    configure({});
    *state->pending.lock() = Json{{"session", "s2"}};
    auto out = act("start");
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "本地助手准备已停止。");
    EXPECT_TRUE(launches().empty());
    // The session matches again, but nothing is attached. A matching session alone is not enough
    // for the action to run.
    state->attached = false;
    *state->pending.lock() = Json{{"session", "s1"}};
    EXPECT_EQ(act("detect").error(), "本地助手准备已停止。") << "no window and no embedded session must stop it too";
}

TEST_F(LocalAssistantTest, ClosingTheSessionWhileStartWaitsEndsTheRuntime) {
    install();
    configure({{"never_ready", true}});
    // start blocks while it waits for readiness, so it runs on another thread. The test waits for
    // the recorded launch before it clears the session; otherwise the action could stop before
    // there was a child to end.
    auto pending = std::async(std::launch::async, [&] { return act("start"); });
    ASSERT_TRUE(eventually([&] { return !launches().empty(); }));
    auto pid = launches().at(0).at("pid").get<std::uint32_t>();
    *state->pending.lock() = Json(nullptr);
    auto out = pending.get();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "本地助手准备已停止。");
    // Checked without polling, so the child must be gone by the time the action returns its error
    // and not some time later.
    EXPECT_FALSE(platform::process_exists(pid)) << "the unready runtime outlived the closed session";
}

TEST_F(LocalAssistantTest, AbortCutsARequestInFlightAndStops) {
    install();
    configure({{"never_ready", true}});
    // The relay's abort: the start loop stops at its next check and ends its child.
    LocalAssistantTask task;
    // The task is declared before the future and so outlives it. A future from std::async waits in
    // its destructor, so the references captured here stay valid even if an assertion leaves the
    // test early.
    auto pending = std::async(std::launch::async, [&] {
        return local_assistant_action(*app, *state, Json{{"session", "s1"}, {"action", "start"}}, &task);
    });
    ASSERT_TRUE(eventually([&] { return !launches().empty(); }));
    auto pid = launches().at(0).at("pid").get<std::uint32_t>();
    // The session is still the right one here, so the abort is the only thing that can stop the
    // start. The error is the same text as for a closed session.
    task.abort();
    auto out = pending.get();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "本地助手准备已停止。");
    EXPECT_FALSE(platform::process_exists(pid));
}

// ---- through the setup window's relay

class LocalRelayTest : public WindowFixture {
protected:
    // Uses the same settings as the direct tests, but the requests go through setup_request. The
    // peer is declared below and is still ready here, because members are constructed before the
    // body runs.
    LocalRelayTest() {
        app->services().add<LocalAssistantSettings>(test_settings(peer.exe), "LocalAssistantSettings");
        install_local_assistant(*app);
    }
    Json request(const std::string& operation, Json payload) {
        return call("setup_request", {{"operation", operation}, {"payload", std::move(payload)}});
    }
    // home belongs to the base fixture, so it exists before the peer is built and is still there
    // when the peer's destructor reads the launch records.
    OllamaPeer peer{home.path()};
};

TEST_F(LocalRelayTest, OneRunPerSessionAndClosingTheWindowEndsTheStartingRuntime) {
    peer.install();
    peer.configure({{"never_ready", true}});
    ASSERT_EQ(request("open", {{"session", "setup-1-1"}, {"required", false}, {"busy", false}}), (Json{{"ok", true}}));
    auto first = std::async(std::launch::async, [&] {
        return request("local-assistant", {{"session", "setup-1-1"}, {"action", "start"}});
    });
    ASSERT_TRUE(eventually([&] { return !peer.launches().empty(); }, 10000));
    auto pid = peer.launches().at(0).at("pid").get<std::uint32_t>();
    // The first run still waits for its runtime, so a second one for the same session is turned
    // away at once. That holds even for detect, which would start nothing.
    EXPECT_EQ(request("local-assistant", {{"session", "setup-1-1"}, {"action", "detect"}}),
              error_reply("本地助手准备仍在进行。"));
    EXPECT_EQ(request("close", {{"session", "setup-1-1"}, {"completed", true}}), (Json{{"ok", true}}));
    // Seen through the relay, a stopped run is marked as cancelled as well as failed. The direct
    // tests above get only the error text.
    EXPECT_EQ(first.get(), (Json{{"ok", false}, {"cancelled", true}, {"error", "本地助手准备已停止。"}}));
    // Polled, unlike in the direct tests: here only the end of the process within 10 seconds is
    // required, not that it is gone when the reply arrives.
    EXPECT_TRUE(eventually([&] { return !platform::process_exists(pid); }, 10000))
        << "the runtime that was still starting outlived its closed setup window";
}

// ---- the name rule

TEST(LocalModelName, AcceptsLocalNamesAndRefusesCloudPathsAndAddresses) {
    // An empty out means that the name must be refused. Blanks at the ends are trimmed, which
    // turns a name of blanks into an empty one. A slash is fine in the name but not after the
    // colon, and only one colon with text on both sides is allowed.
    struct Case {
        std::string in;
        std::optional<std::string> out;
    };
    // "cloud" counts only as an ending after a separator and in any case, so 120b-cloud and
    // x_Cloud are refused while cloud/abc is a local name. 120 characters is the longest name
    // accepted and 121 is refused.
    const std::vector<Case> cases = {
        {"qwen3:8b", "qwen3:8b"},
        {" qwen3:8b ", "qwen3:8b"},
        {"org/model:q4_K_M", "org/model:q4_K_M"},
        {"cloud/abc", "cloud/abc"},
        {std::string(120, 'a'), std::string(120, 'a')},
        {"gpt-oss:120b-cloud", std::nullopt},
        {"x_Cloud", std::nullopt},
        {"a:b:c", std::nullopt},
        {":b", std::nullopt},
        {"a:", std::nullopt},
        {"a..b", std::nullopt},
        {"https://x/y", std::nullopt},
        {".a", std::nullopt},
        {"a:b/c", std::nullopt},
        {std::string(121, 'a'), std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = validate_local_model_name(c.in);
        if (c.out) {
            ASSERT_TRUE(got) << "'" << c.in << "' was refused";
            EXPECT_EQ(*got, *c.out);
        } else {
            ASSERT_FALSE(got) << "'" << c.in << "' was accepted";
            // All refusals share one text, whatever the reason, so the caller learns that the name
            // is unusable but not which rule it broke.
            EXPECT_EQ(got.error(), "请选择本机聊天模型；不接受云模型、路径或下载网址。");
        }
    }
}

}  // namespace
}  // namespace k4::test
