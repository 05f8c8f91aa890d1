#pragma once
// Side-screen mode as the window shell sees it: the flag, the generation the watcher threads
// stop on, the cursor point remembered outside the side monitor and the record of the monitor
// in use with the bounds to come back to. Kept light: the topmost policy, UI scale and free
// placement read it.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace k4 {

// Physical screen pixels.
struct SideScreenRect {
    std::int32_t x = 0, y = 0;
    std::uint32_t width = 0, height = 0;
};

struct SideScreenState {
    std::string monitor;
    SideScreenRect side;
    // The main window's bounds from before the first enter; absent when none could be read.
    std::optional<SideScreenRect> restore;
};

struct MainCursorPoint {
    std::atomic<std::int32_t> x{0}, y{0};
    std::atomic<bool> valid{false};
};

inline std::atomic<bool> SIDESCREEN_ON{false};
inline std::atomic<std::uint64_t> SIDESCREEN_GENERATION{0};
inline std::atomic<bool> CURSOR_TRACKING{false};
inline MainCursorPoint LAST_MAIN_CURSOR;

// Empty while the mode is off; every reader and writer holds the lock.
inline std::mutex SIDESCREEN_STATE_LOCK;
inline std::optional<SideScreenState> SIDESCREEN_STATE;

}  // namespace k4
