#include "relay/http_relay.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include "core/app.h"
#include "core/clock.h"
#include "core/command.h"
#include "core/log.h"
#include "core/text.h"
#include "platform/os.h"
#include "relay/text_decode.h"

namespace k4 {

namespace {

constexpr std::string_view kCancelled = "已取消";

// ---- marks and registrations

void mark_cancelled(HttpState& state, const std::string& id) {
    auto marks = state.cancelled_ids->lock();
    const std::uint64_t now = monotonic_ms();
    std::erase_if(marks->marked_at_ms, [now](const auto& e) { return now - e.second > kCancelMarkLifetimeMs; });
    marks->marked_at_ms[id] = now;
}

// Removes the id's mark; true when a mark younger than its lifetime was there.
bool take_mark(HttpState& state, const std::string& id) {
    auto marks = state.cancelled_ids->lock();
    auto it = marks->marked_at_ms.find(id);
    if (it == marks->marked_at_ms.end()) return false;
    bool fresh = monotonic_ms() - it->second <= kCancelMarkLifetimeMs;
    marks->marked_at_ms.erase(it);
    return fresh;
}

bool has_mark(HttpState& state, const std::string& id) {
    auto marks = state.cancelled_ids->lock();
    auto it = marks->marked_at_ms.find(id);
    return it != marks->marked_at_ms.end() && monotonic_ms() - it->second <= kCancelMarkLifetimeMs;
}

// The request's entry under its id, removed when the request ends (every path out). Only the
// request's own entry goes: a newer request that took over the id keeps its handle, so a
// retry under the same id is not cancelled by the end of the request it replaced.
class Registration {
public:
    Registration(HttpState& state, std::optional<std::string> id) : state_(state), id_(std::move(id)) {}
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() { unregister(); }

    // Registers the id; the earlier request under it is cancelled by the replacement.
    std::shared_ptr<CancelSignal> enter() {
        if (!id_) return nullptr;
        HttpCancelHandle handle;
        signal_ = handle.signal();
        HttpCancelHandle replaced;
        {
            auto live = state_.live_requests->lock();
            auto [it, inserted] = live->try_emplace(*id_);
            replaced = std::exchange(it->second, std::move(handle));
            (void)inserted;
        }
        // `replaced` fires as it goes, outside the lock (an empty default handle fires its
        // own fresh signal, which no one watches).
        return signal_;
    }

    void unregister() {
        if (!id_ || done_) return;
        done_ = true;
        std::optional<HttpCancelHandle> discarded;
        {
            auto live = state_.live_requests->lock();
            auto it = live->find(*id_);
            if (it != live->end() && signal_ && it->second.signal() == signal_) {
                discarded.emplace(std::move(it->second));
                live->erase(it);
            }
        }
        discarded.reset();
        auto marks = state_.cancelled_ids->lock();
        marks->marked_at_ms.erase(*id_);
    }

private:
    HttpState& state_;
    std::optional<std::string> id_;
    std::shared_ptr<CancelSignal> signal_;
    bool done_ = false;
};

// ---- arguments


// ---- the client

struct CurlGlobal {
    CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};
void ensure_curl() {
    static CurlGlobal g;
    (void)g;
}

struct EasyDeleter {
    void operator()(CURL* c) const {
        if (c) curl_easy_cleanup(c);
    }
};
struct MultiDeleter {
    void operator()(CURLM* m) const {
        if (m) curl_multi_cleanup(m);
    }
};
struct SlistDeleter {
    void operator()(curl_slist* s) const {
        if (s) curl_slist_free_all(s);
    }
};
struct UrlDeleter {
    void operator()(CURLU* u) const {
        if (u) curl_url_cleanup(u);
    }
};

struct Exchange {
    CURL* easy = nullptr;
    std::shared_ptr<CancelSignal> signal;
    std::map<std::string, std::string> current;  // fields of the response head being read
    std::map<std::string, std::string> headers;  // fields of the final response
    bool head_done = false;
    std::string body;
    bool body_too_large = false;
    bool public_only = false;
    std::uint16_t public_port = 0;
    bool blocked = false;
};

curl_socket_t open_public_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
    auto* ex = static_cast<Exchange*>(user);
    if (purpose == CURLSOCKTYPE_IPCXN && ex->public_only &&
        !relay_address_is_public(&address->addr, address->addrlen, ex->public_port)) {
        ex->blocked = true;
        return CURL_SOCKET_BAD;
    }
    return ::socket(address->family, address->socktype, address->protocol);
}

bool is_field_value_ok(std::string_view v) {
    for (unsigned char c : v)
        if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return false;
    return true;
}

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    const std::size_t len = size * n;
    if (ex->head_done) return len;  // trailers
    std::string_view line(data, len);
    if (line.starts_with("HTTP/")) {
        ex->current.clear();
        return len;
    }
    std::string_view bare = line;
    while (!bare.empty() && (bare.back() == '\r' || bare.back() == '\n')) bare.remove_suffix(1);
    if (bare.empty()) {
        long code = 0;
        curl_easy_getinfo(ex->easy, CURLINFO_RESPONSE_CODE, &code);
        // Interim replies and the redirects the client follows are not the response.
        bool interim = code >= 100 && code < 200;
        bool followed = code >= 300 && code < 400 && ex->current.contains("location");
        if (!interim && !followed) {
            ex->headers = std::move(ex->current);
            ex->head_done = true;
        }
        ex->current.clear();
        return len;
    }
    if (bare.front() == ' ' || bare.front() == '\t') return len;  // obsolete line folding: dropped
    auto colon = bare.find(':');
    if (colon == std::string_view::npos || colon == 0) return len;
    std::string name = ascii_lower(bare.substr(0, colon));
    std::string_view value = trim_ows(bare.substr(colon + 1));
    if (is_field_value_ok(value)) ex->current[name] = std::string(value);
    return len;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    const std::size_t len = size * n;
    if (ex->body.size() + len > kHttpBodyMaxBytes) {
        ex->body_too_large = true;
        return 0;  // ends the transfer with a write error
    }
    ex->body.append(data, len);
    return len;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* ex = static_cast<Exchange*>(user);
    return ex->signal && ex->signal->fired() ? 1 : 0;
}

