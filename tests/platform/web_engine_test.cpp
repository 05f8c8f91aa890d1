// How the web engine is set up to paint before its first view: on a machine without a GPU the
// processor's GL (llvmpipe) draws the compositor's frames, and its threads must leave the
// program's own work cores to run on.
#include <gtest/gtest.h>
#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "k4_test_support.h"

#include "platform/linux/web_engine.h"
#include "platform/os.h"
#include "platform/window_shell.h"

namespace {

// The family fontconfig draws for `pattern` under the configuration file `config`.
std::string drawn_family(const std::filesystem::path& config, const std::string& pattern) {
    const std::string cmd = "FONTCONFIG_FILE='" + config.string() + "' fc-match -f '%{family[0]}' '" + pattern + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return {};
    std::string out;
    char buf[256];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
    return out;
}

std::string read_text(const std::filesystem::path& f) {
    std::string text;
    if (k4::platform::read_file_nofollow(f, text)) return {};
    return text;
}

// The pages ask for 'OPPO Sans' first; where the machine has none, fontconfig under the web
// processes' configuration answers that name with the stack's next family, and every other
// family is drawn as the system's own configuration draws it.
TEST(WebEngine, TheAbsentUiFontIsAnsweredWithTheStacksNextFamilyAndNothingElseMoves) {
    k4::test::TempHome home;
    const auto system = std::filesystem::path("/etc/fonts/fonts.conf");
    ASSERT_TRUE(std::filesystem::exists(system));
    ASSERT_EQ(drawn_family(system, "Noto Sans CJK SC"), "Noto Sans CJK SC") << "Noto Sans CJK SC is not installed";
    if (drawn_family(system, "OPPO Sans") == "OPPO Sans") GTEST_SKIP() << "this machine has OPPO Sans: nothing to stand in for";
    const auto config = home.path() / "fonts.conf";
    std::ofstream(config) << k4::platform::ui_font_alias_config(system.string());
    for (const char* weight : {"", ":weight=medium", ":weight=bold"})
        EXPECT_EQ(drawn_family(config, std::string("OPPO Sans") + weight), "Noto Sans CJK SC") << weight;
    for (const char* other : {"sans-serif", "serif", "monospace", "DejaVu Sans", "Microsoft YaHei", "Noto Sans CJK JP:weight=bold"})
        EXPECT_EQ(drawn_family(config, other), drawn_family(system, other)) << other;
}

// The configuration goes to the user's runtime folder and to the web processes through
// FONTCONFIG_FILE; one the user set (the file, or the folder fontconfig looks in) is kept.
TEST(WebEngine, TheFontConfigurationIsGivenOnceWrittenAndTheUsersOwnIsKept) {
    k4::test::TempHome home;
    const auto runtime = home.path() / "run";
    std::filesystem::create_directories(runtime);
    k4::test::ScopedEnv rt("XDG_RUNTIME_DIR", runtime.string());
    {
        k4::test::ScopedEnv env;
        env.unset("FONTCONFIG_FILE");
        env.unset("FONTCONFIG_PATH");
        const auto written = runtime / "lumivander-k4-fonts.conf";
        std::ofstream(written) << "half a file";  // a copy left by an older build, or cut off
        k4::platform::prepare_web_engine();
        ASSERT_NE(std::getenv("FONTCONFIG_FILE"), nullptr);
        EXPECT_EQ(std::filesystem::path(std::getenv("FONTCONFIG_FILE")), written);
        EXPECT_EQ(read_text(written), k4::platform::ui_font_alias_config("/etc/fonts/fonts.conf"));
        EXPECT_EQ(drawn_family(written, "OPPO Sans"), "Noto Sans CJK SC");
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(runtime), std::filesystem::directory_iterator()), 1)
            << "a temporary file was left beside it";
    }
    for (const char* own : {"FONTCONFIG_FILE", "FONTCONFIG_PATH"}) {
        k4::test::ScopedEnv env;
        env.unset("FONTCONFIG_FILE");
        env.unset("FONTCONFIG_PATH");
        env.set(own, "/home/someone/fonts");
        k4::platform::prepare_web_engine();
        EXPECT_STREQ(std::getenv(own), "/home/someone/fonts") << own;
        if (std::string(own) == "FONTCONFIG_PATH") {
            EXPECT_EQ(std::getenv("FONTCONFIG_FILE"), nullptr) << "fontconfig's own folder was overridden";
        }
    }
}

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
