/*
 * Writes text records of runs that ended badly and of threads that failed. start reads the marker
 * left by the previous run, replaces it, then installs the panic hook, a terminate handler and the
 * fatal-signal handler. Panic and unclean records go through write_crash_record and may allocate;
 * the signal path works from global buffers that install_native_crash_report fills beforehand. So
 * set_version has to run before start if native records are to show that version. While the marker
 * exists, the next start takes the run before it as unclean.
 */
#include "shell/crash_log.h"

#include <algorithm>
#include <exception>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fmt/format.h>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/threads.h"
#include "platform/crash_signals.h"
#include "platform/os.h"

namespace k4::crash_log {

namespace {
std::string g_version = "1.9.42";
std::atomic<bool> g_native_reported{false};

// Everything the fatal-signal path needs is prepared before a signal can arrive, so the
// handler only formats into a fixed buffer and writes.
char g_dir[4096];
char g_exe[4096];
char g_version_c[64];
long g_offset_seconds = 0;

const char* kPanicTitle = "后端线程 panic";
const char* kNativeTitle = "原生崩溃（闪退）";

std::string exe_display() {
    auto p = platform::executable_path();
    return p.empty() ? std::string() : p.string();
}

// The lead byte gives the sequence length n, 0 if it cannot lead, and the n - 1 bytes after it
// must look like 10xxxxxx. E6 99 B4 gives n = 3 and passes; E6 99 alone fails because i + n runs
// past the end. Empty text is valid, so an empty marker still counts as a marker.
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

std::string trim(std::string_view s) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return std::string(s);
}
}  // namespace

std::filesystem::path crash_log_dir() {
    static const std::filesystem::path dir = [] {
        auto settings = cache_settings_path();
        if (!settings.has_parent_path()) return std::filesystem::path("crash");
        return settings.parent_path() / "crash";
    }();
    return dir;
}

std::filesystem::path running_marker() { return crash_log_dir() / "running.txt"; }

void clear_running_marker() {
    std::error_code ec;
    std::filesystem::remove(running_marker(), ec);
}

void set_version(std::string version) { g_version = std::move(version); }

std::string crash_record_header(std::string_view title) {
    return fmt::format("晴岚画匣 {} · {}\n时间：{}\n程序：{}\n进程：{}\n", g_version, title,
                       local_datetime(now_unix_ms(), true), exe_display(), platform::process_id());
}

// Returns the path of the new record. A failure to make the folder is not reported by itself; it
// shows when the file cannot be created.
Result<std::filesystem::path> write_crash_record(std::string_view kind, std::string_view text) {
    auto dir = crash_log_dir();
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    std::string base = fmt::format("{}-{}-{}", kind, local_stamp(now_unix_ms()), platform::process_id());
    for (int n = 1; n < 1000; ++n) {
        auto path = dir / (n == 1 ? base + ".txt" : fmt::format("{}-{}.txt", base, n));
        int fd = platform::create_record_file(path.c_str());
        if (fd < 0) {
            // Only a taken name moves on to the next number, up to "-999"; any other error ends
            // the search at once.
            if (errno == EEXIST) continue;
            return fail(platform::errno_text(errno));
        }
        platform::write_fd(fd, text);
        platform::close_fd(fd);
        return path;
    }
    return fail("记录文件名用完了");
}

std::string marker_text(std::uint32_t pid, std::uint64_t start_unix_ms) {
    return fmt::format("进程 {} · 版本 {} · 启动于 {}", pid, g_version, local_datetime(start_unix_ms, false));
}

std::string unclean_record_text(std::string_view previous_marker) {
    std::string t = crash_record_header("上次没正常退出");
    t += "\n上一次运行没有正常退出（运行中标记还在）。\n上一次的标记：\n";
    t += trim(previous_marker);
    t += "\n\n";
    t += "如果同一时间附近没有 native-*.txt / panic-*.txt，说明连最后一道异常处理都没来得及跑\n";
    t += "（被强制结束、断电、系统杀进程，或者崩得太狠）。系统的事件日志 / CrashDumps 里可能还有记录。\n";
    return t;
}

