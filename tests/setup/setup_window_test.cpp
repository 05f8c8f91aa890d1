// The setup window's sessions through the real dispatcher over the recording window shell:
// what the main window and the setup page see of each operation, the codes, the destroy that
// the next window waits for, the recovery of a dead page, and the local-assistant relay with
// an action the test controls.
#include <future>

#include "setup/setup_window.h"
#include "shell/topmost.h"
#include "window_fixture.h"

namespace k4::test {
namespace {

// Builds the view model that open, update and attach take. `extra` is merged last, so a key it
// shares with the three defaults replaces the default. Tests compare the whole object with what
// the setup page later gets, so a field lost or added on the way shows up as a difference.
Json model(const std::string& session, bool required, Json extra = Json::object()) {
    Json m = {{"session", session}, {"required", required}, {"busy", false}};
    m.update(extra);
    return m;
}

// Each test plays both sides of a session: request() calls in as the main window and child() as
// the setup page. Results are read from the replies, the recorded shell operations and the events
// sent to each window. The session itself lives in the app, so its state carries from one call to
// the next within a test.
class SetupWindowTest : public WindowFixture {
protected:
    // The main window's position (2000, 100) falls in the second monitor, which spans x from 1920
    // up to 4480. That monitor carries both 1440 and 1400 as heights, so a test expecting 1440 can
    // tell which of its two rectangles was used.
    SetupWindowTest() {
        // Two monitors; main sits on the second one.
        shell->monitor_list = std::vector<platform::MonitorInfo>{
            {std::string("FAKE-1"), 0, 0, 1920, 1080, 1.0, 0, 0, 1920, 1040},
            {std::string("FAKE-2"), 1920, 0, 2560, 1440, 1.0, 1920, 0, 2560, 1400}};
        shell->position = {2000, 100};
        aux_windows_of(*app)->close_wait = std::chrono::milliseconds(3000);
    }
    // The label is the window the call claims to come from. It defaults to main because other
    // callers are refused; the tests of those refusals pass another label.
    Json request(const std::string& operation, Json payload, const std::string& label = "main") {
        return call("setup_request", {{"operation", operation}, {"payload", std::move(payload)}}, label);
    }
    // "ready" is more than a way to read the current model: the first one after an open also makes
    // the hidden setup window visible. It gives null when no session exists, which tests use as
    // proof that a session is gone.
    Json child(const std::string& operation, Json payload = Json::object(), const std::string& label = "setup") {
        return call("setup_child", {{"operation", operation}, {"payload", std::move(payload)}}, label);
    }
    // Events pile up over the whole test and reading them does not clear them, so the result holds
    // each session ended so far, oldest first. A test that ends two sessions must therefore expect
    // both ids, not just the latest.
    std::vector<std::string> closed_sessions() {
        std::vector<std::string> out;
        for (auto& s : sent("setup:closed")) {
            EXPECT_EQ(s.label, "main");
            out.push_back(parse_json(s.payload).at("session").get<std::string>());
        }
        return out;
    }
    // Gives the live state that the code under test also uses, not a copy. Its members are reached
    // through lock(), since relay runs touch them from other threads.
    SetupState& state() { return *app->state<SetupState>(); }
    bool main_enabled() { return shell->find("main")->enabled; }
    // Finds an exact operation text at or after `from`, or npos. Passing the index of one
    // operation as `from` for another proves their order, which a plain count could not do.
    std::size_t index_of(const std::string& op, std::size_t from = 0) {
        auto ops = shell->ops_snapshot();
        for (std::size_t i = from; i < ops.size(); ++i)
            if (ops[i] == op) return i;
        return std::string::npos;
    }
};

TEST_F(SetupWindowTest, OpenCoversMainsMonitorLocksMainAndReadyShowsThePendingModel) {
    EXPECT_EQ(child("ready"), Json(nullptr)) << "before any open the page must get null";

    // Set by hand first, so that the later check for false shows that opening the setup window
    // took main off the top.
    shell->find("main")->always_on_top = true;
    testing::internal::CaptureStdout();
    Json m = model("setup-1-1", true, {{"candidates", Json::array({{{"path", "/ps"}}})}});
    EXPECT_EQ(request("open", m), (Json{{"ok", true}}));
    std::string out = testing::internal::GetCapturedStdout();

    auto* w = shell->find("setup");
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(w->options.url.ends_with("/setup/setup-window.html")) << w->options.url;
    EXPECT_EQ(w->options.title, "开始设置");
    EXPECT_EQ(w->options.owner, "main");
    EXPECT_FALSE(w->visible) << "the window must wait hidden for its page's ready";
    EXPECT_TRUE(w->always_on_top);
    EXPECT_EQ(shell->outer_position("setup")->x, 1920);
    EXPECT_EQ(shell->outer_size("setup")->width, 2560);
    EXPECT_EQ(shell->outer_size("setup")->height, 1440);
    EXPECT_FALSE(shell->find("main")->always_on_top);
    EXPECT_FALSE(main_enabled()) << "the main window stayed usable under the setup window";
    EXPECT_NE(out.find("[穿透] 打开设置窗口"), std::string::npos) << out;
    EXPECT_TRUE(is_setup_window_open(*app));
    EXPECT_TRUE(topmost_suppressed(*app, "main"));

    // The comparison covers the nested candidates array as well. This call is also what turns the
    // window visible, so the check that it is still hidden has to come before it.
    EXPECT_EQ(child("ready"), m) << "ready must give the view model exactly as the main page sent it";
    EXPECT_TRUE(shell->find("setup")->visible);
    EXPECT_NE(index_of("focus setup"), std::string::npos);
}

// Says which monitors the shell can name when the window opens. The monitors start at x 0 and
// 1920, so -1 cannot be mistaken for a real position.
struct MonitorCase {
    const char* name;
    bool current_known;
    bool primary_known;
    int expected_x;  // -1: refused
};

// WithParamInterface adds only the parameter. TestWithParam would bring a second testing::Test
// base next to the one the fixture already has.
class SetupMonitorTest : public SetupWindowTest, public testing::WithParamInterface<MonitorCase> {};

TEST_P(SetupMonitorTest, TheWindowTakesMainsMonitorElseThePrimary) {
    const auto& c = GetParam();
    // Both settings must be in place before the open, because the monitor is chosen during that
    // call.
    shell->current_monitor_known = c.current_known;
    if (!c.primary_known) shell->primary_index.reset();
    Json reply = request("open", model("setup-1-1", true));
    if (c.expected_x < 0) {
        EXPECT_EQ(reply, error_reply("无法读取显示器范围"));
        EXPECT_FALSE(shell->exists("setup"));
        EXPECT_TRUE(main_enabled());
        EXPECT_EQ(child("ready"), Json(nullptr)) << "a refused open must leave no session behind";
        return;
    }
    EXPECT_EQ(reply, (Json{{"ok", true}}));
    EXPECT_EQ(shell->outer_position("setup")->x, c.expected_x);
}

// In the "Primary" row main still sits at x 2000, yet the window is expected at 0: with main's
// monitor unknown, the position is not used to guess one. The generator's names become part of the
// test names, so they must be unique and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Monitors, SetupMonitorTest,
                         testing::Values(MonitorCase{"MainsOwn", true, true, 1920}, MonitorCase{"Primary", false, true, 0},
                                         MonitorCase{"Neither", false, false, -1}),
                         [](const auto& info) { return std::string(info.param.name); });

// A repeated open of the same session answers ok but drops the model it carries, so "second" never
// reaches the page; changing the model takes an update. A different session id ends the old
// session and builds a new window.
TEST_F(SetupWindowTest, SameSessionOnlyFocusesANewSessionReplacesTheWindow) {
    Json first = model("setup-1-1", false, {{"notice", "first"}});
    ASSERT_EQ(request("open", first), (Json{{"ok", true}}));
    ASSERT_EQ(request("open", model("setup-1-1", false, {{"notice", "second"}})), (Json{{"ok", true}}));
    EXPECT_EQ(count_ops("create setup"), 1u);
    EXPECT_EQ(child("ready"), first) << "opening the same session again replaced its view model";

    ASSERT_EQ(request("open", model("setup-1-2", false)), (Json{{"ok", true}}));
    EXPECT_EQ(closed_sessions(), std::vector<std::string>{"setup-1-1"});
    // The first window's own create comes earlier in the record. Searching from the destroy onward
    // keeps it from being taken for the second one.
    auto destroyed = index_of("destroyed setup");
    ASSERT_NE(destroyed, std::string::npos);
    EXPECT_NE(index_of("create setup", destroyed), std::string::npos) << "the new window must be built after the old one went";
    EXPECT_EQ(child("ready").at("session"), "setup-1-2");
}

// Closing with completed false is accepted here because the session is not required; the same
// close is refused for a required one.
TEST_F(SetupWindowTest, TheEndOfASessionGivesMainBackItsInputAndPlace) {
    ASSERT_EQ(request("open", model("setup-1-1", false)), (Json{{"ok", true}}));
    // Turned off by hand so that the later check proves the end of the session switches it back
    // on.
    shell->find("main")->focusable = false;
    testing::internal::CaptureStdout();
    EXPECT_EQ(request("close", {{"session", "setup-1-1"}, {"completed", false}}), (Json{{"ok", true}}));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(shell->exists("setup"));
    EXPECT_TRUE(main_enabled()) << "the main window stayed disabled after the setup ended";
    EXPECT_TRUE(shell->find("main")->focusable);
    EXPECT_TRUE(shell->find("main")->always_on_top);
    EXPECT_NE(out.find("设置窗口退出"), std::string::npos) << out;
    EXPECT_NE(index_of("focus main"), std::string::npos);
    EXPECT_EQ(closed_sessions(), std::vector<std::string>{"setup-1-1"});
    EXPECT_EQ(child("ready"), Json(nullptr));
}

// A stale update also answers ok, so the reply alone cannot show that it was ignored. The test
// looks instead at the number of events pushed and at the model "ready" returns.
TEST_F(SetupWindowTest, UpdateOfTheCurrentSessionReachesThePageAStaleOneChangesNothing) {
    ASSERT_EQ(request("open", model("setup-1-1", true)), (Json{{"ok", true}}));
    Json next = model("setup-1-1", true, {{"notice", "检测中"}});
    EXPECT_EQ(request("update", next), (Json{{"ok", true}}));
    auto data = sent("setup:data");
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0].label, "setup");
    EXPECT_EQ(parse_json(data[0].payload), next);

    EXPECT_EQ(request("update", model("setup-0-9", true, {{"notice", "old"}})), (Json{{"ok", true}}));
    EXPECT_EQ(sent("setup:data").size(), 1u);
    EXPECT_EQ(child("ready"), next);
}

