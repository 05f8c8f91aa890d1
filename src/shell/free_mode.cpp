/*
 * Spreads the main window over the work areas of all monitors and later puts it back. Both the
 * page command and the exit shortcut go through free_mode_set_task, which calls enter or leave.
 * enter saves the old geometry, takes the shortcut, resizes the window and starts a watchdog
 * thread; leave undoes this from the values kept in FreeModeState. The page has to send pulses
 * while the mode is on, or the watchdog lets clicks through the window. stop_free_mode ends the
 * threads before the App goes away.
 */
#include "shell/free_mode.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>
#include <utility>
#include <vector>

#include "capture/sidescreen_state.h"
#include "core/app.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/threads.h"
#include "platform/global_shortcuts.h"
#include "platform/window_shell.h"
#include "shell/ignore_state.h"
#include "shell/topmost.h"
#include "shell/ui_scale.h"

namespace k4 {

namespace {

// Scale factors are raised to at least this before they divide, so a reported 0 cannot cause a
// division by zero.
constexpr double kMinFactor = 0.1;

struct Rect {
    std::int64_t x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Rect&) const = default;
};

// A clock set in the state takes the place of the system clock; pulses and the watchdog both read
// it, so their times can be compared.
std::int64_t now_of(FreeModeState& s) {
    return s.now_ms ? s.now_ms() : static_cast<std::int64_t>(now_unix_ms());
}

// A NaN or infinite value becomes null, since casting it to an integer is undefined.
Json rounded(double v) {
    if (!std::isfinite(v)) return nullptr;
    return static_cast<std::int64_t>(std::round(v));
}

Json finite_or_null(double v) {
    if (!std::isfinite(v)) return nullptr;
    return v;
}

// Gives the inner corner in scaled units: a position of 300 at scale 1.5 gives 200. The answer is
// null when the position or the scale cannot be read.
Json window_origin(platform::WindowShell& shell, std::optional<double> scale) {
    auto pos = shell.inner_position("main");
    std::optional<double> s = scale ? scale : shell.scale_factor("main");
    if (!pos || !s) return nullptr;
    double f = std::max(*s, kMinFactor);
    return Json{{"x", finite_or_null(pos->x / f)}, {"y", finite_or_null(pos->y / f)}};
}

Rect work_area(const platform::MonitorInfo& m) { return {m.work_x, m.work_y, m.work_width, m.work_height}; }

// Keeps the thread count right however the body ends, so an exit can wait for zero.
struct ThreadLease {
    // Create the lease before spawning and let the thread's function hold it. The count is then up
    // before the thread runs, and it falls again if the thread never starts.
    explicit ThreadLease(std::shared_ptr<FreeModeState> s) : state(std::move(s)) { ++state->threads; }
    ~ThreadLease() { --state->threads; }
    std::shared_ptr<FreeModeState> state;
};

// Each entry gets its own serial, so a watchdog left from an earlier entry ends at its next pass
// even if the mode is on again by then.
void run_watchdog(App& app, std::shared_ptr<FreeModeState> state, std::uint64_t serial) {
    bool forced = false;
    while (!state->stopping.load()) {
        if (state->watchdog_wait) state->watchdog_wait();
        else std::this_thread::sleep_for(std::chrono::seconds(1));
        // Checked again after the wait so that the App is not touched once a stop was asked for.
        if (state->stopping.load()) return;
        std::int64_t last = 0;
        {
            auto d = state->data.lock();
            if (!d->enabled || d->entry_serial != serial) return;
            last = d->last_pulse_ms;
        }
        std::int64_t age = now_of(*state) - last;
        // forced remembers that clicks were already let through, so each stall acts once, and
        // input is given back only if this thread took it away.
        if (age > kFreeModeStallMs) {
            if (!forced) {
                // A frozen page over every screen would block them all: let every click through.
                reset_ignore_state(app, "看门狗:界面卡死,强制穿透", true);
                forced = true;
            }
        } else if (forced) {
            (void)set_ignore_state(app, "看门狗:界面活过来,还回输入", false, Notify::Yes);
            forced = false;
        }
    }
}

void on_exit_key(App& app, std::shared_ptr<FreeModeState> state, platform::ShortcutState key) {
    // The callback reports other key states too; only the press counts. exit_requested then keeps
    // repeated presses from starting a second exit thread.
    if (key != platform::ShortcutState::Pressed) return;
    {
        auto d = state->data.lock();
        if (!d->enabled || d->restoring || d->exit_requested) return;
        d->exit_requested = true;
    }
    App* handle = &app;
    auto lease = std::make_shared<ThreadLease>(state);
    // leave unregisters this very shortcut, so it runs on a thread of its own and not inside the
    // shortcut's callback.
    bool started = spawn_named_thread("free-mode-exit", [handle, state, lease] {
        Json reply = free_mode_set_task(*handle, state, false);
        if (reply.value("ok", false) != true) return;
        (void)set_ignore_state(*handle, "退出自由模式", false, Notify::Yes);
        handle->emit("main", "free-mode:exit", Json::object());
    });
    // Without this reset a failed thread start would make the exit key dead for the rest of this
    // entry.
    if (!started) state->data.lock()->exit_requested = false;
}

// Everything that can refuse, from the monitors to the shortcut, is settled before the window is
// touched. A mode that is already on is answered as a success and nothing is changed.
Json enter(App& app, std::shared_ptr<FreeModeState> state, platform::WindowShell& shell) {
    const Json shortcut_text = kFreeModeExitAccelerator;
    {
        auto d = state->data.lock();
        if (d->enabled) return Json{{"ok", true}, {"enabled", true}, {"shortcut", shortcut_text}};
    }
    auto refuse = [](std::string error) { return Json{{"ok", false}, {"enabled", false}, {"error", std::move(error)}}; };
    auto mon = shell.current_monitor("main");
    if (!mon) mon = shell.primary_monitor();
    if (!mon) return refuse("无法读取主窗口所在显示器");

    // The window's own monitor comes first, even with an empty work area, so rects[0] below always
    // exists. The full list names it again and may hold mirrored screens, hence the duplicate
    // test.
    std::vector<Rect> rects{work_area(*mon)};
    if (auto all = shell.monitors())
        for (auto& m : *all) {
            Rect r = work_area(m);
            if (r.width == 0 || r.height == 0) continue;
            if (std::find(rects.begin(), rects.end(), r) == rects.end()) rects.push_back(r);
        }
    // Builds the box around all work areas. A screen from -1280 to 0 beside one from 0 to 1920
    // gives left = -1280 and W = 3200.
    std::int64_t left = rects[0].x, top = rects[0].y, right = rects[0].x + rects[0].width, bottom = rects[0].y + rects[0].height;
    for (auto& r : rects) {
        left = std::min(left, r.x);
        top = std::min(top, r.y);
        right = std::max(right, r.x + r.width);
        bottom = std::max(bottom, r.y + r.height);
    }
    std::int64_t W = right - left, H = bottom - top;
    if (W < 2) W = 1;
    if (H < 2) H = 1;

    auto pos = shell.outer_position("main");
    if (!pos) return refuse("读取原窗口位置失败: 窗口不回答位置");
    auto size = shell.outer_size("main");
    if (!size) return refuse("读取原窗口尺寸失败: 窗口不回答尺寸");
    SavedGeometry saved{static_cast<std::int32_t>(pos->x), static_cast<std::int32_t>(pos->y),
                        static_cast<std::uint32_t>(size->width), static_cast<std::uint32_t>(size->height)};

    auto parsed = platform::parse_accelerator(kFreeModeExitAccelerator);
    if (!parsed) return refuse("自由模式快捷键格式无效: " + parsed.error());
    auto keys = app.service<platform::GlobalShortcuts>();
    if (!keys)
        return Json{{"ok", false}, {"enabled", false}, {"shortcut", shortcut_text},
                    {"error", "自由模式退出快捷键 Ctrl+Alt+Shift+F12 被占用，未进入自由模式: 没有全局快捷键服务"}};
    // Only a registration left by this mode itself is replaced; anyone else's holding of the
    // key (a user shortcut included) keeps the mode off, since the key must reach this mode.
    std::optional<platform::Shortcut> stale;
    {
        auto d = state->data.lock();
        // Taken out under the lock but unregistered after it is released, so the shortcut service
        // is not called with the state locked.
        stale = std::exchange(d->exit_shortcut, std::nullopt);
    }
    if (stale) (void)keys->unregister(*stale);
    App* handle = &app;
    // The registered callback holds only a weak pointer, so a registration that stays behind does
    // not keep the state alive.
    std::weak_ptr<FreeModeState> weak = state;
    auto reg = keys->register_shortcut(*parsed, [handle, weak](const platform::Shortcut&, platform::ShortcutState st) {
        if (auto s = weak.lock()) on_exit_key(*handle, s, st);
    });
    if (!reg)
        return Json{{"ok", false}, {"enabled", false}, {"shortcut", shortcut_text},
                    {"error", "自由模式退出快捷键 Ctrl+Alt+Shift+F12 被占用，未进入自由模式: " + reg.error()}};

    shell.set_min_size("main", 0, 0);
    std::string spread_error;
    if (!shell.set_outer_position("main", static_cast<int>(left), static_cast<int>(top)))
        spread_error = "移动窗口失败";
    else if (!shell.set_outer_size("main", static_cast<unsigned>(W), static_cast<unsigned>(H)))
        spread_error = "改窗口尺寸失败";
    // A half-done spread is taken back: the key is released and the saved geometry set again. The
    // state still says the mode is off, as it is written only afterwards.
    if (!spread_error.empty()) {
        (void)keys->unregister(*parsed);
        shell.set_outer_position("main", saved.x, saved.y);
        shell.set_outer_size("main", saved.width, saved.height);
        return refuse("展开自由模式显示区域失败: " + spread_error);
    }
    std::uint64_t serial = 0;
    {
        auto d = state->data.lock();
        d->exit_shortcut = *parsed;
        d->enabled = true;
        d->exit_requested = false;
        d->saved_geometry = saved;
        // The entry counts as a pulse; otherwise the watchdog would measure from an old time and
        // could act before the page sends its first one.
        d->last_pulse_ms = now_of(*state);
        serial = ++d->entry_serial;
    }
    double base = std::max(mon->scale, kMinFactor);
    auto lease = std::make_shared<ThreadLease>(state);
    if (!spawn_named_thread("free-mode-watchdog", [handle, state, serial, lease] { run_watchdog(*handle, state, serial); }))
        print_err("[free-mode] 看门狗线程起不来，这次自由摆放没有卡死保护");
    keep_window_on_top(app, "main");
    // Read only now, because the move can change the window's scale. If it started at 1.5 and is
    // now at 1.0, ratio is 1.5 and the zoom becomes the saved UI scale times 1.5. Differences up
    // to 0.01 are ignored.
    double s = std::max(shell.scale_factor("main").value_or(base), kMinFactor);
    double ratio = base / s;
    bool compensate = std::abs(ratio - 1) > 0.01;
    // Spread over several monitors the window may take another monitor's scale factor; the
    // zoom keeps the cards at the size they had where the window started.
    if (compensate && shell.exists("main")) shell.set_zoom_level("main", read_saved_ui_scale(app) * ratio);
    {
        auto d = state->data.lock();
        d->base_scale = base;
        // 0 stands for no compensation; free_mode_zoom_ratio turns it into 1.0.
        d->zoom_comp = compensate ? ratio : 0;
    }
    Json monitors = Json::array();
    // Positions are given relative to the window's corner and in the starting monitor's scale:
    // with left = -1280 and base 1, the screen at 0 is reported at x = 1280.
    for (auto& r : rects)
        monitors.push_back({{"x", rounded((r.x - left) / base)}, {"y", rounded((r.y - top) / base)},
                            {"width", rounded(r.width / base)}, {"height", rounded(r.height / base)}});
    return Json{{"ok", true},
                {"enabled", true},
                {"shortcut", shortcut_text},
                {"workArea", {{"x", 0}, {"y", 0},
                              {"width", rounded(static_cast<std::uint32_t>(W) / base)},
                              {"height", rounded(static_cast<std::uint32_t>(H) / base)}}},
                {"monitors", monitors},
                {"toOrigin", window_origin(shell, base)}};
}

// Also works when the mode is off: with no saved geometry the window keeps its place, the clean-up
// still runs and wasActive is false.
Json leave(App& app, FreeModeState& state, platform::WindowShell& shell, Json from) {
    std::optional<platform::Shortcut> exit_shortcut;
    std::optional<SavedGeometry> saved;
    bool was_active = false;
    double base = 0, zoom_comp = 0;
    {
        auto d = state.data.lock();
        exit_shortcut = d->exit_shortcut;
        saved = d->saved_geometry;
        was_active = d->enabled;
        base = d->base_scale;
        zoom_comp = d->zoom_comp;
    }
    std::optional<double> scale;
    // The entry scale replaces the window's current one, so fromOrigin and toOrigin are measured
    // in the same unit and can be compared.
    if (base > 0) {
        scale = base;
        from = window_origin(shell, scale);
    }
    if (saved) {
        // While this is set, the exit key is ignored and a pulse answers that the mode is off, so
        // no work area is reported from a window in the middle of its change.
        state.data.lock()->restoring = true;
        std::string error;
        if (!shell.set_outer_position("main", saved->x, saved->y)) error = "移动窗口失败";
        else if (!shell.set_outer_size("main", saved->width, saved->height)) error = "改窗口尺寸失败";
        if (!error.empty()) {
            // The mode stays on with its geometry and shortcut kept, so leaving can be tried again
            // by the page or the key.
            auto d = state.data.lock();
            d->restoring = false;
            d->exit_requested = false;
            return Json{{"ok", false}, {"enabled", true}, {"error", "恢复普通窗口尺寸或位置失败: " + error}};
        }
    }
    {
        // Cleared before the scale work below, so free_mode_zoom_ratio already answers 1.0 when
        // the plain UI scale is put back.
        auto d = state.data.lock();
        d->enabled = d->restoring = d->exit_requested = false;
        d->exit_shortcut.reset();
        d->saved_geometry.reset();
        d->base_scale = d->zoom_comp = 0;
    }
    if (zoom_comp > 0 && shell.exists("main")) shell.set_zoom_level("main", read_saved_ui_scale(app));
    ui_scale_worker(app, "退出自由摆放");
    if (exit_shortcut)
        if (auto keys = app.service<platform::GlobalShortcuts>()) (void)keys->unregister(*exit_shortcut);
    reset_ignore_state(app, "自由模式收尾", false);
    keep_window_on_top(app, "main");
    return Json{{"ok", true}, {"enabled", false}, {"wasActive", was_active}, {"fromOrigin", from},
                {"toOrigin", window_origin(shell, scale)}};
}

}  // namespace

