/*
 * Sends a thread's fatal errors to one replaceable hook. panic() calls the hook and then throws
 * Panic, while run_guarded() and other thread tops pass whatever they catch to
 * report_exception_as_panic(), which skips a Panic so that nothing is recorded twice.
 */
#include "core/panic.h"

#include <atomic>
#include <cstdio>

namespace k4 {

namespace {
void default_hook(const PanicInfo& info) {
    std::fprintf(stderr, "panic: %s @ %s\n", info.has_text ? info.message.c_str() : "(payload is not text)",
                 info.location.c_str());
}
std::atomic<PanicHook> g_hook{default_hook};
}  // namespace

// A null hook restores the default, so g_hook is never null and can be called unchecked.
PanicHook set_panic_hook(PanicHook hook) { return g_hook.exchange(hook ? hook : default_hook); }

void panic(std::string message, std::source_location where) {
    PanicInfo info;
    info.message = message;
    info.location = std::string(where.file_name()) + ":" + std::to_string(where.line()) + ":" +
                    std::to_string(where.column());
    g_hook.load()(info);
    throw Panic(message);
}

void report_exception_as_panic(std::exception_ptr e) {
    PanicInfo info;
    info.location = "?";
    try {
        // Rethrowing is how the exception's type is found out; `e` must not be null.
        std::rethrow_exception(e);
    } catch (const Panic&) {
        return;  // already reported where it was raised
    } catch (const std::exception& ex) {
        info.message = ex.what();
    } catch (...) {
        info.has_text = false;
    }
    g_hook.load()(info);
}

bool run_guarded(const std::function<void()>& body) {
    try {
        body();
        return true;
    } catch (...) {
        report_exception_as_panic(std::current_exception());
        return false;
    }
}

}  // namespace k4
