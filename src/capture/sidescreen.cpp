#include "capture/sidescreen.h"

#include <algorithm>
#include <cmath>

#include "capture/sidescreen_state.h"
#include "core/app.h"
#include "shell/free_mode.h"
#include "shell/topmost.h"
#include "shell/ui_scale.h"
#include "shell/window_states.h"

namespace k4 {

namespace {

bool same_rect(const platform::MonitorInfo& a, const platform::MonitorInfo& b) {
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

Json finite_or_null(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }
Json rounded_or_null(double v) { return std::isfinite(v) ? Json(std::llround(v)) : Json(nullptr); }

// Up to 16 ASCII letters and digits.
std::string hardware_id(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (out.size() == 16) break;
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) out.push_back(c);
    }
    return out;
}

// The generic plug-and-play names say nothing about the monitor.
std::string friendly_name(const std::string& text) {
    if (text.find("PnP") != std::string::npos || text.find("即插即用") != std::string::npos) return {};
    return text;
}

}  // namespace

std::optional<platform::MonitorInfo> find_monitor_by_name(platform::WindowShell& shell, std::string_view name) {
    auto list = shell.monitors();
    if (!list) return std::nullopt;
    for (auto& m : *list)
        if (m.name.value_or("") == name) return m;
    return std::nullopt;
}

Json monitor_record(const platform::MonitorInfo& m, std::size_t index, const std::optional<ScreenPoint>& photoshop,
                    const std::optional<platform::MonitorInfo>& primary, const std::optional<platform::MonitorInfo>& current) {
    const bool named = !m.name.value_or("").empty();
    double scale = std::isfinite(m.scale) ? std::max(m.scale, 0.1) : m.scale;
    bool on_photoshop = photoshop && m.x <= photoshop->first && photoshop->first < std::int64_t(m.x) + m.width &&
                        m.y <= photoshop->second && photoshop->second < std::int64_t(m.y) + m.height;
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
    if (area <= 40000) return;
    std::int64_t right = std::int64_t(w.x) + w.width, bottom = std::int64_t(w.y) + w.height;
    kept.push_back({{int((w.x + right) / 2), int((w.y + bottom) / 2)}, area});
}

std::optional<ScreenPoint> find_photoshop_windows(App& app) {
    auto factory = app.service<platform::DesktopWindowsFactory>();
    if (!factory || !*factory) return std::nullopt;
    std::vector<platform::TopWindow> windows;
    if (auto desk = (*factory)()) windows = desk->top_windows();
    std::vector<PhotoshopRect> kept;
    for (auto& w : windows) collect_photoshop_window_rects(app, w, kept);
    if (kept.empty()) return std::nullopt;
    std::stable_sort(kept.begin(), kept.end(), [](auto& a, auto& b) { return a.area > b.area; });
    return kept.front().centre;
}

Json sidescreen_cursor_return(App& app) {
    if (!SIDESCREEN_ON.load(std::memory_order_acquire)) return Json{{"ok", false}, {"error", "不在副屏模式"}};
    if (!LAST_MAIN_CURSOR.valid.load()) return Json{{"ok", false}, {"error", "还没记到鼠标在主屏上的位置"}};
    std::int32_t x = LAST_MAIN_CURSOR.x.load(), y = LAST_MAIN_CURSOR.y.load();
    auto shell = app.service<platform::WindowShell>();
    bool moved = shell && shell->set_cursor_position({static_cast<double>(x), static_cast<double>(y)});
    return Json{{"ok", moved}, {"x", x}, {"y", y}};
}

Json sidescreen_monitors_reply(App& app) {
    Json monitors = Json::array();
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
    if (auto free = app.state<FreeModeState>()) z *= free_mode_zoom_ratio(*free);
    if (!(std::isfinite(z) && z > 0.05)) z = 1.0;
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
}

}  // namespace k4
