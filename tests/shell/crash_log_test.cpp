/*
 * Checks the log ring and the crash recorder by what they leave behind. For the recorder, a forked
 * child starts it and then faults, panics or just exits, while the parent reads the wait status
 * and the files under the crash folder; memory changed in the child never reaches the parent. The
 * ring and retention tests call plain functions and need no child.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "core/clock.h"
#include "core/log.h"
#include "core/threads.h"
#include "k4_test_support.h"
#include "shell/crash_log.h"

namespace k4 {
namespace {

namespace fs = std::filesystem;

// A file that can't be opened reads as an empty string, so a missing file fails the caller's text
// check.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The error code overload turns a missing folder into an empty list. rfind from position 0 is a
// prefix test. Directory order is unspecified, so callers must not rely on which record comes
// first.
std::vector<fs::path> records(const fs::path& dir, const std::string& kind) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(dir, ec))
        if (e.path().filename().string().rfind(kind + "-", 0) == 0) out.push_back(e.path());
    return out;
}

// The crash folder is fixed at first use in a process, so each scenario runs in a fresh child
// with its own HOME; the child's exit is what the test inspects.
template <class F>
int in_child(const fs::path& home, F body) {
    // The child leaves through _exit, which skips destructors, so its copy of the caller's
    // TempHome is never torn down.
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
        body();
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // This is the raw wait status, to be decoded with WIFEXITED or WIFSIGNALED first.
    return status;
}

TEST(LogRing, CutsAtSixHundredCharactersCountingCharactersNotBytes) {
    EXPECT_EQ(cut_log_text(std::string(600, 'a')), std::string(600, 'a'));
    EXPECT_EQ(cut_log_text(std::string(601, 'a')), std::string(600, 'a') + "…");
    std::string han;
    for (int i = 0; i < 601; ++i) han += "画";
    std::string cut = cut_log_text(han);
    // 画 takes three bytes in UTF-8, so 600 kept characters are 1800 bytes; a limit of 600 bytes
    // would keep only 200 of them.
    EXPECT_EQ(cut.size(), 600 * 3 + std::string("…").size());
}

TEST(LogRing, KeepsTheLastThreeHundredLines) {
    // The ring is shared by the whole process, so lines logged earlier would spoil the counts.
    clear_log_ring();
    for (int i = 0; i < 301; ++i) log_line("line " + std::to_string(i));
    std::string all = recent_log_lines();
    EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 299);
    EXPECT_EQ(all.find("line 0\n"), std::string::npos);
    EXPECT_NE(all.find(" line 1\n"), std::string::npos);
    EXPECT_TRUE(all.ends_with(" line 300"));
}

TEST(CrashLog, NativeFaultLeavesOneNativeRecordAndTheProcessDiesOfTheSignal) {
    test::TempHome home;
    int status = in_child(home.path(), [] {
        crash_log::start(now_unix_ms());
        log_line("before the fault");
        // volatile hides the null address from the compiler, which could otherwise drop or replace
        // the undefined store.
        static volatile std::uintptr_t zero = 0;
        *reinterpret_cast<volatile int*>(zero) = 1;
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << "the fault must still end the process";
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    auto dir = home.data_dir() / "crash";
    auto natives = records(dir, "native");
    ASSERT_EQ(natives.size(), 1u);
    std::string text = read(natives[0]);
    EXPECT_TRUE(text.starts_with("晴岚画匣 1.9.42 · 原生崩溃（闪退）\n")) << text;
    EXPECT_NE(text.find("异常码：0xC0000005 —— 访问了不能访问的内存"), std::string::npos) << text;
    EXPECT_NE(text.find("出错的内存：写了 0x0\n"), std::string::npos) << text;
    EXPECT_NE(text.find("before the fault"), std::string::npos) << text;
    // The marker of the crashed run stays: the next start will record it as unclean.
    EXPECT_TRUE(fs::exists(dir / "running.txt"));
}

TEST(CrashLog, PanicOnAWorkerRecordsItAndTheProgramGoesOn) {
    test::TempHome home;
    int status = in_child(home.path(), [] {
        crash_log::start(now_unix_ms());
        std::thread([] {
            set_thread_name("闪退记录自测");
            run_guarded([] { panic("闪退记录自测：这是故意的 panic"); });
        }).join();
        // An int carries no text and this thread is never named, which gives the two placeholder
        // lines checked below.
        std::thread([] { run_guarded([] { throw 42; }); }).join();
        ::_exit(7);  // still running after both panics
    });
    ASSERT_TRUE(WIFEXITED(status));
    // in_child itself ends with 0, so 7 shows that the body reached its last line.
    EXPECT_EQ(WEXITSTATUS(status), 7);
    auto panics = records(home.data_dir() / "crash", "panic");
    ASSERT_EQ(panics.size(), 2u) << "two panics in the same second need two files";
    std::string all = read(panics[0]) + read(panics[1]);
    EXPECT_NE(all.find("线程：闪退记录自测\n"), std::string::npos);
    EXPECT_NE(all.find("原文：闪退记录自测：这是故意的 panic\n"), std::string::npos);
    EXPECT_NE(all.find("原文：（不是文字的 panic）\n"), std::string::npos);
    EXPECT_NE(all.find("线程：（没名字）\n"), std::string::npos);
    EXPECT_NE(all.find("crash_log_test.cpp:"), std::string::npos) << "location of the panic";
}

TEST(CrashLog, UncleanRecordQuotesTheTrimmedOldMarker) {
    test::TempHome home;
    auto dir = home.data_dir() / "crash";
    fs::create_directories(dir);
    // The temporary stream closes at the end of the statement, so the marker is on disk before the
    // fork. Its leading spaces and CR LF must be gone from the quoted text.
    std::ofstream(dir / "running.txt") << "  进程 1 · 版本 1.9.42 · 启动于 2026-01-01 10:00:00\r\n";
    int status = in_child(home.path(), [] { crash_log::start(now_unix_ms()); });
    ASSERT_TRUE(WIFEXITED(status));
    auto unclean = records(dir, "unclean");
    ASSERT_EQ(unclean.size(), 1u);
    std::string text = read(unclean[0]);
    EXPECT_NE(text.find("上一次的标记：\n进程 1 · 版本 1.9.42 · 启动于 2026-01-01 10:00:00\n\n"), std::string::npos) << text;
    EXPECT_NE(read(dir / "running.txt").find("版本 1.9.42 · 启动于 "), std::string::npos);
}

TEST(CrashLog, MarkerThatIsNotUtf8LeavesNoRecordAndIsReplaced) {
    test::TempHome home;
    auto dir = home.data_dir() / "crash";
    fs::create_directories(dir);
    // The byte 0xFF never occurs in valid UTF-8.
    std::ofstream(dir / "running.txt") << "\xff\xfe bad";
    in_child(home.path(), [] { crash_log::start(now_unix_ms()); });
    EXPECT_TRUE(records(dir, "unclean").empty());
    EXPECT_TRUE(read(dir / "running.txt").starts_with("进程 "));
}

TEST(CrashLog, RetentionKeepsTheThirtyNewestTxtFiles) {
    test::TempHome home;
    auto dir = home.path() / "crash";
    fs::create_directories(dir);
    auto now = fs::file_time_type::clock::now();
    for (int i = 0; i < 31; ++i) {
        auto p = dir / ("panic-" + std::to_string(100 + i) + ".txt");
        std::ofstream(p) << i;
        // Set after the stream has closed, because writing renews the time. File 100 is 100 hours
        // old and file 130 is 70, so panic-100 is the oldest of the 31.
        fs::last_write_time(p, now - std::chrono::hours(100 - i));
    }
    std::ofstream(dir / "OLD.TXT") << "x";
    std::ofstream(dir / "notes.log") << "x";
    // At 1000 hours this would be the first to go if its extension counted.
    fs::last_write_time(dir / "OLD.TXT", now - std::chrono::hours(1000));
    crash_log::prune_crash_dir(dir, 30);
    EXPECT_FALSE(fs::exists(dir / "panic-100.txt")) << "the oldest goes";
    EXPECT_TRUE(fs::exists(dir / "panic-101.txt"));
    EXPECT_TRUE(fs::exists(dir / "OLD.TXT")) << "other case of extension is neither counted nor deleted";
    EXPECT_TRUE(fs::exists(dir / "notes.log"));
    crash_log::prune_crash_dir(dir, 30);
    EXPECT_TRUE(fs::exists(dir / "panic-101.txt")) << "with 30 nothing is deleted";
}

}  // namespace
}  // namespace k4
