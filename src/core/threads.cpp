#include "core/threads.h"

#include <atomic>

#include "core/panic.h"
#include "platform/os.h"

namespace k4 {

namespace {
thread_local std::string t_name;
std::atomic<std::thread::id> g_main_id{};
}  // namespace

void set_thread_name(std::string_view name) {
    t_name.assign(name);
    platform::set_os_thread_name(name);
}

const std::string& thread_name() { return t_name; }

void mark_main_thread() {
    g_main_id.store(std::this_thread::get_id());
    // Only our own label: the main thread's system name is the process name that ps, pgrep
    // and the desktop show, and it stays the program's.
    t_name.assign("main");
}

bool on_main_thread() { return g_main_id.load() == std::this_thread::get_id(); }

bool spawn_named_thread(std::string name, std::function<void()> body) {
    try {
        std::thread([name = std::move(name), body = std::move(body)]() mutable {
            if (!name.empty()) set_thread_name(name);
            run_guarded(body);
        }).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

}  // namespace k4
