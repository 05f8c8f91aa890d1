#pragma once
// The files the user dragged onto a window from outside in this run, as the shell delivered
// them. A command that reads a file the page names by path (drag and drop only delivers
// paths) reads only one of these, so a page cannot turn it into a reader of any file.
#include <string>
#include <string_view>
#include <vector>

#include "core/app.h"

namespace k4 {

// Registers the run's record (once, at start-up).
void install_file_drops(App& app);
// Called by the shell for every drop of outside files on a window.
void record_file_drop(App& app, const std::string& label, const std::vector<std::string>& paths);
// True when `path` was dropped on the window `label` in this run (compared byte for byte).
bool was_dropped(App& app, std::string_view label, std::string_view path);

}  // namespace k4
