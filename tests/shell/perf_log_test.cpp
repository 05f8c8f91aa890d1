/*
 * Writes perf log lines under a temporary home folder and reads the day files back to check the
 * rules for lines, size, old days and callers. The first three tests call perf_log_append_line_in
 * directly with the fixture's folder and time, so the expected file names and contents can be
 * computed. The last one sends the command through the dispatcher of an App and compares the
 * replies for two window labels.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "core/app.h"
#include "core/clock.h"
#include "k4_test_support.h"
#include "platform/fake/fake_event_loop.h"
#include "services/perf_log.h"
#include "shell/dispatcher.h"

namespace k4 {
namespace {

namespace fs = std::filesystem;

class PerfLogTest : public ::testing::Test {
protected:
    fs::path dir() { return home.path() / "perf-log"; }
    // Read once per test, so today() and the append agree on the day even if midnight passes while
    // the test runs.
    std::uint64_t now = now_unix_ms();
    fs::path today() { return dir() / (local_day(now) + ".jsonl"); }
    test::TempHome home;
};

TEST_F(PerfLogTest, LineRules) {
    struct Case {
        std::string line;
        bool ok;
    };
    // The brace and 65535 letters make 65536 bytes, the longest line accepted; one byte more is
    // refused.
    std::string max = "{" + std::string(65535, 'a');
    const Case cases[] = {
        {max, true}, {max + "a", false}, {"", false}, {" {}", false}, {"{a\nb}", false}, {"{", true}, {"{\r}", true},
    };
    for (const auto& c : cases) {
        auto st = perf_log_append_line_in(dir(), c.line, now);
        EXPECT_EQ(st.has_value(), c.ok) << "line of " << c.line.size() << " bytes";
        if (!c.ok) { EXPECT_EQ(st.error(), "PERF_LOG_BAD_LINE"); }
    }
    std::ifstream in(today(), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, max + "\n{\n{\r}\n");
}

TEST_F(PerfLogTest, DayCapTakesOneLineAtTheCapThenRefuses) {
    fs::create_directories(dir());
    {
        std::ofstream out(today(), std::ios::binary);
        out << std::string(kPerfDayCap, 'x');
    }
    // The size is compared before the write: at exactly the cap, two braces and a line feed still
    // go in, which gives cap + 3, and the next call is refused.
    EXPECT_TRUE(perf_log_append_line_in(dir(), "{}", now));
    auto st = perf_log_append_line_in(dir(), "{}", now);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "PERF_LOG_FULL");
    EXPECT_EQ(fs::file_size(today()), kPerfDayCap + 3);
}

TEST_F(PerfLogTest, NewDayKeepsThirteenOlderDayFiles) {
    fs::create_directories(dir());
    for (int d = 1; d <= 20; ++d) {
        char name[32];
        std::snprintf(name, sizeof name, "2020-10-%02d.jsonl", d);
        std::ofstream(dir() / name) << "{}\n";
    }
    std::ofstream(dir() / "notes.txt") << "x";
    std::ofstream(dir() / "2020-10-01.jsonl.bak") << "x";
    // Days 01 to 20 exist. The append adds today's file and keeps the 13 newest older ones, 08 to
    // 20, so 14 remain.
    ASSERT_TRUE(perf_log_append_line_in(dir(), "{}", now));
    int days = 0;
    for (auto& e : fs::directory_iterator(dir()))
        if (e.path().extension() == ".jsonl") ++days;
    EXPECT_EQ(days, 14);
    EXPECT_FALSE(fs::exists(dir() / "2020-10-07.jsonl"));
    EXPECT_TRUE(fs::exists(dir() / "2020-10-08.jsonl"));
    EXPECT_TRUE(fs::exists(dir() / "notes.txt"));
    EXPECT_TRUE(fs::exists(dir() / "2020-10-01.jsonl.bak"));
}

TEST_F(PerfLogTest, AppendCommandIsForTheMainWindowOnly) {
    App app(AppIdentity{}, std::make_unique<platform::FakeEventLoop>());
    register_perf_log_commands(app.commands());
    auto call = [&](const char* label) {
        std::shared_ptr<test::CaptureSink> sink;
        dispatch_request(app, test::make_request("perf_log_append", {{"line", "{\"type\":\"ui-start\"}"}}, label,
                                                 std::nullopt, &sink));
        return test::outcome_json(sink->wait());
    };
    EXPECT_EQ(call("editor"), error_reply("PERF_LOG_CALLER_DENIED"));
    // The refusal comes before the log folder is created.
    EXPECT_FALSE(fs::exists(perf_log_dir()));
    EXPECT_EQ(call("main"), (Json{{"ok", true}}));
    EXPECT_TRUE(fs::exists(perf_log_dir()));
}

}  // namespace
}  // namespace k4
