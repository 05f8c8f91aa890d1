#include "link/bridge_http.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fmt/format.h>
#include <limits>
#include <thread>

#include "core/app.h"
#include "core/log.h"
#include "core/panic.h"
#include "core/text.h"
#include "core/threads.h"
#include "link/link.h"
#include "platform/os.h"

namespace k4 {

namespace {
constexpr std::string_view kHeadEnd = "\r\n\r\n";
// After the reply, bytes the peer still sends (a body we did not need, trailing garbage) are
// read and dropped for a moment: closing with unread data would reset the connection and the
// peer could lose the reply it has not read yet.
constexpr std::chrono::milliseconds kDrainTimeout{250};
constexpr std::size_t kDrainLimit = 1u << 20;
constexpr std::string_view kHeadTimedOut = "HTTP 请求头接收超时";
constexpr std::string_view kBodyTimedOut = "HTTP 请求体接收超时";

std::string body_too_large(std::uint64_t length) {
    return fmt::format("请求体 {:.1f}MB 超过上限 256MB", static_cast<double>(length) / 1048576.0);
}

std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}


std::vector<std::string> split_white(std::string_view line) {
    std::vector<std::string> out;
    std::u32string u = utf8_decode(line);
    std::size_t i = 0;
    while (i < u.size()) {
        while (i < u.size() && is_unicode_space(u[i])) ++i;
        std::size_t b = i;
        while (i < u.size() && !is_unicode_space(u[i])) ++i;
        if (i > b) out.push_back(utf8_encode(std::u32string_view(u).substr(b, i - b)));
    }
    return out;
}

Result<RequestHead> parse_head(std::string_view block) {
    std::string text = utf8_lossy(block);
    std::vector<std::string_view> lines;
    std::string_view rest = text;
    for (;;) {
        auto nl = rest.find("\r\n");
        lines.push_back(rest.substr(0, nl));
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 2);
    }
    auto parts = split_white(lines.front());
    if (parts.size() < 2) return fail("HTTP 请求行无效");
    RequestHead head;
    bool have_length = false;
    head.request.method = ascii_upper(parts[0]);
    head.request.target = parts[1];
    for (std::size_t i = 1; i < lines.size(); ++i) {
        auto colon = lines[i].find(':');
        if (colon == std::string_view::npos) continue;
        std::string name = ascii_lower(trim_unicode(lines[i].substr(0, colon)));
        std::string value = trim_unicode(lines[i].substr(colon + 1));
        if (name == "content-length") {
            // Checked as each one is met: an invalid first length fails even when a valid
            // second one follows.
            auto len = parse_decimal_u64(value);
            if (!len) return fail("Content-Length 无效");
            // Two lengths that differ leave the body's end in doubt: a proxy in between may cut
            // where we do not, so the request is refused rather than read one way (RFC 9112).
            if (have_length && *len != head.content_length) return fail("Content-Length 无效");
            have_length = true;
            head.content_length = *len;
        }
        head.request.headers[std::move(name)] = std::move(value);
    }
    if (head.content_length > kBodyLimit) return fail(body_too_large(head.content_length));
    return head;
}

// A receive that failed because the head's or the body's deadline passed says so in the
// peer's language; any other failure keeps the system's text.
std::string receive_failure(const std::string& system_text, std::chrono::steady_clock::time_point deadline,
                            std::string_view timed_out) {
    if (system_text == platform::errno_text(EAGAIN) || std::chrono::steady_clock::now() >= deadline)
        return std::string(timed_out);
    return system_text;
}

void drain_and_close(platform::TcpStream& s) {
    s.shutdown_write();
    if (!s.set_recv_timeout(kDrainTimeout)) return;
    char buf[16384];
    std::size_t total = 0;
    while (total < kDrainLimit) {
        auto n = s.recv(buf, sizeof buf);
        if (!n || *n == 0) return;
        total += *n;
    }
}
}  // namespace

