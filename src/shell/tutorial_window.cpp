// The tutorial window's commands: open it with the chapter to start with, bring an open one
// forward, close it on the page's request.
#include "core/app.h"
#include "core/log.h"
#include "platform/window_shell.h"
#include "shell/aux_windows.h"
#include "shell/window_behaviour.h"

namespace k4 {

void register_tutorial_commands(CommandTable& table) {
    table.add("tutorial_open", Runs::Task, [](App& app, Request& r) {
        Args a(r);
        auto chapter = a.opt_text("chapter");
        if (a.rejected(r)) return;
        auto aux = aux_windows_of(app);
        auto shell = app.service<platform::WindowShell>();
        if (!aux || !shell) return r.reply.resolve(error_reply("窗口系统不可用"));
        // Serves only the next new window: an open tutorial keeps the chapter it runs.
        *aux->tutorial_start_chapter.lock() = chapter.value_or("");
        if (shell->exists("tutorial")) {
            (void)shell->show("tutorial");
            (void)shell->focus("tutorial");
            return r.reply.resolve(Json{{"ok", true}, {"already", true}});
        }
        if (auto opened = open_aux_window(app, "tutorial", kTutorialPage); !opened)
            return r.reply.resolve(error_reply(opened.error()));
        r.reply.resolve(Json{{"ok", true}});
    });
    table.add("tutorial_close", Runs::Main, [](App& app, Request& r) {
        Args a(r);
        auto reason = a.opt_text("reason");
        if (a.rejected(r)) return;
        print_out("[tutorial] 关闭（" + reason.value_or("") + "）");
        close_window_by_label(app, "tutorial");
        r.reply.resolve(Json{{"ok", true}});
    });
}

}  // namespace k4
