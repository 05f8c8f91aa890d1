// Engine start and stop against the engine double on the engines' fixed ports, launched by the
// real start in the real managed environment (prepared by the real script under a temporary
// HOME). Runs alone among the tests that want ports 37893 and 37894.
#include <numeric>

#include "engine_test_support.h"

namespace k4::test {
namespace {

const std::string kForeign(engines::kForeignText);
const std::string kCaps = "引擎缺少 numpy 或图像解码依赖；请按随包 engine/README-runtime.md 安装后重试。";
const std::string kNone = "引擎没有可用能力；请检查模型文件、配套解码器和运行依赖，再从设置重新启动。";

// Reads one JSON record per line and drops lines that do not parse. Tests poll this file while the
// double may still be writing, so a half-written last line must not count or fail. With no records
// the result is empty.
std::vector<Json> records(const fs::path& file) {
    std::vector<Json> out;
    std::istringstream in(read_all(file));
    for (std::string line; std::getline(in, line);)
        if (auto j = parse_json(line); !j.is_discarded()) out.push_back(j);
    return out;
}

// Returns a copy of the earliest match, so the result stays valid after the list has gone. A
// record without an "event" key compares as null and is passed over.
std::optional<Json> first_event(const fs::path& file, const std::string& event) {
    for (auto& r : records(file))
        if (r["event"] == event) return r;
    return std::nullopt;
}

// Anything other than "match" is taken as the matting engine, here and in port_of.
std::string script_of(const std::string& engine) { return engine == "match" ? "match_server.py" : "multi_engine_server.py"; }
std::uint16_t port_of(const std::string& engine) { return engine == "match" ? 37893 : 37894; }

class EnginePorts : public ::testing::Test {
protected:
    // The two ports are fixed and shared by these tests, so an engine that is still exiting gets
    // time to leave. The world is not built here, because tests differ in the clock they pass to
    // make_world.
    void SetUp() override { ASSERT_TRUE(wait_until([] { return !engines::engine_ports_in_use(); }, 30s)) << "an engine port is busy"; }

    // Runs the real preparation and has to come before any use of `world`. It opens exactly one
    // dialog, which a later test counts on. A clock passed in must outlive the world.
    void make_world(engines::EngineClock& clock = engines::real_engine_clock()) {
        world = std::make_unique<EngineWorld>(clock);
        world->dialogs->push_confirm(platform::DialogAnswer::Confirmed);
        Json env = world->call("engine_environment", {{"action", "prepare"}});
        ASSERT_EQ(env["ready"], true) << env.dump();
    }
    fs::path record_of(const std::string& engine) { return world->home.path() / (engine + ".record"); }
    // Has to be called after make_world and before the start, because the file sits beside the
    // script in the world's resource folder and sets how the double acts once launched. The record
    // path is added here, so a case states only what is special about it.
    void behave(const std::string& engine, Json b) {
        b["record"] = record_of(engine).string();
        write_file(world->resource / "engine" / (script_of(engine) + ".behaviour.json"), b.dump());
    }
    // Gives 0 until the double has written its start record, so it also serves as the condition
    // when polling for a launch.
    std::uint32_t started_pid(const std::string& engine) {
        auto s = first_event(record_of(engine), "start");
        return s ? s->value("pid", 0u) : 0u;
    }
    // A double started by the test itself: an engine of an earlier run, or a foreign program.
    std::unique_ptr<platform::ChildProcess> outside(std::vector<std::string> args) {
        platform::ChildSpec s;
        s.argv = {"/usr/bin/python3", K4_SOURCE_DIR "/tests/doubles/engine_double.py"};
        s.argv.insert(s.argv.end(), args.begin(), args.end());
        auto c = platform::ChildProcess::spawn(s);
        EXPECT_TRUE(c);
        // Either sign will do: a foreign program may hold the port without ever giving a valid
        // health answer. The port is the match engine's, so the arguments must start the double
        // there.
        EXPECT_TRUE(wait_until([&] { return engines::engine_health_probe(37893).has_value() || engines::probe_local_port(37893); }));
        return c ? std::move(*c) : nullptr;
    }

