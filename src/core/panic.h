#pragma once
// The back end's fatal-error path for one thread: an unexpected internal failure stops the
// current thread with a message and the place it was raised. The crash log installs the hook
// that records it; a panic on a worker ends that worker, one on the main thread the process.
#include <functional>
#include <source_location>
#include <stdexcept>
#include <string>

namespace k4 {

struct PanicInfo {
    std::string message;      // empty with `has_text` false when the payload was not text
    bool has_text = true;
    std::string location;     // "file:line:column" or "?"
};

using PanicHook = void (*)(const PanicInfo&);
// Returns the hook in force before.
PanicHook set_panic_hook(PanicHook hook);

// Thrown after the hook ran, so the thread unwinds without recording twice.
struct Panic : std::runtime_error {
    explicit Panic(const std::string& m) : std::runtime_error(m) {}
};

[[noreturn]] void panic(std::string message, std::source_location where = std::source_location::current());

// Runs the body; an escaping exception is reported through the hook (unless it is a Panic
// already reported) and swallowed. Returns false when the body did not finish.
bool run_guarded(const std::function<void()>& body);

// Reports an exception caught at a thread's top as a panic.
void report_exception_as_panic(std::exception_ptr e);

}  // namespace k4