TEST_F(SetupWindowTest, RefusalsKeepTheSessionAsItWas) {
    // The length limit includes 128: a session of 128 bytes opens, and one byte more is refused.
    const std::string at128(128, 's');
    struct Row {
        const char* what;
        const char* operation;
        Json payload;
        Json expected;
    };
    // Each row runs against an open required session "setup-1-1".
    std::vector<Row> rows = {
        {"empty session", "open", model("", false), error_reply("SETUP_SESSION_INVALID")},
        {"129-byte session", "open", model(at128 + "x", false), error_reply("SETUP_SESSION_INVALID")},
        {"missing session", "update", Json{{"required", true}}, error_reply("SETUP_SESSION_INVALID")},
        {"unknown operation", "frobnicate", model("setup-1-1", true), error_reply("SETUP_OPERATION_INVALID")},
        {"close of a required session not completed", "close", Json{{"session", "setup-1-1"}, {"completed", false}},
         error_reply("SETUP_REQUIRED")},
        {"close with completed not a boolean", "close", Json{{"session", "setup-1-1"}, {"completed", "yes"}},
         error_reply("SETUP_REQUIRED")},
        {"attach with required true", "attach", model("setup-1-2", true), error_reply("SETUP_SESSION_INVALID")},
        {"attach without required", "attach", Json{{"session", "setup-1-2"}}, error_reply("SETUP_SESSION_INVALID")},
        {"attach beside a required window", "attach", model("setup-1-2", false), error_reply("SETUP_SESSION_INVALID")},
        {"yield of a stale session", "yield", Json{{"session", "setup-0-1"}}, error_reply("SETUP_SESSION_INVALID")},
        {"resume of a stale session", "resume", Json{{"session", "setup-0-1"}}, error_reply("SETUP_SESSION_INVALID")},
        {"quit of a session that is not current", "quit", Json{{"session", "setup-0-1"}}, error_reply("SETUP_SESSION_INVALID")},
        {"close of a stale session", "close", Json{{"session", "setup-0-1"}, {"completed", true}}, Json{{"ok", true}}},
        {"detach of a window session", "detach", Json{{"session", "setup-1-1"}, {"completed", true}}, Json{{"ok", true}}},
    };
    // The rows run one after another against this single session, so each must leave it untouched
    // for the next. A stale close, or a detach of a session with a window, answers ok without
    // doing anything, while a stale yield, resume or quit is an error.
    Json current = model("setup-1-1", true);
    ASSERT_EQ(request("open", current), (Json{{"ok", true}}));
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(request(row.operation, row.payload), row.expected);
        EXPECT_TRUE(shell->exists("setup"));
        EXPECT_EQ(child("ready"), current);
    }
    // These totals cover all the rows at once and must be read before the next open, which
    // replaces the session and adds a create and a closed event of its own.
    EXPECT_EQ(count_ops("create setup"), 1u);
    EXPECT_TRUE(closed_sessions().empty());
    EXPECT_FALSE(loop->quit_requested());

    // This open succeeds although "setup-1-1" is required: the main page may replace a required
    // session, even though it may not close one as incomplete.
    EXPECT_EQ(request("open", model(at128, false)), (Json{{"ok", true}})) << "a 128-byte session must pass";
    EXPECT_EQ(request("quit", Json{{"session", at128}}), error_reply("SETUP_SESSION_INVALID"))
        << "a session that is not required must not end the program";
}

