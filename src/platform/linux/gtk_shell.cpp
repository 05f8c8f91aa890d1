// The window shell on GTK 3 and WebKitGTK 4.1: one WebKitWebContext for the app pages with
// the asset scheme "lumivander" and the command channel "ipc", a GtkWindow with one web view
// per label, and events delivered by evaluating one dispatcher call in the addressed view.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <atomic>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <unordered_map>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/event_loop.h"
#include "platform/linux/gtk_calls.h"
#include "platform/linux/gtk_x11.h"
#include "platform/linux/web_engine.h"
#include "platform/os.h"
#include "platform/window_shell.h"

namespace k4::platform {

namespace {

// ---- ownership of GLib objects

struct GObjectUnref {
    void operator()(gpointer p) const {
        if (p) g_object_unref(p);
    }
};
template <class T>
using GObj = std::unique_ptr<T, GObjectUnref>;

// The engine's feature of that name set for views made with `settings`; false where this build
// of the engine has none of that name.
bool switch_engine_feature(WebKitSettings* settings, std::string_view identifier, bool on) {
    WebKitFeatureList* all = webkit_settings_get_all_features();
    bool found = false;
    for (gsize i = 0; i < webkit_feature_list_get_length(all) && !found; ++i) {
        WebKitFeature* feature = webkit_feature_list_get(all, i);
        if (identifier != webkit_feature_get_identifier(feature)) continue;
        if (settings) webkit_settings_set_feature_enabled(settings, feature, on ? TRUE : FALSE);
        found = true;
    }
    webkit_feature_list_unref(all);
    return found;
}

struct GFree {
    void operator()(gpointer p) const { g_free(p); }
};
using GChars = std::unique_ptr<gchar, GFree>;

struct ErrorFree {
    void operator()(GError* e) const {
        if (e) g_error_free(e);
    }
};
using GErr = std::unique_ptr<GError, ErrorFree>;

// A weak reference that outlives its object safely.
class WeakRef {
public:
    explicit WeakRef(gpointer object) { g_weak_ref_init(&ref_, object); }
    ~WeakRef() { g_weak_ref_clear(&ref_); }
    WeakRef(const WeakRef&) = delete;
    WeakRef& operator=(const WeakRef&) = delete;
    // A strong reference while the object lives, else null.
    GObj<GObject> get() { return GObj<GObject>(static_cast<GObject*>(g_weak_ref_get(&ref_))); }

private:
    GWeakRef ref_;
};

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(g_ascii_tolower(c));
    return s;
}

// Appends `s` as a string literal. JSON string escaping is valid JavaScript; U+2028/2029 are
// legal in string literals since ES2019. Runs without escapes are copied whole: an event's
// pieces are megabytes of base64.
// The first byte from `i` that needs an escape in a script's string literal (a quote, a
// backslash, a control byte), or the end: a forwarded image is megabytes of base64 without one.
std::size_t next_to_escape(std::string_view s, std::size_t i) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"'), bslash = _mm_set1_epi8('\\'), space = _mm_set1_epi8(0x20),
                  zero = _mm_setzero_si128();
    for (; i + 16 <= s.size(); i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
        // Signed: bytes from 0x80 up are negative and need no escape.
        const __m128i control = _mm_andnot_si128(_mm_cmplt_epi8(v, zero), _mm_cmplt_epi8(v, space));
        const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, bslash)), control);
        if (int m = _mm_movemask_epi8(hit)) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(m)));
    }
#endif
    for (; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c == '"' || c == '\\' || c < 0x20) return i;
    }
    return i;
}

void append_js_string(std::string& out, std::string_view s) {
    out.push_back('"');
    std::size_t plain = 0;
    for (std::size_t i = next_to_escape(s, 0); i < s.size(); i = next_to_escape(s, i + 1)) {
        auto c = static_cast<unsigned char>(s[i]);
        out.append(s.substr(plain, i - plain));
        plain = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: {
                char buf[8];
                g_snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            }
        }
    }
    out.append(s.substr(plain));
    out.push_back('"');
}

std::string js_string(std::string_view s) {
    std::string out;
    append_js_string(out, s);
    return out;
}

// ---- the holder of a fixed-size window's view

// A window that cannot be resized takes its content's natural size. A web view reports its
// page's contents size as natural, which never shrinks below the largest size the view has
// had, so such a window could grow (full screen, a larger UI scale) but never come back. This
// holder reports its child's minimum (the view's size request) as its natural size too.
struct FixedHolder {
    GtkBin parent;
};
struct FixedHolderClass {
    GtkBinClass parent;
};
G_DEFINE_TYPE(FixedHolder, fixed_holder, GTK_TYPE_BIN)

void fixed_holder_width(GtkWidget* w, gint* minimum, gint* natural) {
    gint m = 0, n = 0;
    if (GtkWidget* c = gtk_bin_get_child(GTK_BIN(w))) gtk_widget_get_preferred_width(c, &m, &n);
    *minimum = *natural = m;
}
void fixed_holder_height(GtkWidget* w, gint* minimum, gint* natural) {
    gint m = 0, n = 0;
    if (GtkWidget* c = gtk_bin_get_child(GTK_BIN(w))) gtk_widget_get_preferred_height(c, &m, &n);
    *minimum = *natural = m;
}
void fixed_holder_class_init(FixedHolderClass* k) {
    GTK_WIDGET_CLASS(k)->get_preferred_width = fixed_holder_width;
    GTK_WIDGET_CLASS(k)->get_preferred_height = fixed_holder_height;
}
void fixed_holder_init(FixedHolder*) {}

// ---- event delivery scripts

constexpr std::string_view kDeliverHead = "window.__k4_deliver ? (window.__k4_deliver([";
constexpr std::string_view kDeliverTail = "]), true) : false";
// From this size an event's buffer is filled over large pages: a forwarded result is tens of
// megabytes, and on a virtual machine the first touch of each small page costs more than the copy.
constexpr std::size_t kLargeEvent = std::size_t{1} << 20;

void advise_if_large(std::string& buffer) {
    if (buffer.capacity() >= kLargeEvent) prefer_large_pages(buffer.data(), buffer.capacity());
}

// An event's envelope, with room around it for the delivery script: a batch of one event becomes
// its script in place instead of in a second buffer of the same size.
std::string make_envelope(const std::string& event, const std::string& payload_json) {
    std::string name = js_string(event);
    std::string_view payload = payload_json.empty() ? std::string_view("null") : std::string_view(payload_json);
    std::string out;
    out.reserve(kDeliverHead.size() + name.size() + payload.size() + 3 + kDeliverTail.size());
    advise_if_large(out);
    out.append("[").append(name).append(",").append(payload).append("]");
    return out;
}

// One evaluation's script and where each envelope lies in it: a batch the page was not ready
// for goes back to the queue from these.
struct Batch {
    std::string script;
    std::vector<std::pair<std::size_t, std::size_t>> envelopes;  // offset, length
    std::string pieced;  // an event sent in pieces, kept whole until the page has it

    std::size_t events() const { return pieced.empty() ? envelopes.size() : 1; }

    std::vector<std::string> take_envelopes() {
        if (!pieced.empty()) return {std::move(pieced)};
        std::vector<std::string> out;
        out.reserve(envelopes.size());
        for (auto [at, n] : envelopes) out.push_back(script.substr(at, n));
        return out;
    }
};

// An envelope past this size goes to the page in pieces of about kPieceBytes: one evaluation of
// tens of megabytes passes through several fresh buffers of its whole size on both sides of the
// web view, and pieces of this size keep reusing the same few.
constexpr std::size_t kPiecedEvent = std::size_t{1} << 20;
constexpr std::size_t kPieceBytes = std::size_t{256} << 10;

// The page's call that stores piece `index` of event `id`: the JSON text as a string literal.
std::string piece_script(std::uint64_t id, std::size_t index, std::string_view text) {
    std::string out = "window.__k4_piece && window.__k4_piece(" + std::to_string(id) + "," + std::to_string(index) + ",";
    out.reserve(out.size() + text.size() + text.size() / 16 + 8);
    append_js_string(out, text);
    out += ")";
    return out;
}

// The mark that stands for a long string sent on its own: a random key, then the string's
// number (the page compares the key and reads the number).
std::string make_piece_mark() {
    char buf[48];
    std::snprintf(buf, sizeof buf, "k4-text-%08x%08x%08x%08x:", g_random_int(), g_random_int(), g_random_int(), g_random_int());
    return buf;
}