namespace {
// Below this a string goes through the JSON writer: the look here would save nothing.
constexpr std::size_t kPlainStringMin = 4096;

// Eight bytes at a time and no early exit: a layer's Base64 is megabytes, and the byte loop
// (which the compiler does not widen at -O2) was a good part of a poll's write. Each test says
// only whether some byte of the word is of its kind, which is all the answer needs.
bool plain_ascii(std::string_view s) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
    const auto some_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
    std::uint64_t bad = 0;
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t v;
        std::memcpy(&v, s.data() + i, 8);
        bad |= v & kHigh;                           // 0x80 and above
        bad |= (v - 0x20 * kOnes) & ~v & kHigh;     // below 0x20
        bad |= (v + kOnes) & kHigh;                 // 0x7F (0xFF is caught above)
        bad |= some_zero(v ^ ('"' * kOnes));
        bad |= some_zero(v ^ ('\\' * kOnes));
    }
    for (; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        bad |= static_cast<unsigned>(c < 0x20) | static_cast<unsigned>(c > 0x7E) | static_cast<unsigned>(c == '"') |
               static_cast<unsigned>(c == '\\');
    }
    return bad == 0;
}

void append_json_text(const Json& v, std::string& out) {
    switch (v.type()) {
        case Json::value_t::object: {
            out += '{';
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out += ',';
                first = false;
                out += dump_json(Json(it.key()));
                out += ':';
                append_json_text(it.value(), out);
            }
            out += '}';
            return;
        }
        case Json::value_t::array: {
            out += '[';
            bool first = true;
            for (const Json& x : v) {
                if (!first) out += ',';
                first = false;
                append_json_text(x, out);
            }
            out += ']';
            return;
        }
        case Json::value_t::string: {
            const auto& s = v.get_ref<const std::string&>();
            if (s.size() >= kPlainStringMin && plain_ascii(s)) {
                out += '"';
                out += s;
                out += '"';
                return;
            }
            break;
        }
        default: break;
    }
    out += dump_json(v);
}

// Containers are walked only when a long string may be inside; a reply of small values is
// written in one go.
bool holds_long_string(const Json& v) {
    if (v.is_string()) return v.get_ref<const std::string&>().size() >= kPlainStringMin;
    if (!v.is_structured()) return false;
    for (const Json& x : v)
        if (holds_long_string(x)) return true;
    return false;
}

// The bytes of the long strings inside: the text is made in one block of about that size, so
// megabytes are not copied again each time the string outgrows itself.
std::size_t long_string_bytes(const Json& v) {
    if (v.is_string()) {
        const auto n = v.get_ref<const std::string&>().size();
        return n >= kPlainStringMin ? n : 0;
    }
    std::size_t n = 0;
    if (v.is_structured())
        for (const Json& x : v) n += long_string_bytes(x);
    return n;
}

void append_bridge_json_text(const Json& value, std::string& out) {
    if (!holds_long_string(value)) {
        out += dump_json(value);
        return;
    }
    // The rest of a reply with long strings is small: the room beside them holds it, and the
    // reply's head that goes in front.
    out.reserve(out.size() + long_string_bytes(value) + 65536);
    append_json_text(value, out);
}
}  // namespace

std::string bridge_json_text(const Json& value) {
    std::string out;
    append_bridge_json_text(value, out);
    return out;
}

std::string write_bridge_json_response(std::string_view status, const Json& body) {
    std::string text;
    try {
        append_bridge_json_text(body, text);
    } catch (...) {
        text = R"({"ok":false,"error":"JSON encode failed"})";
    }
    const std::string head = fmt::format(
        "HTTP/1.1 {}\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: {}\r\n"
        "Cache-Control: no-store\r\nConnection: close\r\n\r\n",
        status, text.size());
    // In front of the text in its own block: a layer's megabytes are moved once, not copied
    // into a second block beside them.
    text.insert(0, head);
    return text;
}

