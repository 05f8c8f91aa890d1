// k4-page-host [--port N]
//
// Serves the embedded assets and the command channel of the real back end over HTTP on
// 127.0.0.1, so that a browser can run the real pages against the real dispatcher. Each
// page is mapped to the window label and address it would have in the program, so the
// commands' caller checks run unchanged; window operations and the embedded browser's views
// go to recording fakes.
//
// Once listening it prints "K4_PAGE_HOST http://127.0.0.1:<port>/ <token>" on standard
// output; it ends on SIGTERM or when its standard input closes, running the program's exit
// actions first (engines it started are stopped).
//
//   GET  /<asset path>?token=T[&label=L]   the asset as the program serves it (the answer sets a
//                                           cookie with the token, so the page's own scripts,
//                                           styles and fonts load without it); the main page
//                                           with &scripts=separate loads each script file on its
//                                           own instead of in the shell's runs
//   POST /ipc/<command>                     header X-K4-Token: T; X-K4-Label (default "main"),
//                                           X-K4-Page (default "/ui.html"); body JSON or bytes
//   GET  /events?label=L&token=T            Server-Sent Events of that window ("event:" the
//                                           name, "data:" the payload); with &envelope=1 each
//                                           message is unnamed with data {"event","payload"},
//                                           or {"handle": N} for an event past 1 MiB, whose
//                                           envelope a POST /ipc/__k4/event/take/N of that
//                                           window answers (once per stream it went to)
//   GET  /__k4/page-api.js?token=T&label=L&page=P
//                                           the shell's document-start page API for that page,
//                                           speaking this host's transport (a test adds it as
//                                           an init script)
//   POST /__k4/destroy-window?label=L&token=T   destroys that window past its close guard, as a
//                                           crash or the window system would
//   POST /__k4/file-drag?label=L&token=T    body {type "over"|"drop"|"leave", paths, x, y}: files
//                                           dragged in from outside (physical pixels), as the
//                                           shell reports them; a drop is recorded as the
//                                           shell records it
// With --agent-official-ui it serves only the built-in pages, as the program with that flag does.
// X-K4-Page may also be a whole address ("lumivander://localhost:9/ui.html") for tests of the
// caller checks.
// With --link-bridge it also starts the Photoshop link bridge on its fixed port, as the
// program's set-up step does, for tests that drive the page against the plug-in double.
// With --relay-ca <file> the relay trusts that certificate authority in place of the system
// store, for tests that reach TLS doubles through http_fetch.
// With --relay-public-port <port> public-only requests may reach that one loopback port, so a
// local double can stand in for a public web page.
// The updater trusts the minisign public key file given with --update-key (the program has
// none configured yet) and installs over the file given with --update-target; without one an
// install fails, so no test can overwrite this host's own executable.
// Native dialogs (confirmations, file pickers) are answered from the JSON file named by
// K4_FAKE_DIALOGS and recorded to K4_FAKE_DIALOGS_LOG (see platform/fake/fake_dialogs.h).
// K4_FAKE_SCREEN_PNG names a PNG that stands in for the screen's pixels (its top-left corner
// at the virtual screen's); without it each pixel shows the fake's position pattern.
// K4_UXP_RESOURCES names the folder holding the plug-in package "uxp-bridge" the installer copies.
// K4_FAKE_MONITORS="x,y,w,h;x,y,w,h" replaces the fake's single monitor (work area = the whole
// monitor, scale 1 unless a fifth number gives it: "x,y,w,h,1.5") and K4_FAKE_WINDOW_POS="x,y" places the windows, so page tests of free
// placement can stand the home monitor right of and below another one.
// K4_FAKE_MONITORS_FILE names a JSON file read again at every monitor query, so a test can plug
// and unplug monitors while the host runs: [{"name", "x", "y", "width", "height", optional
// "scale", "work" {x, y, width, height} (default the whole monitor), "hw", "friendly"}, …], the
// first one primary. A file that cannot be read or parsed is no monitor list at all, so write it
// whole and rename it into place. It takes precedence over K4_FAKE_MONITORS.
// K4_FAKE_REFUSE_WINDOWS="tutorial,..." makes the window system refuse those labels.
// A request without the right token answers 403 and runs nothing.
#include <glib-unix.h>
#include <libsoup/soup.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <sstream>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <set>

#include <png.h>

#include "app/app_builder.h"
#include "core/ids.h"
#include "core/threads.h"
#include "platform/desktop.h"
#include "platform/event_loop.h"
#include "platform/fake/fake_browser_layer.h"
#include "platform/fake/fake_screen_capture.h"
#include "platform/fake/fake_dialogs.h"
#include "platform/fake/fake_global_shortcuts.h"
#include "platform/fake/fake_window_shell.h"
#include "relay/http_relay.h"
#include "services/app_update.h"
#include "link/uxp_installer.h"
#include "shell/app_config.h"
#include "shell/assets.h"
#include "core/log.h"
#include "shell/aux_windows.h"
#include "shell/file_drops.h"
#include "shell/page_channel.h"
#include "shell/window_events.h"
#include "shell/window_host.h"

