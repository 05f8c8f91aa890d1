// Images taken from the browser view's page: fetched by the back end with the view's own
// cookies, checked (format, size, dimensions, a full decode) and handed over as Base64.
#include <curl/curl.h>
#include <jpeglib.h>
#include <png.h>
#include <sodium.h>
#include <webp/decode.h>

#include <chrono>
#include <csetjmp>
#include <cstring>

#include "browser/browser_import.h"
#include "browser/browser_internal.h"
#include "core/app.h"
#include "core/clock.h"
#include "platform/browser_layer.h"
#include "platform/host_addresses.h"

namespace k4 {

using namespace browser;

namespace browser {

bool is_public_address(const platform::IpAddress& ip) {
    const auto& b = ip.bytes;
    auto v4_public = [](const std::uint8_t* a) {
        if (a[0] == 0 || a[0] == 10 || a[0] == 127) return false;              // this network, private, loopback
        if (a[0] == 100 && (a[1] & 0xC0) == 64) return false;                  // 100.64/10 shared
        if (a[0] == 169 && a[1] == 254) return false;                          // link-local
        if (a[0] == 172 && (a[1] & 0xF0) == 16) return false;                  // 172.16/12
        if (a[0] == 192 && a[1] == 168) return false;                          // 192.168/16
        if (a[0] == 192 && a[1] == 0 && (a[2] == 0 || a[2] == 2)) return false;  // protocol assignments, docs
        if (a[0] == 198 && (a[1] & 0xFE) == 18) return false;                  // benchmarking
        if (a[0] == 198 && a[1] == 51 && a[2] == 100) return false;            // docs
        if (a[0] == 203 && a[1] == 0 && a[2] == 113) return false;             // docs
        if (a[0] >= 224) return false;                                         // multicast, reserved, broadcast
        return true;
    };
    if (!ip.v6) return v4_public(b.data());
    bool all_zero_head = true;
    for (int i = 0; i < 10; ++i) all_zero_head = all_zero_head && b[i] == 0;
    // IPv4-mapped and IPv4-compatible forms are judged as the IPv4 address they carry.
    if (all_zero_head && b[10] == 0xFF && b[11] == 0xFF) return v4_public(b.data() + 12);
    if (all_zero_head && b[10] == 0 && b[11] == 0) return false;  // ::, ::1 and the compatible forms
    if (b[0] == 0 && b[1] == 0x64 && b[2] == 0xFF && b[3] == 0x9B) return false;  // NAT64 reaches IPv4 inside
    if (b[0] == 0xFF) return false;                                   // multicast
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return false;           // fe80::/10 link-local
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0) return false;           // fec0::/10 site-local
    if ((b[0] & 0xFE) == 0xFC) return false;                           // fc00::/7 unique local
    if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0D && b[3] == 0xB8) return false;  // docs
    if (b[0] == 0x20 && b[1] == 0x02) return false;                     // 6to4 carries IPv4 inside
    if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0 && b[3] == 0) return false;        // Teredo
    return true;
}

ImageFacts sniff_image(std::string_view bytes) {
    auto starts = [&](std::string_view sig, std::size_t at = 0) {
        return bytes.size() >= at + sig.size() && bytes.substr(at, sig.size()) == sig;
    };
    ImageFacts f;
    if (starts(std::string_view("\x89PNG\r\n\x1a\n", 8))) f.kind = ImageKind::Png;
    else if (starts("\xFF\xD8\xFF")) f.kind = ImageKind::Jpeg;
    else if (starts("RIFF") && starts("WEBP", 8)) f.kind = ImageKind::Webp;
    else if (starts("GIF87a") || starts("GIF89a") || starts(std::string_view("II*\0", 4)) || starts(std::string_view("MM\0*", 4)) ||
             starts("BM") || starts(std::string_view("\0\0\1\0", 4)) || starts("DDS ") || starts("#?RADIANCE") ||
             starts("#?RGBE") || starts("\x76\x2F\x31\x01") || starts("qoif") || starts("farbfeld") ||
             (starts("ftyp", 4) && (starts("avif", 8) || starts("avis", 8))) ||
             (bytes.size() >= 3 && bytes[0] == 'P' && bytes[1] >= '1' && bytes[1] <= '7' &&
              (bytes[2] == '\n' || bytes[2] == ' ' || bytes[2] == '\r' || bytes[2] == '\t')))
        f.kind = ImageKind::Other;
    return f;
}