Result<RequestHead> read_request_head(platform::TcpStream& s, const TransportLimits& limits,
                                      std::atomic<ConnectionPhase>* phase) {
    const auto deadline = std::chrono::steady_clock::now() + limits.header_timeout;
    std::string buf;
    char chunk[kHeaderRecvSize];
    for (;;) {
        // Looked at before they are taken: the bytes that end the head still count as waiting
        // on the socket until the phase says the head is in, so the server never sees a
        // finished request as a half head that stopped.
        auto n = s.peek_before(chunk, sizeof chunk, deadline);
        if (!n) return fail(receive_failure(n.error(), deadline, kHeadTimedOut));
        if (*n == 0) return fail("HTTP 请求提前结束");
        // Only the bytes new since the last look (and three before them) are searched, so a
        // trickling peer costs linear time.
        const std::size_t had = buf.size();
        buf.append(chunk, *n);
        auto pos = buf.find(kHeadEnd, had >= 3 ? had - 3 : 0);
        bool whole = pos != std::string::npos && pos + kHeadEnd.size() <= kHeaderBlockLimit;
        if (whole && phase) phase->store(ConnectionPhase::Screening);
        // Every byte looked at is waiting, so this takes them all without waiting.
        auto took = s.recv(chunk, *n);
        if (!took) return fail(receive_failure(took.error(), deadline, kHeadTimedOut));
        if (*took != *n) return fail("HTTP 请求提前结束");
        if (whole) {
            auto head = parse_head(std::string_view(buf).substr(0, pos));
            if (head) head->after_head = buf.substr(pos + kHeadEnd.size());
            return head;
        }
        if (buf.size() > kHeaderBlockLimit) return fail("HTTP 请求头过大");
    }
}

Status read_request_body(platform::TcpStream& s, RequestHead& head, const TransportLimits& limits) {
    std::string& body = head.request.body;
    const std::uint64_t len = head.content_length;
    if (len == 0) {
        body.clear();  // whatever followed the head is not a body
        return {};
    }
    const auto deadline = std::chrono::steady_clock::now() + limits.body_timeout;
    std::string error;
    const auto n = static_cast<std::size_t>(len);
    // The announced length, not the callback's size argument, bounds the reads: g++ 12's
    // library passes the grown capacity there.
    body.resize_and_overwrite(n, [&](char* p, std::size_t) {
        platform::prefer_large_pages(p, n);
        std::size_t got = std::min<std::size_t>(head.after_head.size(), n);
        std::copy_n(head.after_head.data(), got, p);
        head.request.body_stops.add(p, 0, got);
        while (got < n) {
            auto r = s.recv_before(p + got, std::min(n - got, kBodyRecvSize), deadline);
            if (!r) {
                error = receive_failure(r.error(), deadline, kBodyTimedOut);
                break;
            }
            if (*r == 0) {
                error = "HTTP 请求体提前结束";
                break;
            }
            // Looked through while the bytes are still in the cache.
            head.request.body_stops.add(p, got, got + *r);
            got += *r;
        }
        return got;
    });
    head.after_head.clear();
    if (!error.empty()) return fail(error);
    return {};
}

bool BodyBudget::take(std::uint64_t n) {
    std::uint64_t used = used_.load();
    do {
        if (n > limit_ || used > limit_ - n) return false;
    } while (!used_.compare_exchange_weak(used, used + n));
    return true;
}

void serve_bridge_connection(platform::TcpStream& s, BridgeHandler& handler, const TransportLimits& limits,
                             std::atomic<ConnectionPhase>* phase, BodyBudget* budget) {
    auto mark = [&](ConnectionPhase p) {
        if (phase) phase->store(p);
    };
    auto answer = [&](const BridgeReply& reply) {
        if (reply.prewritten) s.send_all(reply.rest);
        else s.send_all(write_bridge_json_response(reply.status, reply.body));
    };
    auto refuse = [&](const std::string& text) { answer({"400 Bad Request", bridge_error(text)}); };
    auto close = [&] {
        mark(ConnectionPhase::Draining);
        drain_and_close(s);
    };

    auto head = read_request_head(s, limits, phase);
    if (!head) {
        refuse(head.error());
        return close();
    }
    auto screened = handler.screen(head->request);
    if (auto* reply = std::get_if<BridgeReply>(&screened)) {
        answer(*reply);
        return close();
    }
    BridgeRoute route = std::get<BridgeRoute>(screened);
    // Held from before the body's memory is taken until the reply has gone.
    struct Held {
        BodyBudget* budget = nullptr;
        std::uint64_t bytes = 0;
        ~Held() {
            if (budget) budget->give_back(bytes);
        }
    } held;
    if (route_reads_body(route)) {
        if (budget && head->content_length > 0) {
            if (!budget->take(head->content_length)) {
                refuse(body_too_large(head->content_length));
                return close();
            }
            held.budget = budget;
            held.bytes = head->content_length;
        }
        mark(ConnectionPhase::Body);
        if (auto body = read_request_body(s, *head, limits); !body) {
            refuse(body.error());
            return close();
        }
    }
    bool parks = route == BridgeRoute::Commands && parse_long_poll_wait(head->request.target).count() > 0;
    mark(parks ? ConnectionPhase::Parked : ConnectionPhase::Serving);
    head->request.peer_gone = [&s] { return s.peer_closed(); };
    head->request.send_now = [&s](std::string_view bytes) { return s.send_some(bytes); };
    answer(handler.serve(route, head->request));
    close();
}

