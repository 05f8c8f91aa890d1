// The floor for the program's start-up and idle memory: a minimal WebKitGTK window (one web
// view, one small page with a card drawn by CSS) that prints one line "painted <ms>" once the
// page has been laid out and two frames have been drawn after its load. bench/shell/startup
// starts it beside the program, in the same environment, and reads that line; then it measures
// the idle tree. It stays up until its standard input closes.
//   build/bench/shell/minimal_view [VIEWS] [--size=WxH] [--transparent]
// More views: more web processes, for the memory floor. --size and --transparent make the window
// what the program's main window is (its size, an RGBA visual with the page's background
// clear), so the floor pays the same painting and compositing per frame. The engine is set up
// as the program sets up its own (below), so both draw the same way on a machine without a GPU.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

const char* kPage =
    "<!doctype html><html><head><meta charset=utf-8><style>"
    "body{margin:0;background:#1b1d22;font:14px sans-serif;color:#eee}"
    ".card{margin:24px;padding:16px;border-radius:12px;background:#2a2d35;box-shadow:0 4px 16px #0008}"
    "</style></head><body><div class=card><h3>卡片</h3><p>最小的网页窗口</p></div></body></html>";

int g_views = 1;
int g_width = 480, g_height = 360;
bool g_transparent = false;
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

// The program's choice at start (prepare_web_engine, src/platform/linux/gtk_main.cpp; it lives
// in the program's platform library, which the floor does not load): without a render node the
// engine paints on the processor, not through the software GL, the software GL gets half the
// processors the process may use, and windows that are not transparent skip the compositor.
// Left to its defaults the minimal window painted through the software GL, whose shaders a first
// start compiles into an empty cache (about 1 s here): a slower floor than the program's own way.
// bench/shell/startup.bench.mjs also gives the painting variable at exec: set only from here, the
// page paints on the processor as well, but on a fresh HOME the window's first picture reached
// the screen 0.5-0.6 s later.
bool without_gpu() {
    GDir* dir = g_dir_open("/dev/dri", 0, nullptr);
    if (!dir) return true;
    bool none = true;
    while (const char* name = g_dir_read_name(dir))
        if (g_str_has_prefix(name, "renderD")) none = false;
    g_dir_close(dir);
    return none;
}

int main(int argc, char** argv) {
    const bool no_gpu = without_gpu();
    if (no_gpu) {
        g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", FALSE);
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        const int cpus = sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 1;
        g_setenv("LP_NUM_THREADS", std::to_string(std::max(1, cpus / 2)).c_str(), FALSE);
    }
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "minimal_view needs a display\n");
        return 2;
    }
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a.starts_with("--size=")) {
            if (std::sscanf(argv[i] + 7, "%dx%d", &g_width, &g_height) != 2 || g_width <= 0 || g_height <= 0) {
                std::fprintf(stderr, "minimal_view: --size=WxH, got %s\n", argv[i]);
                return 2;
            }
        } else if (a == "--transparent") {
            g_transparent = true;
        } else {
            g_views = std::max(1, std::atoi(argv[i]));
        }
    }
    for (int i = 0; i < g_views; ++i) {
        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(window), g_width, g_height);
        if (g_transparent) {
            if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window)))
                gtk_widget_set_visual(window, rgba);
            gtk_widget_set_app_paintable(window, TRUE);
        }
        // One web context per view, as each of the program's web processes has its own.
        WebKitWebContext* context = i == 0 ? webkit_web_context_get_default() : webkit_web_context_new();
        WebKitSettings* settings = webkit_settings_new();
        if (no_gpu && !g_transparent)
            webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        auto* view = WEBKIT_WEB_VIEW(
            g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, nullptr));
        g_object_unref(settings);
        if (g_transparent) {
            GdkRGBA clear{0, 0, 0, 0};
            webkit_web_view_set_background_color(view, &clear);
        }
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