namespace {

std::uint32_t be32(const unsigned char* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

bool jpeg_size(std::string_view s, std::uint32_t& w, std::uint32_t& h) {
    auto* p = reinterpret_cast<const unsigned char*>(s.data());
    std::size_t i = 2, n = s.size();
    while (i + 4 <= n) {
        if (p[i] != 0xFF) return false;
        while (i < n && p[i] == 0xFF) ++i;
        if (i >= n) return false;
        unsigned char m = p[i++];
        if (m == 0xD8 || (m >= 0xD0 && m <= 0xD7) || m == 0x01) continue;
        if (i + 2 > n) return false;
        std::size_t len = (std::size_t(p[i]) << 8) | p[i + 1];
        if (len < 2) return false;
        bool sof = m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
        if (sof) {
            if (i + 7 > n) return false;
            h = (std::uint32_t(p[i + 3]) << 8) | p[i + 4];
            w = (std::uint32_t(p[i + 5]) << 8) | p[i + 6];
            return true;
        }
        i += len;
    }
    return false;
}

}  // namespace

bool read_image_size(ImageFacts& f, std::string_view bytes) {
    auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    switch (f.kind) {
        case ImageKind::Png:
            if (bytes.size() < 24 || std::memcmp(p + 12, "IHDR", 4) != 0) return false;
            f.width = be32(p + 16);
            f.height = be32(p + 20);
            return true;
        case ImageKind::Jpeg: return jpeg_size(bytes, f.width, f.height);
        case ImageKind::Webp: {
            int w = 0, h = 0;
            if (!WebPGetInfo(p, bytes.size(), &w, &h)) return false;
            f.width = static_cast<std::uint32_t>(w);
            f.height = static_cast<std::uint32_t>(h);
            return true;
        }
        default: return false;
    }
}

namespace {

struct JpegError {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
};

bool decode_jpeg(std::string_view bytes) {
    jpeg_decompress_struct cinfo{};
    JpegError err{};
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = [](j_common_ptr c) { std::longjmp(reinterpret_cast<JpegError*>(c->err)->jump, 1); };
    err.mgr.output_message = [](j_common_ptr) {};
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    cinfo.mem->max_memory_to_use = kImageDecodeMemory;
    jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
    if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK || cinfo.image_width > kImageMaxSide || cinfo.image_height > kImageMaxSide) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_start_decompress(&cinfo);
    // From the decoder's own pool, which its destroy frees: a damaged scan jumps back past
    // this frame's objects, and a buffer of ours would never be freed (every bad file leaked
    // its row).
    JSAMPARRAY row = (*cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE,
                                                cinfo.output_width * static_cast<JDIMENSION>(cinfo.output_components), 1);
    while (cinfo.output_scanline < cinfo.output_height) jpeg_read_scanlines(&cinfo, row, 1);
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return true;
}

bool decode_png(std::string_view bytes) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return false;
    if (image.width > kImageMaxSide || image.height > kImageMaxSide) {
        png_image_free(&image);
        return false;
    }
    // One byte a pixel is enough to prove every row decodes, and keeps the check's memory at
    // the pixel count (40 MB at most).
    image.format = PNG_FORMAT_GRAY;
    std::size_t need = PNG_IMAGE_SIZE(image);
    if (need > kImageDecodeMemory) {
        png_image_free(&image);
        return false;
    }
    std::vector<png_byte> buffer(need);
    bool ok = png_image_finish_read(&image, nullptr, buffer.data(), 0, nullptr) != 0;
    png_image_free(&image);
    return ok;
}

bool decode_webp(std::string_view bytes, std::uint32_t w, std::uint32_t h) {
    if (std::uint64_t(w) * h * 4 > kImageDecodeMemory) return false;
    int dw = 0, dh = 0;
    std::uint8_t* pixels = WebPDecodeRGBA(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), &dw, &dh);
    if (!pixels) return false;
    WebPFree(pixels);
    return true;
}

}  // namespace