enum class Label { Timeout, Connect, Request, Network };

Label classify(CURLcode code) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            return Label::Timeout;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_USE_SSL_FAILED:
        case CURLE_PROXY:
            return Label::Connect;
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_TOO_MANY_REDIRECTS:
        case CURLE_BAD_FUNCTION_ARGUMENT:
        case CURLE_NOT_BUILT_IN:
            return Label::Network;
        default:
            return Label::Request;
    }
}

std::string_view label_text(Label l) {
    switch (l) {
        case Label::Timeout: return "超时";
        case Label::Connect: return "连不上服务器";
        case Label::Request: return "请求本身有问题";
        case Label::Network: return "网络错误";
    }
    return "网络错误";
}

// A header field name is an HTTP token.
bool is_field_name(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
        if (!ok) return false;
    }
    return true;
}

// A value the client may send: no control characters but tab, so a page can never split a
// field or smuggle a second request line.
bool is_sendable_value(std::string_view value) {
    for (unsigned char c : value)
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    return true;
}

bool has_field(const HttpFetchArgs& args, std::string_view lower_name) {
    for (auto& [k, v] : args.headers)
        if (ascii_lower(k) == lower_name) return true;
    return false;
}

struct ParsedUrl {
    std::string scheme;
    std::string host;
};

std::optional<ParsedUrl> parse_target(const std::string& url) {
    std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
    if (!u) return std::nullopt;
    // No scheme guessing: the page must give an absolute address.
    if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
    ParsedUrl p;
    char* part = nullptr;
    if (curl_url_get(u.get(), CURLUPART_SCHEME, &part, 0) == CURLUE_OK && part) {
        p.scheme = ascii_lower(part);
        curl_free(part);
    }
    part = nullptr;
    if (curl_url_get(u.get(), CURLUPART_HOST, &part, 0) == CURLUE_OK && part) {
        p.host = part;
        curl_free(part);
    }
    return p;
}

// The proxy environment in both spellings: the client reads http_proxy only in lower case.
std::optional<std::string> upper_case_http_proxy() {
    auto lower = platform::env("http_proxy");
    if (lower && !lower->empty()) return std::nullopt;
    auto upper = platform::env("HTTP_PROXY");
    if (upper && !upper->empty()) return upper;
    return std::nullopt;
}

void log_outcome(std::string_view method, std::string_view host, std::string_view outcome) {
    // Method, host and outcome only: addresses carry keys in their queries and headers carry
    // credentials, and the log ring ends up in crash records.
    log_line("http_fetch " + std::string(method) + " " + std::string(host) + " " + std::string(outcome));
}

}  // namespace

// ---- public helpers