// The refusals come in two shapes. A setup_request from "l4" gets an ordinary error reply, while
// one from "setup" is rejected as a call, with the same code inside.
TEST_F(SetupWindowTest, CallersAndActionsOutsideTheRulesAreDenied) {
    EXPECT_EQ(request("open", model("setup-1-1", true), "l4"), error_reply("SETUP_CALLER_DENIED"));
    EXPECT_EQ(call("setup_request", {{"operation", "open"}, {"payload", model("setup-1-1", true)}}, "setup"),
              (Json{{"rejected", "SETUP_CALLER_DENIED"}}));
    EXPECT_EQ(child("ready", Json::object(), "main"), error_reply("SETUP_CALLER_DENIED"));
    ASSERT_EQ(request("open", model("setup-1-1", true)), (Json{{"ok", true}}));

    struct Row {
        const char* what;
        std::string operation;
        Json payload;
    };
    // Each row breaks one rule and keeps the rest valid, so a denial can be traced to that rule.
    // An unknown operation here gets the same code as a bad action, unlike in setup_request, which
    // has its own code for it.
    std::vector<Row> denied = {
        {"a word the page keeps to itself", "action", {{"session", "setup-1-1"}, {"action", "step"}}},
        {"a word that is not a setup action", "action", {{"session", "setup-1-1"}, {"action", "local-model-tag"}}},
        {"another session", "action", {{"session", "setup-1-2"}, {"action", "finish"}}},
        {"a session of another type", "action", {{"session", 11}, {"action", "finish"}}},
        {"no action word", "action", {{"session", "setup-1-1"}}},
        {"an unknown operation", "poke", {{"session", "setup-1-1"}, {"action", "finish"}}},
    };
    for (const auto& row : denied) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(child(row.operation, row.payload), error_reply("SETUP_ACTION_DENIED"));
    }
    EXPECT_TRUE(sent("setup:action").empty());

    // The nested value with a path and a fraction checks that main receives the page's payload
    // whole, not just the session and the action word.
    Json accepted = {{"session", "setup-1-1"}, {"action", "ps"}, {"value", {{"path", "/opt/ps"}, {"n", 1.5}}}};
    EXPECT_EQ(child("action", accepted), (Json{{"ok", true}}));
    auto actions = sent("setup:action");
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0].label, "main");
    EXPECT_EQ(parse_json(actions[0].payload), accepted);
}