Result<ImageFacts> check_image_bytes(std::string_view bytes) {
    ImageFacts f = sniff_image(bytes);
    if (f.kind == ImageKind::Other) return fail("仅支持 PNG、JPEG、WebP 图片");
    if (f.kind == ImageKind::None) return fail("下载内容不是有效图片");
    if (!read_image_size(f, bytes)) return fail("图片头部无效");
    if (f.width == 0 || f.height == 0 || f.width > kImageMaxSide || f.height > kImageMaxSide ||
        std::uint64_t(f.width) * f.height > kImageMaxPixels)
        return fail("图片不能超过 4000 万像素，且单边不能超过 16384 像素");
    bool decoded = f.kind == ImageKind::Png    ? decode_png(bytes)
                   : f.kind == ImageKind::Jpeg ? decode_jpeg(bytes)
                                               : decode_webp(bytes, f.width, f.height);
    if (!decoded) return fail("图片无法解码或超出内存上限");
    return f;
}

std::string_view mime_of(ImageKind k) {
    switch (k) {
        case ImageKind::Png: return "image/png";
        case ImageKind::Jpeg: return "image/jpeg";
        case ImageKind::Webp: return "image/webp";
        default: return "";
    }
}

std::string base64_standard(std::string_view bytes) {
    if (sodium_init() < 0) return {};
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::strlen(out.c_str()));
    return out;
}

// ---- the request loop

namespace {

struct UrlParts {
    std::string scheme, host, port;  // host without brackets
};

std::optional<UrlParts> split_checked_url(const std::string& url) {
    auto sep = url.find("://");
    if (sep == std::string::npos) return std::nullopt;
    UrlParts p;
    p.scheme = url.substr(0, sep);
    std::string rest = url.substr(sep + 3);
    std::string authority = rest.substr(0, rest.find_first_of("/?#"));
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string::npos) return std::nullopt;
        p.host = authority.substr(1, close - 1);
        if (close + 1 < authority.size() && authority[close + 1] == ':') p.port = authority.substr(close + 2);
    } else {
        auto c = authority.rfind(':');
        p.host = authority.substr(0, c);
        if (c != std::string::npos) p.port = authority.substr(c + 1);
    }
    if (p.port.empty()) p.port = p.scheme == "https" ? "443" : "80";
    return p;
}

bool is_localhost_name(std::string host) {
    while (!host.empty() && host.back() == '.') host.pop_back();
    return host == "localhost" || host.ends_with(".localhost") || host == "localhost.localdomain";
}

// Where this hop may connect: one public address (or the test's own double), pinned.
Result<std::string> pinned_resolve_entry(App& app, const std::string& url) {
    auto parts = split_checked_url(url);
    if (!parts) return fail("图片跳转地址无效");
    auto settings = app.service<BrowserSettings>();
    if (settings && !settings->allowed_test_peer.empty() && parts->host + ":" + parts->port == settings->allowed_test_peer)
        return parts->host + ":" + parts->port + ":" + parts->host;
    constexpr std::string_view local = "图片地址指向本机或局域网，不能导入";
    if (is_localhost_name(parts->host)) return fail(std::string(local));
    std::vector<platform::IpAddress> addresses;
    if (auto literal = platform::parse_ip_literal(parts->host)) {
        addresses.push_back(*literal);
    } else {
        auto resolved = platform::resolve_host(parts->host);
        if (!resolved) return fail("图片下载失败，请检查网络或网页登录状态");
        addresses = std::move(*resolved);
    }
    for (const auto& a : addresses)
        if (!is_public_address(a)) return fail(std::string(local));
    const auto& first = addresses.front();
    std::string literal = first.v6 ? "[" + first.text + "]" : first.text;
    return parts->host + ":" + parts->port + ":" + literal;
}

