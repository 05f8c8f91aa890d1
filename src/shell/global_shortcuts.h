#pragma once
// The panel's four system-wide shortcuts (generation, reference, collapse, provider), which
// work while Photoshop has the keyboard. Generation and provider are let go while another
// program is in front, so their keys type normally there, and taken back when this program
// or Photoshop returns.
#include <string>
#include <string_view>

#include "core/json.h"

namespace k4 {

class App;
class CommandTable;

// The setter of one kind ("generation", "reference", "collapse", "provider").
Json set_kind_shortcut(App& app, std::string_view kind, const std::string& accelerator);
// Lets go of or takes back generation and provider after the front changed (main thread).
void refresh_shortcuts_on_focus(App& app);
bool emit_tutorial_shortcut(App& app, std::string_view kind);
// The X11 facility when there is a display (unless one is installed already), and the
// refresh hook of the topmost policy.
void install_global_shortcuts(App& app);

void register_shortcut_commands(CommandTable& table);

}  // namespace k4