namespace {

using namespace k4;

void run_on_main(std::move_only_function<void()> fn) { platform::invoke_on_main_context(std::move(fn)); }

// The desktop a page test can see: what the program asked to open, one JSON line each in the
// file K4_FAKE_DESKTOP_LOG (nothing is started on the test machine's desktop).
class LoggingDesktop final : public platform::Desktop {
public:
    explicit LoggingDesktop(std::string log) : log_(std::move(log)) {}
    bool open_uri(const std::string& uri) override { return record("uri", uri); }
    bool show_folder(const std::filesystem::path& folder) override { return record("folder", folder.string()); }

private:
    bool record(const char* kind, const std::string& what) {
        if (log_.empty()) return true;
        std::lock_guard l(m_);
        std::ofstream out(log_, std::ios::app | std::ios::binary);
        out << k4::dump_json(k4::Json{{kind, what}}) << "\n";
        return true;
    }
    std::mutex m_;
    std::string log_;
};

// A server message kept until answered; a client that went away is never written to.
struct Pending {
    SoupServerMessage* msg;
    bool finished = false;
    gulong handler = 0;
    explicit Pending(SoupServerMessage* m) : msg(SOUP_SERVER_MESSAGE(g_object_ref(m))) {
        handler = g_signal_connect(msg, "finished", G_CALLBACK(+[](SoupServerMessage*, gpointer p) {
                                       static_cast<Pending*>(p)->finished = true;
                                   }),
                                   this);
    }
    ~Pending() {
        g_signal_handler_disconnect(msg, handler);
        g_object_unref(msg);
    }
};

void set_response(SoupServerMessage* msg, const platform::ChannelResponse& r) {
    soup_server_message_set_status(msg, static_cast<guint>(r.status), nullptr);
    SoupMessageHeaders* h = soup_server_message_get_response_headers(msg);
    for (auto& [k, v] : r.headers) soup_message_headers_append(h, k.c_str(), v.c_str());
    soup_server_message_set_response(msg, r.content_type.empty() ? nullptr : r.content_type.c_str(), SOUP_MEMORY_COPY,
                                     r.body.data(), r.body.size());
}

class HttpResponder final : public platform::Responder {
public:
    explicit HttpResponder(std::shared_ptr<Pending> p) : p_(std::move(p)) {}
    void respond(platform::ChannelResponse r) override {
        if (done_.exchange(true)) return;
        run_on_main([p = p_, r = std::move(r)] {
            if (p->finished) return;
            set_response(p->msg, r);
            soup_server_message_unpause(p->msg);
        });
    }
    // A command ends on whichever thread ran it, and this goes with it. The message it holds is
    // the server's, on the main loop: its last reference and its handler's disconnection go
    // there too, as a reply does. Dropped here, they raced the server finishing the same message
    // and GLib aborted the host ("invalid_closure_notify") at random.
    ~HttpResponder() override {
        run_on_main([p = std::move(p_), answered = done_.exchange(true)] {
            if (answered || p->finished) return;
            set_response(p->msg, {500, "application/json", {}, "\"命令没有回复\""});
            soup_server_message_unpause(p->msg);
        });
    }

private:
    std::shared_ptr<Pending> p_;
    std::atomic<bool> done_{false};
};

struct BytesUnref {
    void operator()(GBytes* b) const { g_bytes_unref(b); }
};
using SharedBytes = std::shared_ptr<GBytes>;
// GBytes over a string it then owns, without copying the string's bytes.
SharedBytes shared_bytes(std::unique_ptr<std::string> text) {
    std::string* raw = text.release();
    GBytes* b = g_bytes_new_with_free_func(raw->data(), raw->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, raw);
    return SharedBytes(b, BytesUnref{});
}

// The monitors a test keeps in a file (K4_FAKE_MONITORS_FILE), read at every query.
std::optional<std::vector<platform::MonitorInfo>> read_monitor_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    Json list = Json::parse(text.str(), nullptr, false);
    if (!list.is_array()) return std::nullopt;
    std::vector<platform::MonitorInfo> out;
    // A mistyped field makes the whole list unreadable rather than ending the host.
    try {
        for (const auto& m : list) {
            if (!m.is_object()) continue;
            platform::MonitorInfo info;
            if (m.contains("name") && m["name"].is_string()) info.name = m["name"].get<std::string>();
            info.x = m.value("x", 0);
            info.y = m.value("y", 0);
            info.width = m.value("width", 0u);
            info.height = m.value("height", 0u);
            info.scale = m.value("scale", 1.0);
            const Json work = m.value("work", Json::object());
            info.work_x = work.value("x", info.x);
            info.work_y = work.value("y", info.y);
            info.work_width = work.value("width", info.width);
            info.work_height = work.value("height", info.height);
            info.hw = m.value("hw", std::string());
            info.friendly = m.value("friendly", std::string());
            out.push_back(std::move(info));
        }
    } catch (const Json::exception&) {
        return std::nullopt;
    }
    return out;
}

