#pragma once
// The main-thread stall watchdog: every 250 ms it posts a heartbeat to the main thread and
// measures how old the last one is. A lag above 800 ms is a stall; when it ends, one
// "main-thread-stall" record goes to the performance log.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace k4 {

class App;

inline constexpr std::uint64_t kStallCycleMs = 250;
inline constexpr std::uint64_t kStallAboveMs = 800;     // a lag of 801 ms or more stalls
inline constexpr std::uint64_t kStallIgnoreMs = 60000;  // from here on (sleep, suspend) it is not a stall

struct StallRecord {
    std::uint64_t at = 0;  // the last heartbeat before the stall
    std::uint64_t ms = 0;  // the largest lag seen during it
};

// The stall state machine, one observation per cycle.
class StallTracker {
public:
    // The record when this observation ends a stall.
    std::optional<StallRecord> observe(std::uint64_t now_ms, std::uint64_t heartbeat_ms);
    bool in_stall() const { return in_stall_; }

private:
    bool in_stall_ = false;
    std::uint64_t start_ = 0;
    std::uint64_t max_lag_ = 0;
};

// {"at":…,"ms":…,"type":"main-thread-stall"}
std::string stall_record_line(const StallRecord& r);

// The heartbeat the main thread writes and the watchdog reads (ms since 1970).
std::atomic<std::uint64_t>& main_thread_heartbeat();

struct StallWatchdogOptions {
    // Runs a closure on the main thread (the program: App::post_main).
    std::function<void(std::function<void()>)> post_main;
    std::chrono::milliseconds cycle{kStallCycleMs};
    // Set to end the thread (tests); the program's watchdog runs for the whole process.
    std::shared_ptr<std::atomic<bool>> stop;
    // Where a finished stall goes (default: the performance log and standard output).
    std::function<void(const StallRecord&)> on_stall;
};

// Writes the heartbeat, then starts the thread "perf-main-thread-watchdog"; false when the
// thread could not be created (the run goes on without it).
bool start_main_thread_stall_watchdog(StallWatchdogOptions options);
bool start_main_thread_stall_watchdog(App& app);

}  // namespace k4
