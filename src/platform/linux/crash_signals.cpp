#include "platform/crash_signals.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <ucontext.h>
#include <unistd.h>
#include <time.h>

namespace k4::platform {

namespace {
NativeFaultHandler g_handler = nullptr;
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP};

const char* signal_name(int sig) {
    switch (sig) {
        case SIGSEGV: return "SIGSEGV";
        case SIGBUS: return "SIGBUS";
        case SIGILL: return "SIGILL";
        case SIGFPE: return "SIGFPE";
        case SIGABRT: return "SIGABRT";
        case SIGTRAP: return "SIGTRAP";
        default: return "?";
    }
}

std::uint32_t code_for(int sig) {
    switch (sig) {
        case SIGSEGV: case SIGBUS: return 0xC0000005u;  // access violation
        case SIGILL: return 0xC000001Du;                 // illegal instruction
        case SIGTRAP: return 0x80000003u;                // breakpoint
        case SIGABRT: return 0xC0000409u;                // fail-fast: the program aborted itself
        default: return 0xE0000000u | static_cast<std::uint32_t>(sig);
    }
}

void on_fatal_signal(int sig, siginfo_t* info, void* ctx) {
    NativeFault f;
    f.signal = sig;
    f.signal_name = signal_name(sig);
    f.code = code_for(sig);
#if defined(__x86_64__)
    auto* uc = static_cast<ucontext_t*>(ctx);
    if (uc) f.address = static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
    if ((sig == SIGSEGV || sig == SIGBUS) && info) {
        f.has_data_address = true;
        f.data_address = reinterpret_cast<std::uintptr_t>(info->si_addr);
        long err = uc ? uc->uc_mcontext.gregs[REG_ERR] : 0;
        // Page-fault error code: bit 1 write access, bit 4 instruction fetch.
        f.operation = (err & 16) ? 8 : (err & 2) ? 1 : 0;
    }
#else
    if (info) f.address = reinterpret_cast<std::uintptr_t>(info->si_addr);
#endif
    if (g_handler) g_handler(f);
    // Back to the default action and raise again: the process ends as the signal says.
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    raise(sig);
}
}  // namespace

void install_fatal_signal_handlers(NativeFaultHandler handler) {
    g_handler = handler;
    // backtrace() loads libgcc lazily, which is not safe inside a handler: load it now.
    void* warm[2];
    (void)backtrace(warm, 2);
    static constexpr std::size_t kAltStack = 256 * 1024;
    static void* alt = std::malloc(kAltStack);
    if (alt) {
        stack_t ss{};
        ss.ss_sp = alt;
        ss.ss_size = kAltStack;
        sigaltstack(&ss, nullptr);
    }
    for (int sig : kSignals) {
        struct sigaction sa{};
        sa.sa_sigaction = on_fatal_signal;
        sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
        sigemptyset(&sa.sa_mask);
        sigaction(sig, &sa, nullptr);
    }
}

int create_record_file(const char* path) { return ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644); }

void write_fd(int fd, const char* data, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, data, n);
        if (w <= 0) return;
        data += w;
        n -= static_cast<std::size_t>(w);
    }
}

void close_fd(int fd) { ::close(fd); }

void write_backtrace_fd(int fd) {
    void* frames[64];
    int n = backtrace(frames, 64);
    backtrace_symbols_fd(frames, n, fd);
}

bool module_for_address(std::uintptr_t address, const char** path, std::uintptr_t* base) {
    Dl_info di{};
    if (dladdr(reinterpret_cast<void*>(address), &di) == 0 || !di.dli_fname) return false;
    *path = di.dli_fname;
    *base = reinterpret_cast<std::uintptr_t>(di.dli_fbase);
    return true;
}

std::int64_t signal_safe_unix_ms() {
    struct timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::vector<std::string> capture_stack() {
    void* frames[64];
    int n = backtrace(frames, 64);
    std::vector<std::string> out;
    char** syms = backtrace_symbols(frames, n);
    for (int i = 0; i < n; ++i) out.emplace_back(syms ? syms[i] : "?");
    std::free(syms);
    return out;
}

}  // namespace k4::platform
