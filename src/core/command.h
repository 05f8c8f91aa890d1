#pragma once
// Page command requests and replies, the argument decoding every command shares, and the
// table each area adds its rows to.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/json.h"

namespace k4 {

class App;

// Who called: the requesting web view's label and its current page address, as the shell
// knows them. Never anything the page sent.
struct Caller {
    std::string label;
    std::optional<std::string> url;  // absent when the address cannot be read
};

struct Outcome {
    enum class Kind { Json, Bytes, Reject };
    Kind kind = Kind::Reject;
    std::string body;  // JSON text for Json and Reject, the bytes for Bytes
    std::string content_type;
};

// Where a finished reply goes (the web view's scheme request, an HTTP response, a test).
class ReplySink {
public:
    virtual ~ReplySink() = default;
    virtual void finish(Outcome outcome) = 0;
};

// Answers a request exactly once, from any thread. A reply dropped unanswered rejects, so a
// promise on the page always settles.
class Reply {
public:
    Reply() = default;
    explicit Reply(std::shared_ptr<ReplySink> sink, std::string command = {});
    Reply(Reply&&) noexcept;
    Reply& operator=(Reply&&) noexcept;
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    ~Reply();

    void resolve(const Json& value);
    void resolve(const OrderedJson& value);
    void resolve_json_text(std::string text);
    void resolve_bytes(std::string bytes, std::string content_type = "application/octet-stream");
    void reject(const Json& value);
    void reject_text(std::string_view text) { reject(Json(std::string(text))); }
    bool valid() const { return state_ != nullptr; }

private:
    struct State {
        std::shared_ptr<ReplySink> sink;
        std::atomic<bool> done{false};
        std::string command;
    };
    void finish(Outcome o);
    std::shared_ptr<State> state_;
};

// Request headers with lower-case names.
using Headers = std::map<std::string, std::string>;

struct Request {
    Caller caller;
    std::string command;
    bool raw_body = false;  // true: `raw` holds the payload bytes; false: `args` the arguments
    Json args;              // the JSON argument object (null when the page sent none)
    std::string raw;
    Headers headers;
    Reply reply;
};

// Reads page arguments in parameter order; the first refused key decides the rejection and
// later reads return defaults.
class Args {
public:
    explicit Args(const Request& r) : req_(r) {}

    std::string text(std::string_view key);
    std::optional<std::string> opt_text(std::string_view key);
    bool boolean(std::string_view key);
    double number(std::string_view key);
    std::uint64_t u64(std::string_view key);
    std::uint32_t u32(std::string_view key);
    std::optional<std::uint64_t> opt_u64(std::string_view key);
    Json value(std::string_view key);
    std::optional<Json> opt_value(std::string_view key);
    Json record(std::string_view key);

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    // Rejects with the argument-error text when a read failed; true when it did.
    bool rejected(Request& r);

private:
    const Json* find(std::string_view key);
    void refuse(std::string_view key, std::string_view why);
    const Request& req_;
    std::string error_;
};

// The frame's own texts.
std::string argument_error_text(std::string_view command, std::string_view key, std::string_view why);
std::string not_found_text(std::string_view command);
std::string unmanaged_state_text(std::string_view state);

// Raw-body header values.
std::optional<std::string> header_text(const Request& r, std::string_view name);
std::uint64_t header_u64(const Request& r, std::string_view name);      // unreadable → 0
std::uint64_t header_offset(const Request& r, std::string_view name);   // unreadable → max

enum class Runs {
    Main,        // synchronous on the calling (main) thread
    Task,        // moved into a task of the async runtime
    Dispatcher,  // answered inside the dispatcher itself
};

using Handler = std::function<void(App&, Request&)>;

struct CommandRow {
    std::string name;
    Runs runs;
    Handler handler;
};

class CommandTable {
public:
    void add(std::string name, Runs runs, Handler handler);
    const CommandRow* find(std::string_view name) const;
    std::vector<std::string> names() const;
    std::size_t size() const { return rows_.size(); }

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    std::unordered_map<std::string, CommandRow, Hash, std::equal_to<>> rows_;
};

}  // namespace k4
