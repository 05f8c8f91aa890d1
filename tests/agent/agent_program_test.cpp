// The real executable in a temporary HOME, started without a display: the start path
// reconciles the agent workspace with the pages built into it before it looks for a window
// shell, so two starts show what a first and an unchanged start leave on disk.
#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "agent/agent_workspace.h"
#include "agent_test_support.h"
#include "shell/assets.h"

namespace k4 {
namespace {

using namespace k4::test;

int run_program(const fs::path& home) {
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
        ::execl(K4_EXECUTABLE, K4_EXECUTABLE, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) != pid) {
        if (std::chrono::steady_clock::now() > end) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return status;
}

// Every file of the workspace with its inode: a replaced file has a new one.
std::map<std::string, ino_t> files_of(const fs::path& root) {
    std::map<std::string, ino_t> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        if (!it->is_regular_file()) continue;
        struct stat st{};
        ::lstat(it->path().c_str(), &st);
        out[fs::relative(it->path(), root).string()] = st.st_ino;
    }
    return out;
}

TEST(ProgramStart, TheFirstStartWritesEveryCopyAndBaselineAndTheSecondOnlyItsRecords) {
    TempDir home;
    const fs::path root = home.path() / ".config/com.lumivander.qinglan.k4/agent-workspace";
    int status = run_program(home.path());
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1) << "no display: the program ends after its start path";

    const auto official = list_official_ui_assets(embedded_assets());
    ASSERT_FALSE(official.empty());
    Json report = parse_json(slurp(root / "upgrade-report.json"));
    ASSERT_TRUE(report.is_object());
    const std::string build = report["build"];
    EXPECT_EQ(report["changedBuild"], true);
    EXPECT_TRUE(report["previousVersion"].is_null());
    EXPECT_EQ(report["files"], Json::array());
    for (const auto& f : official) {
        ASSERT_EQ(slurp(root / f.path), f.content) << f.path;
        ASSERT_EQ(slurp(root / "baselines" / build / f.path), f.content) << f.path;
    }
    auto before = files_of(root);
    EXPECT_EQ(before.size(), 2 * official.size() + 2);

    status = run_program(home.path());
    ASSERT_TRUE(WIFEXITED(status)) << status;
    auto after = files_of(root);
    std::vector<std::string> replaced;
    for (const auto& [path, inode] : after)
        if (!before.contains(path) || before.at(path) != inode) replaced.push_back(path);
    EXPECT_EQ(replaced, (std::vector<std::string>{"upgrade-report.json", "workspace-state.json"}));
    EXPECT_EQ(parse_json(slurp(root / "upgrade-report.json"))["changedBuild"], false);
}

}  // namespace
}  // namespace k4