bool is_free_mode_on(FreeModeState& state) { return state.data.lock()->enabled; }

double free_mode_zoom_ratio(FreeModeState& state) {
    auto d = state.data.lock();
    return d->enabled && d->zoom_comp > 0 ? d->zoom_comp : 1.0;
}

// Changes the size that leave will restore, not the window's present size. Without a saved
// geometry it does nothing.
void set_free_mode_saved_size(FreeModeState& state, std::uint32_t width, std::uint32_t height) {
    auto d = state.data.lock();
    if (!d->saved_geometry) return;
    d->saved_geometry->width = width;
    d->saved_geometry->height = height;
}

Json free_mode_set_task(App& app, std::shared_ptr<FreeModeState> state, bool enabled) {
    auto shell = app.service<platform::WindowShell>();
    if (!shell || !shell->exists("main")) return Json{{"ok", false}, {"enabled", false}, {"error", "主窗口不存在"}};
    // Measured before enter or leave moves the window, since the old corner cannot be read
    // afterwards.
    Json from = window_origin(*shell, std::nullopt);
    if (enabled) {
        Json reply = enter(app, state, *shell);
        if (reply.contains("toOrigin")) reply["fromOrigin"] = from;
        return reply;
    }
    return leave(app, *state, *shell, std::move(from));
}

