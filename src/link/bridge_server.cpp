#include "link/bridge_server.h"

#include <fmt/format.h>
#include <limits>
#include <random>
#include <thread>

#include "core/clock.h"
#include "core/log.h"
#include "core/text.h"
#include "link/bridge_http.h"
#include "link/capture_form.h"
#include "link/json_passthrough.h"
#include "link/link_queue.h"

namespace k4 {

namespace {
constexpr std::string_view kUntrusted = "桥请求来源不受信任";
constexpr std::string_view kClientUnpaired = "桥客户端未配对";
constexpr std::string_view kTokenUnpaired = "桥实例未配对";
BridgeReply ok_reply(Json body) { return {"200 OK", std::move(body)}; }

const std::string* header(const Headers& h, const std::string& name) {
    auto it = h.find(name);
    return it == h.end() ? nullptr : &it->second;
}

// Compares without stopping at the first differing byte, so the answer time says nothing
// about how much of a guessed token was right.
bool same_secret(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }


bool too_deep(std::string_view body) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < body.size(); ++i) {
        char c = body[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') in_string = true;
        else if (c == '[' || c == '{') {
            if (++depth > kMaxJsonDepth) return true;
        } else if ((c == ']' || c == '}') && depth > 0) --depth;
    }
    return false;
}

std::optional<std::string> text_at(const Json& obj, std::string_view key) {
    if (!obj.is_object()) return std::nullopt;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}
}  // namespace

Json bridge_error(std::string_view text) { return Json{{"error", std::string(text)}, {"ok", false}}; }

std::string cut_chars(std::string_view text, std::size_t n) {
    std::u32string u = utf8_decode(text);
    if (u.size() <= n && is_valid_utf8(text)) return std::string(text);
    if (u.size() > n) u.resize(n);
    return utf8_encode(u);
}

