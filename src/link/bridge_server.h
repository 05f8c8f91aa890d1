#pragma once
// The bridge protocol the Photoshop plug-in is built against: request checks, pairing,
// session and token, long poll, results and events. Every route, status line and text here
// is what the plug-in expects byte for byte.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/command.h"
#include "core/guarded.h"
#include "core/json.h"
#include "core/result.h"
#include "link/json_passthrough.h"
#include "link/link_state.h"

namespace k4 {

// Built into the plug-in package too; it only proves the caller is our own plug-in build.
inline constexpr std::string_view kBridgeClientName = "lumivander-k4-uxp-link";
inline constexpr std::string_view kBridgeVersionText = "8.0.0-link-validation";
inline constexpr std::uint64_t kLongPollCapMs = 5000;
inline constexpr std::size_t kCommandsPerPoll = 8;
inline constexpr std::uint64_t kTokenLifetimeMs = 3'600'000;
inline constexpr std::size_t kDiagnosticCut = 400;

struct BridgeRequest {
    std::string method;  // upper case
    std::string target;  // as sent, query included
    Headers headers;     // lower-case names, trimmed values
    std::string body;
    // Set by the transport as the body arrives (see TextStops); may be left empty.
    TextStops body_stops;
    // Set by the transport: true once the asker has hung up, so a long poll stops waiting
    // and hands its commands to nobody.
    std::function<bool()> peer_gone;
    // Set by the transport: writes what the socket takes without waiting (bytes written).
    std::function<std::size_t(std::string_view)> send_now;
};

struct BridgeReply {
    BridgeReply() = default;
    BridgeReply(std::string status_line, Json json) : status(std::move(status_line)), body(std::move(json)) {}

    std::string status;  // "200 OK", "401 Unauthorized", ...
    Json body;
    // The reply's bytes already left but for `rest` (a long poll answered by the enqueuer).
    bool prewritten = false;
    std::string rest;
};

// The routes that run once their checks passed; only results and events read a body.
enum class BridgeRoute { Commands, Results, Events };
inline bool route_reads_body(BridgeRoute r) { return r != BridgeRoute::Commands; }

struct BridgeEnv {
    std::shared_ptr<LinkState> link;
    // The port the Host header must name and the status object reports.
    std::uint16_t port = kBridgePort;
    // Sends an event to the main window; a failure is the emitter's to swallow.
    std::function<void(const std::string& event, const Json& payload)> emit_main;
    // The same for a payload that is JSON text already (a result forwarded as it came). When
    // absent, the text is parsed and goes through `emit_main`.
    std::function<void(const std::string& event, std::string payload_json)> emit_main_text;
    // Wall clock in Unix milliseconds (session age, the status times).
    std::function<std::uint64_t()> wall_ms;
    // Diagnostic lines ("[link] 失败 …", "[uxp] warn …").
    std::function<void(std::string_view)> print_line;
};

class BridgeHandler {
public:
    explicit BridgeHandler(BridgeEnv env);

    // Everything that needs no body: OPTIONS, Host and Origin, routing, pairing and the token.
    // Either the finished reply or the route to serve (the transport then reads the body
    // only for routes that need it, so an unpaired peer cannot make us buffer one).
    std::variant<BridgeReply, BridgeRoute> screen(const BridgeRequest& head);
    // May take the request's body (a result's text is forwarded without a copy).
    BridgeReply serve(BridgeRoute route, BridgeRequest& request);
    // screen, then serve.
    BridgeReply handle_bridge_request(BridgeRequest request);

    bool check_bridge_token(const Headers& headers);
    BridgeSession read_bridge_session();
    // Returns early when `peer_gone` says the asker hung up. `answer`, when given, is what an
    // enqueue may call to answer this poll from its own thread; true when it did.
    bool wait_for_link_commands(std::chrono::milliseconds wait, const std::function<bool()>& peer_gone = {},
                                const std::function<bool()>& answer = {});
    std::vector<LinkCommand> drain_link_commands();

    // Ends every long poll at once and makes later ones return without waiting (stopping a
    // server).
    void cancel_waits();

    std::uint16_t port() const { return env_.port; }
    void set_port(std::uint16_t port) { env_.port = port; }
    // Long polls waiting at once; a newer one past this many ends the oldest one's wait.
    void set_max_parked_polls(std::size_t n) { max_parked_.store(n); }

private:
    BridgeReply status_reply();
    BridgeReply bootstrap(const BridgeRequest& r);
    BridgeReply commands(const BridgeRequest& r);
    BridgeReply results(BridgeRequest& r);
    // What the result route reads of a record.
    struct ResultFields {
        std::optional<std::string> request_id, action, error_code, error_message;
        std::optional<bool> success;
    };
    BridgeReply result_reply(const Json& body, const std::function<std::string()>& payload);
    BridgeReply result_reply(const ResultFields& f, const std::function<std::string()>& payload);
    BridgeReply events(const BridgeRequest& r);
    void touch_status(const std::function<void(BridgeStatus&)>& update);
    // The anti-truncation mode each capture handed to the plug-in asked for: a plug-in that
    // sends raw pixels leaves the turn to us, and its result names only the request.
    void note_capture_modes(const std::vector<LinkCommand>& taken);
    int capture_mode(const std::string& request_id);
    // A raw-form capture turned into the page's record, or the failure that stands for it.
    std::string page_capture_text(Json record, std::string_view pixels_base64, const std::string& request_id);

    BridgeEnv env_;
    std::atomic<bool> cancelled_{false};
    std::atomic<std::size_t> max_parked_{std::numeric_limits<std::size_t>::max()};
    Guarded<std::deque<std::pair<std::string, int>>> capture_modes_;
};

// The wait of a "/k5/commands" target: the first "wait=" parameter, ASCII digits with an
// optional "+", anything else 0, capped at 5 s.
std::chrono::milliseconds parse_long_poll_wait(std::string_view target);
// Deeper bodies are refused before parsing: writing the value out again for the page
// recurses once per level and would run a connection thread out of stack.
inline constexpr std::size_t kMaxJsonDepth = 512;
// An empty body is {}; otherwise the reason the text is not JSON.
Result<Json> parse_bridge_json_body(std::string_view body);
// The text the page gets for a body: what writing `parse_bridge_json_body` out again gives,
// or its error. `stops`, when given, are the body's as the transport gathered them.
Result<std::string> canonical_bridge_json_body(std::string body, const TextStops* stops = nullptr);
// {"error": text, "ok": false}
Json bridge_error(std::string_view text);
// The first `n` Unicode scalar values.
std::string cut_chars(std::string_view text, std::size_t n);

}  // namespace k4
