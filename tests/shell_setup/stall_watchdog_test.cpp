// The main-thread stall watchdog: the state machine over a table of lags, and the real
// thread against a main loop that blocks.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "core/clock.h"
#include "k4_test_support.h"
#include "platform/fake/fake_event_loop.h"
#include "services/stall_watchdog.h"

namespace k4 {
namespace {

using namespace std::chrono_literals;

struct LagCase {
    std::string name;
    std::vector<std::uint64_t> lags;  // one observation per cycle
    std::vector<StallRecord> want;
};

class StallStates : public ::testing::TestWithParam<LagCase> {};

TEST_P(StallStates, RecordsOneStallWhenTheLagFallsBack) {
    StallTracker t;
    std::vector<StallRecord> got;
    std::uint64_t now = 1'000'000;
    for (std::uint64_t lag : GetParam().lags) {
        now += 250;
        if (auto r = t.observe(now, now - lag)) got.push_back(*r);
    }
    ASSERT_EQ(got.size(), GetParam().want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].ms, GetParam().want[i].ms);
        EXPECT_EQ(got[i].at, GetParam().want[i].at);
    }
}

// Cycle k observes at 1,000,000 + 250·k.
INSTANTIATE_TEST_SUITE_P(
    Cases, StallStates,
    ::testing::Values(
        LagCase{"ShortBlockIsNoStall", {250, 700, 800, 250}, {}},
        LagCase{"FiveSecondBlock", {250, 1000, 3000, 5000, 250}, {{1'000'500 - 1000, 5000}}},
        LagCase{"JustOver", {801, 10}, {{1'000'250 - 801, 801}}},
        LagCase{"LongBlockEndsAtSixtySeconds", {30000, 59999, 60000}, {{1'000'250 - 30000, 59999}}},
        LagCase{"WakeFromSleepIsNoStall", {100, 60000, 120000, 100}, {}},
        LagCase{"HeartbeatAheadOfTheClock", {0, 0}, {}}),
    [](const auto& info) { return info.param.name; });

TEST(StallRecordLine, KeysInOrder) {
    EXPECT_EQ(stall_record_line({12, 900}), R"({"at":12,"ms":900,"type":"main-thread-stall"})");
}

TEST(StallWatchdogThread, ABlockedMainLoopLeavesOneStall) {
    test::TempHome home;
    platform::FakeEventLoop loop;
    std::thread main([&] { loop.run(); });
    std::mutex m;
    std::vector<StallRecord> stalls;
    StallWatchdogOptions o;
    o.post_main = [&](std::function<void()> fn) { loop.post(std::move(fn)); };
    o.stop = std::make_shared<std::atomic<bool>>(false);
    o.on_stall = [&](const StallRecord& r) {
        std::lock_guard l(m);
        stalls.push_back(r);
    };
    ASSERT_TRUE(start_main_thread_stall_watchdog(o));
    std::this_thread::sleep_for(600ms);
    std::uint64_t before_block = now_unix_ms();
    loop.post([] { std::this_thread::sleep_for(1500ms); });
    std::this_thread::sleep_for(2300ms);
    o.stop->store(true);
    loop.quit(0);
    main.join();
    std::this_thread::sleep_for(300ms);
    std::lock_guard l(m);
    // Each stall as the watchdog saw it, against the block's start, for a run that sees more.
    std::string seen;
    for (const auto& s : stalls)
        seen += " {at " + std::to_string(static_cast<std::int64_t>(s.at) - static_cast<std::int64_t>(before_block)) +
                " ms from the block, " + std::to_string(s.ms) + " ms}";
    ASSERT_EQ(stalls.size(), 1u) << "stalls:" << seen;
    EXPECT_GE(stalls[0].ms, 1000u);
    EXPECT_LE(stalls[0].ms, 1900u);
    EXPECT_LE(stalls[0].at, before_block + 50);
    EXPECT_GE(stalls[0].at + 400, before_block) << "the stall's start is the last heartbeat before the block";
}

}  // namespace
}  // namespace k4
