/*
 * Appends each event to a list under a mutex, so the program can emit from one thread while a test
 * copies the list from another; nothing is delivered to a page.
 */
#pragma once
// Records the events sent to pages, for tests.
#include <mutex>
#include <string>
#include <vector>

#include "platform/page_events.h"

namespace k4::platform {

class FakePageEvents final : public PageEvents {
public:
    struct Sent {
        std::string label, event, payload;
    };
    void emit(const std::string& label, const std::string& event, const std::string& payload) override {
        std::lock_guard l(m);
        sent.push_back({label, event, payload});
    }
    std::vector<Sent> snapshot() {
        std::lock_guard l(m);
        return sent;
    }
    std::mutex m;
    std::vector<Sent> sent;
};

}  // namespace k4::platform