// Event streams by window label; events of any thread, written on the main loop in order.
class EventHub final : public platform::FakeWindowShell {
public:
    struct Client {
        std::shared_ptr<Pending> pending;
        bool envelope = false;
    };

    // Not recorded by the fake: a host that runs for a whole test file would keep every
    // payload (a forwarded result is an image of tens of megabytes) until it exits. The
    // payload is copied once, straight into the page's envelope form; the named form is cut
    // from it only when such a stream listens, and every stream shares the same bytes. A large
    // event goes to the pages' streams as a handle and each page reads the envelope as the reply
    // to one channel request: Chromium parses a stream event on the page's one thread, and one of
    // tens of megabytes held it three times as long as reading the same bytes as a reply.
    void emit(const std::string& label, const std::string& event, const std::string& payload) override {
        std::string head = "{\"event\":" + dump_json(Json(event)) + ",\"payload\":";
        auto envelope = std::make_unique<std::string>();
        envelope->reserve(head.size() + payload.size() + 1);
        *envelope += head;
        *envelope += payload;
        *envelope += "}";
        run_on_main([this, label, event, at = head.size(), size = payload.size(),
                     envelope = shared_bytes(std::move(envelope))]() {
            auto it = clients_.find(label);
            if (it == clients_.end()) return;
            gsize n = 0;
            auto* bytes = static_cast<const char*>(g_bytes_get_data(envelope.get(), &n));
            const bool by_handle = size > kHeldEvent;
            SharedBytes named, inline_form, handle_form;
            std::uint64_t handle = 0;
            int takers = 0;
            for (auto c = it->second.begin(); c != it->second.end();) {
                if ((*c)->pending->finished) {
                    c = it->second.erase(c);
                    continue;
                }
                SharedBytes* form = nullptr;
                if (!(*c)->envelope) {
                    if (!named) {
                        auto text = std::make_unique<std::string>("event: " + event + "\ndata: ");
                        text->append(bytes + at, size).append("\n\n");
                        named = shared_bytes(std::move(text));
                    }
                    form = &named;
                } else if (by_handle) {
                    if (!handle_form) {
                        handle = ++held_serial_;
                        handle_form = shared_bytes(std::make_unique<std::string>("data: {\"handle\":" + std::to_string(handle) + "}\n\n"));
                    }
                    ++takers;
                    form = &handle_form;
                } else {
                    if (!inline_form) {
                        auto text = std::make_unique<std::string>("data: ");
                        text->append(bytes, n).append("\n\n");
                        inline_form = shared_bytes(std::move(text));
                    }
                    form = &inline_form;
                }
                SoupMessageBody* body = soup_server_message_get_response_body((*c)->pending->msg);
                soup_message_body_append_bytes(body, form->get());
                soup_server_message_unpause((*c)->pending->msg);
                ++c;
            }
            if (takers) held_[handle] = Held{label, envelope, takers, g_get_monotonic_time()};
        });
    }

    // The envelope of a large event, for a page of the window it was sent to; each stream it
    // went to may read it once. One no page asked for in a minute is dropped (a page that went).
    SharedBytes take_held(const std::string& label, std::uint64_t id) {
        const gint64 now = g_get_monotonic_time();
        std::erase_if(held_, [&](const auto& h) { return now - h.second.at > 60 * G_USEC_PER_SEC; });
        auto it = held_.find(id);
        if (it == held_.end() || it->second.label != label) return nullptr;
        SharedBytes out = it->second.envelope;
        if (--it->second.takers <= 0) held_.erase(it);
        return out;
    }

    void add_client(const std::string& label, std::shared_ptr<Client> c) { clients_[label].push_back(std::move(c)); }

    void ensure_window(const std::string& label, const std::string& url) {
        if (exists(label)) return;
        platform::WindowOptions o;
        o.label = label;
        o.url = url;
        o.width = 1360;
        o.height = 1100;
        create_window(o);
    }

private:
    // From this size an event goes to the pages' streams by handle.
    static constexpr std::size_t kHeldEvent = std::size_t{1} << 20;
    struct Held {
        std::string label;
        SharedBytes envelope;
        int takers = 0;
        gint64 at = 0;
    };
    std::map<std::string, std::vector<std::shared_ptr<Client>>> clients_;
    std::map<std::uint64_t, Held> held_;
    std::uint64_t held_serial_ = 0;
};