// Where the piece that starts at `at` ends: about kPieceBytes on, never inside a character, as
// each piece is read as UTF-8 on its own.
std::size_t piece_end(std::string_view text, std::size_t at) {
    std::size_t end = std::min(text.size(), at + kPieceBytes);
    while (end < text.size() && end > at + 1 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return end;
}

// The contents of the envelope's long string values without an escape (a forwarded image's
// base64), each [at, end) inside its quotes. The page takes these as they are: parsing them as JSON
// would only scan and copy their megabytes once more.
std::vector<std::pair<std::size_t, std::size_t>> raw_long_strings(std::string_view json, std::size_t at_least) {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    bool inside = false, escaped = false;
    std::size_t start = 0;
    for (std::size_t i = next_to_escape(json, 0); i < json.size(); i = next_to_escape(json, i)) {
        char c = json[i];
        if (c == '"') {
            if (!inside) {
                inside = true;
                escaped = false;
                start = i + 1;
            } else {
                // Only values: the page puts texts back in values, never in a key.
                std::size_t next = json.find_first_not_of(" \t\r\n", i + 1);
                bool key = next != std::string_view::npos && json[next] == ':';
                if (!escaped && !key && i - start >= at_least) out.emplace_back(start, i);
                inside = false;
            }
            ++i;
        } else if (c == '\\') {
            escaped = true;
            i += 2;
        } else {
            // Whitespace between tokens; inside a string (not JSON) the page's parser judges it.
            if (inside) escaped = true;
            ++i;
        }
    }
    return out;
}

Batch build_batch(std::vector<std::string> pending) {
    Batch b;
    if (pending.size() == 1) {
        b.script = std::move(pending.front());
        std::size_t n = b.script.size();
        b.script.insert(0, kDeliverHead);  // within the envelope's reserved room
        b.script.append(kDeliverTail);
        b.envelopes.emplace_back(kDeliverHead.size(), n);
        return b;
    }
    std::size_t total = kDeliverHead.size() + pending.size() + kDeliverTail.size();
    for (auto& e : pending) total += e.size();
    b.script.reserve(total);
    advise_if_large(b.script);
    b.script.append(kDeliverHead);
    for (std::size_t i = 0; i < pending.size(); ++i) {
        if (i) b.script.push_back(',');
        b.envelopes.emplace_back(b.script.size(), pending[i].size());
        b.script.append(pending[i]);
        std::string().swap(pending[i]);  // a large event's envelope is not held twice
    }
    b.script.append(kDeliverTail);
    return b;
}

// ---- scheme request responder

// Finishes a WebKit scheme request on the main loop, once, and only while its view lives.
class SchemeResponder final : public Responder {
public:
    SchemeResponder(WebKitURISchemeRequest* req, WebKitWebView* view, std::vector<std::pair<std::string, std::string>> extra)
        : req_(GObj<WebKitURISchemeRequest>(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(req)))),
          view_(std::make_shared<WeakRef>(view)),
          had_view_(view != nullptr),
          extra_(std::move(extra)) {}

    ~SchemeResponder() override {
        if (!done_.exchange(true)) finish_on_main({500, "application/json", {}, "\"命令没有回复\""});
    }

    void respond(ChannelResponse r) override {
        if (done_.exchange(true)) return;
        finish_on_main(std::move(r));
    }

private:
    void finish_on_main(ChannelResponse r) {
        for (auto& h : extra_) r.headers.push_back(h);
        invoke_on_main_context([req = std::shared_ptr<WebKitURISchemeRequest>(req_.release(), GObjectUnref{}), view = view_,
                                had_view = had_view_, r = std::move(r)]() mutable {
            // A view destroyed meanwhile has torn its requests down; finishing one now would
            // touch freed loader state.
            auto alive = view->get();
            if (had_view && !alive) return;
            // The stream reads the reply's own memory: a reply is up to tens of megabytes.
            auto* owned = new std::string(std::move(r.body));
            const auto size = static_cast<gint64>(owned->size());
            auto* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
            GObj<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
            g_bytes_unref(bytes);
            GObj<WebKitURISchemeResponse> resp(webkit_uri_scheme_response_new(stream.get(), size));
            webkit_uri_scheme_response_set_status(resp.get(), static_cast<guint>(r.status), nullptr);
            if (!r.content_type.empty()) webkit_uri_scheme_response_set_content_type(resp.get(), r.content_type.c_str());
            SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
            if (!r.content_type.empty()) soup_message_headers_replace(headers, "Content-Type", r.content_type.c_str());
            for (auto& [k, v] : r.headers) soup_message_headers_append(headers, k.c_str(), v.c_str());
            webkit_uri_scheme_response_set_http_headers(resp.get(), headers);  // takes the headers
            webkit_uri_scheme_request_finish_with_response(req.get(), resp.get());
        });
    }

    GObj<WebKitURISchemeRequest> req_;
    std::shared_ptr<WeakRef> view_;
    bool had_view_;
    std::vector<std::pair<std::string, std::string>> extra_;
    std::atomic<bool> done_{false};
};

constexpr const char* kAppOrigin = "lumivander://localhost";

// ---- the shell

class GtkShell;

struct View {
    GtkShell* shell = nullptr;
    std::string label;
    GtkWidget* window = nullptr;   // owned by GTK as a toplevel
    WebKitWebView* view = nullptr; // owned by the window
    bool committed = false;
    bool in_flight = false;         // a batch (or a probe) is being evaluated
    int retries = 0;                // refusals by the current document so far
    bool told_waiting = false;      // the log says this document kept its events waiting
    bool singly = false;            // a batch failed to run: events go one at a time
    bool probe_first = false;       // a batch failed to run: is the page still there?
    int failures = 0;               // runs the event at the front failed, alone, in a page with the API
    std::uint64_t document = 0;     // counts loads, so a late answer knows its document
    std::vector<std::string> pending;  // event envelopes waiting for the new document
    // A file drag from outside: its paths once fetched, and whether the drop came.
    enum class DragPhase { None, Over, Drop } drag_phase = DragPhase::None;
    bool drag_data_requested = false;
    bool leave_pending = false;
    std::string drag_paths_json = "[]";
    double drag_x = 0, drag_y = 0;
    // Made without resizing by the user. GTK gives such a window no new size, so it is made
    // resizable while a size asked for is on its way (logical pixels; 0: none) and fixed again
    // once its allocation has that size.
    bool fixed = false;
    int settle_width = 0, settle_height = 0;
    std::uint64_t settle_seq = 0;
    gulong first_draw_handler = 0;  // waits for the first draw after a load (`tell_first_frame_drawn`)
};