std::expected<HttpFetchArgs, std::string> parse_http_fetch_args(const Json& args) {
    if (!args.is_object()) return std::unexpected("需要对象，收到" + json_type_name(args));
    HttpFetchArgs out;
    auto field = [&](const char* key) -> const Json* {
        auto it = args.find(key);
        if (it == args.end() || it->is_null()) return nullptr;
        return &*it;
    };
    auto text = [&](const char* key, std::optional<std::string>& dst) -> std::optional<std::string> {
        const Json* v = field(key);
        if (!v) return std::nullopt;
        if (!v->is_string()) return std::string(key) + " 需要文字，收到" + json_type_name(*v);
        dst = v->get<std::string>();
        return std::nullopt;
    };
    const Json* url = field("url");
    if (!url) return std::unexpected("url 缺少这个参数");
    if (!url->is_string()) return std::unexpected("url 需要文字，收到" + json_type_name(*url));
    out.url = url->get<std::string>();
    if (auto e = text("method", out.method)) return std::unexpected(*e);
    if (const Json* h = field("headers")) {
        if (!h->is_object()) return std::unexpected("headers 需要对象，收到" + json_type_name(*h));
        for (auto& [k, v] : h->items()) {
            if (!v.is_string()) return std::unexpected("headers." + k + " 需要文字，收到" + json_type_name(v));
            out.headers.emplace_back(k, v.get<std::string>());
        }
    }
    if (auto e = text("body", out.body)) return std::unexpected(*e);
    if (auto e = text("bodyEncoding", out.body_encoding)) return std::unexpected(*e);
    if (const Json* t = field("timeoutMs")) {
        if (t->is_number_unsigned()) out.timeout_ms = t->get<std::uint64_t>();
        else if (t->is_number_integer() && t->get<std::int64_t>() >= 0) out.timeout_ms = static_cast<std::uint64_t>(t->get<std::int64_t>());
        else return std::unexpected("timeoutMs 需要非负整数，收到" + json_type_name(*t));
    }
    if (auto e = text("responseType", out.response_type)) return std::unexpected(*e);
    if (const Json* d = field("direct")) {
        if (!d->is_boolean()) return std::unexpected("direct 需要布尔值，收到" + json_type_name(*d));
        out.direct = d->get<bool>();
    }
    if (const Json* d = field("publicOnly")) {
        if (!d->is_boolean()) return std::unexpected("publicOnly 需要布尔值，收到" + json_type_name(*d));
        out.public_only = d->get<bool>();
    }
    if (auto e = text("requestId", out.request_id)) return std::unexpected(*e);
    return out;
}

std::string http_method_to_send(std::optional<std::string_view> method) {
    std::string upper;
    for (char32_t c : utf8_decode(method.value_or("GET"))) {
        // Unicode upper-casing; only the letters that can end up as one of the four names
        // matter here (the long s and the st ligatures become ASCII).
        if (c >= 'a' && c <= 'z') upper.push_back(static_cast<char>(c - 32));
        else if (c < 0x80) upper.push_back(static_cast<char>(c));
        else if (c == 0x017F) upper.push_back('S');
        else if (c == 0x0131) upper.push_back('I');
        else if (c == 0xFB05 || c == 0xFB06) upper.append("ST");
        else upper.append("\x01");  // any other letter keeps the name from matching
    }
    for (std::string_view m : {"PUT", "DELETE", "POST", "HEAD"})
        if (upper == m) return upper;
    return "GET";
}

std::uint64_t http_time_limit_ms(std::optional<std::uint64_t> timeout_ms) {
    if (!timeout_ms) return kHttpDefaultTimeoutMs;
    return std::clamp(*timeout_ms, kHttpMinTimeoutMs, kHttpDefaultTimeoutMs);
}

std::optional<std::string> relay_base64_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size() / 4 * 3 + 3);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        int v;
        if (c >= 'A' && c <= 'Z') v = c - 'A';
        else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
        else if (c >= '0' && c <= '9') v = c - '0' + 52;
        else if (c == '+') v = 62;
        else if (c == '/') v = 63;
        else if (c == '=') break;
        else return std::nullopt;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    return out;
}

