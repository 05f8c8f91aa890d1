// GTK's start and the few GTK pieces the shell needs without any window of its own (the
// terminate signals, a message box). They live apart from the window shell so that a program
// that never opens a web view does not load WebKit: loading it costs every process start about
// 55 ms of symbol look-ups, and the test programs are started hundreds of times.
#include <fontconfig/fontconfig.h>
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/linux/web_engine.h"
#include "platform/os.h"
#include "platform/window_shell.h"

namespace k4::platform {

bool gtk_available() {
    static const bool ok = gtk_init_check(nullptr, nullptr) != FALSE;
    return ok;
}

// Without a GPU render node Mesa can only rasterise on the processor (llvmpipe), and the web
// engine's GPU painting over it compiles every shader the page's gradients, shadows and blurs
// need through LLVM and keeps them with the surfaces: idle, the main page's web process held
// about 500 MiB that way against about 350 MiB with the engine's own processor painting, which
// draws the same pages (WebGL stays as it is; opaque views leave compositing off there too,
// transparent ones cannot, see the window shell). A painting setting made by the user is left
// as it is.
namespace {
bool g_without_gpu = false;
}  // namespace

// The pages' type is 'OPPO Sans' where the machine has it, else Noto Sans CJK SC, the next
// family of their stack. The engine looks an absent family up again for every size and weight
// it draws (one font match over every installed font, 2–3 ms each here), and the main page's
// first layout draws a dozen of them: the program and so its web processes run with the
// system's configuration and one alias more, accepting Noto Sans CJK SC for 'OPPO Sans' after
// whatever has that name. An installed OPPO Sans is still the one drawn; a configuration set
// by the user is left as it is.
std::string ui_font_alias_config(const std::string& system_config) {
    return "<?xml version=\"1.0\"?>\n"
           "<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n"
           "<fontconfig>\n"
           "  <include>" + system_config + "</include>\n"
           "  <alias binding=\"same\">\n"
           "    <family>OPPO Sans</family>\n"
           "    <accept><family>Noto Sans CJK SC</family></accept>\n"
           "  </alias>\n"
           "</fontconfig>\n";
}

namespace {
constexpr const char* kSystemFontConfig = "/etc/fonts/fonts.conf";

// In the user's runtime folder, written again only when it differs: programs of one user
// starting together (a test run's) each write their own temporary file and rename it, so a
// reader never sees half of one.
void alias_absent_ui_font() {
    if (g_getenv("FONTCONFIG_FILE") || g_getenv("FONTCONFIG_PATH")) return;
    const char* runtime = g_getenv("XDG_RUNTIME_DIR");
    std::error_code ec;
    if (!runtime || runtime[0] != '/' || !std::filesystem::is_directory(runtime, ec) ||
        !std::filesystem::is_regular_file(kSystemFontConfig, ec))
        return;
    const std::filesystem::path file = std::filesystem::path(runtime) / "lumivander-k4-fonts.conf";
    const std::string text = ui_font_alias_config(kSystemFontConfig);
    std::string current;
    if (read_file_nofollow(file, current) || current != text) {
        const std::filesystem::path temp = file.string() + "." + std::to_string(::getpid()) + ".tmp";
        std::filesystem::remove(temp, ec);  // one left by an earlier process of the same number
        if (write_new_file_synced(temp, text) || rename_replace(temp, file)) {
            std::filesystem::remove(temp, ec);
            return;
        }
    }
    g_setenv("FONTCONFIG_FILE", file.c_str(), FALSE);
}
}  // namespace

void prepare_web_engine() {
    alias_absent_ui_font();
    std::error_code ec;
    g_without_gpu = true;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec))
        if (entry.path().filename().string().starts_with("renderD")) g_without_gpu = false;
    if (g_without_gpu && !g_getenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING")) g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", FALSE);
    // llvmpipe rasterises each of the compositor's frames with one thread per processor the
    // process may use, every one of them busy for the length of the frame: while a run was on,
    // they took the cores from the run's own colour job (about 200 ms inside the program against
    // under 100 ms alone on four cores) and from the page's thread. Half of them draw the same
    // frames; on four cores the single run came about 90 ms nearer its floor and the captures of
    // eight runs in flight about 30 ms sooner each. A count set by the user is left as it is.
    if (g_without_gpu && !g_getenv("LP_NUM_THREADS")) {
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        unsigned cpus = sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? static_cast<unsigned>(CPU_COUNT(&allowed)) : 1;
        g_setenv("LP_NUM_THREADS", std::to_string(software_gl_threads(cpus)).c_str(), FALSE);
    }
}

std::vector<std::string> installed_font_families() {
    if (!FcInit()) return {};
    std::unique_ptr<FcPattern, decltype(&FcPatternDestroy)> any(FcPatternCreate(), &FcPatternDestroy);
    std::unique_ptr<FcObjectSet, decltype(&FcObjectSetDestroy)> family(FcObjectSetBuild(FC_FAMILY, nullptr), &FcObjectSetDestroy);
    if (!any || !family) return {};
    std::unique_ptr<FcFontSet, decltype(&FcFontSetDestroy)> fonts(FcFontList(nullptr, any.get(), family.get()), &FcFontSetDestroy);
    if (!fonts) return {};
    std::set<std::string> names;
    for (int i = 0; i < fonts->nfont; ++i) {
        FcChar8* name = nullptr;
        // Every name of a font, not its first only: a page may name it by any of them.
        for (int n = 0; FcPatternGetString(fonts->fonts[i], FC_FAMILY, n, &name) == FcResultMatch; ++n)
            names.insert(reinterpret_cast<const char*>(name));
    }
    return {names.begin(), names.end()};
}

unsigned software_gl_threads(unsigned cpus) { return std::max(1u, cpus / 2); }

bool web_engine_without_gpu() { return g_without_gpu; }

namespace {
// The message box whose own loop runs now (main thread only). A terminate signal is
// dispatched by whatever loop runs, but only the application's loop acts on the exit it
// asks for: the box is closed so that its caller returns to that loop.
GtkDialog* g_open_box = nullptr;
}  // namespace

void install_terminate_handler(std::function<void()> on_signal) {
    static std::function<void()> handler;
    handler = std::move(on_signal);
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        g_unix_signal_add(sig, +[](gpointer) -> gboolean {
            if (handler) handler();
            if (g_open_box) gtk_dialog_response(g_open_box, GTK_RESPONSE_DELETE_EVENT);
            return G_SOURCE_CONTINUE;
        }, nullptr);
}

void show_message_box(const std::string& title, const std::string& text) {
    if (!gtk_available()) return;
    GtkWidget* dlg = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dlg), title.c_str());
    gtk_window_set_keep_above(GTK_WINDOW(dlg), TRUE);
    gtk_dialog_set_default_response(GTK_DIALOG(dlg), GTK_RESPONSE_OK);
    GtkDialog* outer = g_open_box;
    g_open_box = GTK_DIALOG(dlg);
    gtk_dialog_run(GTK_DIALOG(dlg));
    g_open_box = outer;
    gtk_widget_destroy(dlg);
}

}  // namespace k4::platform
