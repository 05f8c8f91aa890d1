#include <cstdlib>

#include "app/entry.h"
#include "core/panic.h"
#include "core/threads.h"
#include "platform/os.h"

int main() {
    k4::mark_main_thread();
    k4::platform::bound_allocator_caches();
    int code = 101;
    // A panic on the main thread ends the process with status 101 once the hook recorded it.
    if (!k4::run_guarded([&] { code = k4::run_app(); })) return 101;
    return code;
}