bool relay_address_is_public(const void* sockaddr, std::size_t len, std::uint16_t public_port) {
    if (!sockaddr) return false;
    const auto* sa = static_cast<const struct sockaddr*>(sockaddr);
    auto v4_public = [&](const unsigned char* b, std::uint16_t port) {
        const unsigned a = b[0], c = b[1];
        if (a == 127) return public_port != 0 && port == public_port;
        if (a == 0 || a == 10 || a >= 224) return false;                // unspecified, private, multicast, reserved
        if (a == 100 && (c & 0xC0) == 64) return false;                 // 100.64.0.0/10
        if (a == 169 && c == 254) return false;                         // link-local
        if (a == 172 && (c & 0xF0) == 16) return false;                 // 172.16.0.0/12
        if (a == 192 && c == 168) return false;
        return true;
    };
    if (sa->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
        const auto* in = static_cast<const sockaddr_in*>(sockaddr);
        return v4_public(reinterpret_cast<const unsigned char*>(&in->sin_addr), ntohs(in->sin_port));
    }
    if (sa->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
        const auto* in6 = static_cast<const sockaddr_in6*>(sockaddr);
        const unsigned char* b = in6->sin6_addr.s6_addr;
        const std::uint16_t port = ntohs(in6->sin6_port);
        bool zero10 = std::all_of(b, b + 10, [](unsigned char x) { return x == 0; });
        if (zero10 && b[10] == 0xFF && b[11] == 0xFF) return v4_public(b + 12, port);  // IPv4-mapped
        bool zero15 = std::all_of(b, b + 15, [](unsigned char x) { return x == 0; });
        if (zero15 && b[15] == 1) return public_port != 0 && port == public_port;      // ::1
        if (zero15 && b[15] == 0) return false;                                         // ::
        if (b[0] == 0xFF) return false;                                                 // multicast
        if ((b[0] & 0xFE) == 0xFC) return false;                                        // fc00::/7
        if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return false;                        // fe80::/10
        return true;
    }
    return false;
}

