// The browser view: a fenced web view of the outside web over the main window.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include "browser/browser_internal.h"
#include "core/app.h"
#include "platform/browser_layer.h"
#include "platform/os.h"
#include "platform/window_shell.h"

namespace k4 {

namespace {

constexpr std::size_t kMaxUrlBytes = 16384;
constexpr std::string_view kInvalidUrl = "请输入有效的网页或图片地址";
constexpr std::string_view kPlainWebOnly = "仅支持不含账号口令的 HTTP 或 HTTPS 地址";
constexpr std::string_view kBuiltInStartPage = "https://www.pinterest.com/";

// Sign-in flows and the services whose pages need their own pop-ups.
constexpr std::array<std::string_view, 7> kPopupHosts = {
    "accounts.google.com", "accounts.youtube.com", "appleid.apple.com", "discord.com",
    "www.discord.com",     "midjourney.com",       "www.midjourney.com",
};

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_c0_or_space(unsigned char c) { return c <= 0x20; }

// The bytes a serialised URL does not carry as they are.
void append_encoded(std::string& out, std::string_view part) {
    static constexpr char hex[] = "0123456789ABCDEF";
    for (unsigned char c : part) {
        if (c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '`') {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
}

// The WHATWG IPv6 parser: eight 16-bit pieces, "::" once, an IPv4 tail in the last two.
// Anything else (a zone index "%eth0" among it) is no host at all.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
    std::array<std::uint16_t, 8> a{};
    std::size_t piece = 0, p = 0;
    std::optional<std::size_t> compress;
    auto at = [&](std::size_t i) { return i < in.size() ? in[i] : '\0'; };
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    if (at(p) == ':') {
        if (at(p + 1) != ':') return std::nullopt;
        p += 2;
        compress = ++piece;
    }
    while (p < in.size()) {
        if (piece == 8) return std::nullopt;
        if (at(p) == ':') {
            if (compress) return std::nullopt;
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0, length = 0;
        while (length < 4 && hex(at(p)) >= 0) value = value * 16 + unsigned(hex(at(p++))), ++length;
        if (at(p) == '.') {
            if (length == 0 || piece > 6) return std::nullopt;
            p -= length;
            int seen = 0;
            while (p < in.size()) {
                if (seen > 0) {
                    if (at(p) != '.' || seen >= 4) return std::nullopt;
                    ++p;
                }
                if (at(p) < '0' || at(p) > '9') return std::nullopt;
                int part = -1;
                while (at(p) >= '0' && at(p) <= '9') {
                    int d = at(p) - '0';
                    if (part == 0) return std::nullopt;  // no leading zeros
                    part = part < 0 ? d : part * 10 + d;
                    if (part > 255) return std::nullopt;
                    ++p;
                }
                a[piece] = static_cast<std::uint16_t>(a[piece] * 0x100 + part);
                if (++seen == 2 || seen == 4) ++piece;
            }
            if (seen != 4) return std::nullopt;
            break;
        }
        if (at(p) == ':') {
            if (++p == in.size()) return std::nullopt;
        } else if (p < in.size()) {
            return std::nullopt;
        }
        a[piece++] = static_cast<std::uint16_t>(value);
    }
    if (compress) {
        std::size_t swaps = piece - *compress;
        for (std::size_t i = 7; i != 0 && swaps > 0; --i, --swaps) std::swap(a[i], a[*compress + swaps - 1]);
    } else if (piece != 8) {
        return std::nullopt;
    }
    return a;
}

// Lower-case hex without leading zeros, the first longest run of two or more zero pieces as
// "::" — the form the web view itself reports, so the two never disagree about one address.
std::string serialise_ipv6(const std::array<std::uint16_t, 8>& a) {
    int best = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        int j = i;
        while (j < 8 && a[j] == 0) ++j;
        if (j - i > best_len) best = i, best_len = j - i;
        i = j == i ? i + 1 : j;
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 8; ++i) {
        if (i == best) {
            out += i == 0 ? "::" : ":";
            i += best_len - 1;
            continue;
        }
        std::string h;
        for (unsigned v = a[i]; v || h.empty(); v >>= 4) h.insert(h.begin(), digits[v & 15]);
        out += h;
        if (i < 7) out += ':';
    }
    return out;
}

struct ParsedUrl {
    std::string scheme;
    bool credentials = false;
    std::string host;
    std::string port;  // empty: the scheme's default
    std::string rest;  // path, query and fragment, serialised
};

// Absolute URLs as the WHATWG parser reads them, as far as the browser's rule needs: the
// scheme, the credentials, and for http(s) the host, port and a serialised form.
std::optional<ParsedUrl> parse_absolute(std::string_view text) {
    while (!text.empty() && is_c0_or_space(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && is_c0_or_space(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    std::string s;
    for (char c : text)
        if (c != '\t' && c != '\n' && c != '\r') s.push_back(c);
    auto colon = s.find(':');
    if (colon == std::string::npos || colon == 0) return std::nullopt;
    ParsedUrl u;
    for (std::size_t i = 0; i < colon; ++i) {
        char c = s[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                  (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
        if (!ok) return std::nullopt;
        u.scheme.push_back(lower_ascii(c));
    }
    std::string_view rest = std::string_view(s).substr(colon + 1);
    // "ftp:…", "file:…", "javascript:…", "data:…": absolute, but no web page of ours; the rule
    // needs only their scheme.
    if (u.scheme != "http" && u.scheme != "https") return u;
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    auto end = rest.find_first_of("/\\?#");
    std::string_view authority = rest.substr(0, end);
    std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        u.credentials = at > 0 && authority.substr(0, at) != ":";
        authority.remove_prefix(at + 1);
    }
    std::string_view host = authority, port;
    if (!host.empty() && host.front() == '[') {
        auto close = host.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        if (close + 1 < host.size()) {
            if (host[close + 1] != ':') return std::nullopt;
            port = host.substr(close + 2);
        }
        host = host.substr(0, close + 1);
    } else if (auto c = host.rfind(':'); c != std::string_view::npos) {
        port = host.substr(c + 1);
        host = host.substr(0, c);
    }
    if (host.empty()) return std::nullopt;
    if (host.front() == '[') {
        auto pieces = parse_ipv6(host.substr(1, host.size() - 2));
        if (!pieces) return std::nullopt;
        u.host = "[" + serialise_ipv6(*pieces) + "]";
    } else {
        for (char c : host) {
            auto b = static_cast<unsigned char>(c);
            if (b <= 0x20 || b == 0x7F || std::string_view("#%/:<>?@[\\]^|").find(c) != std::string_view::npos) return std::nullopt;
            u.host.push_back(lower_ascii(c));
        }
    }
    if (!port.empty()) {
        if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        unsigned long n = std::stoul(std::string(port));
        if (n > 65535) return std::nullopt;
        bool default_port = (u.scheme == "http" && n == 80) || (u.scheme == "https" && n == 443);
        if (!default_port) u.port = std::to_string(n);
    }
    std::string path_part(tail);
    auto qf = path_part.find_first_of("?#");
    for (std::size_t i = 0; i < std::min(qf, path_part.size()); ++i)
        if (path_part[i] == '\\') path_part[i] = '/';
    if (path_part.empty() || path_part.front() != '/') path_part.insert(0, "/");
    append_encoded(u.rest, path_part);
    return u;
}

std::string host_of_url(std::string_view url) {
    auto u = parse_absolute(url);
    return u ? u->host : std::string();
}

}  // namespace

Result<std::string> validate_browser_url(std::string_view text) {
    auto u = parse_absolute(text);
    if (!u) return fail(std::string(kInvalidUrl));
    if ((u->scheme != "http" && u->scheme != "https") || u->credentials || text.size() > kMaxUrlBytes)
        return fail(std::string(kPlainWebOnly));
    std::string out = u->scheme + "://" + u->host;
    if (!u->port.empty()) out += ":" + u->port;
    out += u->rest;
    return out;
}

bool is_allowed_browser_host(std::string_view url) {
    std::string host = host_of_url(url);
    return std::find(kPopupHosts.begin(), kPopupHosts.end(), host) != kPopupHosts.end();
}

std::string browser_start_page(App& app) {
    if (auto s = app.service<BrowserSettings>(); s && !s->start_page.empty()) return s->start_page;
    return std::string(kBuiltInStartPage);
}

std::string context_menu_script() {
    // Trusted right-clicks on an image with a web address only: the page's own menu stays for
    // everything else (links, text, data: and blob: images), and any error leaves it too.
    return std::string(R"JS((() => {
  const target = "https://)JS") + std::string(kImportSentinelHost) + R"JS(/#";
  window.addEventListener("contextmenu", (event) => {
    try {
      if (!event.isTrusted) return;
      const start = event.target;
      const image = start && start.closest ? start.closest("img") : null;
      if (!image) return;
      const source = image.currentSrc || image.getAttribute("src") || "";
      const address = new URL(source, document.baseURI || location.href);
      if (address.protocol !== "http:" && address.protocol !== "https:") return;
      event.preventDefault();
      event.stopImmediatePropagation();
      location.href = target + encodeURIComponent(address.href);
    } catch (_) {}
  }, true);
})();
)JS";
}

namespace browser {

platform::RemoteHooks remote_hooks(App& app, bool child) {
    platform::RemoteHooks h;
    App* a = &app;
    h.allow_navigation = [a, child](const std::string& url) {
        if (host_of_url(url) == kImportSentinelHost) {
            if (child) import_sentinel_navigation(*a, url);
            return false;
        }
        if (validate_browser_url(url)) return true;
        // Sub-frames start on these inert documents; nothing else leaves the plain web.
        return url == "about:blank" || url == "about:srcdoc";
    };
    h.new_window = [a](const std::string& url) {
        if (is_allowed_browser_host(url)) return true;
        auto checked = validate_browser_url(url);
        if (!checked) return false;
        // Not inside the signal that asks for the window: the view navigates a moment later.
        a->post_main([a, address = *checked] {
            if (auto layer = layer_of(*a); layer && layer->remote_exists(std::string(kBrowserViewLabel)))
                layer->navigate(std::string(kBrowserViewLabel), address);
        });
        return false;
    };
    if (!child) return h;
    h.main_frame_started = [a](const std::string&) {
        auto d = host_of(*a)->data.lock();
        ++d->generation;
        d->pendingImportUrl.reset();
        d->error.clear();
    };
    h.title_changed = [a](const std::string& title) {
        host_of(*a)->data.lock()->title = title;
        publish_browser_state(*a);
    };
    h.loading_changed = [a](bool loading) {
        host_of(*a)->data.lock()->loading = loading;
        publish_browser_state(*a);
    };
    return h;
}

}  // namespace browser

using namespace browser;

Result<Json> browser_set_bounds(App& app, const Json& input, bool reply_when_missing) {
    if (auto ok = require_main_window(app); !ok) return std::unexpected(ok.error());
    auto shell = app.service<platform::WindowShell>();
    auto scale = shell->scale_factor("main");
    if (!scale || *scale <= 0) return fail("读取窗口缩放失败");
    auto size = shell->inner_size("main");
    if (!size) return fail("读取窗口尺寸失败");
    double W = size->width / *scale, H = size->height / *scale;
    const Json& b = input.is_object() ? input : Json::object();
    double x = input_number(b, "x").value_or(W / 2);
    x = std::clamp(x, 0.0, std::max(W - 1, 0.0));
    double y = 60;
    if (auto given = input_number(b, "y")) y = std::max(*given, 0.0);
    y = std::min(y, std::max(H - 1, 0.0));
    double width = input_number(b, "width").value_or(W - x);
    width = std::min(std::max(width, 1.0), std::max(W - x, 1.0));
    double height = input_number(b, "height").value_or(H - y);
    height = std::min(std::max(height, 1.0), std::max(H - y, 1.0));

    auto layer = layer_of(app);
    std::string label(kBrowserViewLabel);
    if (!layer || !layer->remote_exists(label)) {
        if (reply_when_missing) return browser_state(app);
        return fail("请先打开内置浏览器");
    }
    bool visible = !input_is_false(b, "visible");
    bool locked = false;
    {
        auto d = host_of(app)->data.lock();
        d->visible = visible;
        locked = d->taskLocked;
    }
    if (!layer->set_child_position(label, x, y)) return fail("调整网页位置失败");
    if (!layer->set_child_size(label, width, height)) return fail("调整网页尺寸失败");
    if (!layer->set_child_visible(label, visible && !locked)) return fail("调整网页可见状态失败");
    return browser_state(app);
}

Result<Json> open_fullscreen_browser(App& app, const Json& input) {
    std::string wanted = input.is_object() && input.contains("url") && input["url"].is_string()
                             ? input["url"].get<std::string>()
                             : browser_start_page(app);
    auto url = validate_browser_url(wanted);
    if (!url) return std::unexpected(url.error());
    if (!input_is_false(input, "fullscreen")) {
        if (auto r = run_browser_action(app, "workspace", Json::object()); !r) return r;
    }
    auto layer = layer_of(app);
    std::string label(kBrowserViewLabel);
    bool exists = layer && layer->remote_exists(label);
    bool locked = host_of(app)->data.lock()->taskLocked;
    if (exists && locked) return browser_state(app);
    if (!exists) {
        auto data_home = platform::xdg_data_home();
        if (!data_home) return fail("无法读取浏览器本机目录");
        if (auto ok = require_main_window(app); !ok) return std::unexpected(ok.error());
        if (!layer) return fail("内置浏览器启动失败");
        platform::RemoteViewOptions o;
        o.label = label;
        o.url = *url;
        o.data_dir = *data_home / app.identity().identifier / "browser-profile";
        o.start_script = context_menu_script();
        o.hooks = remote_hooks(app, true);
        // Every fence is in place before the first load; a view whose fence failed is gone
        // again, so the next `open` cannot find an unfenced one.
        switch (layer->create_child_view("main", o)) {
            case platform::CreateResult::Created: break;
            case platform::CreateResult::Failed: return fail("内置浏览器启动失败");
            case platform::CreateResult::Fenced: return fail("浏览器权限隔离失败");
        }
    } else if (!layer->navigate(label, *url)) {
        return fail("无法打开此网页");
    }
    Json bounds = input.is_object() && input.contains("bounds") ? input["bounds"] : Json::object();
    if (auto r = browser_set_bounds(app, bounds, false); !r) return r;
    return browser_state(app);
}

Result<Json> browser_navigate(App& app, const Json& input) {
    if (auto e = browser_task_lock_error(app)) return fail(*e);
    if (auto ok = require_browser_view(app); !ok) return std::unexpected(ok.error());
    auto url = validate_browser_url(input_text(input, "url"));
    if (!url) return std::unexpected(url.error());
    if (!layer_of(app)->navigate(std::string(kBrowserViewLabel), *url)) return fail("无法打开此网页");
    return browser_state(app);
}

Result<Json> browser_history_action(App& app, std::string_view step) {
    if (auto e = browser_task_lock_error(app)) return fail(*e);
    if (auto ok = require_browser_view(app); !ok) return std::unexpected(ok.error());
    std::string failure;
    auto s = step == "back" ? platform::HistoryStep::Back : platform::HistoryStep::Forward;
    if (!history_now(app, s, &failure)) return fail(failure);
    return browser_state(app);
}

}  // namespace k4
