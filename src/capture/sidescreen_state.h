#pragma once
// Side-screen mode as the window shell sees it: set while the side screen is on. The side
// screen itself is not built yet, so nothing sets it; the topmost policy, UI scale and free
// placement read it.
#include <atomic>

namespace k4 {

inline std::atomic<bool>& sidescreen_active() {
    static std::atomic<bool> active{false};
    return active;
}

}  // namespace k4
