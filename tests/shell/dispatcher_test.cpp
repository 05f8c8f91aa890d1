/*
 * Sends requests through dispatch_request and checks the outcome each one gets. The fixture
 * registers shell and perf log commands plus small test commands that each expose one behaviour; a
 * request passes the caller guard, then the command table, then the handler with its argument
 * decoder, and the answer returns through a capture sink. Tables of cases cover guarded labels,
 * argument types and caller addresses. The slow command test also reads the day's log file.
 */
#include <gtest/gtest.h>

#include <thread>

#include "core/app.h"
#include "core/clock.h"
#include "core/threads.h"
#include "platform/os.h"
#include "k4_test_support.h"
#include "platform/fake/fake_event_loop.h"
#include "services/perf_log.h"
#include "shell/dispatcher.h"
#include "shell/shell_helpers.h"

namespace k4 {
namespace {

using test::make_request;
using test::outcome_json;

// The fixture never stores this type in the App, so asking for it takes the missing state path.
struct Probe {};

// home is declared before app, so it is built first and destroyed last, and the App lives entirely
// within the temporary home's lifetime. A test may register further commands before it calls them.
class DispatcherTest : public ::testing::Test {
protected:
    DispatcherTest() : app(AppIdentity{}, std::make_unique<platform::FakeEventLoop>()) {
        register_shell_commands(app.commands());
        register_perf_log_commands(app.commands());
        app.commands().add("setup_child", Runs::Main, [](App&, Request& r) { r.reply.resolve(Json("child")); });
        app.commands().add("test_sleep", Runs::Main, [](App&, Request& r) {
            Args a(r);
            auto ms = a.u64("ms");
            // Checked before the sleep, so a refused ms returns at once and is never used as a
            // duration.
            if (a.rejected(r)) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            r.reply.resolve(Json(true));
        });
        app.commands().add("test_args", Runs::Main, [](App&, Request& r) {
            Args a(r);
            Json out;
            // The order of these reads is part of the test: the first refused key names the error.
            // With flag a string and u negative, flag is reported because it is read earlier.
            out["text"] = a.text("text");
            out["opt"] = a.opt_text("opt").value_or("<absent>");
            out["flag"] = a.boolean("flag");
            out["num"] = a.number("num");
            out["u"] = a.u64("u");
            out["u32"] = a.u32("u32");
            out["ou"] = a.opt_u64("ou") ? Json(*a.opt_u64("ou")) : Json("<absent>");
            out["value"] = a.value("value");
            // The check follows the last read, so a refusal anywhere above keeps the half-valid
            // out from being sent.
            if (a.rejected(r)) return;
            r.reply.resolve(out);
        });
        app.commands().add("test_task", Runs::Task, [](App&, Request& r) {
            r.reply.resolve(Json(on_main_thread()));
        });
        app.commands().add("test_state", Runs::Main, [](App& a, Request& r) {
            if (!require_state<Probe>(a, r, "Probe")) return;
            r.reply.resolve(Json(true));
        });
    }

    // The defaults describe the main window on its own page, an address that OriginTest expects
    // both rules to accept. make_request fills in sink, and waiting on it lets a Task command,
    // which answers from another thread, be tested like a Main one.
    Outcome call(std::string command, Json args = Json::object(), std::string label = "main",
                 std::optional<std::string> url = std::string("lumivander://localhost/ui.html")) {
        std::shared_ptr<test::CaptureSink> sink;
        dispatch_request(app, make_request(std::move(command), std::move(args), std::move(label), std::move(url), &sink));
        return sink->wait();
    }

