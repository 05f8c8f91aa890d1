/*
 * Joins the shell's separate behaviours to the App at three moments: command registration,
 * installation and stopping. Installation adds the shared state objects as services at once, while
 * starting the behaviours is left to hooks that the set-up step runs in their slots.
 */
#include "shell/window_behaviour.h"

#include "core/app.h"
#include "shell/aux_windows.h"
#include "shell/drag.h"
#include "shell/free_mode.h"
#include "shell/global_shortcuts.h"
#include "shell/ignore_state.h"
#include "shell/input_guard.h"
#include "shell/topmost.h"
#include "setup/setup_window.h"
#include "shell/ui_scale.h"

namespace k4 {

void register_window_behaviour_commands(CommandTable& table) {
    register_ignore_state_commands(table);
    register_input_guard_commands(table);
    register_topmost_commands(table);
    register_drag_commands(table);
    register_aux_window_commands(table);
    register_l4_commands(table);
    register_tutorial_commands(table);
    register_setup_commands(table);
    register_ui_scale_commands(table);
    register_free_mode_commands(table);
    register_shortcut_commands(table);
}

void install_window_behaviour(App& app) {
    app.services().add(std::make_shared<Topmost>(), "Topmost");
    app.services().add(std::make_shared<InputBeat>(), "InputBeat");
    app.services().add(std::make_shared<AuxWindows>(), "AuxWindows");
    app.services().add(std::make_shared<UiScaleState>(), "UiScaleState");
    install_global_shortcuts(app);
    app.add_setup_hook(SetupSlot::ForegroundWatcher, [](App& a) { start_topmost(a); });
    app.add_setup_hook(SetupSlot::InputGuard, [](App& a) { start_input_guard(a); });
    // Asks for click-through to be off, since its flag begins as unset and not as false. The
    // result is discarded, so a failure does not hold up the set-up.
    app.add_setup_hook(SetupSlot::MainInput, [](App& a) { (void)set_ignore_state(a, "启动", false, Notify::Yes); });
    app.add_setup_hook(SetupSlot::UiScale, [](App& a) { apply_ui_scale_at_start(a); });
}

// Free mode, which no hook above starts, ends first. The others stop in the reverse of the order
// in which their hooks were added.
void stop_window_behaviour(App& app) {
    stop_free_mode(app);
    stop_ui_scale(app);
    stop_input_guard(app);
    stop_topmost(app);
}

}  // namespace k4
