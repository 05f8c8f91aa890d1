#include "services/update_http.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "core/log.h"
#include "core/text.h"
#include "relay/curl_text.h"

namespace k4 {

namespace {

struct EasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
    void operator()(curl_slist* s) const { curl_slist_free_all(s); }
};
struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

void ensure_curl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
    const UpdateGet* options = nullptr;
    CURL* easy = nullptr;
    UpdateAnswer answer;
    std::uint64_t received = 0;
    std::string refusal;  // why the transfer was ended from here
};

std::optional<std::uint64_t> parse_length(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n')) v.remove_suffix(1);
    if (v.empty() || v.size() > 19) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
}

std::string limit_text(std::size_t max) {
    if (max >= (std::size_t{1} << 20) && max % (std::size_t{1} << 20) == 0) return std::to_string(max >> 20) + " MiB 上限";
    return std::to_string(max) + " 字节上限";
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * n);
    // A new status line starts the headers of another answer (a redirect's target).
    if (line.starts_with("HTTP/")) t->answer.length.reset();
    constexpr std::string_view kLength = "content-length:";
    if (line.size() > kLength.size()) {
        std::string head(line.substr(0, kLength.size()));
        for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (head == kLength) t->answer.length = parse_length(line.substr(kLength.size()));
    }
    return size * n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t len = size * n;
    if (t->options->on_chunk) {
        // An error page is not a package: its bytes are neither counted nor kept.
        long status = 0;
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
        if (status < 200 || status > 299) return len;
    }
    if (t->answer.length && *t->answer.length > t->options->max_body) {
        t->refusal = "大小 " + std::to_string(*t->answer.length) + " 字节超过 " + limit_text(t->options->max_body);
        return 0;
    }
    t->received += len;
    if (t->received > t->options->max_body) {
        t->refusal = "回答超过 " + limit_text(t->options->max_body);
        return 0;
    }
    if (t->answer.length && t->received > *t->answer.length) {
        t->refusal = "回答比它声明的长度 " + std::to_string(*t->answer.length) + " 字节更长";
        return 0;
    }
    if (t->options->on_chunk) {
        if (!t->options->on_chunk(std::string_view(data, len), t->answer.length)) {
            t->refusal = "已取消";
            return 0;
        }
    } else {
        t->answer.body.append(data, len);
    }
    return len;
}

}  // namespace

bool is_update_address(std::string_view url) {
    ensure_curl();
    std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
    if (!u) return false;
    const std::string text(url);
    if (text.empty() || text.find_first_of(" \t\r\n") != std::string::npos) return false;
    if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return false;
    char* part = nullptr;
    std::string scheme, host;
    if (curl_url_get(u.get(), CURLUPART_SCHEME, &part, 0) == CURLUE_OK && part) scheme = part;
    curl_free(part);
    part = nullptr;
    if (curl_url_get(u.get(), CURLUPART_HOST, &part, 0) == CURLUE_OK && part) host = part;
    curl_free(part);
    return (scheme == "http" || scheme == "https") && !host.empty();
}

std::expected<UpdateAnswer, std::string> update_http_get(const std::string& url, const UpdateGet& options) {
    ensure_curl();
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) return std::unexpected(std::string("创建 HTTP 客户端失败"));
    CURL* c = easy.get();
    char errbuf[CURL_ERROR_SIZE] = {};
    Transfer t;
    t.options = &options;
    t.easy = c;
    std::unique_ptr<curl_slist, ListDeleter> headers;
    if (!options.accept.empty()) headers.reset(curl_slist_append(nullptr, ("Accept: " + options.accept).c_str()));
    CURLcode setup = CURLE_OK;
    auto set = [&](CURLoption opt, auto value) {
        if (setup == CURLE_OK) setup = curl_easy_setopt(c, opt, value);
    };
    set(CURLOPT_URL, url.c_str());
    set(CURLOPT_ERRORBUFFER, errbuf);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, 5L);
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(options.limit.count()));
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.limit.count()));
    set(CURLOPT_USERAGENT, "lumivander-k4-updater");
    set(CURLOPT_HEADERFUNCTION, on_header);
    set(CURLOPT_HEADERDATA, &t);
    set(CURLOPT_WRITEFUNCTION, on_body);
    set(CURLOPT_WRITEDATA, &t);
    if (headers) set(CURLOPT_HTTPHEADER, headers.get());
    if (setup != CURLE_OK) {
        log_line("update_http " + curl_log_text(setup, errbuf));
        return std::unexpected("创建 HTTP 客户端失败: 客户端设置没有成功（错误码 " + std::to_string(static_cast<int>(setup)) + "）");
    }
    CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) {
        if (!t.refusal.empty()) return std::unexpected(t.refusal);
        // The user reads what it means; libcurl's English goes to the log.
        log_line("update_http " + curl_log_text(rc, errbuf));
        return std::unexpected(curl_failure_detail(rc, ""));
    }
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.answer.status);
    return std::move(t.answer);
}

}  // namespace k4
