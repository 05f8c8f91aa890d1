// The floor for the program's start-up and idle memory: a minimal WebKitGTK window (one web
// view, one small page with a card drawn by CSS) that prints one line "painted <ms>" once the
// page has been laid out and two frames have been drawn after its load. bench/shell/startup
// starts it beside the program, in the same environment, and reads that line; then it measures
// the idle tree. It stays up until its standard input closes.
//   build/bench/shell/minimal_view [VIEWS]   (more views: more web processes, for the memory floor)
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {

const char* kPage =
    "<!doctype html><html><head><meta charset=utf-8><style>"
    "body{margin:0;background:#1b1d22;font:14px sans-serif;color:#eee}"
    ".card{margin:24px;padding:16px;border-radius:12px;background:#2a2d35;box-shadow:0 4px 16px #0008}"
    "</style></head><body><div class=card><h3>卡片</h3><p>最小的网页窗口</p></div></body></html>";

int g_views = 1;
int g_painted = 0;

void on_painted(GObject* view, GAsyncResult* res, gpointer) {
    GError* err = nullptr;
    JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), res, &err);
    if (v) g_object_unref(v);
    if (err) g_error_free(err);
    if (++g_painted == g_views) {
        std::printf("painted\n");
        std::fflush(stdout);
    }
}

void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    // Two animation frames after the load: the first frame with the card has been drawn.
    const char* script =
        "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); return 1;";
    webkit_web_view_call_async_javascript_function(view, script, -1, nullptr, nullptr, nullptr, nullptr, on_painted,
                                                   nullptr);
}

gboolean on_stdin(GIOChannel*, GIOCondition, gpointer) {
    gtk_main_quit();
    return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "minimal_view needs a display\n");
        return 2;
    }
    if (argc > 1) g_views = std::max(1, std::atoi(argv[1]));
    for (int i = 0; i < g_views; ++i) {
        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(window), 480, 360);
        // One web context per view, as each of the program's web processes has its own.
        WebKitWebContext* context = i == 0 ? webkit_web_context_get_default() : webkit_web_context_new();
        auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
        g_signal_connect(view, "load-changed", G_CALLBACK(on_load), nullptr);
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
        gtk_widget_show_all(window);
        webkit_web_view_load_html(view, kPage, "about:blank");
    }
    GIOChannel* in = g_io_channel_unix_new(0);
    g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_stdin, nullptr);
    gtk_main();
    return 0;
}