std::string panic_record_text(const PanicInfo& info, std::string_view thread, std::string_view stack) {
    std::string t = crash_record_header(kPanicTitle);
    t += fmt::format("线程：{}\n", thread);
    t += fmt::format("原文：{}\n", info.has_text ? info.message : std::string("（不是文字的 panic）"));
    t += fmt::format("位置：{}\n", info.location.empty() ? std::string("?") : info.location);
    t += "\n⚠ 这不一定是闪退：有的线程（比如 PS 联动的每个请求）panic 了会被兜住、软件照常运行。\n";
    t += "看同一时间有没有 native-*.txt / unclean-*.txt 才知道有没有真的退出。\n\n";
    t += "调用栈：\n";
    t += stack;
    t += "\n\n出事前最后 300 行日志：\n";
    // The log is read here, before panic_hook logs the panic itself, so the record ends with what
    // led up to it.
    t += recent_log_lines();
    t += "\n";
    return t;
}

// Must run on the failing thread, whose name and stack it takes. If the record cannot be written,
// the log line and the error output still follow.
void panic_hook(const PanicInfo& info) {
    std::string thread = thread_name();
    if (thread.empty()) thread = on_main_thread() ? "main" : "（没名字）";
    std::string stack;
    for (auto& f : platform::capture_stack()) {
        stack += f;
        stack += '\n';
    }
    if (!stack.empty()) stack.pop_back();
    auto path = write_crash_record("panic", panic_record_text(info, thread, stack));
    if (path) print_err(fmt::format("[闪退记录] panic 已记到 {}", path->string()));
    log_line(fmt::format("[闪退记录] panic：{} @ {}", info.has_text ? info.message : "（不是文字的 panic）",
                         info.location.empty() ? "?" : info.location));
    // The default report, as the previous hook gave it.
    print_err(fmt::format("thread '{}' panicked at {}:\n{}", thread, info.location,
                          info.has_text ? info.message : "Box<dyn Any>"));
}