TEST_F(SetupWindowTest, AYieldedWindowIsLeftOffTopUntilItResumes) {
    ASSERT_EQ(request("open", model("setup-1-1", true)), (Json{{"ok", true}}));
    EXPECT_EQ(request("yield", Json{{"session", "setup-1-1"}}), (Json{{"ok", true}}));
    EXPECT_FALSE(shell->find("setup")->always_on_top);
    // Runs the policy by hand while the window is yielded. Clearing the window's flag alone would
    // not be enough, since this pass could set it again; the yield has to be remembered.
    apply_topmost_to_kept_windows(*app);
    EXPECT_FALSE(shell->find("setup")->always_on_top) << "the topmost policy put a yielded setup window back on top";
    EXPECT_EQ(request("resume", Json{{"session", "setup-1-1"}}), (Json{{"ok", true}}));
    EXPECT_TRUE(shell->find("setup")->always_on_top);
    // Reading the last operation, not just any match, matters because the window may have been
    // focused earlier in the session.
    EXPECT_EQ(shell->ops_snapshot().back(), "focus setup");
}

// attach creates a session that lives inside main, so no window is built and updates only change
// the stored model. An update may not turn it into a required session. Its end is still announced
// with setup:closed, as for a session with a window.
TEST_F(SetupWindowTest, AnEmbeddedSessionHasNoWindowAndEndsOnDetach) {
    EXPECT_EQ(request("attach", model("setup-1-1", false)), (Json{{"ok", true}}));
    EXPECT_FALSE(shell->exists("setup"));
    EXPECT_TRUE(setup_session_matches(*app, "setup-1-1"));
    EXPECT_EQ(request("update", model("setup-1-1", true)), error_reply("SETUP_SESSION_INVALID"));
    EXPECT_EQ(request("update", model("setup-1-1", false, {{"notice", "n"}})), (Json{{"ok", true}}));
    EXPECT_TRUE(sent("setup:data").empty()) << "an embedded session has no window to push to";
    EXPECT_EQ(request("detach", Json{{"session", "setup-1-1"}, {"completed", true}}), (Json{{"ok", true}}));
    EXPECT_EQ(closed_sessions(), std::vector<std::string>{"setup-1-1"});
    EXPECT_FALSE(setup_session_matches(*app, "setup-1-1"));
}

