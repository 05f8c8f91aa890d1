// The web view's floor for a text of the given length, in the web view the program's shell uses
// (WebKitGTK): a string literal of that many characters evaluated into a page and read by a
// function there, until the answer is back. A plain program: bench/run/whole-run.bench.mjs starts
// it when it drives the real program (whose own view a test cannot evaluate into) and reads its
// one JSON line. The median of three, each with a fresh text. Needs a display (Xvfb will do).
//   build/bench/run/view_floor 28320624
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
    long length = -1;
};

void run_until(const bool& done) {
    while (!done) g_main_context_iteration(nullptr, TRUE);
}

}  // namespace

int main(int argc, char** argv) {
    const long chars = argc > 1 ? std::atol(argv[1]) : 0;
    if (chars <= 0 || !gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "usage: view_floor CHARS (with a display)\n");
        return 2;
    }
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
    auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show_all(window);
    bool loaded = false;
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer p) {
                         if (e == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(p) = true;
                     }),
                     &loaded);
    webkit_web_view_load_html(view, "<!doctype html><script>window.__floorSink = function (s) { return s.length; };</script>", "about:blank");
    run_until(loaded);

    std::vector<double> took;
    for (int round = 0; round < 3; ++round) {
        // A fresh text each time, so no cache of an earlier evaluation can answer.
        std::string script = "window.__floorSink(\"";
        script.append(static_cast<std::size_t>(chars), 'A');
        script[script.size() - 1] = static_cast<char>('a' + round);
        script += "\")";
        Wait w;
        const auto t0 = std::chrono::steady_clock::now();
        webkit_web_view_evaluate_javascript(
            view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
            [](GObject* src, GAsyncResult* res, gpointer p) {
                auto* w = static_cast<Wait*>(p);
                if (JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, nullptr)) {
                    w->length = static_cast<long>(jsc_value_to_double(v));
                    g_object_unref(v);
                }
                w->done = true;
            },
            &w);
        run_until(w.done);
        took.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        if (w.length != chars) {
            std::fprintf(stderr, "the page read %ld characters, not %ld\n", w.length, chars);
            return 1;
        }
    }
    std::sort(took.begin(), took.end());
    std::printf("{\"view_floor_ms\": %.1f}\n", took[1]);
    gtk_widget_destroy(window);
    return 0;
}
