/*
 * Checks the assembled application in two ways: in process, by building it over a fake event loop,
 * and from outside, by running the real executable as a child. The child tests share one path:
 * start() forks and executes with HOME and the XDG folders inside a temporary home, wait_exit()
 * returns the raw wait status, and the test then inspects the files left behind. A further test
 * does not run the program but reads the library names from its ELF file.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <fstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "app/app_builder.h"
#include "k4_test_support.h"
#include "platform/fake/fake_event_loop.h"

namespace k4 {
namespace {

namespace fs = std::filesystem;

TEST(AppBuilder, RegistersTheFourteenManagedStatesInOrder) {
    test::TempHome home;
    BuildOptions o;
    o.loop = std::make_unique<platform::FakeEventLoop>();
    auto app = build_app(std::move(o));
    // The whole list is compared, so adding, removing or moving a state means changing it here
    // too. The commands below are only looked up by name, and others may exist.
    EXPECT_EQ(app->states().order(),
              (std::vector<std::string>{"WorkspaceHost", "UpdateState", "Planner", "AgentHost", "Inbox", "LinkState",
                                        "OverlayState", "FreeModeState", "SetupState", "DragState", "PerfState",
                                        "HttpState", "IgnoreState", "BrowserHost"}));
    for (const char* c : {"debug_log", "open_external_url", "platform_info", "restart_app", "perf_log_append",
                          "perf_log_path"})
        EXPECT_NE(app->commands().find(c), nullptr) << c;
}

// The real executable, started as a child in its own HOME.
struct Child {
    pid_t pid = -1;
    // Polls every 20 ms and returns the raw status for the WIF macros. At the limit the child is
    // killed and reaped, so no process outlives the test.
    int wait_exit(std::chrono::seconds limit) {
        auto end = std::chrono::steady_clock::now() + limit;
        int status = 0;
        while (std::chrono::steady_clock::now() < end) {
            if (::waitpid(pid, &status, WNOHANG) == pid) return status;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        // With glibc, -1 counts as neither exited nor signalled, so a hanging child fails both
        // kinds of check.
        return -1;
    }
};

// The vectors are taken by value because execv and putenv want writable character pointers. If
// execv fails, the child leaves through _exit with 127, without running the test program's own
// exit handlers.
Child start(const fs::path& home, std::vector<std::string> args, std::vector<std::string> env = {}) {
    Child c;
    c.pid = ::fork();
    if (c.pid == 0) {
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
        // putenv stores the pointer and not a copy; the string has to live until execv, which it
        // does as a parameter.
        for (auto& e : env) ::putenv(e.data());
        // The executable's path fills argv[0], so the first entry of args is what the program sees
        // as its first argument.
        std::vector<char*> argv{const_cast<char*>(K4_EXECUTABLE)};
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
        ::execv(K4_EXECUTABLE, argv.data());
        ::_exit(127);
    }
    return c;
}

// The shared libraries the executable names (DT_NEEDED), read from its dynamic section.
std::vector<std::string> needed_libraries(const char* path) {
    std::ifstream in(path, std::ios::binary);
    // A short read returns false and leaves the stream failed, so later reads fail as well.
    auto read_at = [&](std::uint64_t offset, void* to, std::size_t n) {
        in.seekg(static_cast<std::streamoff>(offset));
        return static_cast<bool>(in.read(static_cast<char*>(to), static_cast<std::streamsize>(n)));
    };
    std::vector<std::string> out;
    Elf64_Ehdr eh{};
    if (!read_at(0, &eh, sizeof eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0) return out;
    auto section = [&](std::size_t i) {
        Elf64_Shdr sh{};
        // The result is not checked: a failed read leaves the zeroed header, whose type is not
        // SHT_DYNAMIC, and the loop skips it.
        read_at(eh.e_shoff + i * sizeof(Elf64_Shdr), &sh, sizeof sh);
        return sh;
    };
    for (std::size_t i = 0; i < eh.e_shnum; ++i) {
        const Elf64_Shdr dyn = section(i);
        if (dyn.sh_type != SHT_DYNAMIC) continue;
        // For a dynamic section, sh_link is the index of the string table that holds its names.
        const Elf64_Shdr str = section(dyn.sh_link);
        std::string names(str.sh_size, '\0');
        std::vector<Elf64_Dyn> entries(dyn.sh_size / sizeof(Elf64_Dyn));
        if (!read_at(str.sh_offset, names.data(), names.size()) ||
            !read_at(dyn.sh_offset, entries.data(), entries.size() * sizeof(Elf64_Dyn)))
            return out;
        for (const Elf64_Dyn& d : entries) {
            // DT_NULL ends the list even when the section has spare entries behind it.
            if (d.d_tag == DT_NULL) break;
            // The value is an offset into the string table, and the name runs to the next zero
            // byte. With the table "\0libA.so\0libB.so\0", offset 1 gives libA.so and offset 9
            // gives libB.so.
            if (d.d_tag == DT_NEEDED && d.d_un.d_val < names.size()) out.emplace_back(names.c_str() + d.d_un.d_val);
        }
    }
    return out;
}

// Libraries the program opens when first used are not loaded by every start before the program's
// first line: the window's page would wait for them.
TEST(Executable, DoesNotLoadTheLibrariesItOpensOnFirstUseAtStart) {
    const std::vector<std::string> needed = needed_libraries(K4_EXECUTABLE);
    // An empty list would pass the loop below without checking anything, so one library known to
    // be linked must be found first. Names are matched by prefix to ignore their version suffixes.
    ASSERT_TRUE(std::any_of(needed.begin(), needed.end(), [](const std::string& n) { return n.starts_with("libwebkit2gtk"); }))
        << "the executable's dynamic section was not read";
    for (const char* late : {"libcurl", "libayatana-appindicator", "libavcodec", "libswscale"})
        for (const std::string& n : needed) EXPECT_FALSE(n.starts_with(late)) << n << " is loaded at every start";
}

TEST(Executable, ElevatedFlagWithoutBothPathsEndsWithStatusTwoAndNoCrashLogging) {
    test::TempHome home;
    int status = start(home.path(), {"--k4-uxp-elevated", "only-request"}).wait_exit(std::chrono::seconds(10));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
    // No crash folder may appear, so this path has to end before crash logging creates one.
    EXPECT_FALSE(fs::exists(home.data_dir() / "crash"));
}

TEST(Executable, ElevatedModeWritesItsResultFile) {
    test::TempHome home;
    auto res = home.path() / "res.json";
    // The request path does not exist, yet the status is 0: the failure is reported through the
    // result file, not the exit status.
    int status = start(home.path(), {"--k4-uxp-elevated", "/nonexistent", res.string()}).wait_exit(std::chrono::seconds(10));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::ifstream in(res);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, R"({"error":"UXP_ELEVATION_FAILED: request","ok":false})");
}

TEST(Executable, NativeSelfTestLeavesANativeRecordAndEndsTheProcess) {
    test::TempHome home;
    // The flag in second position is not the elevated mode: this is a desktop start.
    int status = start(home.path(), {"x", "--k4-uxp-elevated"}, {"K4_CRASHLOG_SELFTEST=native"})
                     .wait_exit(std::chrono::seconds(20));
    // The process must still die from the signal after writing its record; a handler that turned
    // the crash into a normal exit would fail here.
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    bool found = false;
    for (auto& e : fs::directory_iterator(home.data_dir() / "crash")) {
        // rfind with position 0 tests for a prefix, so other files in the folder are passed over.
        if (e.path().filename().string().rfind("native-", 0) != 0) continue;
        std::ifstream in(e.path());
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_NE(text.find("[闪退记录] 自测：马上故意访问空指针"), std::string::npos) << text;
        found = true;
    }
    // The checks inside the loop run only for matching files; without the flag, a folder with no
    // native record would pass.
    EXPECT_TRUE(found);
}

}  // namespace
}  // namespace k4
