#pragma once
// What the application wires of the Photoshop link: its page commands and its set-up hook.
namespace k4 {

class App;
class CommandTable;

// link_enqueue, link_status, link_set_poll_ms, and the Photoshop discovery, launch and
// plug-in commands.
void register_link_commands(CommandTable& table);
// Adds the bridge start to the set-up step (binds 127.0.0.1:37889 and starts the accept loop).
void install_link(App& app);

}  // namespace k4
