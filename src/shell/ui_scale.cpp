/*
 * Turns one scale factor into the main web view's zoom and the main window's size and position.
 * The page's command, the start-up step and the delayed refit all end in `apply_ui_scale_to_main`,
 * which records the outcome in the shared `UiScaleState` for the replies. Only `ui_scale_set`
 * writes the file; the other two read it. A refit sleeps on a thread of its own but does its
 * window work on the main thread.
 */
#include "shell/ui_scale.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "capture/sidescreen_state.h"
#include "core/app.h"
#include "core/atomic_file.h"
#include "core/json.h"
#include "core/log.h"
#include "core/threads.h"
#include "platform/os.h"
#include "platform/window_shell.h"
#include "shell/free_mode.h"
#include "shell/topmost.h"
#include "shell/window_states.h"

namespace k4 {

namespace {

// Lower bound for scale factors, which are used as divisors: a monitor reporting 0 would otherwise
// give an infinite size.
constexpr double kMinFactor = 0.1;
constexpr auto kRefitDelay = std::chrono::milliseconds(250);

// JSON has no infinity or NaN, so those become null like a missing value.
Json number_or_null(std::optional<double> v) {
    if (!v || !std::isfinite(*v)) return nullptr;
    return *v;
}

std::string scale_text(double v) { return fmt::format("{}", v); }

// Falls back to the primary monitor when the window's own is not known.
std::optional<platform::MonitorInfo> monitor_of(platform::WindowShell& shell, const std::string& label) {
    if (auto m = shell.current_monitor(label)) return m;
    return shell.primary_monitor();
}

std::shared_ptr<UiScaleState> scale_state(App& app) { return app.service<UiScaleState>(); }

}  // namespace

double sanitize_ui_scale(double value) {
    if (!std::isfinite(value) || value <= 0) return 1.0;
    double c = std::clamp(value, kUiScaleMin, kUiScaleMax);
    return std::round(c * 20.0) / 20.0;
}

std::optional<std::filesystem::path> ui_scale_file(App& app) {
    auto base = platform::xdg_config_home();
    if (!base) return std::nullopt;
    return *base / app.identity().identifier / "ui-scale.json";
}

// A missing, unreadable or malformed file counts as 1.0. Parsing runs without exceptions and
// yields a non-object on bad text, and a number edited by hand still goes through the clamp.
double read_saved_ui_scale(App& app) {
    auto path = ui_scale_file(app);
    if (!path) return 1.0;
    std::ifstream in(*path, std::ios::binary);
    if (!in) return 1.0;
    std::stringstream text;
    text << in.rdbuf();
    Json j = Json::parse(text.str(), nullptr, false);
    if (!j.is_object() || !j.contains("scale") || !j["scale"].is_number()) return 1.0;
    return sanitize_ui_scale(j["scale"].get<double>());
}

// Before the first application the caller's fallback stands in, with no fit known.
UiScaleApplied current_ui_scale_state(App& app, double fallback) {
    if (auto s = scale_state(app))
        if (auto a = s->applied.lock(); a->has_value()) return **a;
    return {fallback, std::nullopt};
}

std::optional<double> fit_ui_scale_to_monitor(App& app, const std::string& label) {
    auto shell = app.service<platform::WindowShell>();
    if (!shell) return std::nullopt;
    auto mon = monitor_of(*shell, label);
    if (!mon) return std::nullopt;
    double sf = std::max(mon->scale, kMinFactor);
    double w = mon->work_width / sf, h = mon->work_height / sf;
    if (w <= 0 || h <= 0) return kUiScaleMax;
    double rw = w / kUiBaseWidth, rh = h / kUiBaseHeight;
    double r = std::isnan(rw) || std::isnan(rh) ? rw : std::min(rw, rh);
    // Rounds down, so the window does not outgrow the work area. 1920 x 1040 at factor 1 gives
    // ratios 1.41 and 0.945; the smaller times 20 is 18.9, floored to 18, so 0.9. The 1e-9 rescues
    // exact steps that floating point leaves just below a whole number. Below 0.7 the clamp wins,
    // so on a very small monitor the result may not fit.
    return std::clamp(std::floor(r * 20.0 + 1e-9) / 20.0, kUiScaleMin, kUiScaleMax);
}

Result<double> apply_ui_scale_to_main(App& app, double requested) {
    auto shell = app.service<platform::WindowShell>();
    if (!shell || !shell->exists("main")) return fail("主窗口不存在");
    auto fit = fit_ui_scale_to_monitor(app, "main");
    // The request is not reduced to `fit`, which is only recorded and reported; just the window
    // size is capped further down.
    double c = sanitize_ui_scale(requested);
    auto free = app.state<FreeModeState>();
    double ratio = free ? free_mode_zoom_ratio(*free) : 1.0;
    // Free mode's ratio multiplies the zoom only, while the recorded scale stays `c`. A refused
    // zoom returns before anything is recorded or resized.
    if (!shell->set_zoom_level("main", c * ratio)) return fail("设置缩放失败: 网页视图不接受缩放");
    if (auto s = scale_state(app)) *s->applied.lock() = UiScaleApplied{c, fit};

    // Sizes are in logical pixels here. At 1.2 the wish is 1632 x 1320; a 1920 x 1040 work area at
    // factor 1 cuts it to 1632 x 1040.
    double want_w = std::round(kUiBaseWidth * c), want_h = std::round(kUiBaseHeight * c);
    if (auto mon = monitor_of(*shell, "main"); mon && mon->work_width > 0 && mon->work_height > 0) {
        double sf = std::max(mon->scale, kMinFactor);
        want_w = std::min(want_w, std::floor(mon->work_width / sf));
        want_h = std::min(want_h, std::floor(mon->work_height / sf));
    }
    bool side = SIDESCREEN_ON.load();
    bool in_free = free && is_free_mode_on(*free);
    if (side || in_free) {
        // The window is spread or docked now; the size is what it comes back at.
        double sf = std::max(shell->scale_factor("main").value_or(1.0), kMinFactor);
        // Logical to physical pixels, e.g. 1360 at 1.25 is 1700. The clamp keeps the value in
        // range for the cast, which would be undefined outside it.
        auto phys = [&](double v) {
            return static_cast<std::uint32_t>(std::clamp(std::round(v * sf), 0.0, 4294967295.0));
        };
        // The side screen takes precedence when both modes are on.
        if (side) {
            // Leaving the side screen puts the window back at the size of the new scale.
            std::lock_guard lock(SIDESCREEN_STATE_LOCK);
            if (SIDESCREEN_STATE && SIDESCREEN_STATE->restore) {
                SIDESCREEN_STATE->restore->width = phys(want_w);
                SIDESCREEN_STATE->restore->height = phys(want_h);
            }
        } else if (in_free) {
            set_free_mode_saved_size(*free, phys(want_w), phys(want_h));
        }
        return c;
    }
    auto w = static_cast<unsigned>(want_w), h = static_cast<unsigned>(want_h);
    // The earlier minimum is lifted first, as it could otherwise stop the window from shrinking to
    // a smaller scale.
    shell->set_min_size("main", 0, 0);
    double sf = std::max(shell->scale_factor("main").value_or(1.0), kMinFactor);
    if (!shell->set_outer_size("main", static_cast<unsigned>(std::lround(w * sf)), static_cast<unsigned>(std::lround(h * sf))))
        return fail("改窗口尺寸失败: 窗口不接受新尺寸");
    // The new minimum is given in logical pixels, unlike the outer size above, which was
    // multiplied by the scale factor.
    shell->set_min_size("main", w, h);
    auto pos = shell->outer_position("main");
    auto size = shell->outer_size("main");
    auto mon = shell->current_monitor("main");
    if (pos && size && mon) {
        double ax = mon->work_x, ay = mon->work_y, aw = mon->work_width, ah = mon->work_height;
        // Pulls the window back inside the work area: 1360 wide at x 800 on a 1920 wide area moves
        // to 560. The lower bound is applied last, so a window larger than the area lines up with
        // its left and top edges.
        double x = std::max(ax, std::min(pos->x, ax + aw - size->width));
        double y = std::max(ay, std::min(pos->y, ay + ah - size->height));
        if (x != pos->x || y != pos->y) shell->set_outer_position("main", static_cast<int>(x), static_cast<int>(y));
    }
    keep_window_on_top(app, "main");
    return c;
}

void apply_saved_ui_scale(App& app, std::string_view reason) {
    auto r = apply_ui_scale_to_main(app, read_saved_ui_scale(app));
    if (r)
        print_out(fmt::format("[ui-scale] {} ⇒ 主窗口按 {} 重新对齐尺寸", reason, scale_text(*r)));
    else
        print_err(fmt::format("[ui-scale] {} ⇒ 重新对齐尺寸失败: {}", reason, r.error()));
}

// The wait happens off the main thread, so the interface keeps running. The file is read when the
// posted job runs, so a scale saved in the meantime is the one applied.
void ui_scale_worker(App& app, std::string reason) {
    App* handle = &app;
    std::string why = reason;
    auto state = scale_state(app);
    // Raised before the thread starts and lowered only after it has posted, so a count of zero
    // means that no refit thread will still post.
    if (state) ++state->pending_refits;
    bool started = spawn_named_thread("ui-scale-refit", [handle, why, state] {
        std::this_thread::sleep_for(kRefitDelay);
        handle->post_main([handle, why] { apply_saved_ui_scale(*handle, why); });
        if (state) --state->pending_refits;
    });
    if (!started && state) --state->pending_refits;
    if (!started) print_err(fmt::format("[ui-scale] {} ⇒ 起不了线程，这次没重新对齐窗口尺寸", reason));
}

// Waits at most 2000 rounds of 1 ms, and not at all without the state. Jobs already posted are not
// waited for.
void stop_ui_scale(App& app) {
    auto state = scale_state(app);
    for (int i = 0; state && i < 2000 && state->pending_refits.load() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void apply_ui_scale_at_start(App& app) {
    auto shell = app.service<platform::WindowShell>();
    double saved = read_saved_ui_scale(app);
    Result<double> r = fail("主窗口不存在");
    if (shell && shell->exists("main")) {
        // Saved values lie on steps of 0.05, so the tolerance only absorbs floating-point noise
        // around 1.0.
        if (std::abs(saved - 1.0) > 0.001) {
            r = apply_ui_scale_to_main(app, saved);
        } else {
            auto fit = fit_ui_scale_to_monitor(app, "main");
            // At 1.0 the window is left as it was created, unless the monitor's fit is below 1.0,
            // say 0.9. The call below then caps the window at the work area.
            if (!fit || std::min(*fit, sanitize_ui_scale(saved)) >= 1.0) return;
            r = apply_ui_scale_to_main(app, saved);
        }
        if (r) {
            // Centred last, since the resize changed the extent the centre is worked out from.
            shell->center("main");
            return;
        }
    }
    print_err("[ui-scale] 启动时用上缩放失败: " + r.error());
}

void register_ui_scale_commands(CommandTable& table) {
    table.add("ui_scale_set", Runs::Main, [](App& app, Request& r) {
        Args a(r);
        double scale = a.number("scale");
        if (a.rejected(r)) return;
        // Checked before anything is applied, so a request from another window changes neither the
        // scale nor the file.
        if (r.caller.label != "main") return r.reply.resolve(error_reply("只有主界面能改缩放"));
        double m = sanitize_ui_scale(scale);
        auto applied = apply_ui_scale_to_main(app, scale);
        if (!applied) return r.reply.resolve(error_reply(applied.error()));
        auto st = current_ui_scale_state(app, *applied);
        print_out(fmt::format("[ui-scale] 设成 {}（主界面请求 {}，这块屏最大 {}）", scale_text(*applied), scale_text(scale),
                              st.fit_max ? scale_text(*st.fit_max) : std::string("none")));
        // From here on the scale is in effect, so a failure to save does not turn the reply into
        // an error: "ok" stays true, "saved" becomes false and "error" carries the reason.
        std::string reason;
        if (auto path = ui_scale_file(app)) {
            std::error_code ec;
            std::filesystem::create_directories(path->parent_path(), ec);
            if (ec) {
                reason = ec.message();
            } else if (auto w = write_file_atomic(*path, dump_json(Json{{"scale", m}})); !w) {
                reason = w.error().text;
            }
        } else {
            reason = "找不到配置目录";
        }
        Json reply{{"ok", true}, {"scale", *applied}, {"wanted", m}, {"fitMax", number_or_null(st.fit_max)}, {"saved", reason.empty()}};
        if (!reason.empty()) reply["error"] = "缩放已生效，但没存下来（下次打开会回到原来的大小）：" + reason;
        r.reply.resolve(reply);
    });
    table.add("ui_scale_get", Runs::Main, [](App& app, Request& r) {
        double saved = read_saved_ui_scale(app);
        // "scale" is what is in effect and "wanted" what the file holds. They differ after a save
        // that failed, and agree before the first application.
        auto st = current_ui_scale_state(app, saved);
        r.reply.resolve(Json{{"ok", true}, {"scale", st.scale}, {"wanted", saved}, {"fitMax", number_or_null(st.fit_max)},
                             {"min", kUiScaleMin}, {"max", kUiScaleMax}});
    });
}

}  // namespace k4