// The two directions differ. An open blocking window makes the setup open fail with a message,
// while opening the blocking window ends the setup session, even a required one.
TEST_F(SetupWindowTest, TheBlockingErrorWindowAndTheSetupWindowExcludeEachOther) {
    second_window("l4");
    EXPECT_EQ(request("open", model("setup-1-1", true)), error_reply("请先处理当前提示，再打开开始设置。"));
    EXPECT_FALSE(shell->exists("setup"));
    EXPECT_TRUE(main_enabled());
    shell->destroy("l4");

    ASSERT_EQ(request("open", model("setup-1-1", true)), (Json{{"ok", true}}));
    EXPECT_EQ(call("l4_open", {{"payload", {{"id", "e1"}, {"title", "t"}}}}), (Json{{"ok", true}}));
    EXPECT_FALSE(shell->exists("setup")) << "the blocking window opened over a required setup window";
    EXPECT_TRUE(shell->exists("l4"));
    EXPECT_EQ(closed_sessions(), std::vector<std::string>{"setup-1-1"});
    EXPECT_TRUE(main_enabled());
}

// hold_destroy makes the shell record the destroy but keep the window until release_destroys(),
// which stretches the moment between the old window and the new one. The requests run on their own
// threads because the open blocks for that time.
TEST_F(SetupWindowTest, TheNextWindowWaitsUntilTheOldOneIsDestroyed) {
    ASSERT_EQ(request("open", model("setup-1-1", false)), (Json{{"ok", true}}));
    shell->hold_destroy = true;
    auto second = std::async(std::launch::async, [&] { return request("open", model("setup-1-2", false)); });
    // Waiting for the held destroy shows that the second open is already under way before the
    // update starts. If the update ran first, its session would not be current yet; it would
    // answer ok and change nothing, and the final check would read 0 instead of 2.
    ASSERT_TRUE(eventually([&] { return count_ops("destroy setup (held)") == 1; }));
    // The update queues behind the open instead of overtaking it.
    auto update = std::async(std::launch::async, [&] { return request("update", model("setup-1-2", false, {{"n", 2}})); });
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    EXPECT_EQ(count_ops("create setup"), 1u) << "a second window was built while the first still existed";
    shell->release_destroys();
    EXPECT_EQ(second.get(), (Json{{"ok", true}}));
    EXPECT_EQ(update.get(), (Json{{"ok", true}}));
    EXPECT_EQ(count_ops("create setup"), 2u);
    EXPECT_EQ(closed_sessions(), std::vector<std::string>{"setup-1-1"});
    EXPECT_EQ(child("ready").value("n", 0), 2);
}

