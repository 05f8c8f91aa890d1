#pragma once
namespace k4 {
// The program entry: decides what the process is and, in desktop mode, runs the event loop.
int run_app();
}  // namespace k4
