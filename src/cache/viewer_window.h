#pragma once
// The big-image viewer's commands: the main window hands the bytes over as a raw body bound
// to their metadata by a sequence number, then opens or updates the window with the metadata;
// the viewer page fetches the bytes with that number and gets nothing once newer ones
// replaced them.
namespace k4 {

class CommandTable;

void register_viewer_commands(CommandTable& table);

}  // namespace k4
