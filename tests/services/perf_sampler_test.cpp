// perf_sample against real processes of this test: a child holding 50 MB with a grandchild
// of its own, and an orphan whose parent ended; the graphics figures from the stand-in
// NVIDIA library the tests build, or from no library at all.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <string>

#include "k4_test_support.h"
#include "piped_child.h"
#include "services/perf_sampler.h"

namespace k4 {
namespace {

// A python3 child whose standard input keeps it alive; its first line is a process id.
struct Child {
    explicit Child(const std::string& script) : proc({"/usr/bin/python3", "-c", script}), reported(std::stoi(proc.line())) {}
    test::PipedChild proc;
    int reported;
};

const char* kHolder = R"(
import subprocess, sys
block = bytearray(50 * 1024 * 1024)
for i in range(0, len(block), 4096):
    block[i] = 1
grandchild = subprocess.Popen(['sleep', '600'], stdin=subprocess.DEVNULL)
print(grandchild.pid, flush=True)
sys.stdin.read()
grandchild.kill()
)";

// Starts a sleeper and ends at once, so the sleeper's parent is no longer in our tree.
const char* kOrphanMaker = R"(
import subprocess
p = subprocess.Popen(['sleep', '600'], stdin=subprocess.DEVNULL, start_new_session=True)
print(p.pid, flush=True)
)";

TEST(PerfSample, CountsTheTreeDownToGrandchildrenAndLeavesAnOrphanOut) {
    PerfState state(PerfOptions{"/nonexistent/libnvidia-ml.so.1"});
    const Json before = perf_sample(state, static_cast<std::uint32_t>(getpid()));
    ASSERT_EQ(before["ok"], true) << before.dump();

    Child maker(kOrphanMaker);
    maker.proc.wait_exit();
    const pid_t orphan = maker.reported;
    Child holder(kHolder);

    const Json s = perf_sample(state, static_cast<std::uint32_t>(getpid()));
    kill(orphan, SIGKILL);
    ASSERT_EQ(s["ok"], true) << s.dump();
    // This test, the holder and its grandchild; the orphan's parent ended, so it is not ours.
    EXPECT_EQ(s["process"]["processCount"], 3) << s.dump();
    EXPECT_GE(s["process"]["memMB"].get<double>(), before["process"]["memMB"].get<double>() + 50.0) << s.dump();
    for (const char* k : {"cpuPercent", "cpuPercentOfOneCore"}) EXPECT_TRUE(s["process"][k].is_number()) << k;
    EXPECT_GE(s["system"]["cores"].get<int>(), 1);
    EXPECT_GT(s["system"]["memTotalMB"].get<double>(), 0);
    EXPECT_LE(s["system"]["memUsedMB"].get<double>(), s["system"]["memTotalMB"].get<double>());
    EXPECT_GT(s["at"].get<std::uint64_t>(), 1'700'000'000'000u);
    // Without the library the card is reported as missing, nothing else.
    EXPECT_EQ(s["gpu"], (Json{{"supported", false}, {"reason", "没有 NVIDIA 显卡或驱动不可用"}}));
}

TEST(PerfSample, ProcessFiguresAreRoundedOnceFromTheExactSum) {
    struct Case {
        double mem, cpu;
        unsigned cores;
        double mem_mb, per_core, whole;
    };
    const Case cases[] = {
        {52'428'800.0 + 52'429.0, 123.46, 8, 50.1, 123.5, 15.4},  // 15.4325
        {1'048'576.0, 250.0, 3, 1.0, 250.0, 83.3},
        {0, 0.04, 1, 0.0, 0.0, 0.0},
        {0, 10.0, 0, 0.0, 10.0, 10.0},  // no processors reported counts as one
    };
    for (const auto& c : cases) {
        Json j = perf_process_figures(c.mem, c.cpu, 2, c.cores);
        EXPECT_DOUBLE_EQ(j["memMB"].get<double>(), c.mem_mb) << j.dump();
        EXPECT_DOUBLE_EQ(j["cpuPercentOfOneCore"].get<double>(), c.per_core) << j.dump();
        EXPECT_DOUBLE_EQ(j["cpuPercent"].get<double>(), c.whole) << j.dump();
    }
    EXPECT_TRUE(perf_process_figures(0, std::nan(""), 1, 4)["cpuPercent"].is_null());
}

TEST(PerfSample, StandInCardGivesItsFiguresAndItsFallbacks) {
    struct Case {
        const char* mode;
        Json gpu;
    };
    const Case cases[] = {
        {"", {{"supported", true}, {"reason", ""}, {"name", "Stand-in RTX 4090"}, {"utilPercent", 37},
              {"memUsedMB", 3072}, {"memTotalMB", 8192}}},
        {"noname", {{"supported", true}, {"reason", ""}, {"name", "NVIDIA"}, {"utilPercent", 37},
                    {"memUsedMB", 3072}, {"memTotalMB", 8192}}},
        {"noopen", {{"supported", false}, {"reason", "读取显卡失败: GPU is lost"}}},
    };
    for (const auto& c : cases) {
        ::setenv("K4_FAKE_NVML_CARD", c.mode, 1);
        PerfState state(PerfOptions{K4_FAKE_NVML});
        Json s = perf_sample(state, static_cast<std::uint32_t>(getpid()));
        EXPECT_EQ(s["gpu"], c.gpu) << c.mode << ": " << s.dump();
        EXPECT_EQ(s["process"]["processCount"], 1) << s.dump();
    }
    ::unsetenv("K4_FAKE_NVML_CARD");
}

TEST(PerfSample, ASampleThatDiedHalfWayAnswersBusyOnceAndTheSamplerRecovers) {
    PerfState state(PerfOptions{"/nonexistent/libnvidia-ml.so.1"});
    state.sampler.lock()->in_sample = true;  // what a sample that threw leaves behind
    EXPECT_EQ(perf_sample(state, static_cast<std::uint32_t>(getpid())), (Json{{"ok", false}, {"error", "采样器忙"}}));
    Json next = perf_sample(state, static_cast<std::uint32_t>(getpid()));
    EXPECT_EQ(next["ok"], true) << next.dump();
    EXPECT_EQ(perf_sample(state, static_cast<std::uint32_t>(getpid()))["ok"], true);
}

}  // namespace
}  // namespace k4
