#pragma once
// The input guard: while the main page is frozen it no longer hit-tests the pointer, so the
// window would keep swallowing clicks meant for Photoshop (or refuse clicks on cards). The
// page reports its hit area four times a second (`ui_input_beat`); once the reports stop for
// more than 1.2 s, the thread "input-guard" decides click-through from the real pointer
// against the last reported area, and gives the decision back when the page beats again. It
// also takes the mouse when a file dragged from outside enters a drop zone of the page while
// the window is click-through (the page sees no pointer events during such a drag).
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/guarded.h"
#include "core/json.h"
#include "platform/desktop_windows.h"

namespace k4 {

class App;
class CommandTable;

using HitRect = std::array<double, 4>;  // left, top, right, bottom; CSS pixels of the page

struct InputBeatRecord {
    std::vector<HitRect> rects;
    std::vector<HitRect> drop;
    std::uint64_t at_ms = 0;
    double dpr = 0;
    bool hidden = false;
    bool has_shape = false;
    bool all = false;
};

// The last beat (a service of the App) and the guard thread's control.
struct InputBeat {
    Guarded<std::optional<InputBeatRecord>> record;
    std::atomic<bool> stop{false};
    std::atomic<bool> running{false};
};

inline constexpr std::size_t kMaxHitRects = 256;
inline constexpr std::uint64_t kFrozenAfterMs = 1201;
inline constexpr std::uint64_t kStaleAfterMs = 599'999;

// Stores one beat's payload as the command does (field by field; malformed parts ignored).
void store_input_beat(InputBeatRecord& record, const Json& payload, std::uint64_t now_ms);
std::vector<HitRect> read_hit_rects(const Json& list);

// One guard, as its thread runs it: `tick` is one pass without the 100 ms sleep.
// `main_heartbeat` is when the main thread last ran (ms since 1970, 0 while unknown; the
// program: the stall watchdog's heartbeat). The page's reports come in through the main
// thread, so while that thread stands still the page is not heard, whether it beats or not.
class InputGuard {
public:
    enum class Decision { None, TakeOver, ClickThrough };
    InputGuard(App& app, platform::NativeWindow main_window, std::unique_ptr<platform::DesktopWindows> desktop,
               std::function<std::uint64_t()> clock, std::function<std::uint64_t()> main_heartbeat = {});
    void tick();
    Decision decision() const { return decision_; }

private:
    // The pointer in the page's CSS pixels; nothing when it cannot be read.
    std::optional<std::array<double, 2>> pointer(double dpr);
    void end_episode(std::uint64_t now);

    App& app_;
    platform::NativeWindow main_;
    std::unique_ptr<platform::DesktopWindows> desktop_;
    std::function<std::uint64_t()> clock_;
    std::function<std::uint64_t()> main_heartbeat_;
    // The last pass that found the main thread standing still: the page's silence counts from
    // there at the earliest.
    std::uint64_t deaf_at_ms_ = 0;
    Decision decision_ = Decision::None;
    std::uint64_t since_ms_ = 0;
    std::uint64_t seen_request_count_ = 0;
};

// The set-up step's part: the thread "input-guard" on the native window of "main".
void start_input_guard(App& app);
void stop_input_guard(App& app);

void register_input_guard_commands(CommandTable& table);

}  // namespace k4