namespace {
// ---- the fatal-signal record, built without allocation
struct Buf {
    char data[8192];
    std::size_t n = 0;
    void put(const char* s) { put(s, std::strlen(s)); }
    void put(const char* s, std::size_t len) {
        // What does not fit is dropped silently. Since n stays at or below the buffer size, the
        // subtraction cannot wrap.
        std::size_t k = std::min(len, sizeof data - n);
        std::memcpy(data + n, s, k);
        n += k;
    }
    // Digits go into tmp lowest first and are put out in reverse; the do loop gives 0 its one
    // digit. dec(7, 2) stores '7', pads with '0' and writes "07". A 64-bit value has at most 20
    // digits, and width must not exceed the 24 places of tmp.
    void dec(std::uint64_t v, int width = 0) {
        char tmp[24];
        int i = 0;
        do {
            tmp[i++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v);
        while (i < width) tmp[i++] = '0';
        while (i) put(&tmp[--i], 1);
    }
    void hex(std::uint64_t v, int width = 0) {
        const char* d = "0123456789ABCDEF";
        char tmp[20];
        int i = 0;
        do {
            tmp[i++] = d[v & 15];
            v >>= 4;
        } while (v);
        while (i < width) tmp[i++] = '0';
        while (i) put(&tmp[--i], 1);
    }
    void flush(int fd) {
        platform::write_fd(fd, data, n);
        n = 0;
    }
};

Buf g_buf;
char g_ring_copy[300 * 640];

const char* describe(std::uint32_t code) {
    switch (code) {
        case 0x80000003u: return "断点（程序主动中止）";
        case 0xC0000005u: return "访问了不能访问的内存（空指针 / 已释放的内存）";
        case 0xC000001Du: return "非法指令（C++ 里通常是：发现共享对象已经被释放或被写坏，主动中止）";
        case 0xC00000FDu: return "栈溢出（递归太深）";
        case 0xC0000374u: return "堆被写坏（某处写越界，或释放后又写）";
        case 0xC0000409u: return "栈缓冲区越界 / 程序主动快速退出（fail-fast）";
        default: return "（没登记的异常码）";
    }
}

// Adds the offset stored at install time, because the usual time-zone functions may not be called
// in a signal handler. The file form is YYYYMMDD-hhmmss, 15 characters with no colon.
void put_time(Buf& b, std::int64_t ms, bool file_stamp) {
    CivilTime t = civil_from_unix_ms(ms, g_offset_seconds);
    if (file_stamp) {
        b.dec(t.year, 4); b.dec(t.month, 2); b.dec(t.day, 2); b.put("-");
        b.dec(t.hour, 2); b.dec(t.minute, 2); b.dec(t.second, 2);
        return;
    }
    b.dec(t.year, 4); b.put("-"); b.dec(t.month, 2); b.put("-"); b.dec(t.day, 2); b.put(" ");
    b.dec(t.hour, 2); b.put(":"); b.dec(t.minute, 2); b.put(":"); b.dec(t.second, 2); b.put(".");
    b.dec(t.millisecond, 3);
}

void native_crash_report(const platform::NativeFault& f) {
    // exchange returns the old value, so the first fault passes and a later one, even one raised
    // inside this report, returns at once. That is why g_buf needs no lock.
    if (g_native_reported.exchange(true)) return;
    std::int64_t now = platform::signal_safe_unix_ms();
    std::uint32_t pid = platform::process_id();

    // File name: native-<stamp>-<pid>[-n].txt
    char path[4352];
    int fd = -1;
    for (int n = 1; n < 100 && fd < 0; ++n) {
        Buf& p = g_buf;
        p.n = 0;
        p.put(g_dir); p.put("/native-"); put_time(p, now, true); p.put("-"); p.dec(pid);
        if (n > 1) { p.put("-"); p.dec(static_cast<std::uint64_t>(n)); }
        p.put(".txt");
        // The folder takes at most 4095 bytes and the rest of the name about 41, so the name fits
        // in path; the limit keeps a place for the closing zero.
        std::size_t len = std::min(p.n, sizeof path - 1);
        std::memcpy(path, p.data, len);
        path[len] = 0;
        p.n = 0;
        fd = platform::create_record_file(path);
        // Only a taken name is worth another try. After any other error there is no file to write
        // to, so the report ends.
        if (fd < 0 && errno != EEXIST) return;
    }
    if (fd < 0) return;

    Buf& b = g_buf;
    b.put("晴岚画匣 "); b.put(g_version_c); b.put(" · "); b.put(kNativeTitle); b.put("\n");
    b.put("时间："); put_time(b, now, false); b.put("\n");
    b.put("程序："); b.put(g_exe); b.put("\n");
    b.put("进程："); b.dec(pid); b.put("\n");
    b.put("线程号："); b.dec(platform::current_thread_id()); b.put("\n");
    b.put("异常码：0x"); b.hex(f.code, 8); b.put(" —— "); b.put(describe(f.code)); b.put("\n");
    b.put("信号："); b.put(f.signal_name); b.put("\n");
    b.put("地址：0x"); b.hex(f.address); b.put("\n");
    const char* module = nullptr;
    std::uintptr_t base = 0;
    // The offset does not depend on where the module was loaded, so it can be matched with the
    // binary: address 0x401A20 with base 0x400000 gives 1A20.
    if (platform::module_for_address(f.address, &module, &base)) {
        b.put("模块："); b.put(module); b.put("\n");
        b.put("模块内偏移：0x"); b.hex(f.address - base); b.put("\n");
    } else {
        b.put("模块：（不在任何已加载的模块里）\n模块内偏移：0x0\n");
    }
    if (f.code == 0xC0000005u && f.has_data_address) {
        b.put("出错的内存：");
        b.put(f.operation == 0 ? "读" : f.operation == 1 ? "写" : f.operation == 8 ? "执行" : "访问");
        b.put("了 0x"); b.hex(f.data_address); b.put("\n");
    }
    b.put("\n出事线程的调用栈（尽力而为）：\n");
    // The backtrace goes straight to fd, past the buffer, so the text before it has to be flushed
    // first or it would land after the stack.
    b.flush(fd);
    platform::write_backtrace_fd(fd);
    b.put("\n出事前最后 300 行日志：\n");
    b.flush(fd);
    std::size_t n = copy_recent_log_lines(g_ring_copy, sizeof g_ring_copy);
    // This value means the log buffer was held when the fault came. The record says so instead of
    // waiting for a lock that the stopped thread may own.
    if (n == static_cast<std::size_t>(-1)) {
        b.put("（出事时日志缓冲正被占着，没带上）");
    } else {
        platform::write_fd(fd, g_ring_copy, n);
    }
    b.put("\n\n（系统照旧可能留下 core dump、在日志里记一条，可以对着看）\n");
    b.flush(fd);
    platform::close_fd(fd);
}

void copy_c(char* dst, std::size_t cap, const std::string& s) {
    std::size_t n = std::min(s.size(), cap - 1);
    std::memcpy(dst, s.data(), n);
    dst[n] = 0;
}
}  // namespace

// Runs in ordinary code, where allocation is allowed. The copies are taken once, so a later
// set_version changes panic records but not native ones. The handler goes in last, when the
// buffers it reads are filled.
void install_native_crash_report() {
    copy_c(g_dir, sizeof g_dir, crash_log_dir().string());
    copy_c(g_exe, sizeof g_exe, exe_display());
    copy_c(g_version_c, sizeof g_version_c, g_version);
    g_offset_seconds = platform::utc_offset_seconds(static_cast<std::int64_t>(now_unix_ms() / 1000));
    platform::install_fatal_signal_handlers(native_crash_report);
}

// Sorts the ".txt" files by time, oldest first, and removes from the front: with 33 entries and
// keep 30, indexes 0 to 2 go. The running marker has the same extension and is counted too.
void prune_crash_dir(const std::filesystem::path& dir, std::size_t keep) {
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) return;
    std::vector<std::pair<std::filesystem::file_time_type, std::filesystem::path>> entries;
    // If the listing breaks off, pruning the partial list removes nothing extra: a file with keep
    // newer ones there has them in the full list as well.
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const auto& p = it->path();
        if (p.extension() != ".txt") continue;
        std::error_code e2;
        auto t = std::filesystem::last_write_time(p, e2);
        if (e2) continue;
        entries.emplace_back(t, p);
    }
    if (entries.size() <= keep) return;
    std::sort(entries.begin(), entries.end());
    std::size_t drop = entries.size() - keep;
    for (std::size_t i = 0; i < drop; ++i) {
        std::error_code e3;
        std::filesystem::remove(entries[i].second, e3);
    }
}