std::string base64_encode(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                          static_cast<unsigned char>(bytes[i + 2]);
        out.push_back(kAlphabet[v >> 18]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
        out.push_back(kAlphabet[v & 63]);
    }
    if (std::size_t rest = bytes.size() - i) {
        std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out.push_back(kAlphabet[v >> 18]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

void cancel_http_request(HttpState& state, const std::string& request_id) {
    mark_cancelled(state, request_id);
    auto live = state.live_requests->lock();
    if (auto it = live->find(request_id); it != live->end()) it->second.fire();
}

std::expected<Json, std::string> run_http_fetch(HttpState& state, const HttpFetchArgs& args,
                                                const RelayOptions& options) {
    // 1. A blank id cannot be cancelled; the id itself is used untrimmed.
    std::optional<std::string> id = args.request_id;
    if (id && trim_unicode(*id).empty()) id.reset();
    const std::uint64_t start = now_unix_ms();
    const std::string method = http_method_to_send(args.method);
    const std::uint64_t limit = http_time_limit_ms(args.timeout_ms);
    auto target = parse_target(args.url);
    const std::string host = target ? target->host : std::string("(无效地址)");

    // 4. A cancel that came before the request.
    if (id && take_mark(state, *id)) {
        log_outcome(method, host, kCancelled);
        return std::unexpected(std::string(kCancelled));
    }

    // 5. One client for this one request.
    ensure_curl();
    // Declared before the client, so they outlive its clean-up (which may still write an
    // error text while closing connections).
    char errbuf[CURL_ERROR_SIZE] = {};
    auto ex = std::make_unique<Exchange>();
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!easy || !multi) return std::unexpected("创建 HTTP 客户端失败: 无法初始化 libcurl");
    ex->easy = easy.get();
    CURL* c = easy.get();
    CURLcode setup = CURLE_OK;
    auto set = [&](CURLoption opt, auto value) {
        if (setup == CURLE_OK) setup = curl_easy_setopt(c, opt, value);
    };
    set(CURLOPT_ERRORBUFFER, errbuf);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, 5L);
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(limit));
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limit));
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_HEADERFUNCTION, on_header);
    set(CURLOPT_HEADERDATA, ex.get());
    set(CURLOPT_WRITEFUNCTION, on_body);
    set(CURLOPT_WRITEDATA, ex.get());
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_XFERINFOFUNCTION, on_progress);
    set(CURLOPT_XFERINFODATA, ex.get());
    if (!options.ca_file.empty()) set(CURLOPT_CAINFO, options.ca_file.c_str());
    ex->public_only = args.public_only;
    ex->public_port = options.public_port;
    if (args.public_only) {
        set(CURLOPT_OPENSOCKETFUNCTION, open_public_socket);
        set(CURLOPT_OPENSOCKETDATA, ex.get());
    }
    if (args.direct || args.public_only) {
        set(CURLOPT_PROXY, "");
        set(CURLOPT_NOPROXY, "*");
    } else if (target && target->scheme == "http") {
        if (auto p = upper_case_http_proxy()) set(CURLOPT_PROXY, p->c_str());
    }
    if (setup != CURLE_OK) return std::unexpected("创建 HTTP 客户端失败: " + std::string(curl_easy_strerror(setup)));

    // 7. The body.
    std::optional<std::string> body;
    if (args.body) {
        if (args.body_encoding && *args.body_encoding == "base64") {
            body = relay_base64_decode(*args.body);
            if (!body) return std::unexpected("HTTP 请求正文不是有效 Base64");
        } else {
            body = *args.body;
        }
        if (body->size() > kHttpBodyMaxBytes) return std::unexpected("HTTP 请求正文超过 512 MiB 上限");
    }

    // 8. Registration.
    Registration reg(state, id);
    ex->signal = reg.enter();
    if (id && has_mark(state, *id)) {
        reg.unregister();
        log_outcome(method, host, kCancelled);
        return std::unexpected(std::string(kCancelled));
    }

    // 6 and 10. The request itself; what the client cannot send fails the exchange.
    auto fail = [&](Label l, std::string_view why) {
        reg.unregister();
        log_outcome(method, host, label_text(l));
        return std::unexpected(std::string(label_text(l)) + ": " + std::string(why));
    };
    if (!target) return fail(Label::Network, "地址无效");
    if (target->scheme != "http" && target->scheme != "https") return fail(Label::Network, "只支持 http 和 https 地址");
    std::unique_ptr<curl_slist, SlistDeleter> fields;
    auto add_field = [&](const std::string& line) {
        curl_slist* next = curl_slist_append(fields.get(), line.c_str());
        if (next) {
            (void)fields.release();
            fields.reset(next);
        }
        return next != nullptr;
    };
    for (auto& [name, value] : args.headers) {
        if (!is_field_name(name)) return fail(Label::Network, "请求头名称无效");
        if (!is_sendable_value(value)) return fail(Label::Network, "请求头 " + name + " 的值无效");
        // "Name:" alone would make the client drop its own field; "Name;" sends it empty.
        add_field(value.empty() ? name + ";" : name + ": " + value);
    }
    // No Content-Type and no 100-continue wait are added on the caller's behalf.
    if (!has_field(args, "content-type")) add_field("Content-Type:");
    if (!has_field(args, "expect")) add_field("Expect:");
    set(CURLOPT_URL, args.url.c_str());
    set(CURLOPT_HTTPHEADER, fields.get());
    if (method == "HEAD") {
        set(CURLOPT_NOBODY, 1L);
    } else if (method == "POST") {
        // POST proper (not a custom method), so a 303 turns into GET as browsers do.
        set(CURLOPT_POST, 1L);
    } else if (method != "GET") {
        set(CURLOPT_CUSTOMREQUEST, method.c_str());
    } else {
        set(CURLOPT_HTTPGET, 1L);
    }
    if (body || method == "POST" || method == "PUT") {
        static const std::string kNoBody;
        const std::string& bytes = body ? *body : kNoBody;
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes.size()));
        set(CURLOPT_POSTFIELDS, bytes.data());
        // Setting a body makes the client send POST; a GET keeps its name.
        if (method == "GET") set(CURLOPT_CUSTOMREQUEST, "GET");
    }
    if (setup != CURLE_OK) return fail(Label::Network, curl_easy_strerror(setup));

    // 9 to 12. Send and read, racing the cancel handle at every wait.
    CURLM* m = multi.get();
    curl_multi_add_handle(m, c);
    if (ex->signal) ex->signal->set_waker([m] { curl_multi_wakeup(m); });
    bool cancelled = false;
    bool done = false;
    CURLcode result = CURLE_OK;
    std::string multi_error;
    while (true) {
        int running = 0;
        CURLMcode mc = curl_multi_perform(m, &running);
        if (mc != CURLM_OK) {
            multi_error = curl_multi_strerror(mc);
            break;
        }
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
            if (msg->msg == CURLMSG_DONE) {
                done = true;
                result = msg->data.result;
            }
        }
        if (done) break;
        if (ex->signal && ex->signal->fired()) {
            cancelled = true;
            break;
        }
        mc = curl_multi_poll(m, nullptr, 0, 1000, nullptr);
        if (mc != CURLM_OK) {
            multi_error = curl_multi_strerror(mc);
            break;
        }
    }
    // The wake-up goes before the client: a cancel arriving now must not touch it. Removing
    // the handle closes the connection, so nothing keeps transferring after an abort.
    if (ex->signal) ex->signal->set_waker({});
    curl_multi_remove_handle(m, c);
    if (done && result == CURLE_ABORTED_BY_CALLBACK) cancelled = true;
    if (cancelled) {
        reg.unregister();
        log_outcome(method, host, kCancelled);
        return std::unexpected(std::string(kCancelled));
    }
    auto describe = [&](CURLcode code) {
        if (errbuf[0]) return std::string(errbuf);
        return std::string(curl_easy_strerror(code));
    };
    if (!done) {
        if (ex->head_done) {
            reg.unregister();
            log_outcome(method, host, "读取响应失败");
            return std::unexpected("读取响应失败: " + multi_error);
        }
        return fail(Label::Request, multi_error);
    }
    if (result != CURLE_OK) {
        if (ex->head_done) {
            reg.unregister();
            log_outcome(method, host, "读取响应失败");
            if (ex->body_too_large) return std::unexpected(std::string("读取响应失败: 响应正文超过 512 MiB 上限"));
            return std::unexpected("读取响应失败: " + describe(result));
        }
        if (ex->blocked) {
            reg.unregister();
            log_outcome(method, host, kRelayBlocked);
            return std::unexpected(std::string(kRelayBlocked) + ": 这个网址指向本机或内网地址，助手不能读");
        }
        return fail(classify(result), describe(result));
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (!ex->head_done) ex->headers = std::move(ex->current);  // a head without a blank line end

    // 12. The body as asked.
    Json reply;
    if (args.response_type && *args.response_type == "base64") {
        reply["body"] = base64_encode(ex->body);
        reply["bodyEncoding"] = "base64";
    } else {
        auto ct = ex->headers.find("content-type");
        reply["body"] = decode_body_text(ct == ex->headers.end() ? std::string_view() : std::string_view(ct->second), ex->body);
        reply["bodyEncoding"] = "text";
    }
    ex->body.clear();
    ex->body.shrink_to_fit();
    if (options.after_body) options.after_body();

    // 13. A cancel that arrived while the body was read or decoded.
    if (id && take_mark(state, *id)) {
        reg.unregister();
        log_outcome(method, host, kCancelled);
        return std::unexpected(std::string(kCancelled));
    }
    reg.unregister();

    // 14.
    Json headers = Json::object();
    for (auto& [k, v] : ex->headers) headers[k] = v;
    const std::uint64_t now = now_unix_ms();
    reply["elapsedMs"] = now >= start ? now - start : 0;
    reply["headers"] = std::move(headers);
    reply["ok"] = status >= 200 && status <= 299;
    reply["status"] = status;
    reply["url"] = args.url;
    log_outcome(method, host, std::to_string(status));
    return reply;
}

