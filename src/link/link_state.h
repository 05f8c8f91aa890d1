#pragma once
// The Photoshop link's shared parts. The entry creates them once; the same object is the
// managed state, the set-up step's capture and the bridge threads' view.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/guarded.h"
#include "core/ids.h"
#include "core/json.h"

namespace k4 {

struct LinkCommand {
    std::string request_id;  // "link-<unix ms>-<counter>"
    std::string action;
    Json params;
    std::uint64_t created_at = 0;
};

struct BridgeSession {
    std::string session_id;  // "ui-<uuid>"
    std::string token;       // "k4-<uuid>"
    std::uint64_t created_ms = 0;
};

struct BridgeStatus {
    bool connected = false;
    std::optional<std::string> client;
    std::optional<std::uint64_t> last_seen_ms;
    std::optional<Json> detail;
};

struct LinkState {
    LinkState() {
        session.session_id = "ui-" + uuid_v4();
        session.token = "k4-" + uuid_v4();
        session.created_ms = now_unix_ms();
    }
    std::mutex queue_mutex;
    std::deque<LinkCommand> queue;
    std::condition_variable queue_cv;
    std::mutex session_mutex;
    BridgeSession session;
    std::atomic<std::uint64_t> request_counter{0};
    Guarded<BridgeStatus> status;
    std::atomic<bool> listener_running{false};
    std::atomic<std::uint64_t> poll_ms{180};
};

}  // namespace k4