struct Host {
    App* app = nullptr;
    std::shared_ptr<EventHub> hub;
    std::string token;
    std::string base;
};

// A page that shows up in the browser gets its window, as it has one in the program. The
// auxiliary windows are the program's to open, and only a window it opened is heard going: one
// made bare here would close unheard, and "l4:closed", "viewer:closed" or "tutorial:closed"
// would never reach the main window. So those go the program's way.
void ensure_page_window(Host& host, const std::string& label, const std::string& url) {
    if (host.hub->exists(label)) return;
    // The setup window stands only for a session the main page opened: a setup page or request
    // without one gets no window here (a bare one would pass for an open setup window).
    if (label == "setup") return;
    for (auto [aux, page] : {std::pair{"l4", kL4Page}, std::pair{"viewer", kViewerPage}, std::pair{"tutorial", kTutorialPage}}) {
        if (label != aux) continue;
        if (auto opened = open_aux_window(*host.app, label, page); !opened) log_line("[page-host] " + label + " 窗口没开成: " + opened.error());
        return;
    }
    host.hub->ensure_window(label, url);
}

std::string query_value(GUri* uri, const char* key) {
    const char* q = g_uri_get_query(uri);
    if (!q) return {};
    GHashTable* params = g_uri_parse_params(q, -1, "&", G_URI_PARAMS_NONE, nullptr);
    if (!params) return {};
    const char* v = static_cast<const char*>(g_hash_table_lookup(params, key));
    std::string out = v ? v : "";
    g_hash_table_unref(params);
    return out;
}

std::string header(SoupServerMessage* msg, const char* name) {
    const char* v = soup_message_headers_get_one(soup_server_message_get_request_headers(msg), name);
    return v ? v : "";
}

std::string cookie_token(SoupServerMessage* msg) {
    const char* cookies = soup_message_headers_get_list(soup_server_message_get_request_headers(msg), "Cookie");
    if (!cookies) return {};
    std::string_view c = cookies;
    while (!c.empty()) {
        auto semi = c.find(';');
        std::string_view part = c.substr(0, semi);
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
        if (part.substr(0, 9) == "k4-token=") return std::string(part.substr(9));
        if (semi == std::string_view::npos) break;
        c.remove_prefix(semi + 1);
    }
    return {};
}

// The label a page has in the program: "main" for the main page, the configuration's label
// for other configured pages, else the one the test names.
std::string label_for_page(const std::string& key, const std::string& given) {
    if (!given.empty()) return given;
    for (auto& w : app_config().windows)
        if ("/" + w.page == key) return w.label;
    return "main";
}

