#include "relay/http_relay.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <mutex>

#include "core/app.h"
#include "core/base64.h"
#include "core/clock.h"
#include "core/command.h"
#include "core/log.h"
#include "core/text.h"
#include "platform/os.h"
#include "relay/curl_text.h"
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
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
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
    if (const Json* k = field("keepImages")) {
        if (!k->is_boolean()) return std::unexpected("keepImages 需要布尔值，收到" + json_type_name(*k));
        out.keep_images = k->get<bool>();
    }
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
    // Whole groups of four go at once while all four are of the alphabet: a service's answer
    // is megabytes of them. The first group that is not ends that, and the rest is read a
    // character at a time, which is where "=" and anything outside the alphabet are told apart.
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t i = 0;
    for (; i + 4 <= text.size(); i += 4) {
        const std::uint8_t a = kBase64Sextets[p[i]], b = kBase64Sextets[p[i + 1]], c = kBase64Sextets[p[i + 2]],
                           d = kBase64Sextets[p[i + 3]];
        if ((a | b | c | d) & 0xC0) break;
        const std::uint32_t v = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6) | d;
        out.push_back(static_cast<char>(v >> 16));
        out.push_back(static_cast<char>((v >> 8) & 0xFF));
        out.push_back(static_cast<char>(v & 0xFF));
    }
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text.substr(i)) {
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

namespace {

// The IANA special-purpose registries (IPv4 and IPv6), with each block's "globally reachable"
// entry; the most specific block that holds an address decides. Blocks marked reachable sit
// inside a larger one that is not (192.0.0.0/24, 2001::/23) or are listed for completeness.
struct SpecialBlock {
    std::array<unsigned char, 16> net;
    int bits;
    bool reachable;
};

constexpr SpecialBlock v4(unsigned a, unsigned b, unsigned c, unsigned d, int bits, bool reachable) {
    return {{static_cast<unsigned char>(a), static_cast<unsigned char>(b), static_cast<unsigned char>(c),
             static_cast<unsigned char>(d)},
            bits,
            reachable};
}
constexpr SpecialBlock v6(std::uint16_t g0, std::uint16_t g1, std::uint16_t g2, std::uint16_t g7, int bits, bool reachable) {
    return {{static_cast<unsigned char>(g0 >> 8), static_cast<unsigned char>(g0), static_cast<unsigned char>(g1 >> 8),
             static_cast<unsigned char>(g1), static_cast<unsigned char>(g2 >> 8), static_cast<unsigned char>(g2), 0, 0, 0, 0,
             0, 0, 0, 0, static_cast<unsigned char>(g7 >> 8), static_cast<unsigned char>(g7)},
            bits,
            reachable};
}

constexpr SpecialBlock kSpecialV4[] = {
    v4(0, 0, 0, 0, 8, false),        // "this network"
    v4(10, 0, 0, 0, 8, false),       // private use
    v4(100, 64, 0, 0, 10, false),    // shared address space (carrier-grade NAT)
    v4(127, 0, 0, 0, 8, false),      // loopback
    v4(169, 254, 0, 0, 16, false),   // link local
    v4(172, 16, 0, 0, 12, false),    // private use
    v4(192, 0, 0, 0, 24, false),     // IETF protocol assignments
    v4(192, 0, 0, 9, 32, true),      //   port control protocol anycast
    v4(192, 0, 0, 10, 32, true),     //   traversal using relays around NAT anycast
    v4(192, 0, 2, 0, 24, false),     // documentation (TEST-NET-1)
    v4(192, 31, 196, 0, 24, true),   // AS112-v4
    v4(192, 52, 193, 0, 24, true),   // AMT
    v4(192, 88, 99, 0, 24, false),   // deprecated 6to4 relay anycast
    v4(192, 168, 0, 0, 16, false),   // private use
    v4(192, 175, 48, 0, 24, true),   // direct delegation AS112 service
    v4(198, 18, 0, 0, 15, false),    // benchmarking
    v4(198, 51, 100, 0, 24, false),  // documentation (TEST-NET-2)
    v4(203, 0, 113, 0, 24, false),   // documentation (TEST-NET-3)
    v4(224, 0, 0, 0, 4, false),      // multicast
    v4(240, 0, 0, 0, 4, false),      // reserved, the limited broadcast address among it
};

// Only 2000::/3 is global unicast; everything outside it (::, ::1, the IPv4-compatible ::/96,
// 100::/64 discard-only, fc00::/7 unique local, fe80::/10 link local, the deprecated fec0::/10
// site local, ff00::/8 multicast) is not public, apart from the translation prefixes that
// carry an IPv4 address and are judged by it. Inside 2000::/3:
constexpr SpecialBlock kSpecialV6[] = {
    v6(0x2001, 0x0000, 0, 0, 23, false),       // IETF protocol assignments
    v6(0x2001, 0x0001, 0, 1, 128, true),       //   port control protocol anycast
    v6(0x2001, 0x0001, 0, 2, 128, true),       //   traversal using relays around NAT anycast
    v6(0x2001, 0x0001, 0, 3, 128, true),       //   DNS-SD service registration protocol anycast
    v6(0x2001, 0x0002, 0, 0, 48, false),       //   benchmarking
    v6(0x2001, 0x0003, 0, 0, 32, true),        //   AMT
    v6(0x2001, 0x0004, 0x0112, 0, 48, true),   //   AS112-v6
    v6(0x2001, 0x0010, 0, 0, 28, false),       //   deprecated ORCHID
    v6(0x2001, 0x0020, 0, 0, 28, true),        //   ORCHIDv2
    v6(0x2001, 0x0030, 0, 0, 28, true),        //   drone remote ID entity tags
    v6(0x2001, 0x0db8, 0, 0, 32, false),       // documentation
    v6(0x2620, 0x004f, 0x8000, 0, 48, true),   // direct delegation AS112 service
    v6(0x3fff, 0x0000, 0, 0, 20, false),       // documentation
};

bool in_block(const unsigned char* addr, const SpecialBlock& b) {
    int whole = b.bits / 8;
    for (int i = 0; i < whole; ++i)
        if (addr[i] != b.net[static_cast<std::size_t>(i)]) return false;
    int rest = b.bits % 8;
    if (rest == 0) return true;
    auto mask = static_cast<unsigned char>(0xFF << (8 - rest));
    return (addr[whole] & mask) == (b.net[static_cast<std::size_t>(whole)] & mask);
}

// Reachable unless the most specific special block holding the address says otherwise.
template <std::size_t N>
bool globally_reachable(const unsigned char* addr, const SpecialBlock (&table)[N]) {
    const SpecialBlock* best = nullptr;
    for (const auto& b : table)
        if (in_block(addr, b) && (!best || b.bits > best->bits)) best = &b;
    return !best || best->reachable;
}

bool ipv4_public(const unsigned char* b) { return globally_reachable(b, kSpecialV4); }

}  // namespace

bool relay_address_is_public(const void* sockaddr, std::size_t len, std::uint16_t public_port) {
    if (!sockaddr) return false;
    const auto* sa = static_cast<const struct sockaddr*>(sockaddr);
    // The program's own loopback port (the page host's asset server) is the one local target.
    auto own_port = [&](std::uint16_t port) { return public_port != 0 && port == public_port; };
    if (sa->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
        const auto* in = static_cast<const sockaddr_in*>(sockaddr);
        const auto* b = reinterpret_cast<const unsigned char*>(&in->sin_addr);
        if (b[0] == 127) return own_port(ntohs(in->sin_port));
        return ipv4_public(b);
    }
    if (sa->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
        const auto* in6 = static_cast<const sockaddr_in6*>(sockaddr);
        const unsigned char* b = in6->sin6_addr.s6_addr;
        const std::uint16_t port = ntohs(in6->sin6_port);
        auto zero = [&](int from, int to) { return std::all_of(b + from, b + to, [](unsigned char x) { return x == 0; }); };
        if (zero(0, 10) && b[10] == 0xFF && b[11] == 0xFF) {  // IPv4-mapped: the IPv4 address is what is reached
            if (b[12] == 127) return own_port(port);
            return ipv4_public(b + 12);
        }
        if (zero(0, 15) && b[15] == 1) return own_port(port);  // ::1
        // Addresses that carry an IPv4 address reach it: a private one must not pass as IPv6.
        if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xFF && b[3] == 0x9B) {
            if (zero(4, 12)) return ipv4_public(b + 12);  // NAT64 well-known prefix 64:ff9b::/96
            if (b[4] == 0x00 && b[5] == 0x01) {           // local-use NAT64 64:ff9b:1::/48, address in bits 48-63 and 72-87
                const unsigned char embedded[4] = {b[6], b[7], b[9], b[10]};
                return ipv4_public(embedded);
            }
            return false;
        }
        if (b[0] == 0x20 && b[1] == 0x02) return ipv4_public(b + 2);  // 6to4 2002::/16
        if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x00 && b[3] == 0x00) {
            // Teredo 2001::/32: the server's IPv4 address and the client's, stored inverted.
            const unsigned char client[4] = {static_cast<unsigned char>(~b[12]), static_cast<unsigned char>(~b[13]),
                                             static_cast<unsigned char>(~b[14]), static_cast<unsigned char>(~b[15])};
            return ipv4_public(b + 4) && ipv4_public(client);
        }
        if ((b[0] & 0xE0) != 0x20) return false;  // outside 2000::/3
        return globally_reachable(b, kSpecialV6);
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
    if (!easy || !multi) return std::unexpected("创建 HTTP 客户端失败: 网络组件没能启动");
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
    if (setup != CURLE_OK) {
        log_outcome(method, host, "创建 HTTP 客户端失败 · " + curl_log_text(setup, errbuf));
        return std::unexpected("创建 HTTP 客户端失败: 客户端设置没有成功（错误码 " + std::to_string(static_cast<int>(setup)) + "）");
    }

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
    // The user reads the label and a detail in Chinese; the client's own words go to the log.
    auto fail = [&](Label l, std::string_view why, std::string_view logged = {}) {
        reg.unregister();
        log_outcome(method, host, logged.empty() ? std::string(label_text(l)) : std::string(label_text(l)) + " · " + std::string(logged));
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
    if (setup != CURLE_OK)
        return fail(Label::Network, "请求没能准备好（错误码 " + std::to_string(static_cast<int>(setup)) + "）",
                    curl_log_text(setup, errbuf));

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
    if (!done) {
        if (ex->head_done) {
            reg.unregister();
            log_outcome(method, host, "读取响应失败 · curl multi " + multi_error);
            return std::unexpected(std::string("读取响应失败: 传输在中途停了（内部错误）"));
        }
        return fail(Label::Request, "请求没有完成（内部错误）", "curl multi " + multi_error);
    }
    if (result != CURLE_OK) {
        if (ex->head_done) {
            reg.unregister();
            log_outcome(method, host, "读取响应失败 · " + curl_log_text(result, errbuf));
            if (ex->body_too_large) return std::unexpected(std::string("读取响应失败: 响应正文超过 512 MiB 上限"));
            return std::unexpected("读取响应失败: " + curl_failure_detail(result, host));
        }
        if (ex->blocked) {
            reg.unregister();
            log_outcome(method, host, kRelayBlocked);
            return std::unexpected(std::string(kRelayBlocked) + ": 这个网址指向本机或内网地址，助手不能读");
        }
        return fail(classify(result), curl_failure_detail(result, host), curl_log_text(result, errbuf));
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (!ex->head_done) ex->headers = std::move(ex->current);  // a head without a blank line end

    // 12. The body as asked. A downloaded image that the caller reads by id is held as bytes
    // until the late cancel has been looked at; it never becomes Base64 text.
    Json reply;
    const bool base64 = args.response_type && *args.response_type == "base64";
    std::string image;
    if (base64 && args.keep_images && options.files && status >= 200 && status <= 299 && is_image_file(ex->body)) {
        image = std::move(ex->body);
        reply["bodyEncoding"] = "base64";
    } else if (base64) {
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

    // After the late cancel, so that a cancelled request leaves no file behind.
    if (!image.empty()) {
        if (auto k = keep_downloaded_image(image, *options.files)) {
            reply["body"] = k->placeholder;
            reply["keptImages"] = Json::array({Json{{"placeholder", k->placeholder}, {"id", k->id}, {"bytes", k->bytes}, {"png", k->png}}});
        } else {
            reply["body"] = base64_encode(image);
        }
        image.clear();
        image.shrink_to_fit();
    } else if (args.keep_images && options.files && status >= 200 && status <= 299 && reply["bodyEncoding"] == "text") {
        std::vector<KeptAnswerImage> kept;
        reply["body"] = keep_answer_images(std::move(reply["body"].get_ref<std::string&>()), *options.files, kept);
        if (!kept.empty()) {
            Json list = Json::array();
            for (auto& k : kept) list.push_back(Json{{"placeholder", k.placeholder}, {"id", k.id}, {"bytes", k.bytes}, {"png", k.png}});
            reply["keptImages"] = std::move(list);
        }
    }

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

namespace {

bool is_answer_image_key(std::string_view key) { return key == "data" || key == "b64_json" || key == "image_base64"; }
bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_base64_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}
// The closing quote of the JSON string that opens at `at`; npos when it never closes.
std::size_t json_string_end(std::string_view t, std::size_t at) {
    for (std::size_t i = at + 1; i < t.size(); ++i) {
        if (t[i] == '\\') ++i;
        else if (t[i] == '"') return i;
    }
    return std::string_view::npos;
}
// The inside of a JSON string as strict Base64 (some servers write "/" as "\/"); nothing for
// any other text, which the page then reads as it came.
std::optional<std::string> plain_base64(std::string_view inside) {
    // Most answers write their Base64 as it is: with no escape in it, the check is one pass
    // over the characters and the copy is one block.
    if (inside.find('\\') == std::string_view::npos) {
        std::size_t pad = 0;
        while (pad < inside.size() && inside[inside.size() - 1 - pad] == '=') ++pad;
        if (pad > 2) return std::nullopt;
        std::uint8_t bad = 0;
        for (unsigned char c : inside.substr(0, inside.size() - pad)) bad |= kBase64Sextets[c];
        const std::size_t n = inside.size();
        if ((bad & 0xC0) || n % 4 == 1 || (pad && n % 4 != 0)) return std::nullopt;
        return std::string(inside);
    }
    std::string out;
    out.reserve(inside.size());
    std::size_t pad = 0;
    for (std::size_t i = 0; i < inside.size(); ++i) {
        char c = inside[i];
        if (c == '\\') {
            if (i + 1 >= inside.size() || inside[i + 1] != '/') return std::nullopt;
            c = '/';
            ++i;
        }
        if (c == '=') {
            if (++pad > 2) return std::nullopt;
        } else if (pad || !is_base64_char(c)) {
            return std::nullopt;
        }
        out.push_back(c);
    }
    if (out.size() % 4 == 1 || (pad && out.size() % 4 != 0)) return std::nullopt;
    return out;
}

}  // namespace

bool is_image_file(std::string_view bytes) {
    return bytes.starts_with(kPngSignature) || bytes.starts_with("\xFF\xD8\xFF") || bytes.starts_with("GIF87a") ||
           bytes.starts_with("GIF89a") || (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP");
}

std::optional<KeptAnswerImage> keep_downloaded_image(std::string& bytes, const CaptureFiles& files) {
    if (!files.keep || !is_image_file(bytes)) return std::nullopt;
    // A copy: a store that keeps nothing leaves the caller its bytes to answer with as text.
    std::string id = files.keep("answer", bytes);
    if (id.empty()) return std::nullopt;
    KeptAnswerImage k{std::string(kKeptImagePrefix) + id, std::move(id), bytes.size(), bytes.starts_with(kPngSignature)};
    bytes.clear();
    return k;
}

std::string keep_answer_images(std::string text, const CaptureFiles& files, std::vector<KeptAnswerImage>& kept,
                               std::size_t min_chars) {
    if (!files.keep) return text;
    const std::string_view t(text);
    std::string out;
    std::size_t copied = 0;
    // The texts already kept, as views into `text`, which is not changed until the end.
    std::vector<std::pair<std::string_view, std::size_t>> seen;
    std::string_view key;
    std::size_t value_at = std::string_view::npos;
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (t[i] != '"') continue;
        const std::size_t end = json_string_end(t, i);
        if (end == std::string_view::npos) break;
        const std::string_view inside = t.substr(i + 1, end - i - 1);
        std::size_t j = end + 1;
        while (j < t.size() && is_json_space(t[j])) ++j;
        if (j < t.size() && t[j] == ':') {
            // A member's name: the string right after its colon is its value.
            key = inside;
            for (++j; j < t.size() && is_json_space(t[j]);) ++j;
            value_at = j;
            i = end;
            continue;
        }
        const std::size_t open = i;
        const bool candidate = open == value_at && is_answer_image_key(key) && inside.size() >= min_chars;
        value_at = std::string_view::npos;
        i = end;
        if (!candidate) continue;
        std::size_t index = kept.size();
        for (auto& [s, k] : seen)
            if (s == inside) index = k;
        if (index == kept.size()) {
            auto b64 = plain_base64(inside);
            auto bytes = b64 ? relay_base64_decode(*b64) : std::nullopt;
            if (!bytes || bytes->empty()) continue;
            const std::size_t size = bytes->size();
            const bool png = bytes->starts_with(kPngSignature);
            std::string id = files.keep("answer", std::move(*bytes));
            // Nothing can be kept: the rest stays in the text as well.
            if (id.empty()) break;
            kept.push_back({std::string(kKeptImagePrefix) + id, std::move(id), size, png});
            seen.emplace_back(inside, index);
        }
        if (out.empty()) out.reserve(t.size() / 64 + 256);
        out.append(t, copied, open + 1 - copied);
        out += kept[index].placeholder;
        copied = end;
    }
    if (copied == 0) return text;
    out.append(t, copied, std::string_view::npos);
    return out;
}

std::expected<HttpFetchArgs, std::string> http_fetch_args_from_bytes(std::string_view body, const CaptureFiles* captures) {
    constexpr std::string_view kIncomplete = "请求数据不完整";
    if (body.size() < 4) return std::unexpected(std::string(kIncomplete));
    std::uint32_t len = 0;
    for (int i = 0; i < 4; ++i) len |= static_cast<std::uint32_t>(static_cast<unsigned char>(body[i])) << (8 * i);
    if (len > body.size() - 4) return std::unexpected(std::string(kIncomplete));
    Json head = parse_json(body.substr(4, len));
    if (!head.is_object() || !head.contains("args") || !head["args"].is_object())
        return std::unexpected("请求数据缺少 args");
    auto args = parse_http_fetch_args(head["args"]);
    if (!args) return args;
    const Json parts = head.contains("binary") ? head["binary"] : Json::array();
    if (!parts.is_array()) return std::unexpected("请求数据的 binary 必须是列表");
    std::size_t at = 4 + std::size_t{len};
    // The whole body as bytes: a form the page assembled goes as it is.
    if (parts.size() == 1 && parts[0].is_object() && parts[0].contains("body") && parts[0]["body"] == true) {
        const Json* bytes = parts[0].contains("bytes") ? &parts[0]["bytes"] : nullptr;
        if (!bytes || !bytes->is_number_unsigned()) return std::unexpected("请求数据的 binary 项无效");
        if (args->body) return std::unexpected("请求数据已有整段正文，args 里不能再有 body");
        if (bytes->get<std::uint64_t>() != body.size() - at) return std::unexpected("请求数据长度不对");
        args->body = std::string(body.substr(at));
        args->body_encoding.reset();
        return args;
    }
    if (!parts.empty() && (!args->body || (args->body_encoding && *args->body_encoding == "base64")))
        return std::unexpected("请求数据的图片只能写进文字正文");
    for (const Json& part : parts) {
        const Json* bytes = part.is_object() && part.contains("bytes") ? &part["bytes"] : nullptr;
        const Json* capture = part.is_object() && part.contains("capture") ? &part["capture"] : nullptr;
        const Json* mark = part.is_object() && part.contains("placeholder") ? &part["placeholder"] : nullptr;
        // Either bytes that follow, or a capture the link keeps, named by its id.
        const bool sized = bytes && bytes->is_number_unsigned() && !capture;
        const bool named = capture && capture->is_string() && !capture->get_ref<const std::string&>().empty() && !bytes;
        if ((!sized && !named) || !mark || !mark->is_string() || mark->get_ref<const std::string&>().empty())
            return std::unexpected("请求数据的 binary 项无效");
        const auto n = sized ? bytes->get<std::uint64_t>() : 0;
        if (n > body.size() - at) return std::unexpected(std::string(kIncomplete));
        CaptureFile kept;
        if (named) {
            kept = captures && captures->read ? captures->read(capture->get_ref<const std::string&>()) : nullptr;
            if (!kept) return std::unexpected(std::string(kCaptureGone));
        }
        const std::string& p = mark->get_ref<const std::string&>();
        // Exactly once: a mark that is missing, or one the user's words happen to hold too,
        // would put the image nowhere or in the middle of the prompt.
        const auto found = args->body->find(p);
        if (found == std::string::npos || args->body->find(p, found + 1) != std::string::npos)
            return std::unexpected("请求正文里的图片占位必须恰好出现一次：" + p);
        args->body->replace(found, p.size(), base64_encode_text(kept ? std::string_view(*kept) : body.substr(at, static_cast<std::size_t>(n))));
        at += static_cast<std::size_t>(n);
    }
    if (at != body.size()) return std::unexpected("请求数据长度不对");
    return args;
}

void register_relay_commands(CommandTable& table) {
    table.add("http_fetch", Runs::Task, [](App& app, Request& r) {
        std::expected<HttpFetchArgs, std::string> args;
        if (r.raw_body) {
            auto captures = app.service<CaptureFiles>();
            args = http_fetch_args_from_bytes(r.raw, captures.get());
            r.raw = std::string();
            // Said as it is, so the page knows to send the bytes it holds instead.
            if (!args && args.error() == kCaptureGone) return r.reply.reject_text(kCaptureGone);
        } else {
            Args a(r);
            Json raw = a.record("args");
            if (a.rejected(r)) return;
            args = parse_http_fetch_args(raw);
        }
        if (!args) return r.reply.reject_text(argument_error_text(r.command, "args", args.error()));
        auto state = require_state<HttpState>(app, r, "HttpState");
        if (!state) return;
        RelayOptions options;
        auto files = app.service<CaptureFiles>();
        options.files = files.get();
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