void start(std::uint64_t now_ms) {
    // Unclean-exit check: a readable UTF-8 marker means the last run never reached the clean exit.
    {
        std::string old;
        // The call returns an error code, so the ! means success. This has to happen before the
        // marker is rewritten below, which would wipe the previous run's text.
        if (!platform::read_file_nofollow(running_marker(), old) && valid_utf8(old))
            (void)write_crash_record("unclean", unclean_record_text(old));
    }
    std::error_code ec;
    std::filesystem::create_directories(crash_log_dir(), ec);
    {
        std::ofstream out(running_marker(), std::ios::binary | std::ios::trunc);
        out << marker_text(platform::process_id(), now_ms);
    }
    set_panic_hook(panic_hook);
    // An exception that escapes a thread nobody guards still leaves its panic record.
    std::set_terminate([] {
        // terminate can also be called with no exception in flight, and then no panic record is
        // made here. The handler must not return, hence the abort.
        if (auto e = std::current_exception()) report_exception_as_panic(e);
        std::abort();
    });
    install_native_crash_report();
    prune_crash_dir(crash_log_dir(), 30);
    log_line(fmt::format("[闪退记录] 已开启，记录写在 {}", crash_log_dir().string()));
}

// Any value but the two exact words does nothing. Call it after start, since the fault or panic it
// raises is recorded through the hooks installed there.
void maybe_start_self_test() {
    auto v = platform::env("K4_CRASHLOG_SELFTEST");
    if (!v || (*v != "native" && *v != "panic")) return;
    bool native = *v == "native";
    (void)spawn_named_thread("闪退记录自测", [native] {
        std::this_thread::sleep_for(std::chrono::seconds(3));
        if (native) {
            log_line("[闪退记录] 自测：马上故意访问空指针");
            // Read through a volatile so the compiler cannot turn the store into a trap instruction.
            static volatile std::uintptr_t zero = 0;
            *reinterpret_cast<volatile int*>(zero) = 1;
        } else {
            log_line("[闪退记录] 自测：马上故意 panic 一次");
            panic("闪退记录自测：这是故意的 panic");
        }
    });
}

}  // namespace k4::crash_log