struct Transfer {
    std::string body;
    std::string location;
    bool have_location = false;
    bool too_big = false;
    bool started = false;
    CURL* curl = nullptr;
};

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* p) {
    auto* t = static_cast<Transfer*>(p);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
        t->location.clear();
        t->have_location = false;
        return size * n;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return size * n;
    std::string name(line.substr(0, colon));
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "location") {
        std::string_view v = line.substr(colon + 1);
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
        while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
        t->location = std::string(v);
        t->have_location = true;
    }
    return size * n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* p) {
    auto* t = static_cast<Transfer*>(p);
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) return size * n;  // a redirect's or an error's body is not kept
    if (!t->started) {
        t->started = true;
        curl_off_t declared = -1;
        curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
        if (declared > static_cast<curl_off_t>(kImageMaxBytes)) {
            t->too_big = true;
            return 0;
        }
    }
    if (t->body.size() + size * n > kImageMaxBytes) {
        t->too_big = true;
        return 0;
    }
    t->body.append(data, size * n);
    return size * n;
}

struct CurlFree {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// "location" resolved against the hop's address, as a browser resolves a relative reference.
std::optional<std::string> resolve_reference(const std::string& base, const std::string& ref) {
    CURLU* u = curl_url();
    if (!u) return std::nullopt;
    std::optional<std::string> out;
    if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
        curl_url_set(u, CURLUPART_URL, ref.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
        char* text = nullptr;
        if (curl_url_get(u, CURLUPART_URL, &text, 0) == CURLUE_OK && text) {
            out = text;
            curl_free(text);
        }
    }
    curl_url_cleanup(u);
    return out;
}

Result<std::string> cookie_header(App& app, const std::string& url) {
    auto layer = layer_of(app);
    auto answer = std::make_shared<OneAnswer<std::optional<std::vector<platform::Cookie>>>>();
    auto result = answer->promise.get_future();
    if (!layer || !layer->cookies(std::string(kBrowserViewLabel), url,
                                  [answer](std::optional<std::vector<platform::Cookie>> c) { answer->set(std::move(c)); }))
        return fail("读取网页本机会话失败");
    if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return fail("读取网页本机会话失败");
    auto cookies = result.get();
    if (!cookies) return fail("读取网页本机会话失败");
    std::string header;
    for (const auto& c : *cookies) {
        if (!header.empty()) header += "; ";
        header += c.name + "=" + c.value;
    }
    return header;
}

}  // namespace

Result<FetchedImage> fetch_image(App& app, const std::string& first_url) {
    std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
    if (!curl) return fail("图片下载器不可用");
    std::string url = first_url;
    for (int hop = 0;; ++hop) {
        auto cookies = cookie_header(app, url);
        if (!cookies) return std::unexpected(cookies.error());
        auto pin = pinned_resolve_entry(app, url);
        if (!pin) return std::unexpected(pin.error());
        std::unique_ptr<curl_slist, SlistFree> resolve(curl_slist_append(nullptr, pin->c_str()));
        std::unique_ptr<curl_slist, SlistFree> headers(curl_slist_append(nullptr, "Accept:"));
        if (!cookies->empty()) headers.reset(curl_slist_append(headers.release(), ("cookie: " + *cookies).c_str()));
        Transfer t;
        t.curl = curl.get();
        curl_easy_reset(curl.get());
        curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 30L);
        curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
        // A proxy would resolve the name itself and undo the pin.
        curl_easy_setopt(curl.get(), CURLOPT_PROXY, "");
        curl_easy_setopt(curl.get(), CURLOPT_RESOLVE, resolve.get());
        curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, &on_header);
        curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &t);
        curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &on_body);
        curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &t);
        CURLcode rc = curl_easy_perform(curl.get());
        if (t.too_big) return fail("图片超过 16 MB 导入上限");
        long status = 0;
        curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
        if (rc != CURLE_OK && status == 0) return fail("图片下载失败，请检查网络或网页登录状态");
        if (status >= 300 && status <= 399) {
            if (hop == kImageMaxRedirects) return fail("图片地址跳转次数过多");
            bool visible = t.have_location && !t.location.empty();
            for (char c : t.location)
                if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) visible = false;
            auto next = visible ? resolve_reference(url, t.location) : std::nullopt;
            if (!next) return fail("图片跳转地址无效");
            auto checked = validate_browser_url(*next);
            if (!checked) return std::unexpected(checked.error());
            url = *checked;
            continue;
        }
        if (status >= 200 && status <= 299) {
            if (rc != CURLE_OK) return fail("图片下载中断");
            return FetchedImage{std::move(t.body), url};
        }
        return fail("图片下载失败（HTTP " + std::to_string(status) + "）");
    }
}

}  // namespace browser