// user_close returns whether the window was allowed to close. An allowed close ends the session
// fully, with its event and main enabled again. The required session appears in the final list
// because opening "setup-1-2" replaced it, not because of the refused close.
TEST_F(SetupWindowTest, TheWindowManagersCloseIsRefusedForARequiredSessionOnly) {
    ASSERT_EQ(request("open", model("setup-1-1", true)), (Json{{"ok", true}}));
    EXPECT_FALSE(shell->user_close("setup"));
    EXPECT_TRUE(shell->exists("setup"));
    EXPECT_TRUE(closed_sessions().empty());

    ASSERT_EQ(request("open", model("setup-1-2", false)), (Json{{"ok", true}}));
    EXPECT_TRUE(shell->user_close("setup"));
    EXPECT_FALSE(shell->exists("setup"));
    EXPECT_EQ(closed_sessions(), (std::vector<std::string>{"setup-1-1", "setup-1-2"}));
    EXPECT_TRUE(main_enabled());
}

// The exit hook is what tells an orderly exit from a bare stop of the loop. The flags are read
// after drain(), so that work queued on the loop has had its turn.
TEST_F(SetupWindowTest, QuitOfARequiredSessionEndsTheProgramThroughTheOrderlyExit) {
    bool exit_ran = false;
    app->on_exit([&] { exit_ran = true; });
    ASSERT_EQ(request("open", model("setup-1-1", true)), (Json{{"ok", true}}));
    EXPECT_EQ(request("quit", Json{{"session", "setup-1-1"}}), (Json{{"ok", true}}));
    loop->drain();
    EXPECT_TRUE(loop->quit_requested());
    EXPECT_EQ(loop->exit_code(), 0);
    EXPECT_TRUE(exit_ran);
}

// The first loss loads the window's own address again and keeps the session, its model and the
// lock on main. The second cannot navigate, so the session ends although it is required.
TEST_F(SetupWindowTest, ADeadSetupPageIsReloadedAndFailingThatTheSessionEnds) {
    Json m = model("setup-1-1", true);
    ASSERT_EQ(request("open", m), (Json{{"ok", true}}));
    shell->process_gone("setup");
    EXPECT_EQ(count_ops("navigate " + shell->find("setup")->options.url + " setup"), 1u);
    EXPECT_EQ(child("ready"), m) << "the reloaded page must draw the same session";
    EXPECT_FALSE(main_enabled());

    shell->fail_navigate = true;
    shell->process_gone("setup");
    EXPECT_FALSE(shell->exists("setup")) << "a dead page that cannot reload must not stay over a locked main window";
    EXPECT_EQ(closed_sessions(), std::vector<std::string>{"setup-1-1"});
    EXPECT_TRUE(main_enabled());
}

// A local-assistant action the test releases or fails by hand.
struct ControlledAction {
    // Guards `answers`, which the test fills while runs on other threads wait on it. The two
    // counters are atomic because the test polls them without this lock.
    std::mutex m;
    std::condition_variable cv;
    std::map<std::string, Result<Json>> answers;  // by model name
    std::atomic<int> started{0};
    std::atomic<int> returned{0};

    // Stops on its task's abort as a real action does between its steps.
    LocalAssistantAction make() {
        // The returned function keeps a pointer to this object, so the object must stay in place
        // until each run has returned.
        return [this](App&, const Json& payload, LocalAssistantTask& task) -> Result<Json> {
            std::string name = payload.value("model", "");
            started.fetch_add(1);
            // Stays the result when the task is aborted, and an abort wins even if an answer has
            // arrived too.
            Result<Json> out = fail("aborted");
            {
                // The wait wakes every 5 ms because only answer() notifies this condition
                // variable. An abort sets its state on the task without a signal here, so an
                // unbounded wait would miss it.
                std::unique_lock l(m);
                while (!answers.contains(name) && !task.aborted()) cv.wait_for(l, std::chrono::milliseconds(5));
                if (!task.aborted()) out = answers.at(name);
            }
            // Raised after the lock is released and as the last use of this object. Once it equals
            // `started`, the runs begun so far no longer touch the members.
            returned.fetch_add(1);
            return out;
        };
    }
    // An answer may arrive before its run starts, since it stays in the map until the run looks
    // for it. Answers are not removed, and emplace keeps the first one for a name, so a test needs
    // a new name for each different answer.
    void answer(const std::string& name, Result<Json> r) {
        {
            std::lock_guard l(m);
            answers.emplace(name, std::move(r));
        }
        cv.notify_all();
    }
};

