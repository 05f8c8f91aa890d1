#include <glib.h>

#include "platform/event_loop.h"

namespace k4::platform {

namespace {
class GlibEventLoop final : public EventLoop {
public:
    GlibEventLoop() : loop_(g_main_loop_new(nullptr, FALSE)) {}
    ~GlibEventLoop() override { g_main_loop_unref(loop_); }

    void post(std::move_only_function<void()> fn) override {
        auto* job = new std::move_only_function<void()>(std::move(fn));
        g_main_context_invoke_full(
            nullptr, G_PRIORITY_DEFAULT,
            [](gpointer p) -> gboolean {
                (*static_cast<std::move_only_function<void()>*>(p))();
                return G_SOURCE_REMOVE;
            },
            job, [](gpointer p) { delete static_cast<std::move_only_function<void()>*>(p); });
    }

    int run() override {
        g_main_loop_run(loop_);
        return code_;
    }

    void quit(int code) override {
        code_ = code;
        g_main_loop_quit(loop_);
    }

private:
    GMainLoop* loop_;
    int code_ = 0;
};
}  // namespace

std::unique_ptr<EventLoop> make_glib_event_loop() { return std::make_unique<GlibEventLoop>(); }

}  // namespace k4::platform
