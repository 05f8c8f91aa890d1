#pragma once
// The Photoshop link's shared parts. The entry creates them once; the same object is the
// managed state, the set-up step's capture and the bridge threads' view (each bridge thread
// holds its own shared handle).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/bridge_port.h"
#include "core/clock.h"
#include "core/executors.h"
#include "core/guarded.h"
#include "core/ids.h"
#include "core/json.h"
#include "link/capture_store.h"
#include "platform/tcp.h"

namespace k4 {

inline constexpr std::uint64_t kDefaultPollMs = 180;

struct LinkCommand {
    std::string request_id;  // "link-<unix ms>-<counter>"
    std::string action;
    Json params = Json::object();
    std::string created_at;  // UTC, milliseconds, "Z"
};

struct BridgeSession {
    std::string session_id;  // "ui-<uuid>"
    std::string token;       // "k4-<uuid>"; never written to disk or to a log
    std::uint64_t issued_at_ms = 0;
};

inline BridgeSession fresh_bridge_session(std::uint64_t now_ms) {
    BridgeSession s;
    s.session_id = "ui-" + uuid_v4();
    s.token = "k4-" + uuid_v4();
    s.issued_at_ms = now_ms;
    return s;
}

struct BridgeStatus {
    bool connected = false;
    std::optional<std::string> client_id;
    std::optional<std::string> bridge_version;
    std::optional<std::string> last_ready_at;
    std::optional<std::string> last_event_at;
    std::optional<std::string> last_poll_at;
};

// A long poll waiting for commands. The enqueuing thread answers it itself when it can: the
// reply then leaves without first waking the poll's thread, which on a virtual machine costs
// several loopback round trips. `m` orders that against the poll giving up.
struct ParkedPoll {
    std::shared_ptr<platform::Doorbell> bell;
    std::mutex m;
    bool open = true;  // under m: false once the poll stopped waiting or was answered
    std::atomic<bool> answered{false};
    // Set when the poll pool is full and a newer poll takes this one's place: it ends at once
    // with what is queued (usually nothing), as a poll may end before its wait.
    std::atomic<bool> released{false};
    // Called under m by the enqueuer: takes the queued commands and writes the reply; false
    // when there was nothing to take or nobody to take it to (the commands stay queued).
    std::function<bool()> answer;
};

struct LinkState {
    LinkState() : session(fresh_bridge_session(now_unix_ms())) {}

    // The queue and its condition variable share one lock: a long poll waits on it and
    // `link_enqueue` wakes every waiter after appending.
    std::mutex queue_mutex;
    std::deque<LinkCommand> queue;
    std::condition_variable queue_cv;
    // The polls waiting now, each with its doorbell (rung with the condition variable); a
    // poll without a doorbell waits on the condition variable alone. Shared, so that an
    // enqueue can answer and ring them after letting go of the lock: a poll woken while the
    // lock is still held would only go to sleep again on the lock. Lock order: a poll's m,
    // then the queue's.
    std::vector<std::shared_ptr<ParkedPoll>> waiting_polls;

    // Lock order: session, then status (only at a bootstrap renewal).
    std::mutex session_mutex;
    BridgeSession session;

    std::atomic<std::uint64_t> request_counter{0};
    Guarded<BridgeStatus> status;
    std::atomic<bool> listener_running{false};
    std::atomic<std::uint64_t> poll_ms{kDefaultPollMs};
    // The captures' files, from the plug-in's answer until the page lets them go.
    CaptureStore captures;
    // The colour jobs' files (see CaptureFiles::keep), read and let go as the captures are.
    CaptureStore results{kResultsKept, kResultBytesKept};
    std::atomic<std::uint64_t> result_counter{0};
    // The page's enqueues, in the order they came (see `link_enqueue`).
    Strand intake;
};

}  // namespace k4