class SetupRelayTest : public SetupWindowTest {
protected:
    // `action` is already built when this body runs, so the installed function can point at it.
    SetupRelayTest() { *state().local_action.lock() = action.make(); }
    // No action outlives the test that controls it.
    ~SetupRelayTest() override {
        // Aborting lets a run that was never answered leave its wait; without that, the next line
        // would wait for a return that cannot come. The wait is needed because `action` is
        // destroyed right after this body.
        for (auto& [session, run] : *state().local_runs.lock()) run.task->abort();
        EXPECT_TRUE(eventually([&] { return action.returned.load() == action.started.load(); }));
    }
    // The request blocks until the action ends, so it runs on its own thread. The strings are
    // copied into the lambda because the caller's temporaries are gone by the time the thread
    // reads them.
    std::future<Json> run(const std::string& session, const std::string& name) {
        return std::async(std::launch::async, [=, this] {
            return request("local-assistant", {{"session", session}, {"action", "detect"}, {"model", name}});
        });
    }
    ControlledAction action;
};

TEST_F(SetupRelayTest, OneRunPerSessionAndTheSessionsEndStopsIt) {
    EXPECT_EQ(request("local-assistant", {{"session", "setup-1-1"}, {"action", "detect"}}), error_reply("SETUP_SESSION_INVALID"));
    ASSERT_EQ(request("open", model("setup-1-1", false)), (Json{{"ok", true}}));
    auto first = run("setup-1-1", "a");
    // Without this wait "b" could reach the relay first and be the run that is accepted. "b" has
    // no answer prepared, so its get() returns only because it is refused at once.
    ASSERT_TRUE(eventually([&] { return action.started.load() == 1; }));
    EXPECT_EQ(run("setup-1-1", "b").get(), error_reply("本地助手准备仍在进行。"));
    // The relay does not take the operation lock: the session can end while the run waits.
    EXPECT_EQ(request("close", {{"session", "setup-1-1"}, {"completed", true}}), (Json{{"ok", true}}));
    EXPECT_EQ(first.get(), (Json{{"ok", false}, {"cancelled", true}, {"error", "本地助手准备已停止。"}}));
    EXPECT_TRUE(state().local_runs.lock()->empty());
}

TEST_F(SetupRelayTest, TheActionsReplyOrFailureComesBack) {
    ASSERT_EQ(request("open", model("setup-1-1", false)), (Json{{"ok", true}}));
    auto good = run("setup-1-1", "good");
    action.answer("good", Json{{"ok", true}, {"models", Json::array()}, {"running", true}});
    EXPECT_EQ(good.get(), (Json{{"ok", true}, {"models", Json::array()}, {"running", true}}));
    // A second run in the same session is accepted only because the first removed its entry when
    // it ended. A failed action comes back as a normal reply, with its message and a fixed code.
    auto bad = run("setup-1-1", "bad");
    action.answer("bad", fail("Ollama 没有响应"));
    EXPECT_EQ(bad.get(), (Json{{"ok", false}, {"error", "Ollama 没有响应"}, {"code", "LOCAL_ASSISTANT_FAILED"}}));
    EXPECT_TRUE(state().local_runs.lock()->empty());
}

TEST_F(SetupRelayTest, ANewerRunsEntryOutlivesTheOlderRun) {
    ASSERT_EQ(request("attach", model("setup-1-1", false)), (Json{{"ok", true}}));
    auto older = run("setup-1-1", "a");
    ASSERT_TRUE(eventually([&] { return action.started.load() == 1; }));
    // This task has no action behind it, so the fixture's final abort of it leaves the started and
    // returned counts alone.
    auto newer = std::make_shared<LocalAssistantTask>();
    {
        // The older run is stopped and a newer one entered before the older relay wakes.
        auto runs = state().local_runs.lock();
        // The abort must come before the replacement, since the map then no longer leads to the
        // older task. Both happen under one lock, so the older relay cannot clean up between them.
        // Entries are keyed by session, so only the run id tells the two runs apart.
        runs->at("setup-1-1").task->abort();
        (*runs)["setup-1-1"] = LocalAssistantRun{"newer-run", newer};
    }
    // get() returns once the older relay has replied, so the map is examined after its clean-up.
    EXPECT_EQ(older.get().value("cancelled", false), true);
    auto runs = state().local_runs.lock();
    ASSERT_TRUE(runs->contains("setup-1-1")) << "the older run removed the newer run's entry";
    EXPECT_EQ(runs->at("setup-1-1").run_id, "newer-run");
}

}  // namespace
}  // namespace k4::test
