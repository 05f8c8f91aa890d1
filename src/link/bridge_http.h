#pragma once
// The socket layer under the bridge protocol: one listener on loopback, one thread per
// connection, exactly one HTTP/1.1 request per connection under fixed limits and time-outs,
// and one fixed reply form. Not a general HTTP server: its peers are the Photoshop plug-in and
// the next start's single-instance probe.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <map>

#include "core/json.h"
#include "core/result.h"
#include "link/bridge_server.h"
#include "platform/tcp.h"

namespace k4 {

class App;

inline constexpr std::size_t kHeaderBlockLimit = 32'768;
inline constexpr std::size_t kHeaderRecvSize = 4'096;
inline constexpr std::uint64_t kBodyLimit = 268'435'456;
inline constexpr std::size_t kBodyRecvSize = 4'194'304;

struct TransportLimits {
    // Deadlines for the whole head and the whole body, not for each receive: a peer that
    // trickles a byte now and then must not keep its slot.
    std::chrono::milliseconds header_timeout{15'000};
    std::chrono::milliseconds body_timeout{120'000};
    // Well above what one plug-in uses (a poll and a post or two at a time). At the cap a new
    // connection takes the slot of the oldest one that has not sent a complete head yet (or
    // is only draining after its reply); with none of those it is closed at once. Long polls
    // waiting for commands are not counted here: they have a pool of their own.
    std::size_t max_connections = 64;
    // Long polls waiting at once. Any local process may pair, so a crowd of parked polls must
    // not lock out the plug-in's posts and the status probe: past this many the oldest one is
    // answered at once with an empty batch (a poll may always end before its wait) and its
    // slot goes to the newcomer. Lowered to what the open-file limit leaves room for.
    std::size_t max_parked_polls = 1024;
    // Bytes of request bodies held at once, all connections together: one paired peer sending
    // many large bodies side by side must not run the program out of memory. A body that does
    // not fit gets the size refusal.
    std::uint64_t max_body_bytes_total = 512ull << 20;
};

// How far a connection has come. Only Head and Draining connections may be evicted: a request
// whose head is in (Screening while the checks run) keeps its slot. A Parked connection is a
// long poll waiting in the poll pool.
enum class ConnectionPhase : int { Head, Screening, Body, Serving, Parked, Draining };

// The request body bytes the connections hold together, against one bound.
class BodyBudget {
public:
    explicit BodyBudget(std::uint64_t limit) : limit_(limit) {}
    // False when `n` more bytes would pass the bound (nothing is taken then).
    bool take(std::uint64_t n);
    void give_back(std::uint64_t n) { used_.fetch_sub(n); }
    std::uint64_t used() const { return used_.load(); }

private:
    std::uint64_t limit_;
    std::atomic<std::uint64_t> used_{0};
};

// The wire form of every reply: fixed headers, compact body with sorted keys.
std::string write_bridge_json_response(std::string_view status, const Json& body);

// The same text as `dump_json(value)`. A poll that carries a layer holds megabytes of Base64,
// which the JSON writer looks at byte by byte for escapes and UTF-8 it cannot hold; a long
// string of printable ASCII with no quote or backslash is its own JSON text and is put in as
// it stands, everything else is written by the JSON writer.
std::string bridge_json_text(const Json& value);

// One request as read so far: the parsed head, the announced body length and the bytes
// that came after the head.
struct RequestHead {
    BridgeRequest request;
    std::uint64_t content_length = 0;
    std::string after_head;
};

// Reads and checks the request line and headers (steps up to the body-length checks).
// `phase`, when given, becomes Screening before the head's last bytes are taken off the socket.
Result<RequestHead> read_request_head(platform::TcpStream& s, const TransportLimits& limits,
                                      std::atomic<ConnectionPhase>* phase = nullptr);
// Reads exactly the announced body into `head.request.body`.
Status read_request_body(platform::TcpStream& s, RequestHead& head, const TransportLimits& limits);

// Reads one request, answers it and leaves the socket ready to close. `phase`, when given,
// follows the connection's progress for the server's eviction choice; `budget`, when given,
// bounds the body bytes held together with the other connections.
void serve_bridge_connection(platform::TcpStream& s, BridgeHandler& handler, const TransportLimits& limits,
                             std::atomic<ConnectionPhase>* phase = nullptr, BodyBudget* budget = nullptr);

class BridgeServer : public std::enable_shared_from_this<BridgeServer> {
public:
    // Binds the listener; nothing is accepted until `run`.
    static Result<std::shared_ptr<BridgeServer>> bind(BridgeEnv env, const std::string& host, std::uint16_t port,
                                                      TransportLimits limits = {});
    // Starts the accept loop on its own thread; false when the thread could not start.
    bool run();
    std::uint16_t port() const { return port_; }
    BridgeHandler& handler() { return handler_; }
    std::size_t active_connections();
    // Connections closed to make room for newer ones, since the start.
    std::uint64_t evicted_connections();
    // Connections in `phase` now (evicted ones not counted).
    std::size_t connections_in(ConnectionPhase phase);
    // Connections still in their head with nothing unread: the ones that may make room.
    std::size_t idle_heads();
    // Request body bytes held right now.
    std::uint64_t body_bytes_held() const { return budget_.used(); }
    // Long polls that may wait at once here (`max_parked_polls`, or less under a low open-file
    // limit).
    std::size_t parked_poll_limit() const { return parked_limit_; }

    // The program never stops its bridge; tests and benchmarks do. Ends the accept loop,
    // wakes every connection (long polls included) and waits until all have ended.
    void stop();

    BridgeServer(BridgeEnv env, std::unique_ptr<platform::TcpListener> listener, TransportLimits limits);

private:
    struct Connection {
        std::shared_ptr<platform::TcpStream> stream;
        std::atomic<ConnectionPhase> phase{ConnectionPhase::Head};
        bool evicted = false;
    };
    void accept_loop();
    static bool idle_head(const Connection& c);
    // Under `m_`: true when there is room for one more connection, after evicting one if
    // needed.
    bool make_room();
    void serve(std::uint64_t id, std::shared_ptr<Connection> conn);
    // A connection thread: serves its first connection, then the ones the accept loop hands
    // it while it waits idle, until none came for a while.
    void work(std::uint64_t id, std::shared_ptr<Connection> conn);

    BridgeHandler handler_;
    std::unique_ptr<platform::TcpListener> listener_;
    TransportLimits limits_;
    BodyBudget budget_;
    std::size_t parked_limit_ = 0;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};

    std::mutex m_;
    std::condition_variable cv_;
    // By id, so the oldest come first.
    std::map<std::uint64_t, std::shared_ptr<Connection>> live_;
    std::size_t evicting_ = 0;  // evicted, their thread not ended yet
    std::uint64_t evicted_total_ = 0;
    std::uint64_t next_id_ = 0;
    bool loop_running_ = false;

    // Connection threads waiting for their next connection, and the connections handed to
    // them. Starting a thread is the dearest part of a connection: when a thousand parked polls
    // end together and their peers poll again at once, the thousand new connections go to the
    // threads that just finished instead of a thousand new ones, and the status probe in the
    // same burst is not left queued behind them.
    std::mutex idle_m_;
    std::condition_variable idle_cv_;
    std::size_t idle_ = 0;
    std::deque<std::pair<std::uint64_t, std::shared_ptr<Connection>>> handed_;
};

// The set-up step's bridge start: binds 127.0.0.1:`port`, sets the listener flag, prints the
// running line (or the failure line, and the run goes on without a bridge) and starts the
// accept loop. Null when binding failed.
std::shared_ptr<BridgeServer> start_link_bridge(App& app, std::uint16_t port = kBridgePort,
                                                TransportLimits limits = {});

}  // namespace k4