BridgeServer::BridgeServer(BridgeEnv env, std::unique_ptr<platform::TcpListener> listener, TransportLimits limits)
    : handler_(std::move(env)), listener_(std::move(listener)), limits_(limits), budget_(limits.max_body_bytes_total) {
    port_ = listener_->local_port();
    handler_.set_port(port_);
    // A waiting poll holds its socket and its doorbell's two descriptors; the pool must leave
    // room under the open-file limit for everything else, or accept itself would start to fail.
    std::size_t room = platform::open_file_limit() / 8;
    parked_limit_ = std::max<std::size_t>(1, std::min(limits_.max_parked_polls, room));
    handler_.set_max_parked_polls(parked_limit_);
}

Result<std::shared_ptr<BridgeServer>> BridgeServer::bind(BridgeEnv env, const std::string& host, std::uint16_t port,
                                                         TransportLimits limits) {
    auto listener = platform::TcpListener::bind(host, port);
    if (!listener) return fail(listener.error());
    return std::make_shared<BridgeServer>(std::move(env), std::move(*listener), limits);
}

bool BridgeServer::run() {
    {
        std::lock_guard l(m_);
        loop_running_ = true;
    }
    auto self = shared_from_this();
    bool started = spawn_named_thread("link-bridge", [self] {
        self->accept_loop();
        std::lock_guard l(self->m_);
        self->loop_running_ = false;
        self->cv_.notify_all();
    });
    if (!started) {
        std::lock_guard l(m_);
        loop_running_ = false;
    }
    return started;
}