void stop_free_mode(App& app) {
    auto state = app.state<FreeModeState>();
    if (!state) return;
    state->stopping.store(true);
    // The threads hold a plain pointer to the App, so it must outlive them. The wait gives up
    // after 4000 sleeps of 1 ms, at least 4 seconds, while the watchdog's normal sleep is 1
    // second.
    for (int i = 0; i < 4000 && state->threads.load() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void register_free_mode_commands(CommandTable& table) {
    table.add("free_mode_set", Runs::Main, [](App& app, Request& r) {
        Args a(r);
        bool enabled = a.boolean("enabled");
        if (a.rejected(r)) return;
        if (r.caller.label != "main") return r.reply.resolve(Json{{"ok", false}, {"error", "主窗口专用接口"}});
        // Only entering is refused here; leaving stays possible while the side screen is on.
        if (enabled && SIDESCREEN_ON.load())
            return r.reply.resolve(Json{{"ok", false}, {"enabled", false}, {"code", "SIDESCREEN_ACTIVE"},
                                        {"error", "副屏模式开着，先退出副屏模式再用自由摆放"}});
        auto state = require_state<FreeModeState>(app, r, "FreeModeState");
        if (!state) return;
        r.reply.resolve(free_mode_set_task(app, state, enabled));
    });
    table.add("free_mode_pulse", Runs::Main, [](App& app, Request& r) {
        if (r.caller.label != "main") return r.reply.resolve(Json{{"ok", false}});
        auto state = require_state<FreeModeState>(app, r, "FreeModeState");
        if (!state) return;
        bool on = false;
        double base = 0;
        {
            auto d = state->data.lock();
            // Stored before any of the early answers, so a minimized window whose page still sends
            // pulses does not count as frozen.
            d->last_pulse_ms = now_of(*state);
            on = d->enabled && !d->restoring;
            base = d->base_scale;
        }
        if (!on) return r.reply.resolve(Json{{"ok", true}, {"enabled", false}});
        auto shell = app.service<platform::WindowShell>();
        Json minimized{{"ok", true}, {"enabled", true}, {"minimized", true}};
        if (shell && shell->is_minimized("main").value_or(false)) return r.reply.resolve(minimized);
        auto size = shell ? shell->inner_size("main") : std::nullopt;
        auto sf = shell ? shell->scale_factor("main") : std::nullopt;
        // A window under 200 pixels either way is answered as minimized, so its tiny size does not
        // reach the page as a work area.
        if (size && (size->width < 200 || size->height < 200)) return r.reply.resolve(minimized);
        if (!size || (!sf && base <= 0)) return r.reply.resolve(Json{{"ok", true}, {"enabled", true}});
        // The entry scale wins over the current one, as in enter's reply: a width of 2880 at 1.5
        // is reported as 1920.
        double scale = std::max(base > 0 ? base : *sf, kMinFactor);
        r.reply.resolve(Json{{"ok", true}, {"enabled", true},
                             {"workArea", {{"x", 0}, {"y", 0}, {"width", rounded(size->width / scale)},
                                           {"height", rounded(size->height / scale)}}}});
    });
}

}  // namespace k4
