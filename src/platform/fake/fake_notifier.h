#pragma once
// Records notifications for tests; can refuse them or hold them until released.
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/notifier.h"

namespace k4::platform {

class FakeNotifier final : public Notifier {
public:
    struct Shown {
        std::string title, body;
    };
    std::expected<void, std::string> show(const std::string& title, const std::string& body) override {
        std::unique_lock l(m);
        shown.push_back({title, body});
        ++entered;
        cv.notify_all();
        cv.wait(l, [&] { return !hold; });
        if (refuse) return std::unexpected("notification server refused");
        return {};
    }
    void release() {
        std::lock_guard l(m);
        hold = false;
        cv.notify_all();
    }
    // Waits until `n` notifications were asked for (held ones included).
    void wait_entered(int n) {
        std::unique_lock l(m);
        cv.wait(l, [&] { return entered >= n; });
    }
    std::vector<Shown> snapshot() {
        std::lock_guard l(m);
        return shown;
    }

    std::mutex m;
    std::condition_variable cv;
    std::vector<Shown> shown;
    int entered = 0;
    bool refuse = false;
    bool hold = false;
};

}  // namespace k4::platform
