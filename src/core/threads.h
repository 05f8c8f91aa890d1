#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace k4 {

// The full thread name (crash records quote it; the OS keeps only 15 bytes).
void set_thread_name(std::string_view name);
// The calling thread's name, or empty when it was never named.
const std::string& thread_name();
// Whether this is the thread that called mark_main_thread().
void mark_main_thread();
bool on_main_thread();

// Starts a detached named thread whose body runs under the panic guard, so a failure there
// ends only that thread. False when the thread could not be created.
bool spawn_named_thread(std::string name, std::function<void()> body);

}  // namespace k4
