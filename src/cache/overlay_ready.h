#pragma once
// The hand-off of the child windows: what the main window left for a child page in
// `OverlayState`, fetched by that page once it has loaded (the creation-time event usually
// arrives before it listens).
namespace k4 {

class CommandTable;

void register_overlay_commands(CommandTable& table);

}  // namespace k4