class GtkShell final : public WindowShell, public std::enable_shared_from_this<GtkShell> {
public:
    GtkShell(std::shared_ptr<ShellHooks> hooks, GtkShellOptions options)
        : hooks_(std::move(hooks)), options_(std::move(options)) {
        // Read beside the start (fontconfig's first use reads its configuration and caches, a few
        // milliseconds), for the first page's document-start script.
        font_families_ = std::async(std::launch::async, [] {
            std::vector<std::string> names = installed_font_families();
            if (names.empty()) return std::string();
            std::string script = "window.__K4_FONT_FAMILIES__ = [";
            for (std::size_t i = 0; i < names.size(); ++i) {
                if (i) script.push_back(',');
                append_js_string(script, names[i]);
            }
            return script + "];\n";
        }).share();
        std::string data = (options_.data_dir / "data").string();
        std::string cache = (options_.data_dir / "cache").string();
        GObj<WebKitWebsiteDataManager> mgr(webkit_website_data_manager_new(
            "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr));
        context_.reset(webkit_web_context_new_with_website_data_manager(mgr.get()));
        // Not the document viewer's model: it turns the memory cache off, and then the parser
        // cannot take the script the preload scanner already fetched, so each of the main page's
        // ~290 scripts and style sheets was fetched a second time with the parser waiting on
        // it. Assets stay "no-store", so nothing is kept for the next load of a page.
        webkit_web_context_set_cache_model(context_.get(), WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
        WebKitSecurityManager* sec = webkit_web_context_get_security_manager(context_.get());
        // Secure: app pages are a secure context (crypto.subtle, randomUUID). CORS-enabled:
        // pages fetch their own assets and post to the channel across the two schemes.
        webkit_security_manager_register_uri_scheme_as_secure(sec, "lumivander");
        webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, "lumivander");
        webkit_security_manager_register_uri_scheme_as_secure(sec, "ipc");
        webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, "ipc");
        webkit_web_context_register_uri_scheme(context_.get(), "lumivander", &GtkShell::on_asset_request, this, nullptr);
        webkit_web_context_register_uri_scheme(context_.get(), "ipc", &GtkShell::on_channel_request, this, nullptr);
    }

    ~GtkShell() override = default;

    // ---- PageEvents: any thread, in call order

    void emit(const std::string& label, const std::string& event, const std::string& payload_json) override {
        std::string envelope = make_envelope(event, payload_json);
        bool schedule = false;
        {
            std::lock_guard l(emit_mutex_);
            emit_queue_.emplace_back(label, std::move(envelope));
            schedule = !emit_scheduled_;
            emit_scheduled_ = true;
        }
        if (schedule) {
            std::weak_ptr<GtkShell> weak = weak_from_this();
            // Always through the queue (never inline), so events of every thread keep the
            // order in which they were emitted.
            auto* job = new std::weak_ptr<GtkShell>(weak);
            g_idle_add_full(
                G_PRIORITY_DEFAULT,
                [](gpointer p) -> gboolean {
                    if (auto s = static_cast<std::weak_ptr<GtkShell>*>(p)->lock()) s->drain_emits();
                    return G_SOURCE_REMOVE;
                },
                job, [](gpointer p) { delete static_cast<std::weak_ptr<GtkShell>*>(p); });
        }
    }

    // ---- windows

    bool create_window(const WindowOptions& o) override {
        if (!gtk_calls::on_main()) return gtk_calls::on_main_wait([&] { return create_window(o); });
        if (o.label.empty() || views_.contains(o.label)) return false;
        auto v = std::make_shared<View>();
        v->shell = this;
        v->label = o.label;

        GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(win), o.title.c_str());
        gtk_window_set_decorated(GTK_WINDOW(win), o.decorations);
        gtk_window_set_keep_above(GTK_WINDOW(win), o.always_on_top);
        gtk_window_set_focus_on_map(GTK_WINDOW(win), o.focus_on_create);
        gtk_window_set_accept_focus(GTK_WINDOW(win), o.focusable);
        gtk_window_set_skip_taskbar_hint(GTK_WINDOW(win), o.skip_taskbar);
        if (o.centered) gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER);
        gtk_window_set_default_size(GTK_WINDOW(win), o.width, o.height);
        if (o.min_width > 0 || o.min_height > 0) {
            GdkGeometry g{};
            g.min_width = o.min_width;
            g.min_height = o.min_height;
            gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &g, GDK_HINT_MIN_SIZE);
        }
        gtk_window_set_resizable(GTK_WINDOW(win), o.resizable);
        if (!o.owner.empty())
            if (auto* owner = find(o.owner)) gtk_window_set_transient_for(GTK_WINDOW(win), GTK_WINDOW(owner->window));
        if (o.transparent) {
            GdkScreen* screen = gtk_widget_get_screen(win);
            if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(win, rgba);
            gtk_widget_set_app_paintable(win, TRUE);
        }

        GObj<WebKitUserContentManager> ucm(webkit_user_content_manager_new());
        // `__K4_WINDOW_DRAWS__`: this shell tells the page when the window drew its first frame
        // (`tell_first_frame_drawn`). `__K4_FONT_FAMILIES__`: the machine's font families, so that
        // the page's font list names none it does not have (kit/font-families.js).
        std::string script = "window.__K4_TRANSPORT__ = {\"kind\":\"ipc\",\"label\":" + js_string(o.label) + "};\n" +
                             "window.__K4_WINDOW_DRAWS__ = true;\n" + font_families_.get() + options_.page_api_script;
        WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(ucm.get(), us);
        webkit_user_script_unref(us);
        if (!o.start_script.empty()) {
            WebKitUserScript* start = webkit_user_script_new(o.start_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
            webkit_user_content_manager_add_script(ucm.get(), start);
            webkit_user_script_unref(start);
        }

        WebKitSettings* settings = webkit_settings_new();
        webkit_settings_set_enable_developer_extras(settings, o.devtools);
        webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
        webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
        if (g_getenv("K4_WEBVIEW_CONSOLE")) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
        // Without a GPU the engine's compositor runs on llvmpipe as well: each layer of the page
        // is drawn once more through shaders LLVM compiles for the first frame, on the cores the
        // page itself needs. The main window's first picture reached the screen 1-2 s after the
        // page had drawn it (two cores); painted directly it is there as soon as it is drawn, and
        // the idle tree holds about half the memory. WebGL canvases show the same either way.
        // A transparent window keeps the compositor: painted directly, each repainted region is
        // blended over the window's old pixels instead of replacing them (inside the engine,
        // out of reach of the window's own drawing), so every half-transparent pixel of its
        // rounded corners and shadows grew more opaque with each change of the page.
        if (web_engine_without_gpu() && !o.transparent)
            webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        // And there each panel that scrolls (a list longer than its box) is a layer of its own
        // that the compositor draws again, clipped to its rounded card, for every frame of any
        // animation on the page: with the generation zone open the software GL drew 23 frames a
        // second, busy on two cores, where it drew 43 with the panels scrolled by the page's own
        // thread, which paints them on the processor in any case.
        if (web_engine_without_gpu() && o.transparent) switch_engine_feature(settings, kOverflowLayersFeature, false);

        auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(),
                                                  "user-content-manager", ucm.get(), "settings", settings, nullptr));
        g_object_unref(settings);
        if (o.transparent) {
            GdkRGBA clear{0, 0, 0, 0};
            webkit_web_view_set_background_color(view, &clear);
        }
        // A window that cannot be resized is sized by its content's request.
        if (!o.resizable) {
            gtk_widget_set_size_request(GTK_WIDGET(view), o.width, o.height);
            GtkWidget* holder = GTK_WIDGET(g_object_new(fixed_holder_get_type(), nullptr));
            gtk_container_add(GTK_CONTAINER(holder), GTK_WIDGET(view));
            gtk_widget_show(holder);
            gtk_container_add(GTK_CONTAINER(win), holder);
        } else {
            gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
        }
        // The page takes the keys whenever its window has the focus.
        gtk_widget_grab_focus(GTK_WIDGET(view));

        g_object_set_data_full(G_OBJECT(view), "k4-label", g_strdup(o.label.c_str()), g_free);
        v->window = win;
        v->view = view;
        v->fixed = !o.resizable;
        View* raw = v.get();
        g_signal_connect(win, "delete-event", G_CALLBACK(&GtkShell::on_delete), raw);
        g_signal_connect(win, "destroy", G_CALLBACK(&GtkShell::on_destroy), raw);
        g_signal_connect(win, "focus-in-event", G_CALLBACK(&GtkShell::on_focus_in), raw);
        g_signal_connect(win, "focus-out-event", G_CALLBACK(&GtkShell::on_focus_out), raw);
        g_signal_connect(win, "notify::scale-factor", G_CALLBACK(&GtkShell::on_scale), raw);
        g_signal_connect(win, "configure-event", G_CALLBACK(&GtkShell::on_configure), raw);
        g_signal_connect(win, "size-allocate", G_CALLBACK(&GtkShell::on_size_allocate), raw);
        g_signal_connect(view, "load-changed", G_CALLBACK(&GtkShell::on_load_changed), raw);
        g_signal_connect(view, "notify::zoom-level", G_CALLBACK(&GtkShell::on_zoom), raw);
        g_signal_connect(view, "web-process-terminated", G_CALLBACK(&GtkShell::on_terminated), raw);
        g_signal_connect(view, "create", G_CALLBACK(&GtkShell::on_create_view), raw);
        g_signal_connect(view, "script-dialog", G_CALLBACK(&GtkShell::on_script_dialog), raw);
        if (o.file_drop) {
            g_signal_connect(view, "drag-motion", G_CALLBACK(&GtkShell::on_drag_motion), raw);
            g_signal_connect(view, "drag-leave", G_CALLBACK(&GtkShell::on_drag_leave), raw);
            g_signal_connect(view, "drag-drop", G_CALLBACK(&GtkShell::on_drag_drop), raw);
            g_signal_connect(view, "drag-data-received", G_CALLBACK(&GtkShell::on_drag_data), raw);
        }
        views_.emplace(o.label, std::move(v));

        webkit_web_view_load_uri(view, o.url.c_str());
        gtk_widget_show(GTK_WIDGET(view));
        if (o.visible) gtk_widget_show(win);
        else gtk_widget_realize(win);
        {
            std::lock_guard l(facts_mutex_);
            facts_[o.label] = ViewFacts{gtk_window_xid(win), webkit_web_view_get_zoom_level(view)};
        }
        return true;
    }

    bool exists(const std::string& label) override {
        std::lock_guard l(facts_mutex_);
        return facts_.contains(label);
    }

    std::vector<std::string> labels() override {
        std::lock_guard l(facts_mutex_);
        std::vector<std::string> out;
        for (auto& [k, v] : facts_) out.push_back(k);
        return out;
    }

    bool show(const std::string& label) override {
        return window(label).with([](View* v) { gtk_widget_show(v->window); });
    }
    bool hide(const std::string& label) override {
        return window(label).with([](View* v) { gtk_widget_hide(v->window); });
    }
    bool focus(const std::string& label) override {
        return window(label).with([](View* v) {
            gtk_widget_show(v->window);
            gtk_window_deiconify(GTK_WINDOW(v->window));
            gtk_window_present_with_time(GTK_WINDOW(v->window), gtk_get_current_event_time());
        });
    }
    bool close(const std::string& label) override {
        return window(label).with([](View* v) { gtk_window_close(GTK_WINDOW(v->window)); });
    }
    bool destroy(const std::string& label) override {
        return window(label).with([](View* v) { gtk_widget_destroy(v->window); });
    }
    bool center(const std::string& label) override {
        return window(label).with([](View* v) {
            GdkDisplay* d = gtk_widget_get_display(v->window);
            GdkWindow* gw = gtk_widget_get_window(v->window);
            GdkMonitor* m = gw ? gdk_display_get_monitor_at_window(d, gw) : gdk_display_get_primary_monitor(d);
            if (!m) m = gdk_display_get_monitor(d, 0);
            if (!m) return false;
            GdkRectangle area;
            gdk_monitor_get_workarea(m, &area);
            int w = 0, h = 0;
            gtk_window_get_size(GTK_WINDOW(v->window), &w, &h);
            gtk_window_move(GTK_WINDOW(v->window), area.x + (area.width - w) / 2, area.y + (area.height - h) / 2);
            return true;
        });
    }
    bool set_always_on_top(const std::string& label, bool on) override {
        return window(label).with([on](View* v) { gtk_window_set_keep_above(GTK_WINDOW(v->window), on); });
    }
    bool set_focusable(const std::string& label, bool on) override {
        return window(label).with([on](View* v) { gtk_window_set_accept_focus(GTK_WINDOW(v->window), on); });
    }
    std::optional<bool> focusable(const std::string& label) override {
        return window(label).read([](View* v) { return gtk_window_get_accept_focus(GTK_WINDOW(v->window)) != FALSE; });
    }
    bool set_enabled(const std::string& label, bool on) override {
        return window(label).with([on](View* v) { gtk_widget_set_sensitive(v->window, on); });
    }
    bool set_ignore_cursor_events(const std::string& label, bool ignore) override {
        std::uint64_t seq = 0;
        {
            std::lock_guard l(facts_mutex_);
            auto it = facts_.find(label);
            if (it == facts_.end()) return false;
            seq = ++it->second.ignore_seq;
            it->second.ignore_wanted = ignore;
        }
        if (gtk_calls::on_main()) return apply_ignore(label, seq);
        std::weak_ptr<GtkShell> weak = weak_from_this();
        invoke_on_main_context([weak, label, seq] {
            if (auto self = weak.lock()) self->apply_ignore(label, seq);
        });
        return true;
    }
    bool start_dragging(const std::string& label) override {
        return window(label).with([](View* v) {
            GdkDevice* pointer = pointer_of(gtk_widget_get_display(v->window));
            if (!pointer) return false;
            int x = 0, y = 0;
            gdk_device_get_position(pointer, nullptr, &x, &y);
            gtk_window_begin_move_drag(GTK_WINDOW(v->window), 1, x, y, gtk_get_current_event_time());
            return true;
        });
    }
    std::optional<Point> outer_position(const std::string& label) override {
        return realized_window(label).read([](GdkWindow* gw) {
            Frame f = frame_of(gw);
            return Point{f.x, f.y};
        });
    }
    std::optional<Point> inner_position(const std::string& label) override {
        return realized_window(label).read([](GdkWindow* gw) {
            int x = 0, y = 0;
            gdk_window_get_origin(gw, &x, &y);
            double s = gdk_window_get_scale_factor(gw);
            return Point{x * s, y * s};
        });
    }
    std::optional<Extent> inner_size(const std::string& label) override {
        return window(label).read([](View* v) {
            int w = 0, h = 0;
            gtk_window_get_size(GTK_WINDOW(v->window), &w, &h);
            double s = gtk_widget_get_scale_factor(v->window);
            return Extent{w * s, h * s};
        });
    }
    std::optional<Extent> outer_size(const std::string& label) override {
        return realized_window(label).read([](GdkWindow* gw) {
            Frame f = frame_of(gw);
            return Extent{f.width, f.height};
        });
    }
    std::optional<double> scale_factor(const std::string& label) override {
        return window(label).read([](View* v) { return static_cast<double>(gtk_widget_get_scale_factor(v->window)); });
    }
    std::optional<bool> is_visible(const std::string& label) override {
        return window(label).read([](View* v) { return gtk_widget_get_visible(v->window) != FALSE; });
    }
    std::optional<Point> cursor_position() override {
        if (!gtk_calls::on_main()) return gtk_calls::on_main_wait([&] { return cursor_position(); });
        GdkDisplay* d = gdk_display_get_default();
        GdkDevice* pointer = pointer_of(d);
        if (!pointer) return std::nullopt;
        GdkScreen* screen = nullptr;
        int x = 0, y = 0;
        gdk_device_get_position(pointer, &screen, &x, &y);
        GdkMonitor* m = gdk_display_get_monitor_at_point(d, x, y);
        double s = m ? gdk_monitor_get_scale_factor(m) : 1;
        return Point{x * s, y * s};
    }
    bool set_cursor_position(Point at) override {
        if (!gtk_calls::on_main()) return gtk_calls::on_main_wait([&] { return set_cursor_position(at); });
        GdkDisplay* d = gdk_display_get_default();
        GdkDevice* pointer = pointer_of(d);
        if (!pointer) return false;
        // GDK places the pointer in logical pixels: use the scale of the monitor holding the point.
        double s = 1;
        for (int i = 0, n = gdk_display_get_n_monitors(d); i < n; ++i) {
            GdkMonitor* m = gdk_display_get_monitor(d, i);
            GdkRectangle g;
            gdk_monitor_get_geometry(m, &g);
            int f = gdk_monitor_get_scale_factor(m);
            if (at.x >= g.x * f && at.x < (g.x + g.width) * f && at.y >= g.y * f && at.y < (g.y + g.height) * f) {
                s = f;
                break;
            }
        }
        gdk_device_warp(pointer, gdk_display_get_default_screen(d), static_cast<int>(std::lround(at.x / s)),
                        static_cast<int>(std::lround(at.y / s)));
        gdk_display_flush(d);
        return true;
    }
    std::optional<std::vector<MonitorInfo>> monitors() override {
        if (!gtk_calls::on_main()) return gtk_calls::on_main_wait([&] { return monitors(); });
        GdkDisplay* d = gdk_display_get_default();
        if (!d) return std::nullopt;
        if (auto listed = randr_monitors(d)) return listed;
        std::vector<MonitorInfo> out;
        int n = gdk_display_get_n_monitors(d);
        for (int i = 0; i < n; ++i)
            if (GdkMonitor* m = gdk_display_get_monitor(d, i)) out.push_back(monitor_info(m));
        return out;
    }

    bool set_outer_position(const std::string& label, int x, int y) override {
        return window(label).with([&](View* v) {
            int s = gtk_widget_get_scale_factor(v->window);
            gtk_window_move(GTK_WINDOW(v->window), x / s, y / s);
        });
    }
    bool set_outer_size(const std::string& label, unsigned width, unsigned height) override {
        return window(label).with([&](View* v) { return resize(v, width, height); });
    }
    std::optional<bool> is_minimized(const std::string& label) override {
        return realized_window(label).read([](GdkWindow* gw) { return (gdk_window_get_state(gw) & GDK_WINDOW_STATE_ICONIFIED) != 0; });
    }
    std::optional<bool> is_maximized(const std::string& label) override {
        return realized_window(label).read([](GdkWindow* gw) { return (gdk_window_get_state(gw) & GDK_WINDOW_STATE_MAXIMIZED) != 0; });
    }
    bool maximize(const std::string& label) override {
        return window(label).with([](View* v) { gtk_window_maximize(GTK_WINDOW(v->window)); });
    }
    bool unminimize(const std::string& label) override {
        return window(label).with([](View* v) { gtk_window_deiconify(GTK_WINDOW(v->window)); });
    }
    std::optional<MonitorInfo> primary_monitor() override {
        if (!gtk_calls::on_main()) return gtk_calls::on_main_wait([&] { return primary_monitor(); });
        GdkDisplay* d = gdk_display_get_default();
        if (!d) return std::nullopt;
        // X may leave no output marked primary; the first one then stands in.
        if (auto listed = randr_monitors(d)) {
            for (auto& m : *listed)
                if (m.primary) return m;
            return listed->front();
        }
        GdkMonitor* m = gdk_display_get_primary_monitor(d);
        if (!m && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
        if (!m) return std::nullopt;
        return monitor_info(m);
    }
    std::optional<MonitorInfo> current_monitor(const std::string& label) override {
        return realized_window(label).read([](GdkWindow* gw) { return monitor_of(gw); });
    }
    std::optional<NativeWindow> native_id(const std::string& label) override {
        std::lock_guard l(facts_mutex_);
        auto it = facts_.find(label);
        if (it == facts_.end() || it->second.xid == 0) return std::nullopt;
        return it->second.xid;
    }
    std::optional<double> zoom_level(const std::string& label) override {
        std::lock_guard l(facts_mutex_);
        auto it = facts_.find(label);
        if (it == facts_.end()) return std::nullopt;
        return it->second.zoom;
    }
    bool set_zoom_level(const std::string& label, double zoom) override {
        return window(label).with([zoom](View* v) {
            if (!(zoom > 0)) return false;
            webkit_web_view_set_zoom_level(v->view, zoom);
            return true;
        });
    }
    bool set_min_size(const std::string& label, unsigned width, unsigned height) override {
        return window(label).with([&](View* v) {
            GdkGeometry g{};
            g.min_width = static_cast<int>(width);
            g.min_height = static_cast<int>(height);
            // Without the hint GTK falls back to the content's own request, which is what "none" means.
            gtk_window_set_geometry_hints(GTK_WINDOW(v->window), nullptr, &g,
                                          width == 0 && height == 0 ? GdkWindowHints{} : GDK_HINT_MIN_SIZE);
        });
    }
    bool restack_below(const std::string& label, NativeWindow sibling) override {
        return window(label).with([sibling](View* v) { return gtk_window_restack_below(v->window, sibling); });
    }
    std::optional<std::string> page_url(const std::string& label) override {
        return window(label).read([](View* v) { return gtk_calls::view_uri(v->view); });
    }
    bool navigate(const std::string& label, const std::string& url) override {
        return window(label).with([&](View* v) { webkit_web_view_load_uri(v->view, url.c_str()); });
    }

private:
    // What other threads may read without waiting for the main loop, and the click-through
    // value wanted last.
    struct ViewFacts {
        NativeWindow xid = 0;
        double zoom = 1.0;
        bool ignore_wanted = false;
        std::uint64_t ignore_seq = 0;
    };

    bool apply_ignore(const std::string& label, std::uint64_t seq) {
        bool ignore = false;
        {
            std::lock_guard l(facts_mutex_);
            auto it = facts_.find(label);
            // A newer call has been recorded: it applies (or has applied) its own value.
            if (it == facts_.end() || it->second.ignore_seq != seq) return it != facts_.end();
            ignore = it->second.ignore_wanted;
        }
        GdkWindow* gw = realized(label);
        if (!gw) return false;
        if (ignore) {
            cairo_region_t* empty = cairo_region_create();
            gdk_window_input_shape_combine_region(gw, empty, 0, 0);
            cairo_region_destroy(empty);
        } else {
            gdk_window_input_shape_combine_region(gw, nullptr, 0, 0);
        }
        return true;
    }

    // `width` and `height` in physical pixels, as the callers give them.
    bool resize(View* v, unsigned width, unsigned height) {
        int s = gtk_widget_get_scale_factor(v->window);
        int w = static_cast<int>(width / static_cast<unsigned>(s)), h = static_cast<int>(height / static_cast<unsigned>(s));
        if (w <= 0 || h <= 0) return false;
        // A window that cannot be resized takes its content's request (and its default size) as
        // its size; GTK only gives it a new one while it is resizable, until the size arrives.
        if (v->fixed && (!gtk_window_get_resizable(GTK_WINDOW(v->window)) || v->settle_width > 0)) {
            gtk_widget_set_size_request(GTK_WIDGET(v->view), w, h);
            gtk_window_set_default_size(GTK_WINDOW(v->window), w, h);
            v->settle_width = w;
            v->settle_height = h;
            const std::uint64_t seq = ++v->settle_seq;
            gtk_window_set_resizable(GTK_WINDOW(v->window), TRUE);
            gtk_window_resize(GTK_WINDOW(v->window), w, h);
            // A size the window manager refuses must not leave the window resizable for good.
            struct Late {
                std::weak_ptr<GtkShell> shell;
                std::string label;
                std::uint64_t seq;
            };
            g_timeout_add_full(
                G_PRIORITY_DEFAULT, 2000,
                [](gpointer p) -> gboolean {
                    auto* late = static_cast<Late*>(p);
                    if (auto self = late->shell.lock())
                        if (auto* view = self->find(late->label); view && view->settle_seq == late->seq) settle(view);
                    return G_SOURCE_REMOVE;
                },
                new Late{weak_from_this(), v->label, seq}, [](gpointer p) { delete static_cast<Late*>(p); });
            return true;
        }
        gtk_window_resize(GTK_WINDOW(v->window), w, h);
        return true;
    }

    // The monitor a realised window is on.
    static std::optional<MonitorInfo> monitor_of(GdkWindow* gw) {
        if (auto listed = randr_monitors(gdk_window_get_display(gw))) {
            // The monitor holding most of the window's frame; its centre's when it overlaps none.
            GdkRectangle f;
            gdk_window_get_frame_extents(gw, &f);
            int s = gdk_window_get_scale_factor(gw);
            long fx = long(f.x) * s, fy = long(f.y) * s, fw = long(f.width) * s, fh = long(f.height) * s;
            const MonitorInfo* best = nullptr;
            long best_area = -1;
            for (auto& m : *listed) {
                long w = std::min(fx + fw, long(m.x) + m.width) - std::max(fx, long(m.x));
                long h = std::min(fy + fh, long(m.y) + m.height) - std::max(fy, long(m.y));
                long area = w > 0 && h > 0 ? w * h : 0;
                if (area > best_area) best_area = area, best = &m;
            }
            if (best && best_area > 0) return *best;
            return listed->front();
        }
        GdkMonitor* m = gdk_display_get_monitor_at_window(gdk_window_get_display(gw), gw);
        if (!m) return std::nullopt;
        return monitor_info(m);
    }

    // A window's frame, its decorations included, in physical pixels.
    struct Frame {
        double x, y, width, height;
    };
    static Frame frame_of(GdkWindow* gw) {
        GdkRectangle r;
        gdk_window_get_frame_extents(gw, &r);
        double s = gdk_window_get_scale_factor(gw);
        return {r.x * s, r.y * s, r.width * s, r.height * s};
    }

    // The pointer of the display's default seat; null without one.
    static GdkDevice* pointer_of(GdkDisplay* d) {
        GdkSeat* seat = d ? gdk_display_get_default_seat(d) : nullptr;
        return seat ? gdk_seat_get_pointer(seat) : nullptr;
    }

    static void fill_work_area(GdkMonitor* m, MonitorInfo& info) {
        GdkRectangle a;
        gdk_monitor_get_workarea(m, &a);
        int s = gdk_monitor_get_scale_factor(m);
        info.work_x = a.x * s;
        info.work_y = a.y * s;
        info.work_width = static_cast<unsigned>(a.width * s);
        info.work_height = static_cast<unsigned>(a.height * s);
    }

    static MonitorInfo monitor_info(GdkMonitor* m) {
        GdkRectangle g;
        gdk_monitor_get_geometry(m, &g);
        int s = gdk_monitor_get_scale_factor(m);
        MonitorInfo info;
        if (const char* model = gdk_monitor_get_model(m)) info.name = model;
        info.x = g.x * s;
        info.y = g.y * s;
        info.width = static_cast<unsigned>(g.width * s);
        info.height = static_cast<unsigned>(g.height * s);
        info.scale = s;
        fill_work_area(m, info);
        return info;
    }

    // Main loop only, as the views are.
    View* find(const std::string& label) {
        auto it = views_.find(label);
        return it == views_.end() ? nullptr : it->second.get();
    }
    // The GDK window of `label`; null while it is not realised.
    GdkWindow* realized(const std::string& label) {
        View* v = find(label);
        return v ? gtk_widget_get_window(v->window) : nullptr;
    }

    // What the calls of other threads name (see gtk_calls.h): the window of `label`, and its GDK
    // window once realised.
    gtk_calls::Target<View> window(const std::string& label) { return {[this, &label] { return find(label); }}; }
    gtk_calls::Target<GdkWindow> realized_window(const std::string& label) { return {[this, &label] { return realized(label); }}; }

    View* view_of(WebKitWebView* wv) {
        for (auto& [k, v] : views_)
            if (v->view == wv) return v.get();
        return nullptr;
    }

    void drain_emits() {
        std::deque<std::pair<std::string, std::string>> batch;
        {
            std::lock_guard l(emit_mutex_);
            batch.swap(emit_queue_);
            emit_scheduled_ = false;
        }
        std::vector<View*> touched;
        for (auto& [label, envelope] : batch) {
            View* v = find(label);
            if (!v) continue;  // a window that does not exist drops the event
            v->pending.push_back(std::move(envelope));
            if (std::find(touched.begin(), touched.end(), v) == touched.end()) touched.push_back(v);
        }
        for (View* v : touched) flush(v);
    }

    // One evaluation per batch keeps a burst of events cheap and in order. Right after a
    // commit the new document may not have run its document-start script yet; the batch
    // then answers false and goes back to the front of the queue for another try. Events the
    // page must answer (a window's close request, its data) are never given up on: they wait
    // for the page API however long the page takes to get it, and each is delivered once.
    void flush(View* v) {
        if (v->pending.empty() || v->in_flight || !v->committed) return;
        // Once refused, the page is asked whether it has the page API before the events go again:
        // a large event goes in pieces of megabytes, too much to send at every try.
        if (v->retries > 0 || v->probe_first) return probe(v);
        std::shared_ptr<Batch> batch;
        if (v->pending.front().size() > kPiecedEvent) {
            batch = send_in_pieces(v, std::move(v->pending.front()));
            v->pending.erase(v->pending.begin());
        } else {
            // Up to the next large event, which goes on its own.
            auto end = v->singly ? v->pending.begin() + 1
                                 : std::find_if(v->pending.begin(), v->pending.end(), [](const std::string& e) { return e.size() > kPiecedEvent; });
            batch = std::make_shared<Batch>(build_batch({std::make_move_iterator(v->pending.begin()), std::make_move_iterator(end)}));
            v->pending.erase(v->pending.begin(), end);
        }
        v->in_flight = true;
        struct Job {
            std::weak_ptr<View> view;
            std::shared_ptr<Batch> batch;
            std::uint64_t document;
        };
        auto* job = new Job{views_.at(v->label), batch, v->document};
        const std::string& js = batch->script;
        webkit_web_view_evaluate_javascript(
            v->view, js.c_str(), static_cast<gssize>(js.size()), nullptr, nullptr, nullptr,
            [](GObject* src, GAsyncResult* res, gpointer p) {
                std::unique_ptr<Job> job(static_cast<Job*>(p));
                GError* err = nullptr;
                JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, &err);
                bool delivered = value && jsc_value_to_boolean(value);
                const bool failed = err != nullptr;
                if (value) g_object_unref(value);
                if (err) g_error_free(err);
                auto v = job->view.lock();
                if (!v) return;  // the window is gone; so are its events
                v->in_flight = false;
                // Answered by a document that has since been replaced (the script ran in the
                // old one, or in the new one before its page API): what it took was its own,
                // what it refused is the new document's, ahead of anything sent since.
                const bool replaced = job->document != v->document;
                if (!delivered) {
                    auto again = job->batch->take_envelopes();
                    v->pending.insert(v->pending.begin(), std::make_move_iterator(again.begin()), std::make_move_iterator(again.end()));
                    if (!replaced && failed && v->committed) return v->shell->failed(v, again.size());
                    if (!replaced) return v->shell->refused(v);
                } else if (!replaced) {
                    v->shell->accepted(v.get());
                    v->failures = 0;
                    if (v->pending.empty()) v->singly = false;
                }
                v->shell->flush(v.get());
            },
            job);
    }

    // Whether the current document has the page API yet: one small evaluation.
    void probe(View* v) {
        v->in_flight = true;
        struct Job {
            std::weak_ptr<View> view;
            std::uint64_t document;
        };
        auto* job = new Job{views_.at(v->label), v->document};
        static constexpr std::string_view kProbe = "!!(window.__k4_deliver && window.__k4_deliver_pieces)";
        webkit_web_view_evaluate_javascript(
            v->view, kProbe.data(), static_cast<gssize>(kProbe.size()), nullptr, nullptr, nullptr,
            [](GObject* src, GAsyncResult* res, gpointer p) {
                std::unique_ptr<Job> job(static_cast<Job*>(p));
                GError* err = nullptr;
                JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, &err);
                bool ready = value && jsc_value_to_boolean(value);
                if (value) g_object_unref(value);
                if (err) g_error_free(err);
                auto v = job->view.lock();
                if (!v) return;
                v->in_flight = false;
                if (job->document == v->document) {
                    if (!ready) return v->shell->refused(v);
                    v->shell->accepted(v.get());
                    v->probe_first = false;
                }
                v->shell->flush(v.get());
            },
            job);
    }

    // The current document has no page API yet: asked again soon for about a second (a new
    // document runs its first script within that on a loaded machine), then every tenth of a
    // second, for as long as the document lives. The log says so once per document.
    static constexpr int kQuickTries = 200;
    void refused(const std::shared_ptr<View>& v) {
        ++v->retries;
        if (v->retries > kQuickTries && !v->told_waiting) {
            v->told_waiting = true;
            g_printerr("[窗口] %s 的页面还没有事件接口，%zu 个事件等它\n", v->label.c_str(), v->pending.size());
        }
        retry_later(v, v->retries > kQuickTries ? 100 : 5);
    }
    // The script did not run at all (a page without the API answers false). Where a probe
    // then finds the API there, one of the events is not JSON; a page whose process has just
    // ended answers no probe, and waits like any page without the API. An event that is not
    // JSON must not take the others with it: they go one at a time, and one that fails alone
    // twice in a page with the API is left out, with its name in the log.
    void failed(const std::shared_ptr<View>& v, std::size_t events) {
        v->probe_first = true;
        if (events > 1) {
            v->singly = true;
        } else if (++v->failures >= 2) {
            // The envelope is ["<name>",<payload>]: the name, for the log.
            const std::string& e = v->pending.front();
            std::size_t name_end = e.find("\",", 2);
            std::string name = e.substr(2, name_end == std::string::npos ? 0 : std::min<std::size_t>(name_end - 2, 80));
            g_printerr("[窗口] %s 的页面运行不了事件 %s（内容不是 JSON），丢弃\n", v->label.c_str(), name.c_str());
            v->pending.erase(v->pending.begin());
            v->failures = 0;
        }
        retry_later(v, 5);
    }
    void accepted(View* v) {
        if (v->told_waiting) g_printerr("[窗口] %s 的页面有了事件接口，等着的事件送出\n", v->label.c_str());
        v->told_waiting = false;
        v->retries = 0;
    }

    // The pieces go out one evaluation each, in order and without waiting; the batch's own script
    // then puts them together on the page, and answers false when the page lacks one (a new
    // document came in between): the whole event is sent again.
    // The envelope's long strings without escapes go as texts of their own after it, each in
    // their place replaced by a mark the page swaps back (the mark carries this shell's own
    // random key, which no payload can know).
    std::shared_ptr<Batch> send_in_pieces(View* v, std::string envelope) {
        std::uint64_t id = ++piece_serial_;
        std::string_view whole(envelope);
        auto cuts = raw_long_strings(whole, kPieceBytes);
        std::vector<std::string_view> texts;
        std::string rest;
        if (cuts.empty()) {
            texts.push_back(whole);
        } else {
            std::size_t from = 0;
            for (std::size_t k = 0; k < cuts.size(); ++k) {
                rest.append(whole.substr(from, cuts[k].first - from));
                rest += piece_mark_ + std::to_string(k + 1);
                from = cuts[k].second;
            }
            rest.append(whole.substr(from));
            texts.push_back(rest);
            for (auto [at, end] : cuts) texts.push_back(whole.substr(at, end - at));
        }
        std::size_t count = 0;
        std::string starts;  // the first piece of each text
        for (std::string_view text : texts) {
            if (!starts.empty()) starts += ",";
            starts += std::to_string(count);
            std::size_t at = 0;
            do {
                std::size_t end = piece_end(text, at);
                std::string js = piece_script(id, count++, text.substr(at, end - at));
                webkit_web_view_evaluate_javascript(v->view, js.c_str(), static_cast<gssize>(js.size()), nullptr, nullptr, nullptr, nullptr, nullptr);
                at = end;
            } while (at < text.size());
        }
        auto batch = std::make_shared<Batch>();
        batch->script = "window.__k4_deliver_pieces ? window.__k4_deliver_pieces(" + std::to_string(id) + "," + std::to_string(count) +
                        (cuts.empty() ? std::string() : ",[" + starts + "],\"" + piece_mark_ + "\"") + ") : false";
        batch->pieced = std::move(envelope);
        return batch;
    }

    void retry_later(const std::shared_ptr<View>& v, guint ms) {
        auto* weak = new std::weak_ptr<View>(v);
        g_timeout_add_full(
            G_PRIORITY_DEFAULT, ms,
            [](gpointer p) -> gboolean {
                if (auto v = static_cast<std::weak_ptr<View>*>(p)->lock()) v->shell->flush(v.get());
                return G_SOURCE_REMOVE;
            },
            weak, [](gpointer p) { delete static_cast<std::weak_ptr<View>*>(p); });
    }

    // ---- scheme handlers (main thread)

    static void on_asset_request(WebKitURISchemeRequest* req, gpointer self_ptr) {
        auto* self = static_cast<GtkShell*>(self_ptr);
        WebKitWebView* wv = webkit_uri_scheme_request_get_web_view(req);
        const char* uri = webkit_uri_scheme_request_get_uri(req);
        GUri* parsed = uri ? g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr) : nullptr;
        auto responder = std::make_shared<SchemeResponder>(req, wv, std::vector<std::pair<std::string, std::string>>{});
        if (!parsed || g_strcmp0(g_uri_get_host(parsed), "localhost") != 0 || g_uri_get_port(parsed) != -1) {
            if (parsed) g_uri_unref(parsed);
            responder->respond({404, "text/plain; charset=utf-8", {}, "not found"});
            return;
        }
        std::string path = g_uri_get_path(parsed);
        if (const char* q = g_uri_get_query(parsed)) path += std::string("?") + q;
        g_uri_unref(parsed);
        View* v = self->view_of(wv);
        self->hooks_->serve_asset(v ? v->label : std::string(), path, responder);
    }

    static void on_channel_request(WebKitURISchemeRequest* req, gpointer self_ptr) {
        auto* self = static_cast<GtkShell*>(self_ptr);
        WebKitWebView* wv = webkit_uri_scheme_request_get_web_view(req);

        ChannelRequest c;
        if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(req)) {
            SoupMessageHeadersIter it;
            soup_message_headers_iter_init(&it, h);
            const char *name, *value;
            while (soup_message_headers_iter_next(&it, &name, &value)) c.headers[lower(name)] = value;
        }
        // CORS: echo the app origin only, so no other origin can read a reply.
        std::vector<std::pair<std::string, std::string>> cors;
        auto origin = c.headers.find("origin");
        if (origin != c.headers.end() && origin->second == kAppOrigin) {
            cors.emplace_back("Access-Control-Allow-Origin", kAppOrigin);
            cors.emplace_back("Access-Control-Expose-Headers", "X-K4-Reply");
        }
        auto responder = std::make_shared<SchemeResponder>(req, wv, std::move(cors));

        const char* method = webkit_uri_scheme_request_get_http_method(req);
        c.method = method ? method : "GET";
        if (c.method == "OPTIONS") {
            responder->respond({204, "", {{"Access-Control-Allow-Methods", "POST"}, {"Access-Control-Allow-Headers", "*"}}, ""});
            return;
        }
        View* v = self->view_of(wv);
        if (!v) {
            responder->respond({403, "application/json", {{"X-K4-Reply", "reject"}}, "\"IPC_CALLER_UNKNOWN\""});
            return;
        }
        c.label = v->label;
        c.url = gtk_calls::view_uri(wv).value_or("");
        const char* path = webkit_uri_scheme_request_get_path(req);
        GChars decoded(path ? g_uri_unescape_string(path, nullptr) : nullptr);
        std::string p = decoded ? decoded.get() : (path ? path : "");
        while (!p.empty() && p.front() == '/') p.erase(p.begin());
        c.path = std::move(p);

        if (GObj<GInputStream> body{webkit_uri_scheme_request_get_http_body(req)}) {
            char buf[65536];
            for (;;) {
                gssize n = g_input_stream_read(body.get(), buf, sizeof buf, nullptr, nullptr);
                if (n <= 0) break;
                c.body.append(buf, static_cast<std::size_t>(n));
            }
        }
        self->hooks_->channel(std::move(c), responder);
    }

    // ---- signals (main thread)

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer p) {
        auto* v = static_cast<View*>(p);
        return v->shell->hooks_->close_requested(v->label) ? FALSE : TRUE;
    }

    static void on_destroy(GtkWidget*, gpointer p) {
        auto* v = static_cast<View*>(p);
        GtkShell* self = v->shell;
        std::string label = v->label;
        g_signal_handlers_disconnect_by_data(v->view, v);
        g_signal_handlers_disconnect_by_data(v->window, v);
        auto node = self->views_.extract(label);  // `v` lives until the end of this scope
        {
            std::lock_guard l(self->facts_mutex_);
            self->facts_.erase(label);
        }
        self->hooks_->window_event(label, WindowEvent::Destroyed);
        if (self->views_.empty()) self->hooks_->last_window_closed();
    }

    static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer p) {
        auto* v = static_cast<View*>(p);
        v->shell->hooks_->window_event(v->label, WindowEvent::FocusIn);
        return FALSE;
    }
    static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer p) {
        auto* v = static_cast<View*>(p);
        v->shell->hooks_->window_event(v->label, WindowEvent::FocusOut);
        return FALSE;
    }
    static void on_scale(GObject*, GParamSpec*, gpointer p) {
        auto* v = static_cast<View*>(p);
        v->shell->hooks_->window_event(v->label, WindowEvent::ScaleChanged);
    }
    static void on_zoom(WebKitWebView* view, GParamSpec*, gpointer p) {
        auto* v = static_cast<View*>(p);
        std::lock_guard l(v->shell->facts_mutex_);
        if (auto it = v->shell->facts_.find(v->label); it != v->shell->facts_.end())
            it->second.zoom = webkit_web_view_get_zoom_level(view);
    }
    // Ends a size change of a fixed window: it takes no size from the user again.
    static void settle(View* v) {
        if (v->settle_width == 0) return;
        v->settle_width = v->settle_height = 0;
        gtk_window_set_resizable(GTK_WINDOW(v->window), FALSE);
    }
    static void on_size_allocate(GtkWidget*, GdkRectangle* a, gpointer p) {
        auto* v = static_cast<View*>(p);
        if (v->settle_width > 0 && a->width == v->settle_width && a->height == v->settle_height) settle(v);
    }

    static gboolean on_configure(GtkWidget*, GdkEvent*, gpointer p) {
        auto* v = static_cast<View*>(p);
        v->shell->hooks_->window_event(v->label, WindowEvent::Moved);
        return FALSE;
    }

    // The page's first frame reaches the screen some 100 ms after the page drew it (the engine's
    // raster and composition of the window); what the page starts meanwhile holds it off the
    // screen. The first draw of the view after the load finished is that frame: once it has gone
    // through the main loop (an idle below the toolkit's redraw), the page hears of it
    // (`K4LateScripts.windowDrew`, which starts the page's rest). A page without it ignores it.
    static void tell_first_frame_drawn(View* v) {
        if (v->first_draw_handler) return;
        v->first_draw_handler = g_signal_connect_after(
            v->view, "draw", G_CALLBACK(+[](GtkWidget* w, cairo_t*, gpointer p) -> gboolean {
                auto* v = static_cast<View*>(p);
                g_signal_handler_disconnect(w, v->first_draw_handler);
                v->first_draw_handler = 0;
                struct Job {
                    std::weak_ptr<GtkShell> shell;
                    std::string label;
                    std::uint64_t document;
                };
                g_idle_add_full(
                    G_PRIORITY_LOW,
                    [](gpointer q) -> gboolean {
                        auto* job = static_cast<Job*>(q);
                        auto self = job->shell.lock();
                        View* v = self ? self->find(job->label) : nullptr;
                        if (v && v->document == job->document)
                            webkit_web_view_evaluate_javascript(
                                v->view, "window.K4LateScripts && typeof K4LateScripts.windowDrew === 'function' && K4LateScripts.windowDrew();",
                                -1, nullptr, nullptr, nullptr, nullptr, nullptr);
                        return G_SOURCE_REMOVE;
                    },
                    new Job{v->shell->weak_from_this(), v->label, v->document}, [](gpointer q) { delete static_cast<Job*>(q); });
                return FALSE;
            }),
            v);
    }

    static void on_load_changed(WebKitWebView*, WebKitLoadEvent ev, gpointer p) {
        auto* v = static_cast<View*>(p);
        switch (ev) {
            case WEBKIT_LOAD_STARTED:
                // Until the new document commits, evaluation would run in the old one and the
                // events would be lost with it: hold them. A batch still being evaluated stays
                // in flight until its answer says what the old document took.
                v->committed = false;
                v->document += 1;
                v->retries = 0;
                v->told_waiting = false;
                v->singly = false;
                v->probe_first = false;
                v->failures = 0;
                v->shell->hooks_->page_load(v->label, PageLoad::Started);
                break;
            case WEBKIT_LOAD_COMMITTED:
                v->committed = true;
                v->shell->flush(v);
                v->shell->hooks_->page_load(v->label, PageLoad::Committed);
                break;
            case WEBKIT_LOAD_FINISHED:
                v->shell->hooks_->page_load(v->label, PageLoad::Finished);
                tell_first_frame_drawn(v);
                break;
            default:
                break;
        }
    }

    static void on_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer p) {
        auto* v = static_cast<View*>(p);
        v->committed = false;
        g_printerr("[窗口] %s 的网页进程意外结束\n", v->label.c_str());
        v->shell->hooks_->window_event(v->label, WindowEvent::ProcessGone);
    }

    // Pages never open windows of their own (window.open, target=_blank): windows are the
    // back end's.
    static GtkWidget* on_create_view(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

    // A native dialog that got past the page API (a frame of its own, a page without it) is
    // answered as dismissed and shows nothing: pages ask through their own cards.
    static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer) {
        auto type = webkit_script_dialog_get_dialog_type(dialog);
        if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM) webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
        // A page must never be able to hold its window open with an unload question.
        if (type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
        return TRUE;
    }

    // ---- file drops from outside (a drag the page started itself stays the page's)

    static GdkAtom uri_list_target(GtkWidget* w, GdkDragContext* ctx) {
        if (gtk_drag_get_source_widget(ctx) == w) return GDK_NONE;
        GtkTargetList* list = gtk_target_list_new(nullptr, 0);
        gtk_target_list_add_uri_targets(list, 0);
        GdkAtom t = gtk_drag_dest_find_target(w, ctx, list);
        gtk_target_list_unref(list);
        return t;
    }

    void emit_drag(View* v, const char* event) {
        std::string payload = std::string(event) == "k4://drag-leave"
                                  ? "null"
                                  : "{\"paths\":" + v->drag_paths_json + ",\"position\":{\"x\":" +
                                        std::to_string(v->drag_x) + ",\"y\":" + std::to_string(v->drag_y) + "}}";
        emit(v->label, event, payload);
    }

    // The file list a drag from outside offers, with the pointer's place kept for the page;
    // GDK_NONE for any other drag.
    static GdkAtom file_drag_at(View* v, GtkWidget* w, GdkDragContext* ctx, gint x, gint y) {
        GdkAtom target = uri_list_target(w, ctx);
        if (target == GDK_NONE) return target;
        double s = gtk_widget_get_scale_factor(w);
        v->drag_x = x * s;
        v->drag_y = y * s;
        v->leave_pending = false;
        return target;
    }

    static void end_drag(View* v) {
        v->drag_phase = View::DragPhase::None;
        v->drag_data_requested = false;
        v->drag_paths_json = "[]";
    }

    static gboolean on_drag_motion(GtkWidget* w, GdkDragContext* ctx, gint x, gint y, guint time, gpointer p) {
        auto* v = static_cast<View*>(p);
        GdkAtom target = file_drag_at(v, w, ctx, x, y);
        if (target == GDK_NONE) return FALSE;
        if (v->drag_phase == View::DragPhase::None) v->drag_phase = View::DragPhase::Over;
        if (!v->drag_data_requested) {
            v->drag_data_requested = true;
            gtk_drag_get_data(w, ctx, target, time);
        } else {
            v->shell->emit_drag(v, "k4://drag-over");
        }
        gdk_drag_status(ctx, GDK_ACTION_COPY, time);
        return TRUE;
    }

    // GTK sends a leave right before every drop; only a leave that no drop follows is one.
    static void on_drag_leave(GtkWidget* w, GdkDragContext* ctx, guint, gpointer p) {
        auto* v = static_cast<View*>(p);
        if (v->drag_phase == View::DragPhase::None || uri_list_target(w, ctx) == GDK_NONE) return;
        v->leave_pending = true;
        auto* weak = new std::weak_ptr<View>(v->shell->views_.at(v->label));
        g_idle_add_full(
            G_PRIORITY_DEFAULT_IDLE,
            [](gpointer q) -> gboolean {
                auto v = static_cast<std::weak_ptr<View>*>(q)->lock();
                if (v && v->leave_pending && v->drag_phase == View::DragPhase::Over) {
                    v->shell->emit_drag(v.get(), "k4://drag-leave");
                    end_drag(v.get());
                }
                if (v) v->leave_pending = false;
                return G_SOURCE_REMOVE;
            },
            weak, [](gpointer q) { delete static_cast<std::weak_ptr<View>*>(q); });
    }

    static gboolean on_drag_drop(GtkWidget* w, GdkDragContext* ctx, gint x, gint y, guint time, gpointer p) {
        auto* v = static_cast<View*>(p);
        GdkAtom target = file_drag_at(v, w, ctx, x, y);
        if (target == GDK_NONE) return FALSE;
        v->drag_phase = View::DragPhase::Drop;
        gtk_drag_get_data(w, ctx, target, time);
        return TRUE;
    }

    static void on_drag_data(GtkWidget* w, GdkDragContext* ctx, gint, gint, GtkSelectionData* data, guint, guint time,
                             gpointer p) {
        auto* v = static_cast<View*>(p);
        if (v->drag_phase == View::DragPhase::None) return;
        g_signal_stop_emission_by_name(w, "drag-data-received");
        std::string paths = "[";
        std::vector<std::string> local;
        if (gchar** uris = gtk_selection_data_get_uris(data)) {
            for (gchar** u = uris; *u; ++u) {
                GChars path(g_filename_from_uri(*u, nullptr, nullptr));
                if (!path) continue;  // only local files have a path
                if (!local.empty()) paths += ",";
                paths += js_string(path.get());
                local.emplace_back(path.get());
            }
            g_strfreev(uris);
        }
        v->drag_paths_json = paths + "]";
        if (v->drag_phase == View::DragPhase::Drop) {
            v->shell->hooks_->files_dropped(v->label, local);
            v->shell->emit_drag(v, "k4://drag-drop");
            gtk_drag_finish(ctx, TRUE, FALSE, time);
            end_drag(v);
        } else {
            v->shell->emit_drag(v, "k4://drag-over");
        }
    }

    std::shared_ptr<ShellHooks> hooks_;
    GtkShellOptions options_;
    std::shared_future<std::string> font_families_;  // the document-start line naming them, or nothing
    GObj<WebKitWebContext> context_;
    std::unordered_map<std::string, std::shared_ptr<View>> views_;
    std::mutex facts_mutex_;
    std::map<std::string, ViewFacts> facts_;
    std::mutex emit_mutex_;
    std::deque<std::pair<std::string, std::string>> emit_queue_;
    bool emit_scheduled_ = false;
    std::uint64_t piece_serial_ = 0;  // main thread
    const std::string piece_mark_ = make_piece_mark();
};

}  // namespace

bool web_engine_has_feature(const char* identifier) { return switch_engine_feature(nullptr, identifier, false); }

std::shared_ptr<WindowShell> make_gtk_window_shell(std::shared_ptr<ShellHooks> hooks, GtkShellOptions options) {
    if (!gtk_available()) return nullptr;
    return std::make_shared<GtkShell>(std::move(hooks), std::move(options));
}

}  // namespace k4::platform
