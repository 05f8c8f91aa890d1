#include "shell/neighbours.h"

#include "browser/browser_host.h"
#include "core/app.h"
#include "platform/window_shell.h"
#include "setup/setup_state.h"
#include "shell/aux_windows.h"

namespace k4 {

bool is_setup_window_open(App& app) {
    auto s = app.state<SetupState>();
    return s && s->data.lock()->open;
}

bool setup_yielded(App& app) {
    auto s = app.state<SetupState>();
    return s && s->data.lock()->yielded;
}

bool browser_curtain_active(App& app) {
    auto b = app.state<BrowserHost>();
    return b && b->data.lock()->curtain != 2;
}

void close_setup_window(App& app) {
    auto shell = app.service<platform::WindowShell>();
    if (!shell || !shell->exists("setup")) return;
    auto signal = add_destroyed_signal(app, "setup");
    if (shell->close("setup")) {
        auto aux = aux_windows_of(app);
        (void)signal->get_future().wait_for(aux ? aux->close_wait : std::chrono::milliseconds(5000));
    }
    drop_destroyed_signal(app, "setup", signal);
}

}  // namespace k4
