/*
 * Lets the page move the main window through two commands and one thread. drag_start stores the
 * cursor and window positions in DragState and starts the loop; the loop polls the cursor and
 * moves the window by the cursor's distance from its start. drag_end only clears drag_active,
 * which the loop reads at its next pass. The commands and the loop share nothing but DragState,
 * under its lock, and the window shell.
 */
#include "shell/drag.h"

#include <cmath>
#include <limits>
#include <thread>

#include "core/app.h"
#include "core/threads.h"
#include "platform/window_shell.h"
#include "shell/neighbours.h"
#include "shell/topmost.h"
#include "shell/window_states.h"

namespace k4 {

// The NaN test comes first because NaN fails both comparisons below and casting it to an integer
// is undefined, as is casting a value out of range. So -3.7 gives -3 and 3e9 gives 2147483647.
std::int32_t drag_coordinate(double v) {
    if (std::isnan(v)) return 0;
    if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
    if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(std::trunc(v));
}

namespace {

// Holds only shared parts, never the App: it may outlive a test's App by one pass.
void main_window_drag_loop(std::shared_ptr<platform::WindowShell> shell, std::shared_ptr<DragState> state) {
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(16));
        // Copies the data and lets go of the lock within this statement, so drag_end is not held
        // up while the shell is asked for the cursor.
        DragData d = *state->data.lock();
        if (!d.drag_active) return;
        auto cursor = shell->cursor_position();
        // An unreadable cursor only skips this pass; the drag goes on until drag_active is
        // cleared.
        if (!cursor) continue;
        std::int32_t cx = drag_coordinate(cursor->x), cy = drag_coordinate(cursor->y);
        if (cx == d.last_cursor_x && cy == d.last_cursor_y) continue;
        {
            auto rec = state->data.lock();
            rec->last_cursor_x = cx;
            rec->last_cursor_y = cy;
        }
        // 32-bit arithmetic, as the positions are kept (wrapping instead of overflowing).
        auto x = static_cast<std::int32_t>(static_cast<std::uint32_t>(d.start_window_x) + static_cast<std::uint32_t>(cx) -
                                           static_cast<std::uint32_t>(d.start_cursor_x));
        // With the window at 200 and the cursor at 500 when the drag began, a cursor now at 530
        // puts the window at 230.
        auto y = static_cast<std::int32_t>(static_cast<std::uint32_t>(d.start_window_y) + static_cast<std::uint32_t>(cy) -
                                           static_cast<std::uint32_t>(d.start_cursor_y));
        (void)shell->set_outer_position("main", x, y);
    }
}

}  // namespace

void register_drag_commands(CommandTable& table) {
    table.add("drag_start", Runs::Main, [](App& app, Request& r) {
        if (browser_curtain_active(app)) return r.reply.resolve(error_reply("幕布全屏期间不能拖动主窗口"));
        auto shell = app.service<platform::WindowShell>();
        auto state = app.state<DragState>();
        if (!shell || !shell->exists("main")) return r.reply.resolve(error_reply("主窗口不存在"));
        if (!state) return r.reply.reject_text(unmanaged_state_text("DragState"));
        auto cursor = shell->cursor_position();
        if (!cursor) return r.reply.resolve(error_reply("读不到光标位置: 窗口系统没有给出光标位置"));
        auto window = shell->outer_position("main");
        if (!window) return r.reply.resolve(error_reply("读不到窗口位置: 窗口系统没有给出窗口位置"));
        {
            // Written only after both positions were read, so a refused start leaves the state as
            // it was. The last cursor equals the start cursor, so the window stays put until the
            // pointer moves.
            auto d = state->data.lock();
            d->drag_active = true;
            d->start_cursor_x = d->last_cursor_x = drag_coordinate(cursor->x);
            d->start_cursor_y = d->last_cursor_y = drag_coordinate(cursor->y);
            d->start_window_x = drag_coordinate(window->x);
            d->start_window_y = drag_coordinate(window->y);
        }
        if (!spawn_named_thread("", [shell, state] { main_window_drag_loop(shell, state); })) {
            // No loop would ever end the drag: leave nothing half-started.
            state->data.lock()->drag_active = false;
            return r.reply.resolve(error_reply("拖动线程起不来"));
        }
        r.reply.resolve(Json{{"ok", true}});
    });
    table.add("drag_end", Runs::Main, [](App& app, Request& r) {
        // Ending a drag that is not running is harmless and still answers ok.
        if (auto state = app.state<DragState>()) state->data.lock()->drag_active = false;
        // Moving a window can lose its place on top.
        if (!browser_curtain_active(app)) keep_window_on_top(app, "main");
        r.reply.resolve(Json{{"ok", true}});
    });
}

}  // namespace k4