std::chrono::milliseconds parse_long_poll_wait(std::string_view target) {
    auto q = target.find('?');
    if (q == std::string_view::npos) return std::chrono::milliseconds(0);
    std::string_view query = target.substr(q + 1);
    for (;;) {
        auto amp = query.find('&');
        std::string_view param = query.substr(0, amp);
        if (param.starts_with("wait=")) {
            auto v = parse_decimal_u64(param.substr(5)).value_or(0);
            return std::chrono::milliseconds(std::min(v, kLongPollCapMs));
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return std::chrono::milliseconds(0);
}

Result<Json> parse_bridge_json_body(std::string_view body) {
    if (body.empty()) return Json::object();
    if (too_deep(body)) return fail(fmt::format("嵌套超过 {} 层", kMaxJsonDepth));
    try {
        return Json::parse(body.begin(), body.end());
    } catch (const Json::exception& e) {
        std::string_view what = e.what();
        // "[json.exception.parse_error.101] parse error at …": the bracketed id says nothing
        // to a reader of the plug-in's log.
        if (what.starts_with('[')) {
            if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
        }
        return fail(std::string(what));
    }
}

Result<std::string> canonical_bridge_json_body(std::string body, const TextStops* stops) {
    JsonPassthrough doc;
    if (!body.empty() && doc.scan(body, kMaxJsonDepth, stops)) return doc.write(std::move(body));
    auto parsed = parse_bridge_json_body(body);
    if (!parsed) return fail(parsed.error());
    return dump_json(*parsed);
}

BridgeHandler::BridgeHandler(BridgeEnv env) : env_(std::move(env)) {
    if (!env_.wall_ms) env_.wall_ms = [] { return now_unix_ms(); };
    if (!env_.print_line) env_.print_line = [](std::string_view l) { print_out(l); };
    if (!env_.emit_main) env_.emit_main = [](const std::string&, const Json&) {};
}

BridgeSession BridgeHandler::read_bridge_session() {
    std::lock_guard lock(env_.link->session_mutex);
    return env_.link->session;
}

bool BridgeHandler::check_bridge_token(const Headers& headers) {
    BridgeSession s = read_bridge_session();
    std::uint64_t now = env_.wall_ms();
    if (now < s.issued_at_ms) return false;  // the clock went back: the age means nothing
    if (now - s.issued_at_ms >= kTokenLifetimeMs) return false;
    const std::string* got = header(headers, "x-k4-bridge-token");
    return got && same_secret(*got, s.token);
}

std::variant<BridgeReply, BridgeRoute> BridgeHandler::screen(const BridgeRequest& r) {
    if (r.method == "OPTIONS") return BridgeReply{"204 No Content", Json::object()};

    // A web page in a browser on this machine can reach loopback too; it cannot forge the
    // Host of a DNS-rebound name or an Origin of the plug-in runtime.
    if (const std::string* host = header(r.headers, "host")) {
        std::string port = std::to_string(env_.port);
        if (*host != "127.0.0.1:" + port && *host != "localhost:" + port)
            return BridgeReply{"403 Forbidden", bridge_error(kUntrusted)};
    }
    if (const std::string* origin = header(r.headers, "origin")) {
        if (!origin->empty() && !origin->starts_with("uxp://"))
            return BridgeReply{"403 Forbidden", bridge_error(kUntrusted)};
    }

    std::string_view path = path_of(r.target);
    std::optional<BridgeRoute> route;
    if (r.method == "GET" && path == "/k5/status") return status_reply();
    if (r.method == "GET" && path == "/k5/bootstrap") return bootstrap(r);
    if (r.method == "GET" && path == "/k5/commands") route = BridgeRoute::Commands;
    else if (r.method == "POST" && path == "/k5/results") route = BridgeRoute::Results;
    else if (r.method == "POST" && path == "/k5/events") route = BridgeRoute::Events;
    if (!route) return BridgeReply{"404 Not Found", bridge_error("Not found")};
    if (!check_bridge_token(r.headers)) return BridgeReply{"401 Unauthorized", bridge_error(kTokenUnpaired)};
    return *route;
}

BridgeReply BridgeHandler::serve(BridgeRoute route, BridgeRequest& r) {
    switch (route) {
        case BridgeRoute::Commands: return commands(r);
        case BridgeRoute::Results: return results(r);
        case BridgeRoute::Events: return events(r);
    }
    return {"404 Not Found", bridge_error("Not found")};
}

BridgeReply BridgeHandler::handle_bridge_request(BridgeRequest r) {
    auto screened = screen(r);
    if (auto* reply = std::get_if<BridgeReply>(&screened)) return std::move(*reply);
    return serve(std::get<BridgeRoute>(screened), r);
}

void BridgeHandler::touch_status(const std::function<void(BridgeStatus&)>& update) {
    auto status = env_.link->status.lock();
    update(*status);
}

BridgeReply BridgeHandler::status_reply() {
    std::string session_id = read_bridge_session().session_id;
    std::size_t queued;
    {
        std::lock_guard lock(env_.link->queue_mutex);
        queued = env_.link->queue.size();
    }
    BridgeStatus status = *env_.link->status.lock();
    return ok_reply(Json{{"ok", true},
                         {"version", kBridgeVersionText},
                         {"port", env_.port},
                         {"sessionId", std::move(session_id)},
                         {"queued", queued},
                         {"bridge", bridge_status_json(status)}});
}

BridgeReply BridgeHandler::bootstrap(const BridgeRequest& r) {
    const std::string* client = header(r.headers, "x-k4-bridge-client");
    if (!client || *client != kBridgeClientName) return {"401 Unauthorized", bridge_error(kClientUnpaired)};
    BridgeSession s;
    {
        std::lock_guard lock(env_.link->session_mutex);
        std::uint64_t now = env_.wall_ms();
        BridgeSession& cur = env_.link->session;
        if (now < cur.issued_at_ms || now - cur.issued_at_ms >= kTokenLifetimeMs) {
            cur = fresh_bridge_session(now);
            // The only nesting of the link locks: status inside session.
            env_.link->status.lock()->connected = false;
        }
        s = cur;
    }
    // Within the lifetime every panel gets the same pair, so several panels share a session.
    return ok_reply(Json{{"ok", true}, {"sessionId", s.session_id}, {"bridgeToken", s.token}, {"expiresIn", 3600}});
}

namespace {
constexpr std::chrono::milliseconds kHungUpPollCheck{200};
// Past this many polls waiting together, each new one ends up to a quarter of its wait early,
// at random. A crowd parked at once would otherwise end at once and poll again at once, every
// round: a thousand replies and a thousand new connections in the same millisecond, with the
// status probe queued behind them. The plug-in alone never waits with this many.
constexpr std::size_t kCrowdedPolls = 64;
}  // namespace

bool BridgeHandler::wait_for_link_commands(std::chrono::milliseconds wait, const std::function<bool()>& peer_gone,
                                           const std::function<bool()>& answer) {
    auto& link = *env_.link;
    auto deadline = std::chrono::steady_clock::now() + wait;
    std::shared_ptr<platform::Doorbell> bell = platform::Doorbell::create();
    std::unique_lock lock(link.queue_mutex);
    if (!bell) {
        // A wake-up that finds the queue empty (another poll drained it) waits out the rest.
        link.queue_cv.wait_until(lock, deadline, [&] {
            return !link.queue.empty() || cancelled_.load() || (peer_gone && peer_gone());
        });
        return false;
    }
    auto poll = std::make_shared<ParkedPoll>();
    poll->bell = bell;
    poll->answer = answer;
    auto ready = [&] {
        return poll->answered.load() || poll->released.load() || !link.queue.empty() || cancelled_.load() ||
               (peer_gone && peer_gone());
    };
    // The pool is full: the oldest poll still waiting makes room (see `max_parked_polls`).
    std::size_t waiting = 0;
    for (auto& p : link.waiting_polls) waiting += !p->released.load();
    for (auto& p : link.waiting_polls) {
        if (waiting < max_parked_.load()) break;
        if (p->released.exchange(true)) continue;
        p->bell->ring();
        --waiting;
    }
    if (waiting >= kCrowdedPolls) {
        thread_local std::minstd_rand spread(static_cast<std::uint32_t>(
            std::hash<std::thread::id>{}(std::this_thread::get_id()) ^
            static_cast<std::size_t>(std::chrono::steady_clock::now().time_since_epoch().count())));
        deadline -= std::chrono::milliseconds(spread() % (wait.count() / 4 + 1));
    }
    link.waiting_polls.push_back(poll);
    while (!ready()) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        lock.unlock();
        // A plug-in that reloads leaves its last poll behind; it is looked at now and then so
        // that it does not stay in line for the next command.
        bell->wait(peer_gone ? std::min(left, kHungUpPollCheck) : left);
        lock.lock();
    }
    std::erase(link.waiting_polls, poll);
    lock.unlock();
    // An enqueue answering this poll right now finishes first; one that comes later finds it
    // closed and leaves its commands to the next poll.
    std::lock_guard done(poll->m);
    poll->open = false;
    return poll->answered.load();
}

std::vector<LinkCommand> BridgeHandler::drain_link_commands() {
    std::vector<LinkCommand> out;
    std::lock_guard lock(env_.link->queue_mutex);
    auto& q = env_.link->queue;
    while (!q.empty() && out.size() < kCommandsPerPoll) {
        out.push_back(std::move(q.front()));
        q.pop_front();
    }
    return out;
}

void BridgeHandler::cancel_waits() {
    cancelled_.store(true);
    std::lock_guard lock(env_.link->queue_mutex);
    for (auto& poll : env_.link->waiting_polls) poll->bell->ring();
    env_.link->queue_cv.notify_all();
}

BridgeReply BridgeHandler::commands(const BridgeRequest& r) {
    touch_status([&](BridgeStatus& s) { s.last_poll_at = rfc3339_utc(env_.wall_ms()); });
    auto wait = parse_long_poll_wait(r.target);
    auto reply = [&](std::vector<LinkCommand> taken) {
        note_capture_modes(taken);
        Json list = Json::array();
        for (auto& c : taken) list.push_back(link_command_wire(std::move(c)));
        return ok_reply(Json{{"ok", true},
                             {"sessionId", read_bridge_session().session_id},
                             {"pollMs", env_.link->poll_ms.load()},
                             {"longPoll", wait.count() > 0},
                             {"commands", std::move(list)}});
    };
    // Commands given to a poll whose asker is gone would be written into a closed socket and
    // never run: they stay queued for the plug-in's next poll.
    auto gone = [&] { return r.peer_gone && r.peer_gone(); };
    if (wait.count() > 0) {
        std::string rest;
        // Runs on the enqueuing thread while this one still waits. What the socket does not
        // take at once is left to this thread, so the enqueue never waits on the plug-in.
        auto answer = [&] {
            if (!r.send_now || gone()) return false;
            auto taken = drain_link_commands();
            if (taken.empty()) return false;
            touch_status([&](BridgeStatus& s) { s.last_poll_at = rfc3339_utc(env_.wall_ms()); });
            BridgeReply out = reply(std::move(taken));
            std::string text = write_bridge_json_response(out.status, out.body);
            text.erase(0, r.send_now(text));
            rest = std::move(text);
            return true;
        };
        if (wait_for_link_commands(wait, r.peer_gone, answer)) {
            BridgeReply sent;
            sent.prewritten = true;
            sent.rest = std::move(rest);
            return sent;
        }
        touch_status([&](BridgeStatus& s) { s.last_poll_at = rfc3339_utc(env_.wall_ms()); });
    }
    return reply(gone() ? std::vector<LinkCommand>{} : drain_link_commands());
}

BridgeReply BridgeHandler::results(BridgeRequest& r) {
    std::string body = std::move(r.body);
    r.body.clear();
    JsonPassthrough doc;
    if (body.empty() || !doc.scan(body, kMaxJsonDepth, &r.body_stops)) {
        // What the fast reader does not vouch for takes the parser's path: its error text,
        // or its value for a text the reader leaves to it.
        auto parsed = parse_bridge_json_body(body);
        if (!parsed) return {"400 Bad Request", bridge_error("JSON 格式无效: " + parsed.error())};
        return result_reply(*parsed, [&] {
            Json& rec = *parsed;
            const Json* data = rec.contains("data") && rec["data"].is_object() ? &rec["data"] : nullptr;
            const Json* px = data && data->contains("pixels") && (*data)["pixels"].is_object() ? &(*data)["pixels"] : nullptr;
            auto ok = rec.find("success");
            if (ok != rec.end() && *ok == true && is_pixel_capture_action(text_at(rec, "action").value_or("")) && px &&
                px->contains("base64") && (*px)["base64"].is_string()) {
                std::string b64 = std::move(rec["data"]["pixels"]["base64"].get_ref<std::string&>());
                rec["data"]["pixels"].erase("base64");
                std::string id = text_at(rec, "requestId").value_or("");
                return page_capture_text(std::move(rec), b64, id);
            }
            return dump_json(rec);
        });
    }
    ResultFields f;
    const auto root = doc.root();
    auto text = [&](std::optional<JsonPassthrough::Pos> at) -> std::optional<std::string> {
        return at ? doc.string_at(*at) : std::nullopt;
    };
    f.request_id = text(doc.member(root, "requestId"));
    if (auto s = doc.member(root, "success")) f.success = doc.bool_at(*s);
    f.action = text(doc.member(root, "action"));
    if (auto e = doc.member(root, "error")) {
        f.error_code = text(doc.member(*e, "code"));
        f.error_message = text(doc.member(*e, "message"));
    }
    // A raw-form capture: its pixels are cut out of the text before the rest is parsed, so the
    // parser never holds them; the page's record is made from the two.
    if (f.success == true && f.action && is_pixel_capture_action(*f.action)) {
        auto data = doc.member(root, "data");
        auto px = data ? doc.member(*data, "pixels") : std::nullopt;
        auto b64_at = px ? doc.member(*px, "base64") : std::nullopt;
        auto b64 = b64_at ? doc.string_and_end(*b64_at) : std::nullopt;
        if (b64) {
            return result_reply(f, [&] {
                std::string rest = body.substr(0, *b64_at);
                rest += "null";
                rest.append(body, b64->second, std::string::npos);
                body = std::string();
                Json record = parse_json(rest);
                if (record.is_object() && record["data"]["pixels"].is_object()) record["data"]["pixels"].erase("base64");
                return page_capture_text(std::move(record), b64->first, f.request_id.value_or(""));
            });
        }
    }
    // The page's text is made in the body's own memory where it can be, else the body's memory
    // goes before the page's copy is made.
    return result_reply(f, [&] {
        std::string out = doc.write(std::move(body));
        body = std::string();
        return out;
    });
}

namespace {
// Enough for every capture a page can have waiting at once.
constexpr std::size_t kCaptureModesKept = 256;
}  // namespace

void BridgeHandler::note_capture_modes(const std::vector<LinkCommand>& taken) {
    for (const auto& c : taken) {
        if (!is_pixel_capture_action(c.action)) continue;
        int mode = 0;
        if (auto m = c.params.find("antiMode"); m != c.params.end() && m->is_number()) mode = m->get<int>();
        auto modes = capture_modes_.lock();
        modes->emplace_back(c.request_id, mode);
        if (modes->size() > kCaptureModesKept) modes->pop_front();
    }
}

int BridgeHandler::capture_mode(const std::string& request_id) {
    auto modes = capture_modes_.lock();
    for (auto it = modes->rbegin(); it != modes->rend(); ++it)
        if (it->first == request_id) return it->second;
    return 0;
}

std::string BridgeHandler::page_capture_text(Json record, std::string_view pixels_base64, const std::string& request_id) {
    auto page = page_capture_record(record, pixels_base64, capture_mode(request_id), &env_.link->captures);
    if (page) return dump_json(*page);
    env_.print_line(fmt::format("[link] 抓图数据无效 {}: {}", request_id, page.error()));
    return dump_json(capture_failure_record(record, page.error()));
}

BridgeReply BridgeHandler::result_reply(const Json& body, const std::function<std::string()>& payload) {
    ResultFields f;
    f.request_id = text_at(body, "requestId");
    if (auto s = body.find("success"); s != body.end() && s->is_boolean()) f.success = s->get<bool>();
    f.action = text_at(body, "action");
    if (const Json* err = body.contains("error") ? &body["error"] : nullptr) {
        f.error_code = text_at(*err, "code");
        f.error_message = text_at(*err, "message");
    }
    return result_reply(f, payload);
}

BridgeReply BridgeHandler::result_reply(const ResultFields& f, const std::function<std::string()>& payload) {
    if (!f.request_id || f.request_id->empty()) return {"400 Bad Request", bridge_error("缺少 requestId")};
    if (f.success == false) {
        env_.print_line(fmt::format("[link] 失败 {}: {} {}", f.action.value_or("?"), f.error_code.value_or("?"),
                                    cut_chars(f.error_message.value_or(""), kDiagnosticCut)));
    }
    // Forwarded even when the id was never queued: the page decides what an answer means.
    std::string text = payload();
    if (env_.emit_main_text) env_.emit_main_text("link:result", std::move(text));
    else env_.emit_main("link:result", parse_json(text));
    return ok_reply(Json{{"ok", true}});
}

BridgeReply BridgeHandler::events(const BridgeRequest& r) {
    auto body = parse_bridge_json_body(r.body);
    if (!body) return {"400 Bad Request", bridge_error("JSON 格式无效: " + body.error())};
    std::optional<std::string> type = text_at(*body, "type");
    touch_status([&](BridgeStatus& s) {
        std::string now = rfc3339_utc(env_.wall_ms());
        s.last_event_at = now;
        if (type == "ready") {
            s.connected = true;
            s.client_id = text_at(*body, "clientId");
            s.bridge_version = text_at(*body, "bridgeVersion");
            s.last_ready_at = now;
        } else if (type == "status") {
            auto c = body->find("connected");
            if (c != body->end() && c->is_boolean() && !c->get<bool>()) s.connected = false;
        }
    });
    if (type == "log") {
        std::string level = text_at(*body, "level").value_or("info");
        if (level == "warn" || level == "error")
            env_.print_line(fmt::format("[uxp] {} {}", level,
                                        cut_chars(text_at(*body, "message").value_or(""), kDiagnosticCut)));
    }
    env_.emit_main("link:event", *body);
    return ok_reply(Json{{"ok", true}});
}

}  // namespace k4
