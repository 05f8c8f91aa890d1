#pragma once
// A main loop for tests: a thread of its own that runs posted work in order.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/event_loop.h"

namespace k4::platform {

class FakeEventLoop final : public EventLoop {
public:
    void post(std::move_only_function<void()> fn) override {
        std::lock_guard l(m_);
        q_.push_back(std::move(fn));
        cv_.notify_all();
    }
    int run() override {
        std::unique_lock l(m_);
        for (;;) {
            cv_.wait(l, [&] { return quit_ || !q_.empty(); });
            if (q_.empty() && quit_) return code_;
            auto fn = std::move(q_.front());
            q_.pop_front();
            l.unlock();
            fn();
            l.lock();
        }
    }
    void quit(int code) override {
        std::lock_guard l(m_);
        quit_ = true;
        code_ = code;
        cv_.notify_all();
    }
    bool quit_requested() {
        std::lock_guard l(m_);
        return quit_;
    }
    int exit_code() {
        std::lock_guard l(m_);
        return code_;
    }
    // Runs whatever is queued now on the calling thread (tests without a loop thread).
    void drain() {
        for (;;) {
            std::move_only_function<void()> fn;
            {
                std::lock_guard l(m_);
                if (q_.empty()) return;
                fn = std::move(q_.front());
                q_.pop_front();
            }
            fn();
        }
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::move_only_function<void()>> q_;
    bool quit_ = false;
    int code_ = 0;
};

}  // namespace k4::platform