    std::unique_ptr<EngineWorld> world;
};

// ---- the double's behaviours, one row per case

struct StartCase {
    const char* name;
    const char* engine;
    // Written to the double's behaviour file; an empty object gives an engine that starts
    // normally.
    Json behaviour;
    // Set for a case that waits out the whole start limit, so that it need not take that long in
    // real time.
    bool virtual_time;
    std::optional<std::string> reason;  // none: the engine becomes ready
};
std::ostream& operator<<(std::ostream& o, const StartCase& c) { return o << c.name; }

// The fixture already derives from the GoogleTest base class, so parameters come in through
// WithParamInterface; TestWithParam would bring in that base a second time.
class EngineStartCases : public EnginePorts, public ::testing::WithParamInterface<StartCase> {};

TEST_P(EngineStartCases, TheStartAnswersReadyOrFailsWithItsReasonAndLeavesNoChild) {
    const auto& c = GetParam();
    // False makes the clock start at real speed, which the preparation needs because it waits for
    // real processes. Cases without virtual time do not pass this clock to the world, so the later
    // switch does not affect them.
    VirtualClock clock(false);
    if (c.virtual_time) make_world(clock);
    else make_world();
    clock.go_virtual();  // the preparation ran at real speed; the start waits on virtual time
    behave(c.engine, c.behaviour);
    Json reply = world->call("engine_start", {{"which", c.engine}});
    fs::path log = world->logs() / (std::string(c.engine) + "-startup.log");
    // The pid comes from the double's own record and not from the reply, because a failed start
    // reports none and the check for a leftover child still needs it.
    auto pid = started_pid(c.engine);
    ASSERT_NE(pid, 0u) << "the double never started: " << reply.dump();
    if (!c.reason) {
        ASSERT_EQ(reply["ok"], true) << reply.dump();
        EXPECT_EQ(reply["launcher"], "managed");
        EXPECT_EQ(reply["pid"], pid);
        EXPECT_EQ(reply["logFile"], log.string());
        auto start = first_event(record_of(c.engine), "start");
        Json env = (*start)["env"];
        EXPECT_EQ(env["PYTHONUTF8"], "1");
        EXPECT_EQ(env["LUMIVANDER_ENGINE_TOKEN"], 64) << "the token's length (the double never records the token)";
        EXPECT_EQ(env["LUMIVANDER_ENGINE_PARENT_PID"], std::to_string(::getpid()));
        // The health answer carries the launch id handed over in the environment, which ties it to
        // this very process and not to another engine on the port.
        EXPECT_EQ(reply["health"]["launchId"], env["LUMIVANDER_ENGINE_LAUNCH_ID"]);
        EXPECT_EQ((*start)["cwd"], world->resource.string());
        // Only the matting engine is told its models folder; the match engine gets no arguments at
        // all.
        std::vector<std::string> argv = (*start)["argv"];
        if (std::string(c.engine) == "matting") EXPECT_EQ(argv, (std::vector<std::string>{"--models", engines::engine_models_dir().string()}));
        else EXPECT_TRUE(argv.empty());

        world->dialogs->push_confirm(platform::DialogAnswer::Confirmed);
        Json stop = world->call("engine_stop", {{"which", c.engine}});
        // Compares the complete answer, so an added or missing field fails too.
        EXPECT_EQ(stop, (Json{{"ok", true}, {"stopped", true}, {"pid", pid}, {"logFile", log.string()}}));
    } else {
        // The reason is followed by the log's path, and the path is repeated in a field of its
        // own. The exact comparison also shows that a failed start does not report a pid.
        EXPECT_EQ(reply, (Json{{"ok", false}, {"error", *c.reason + " 启动日志: " + log.string()}, {"logFile", log.string()}}));
    }
    // Holds for both branches: after a stop and after a failed start, the child is gone and its
    // port is free again.
    EXPECT_FALSE(pid_alive(pid)) << "the engine process outlived the answer";
    EXPECT_FALSE(engines::probe_local_port(port_of(c.engine)));
}

// The last row answers with a status line the health probe does not count, so the process stays
// alive but unready until the 45 seconds run out; it is the one row on virtual time. The import
// error exits after 3 seconds and must be reported as an early exit, without waiting for that
// limit.
INSTANTIATE_TEST_SUITE_P(
    Double, EngineStartCases,
    ::testing::Values(
        StartCase{"match_ready", "match", Json::object(), false, std::nullopt},
        StartCase{"matting_ready_with_its_models_folder", "matting", Json::object(), false, std::nullopt},
        StartCase{"import_error_after_3s", "match",
                  {{"exitBefore", {{"after", 3}, {"message", "ModuleNotFoundError: No module named 'torch'"}}}}, false,
                  "引擎在就绪前退出，请检查启动日志中的依赖或模型错误。"},
        StartCase{"match_tier_1", "match", {{"tier", 1}}, false, kNone},
        StartCase{"matting_without_tiers", "matting", {{"tiers", Json::object()}}, false, kNone},
        StartCase{"no_numpy", "matting", {{"caps", {{"pil", true}}}}, false, kCaps},
        StartCase{"another_launch_id", "match", {{"health", {{"launchId", "earlier"}}}}, false, kForeign},
        StartCase{"status_without_reason_phrase_never_ready", "match", {{"statusLine", "HTTP/1.0 200"}}, true,
                  "引擎在 45 秒内未就绪；请检查启动日志、Python 依赖和模型文件后重试。"}));

TEST_F(EnginePorts, AnImportErrorIsInTheStartUpLog) {
    make_world();
    // The double prints the message and exits at once, so the log must catch output from the first
    // moments of the process.
    behave("match", {{"exitBefore", {{"after", 0}, {"message", "ImportError: cannot import name 'cv2'"}}}});
    Json reply = world->call("engine_start", {{"which", "match"}});
    EXPECT_NE(read_all(reply["logFile"].get<std::string>()).find("ImportError: cannot import name 'cv2'"), std::string::npos);
}

TEST_F(EnginePorts, AForeignProgramOnThePortIsReportedAndLeftRunning) {
    make_world();
    auto foreign = outside({"--engine", "match", "--mode", "foreign404"});
    Json reply = world->call("engine_start", {{"which", "match"}});
    // The answer has no log file, because nothing was launched. The port is examined before a
    // process is created.
    EXPECT_EQ(reply, (Json{{"ok", false}, {"error", kForeign}}));
    // The outer value says the query worked; an empty inner one means the process has not exited.
    auto still = foreign->try_wait();
    EXPECT_TRUE(still && !*still) << "the foreign program was stopped";
}

TEST_F(EnginePorts, AnEngineOfAnEarlierRunIsReusedButNotStopped) {
    make_world();
    // The script path is this installation's, which makes the engine recognisable, while the
    // launch id and token belong to somebody else. Reuse therefore cannot depend on those two.
    auto earlier = outside({"--engine", "match", "--script", (world->resource / "engine/match_server.py").string(),
                            "--launch-id", "from-an-earlier-run", "--token", "not-ours"});
    Json reply = world->call("engine_start", {{"which", "match"}});
    ASSERT_EQ(reply["alreadyRunning"], true) << reply.dump();
    // A reused engine writes to no log of this run, so the field is left out.
    EXPECT_FALSE(reply.contains("logFile"));
    EXPECT_EQ(reply["pid"], earlier->pid());
    world->dialogs->push_confirm(platform::DialogAnswer::Confirmed);
    Json stop = world->call("engine_stop", {{"which", "match"}});
    // Refused even though the user confirmed: only a process this run created may be stopped. The
    // pid and log path are still given, so the user can find the process.
    EXPECT_EQ(stop, (Json{{"ok", false},
                          {"error", "本次软件未创建该引擎进程，不能代为停止。请手动退出之前或其它程序启动的引擎后重试。"},
                          {"pid", earlier->pid()},
                          {"logFile", (world->logs() / "match-startup.log").string()}}));
    auto still = earlier->try_wait();
    EXPECT_TRUE(still && !*still);
}

TEST_F(EnginePorts, ASecondStartFindsItsOwnEngineRunning) {
    make_world();
    behave("match", Json::object());
    ASSERT_EQ(world->call("engine_start", {{"which", "match"}})["ok"], true);
    // The first start has returned, so this one meets a ready engine on the port and must report
    // it instead of launching another.
    Json again = world->call("engine_start", {{"which", "match"}});
    EXPECT_EQ(again["alreadyRunning"], true) << again.dump();
}

TEST_F(EnginePorts, OperationsDuringAStartAreRefusedAtOnce) {
    make_world();
    // The delay keeps the first start waiting long enough for the calls below to arrive in the
    // middle of it.
    behave("match", {{"startDelay", 3}});
    Json first;
    std::thread starting([&] { first = world->call("engine_start", {{"which", "match"}}); });
    // Waits for the double's own record, so the start is certainly under way before the other
    // operations are tried.
    ASSERT_TRUE(wait_until([&] { return started_pid("match") != 0; }));
    EXPECT_EQ(world->call("engine_start", {{"which", "matting"}})["error"], engines::kBusyText);
    EXPECT_EQ(world->call("engine_stop", {{"which", "match"}})["error"], engines::kBusyText);
    // Calls the stop task directly, below the command. It has its own check and its own text for
    // an engine that is still starting.
    EXPECT_EQ(engines::engine_stop_task(*world->host, "match", world->resource, world->logs())["error"],
              "图像引擎仍在启动，请等待启动检查完成。");
    EXPECT_TRUE(world->dialogs->shown().size() == 1) << "only the preparation asked; no stop dialog may open";
    // `first` is written on the other thread, so it may be read only after the join.
    starting.join();
    EXPECT_EQ(first["ok"], true) << first.dump();
}

TEST_F(EnginePorts, AnEngineThatAcceptsTheShutdownButStaysIsTerminatedAfterSixSeconds) {
    VirtualClock clock(false);
    make_world(clock);
    behave("match", {{"shutdown", "ignore"}});
    ASSERT_EQ(world->call("engine_start", {{"which", "match"}})["ok"], true);
    auto pid = started_pid("match");
    // The start ran at real speed; switching now lets the six seconds of grace pass without a real
    // wait. The starting time is taken after the switch, so both readings come from virtual time.
    clock.go_virtual();
    auto before = clock.now();
    Json stop = engines::engine_stop_task(*world->host, "match", world->resource, world->logs());
    EXPECT_EQ(stop["stopped"], true) << stop.dump();
    EXPECT_GE(clock.now() - before, 6s) << "terminated before the six seconds of grace";
    // Proves that the engine was asked first and with the right token, so the termination was the
    // second step and not the only one.
    auto shutdown = first_event(record_of("match"), "shutdown");
    ASSERT_TRUE(shutdown);
    EXPECT_EQ((*shutdown)["tokenMatched"], true);
    EXPECT_FALSE(pid_alive(pid));
}

TEST_F(EnginePorts, AnEngineThatRefusesTheShutdownIsTerminatedAtOnce) {
    VirtualClock clock(false);
    make_world(clock);
    behave("matting", {{"shutdown", "refuse"}});
    ASSERT_EQ(world->call("engine_start", {{"which", "matting"}})["ok"], true);
    clock.go_virtual();
    auto before = clock.now();
    Json stop = engines::engine_stop_task(*world->host, "matting", world->resource, world->logs());
    EXPECT_EQ(stop["stopped"], true) << stop.dump();
    // A refusal means waiting is pointless, so the grace period must be skipped. The models and
    // script differ from the test above, but the limit is the same six seconds.
    EXPECT_LT(clock.now() - before, 6s);
}

TEST_F(EnginePorts, AnEngineThatCrashedAfterItWasReadyIsAlreadyStopped) {
    make_world();
    behave("match", Json::object());
    ASSERT_EQ(world->call("engine_start", {{"which", "match"}})["ok"], true);
    auto pid = started_pid("match");
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    ASSERT_TRUE(wait_until([&] { return !pid_alive(pid); }));
    Json stop = engines::engine_stop_task(*world->host, "match", world->resource, world->logs());
    // The answer says alreadyStopped and not stopped, because this call ended nothing.
    EXPECT_EQ(stop, (Json{{"ok", true}, {"alreadyStopped", true}, {"pid", pid}, {"logFile", (world->logs() / "match-startup.log").string()}}));
    // The dead engine's entry has to be dropped as well, or the host would go on treating it as
    // running. The table is reached through its lock.
    EXPECT_TRUE(world->host->running.lock()->empty());
}

TEST_F(EnginePorts, ADeclinedStopDialogChangesNothingAndChildWindowsAreRefused) {
    make_world();
    behave("match", Json::object());
    ASSERT_EQ(world->call("engine_start", {{"which", "match"}})["ok"], true);
    world->dialogs->push_confirm(platform::DialogAnswer::Declined);
    // Declining is not a failure with a reason: the reply has "cancelled" and no error text.
    EXPECT_EQ(world->call("engine_stop", {{"which", "match"}}), (Json{{"ok", false}, {"cancelled", true}}));
    auto shown = world->dialogs->shown().back();
    EXPECT_EQ(shown.title, "停止校色引擎");
    EXPECT_EQ(shown.owner, "main");
    EXPECT_EQ(shown.confirm, "停止");
    EXPECT_TRUE(pid_alive(started_pid("match")));
    // The start is refused from this window as well as the stop, before any dialog opens.
    for (auto* cmd : {"engine_start", "engine_stop"})
        EXPECT_EQ(world->call(cmd, {{"which", "match"}}, "viewer", "lumivander://localhost/viewer-window.html"),
                  (Json{{"ok", false}, {"error", "引擎操作仅允许软件主窗口调用。"}}));
    // The label "main" is not enough on its own; the page address has to belong to the app too.
    EXPECT_EQ(world->call("engine_start", {{"which", "match"}}, "main", "https://example.com/ui.html")["error"],
              "引擎操作仅允许软件主窗口调用。");
}

TEST_F(EnginePorts, TheExitStopsMattingFirstThenMatch) {
    make_world();
    behave("match", Json::object());
    behave("matting", Json::object());
    ASSERT_EQ(world->call("engine_start", {{"which", "match"}})["ok"], true);
    ASSERT_EQ(world->call("engine_start", {{"which", "matting"}})["ok"], true);
    // The exit path asks the user nothing, so no confirmation is queued.
    engines::stop_managed_engines(*world->host);
    auto m = first_event(record_of("match"), "shutdown"), t = first_event(record_of("matting"), "shutdown");
    ASSERT_TRUE(m && t);
    // Match was started first, yet it must receive its shutdown request later. The times come from
    // the records the two doubles wrote.
    EXPECT_LT((*t)["t"].get<double>(), (*m)["t"].get<double>()) << "the cutting engine must stop first";
    EXPECT_FALSE(engines::engine_ports_in_use());
}

TEST_F(EnginePorts, TheExitDuringAStartEndsTheStartingEngine) {
    make_world();
    // Ten seconds of delay leave the start pending while the exit runs on the test's own thread.
    behave("match", {{"startDelay", 10}});
    Json reply;
    std::thread starting([&] { reply = world->call("engine_start", {{"which", "match"}}); });
    ASSERT_TRUE(wait_until([&] { return started_pid("match") != 0; }));
    engines::stop_managed_engines(*world->host);
    starting.join();
    // The interrupted start must still return, and with the exit as its reason. The text is
    // searched for and not compared whole, because the error may hold more than that.
    EXPECT_NE(reply.value("error", std::string()).find(engines::kExitingText), std::string::npos) << reply.dump();
    // Ending the start is not enough; the process it had already created must be gone and both
    // ports free.
    EXPECT_FALSE(pid_alive(started_pid("match")));
    EXPECT_FALSE(engines::engine_ports_in_use());
}

}  // namespace
}  // namespace k4::test