    test::TempHome home;
    App app;
};

struct GuardCase {
    const char* label;
    const char* command;
    Outcome::Kind kind;
    // Null skips the text check; it is used for platform_info, whose answer depends on the
    // machine.
    const char* body;  // expected JSON text for rejections
};

std::ostream& operator<<(std::ostream& o, const GuardCase& c) { return o << c.label << "/" << c.command; }

class GuardTest : public DispatcherTest, public ::testing::WithParamInterface<GuardCase> {};

TEST_P(GuardTest, RefusesOnlyTheGuardedCallers) {
    const auto& c = GetParam();
    Outcome o = call(c.command, Json::object(), c.label);
    EXPECT_EQ(o.kind, c.kind) << c.label << " calling " << c.command << " got " << o.body;
    if (c.body) {
        EXPECT_EQ(o.body, c.body);
    }
}

// The label is judged before the command table is searched, so a refused caller gets the guard's
// code whether or not the command exists. setupx passes, so setup is matched as a whole name,
// while the canvas-remote-browser refusal also covers the -window and -popup-1 labels. Command
// names are exact: a capital letter or a trailing space means not found, and that trailing space
// is why the last expected message has two spaces in a row.
INSTANTIATE_TEST_SUITE_P(
    Labels, GuardTest,
    ::testing::Values(
        GuardCase{"setup", "setup_child", Outcome::Kind::Json, "\"child\""},
        GuardCase{"setup", "platform_info", Outcome::Kind::Reject, "\"SETUP_CALLER_DENIED\""},
        // An unknown name from the setup window gets the guard's code, never "not found".
        GuardCase{"setup", "no_such_command", Outcome::Kind::Reject, "\"SETUP_CALLER_DENIED\""},
        // Past the guard to the table, which in this fixture has no window commands.
        GuardCase{"tutorial", "tutorial_close", Outcome::Kind::Reject, "\"命令 tutorial_close 不存在\""},
        GuardCase{"tutorial", "cache_list", Outcome::Kind::Reject, "\"TUTORIAL_CALLER_DENIED\""},
        GuardCase{"tutorial", "tutorial_open", Outcome::Kind::Reject, "\"TUTORIAL_CALLER_DENIED\""},
        GuardCase{"canvas-remote-browser", "setup_child", Outcome::Kind::Reject, "\"REMOTE_BROWSER_IPC_DENIED\""},
        GuardCase{"canvas-remote-browser", "platform_info", Outcome::Kind::Reject, "\"REMOTE_BROWSER_IPC_DENIED\""},
        GuardCase{"canvas-remote-browser-window", "platform_info", Outcome::Kind::Reject, "\"REMOTE_BROWSER_IPC_DENIED\""},
        GuardCase{"canvas-remote-browser-popup-1", "platform_info", Outcome::Kind::Reject, "\"REMOTE_BROWSER_IPC_DENIED\""},
        GuardCase{"setupx", "platform_info", Outcome::Kind::Json, nullptr},
        GuardCase{"editor", "platform_info", Outcome::Kind::Json, nullptr},
        GuardCase{"main", "Platform_info", Outcome::Kind::Reject, "\"命令 Platform_info 不存在\""},
        GuardCase{"main", "platform_info ", Outcome::Kind::Reject, "\"命令 platform_info  不存在\""}));

TEST_F(DispatcherTest, PlatformInfoIsAFixedRecordInDeclarationOrder) {
    Outcome o = call("platform_info");
    ASSERT_EQ(o.kind, Outcome::Kind::Json);
#if defined(__linux__) && defined(__x86_64__)
    EXPECT_EQ(o.body, R"({"os":"linux","arch":"x86_64"})");
#endif
    // Position 1 is right after the opening brace; alphabetical order would put arch there.
    EXPECT_EQ(o.body.find("\"os\""), 1u) << "os must come first: " << o.body;
}

struct ArgCase {
    // Becomes the suffix of the test name, so it must be unique and use only letters, digits and
    // underscores.
    const char* name;
    Json args;
    const char* refused_key;  // nullptr: the command runs
};

std::ostream& operator<<(std::ostream& o, const ArgCase& c) { return o << c.name; }

class ArgDecodingTest : public DispatcherTest, public ::testing::WithParamInterface<ArgCase> {};

// A request that test_args accepts. opt and ou are left out, so all_good also covers absent
// optional keys. u32 holds the largest 32-bit value, and a null value still counts as present.
Json good_args() {
    return {{"text", "t"}, {"flag", true}, {"num", 1.5}, {"u", 7}, {"u32", 4294967295u}, {"value", nullptr}};
}
// base is taken by value, so calls can be nested and each case gets its own copy.
Json with(Json base, const char* key, Json v) {
    base[key] = std::move(v);
    return base;
}
Json without(Json base, const char* key) {
    base.erase(key);
    return base;
}

TEST_P(ArgDecodingTest, FirstRefusedKeyDecides) {
    const auto& c = GetParam();
    Outcome o = call("test_args", c.args);
    if (!c.refused_key) {
        EXPECT_EQ(o.kind, Outcome::Kind::Json) << o.body;
        return;
    }
    ASSERT_EQ(o.kind, Outcome::Kind::Reject) << o.body;
    std::string text = outcome_json(o).get<std::string>();
    EXPECT_NE(text.find("test_args"), std::string::npos) << text;
    // The space after the key matters: without it, a search for u would also match a message about
    // u32.
    EXPECT_NE(text.find(std::string("参数 ") + c.refused_key + " "), std::string::npos) << text;
}

// Nothing is converted to fit: 2.0 is refused for u although it is whole, and so are -1 and the
// string 3. The limits are exact: u32 takes 4294967295 from good_args but not 4294967296, and u
// takes 18446744073709551615, the largest 64-bit value. An optional key may be null, yet a wrong
// type in it is still refused. Json() is null and has no keys, so the error names text, the key
// read first.
INSTANTIATE_TEST_SUITE_P(
    Types, ArgDecodingTest,
    ::testing::Values(
        ArgCase{"all_good", good_args(), nullptr},
        ArgCase{"optional_null", with(good_args(), "opt", nullptr), nullptr},
        ArgCase{"optional_uint_null", with(good_args(), "ou", nullptr), nullptr},
        ArgCase{"text_missing", without(good_args(), "text"), "text"},
        ArgCase{"text_null", with(good_args(), "text", nullptr), "text"},
        ArgCase{"text_number", with(good_args(), "text", 1), "text"},
        ArgCase{"opt_text_number", with(good_args(), "opt", 2), "opt"},
        ArgCase{"bool_string", with(good_args(), "flag", "true"), "flag"},
        ArgCase{"bool_number", with(good_args(), "flag", 1), "flag"},
        ArgCase{"number_string", with(good_args(), "num", "1"), "num"},
        ArgCase{"uint_fraction", with(good_args(), "u", 1.5), "u"},
        ArgCase{"uint_float_whole", with(good_args(), "u", 2.0), "u"},
        ArgCase{"uint_negative", with(good_args(), "u", -1), "u"},
        ArgCase{"uint_string", with(good_args(), "u", "3"), "u"},
        ArgCase{"uint_max", with(good_args(), "u", 18446744073709551615ull), nullptr},
        ArgCase{"u32_overflow", with(good_args(), "u32", 4294967296ull), "u32"},
        ArgCase{"opt_uint_string", with(good_args(), "ou", "3"), "ou"},
        ArgCase{"value_missing", without(good_args(), "value"), "value"},
        // Several bad keys: the one read first (parameter order) names the error.
        ArgCase{"first_bad_wins", with(with(good_args(), "flag", "x"), "u", -1), "flag"},
        ArgCase{"no_object_at_all", Json(), "text"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DispatcherTest, AsyncCommandsAnswerFromAWorker) {
    Outcome o = call("test_task");
    ASSERT_EQ(o.kind, Outcome::Kind::Json);
    EXPECT_EQ(o.body, "false");
}

TEST_F(DispatcherTest, MissingStateRejectsWithTheUnmanagedText) {
    Outcome o = call("test_state");
    ASSERT_EQ(o.kind, Outcome::Kind::Reject);
    EXPECT_NE(o.body.find("Probe"), std::string::npos);
}

TEST_F(DispatcherTest, AReplyDroppedUnansweredStillSettlesThePromise) {
    // The handler never touches the request, so the rejection can only come from the reply being
    // dropped.
    app.commands().add("test_forget", Runs::Main, [](App&, Request&) {});
    Outcome o = call("test_forget");
    EXPECT_EQ(o.kind, Outcome::Kind::Reject);
}

TEST(SlowCommand, ThresholdIsTwoHundredMillisecondsInclusive) {
    // The argument is in nanoseconds, so 199'999'999 is one short of 200 ms.
    EXPECT_FALSE(is_slow_dispatch(199'999'999));
    EXPECT_TRUE(is_slow_dispatch(200'000'000));
    EXPECT_TRUE(is_slow_dispatch(1'000'000'000));
}

TEST(SlowCommand, RecordKeysAreSorted) {
    EXPECT_EQ(slow_command_record(1700000000123, "cache_list", 200),
              R"({"at":1700000000123,"command":"cache_list","ms":200,"type":"slow-command"})");
}

TEST_F(DispatcherTest, SlowDispatchLeavesOneRecordAndFastOnesNone) {
    auto day = perf_log_dir() / (local_day(now_unix_ms()) + ".jsonl");
    ASSERT_EQ(call("test_sleep", {{"ms", 0}}).kind, Outcome::Kind::Json);
    // The fast call has to come first, since the slow one creates this file.
    EXPECT_FALSE(std::filesystem::exists(day));
    ASSERT_EQ(call("test_sleep", {{"ms", 230}}).kind, Outcome::Kind::Json);
    std::string text;
    ASSERT_FALSE(platform::read_file_nofollow(day, text));
    Json rec = parse_json(text.substr(0, text.find('\n')));
    EXPECT_EQ(rec["command"], "test_sleep");
    EXPECT_EQ(rec["type"], "slow-command");
    // sleep_for never sleeps less than asked, so 230 is a firm lower bound, 30 ms above the
    // threshold.
    EXPECT_GE(rec["ms"].get<int>(), 230);
    // Refused requests are neither timed nor logged.
    call("test_sleep", {{"ms", "slow"}});
    call("nope");
    std::string after;
    ASSERT_FALSE(platform::read_file_nofollow(day, after));
    // Each record ends in a newline, so a count of 1 means the two refused calls added nothing.
    EXPECT_EQ(std::count(after.begin(), after.end(), '\n'), 1);
}

struct OriginCase {
    const char* label;
    // Empty stands for an address that could not be read; both rules refuse it.
    std::optional<std::string> url;
    bool app_origin;
    bool main_ui;
};

std::ostream& operator<<(std::ostream& o, const OriginCase& c) {
    return o << c.label << " " << c.url.value_or("<unreadable>");
}

class OriginTest : public ::testing::TestWithParam<OriginCase> {};

TEST_P(OriginTest, BothRules) {
    const auto& c = GetParam();
    Caller caller{c.label, c.url};
    EXPECT_EQ(is_app_origin_caller(caller), c.app_origin) << c.label << " " << c.url.value_or("<unreadable>");
    EXPECT_EQ(is_main_ui_caller(caller), c.main_ui) << c.label << " " << c.url.value_or("<unreadable>");
}

// Wherever main_ui is true, app_origin is true as well; main_ui is the narrower rule. It needs the
// path /ui.html and no port, so even :80 on http fails it, while a query or fragment does no harm.
// app_origin ignores path and port and takes any host under the lumivander scheme, as the row with
// other shows. Schemes compare without case, but the label must be exactly main. A host that
// merely starts with lumivander.localhost is refused by both.
INSTANTIATE_TEST_SUITE_P(
    Addresses, OriginTest,
    ::testing::Values(
        OriginCase{"main", "lumivander://localhost/ui.html", true, true},
        OriginCase{"main", "lumivander://localhost/ui.html?ui-test=1#x", true, true},
        OriginCase{"main", "lumivander://localhost:8080/ui.html", true, false},
        OriginCase{"main", "lumivander://localhost/index.html", true, false},
        OriginCase{"main", "lumivander://localhost/", true, false},
        OriginCase{"main", "lumivander://other/ui.html", true, false},
        OriginCase{"main", "LUMIVANDER://localhost/ui.html", true, true},
        OriginCase{"main", "http://lumivander.localhost/ui.html", true, true},
        OriginCase{"main", "https://lumivander.localhost/ui.html", true, true},
        OriginCase{"main", "http://lumivander.localhost:80/ui.html", true, false},
        OriginCase{"main", "ftp://lumivander.localhost/ui.html", true, false},
        OriginCase{"main", "https://evil.example/ui.html", false, false},
        OriginCase{"main", "https://lumivander.localhost.evil.example/ui.html", false, false},
        OriginCase{"main", "http://localhost/ui.html", false, false},
        OriginCase{"main", "about:blank", false, false},
        OriginCase{"main", std::nullopt, false, false},
        OriginCase{"editor", "lumivander://localhost/ui.html", false, false},
        OriginCase{"Main", "lumivander://localhost/ui.html", false, false}));

}  // namespace
}  // namespace k4