Result<Json> download_page_image(App& app, std::string_view asked) {
    if (auto e = browser_task_lock_error(app)) return fail(*e);
    if (auto ok = require_browser_view(app); !ok) return std::unexpected(ok.error());
    auto url = validate_browser_url(asked);
    if (!url) return std::unexpected(url.error());
    auto page = layer_of(app)->remote_url(std::string(kBrowserViewLabel));
    if (!page) return fail("读取来源网页失败");
    std::uint64_t generation = host_of(app)->data.lock()->generation;
    auto fetched = fetch_image(app, *url);
    if (!fetched) return std::unexpected(fetched.error());
    auto facts = check_image_bytes(fetched->bytes);
    if (!facts) return std::unexpected(facts.error());
    bool same = false;
    {
        auto d = host_of(app)->data.lock();
        same = !d->taskLocked && d->generation == generation;
    }
    if (!same || !layer_of(app)->remote_exists(std::string(kBrowserViewLabel)))
        return fail("网页已切换、锁定或关闭，请从当前网页重新选择图片");
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    Json record = Json::object();
    record["height"] = facts->height;
    record["id"] = "browser-" + std::to_string(ns > 0 ? ns : 0);
    record["imageBase64"] = base64_standard(fetched->bytes);
    record["mime"] = std::string(mime_of(facts->kind));
    record["source"] = Json{{"importedAt", rfc3339_local(now_unix_ms())},
                            {"imageUrl", fetched->final_url},
                            {"kind", "browser"},
                            {"originalImageUrl", *url},
                            {"pageUrl", *page}};
    record["width"] = facts->width;
    return record;
}

void import_sentinel_navigation(App& app, const std::string& url) {
    auto hash = url.find('#');
    if (hash == std::string::npos || hash + 1 >= url.size()) return;
    // The fragment as the value of "image" on a placeholder address, decoded by form rules.
    std::string image;
    {
        std::string placeholder = "https://placeholder.invalid/?image=" + url.substr(hash + 1);
        CURLU* u = curl_url();
        if (!u) return;
        if (curl_url_set(u, CURLUPART_URL, placeholder.c_str(), 0) == CURLUE_OK) {
            char* query = nullptr;
            if (curl_url_get(u, CURLUPART_QUERY, &query, 0) == CURLUE_OK && query) {
                std::string q = query;
                curl_free(query);
                auto amp = q.find('&');
                std::string value = q.substr(6, amp == std::string::npos ? std::string::npos : amp - 6);
                for (auto& c : value)
                    if (c == '+') c = ' ';
                int n = 0;
                if (char* d = curl_easy_unescape(nullptr, value.c_str(), static_cast<int>(value.size()), &n)) {
                    image.assign(d, static_cast<std::size_t>(n));
                    curl_free(d);
                }
            }
        }
        curl_url_cleanup(u);
    }
    if (image.empty()) return;
    auto host = host_of(app);
    if (host->data.lock()->taskLocked) return;
    auto checked = validate_browser_url(image);
    if (!checked) return;
    if (!require_main_window(app)) return;
    {
        auto d = host->data.lock();
        d->pendingImportUrl = *checked;
        d->pendingImportGeneration = d->generation;
    }
    if (auto layer = layer_of(app)) layer->popup_menu("main", {{std::string(kImportMenuId), "导入图片到幕布"}});
}

void on_browser_import_image(App& app) {
    std::optional<std::string> url;
    {
        auto d = host_of(app)->data.lock();
        if (d->pendingImportUrl && !d->taskLocked && d->generation == d->pendingImportGeneration) url = d->pendingImportUrl;
        d->pendingImportUrl.reset();
    }
    if (!url) return;
    app.exec().tasks.post([&app, url = *url] {
        auto record = download_page_image(app, url);
        if (record) {
            emit_browser_event(app, "browser:image", *record);
            return;
        }
        host_of(app)->data.lock()->error = record.error();
        publish_browser_state(app);
    });
}

}  // namespace k4
