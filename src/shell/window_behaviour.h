#pragma once
// The native behaviour of the card window: click-through, the input guard, the topmost
// policy, the drag, and the auxiliary windows with their commands.
namespace k4 {

class App;
class CommandTable;

void register_window_behaviour_commands(CommandTable& table);
// The area's shared parts and its places in the set-up step.
void install_window_behaviour(App& app);
// Ends the area's threads (the watcher, the input guard) and waits for them.
void stop_window_behaviour(App& app);

void register_l4_commands(CommandTable& table);
void register_tutorial_commands(CommandTable& table);

}  // namespace k4
