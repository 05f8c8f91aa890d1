#include <glib.h>

#include <atomic>

#include "platform/event_loop.h"

namespace k4::platform {

namespace {
class GlibEventLoop final : public EventLoop {
public:
    // Made on the main thread, which owns the default context from here on: work posted from
    // another thread then always waits for the main loop instead of running on the poster's
    // thread while the loop is not yet (or no longer) running.
    GlibEventLoop() : loop_(g_main_loop_new(nullptr, FALSE)), owned_(g_main_context_acquire(nullptr)) {}
    ~GlibEventLoop() override {
        if (owned_) g_main_context_release(nullptr);
        g_main_loop_unref(loop_);
    }

    void post(std::move_only_function<void()> fn) override { invoke_on_main_context(std::move(fn)); }

    int run() override {
        // An exit asked for before the loop ran (the start-up's set-up step) still ends it;
        // GLib would forget a quit given to a loop that is not running.
        if (!quit_requested_) g_main_loop_run(loop_);
        return code_;
    }

    void quit(int code) override {
        code_ = code;
        quit_requested_ = true;
        g_main_loop_quit(loop_);
    }

private:
    GMainLoop* loop_;
    bool owned_ = false;
    std::atomic<bool> quit_requested_{false};
    int code_ = 0;
};
}  // namespace

void invoke_on_main_context(std::move_only_function<void()> fn) {
    auto* job = new std::move_only_function<void()>(std::move(fn));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            (*static_cast<std::move_only_function<void()>*>(p))();
            return G_SOURCE_REMOVE;
        },
        job, [](gpointer p) { delete static_cast<std::move_only_function<void()>*>(p); });
}

std::unique_ptr<EventLoop> make_glib_event_loop() { return std::make_unique<GlibEventLoop>(); }

}  // namespace k4::platform