void BridgeServer::accept_loop() {
    while (!stopping_.load()) {
        auto accepted = listener_->accept();
        if (stopping_.load()) break;
        if (!accepted) {
            print_err("[link] 接收连接失败: " + accepted.error());
            // Out of descriptors fails every accept at once; a short pause keeps that from
            // spinning a core and flooding the error output.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        std::shared_ptr<platform::TcpStream> stream = std::move(*accepted);
        if (stream->peer_family() == platform::PeerFamily::Other) continue;
        std::uint64_t id;
        auto conn = std::make_shared<Connection>();
        conn->stream = std::move(stream);
        {
            std::lock_guard l(m_);
            if (!make_room()) continue;  // closed at once
            id = ++next_id_;
            live_.emplace(id, conn);
        }
        {
            std::lock_guard l(idle_m_);
            if (idle_ > handed_.size()) {
                handed_.emplace_back(id, conn);
                idle_cv_.notify_one();
                continue;
            }
        }
        auto self = shared_from_this();
        if (!spawn_named_thread("link-conn", [self, id, conn] { self->work(id, conn); })) {
            std::lock_guard l(m_);
            live_.erase(id);
        }
    }
}

bool BridgeServer::idle_head(const Connection& c) {
    // The socket first, the phase after: a head's last bytes leave the socket only once its
    // phase has moved on, so nothing waiting and still Head is a head that has stopped.
    if (c.stream->bytes_waiting() != 0) return false;
    return c.phase.load() == ConnectionPhase::Head;
}

bool BridgeServer::make_room() {
    std::size_t counted = 0;
    for (auto& [id, c] : live_) counted += !c->evicted && c->phase.load() != ConnectionPhase::Parked;
    if (counted < limits_.max_connections) return true;
    // A connection that is only draining after its reply goes first, then the oldest one
    // still sending its head. One whose bytes are waiting unread is never taken: it has just
    // sent something (the plug-in sends its whole head at once) that its thread has not read
    // yet, whereas a half head that stopped has nothing waiting. A flood of half heads then
    // churns through itself while the plug-in's requests get through.
    Connection* victim = nullptr;
    for (auto& [id, c] : live_) {
        if (c->evicted) continue;
        ConnectionPhase p = c->phase.load();
        if (p == ConnectionPhase::Draining) {
            victim = c.get();
            break;
        }
        if (!victim && p == ConnectionPhase::Head && idle_head(*c)) victim = c.get();
    }
    if (!victim) return false;
    victim->evicted = true;
    ++evicting_;
    ++evicted_total_;
    victim->stream->shutdown_both();
    return true;
}

void BridgeServer::serve(std::uint64_t id, std::shared_ptr<Connection> conn) {
    struct Leave {
        BridgeServer* s;
        std::uint64_t id;
        ~Leave() {
            std::lock_guard l(s->m_);
            auto it = s->live_.find(id);
            if (it != s->live_.end()) {
                if (it->second->evicted) --s->evicting_;
                s->live_.erase(it);
            }
            s->cv_.notify_all();
        }
    } leave{this, id};
    serve_bridge_connection(*conn->stream, handler_, limits_, &conn->phase, &budget_);
}

void BridgeServer::work(std::uint64_t id, std::shared_ptr<Connection> conn) {
    // Long enough to span the gap between two rounds of a crowd's polls (their 5 s waits end
    // close together), short enough that an idle program keeps no threads.
    constexpr std::chrono::seconds kIdleKeep{10};
    for (;;) {
        serve(id, std::move(conn));
        std::unique_lock l(idle_m_);
        ++idle_;
        bool got = idle_cv_.wait_for(l, kIdleKeep, [&] { return !handed_.empty() || stopping_.load(); });
        --idle_;
        if (!got || handed_.empty()) return;
        std::tie(id, conn) = std::move(handed_.front());
        handed_.pop_front();
    }
}

std::size_t BridgeServer::active_connections() {
    std::lock_guard l(m_);
    return live_.size() - evicting_;
}

std::size_t BridgeServer::connections_in(ConnectionPhase phase) {
    std::lock_guard l(m_);
    return std::ranges::count_if(live_, [&](auto& e) { return !e.second->evicted && e.second->phase.load() == phase; });
}

std::size_t BridgeServer::idle_heads() {
    std::lock_guard l(m_);
    return std::ranges::count_if(live_, [&](auto& e) { return !e.second->evicted && idle_head(*e.second); });
}

std::uint64_t BridgeServer::evicted_connections() {
    std::lock_guard l(m_);
    return evicted_total_;
}

void BridgeServer::stop() {
    stopping_.store(true);
    listener_->shutdown();
    handler_.cancel_waits();
    {
        std::lock_guard l(idle_m_);
        idle_cv_.notify_all();
    }
    std::unique_lock l(m_);
    for (auto& [id, c] : live_) c->stream->shutdown_both();
    cv_.wait(l, [&] { return !loop_running_ && live_.empty(); });
}

std::shared_ptr<BridgeServer> start_link_bridge(App& app, std::uint16_t port, TransportLimits limits) {
    auto link = app.state<LinkState>();
    if (!link) panic("LinkState is not registered");
    BridgeEnv env;
    env.link = link;
    env.emit_main = [&app](const std::string& event, const Json& payload) { app.emit("main", event, payload); };
    env.emit_main_text = [&app](const std::string& event, std::string payload) {
        app.emit_text("main", event, std::move(payload));
    };
    auto server = BridgeServer::bind(std::move(env), "127.0.0.1", port, limits);
    if (!server) {
        link->listener_running.store(false);
        print_err(fmt::format("[link] {} 启动失败: {}", port, server.error()));
        return nullptr;
    }
    link->listener_running.store(true);
    print_out(fmt::format("[link] K4 链路桥运行在 127.0.0.1:{}", (*server)->port()));
    // Without its accept loop the bridge would hold the port and answer nobody.
    if (!(*server)->run()) panic("无法启动链路桥接收线程");
    return *server;
}

void install_link(App& app) {
    app.add_setup_hook(SetupSlot::LinkBridge, [](App& a) { start_link_bridge(a); });
}

}  // namespace k4
