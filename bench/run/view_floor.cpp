// The web view's floor for one capture: that many bytes handed once, as bytes, to a page in the
// web view the program's shell uses (WebKitGTK), the way the shell hands a page a raw body
// (a custom scheme's reply read by fetch into an ArrayBuffer), until the page has them. A plain
// program: bench/run/whole-run.bench.mjs starts it when it drives the real program (whose own
// view a test cannot evaluate into) and reads its one JSON line. The median of five, each with
// fresh bytes. Needs a display (Xvfb will do).
//   build/bench/run/view_floor 7077888
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Wait {
    bool done = false;
    double length = -1;
    std::string error;
};

struct Source {
    long bytes = 0;
    int round = 0;
};

void run_until(const bool& done) {
    while (!done) g_main_context_iteration(nullptr, TRUE);
}

const char kPage[] = "<!doctype html><meta charset=utf-8><title>floor</title>";

void serve(WebKitURISchemeRequest* request, gpointer p) {
    auto* src = static_cast<Source*>(p);
    const std::string path = webkit_uri_scheme_request_get_path(request);
    if (path == "/bytes") {
        // Fresh bytes each round, so no cache of an earlier answer can serve.
        auto* data = static_cast<guint8*>(g_malloc(static_cast<gsize>(src->bytes)));
        std::fill(data, data + src->bytes, static_cast<guint8>(src->round));
        GInputStream* s = g_memory_input_stream_new_from_data(data, src->bytes, g_free);
        webkit_uri_scheme_request_finish(request, s, src->bytes, "application/octet-stream");
        g_object_unref(s);
        return;
    }
    GInputStream* s = g_memory_input_stream_new_from_data(kPage, sizeof kPage - 1, nullptr);
    webkit_uri_scheme_request_finish(request, s, sizeof kPage - 1, "text/html");
    g_object_unref(s);
}

}  // namespace

int main(int argc, char** argv) {
    Source src;
    src.bytes = argc > 1 ? std::atol(argv[1]) : 0;
    if (src.bytes <= 0 || !gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "usage: view_floor BYTES (with a display)\n");
        return 2;
    }
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, "floor", serve, &src, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "floor");
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
    auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show_all(window);
    bool loaded = false;
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer p) {
                         if (e == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(p) = true;
                     }),
                     &loaded);
    webkit_web_view_load_uri(view, "floor://localhost/index.html");
    run_until(loaded);

    const char body[] = "const r = await fetch('floor://localhost/bytes?' + round); return (await r.arrayBuffer()).byteLength;";
    std::vector<double> took;
    for (int round = 1; round <= 5; ++round) {
        src.round = round;
        GVariantDict args;
        g_variant_dict_init(&args, nullptr);
        g_variant_dict_insert(&args, "round", "i", round);
        Wait w;
        const auto t0 = std::chrono::steady_clock::now();
        webkit_web_view_call_async_javascript_function(
            view, body, -1, g_variant_dict_end(&args), nullptr, nullptr, nullptr,
            [](GObject* obj, GAsyncResult* res, gpointer p) {
                auto* w = static_cast<Wait*>(p);
                GError* error = nullptr;
                if (JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(obj), res, &error)) {
                    w->length = jsc_value_to_double(v);
                    g_object_unref(v);
                } else if (error) {
                    w->error = error->message;
                    g_error_free(error);
                }
                w->done = true;
            },
            &w);
        run_until(w.done);
        took.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        if (w.length != static_cast<double>(src.bytes)) {
            std::fprintf(stderr, "the page read %.0f bytes, not %ld %s\n", w.length, src.bytes, w.error.c_str());
            return 1;
        }
    }
    std::sort(took.begin(), took.end());
    std::printf("{\"view_floor_ms\": %.1f}\n", took[took.size() / 2]);
    gtk_widget_destroy(window);
    return 0;
}
