#pragma once
// What connects http_cancel to the relayed requests in flight: the ids a cancel has marked
// and the cancel handle of each live request, two collections under their own locks (never
// both held at once).
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/guarded.h"

namespace k4 {

// A mark that no request consumes is dropped after this long, so cancels for ids that never
// arrive do not pile up for the life of the process; a request that starts within it still
// ends at once.
inline constexpr std::uint64_t kCancelMarkLifetimeMs = 60'000;

// The one-shot signal a request waits on. Firing it wakes the request's transfer loop.
class CancelSignal {
public:
    void fire() {
        fired_.store(true);
        std::lock_guard l(m_);
        if (waker_) waker_();
    }
    bool fired() const { return fired_.load(); }
    // The request installs its wake-up while its transfer runs and clears it before the
    // transfer is torn down, so a late fire never touches a freed client.
    void set_waker(std::function<void()> waker) {
        std::lock_guard l(m_);
        waker_ = std::move(waker);
    }

private:
    std::atomic<bool> fired_{false};
    std::mutex m_;
    std::function<void()> waker_;
};

// Held in `live_requests`; fires its signal when signalled and also when discarded (replaced
// by a newer request with the same id, or removed).
class HttpCancelHandle {
public:
    HttpCancelHandle() : signal_(std::make_shared<CancelSignal>()) {}
    HttpCancelHandle(HttpCancelHandle&& o) noexcept = default;
    HttpCancelHandle& operator=(HttpCancelHandle&& o) noexcept {
        if (this != &o) {
            if (signal_) signal_->fire();
            signal_ = std::move(o.signal_);
        }
        return *this;
    }
    HttpCancelHandle(const HttpCancelHandle&) = delete;
    HttpCancelHandle& operator=(const HttpCancelHandle&) = delete;
    ~HttpCancelHandle() {
        if (signal_) signal_->fire();
    }
    void fire() const {
        if (signal_) signal_->fire();
    }
    const std::shared_ptr<CancelSignal>& signal() const { return signal_; }

private:
    std::shared_ptr<CancelSignal> signal_;
};

struct CancelMarks {
    std::map<std::string, std::uint64_t> marked_at_ms;  // id → monotonic time of the cancel
};
using LiveRequests = std::map<std::string, HttpCancelHandle>;

struct HttpState {
    std::shared_ptr<Guarded<CancelMarks>> cancelled_ids = std::make_shared<Guarded<CancelMarks>>();
    std::shared_ptr<Guarded<LiveRequests>> live_requests = std::make_shared<Guarded<LiveRequests>>();
};

}  // namespace k4
