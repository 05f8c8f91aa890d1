/*
 * Moves the main window onto another monitor's work area and back, and tells the pages about
 * monitors, Photoshop's place on them and the coordinates dialogs need. An enter remembers the old
 * bounds, raises the flag, lays the window, stores the state under its lock, then raises the
 * generation and starts two threads bound to that number. One thread follows the monitor and
 * re-lays the window or leaves the mode; the other records the last pointer point outside it,
 * which the cursor return uses. A leave lowers the flag and raises the generation before it
 * restores the bounds, so the threads are told to stop first.
 */
#include "capture/sidescreen.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <thread>

#include <fmt/format.h>

#include "capture/sidescreen_state.h"
#include "core/app.h"
#include "core/log.h"
#include "core/threads.h"
#include "shell/ignore_state.h"
#include "shell/free_mode.h"
#include "shell/topmost.h"
#include "shell/ui_scale.h"
#include "shell/window_states.h"

namespace k4 {

namespace {

// Monitors are matched by place and size, not by name, because the name is optional. Two mirrored
// monitors with one rectangle therefore count as the same.
bool same_rect(const platform::MonitorInfo& a, const platform::MonitorInfo& b) {
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

// JSON has no NaN or infinity, so such a number reaches the page as null.
Json finite_or_null(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }
Json rounded_or_null(double v) { return std::isfinite(v) ? Json(std::llround(v)) : Json(nullptr); }

// Up to 16 ASCII letters and digits.
std::string hardware_id(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (out.size() == 16) break;
        // Explicit ranges keep the test free of the locale and valid for negative char values, so
        // bytes of UTF-8 text are dropped. "DEL-40A1" becomes "DEL40A1".
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) out.push_back(c);
    }
    return out;
}

// The generic plug-and-play names say nothing about the monitor.
std::string friendly_name(const std::string& text) {
    // The match is on a part of the name and minds case, so "Generic PnP Monitor" gives an empty
    // text.
    if (text.find("PnP") != std::string::npos || text.find("即插即用") != std::string::npos) return {};
    return text;
}

constexpr auto kWatchPeriod = std::chrono::milliseconds(1500);
constexpr auto kCursorPeriod = std::chrono::milliseconds(30);
constexpr const char* kMonitorGone = "选的那块屏现在没接上（可能拔掉了或者关机了），重新选一块屏再试";

// The watcher threads sleep on this, so a leave ends them at once instead of a tick later.
std::mutex g_tick_mutex;
// Waited on with g_tick_mutex; the condition itself is SIDESCREEN_GENERATION.
std::condition_variable g_tick;
std::atomic<int> g_threads{0};

// Counts a watcher for as long as its function runs, so each of the loops' early returns lowers
// the count too.
struct ThreadCount {
    ThreadCount() { g_threads.fetch_add(1); }
    ~ThreadCount() { g_threads.fetch_sub(1); }
};

// Sleeps one period; false when generation `g` is over.
bool tick(std::uint64_t g, std::chrono::milliseconds period) {
    std::unique_lock lock(g_tick_mutex);
    // The predicate sends a spurious wake-up back to sleep: the wait ends only when the period is
    // over or the generation has moved on.
    g_tick.wait_for(lock, period, [g] { return SIDESCREEN_GENERATION.load() != g; });
    return SIDESCREEN_GENERATION.load() == g;
}

void next_generation() {
    {
        std::lock_guard lock(g_tick_mutex);
        // Raised under the mutex although it is atomic. Otherwise a thread that had just tested
        // the old number, but was not asleep yet, would miss the notify and sleep out its whole
        // period.
        SIDESCREEN_GENERATION.fetch_add(1);
    }
    g_tick.notify_all();
}

SideScreenRect work_rect(const platform::MonitorInfo& m) { return {m.work_x, m.work_y, m.work_width, m.work_height}; }
bool same_area(const SideScreenRect& a, const SideScreenRect& b) {
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

// The work area in the monitor's logical pixels, as the page will measure it.
Json logical(std::uint32_t physical, double scale) {
    // The floor of 0.1 keeps a zero or negative scale from dividing. NaN passes through and ends
    // as null. A width of 1920 at scale 1.25 gives 1536.
    double s = std::isfinite(scale) ? std::max(scale, 0.1) : scale;
    return rounded_or_null(physical / s);
}

// Callers get a copy, so no lock is held while they talk to the shell or compare rectangles.
std::optional<SideScreenState> copy_state() {
    std::lock_guard lock(SIDESCREEN_STATE_LOCK);
    return SIDESCREEN_STATE;
}

void watch_monitor(App* app, std::uint64_t g) {
    ThreadCount counted;
    while (tick(g, kWatchPeriod)) {
        // A leave lowers the flag before it raises the generation, so this test can catch a leave
        // that the tick did not see yet.
        if (!SIDESCREEN_ON.load(std::memory_order_acquire)) return;
        auto state = copy_state();
        if (!state) return;
        auto shell = app->service<platform::WindowShell>();
        if (!shell) return;
        auto mon = find_monitor_by_name(*shell, state->monitor);
        // A leave or another enter while the list was read has the window already.
        if (SIDESCREEN_GENERATION.load() != g) return;
        if (!mon) {
            const std::string line = fmt::format("[副屏] 屏幕 {} 没了 ⇒ 退回主屏", state->monitor);
            print_out(line);
            log_line(line);
            // The leave comes before the event, so the page hears of the loss when the window has
            // already been told to go back. It also raises the generation, which ends the cursor
            // thread; this one returns by itself.
            sidescreen_leave(*app, "副屏断开，退回主屏");
            app->emit("main", "sidescreen:lost", Json{{"monitor", state->monitor}});
            return;
        }
        const SideScreenRect now = work_rect(*mon);
        // The usual case: nothing moved, so neither the window nor the page is touched.
        if (same_area(now, state->side)) continue;
        if (shell->exists("main")) (void)set_window_bounds(*shell, "main", now);
        {
            std::lock_guard lock(SIDESCREEN_STATE_LOCK);
            // The state is tested again because a leave may have emptied it since the copy was
            // taken. The new area is stored whether or not the window could be moved, so one
            // change is announced once and not at every tick.
            if (SIDESCREEN_STATE) SIDESCREEN_STATE->side = now;
        }
        // Built without a primary monitor, a current monitor or a Photoshop point, so those three
        // marks are false in this record and its index is 0.
        app->emit("main", "sidescreen:changed",
                  Json{{"width", logical(now.width, mon->scale)},
                       {"height", logical(now.height, mon->scale)},
                       {"monitor", monitor_record(*mon, 0, std::nullopt, std::nullopt, std::nullopt)}});
    }
}

// Every 30 ms: a pointer off the side monitor's work area is where the user works in Photoshop.
void track_cursor(App* app, std::uint64_t g, platform::DesktopWindowsFactory open) {
    ThreadCount counted;
    // Its own connection, so thirty reads a second never queue up behind the main loop.
    auto desk = open ? open() : nullptr;
    while (tick(g, kCursorPeriod)) {
        if (!CURSOR_TRACKING.load()) return;
        std::optional<std::pair<int, int>> at;
        // With a connection of its own the thread asks that one alone; the shell is used only when
        // none could be opened, and its fractional position is rounded.
        if (desk) {
            at = desk->pointer_position();
        } else if (auto shell = app->service<platform::WindowShell>()) {
            if (auto p = shell->cursor_position()) at = std::pair{int(std::lround(p->x)), int(std::lround(p->y))};
        }
        // An unreadable pointer leaves the last remembered point as it is.
        if (!at) continue;
        auto state = copy_state();
        if (!state) continue;
        const auto& r = state->side;
        // Left and top edges belong to the area, right and bottom do not: with x 1920 and width
        // 1920, 3839 is inside and 3840 outside. The sums are 64-bit because a signed origin plus
        // an unsigned width may not fit in 32.
        bool inside = at->first >= r.x && std::int64_t(at->first) < std::int64_t(r.x) + r.width && at->second >= r.y &&
                      std::int64_t(at->second) < std::int64_t(r.y) + r.height;
        if (inside) continue;
        LAST_MAIN_CURSOR.x.store(at->first);
        LAST_MAIN_CURSOR.y.store(at->second);
        // Set after both coordinates, so the first reader to see it true finds a point already
        // written.
        LAST_MAIN_CURSOR.valid.store(true);
    }
}

}  // namespace

std::string free_mode_leave_failure(const Json& reply) {
    // The type is tested before the read, since taking a string from another JSON type throws.
    auto it = reply.find("error");
    return std::string("先退出自由摆放失败：") + (it != reply.end() && it->is_string() ? it->get<std::string>() : "未知原因");
}

// The minimum size is dropped first, as it could keep the window from shrinking to the rectangle.
// The steps stop at the first failure, so a window may have moved without being resized; the
// caller puts it back where that matters.
Status set_window_bounds(platform::WindowShell& shell, const std::string& label, const SideScreenRect& rect) {
    (void)shell.set_min_size(label, 0, 0);
    if (!shell.set_outer_position(label, rect.x, rect.y)) return fail("移动窗口失败");
    // An empty work area still asks for a window of 1 × 1.
    if (!shell.set_outer_size(label, std::max<std::uint32_t>(rect.width, 1), std::max<std::uint32_t>(rect.height, 1)))
        return fail("改窗口尺寸失败");
    return {};
}

bool set_no_activate(platform::WindowShell& shell, const std::string& label, bool on) {
    auto focusable = shell.focusable(label);
    if (!focusable) return false;
    // Focusable is the opposite of no-activate, so the two being equal means the window is in the
    // wrong state. A window already right is not written to.
    if (*focusable == on) (void)shell.set_focusable(label, !on);
    return true;
}

Json sidescreen_focus_policy(App& app, bool no_activate) {
    const bool on = SIDESCREEN_ON.load(std::memory_order_acquire);
    // Outside the mode a request for no-activate counts as off, so the main window takes the
    // keyboard as usual.
    const bool effective = no_activate && on;
    auto shell = app.service<platform::WindowShell>();
    bool ok = shell && set_no_activate(*shell, "main", effective);
    // Making the window focusable does not focus it, so a page that asks for the keyboard back
    // during the mode gets it here.
    if (ok && !no_activate && on) (void)shell->focus("main");
    return Json{{"ok", ok}, {"noActivate", effective}, {"supported", true}};
}

Json sidescreen_leave(App& app, std::string_view reason) {
    // The old value is kept only for the reply. All the clean-up below runs even when the mode was
    // off already.
    const bool was_active = SIDESCREEN_ON.exchange(false, std::memory_order_acq_rel);
    CURSOR_TRACKING.store(false);
    next_generation();
    std::optional<SideScreenState> taken;
    {
        std::lock_guard lock(SIDESCREEN_STATE_LOCK);
        // Taken out in one step under the lock, so of two leaves only one gets the bounds and
        // moves the window.
        taken = std::exchange(SIDESCREEN_STATE, std::nullopt);
    }
    auto shell = app.service<platform::WindowShell>();
    if (shell && shell->exists("main")) {
        (void)set_no_activate(*shell, "main", false);
        if (taken && taken->restore) {
            // The scale factor is read after the move. The restored size also becomes the minimum:
            // a width of 1500 at factor 1.25 gives a minimum of 1200 logical pixels.
            const auto& r = *taken->restore;
            (void)shell->set_outer_position("main", r.x, r.y);
            (void)shell->set_outer_size("main", r.width, r.height);
            // The shell takes the minimum size in logical pixels.
            double f = std::max(shell->scale_factor("main").value_or(1.0), 0.1);
            (void)shell->set_min_size("main", static_cast<unsigned>(std::lround(r.width / f)),
                                      static_cast<unsigned>(std::lround(r.height / f)));
            ui_scale_worker(app, "退出副屏模式");
        }
    }
    // Done with or without a window or a stored state, so a leave also resets click-through when
    // there was nothing to restore.
    reset_ignore_state(app, reason, false);
    keep_window_on_top(app, "main");
    return Json{{"ok", true}, {"enabled", false}, {"wasActive", was_active}};
}

Json sidescreen_set_task(App& app, const std::string& caller, bool enabled, const std::optional<std::string>& monitor) {
    // Leaving needs no monitor and is taken from any page; the checks below guard only the enter.
    if (!enabled) return sidescreen_leave(app, "退出副屏模式");
    auto refuse = [](std::string error) { return Json{{"ok", false}, {"error", std::move(error)}}; };
    if (caller != "main") return refuse("主窗口专用接口");
    if (!monitor || monitor->empty()) return refuse("没选屏幕");
    auto shell = app.service<platform::WindowShell>();
    if (!shell || !shell->exists("main")) return refuse("主窗口不存在");
    auto mon = find_monitor_by_name(*shell, *monitor);
    // The reply carries a code of its own, so a page can tell a missing monitor from the other
    // refusals without reading the text.
    if (!mon) return Json{{"ok", false}, {"code", "SIDESCREEN_MONITOR_GONE"}, {"error", kMonitorGone}};
    // Free placement has to end before the bounds are read below, or its bounds would be
    // remembered as the ones to return to. Anything but an "ok" of true stops the enter with
    // nothing changed by it yet.
    if (auto free = app.state<FreeModeState>(); free && is_free_mode_on(*free)) {
        Json left = free_mode_set_task(app, free, false);
        if (left.value("ok", false) != true) return refuse(free_mode_leave_failure(left));
    }
    // Switching from one side monitor to another keeps the bounds from before the first enter.
    std::optional<SideScreenRect> restore;
    if (SIDESCREEN_ON.load(std::memory_order_acquire)) {
        // The window now lies on the old side monitor, so reading its bounds here would lose the
        // real ones.
        if (auto state = copy_state()) restore = state->restore;
    } else {
        auto pos = shell->outer_position("main");
        auto size = shell->outer_size("main");
        // Without both values there would be nothing to come back to, so the enter is refused
        // before the window moves.
        if (!pos || !size) return refuse("读取主窗口原来的位置和大小失败");
        // Positions may be negative on a monitor left of or above the origin and are kept so.
        // Sizes are raised to 0 first because they become unsigned.
        restore = SideScreenRect{static_cast<std::int32_t>(std::lround(pos->x)), static_cast<std::int32_t>(std::lround(pos->y)),
                                 static_cast<std::uint32_t>(std::lround(std::max(size->width, 0.0))),
                                 static_cast<std::uint32_t>(std::lround(std::max(size->height, 0.0)))};
    }
    // Raised before the window moves, so code that reads the flag during the move already sees the
    // mode on. The old value serves the rollback.
    const bool was_on = SIDESCREEN_ON.exchange(true, std::memory_order_acq_rel);
    const SideScreenRect side = work_rect(*mon);
    if (auto laid = set_window_bounds(*shell, "main", side); !laid) {
        // State, generation and threads are still untouched here. A failed switch therefore stays
        // in the mode with its old record and watchers, and only a failed first enter puts the
        // window back.
        SIDESCREEN_ON.store(was_on, std::memory_order_release);
        if (!was_on && restore) {
            (void)shell->set_outer_position("main", restore->x, restore->y);
            (void)shell->set_outer_size("main", restore->width, restore->height);
        }
        return refuse("把窗口铺到那块屏上失败：" + laid.error());
    }
    {
        std::lock_guard lock(SIDESCREEN_STATE_LOCK);
        // Stored before the new threads start: the monitor watcher ends for good when it finds no
        // state.
        SIDESCREEN_STATE = SideScreenState{*monitor, side, restore};
    }
    (void)shell->set_always_on_top("main", false);
    reset_ignore_state(app, "进入副屏模式", false);
    std::uint64_t g = 0;
    {
        std::lock_guard lock(g_tick_mutex);
        // The adding returns the old number, so one more is the new generation: from 4, the new
        // threads get 5 and those holding 4 end. Written out here, not through next_generation,
        // because the number is needed.
        g = SIDESCREEN_GENERATION.fetch_add(1) + 1;
    }
    g_tick.notify_all();
    App* handle = &app;
    // A thread that does not start is only logged. The mode stays on without that one service.
    if (!spawn_named_thread("sidescreen-watch", [handle, g] { watch_monitor(handle, g); }))
        print_err("[副屏] 看屏幕的线程起不来，屏幕拔掉时不会自动退回主屏");
    // Set before the cursor thread starts, since that thread returns at its first tick when
    // tracking is off.
    CURSOR_TRACKING.store(true);
    // A point from an earlier session must not be used; the return is refused until the new thread
    // has seen the pointer outside.
    LAST_MAIN_CURSOR.valid.store(false);
    auto factory = app.service<platform::DesktopWindowsFactory>();
    // The thread gets its own copy of the factory. An empty one makes it read the pointer through
    // the shell.
    platform::DesktopWindowsFactory open = factory ? *factory : platform::DesktopWindowsFactory{};
    if (!spawn_named_thread("sidescreen-cursor", [handle, g, open] { track_cursor(handle, g, open); }))
        print_err("[副屏] 记鼠标位置的线程起不来，鼠标跳回用不了");
    return Json{{"ok", true},
                {"enabled", true},
                {"monitor", monitor_record(*mon, 0, find_photoshop_windows(app), std::nullopt, std::nullopt)},
                {"width", logical(side.width, mon->scale)},
                {"height", logical(side.height, mon->scale)}};
}

int sidescreen_threads() { return g_threads.load(); }

void stop_sidescreen_threads() {
    // Flag and state stay as they are. The call does not wait for the threads; sidescreen_threads
    // falls to 0 when they have gone.
    CURSOR_TRACKING.store(false);
    next_generation();
}

std::optional<platform::MonitorInfo> find_monitor_by_name(platform::WindowShell& shell, std::string_view name) {
    auto list = shell.monitors();
    // No list and no match look the same to the caller, so an unreadable list also counts as the
    // monitor being gone.
    if (!list) return std::nullopt;
    for (auto& m : *list)
        if (m.name.value_or("") == name) return m;
    return std::nullopt;
}

Json monitor_record(const platform::MonitorInfo& m, std::size_t index, const std::optional<ScreenPoint>& photoshop,
                    const std::optional<platform::MonitorInfo>& primary, const std::optional<platform::MonitorInfo>& current) {
    // Without a system name the record carries no hardware id and no friendly name either.
    const bool named = !m.name.value_or("").empty();
    double scale = std::isfinite(m.scale) ? std::max(m.scale, 0.1) : m.scale;
    // Half-open like the pointer test, so a point on the edge between two monitors belongs to one:
    // x 1920 is on the monitor that starts there, not on the one that ends there.
    bool on_photoshop = photoshop && m.x <= photoshop->first && photoshop->first < std::int64_t(m.x) + m.width &&
                        m.y <= photoshop->second && photoshop->second < std::int64_t(m.y) + m.height;
    // The logical size comes from the work area, not from the whole monitor: a work width of 2560
    // at scale 1.5 gives 1707. All other lengths are physical.
    return Json{
        {"index", index},
        {"name", m.name.value_or("")},
        {"hw", named ? hardware_id(m.hw) : ""},
        {"friendly", named ? friendly_name(m.friendly) : ""},
        {"x", m.x},
        {"y", m.y},
        {"width", m.width},
        {"height", m.height},
        {"work", {{"x", m.work_x}, {"y", m.work_y}, {"width", m.work_width}, {"height", m.work_height}}},
        {"scale", finite_or_null(scale)},
        {"logicalWidth", rounded_or_null(m.work_width / scale)},
        {"logicalHeight", rounded_or_null(m.work_height / scale)},
        {"primary", primary && same_rect(m, *primary)},
        {"current", current && same_rect(m, *current)},
        {"photoshop", on_photoshop},
    };
}

void collect_photoshop_window_rects(App& app, const platform::TopWindow& w, std::vector<PhotoshopRect>& kept) {
    if (!w.viewable || w.minimized) return;
    auto kind = is_photoshop_window(app, w.id);
    if (kind != WindowKind::Photoshop && kind != WindowKind::PhotoshopDialog) return;
    std::int64_t area = std::int64_t(w.width) * std::int64_t(w.height);
    // The limit itself is dropped: 200 × 200 is left out, 201 × 200 is kept. The product is
    // 64-bit, so large windows do not overflow it.
    if (area <= 40000) return;
    std::int64_t right = std::int64_t(w.x) + w.width, bottom = std::int64_t(w.y) + w.height;
    // The centre is the middle of left and right edge: x 100 and width 800 give a right edge of
    // 900 and a centre of 500.
    kept.push_back({{int((w.x + right) / 2), int((w.y + bottom) / 2)}, area});
}

std::optional<ScreenPoint> find_photoshop_windows(App& app) {
    auto factory = app.service<platform::DesktopWindowsFactory>();
    if (!factory || !*factory) return std::nullopt;
    std::vector<platform::TopWindow> windows;
    // Without a connection the list stays empty, and the search ends as if Photoshop were not
    // there.
    if (auto desk = (*factory)()) windows = desk->top_windows();
    std::vector<PhotoshopRect> kept;
    for (auto& w : windows) collect_photoshop_window_rects(app, w, kept);
    if (kept.empty()) return std::nullopt;
    // Stable, so among windows of equal area the one listed first wins.
    std::stable_sort(kept.begin(), kept.end(), [](auto& a, auto& b) { return a.area > b.area; });
    return kept.front().centre;
}

Json sidescreen_cursor_return(App& app) {
    if (!SIDESCREEN_ON.load(std::memory_order_acquire)) return Json{{"ok", false}, {"error", "不在副屏模式"}};
    if (!LAST_MAIN_CURSOR.valid.load()) return Json{{"ok", false}, {"error", "还没记到鼠标在主屏上的位置"}};
    std::int32_t x = LAST_MAIN_CURSOR.x.load(), y = LAST_MAIN_CURSOR.y.load();
    auto shell = app.service<platform::WindowShell>();
    bool moved = shell && shell->set_cursor_position({static_cast<double>(x), static_cast<double>(y)});
    // The point is reported even when the pointer could not be moved; "ok" alone tells the two
    // apart.
    return Json{{"ok", moved}, {"x", x}, {"y", y}};
}

Json sidescreen_monitors_reply(App& app) {
    Json monitors = Json::array();
    // Without a shell the reply is still "ok", with an empty monitor list.
    if (auto shell = app.service<platform::WindowShell>()) {
        auto list = shell->monitors();
        auto primary = shell->primary_monitor();
        auto current = shell->exists("main") ? shell->current_monitor("main") : std::nullopt;
        auto photoshop = find_photoshop_windows(app);
        if (list)
            for (std::size_t i = 0; i < list->size(); ++i)
                monitors.push_back(monitor_record((*list)[i], i, photoshop, primary, current));
    }
    return Json{{"ok", true}, {"supported", true}, {"active", SIDESCREEN_ON.load()}, {"monitors", monitors}};
}

Json dialog_screens_reply(App& app) {
    auto shell = app.service<platform::WindowShell>();
    if (!shell || !shell->exists("main")) return Json{{"ok", false}, {"error", "主窗口不存在"}};
    double f = shell->scale_factor("main").value_or(1.0);
    double z = current_ui_scale_state(app, read_saved_ui_scale(app)).scale;
    // Free placement adds its own zoom on top of the UI scale, so both go into the page's pixel
    // size.
    if (auto free = app.state<FreeModeState>()) z *= free_mode_zoom_ratio(*free);
    // NaN, infinity and anything up to 0.05 fall back to 1, since every coordinate below is
    // divided by this.
    if (!(std::isfinite(z) && z > 0.05)) z = 1.0;
    // Physical pixels per page pixel: a UI scale of 1.2 on a monitor factor of 1.5 gives 1.8.
    const double s = z * std::max(f, 0.1);
    double ox = 0, oy = 0;
    if (auto p = shell->inner_position("main")) ox = p->x / s, oy = p->y / s;
    auto size = shell->inner_size("main");
    Json screens = Json::array();
    auto list = shell->monitors();
    auto primary = shell->primary_monitor();
    auto photoshop = find_photoshop_windows(app);
    if (list)
        for (std::size_t i = 0; i < list->size(); ++i) {
            const auto& m = (*list)[i];
            Json rec = monitor_record(m, i, photoshop, primary, std::nullopt);
            // Each work area is divided by the scale and then moved by the page's origin. With s
            // 1.5, a work area at 1920 and the page's inner corner at 300, x is 1280 − 200 = 1080.
            // Areas left of or above the page come out negative.
            screens.push_back(Json{{"name", m.name.value_or("")},
                                   {"x", rounded_or_null(m.work_x / s - ox)},
                                   {"y", rounded_or_null(m.work_y / s - oy)},
                                   {"width", rounded_or_null(m.work_width / s)},
                                   {"height", rounded_or_null(m.work_height / s)},
                                   {"primary", rec["primary"]},
                                   {"photoshop", rec["photoshop"]}});
        }
    return Json{{"ok", true},
                {"scale", finite_or_null(s)},
                {"origin", {{"x", finite_or_null(ox)}, {"y", finite_or_null(oy)}}},
                {"viewport",
                 {{"width", size ? rounded_or_null(size->width / s) : Json(0)},
                  {"height", size ? rounded_or_null(size->height / s) : Json(0)}}},
                {"screens", screens}};
}

void register_sidescreen_commands(CommandTable& table) {
    table.add("sidescreen_monitors", Runs::Main, [](App& app, Request& r) { r.reply.resolve(sidescreen_monitors_reply(app)); });
    table.add("dialog_screens", Runs::Main, [](App& app, Request& r) { r.reply.resolve(dialog_screens_reply(app)); });
    table.add("sidescreen_cursor_return", Runs::Main, [](App& app, Request& r) { r.reply.resolve(sidescreen_cursor_return(app)); });
    table.add("sidescreen_set", Runs::Main, [](App& app, Request& r) {
        Args a(r);
        bool enabled = a.boolean("enabled");
        auto monitor = a.opt_text("monitor");
        if (a.rejected(r)) return;
        // The caller's label goes along because the task itself refuses an enter from another
        // window.
        r.reply.resolve(sidescreen_set_task(app, r.caller.label, enabled, monitor));
    });
    table.add("sidescreen_focus_policy", Runs::Main, [](App& app, Request& r) {
        Args a(r);
        bool no_activate = a.boolean("noActivate");
        if (a.rejected(r)) return;
        if (r.caller.label != "main") return r.reply.resolve(Json{{"ok", false}, {"error", "主窗口专用接口"}});
        r.reply.resolve(sidescreen_focus_policy(app, no_activate));
    });
}

}  // namespace k4