// A page's scripts, styles, fonts and pictures may be kept by the browser, which then asks
// again with their tag before each use: a reload, or another page of the same browser context,
// reads them from the browser's cache (and V8 its compiled code) instead of this host unpacking
// and sending 4 MB again. The tag is the hash of the bytes being served, not of the build: the
// agent's workspace copies are served in place of official files and change while the host
// runs, and a changed copy must be what the next load runs. Pages themselves stay "no-store",
// since each answer carries fresh nonces and counts as a load of that page.
// True when the browser's copy is still the one to use (a 304 is set); otherwise `r` gets the
// tag to keep it by.
bool revalidated(SoupServerMessage* msg, std::string_view key, platform::ChannelResponse& r) {
    if (r.status != 200 || key.ends_with(".html") || key.ends_with(".htm")) return false;
    // A fast hash of the bytes with their length: every asset of every load is hashed, and
    // SHA-256 of the main page's 4 MB cost the host more than the reloads saved it. Nothing
    // here needs more than telling two versions of one file apart.
    char tag_text[48];
    std::snprintf(tag_text, sizeof tag_text, "\"%zx-%zx\"", r.body.size(), std::hash<std::string_view>{}(r.body));
    const std::string tag = tag_text;
    for (auto& [name, value] : r.headers)
        if (g_ascii_strcasecmp(name.c_str(), "Cache-Control") == 0) value = "no-cache";
    r.headers.emplace_back("ETag", tag);
    const char* asked = soup_message_headers_get_list(soup_server_message_get_request_headers(msg), "If-None-Match");
    if (!asked) return false;
    bool same = false;
    for (std::string_view list = asked; !list.empty() && !same;) {
        auto comma = list.find(',');
        std::string_view one = list.substr(0, comma);
        while (!one.empty() && one.front() == ' ') one.remove_prefix(1);
        while (!one.empty() && one.back() == ' ') one.remove_suffix(1);
        if (one.starts_with("W/")) one.remove_prefix(2);
        same = one == tag || one == "*";
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
    if (!same) return false;
    soup_server_message_set_status(msg, 304, nullptr);
    SoupMessageHeaders* h = soup_server_message_get_response_headers(msg);
    // No body and no length: a "Content-Length: 0" on a 304 could be taken into the kept copy.
    soup_message_headers_set_encoding(h, SOUP_ENCODING_NONE);
    soup_message_headers_append(h, "Cache-Control", "no-cache");
    soup_message_headers_append(h, "ETag", tag.c_str());
    return true;
}

void handle(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer data) {
    auto* host = static_cast<Host*>(data);
    GUri* uri = soup_server_message_get_uri(msg);
    std::string method = soup_server_message_get_method(msg);
    std::string p = path ? path : "/";

    std::string token = header(msg, "X-K4-Token");
    bool by_query = false;
    if (token.empty()) {
        token = query_value(uri, "token");
        by_query = !token.empty();
    }
    // A page's own sub-resources (scripts, styles, fonts) carry no token in their address: the
    // page's load set a cookie that stands for it.
    if (token.empty()) token = cookie_token(msg);
    if (token != host->token) {
        soup_server_message_set_status(msg, 403, nullptr);
        soup_server_message_set_response(msg, "text/plain", SOUP_MEMORY_STATIC, "forbidden", 9);
        return;
    }

    if (p.rfind("/ipc/", 0) == 0) {
        platform::ChannelRequest c;
        c.method = method;
        c.label = header(msg, "X-K4-Label");
        if (c.label.empty()) c.label = "main";
        std::string page = header(msg, "X-K4-Page");
        if (page.empty()) page = "/ui.html";
        if (page.find("://") != std::string::npos) {
            c.url = page;
        } else {
            if (page.front() != '/') page.insert(page.begin(), '/');
            c.url = "lumivander://localhost" + page;
        }
        gchar* decoded = g_uri_unescape_string(p.c_str() + 5, nullptr);
        c.path = decoded ? decoded : p.substr(5);
        g_free(decoded);
        SoupMessageHeadersIter it;
        soup_message_headers_iter_init(&it, soup_server_message_get_request_headers(msg));
        const char *name, *value;
        while (soup_message_headers_iter_next(&it, &name, &value)) {
            std::string n = name;
            for (auto& ch : n) ch = static_cast<char>(g_ascii_tolower(ch));
            if (n == "x-k4-token" || n == "x-k4-label" || n == "x-k4-page") continue;
            c.headers[n] = value;
        }
        GBytes* body = soup_message_body_flatten(soup_server_message_get_request_body(msg));
        gsize n = 0;
        const char* bytes = static_cast<const char*>(g_bytes_get_data(body, &n));
        c.body.assign(bytes ? bytes : "", n);
        g_bytes_unref(body);
        // A large event's envelope, read by the page its handle went to.
        if (constexpr std::string_view held = "__k4/event/take/"; c.path.starts_with(held)) {
            std::uint64_t id = std::strtoull(c.path.c_str() + held.size(), nullptr, 10);
            SharedBytes text = host->hub->take_held(c.label, id);
            SoupMessageHeaders* h = soup_server_message_get_response_headers(msg);
            if (!text) {
                set_response(msg, {404, "application/json", {{"X-K4-Reply", "reject"}}, "\"EVENT_GONE\""});
                return;
            }
            soup_server_message_set_status(msg, 200, nullptr);
            soup_message_headers_set_content_type(h, "application/json", nullptr);
            soup_message_headers_append(h, "X-K4-Reply", "json");
            soup_message_headers_append(h, "Cache-Control", "no-store");
            soup_message_body_append_bytes(soup_server_message_get_response_body(msg), text.get());
            return;
        }
        ensure_page_window(*host, c.label, *c.url);
        soup_server_message_pause(msg);
        auto responder = std::make_shared<HttpResponder>(std::make_shared<Pending>(msg));
        handle_channel_request(*host->app, std::move(c), responder);
        return;
    }

    // Outside files dragged onto a window, as the shell reports them: "over" and "leave" only
    // go to the page; a "drop" is recorded as the shell records it, then goes to the page.
    if (p == "/__k4/file-drag" && method == "POST") {
        GBytes* body = soup_message_body_flatten(soup_server_message_get_request_body(msg));
        gsize n = 0;
        const char* bytes = static_cast<const char*>(g_bytes_get_data(body, &n));
        Json drag = parse_json(std::string(bytes ? bytes : "", n));
        g_bytes_unref(body);
        std::string label = query_value(uri, "label");
        if (label.empty()) label = "main";
        std::string type = drag.is_object() && drag.contains("type") && drag["type"].is_string() ? drag["type"].get<std::string>() : "";
        std::vector<std::string> paths;
        if (drag.is_object() && drag.contains("paths") && drag["paths"].is_array())
            for (auto& v : drag["paths"])
                if (v.is_string()) paths.push_back(v.get<std::string>());
        if (type != "over" && type != "drop" && type != "leave") {
            soup_server_message_set_status(msg, 400, nullptr);
            return;
        }
        if (type == "drop") record_file_drop(*host->app, label, paths);
        auto coord = [&](const char* k) { return drag.contains(k) && drag[k].is_number() ? drag[k].get<double>() : 0.0; };
        Json payload = type == "leave" ? Json() : Json{{"paths", paths}, {"position", {{"x", coord("x")}, {"y", coord("y")}}}};
        host->hub->emit(label, "k4://drag-" + type, dump_json(payload));
        soup_server_message_set_status(msg, 204, nullptr);
        return;
    }

    // The window goes away as the window system can make it go (a crash, the task manager),
    // past every close guard.
    if (p == "/__k4/destroy-window" && method == "POST") {
        bool gone = host->hub->destroy(query_value(uri, "label"));
        soup_server_message_set_status(msg, gone ? 204 : 404, nullptr);
        return;
    }

    if (method != "GET" && method != "HEAD") {
        soup_server_message_set_status(msg, 405, nullptr);
        return;
    }

    if (p == "/events") {
        std::string label = query_value(uri, "label");
        if (label.empty()) label = "main";
        ensure_page_window(*host, label, "lumivander://localhost/ui.html");
        auto client = std::make_shared<EventHub::Client>();
        client->envelope = query_value(uri, "envelope") == "1";
        soup_server_message_set_status(msg, 200, nullptr);
        SoupMessageHeaders* h = soup_server_message_get_response_headers(msg);
        soup_message_headers_set_encoding(h, SOUP_ENCODING_CHUNKED);
        soup_message_headers_set_content_type(h, "text/event-stream", nullptr);
        soup_message_headers_append(h, "Cache-Control", "no-store");
        SoupMessageBody* body = soup_server_message_get_response_body(msg);
        soup_message_body_set_accumulate(body, FALSE);
        // An opening comment, so the browser sees the stream open at once.
        soup_message_body_append(body, SOUP_MEMORY_STATIC, ": k4\n\n", 6);
        client->pending = std::make_shared<Pending>(msg);
        host->hub->add_client(label, client);
        return;
    }

    if (p == "/__k4/page-api.js") {
        std::string label = query_value(uri, "label");
        if (label.empty()) label = "main";
        std::string page = query_value(uri, "page");
        Json transport = {{"kind", "http"}, {"base", host->base}, {"token", host->token}, {"label", label}};
        if (!page.empty()) transport["page"] = page;
        // The pages here run in Chromium, WebView2's engine, whose Debian build encodes H.264
        // but not AAC: the shell's encoder stands in for the audio only. "&encoders=web" gives
        // a page the browser's alone, "&encoders=native" the shell's for both, as the
        // program's own web view here has them.
        std::string encoders = query_value(uri, "encoders");
        transport["encoders"] = encoders == "web" || encoders == "native" || encoders == "audio" ? encoders : "audio";
        std::string js = "window.__K4_TRANSPORT__ = " + dump_json(transport) + ";\n" +
                         std::string(embedded_page_api_script());
        soup_server_message_set_status(msg, 200, nullptr);
        soup_server_message_set_response(msg, "text/javascript; charset=utf-8", SOUP_MEMORY_COPY, js.data(), js.size());
        return;
    }

    auto key = asset_key_from_path(p);
    std::string label = label_for_page(key.value_or(p), query_value(uri, "label"));
    ensure_page_window(*host, label, app_page_url(key.value_or(p)));
    // A load of the main page, as the program's shell reports one.
    if (label == "main" && key == "/ui.html") on_page_load(*host->app, label, platform::PageLoad::Started);
    // "&scripts=separate" on the main page: a script element per file, for a test that holds
    // back or replaces one of them by its address.
    platform::ChannelResponse served = asset_response(*host->app, p, query_value(uri, "scripts") != "separate");
    if (key && revalidated(msg, *key, served)) return;
    set_response(msg, served);
    if (by_query) {
        std::string cookie = "k4-token=" + host->token + "; Path=/; HttpOnly; SameSite=Strict";
        soup_message_headers_append(soup_server_message_get_response_headers(msg), "Set-Cookie", cookie.c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    k4::mark_main_thread();
    std::signal(SIGPIPE, SIG_IGN);
    int port = 0;
    bool link_bridge = false;
    bool official_ui = false;
    std::string relay_ca, update_key, update_target;
    int relay_public_port = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) port = std::atoi(argv[++i]);
        else if (std::strncmp(argv[i], "--port=", 7) == 0) port = std::atoi(argv[i] + 7);
        else if (std::strcmp(argv[i], "--link-bridge") == 0) link_bridge = true;
        else if (std::strcmp(argv[i], "--agent-official-ui") == 0) official_ui = true;
        else if (std::strcmp(argv[i], "--relay-ca") == 0 && i + 1 < argc) relay_ca = argv[++i];
        else if (std::strcmp(argv[i], "--relay-public-port") == 0 && i + 1 < argc) relay_public_port = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--update-key") == 0 && i + 1 < argc) update_key = argv[++i];
        else if (std::strcmp(argv[i], "--update-target") == 0 && i + 1 < argc) update_target = argv[++i];
    }

    BuildOptions options;
    options.loop = platform::make_glib_event_loop();
    options.official_ui = official_ui;
    {
        const char* log = std::getenv("K4_FAKE_DESKTOP_LOG");
        options.desktop = std::make_shared<LoggingDesktop>(log ? log : "");
    }
    auto app = build_app(std::move(options));
    auto hub = std::make_shared<EventHub>();
    app->services().add<platform::PageEvents>(hub, "PageEvents");
    app->services().add<platform::WindowShell>(hub, "WindowShell");
    // The embedded browser's view and window flags go to the recording layer, so the pages'
    // browser requests (curtain, split view, bounds, imports) run through the real host.
    app->services().add<platform::BrowserLayer>(std::make_shared<platform::FakeBrowserLayer>(), "BrowserLayer");
    // Key grabs go to the recording facility: a page test presses no system keys.
    app->services().add<platform::GlobalShortcuts>(std::make_shared<platform::FakeGlobalShortcuts>(), "GlobalShortcuts");
    if (!relay_ca.empty()) app->services().add(std::make_shared<RelayTrust>(RelayTrust{relay_ca}), "RelayTrust");
    if (relay_public_port > 0 && relay_public_port < 65536)
        app->services().add(std::make_shared<RelayPublicPort>(RelayPublicPort{static_cast<std::uint16_t>(relay_public_port)}),
                            "RelayPublicPort");
    if (auto updater = app->service<UpdaterSettings>()) {
        updater->executable = update_target;
        if (!update_key.empty()) {
            std::ifstream in(update_key, std::ios::binary);
            std::stringstream text;
            text << in.rdbuf();
            updater->public_key = text.str();
        }
    }
    // The plug-in package the installer copies, in place of the one beside the program.
    if (const char* resources = std::getenv("K4_UXP_RESOURCES"); resources && *resources) {
        UxpInstallerEnv e = uxp_installer_env();
        e.resource_dir = resources;
        set_uxp_installer_env(e);
    }
    // Native dialogs are answered from the test's script file (see fake_dialogs.h); without
    // one every dialog is dismissed.
    {
        const char* script = std::getenv("K4_FAKE_DIALOGS");
        const char* log = std::getenv("K4_FAKE_DIALOGS_LOG");
        app->services().add<platform::Dialogs>(
            std::make_shared<platform::FakeDialogs>(script ? script : "", log ? log : ""), "Dialogs");
    }
    if (const char* list = std::getenv("K4_FAKE_MONITORS"); list && *list) {
        std::vector<platform::MonitorInfo> monitors;
        std::stringstream in(list);
        std::string item;
        while (std::getline(in, item, ';')) {
            int x = 0, y = 0;
            unsigned w = 0, h = 0;
            double scale = 1.0;
            int got = std::sscanf(item.c_str(), "%d,%d,%u,%u,%lf", &x, &y, &w, &h, &scale);
            if (got < 4) continue;
            if (got == 4 || !(scale > 0)) scale = 1.0;
            monitors.push_back({"FAKE-" + std::to_string(monitors.size() + 1), x, y, w, h, scale, x, y, w, h});
        }
        if (!monitors.empty()) hub->monitor_list = monitors;
    }
    if (const char* file = std::getenv("K4_FAKE_MONITORS_FILE"); file && *file)
        hub->monitor_source = [path = std::string(file)] { return read_monitor_file(path); };
    // The screen the snip and the capture glass read: the fake's pattern over the monitors, or
    // the picture in K4_FAKE_SCREEN_PNG laid from the virtual screen's top-left corner.
    {
        auto screen = std::make_shared<platform::FakeScreenCapture>();
        screen->bounds.clear();
        int left = 0, top = 0;
        if (hub->monitor_list)
            for (auto& m : *hub->monitor_list) {
                screen->bounds.push_back({m.x, m.y, m.width, m.height});
                left = std::min(left, m.x);
                top = std::min(top, m.y);
            }
        if (const char* file = std::getenv("K4_FAKE_SCREEN_PNG"); file && *file) {
            png_image img{};
            img.version = PNG_IMAGE_VERSION;
            if (png_image_begin_read_from_file(&img, file)) {
                img.format = PNG_FORMAT_RGB;
                auto rgb = std::make_shared<std::string>(PNG_IMAGE_SIZE(img), '\0');
                unsigned w = img.width, h = img.height;
                if (png_image_finish_read(&img, nullptr, rgb->data(), 0, nullptr))
                    screen->paint = [rgb, w, h, left, top](int x, int y) -> std::array<std::uint8_t, 3> {
                        long c = long(x) - left, r = long(y) - top;
                        if (c < 0 || r < 0 || c >= long(w) || r >= long(h)) return {0, 0, 0};
                        const char* p = rgb->data() + (std::size_t(r) * w + std::size_t(c)) * 3;
                        return {std::uint8_t(p[0]), std::uint8_t(p[1]), std::uint8_t(p[2])};
                    };
            }
        }
        app->services().add<platform::ScreenCapture>(screen, "ScreenCapture");
    }
    // K4_FAKE_REFUSE_WINDOWS="label,label": the window system refuses to make those windows, so
    // a page test sees how an open that failed is told.
    if (const char* list = std::getenv("K4_FAKE_REFUSE_WINDOWS"); list && *list) {
        std::set<std::string> refused;
        std::stringstream in(list);
        for (std::string label; std::getline(in, label, ',');)
            if (!label.empty()) refused.insert(label);
        hub->refuse_create = [refused](const platform::WindowOptions& o) { return refused.count(o.label) > 0; };
    }
    if (const char* pos = std::getenv("K4_FAKE_WINDOW_POS"); pos && *pos) {
        double x = 0, y = 0;
        if (std::sscanf(pos, "%lf,%lf", &x, &y) == 2) hub->position = {x, y};
    }
    // A close request ends a window as the real shell's does, through the program's own hooks
    // (the blocking window's guard, the closing notices).
    App* hooked = app.get();
    hub->close_destroys = true;
    hub->on_close_request = [hooked](const std::string& label) { return on_close_requested(*hooked, label); };
    hub->on_event = [hooked](const std::string& label, platform::WindowEvent e) { on_window_event(*hooked, label, e); };
    create_configured_windows(*app);
    // Schedule reminders fire here as in the program, so pages see "planner:reminder".
    app->run_setup_hooks(SetupSlot::PlannerReminders);
    if (link_bridge) app->run_setup_hooks(SetupSlot::LinkBridge);

    Host host;
    host.app = app.get();
    host.hub = hub;
    host.token = uuid_v4();

    SoupServer* server = soup_server_new("server-header", "k4-page-host", nullptr);
    soup_server_add_handler(server, nullptr, handle, &host, nullptr);
    GError* err = nullptr;
    GInetAddress* lo = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
    GSocketAddress* addr = g_inet_socket_address_new(lo, static_cast<guint16>(port));
    g_object_unref(lo);
    if (!soup_server_listen(server, addr, static_cast<SoupServerListenOptions>(0), &err)) {
        std::cerr << "k4-page-host: " << (err ? err->message : "listen failed") << "\n";
        return 1;
    }
    g_object_unref(addr);
    GSList* uris = soup_server_get_uris(server);
    int bound = uris ? g_uri_get_port(static_cast<GUri*>(uris->data)) : port;
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    host.base = "http://127.0.0.1:" + std::to_string(bound) + "/";

    App* raw = app.get();
    g_unix_signal_add(SIGTERM, +[](gpointer p) -> gboolean {
        static_cast<App*>(p)->loop().quit(0);
        return G_SOURCE_REMOVE;
    }, raw);
    GIOChannel* in = g_io_channel_unix_new(0);
    g_io_channel_set_encoding(in, nullptr, nullptr);
    g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), +[](GIOChannel* ch, GIOCondition, gpointer p) -> gboolean {
        char buf[256];
        gsize n = 0;
        GIOStatus st = g_io_channel_read_chars(ch, buf, sizeof buf, &n, nullptr);
        if (st == G_IO_STATUS_EOF || st == G_IO_STATUS_ERROR) {
            static_cast<App*>(p)->loop().quit(0);
            return G_SOURCE_REMOVE;
        }
        return G_SOURCE_CONTINUE;
    }, raw);

    std::printf("K4_PAGE_HOST %s %s\n", host.base.c_str(), host.token.c_str());
    std::fflush(stdout);
    int code = app->loop().run();
    g_object_unref(server);
    // Ends as the program does: the exit actions (engines this run started are stopped), then
    // the process, without tearing the App down under workers still running.
    app->run_exit_actions();
    std::fflush(nullptr);
    std::_Exit(code);
}
