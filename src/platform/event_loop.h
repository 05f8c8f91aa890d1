#pragma once
#include <functional>
#include <memory>

namespace k4::platform {

// The main thread's event loop. Work for the main thread is posted to it from any thread;
// nothing ever blocks the main thread waiting on a worker.
class EventLoop {
public:
    virtual ~EventLoop() = default;
    virtual void post(std::move_only_function<void()> fn) = 0;
    // Runs until quit; returns the exit code given to quit.
    virtual int run() = 0;
    virtual void quit(int code) = 0;
};

// Runs `fn` on the process's default main context: at once when the calling thread owns it,
// else posted. Window code and the test page host use it directly.
void invoke_on_main_context(std::move_only_function<void()> fn);

// The GLib main context of the process (GTK's loop runs on the same context).
std::unique_ptr<EventLoop> make_glib_event_loop();

}  // namespace k4::platform