void register_relay_commands(CommandTable& table) {
    table.add("http_fetch", Runs::Task, [](App& app, Request& r) {
        Args a(r);
        Json raw = a.record("args");
        if (a.rejected(r)) return;
        auto args = parse_http_fetch_args(raw);
        if (!args) return r.reply.reject_text(argument_error_text(r.command, "args", args.error()));
        auto state = require_state<HttpState>(app, r, "HttpState");
        if (!state) return;
        RelayOptions options;
        if (auto trust = app.service<RelayTrust>()) options.ca_file = trust->ca_file;
        if (auto open = app.service<RelayPublicPort>()) options.public_port = open->port;
        auto result = run_http_fetch(*state, *args, options);
        if (!result) return r.reply.reject_text(result.error());
        r.reply.resolve(*result);
    });
    table.add("http_cancel", Runs::Main, [](App& app, Request& r) {
        Args a(r);
        std::string id = a.text("requestId");
        if (a.rejected(r)) return;
        auto state = require_state<HttpState>(app, r, "HttpState");
        if (!state) return;
        cancel_http_request(*state, id);
        r.reply.resolve(Json{{"ok", true}, {"requestId", id}});
    });
}

std::optional<RelayTarget> parse_relay_target(const std::string& url) {
    auto t = parse_target(url);
    if (!t) return std::nullopt;
    return RelayTarget{t->scheme, t->host};
}

}  // namespace k4
