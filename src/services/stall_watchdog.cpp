#include "services/stall_watchdog.h"

#include <thread>

#include "core/app.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/log.h"
#include "core/threads.h"
#include "services/perf_log.h"

namespace k4 {

std::optional<StallRecord> StallTracker::observe(std::uint64_t now_ms, std::uint64_t heartbeat_ms) {
    std::uint64_t lag = now_ms > heartbeat_ms ? now_ms - heartbeat_ms : 0;
    if (lag > kStallAboveMs && lag < kStallIgnoreMs) {
        if (!in_stall_) {
            in_stall_ = true;
            start_ = now_ms - lag;
            max_lag_ = lag;
        } else if (lag > max_lag_) {
            max_lag_ = lag;
        }
        return std::nullopt;
    }
    if (!in_stall_) return std::nullopt;
    in_stall_ = false;
    return StallRecord{start_, max_lag_};
}

std::string stall_record_line(const StallRecord& r) {
    Json rec = {{"at", r.at}, {"ms", r.ms}, {"type", "main-thread-stall"}};
    return dump_json(rec);
}

std::atomic<std::uint64_t>& main_thread_heartbeat() {
    static std::atomic<std::uint64_t> beat{0};
    return beat;
}

bool start_main_thread_stall_watchdog(StallWatchdogOptions options) {
    main_thread_heartbeat().store(now_unix_ms());
    if (!options.on_stall) {
        options.on_stall = [](const StallRecord& r) {
            print_out("[卡顿] 外壳主线程卡住约 " + std::to_string(r.ms) + " 毫秒");
            (void)perf_log_append_line(stall_record_line(r));
        };
    }
    return spawn_named_thread("perf-main-thread-watchdog", [o = std::move(options)] {
        StallTracker tracker;
        while (!(o.stop && o.stop->load())) {
            std::this_thread::sleep_for(o.cycle);
            if (o.post_main) o.post_main([] { main_thread_heartbeat().store(now_unix_ms()); });
            if (auto rec = tracker.observe(now_unix_ms(), main_thread_heartbeat().load())) o.on_stall(*rec);
        }
    });
}

bool start_main_thread_stall_watchdog(App& app) {
    StallWatchdogOptions o;
    o.post_main = [&app](std::function<void()> fn) { app.post_main(std::move(fn)); };
    return start_main_thread_stall_watchdog(std::move(o));
}

}  // namespace k4
