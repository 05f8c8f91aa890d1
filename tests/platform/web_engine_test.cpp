// How the web engine is set up to paint before its first view: on a machine without a GPU the
// processor's GL (llvmpipe) draws the compositor's frames, and its threads must leave the
// program's own work cores to run on.
#include <gtest/gtest.h>
#include <sched.h>

#include <cstdlib>
#include <string>

#include "platform/linux/web_engine.h"
#include "platform/window_shell.h"

namespace {

// The rasteriser threads for the processors the program may run on: half, never none.
TEST(WebEngine, SoftwareGlGetsHalfTheProcessorsAndAtLeastOne) {
    for (auto [cpus, threads] : {std::pair{0u, 1u}, {1u, 1u}, {2u, 1u}, {3u, 1u}, {4u, 2u}, {15u, 7u}, {64u, 32u}})
        EXPECT_EQ(k4::platform::software_gl_threads(cpus), threads) << cpus << " processors";
}

// Without a GPU the count comes from the processors this process may use (as taskset or a
// container limits them), not from the machine's; a count the user set is kept.
TEST(WebEngine, SoftwareGlThreadsFollowTheProcessorsAllowedAndKeepTheUsersCount) {
    cpu_set_t before;
    ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
    const char* user = std::getenv("LP_NUM_THREADS");
    const std::string kept = user ? user : "";
    ::unsetenv("LP_NUM_THREADS");
    // Four of the allowed processors, or all of them where fewer are allowed.
    cpu_set_t four;
    CPU_ZERO(&four);
    unsigned allowed = 0;
    for (int c = 0; c < CPU_SETSIZE && allowed < 4; ++c)
        if (CPU_ISSET(c, &before)) { CPU_SET(c, &four); ++allowed; }
    ASSERT_EQ(sched_setaffinity(0, sizeof four, &four), 0);
    k4::platform::prepare_web_engine();
    const char* set = std::getenv("LP_NUM_THREADS");
    if (k4::platform::web_engine_without_gpu()) {
        ASSERT_NE(set, nullptr) << "llvmpipe was left one thread per processor";
        EXPECT_EQ(std::string(set), std::to_string(k4::platform::software_gl_threads(allowed)));
    } else {
        EXPECT_EQ(set, nullptr) << "a machine with a GPU had its software GL limited";
    }
    ::setenv("LP_NUM_THREADS", "3", 1);
    k4::platform::prepare_web_engine();
    EXPECT_STREQ(std::getenv("LP_NUM_THREADS"), "3") << "the user's own count was replaced";
    ASSERT_EQ(sched_setaffinity(0, sizeof before, &before), 0);
    if (user) ::setenv("LP_NUM_THREADS", kept.c_str(), 1); else ::unsetenv("LP_NUM_THREADS");
}

// Transparent windows without a GPU switch the engine's overflow layers off by its feature's
// name: an engine that renamed or dropped it would take the switch silently, and every
// scrolling panel would again be drawn by the software GL in each frame.
TEST(WebEngine, TheOverflowLayersFeatureIsStillKnownToTheEngine) {
    EXPECT_TRUE(k4::platform::web_engine_has_feature(k4::platform::kOverflowLayersFeature));
    EXPECT_FALSE(k4::platform::web_engine_has_feature("NoSuchFeatureOfTheEngine"));
}

}  // namespace
