#include "shell/input_guard.h"

#include <algorithm>
#include <thread>

#include "core/app.h"
#include "core/clock.h"
#include "core/threads.h"
#include "platform/window_shell.h"
#include "services/perf_log.h"
#include "services/stall_watchdog.h"
#include "shell/ignore_state.h"

namespace k4 {

namespace {

bool inside(const HitRect& r, double x, double y) { return r[0] <= x && x <= r[2] && r[1] <= y && y <= r[3]; }

bool inside_any(const std::vector<HitRect>& rects, double x, double y) {
    for (auto& r : rects)
        if (inside(r, x, y)) return true;
    return false;
}

void perf_record(const Json& record) { (void)perf_log_append_line(dump_json(record)); }

}  // namespace

std::vector<HitRect> read_hit_rects(const Json& list) {
    std::vector<HitRect> out;
    if (!list.is_array()) return out;
    for (const auto& item : list) {
        if (out.size() >= kMaxHitRects) break;
        if (!item.is_array() || item.size() != 4) continue;
        bool numbers = true;
        for (const auto& v : item) numbers = numbers && v.is_number();
        if (!numbers) continue;
        out.push_back({item[0].get<double>(), item[1].get<double>(), item[2].get<double>(), item[3].get<double>()});
    }
    return out;
}

void store_input_beat(InputBeatRecord& rec, const Json& payload, std::uint64_t now_ms) {
    rec.hidden = false;
    if (payload.is_object()) {
        auto hidden = payload.find("hidden");
        rec.hidden = hidden != payload.end() && hidden->is_boolean() && hidden->get<bool>();
        if (auto dpr = payload.find("dpr"); dpr != payload.end() && dpr->is_number()) {
            double v = dpr->get<double>();
            if (v > 0.1 && v < 10) rec.dpr = v;
        }
        if (auto shape = payload.find("shape"); shape != payload.end() && shape->is_object()) {
            rec.has_shape = true;
            auto all = shape->find("all");
            rec.all = all != shape->end() && all->is_boolean() && all->get<bool>();
            auto rects = shape->find("rects");
            rec.rects = rects != shape->end() ? read_hit_rects(*rects) : std::vector<HitRect>{};
        }
        if (auto drop = payload.find("drop"); drop != payload.end() && drop->is_array()) rec.drop = read_hit_rects(*drop);
    }
    rec.at_ms = now_ms;
}

InputGuard::InputGuard(App& app, platform::NativeWindow main_window, std::unique_ptr<platform::DesktopWindows> desktop,
                       std::function<std::uint64_t()> clock, std::function<std::uint64_t()> main_heartbeat)
    : app_(app), main_(main_window), desktop_(std::move(desktop)), clock_(std::move(clock)), main_heartbeat_(std::move(main_heartbeat)) {}

std::optional<std::array<double, 2>> InputGuard::pointer(double dpr) {
    if (!desktop_) return std::nullopt;
    auto offset = desktop_->pointer_offset(main_);
    if (!offset) return std::nullopt;
    if (dpr <= 0) dpr = 1;
    // WebKitGTK's devicePixelRatio leaves the view's zoom out (it stays 1 at zoom 1.5), while
    // the page's rectangles are in zoomed CSS pixels: both factors divide.
    double zoom = 1;
    if (auto shell = app_.service<platform::WindowShell>())
        if (auto z = shell->zoom_level("main"); z && *z > 0) zoom = *z;
    double scale = dpr * zoom;
    return std::array<double, 2>{offset->first / scale, offset->second / scale};
}

void InputGuard::tick() {
    auto beat = app_.service<InputBeat>();
    if (!beat) return;
    std::uint64_t now = clock_();

    // While the main thread stands still, the page's reports wait in front of it: a report
    // that looks old then says nothing about the page. Deciding from it flipped a card the
    // pointer rested on to click-through as the thread came back, and the click meant for it
    // went to the desktop; so nothing is decided or given back until the thread runs again,
    // and the page's silence is counted from then.
    std::uint64_t heartbeat = main_heartbeat_ ? main_heartbeat_() : 0;
    if (heartbeat != 0 && now > heartbeat && now - heartbeat > kStallAboveMs) {
        deaf_at_ms_ = now;
        return;
    }

    if (decision_ == Decision::None) {
        bool in_drop = false;
        {
            auto rec = beat->record.lock();
            if (*rec && !(*rec)->drop.empty() && !(*rec)->hidden)
                if (auto p = pointer((*rec)->dpr)) in_drop = inside_any((*rec)->drop, (*p)[0], (*p)[1]);
        }
        if (in_drop && recorded_ignore_state(app_) == std::optional<bool>(true)) {
            auto changed = set_ignore_state(app_, "光标进了拖放区 ⇒ 接管（拖文件进来）", false, Notify::No);
            if (changed && *changed) perf_record(Json{{"type", "input-drop-zone"}, {"at", now}});
        }
    }

    std::uint64_t age = 0;
    Decision wanted = Decision::None;
    {
        auto rec = beat->record.lock();
        if (!*rec) return;
        const InputBeatRecord& r = **rec;
        age = r.at_ms > now ? 0 : now - r.at_ms;
        std::uint64_t heard_from = std::max(r.at_ms, deaf_at_ms_);
        std::uint64_t silent = heard_from > now ? 0 : now - heard_from;
        bool frozen = r.has_shape && !r.hidden && !r.all && r.at_ms != 0 && silent >= kFrozenAfterMs && age <= kStaleAfterMs;
        if (frozen) {
            auto p = pointer(r.dpr);
            if (!p) return;
            wanted = inside_any(r.rects, (*p)[0], (*p)[1]) ? Decision::TakeOver : Decision::ClickThrough;
        }
    }
    if (wanted == Decision::None) {
        if (decision_ != Decision::None) end_episode(now);
        return;
    }
    if (decision_ == Decision::None) since_ms_ = now;
    if (wanted == decision_) return;
    bool through = wanted == Decision::ClickThrough;
    (void)set_ignore_state(app_, through ? "界面卡住·外壳代判 ⇒ 让给 PS" : "界面卡住·外壳代判 ⇒ 留给画匣", through, Notify::No);
    seen_request_count_ = ignore_request_count().load();
    perf_record(Json{{"type", "input-takeover"}, {"at", now}, {"ignore", through}, {"uiSilentMs", age}});
    decision_ = wanted;
}

void InputGuard::end_episode(std::uint64_t now) {
    decision_ = Decision::None;
    // The page asked for a state of its own meanwhile: that one stands.
    if (ignore_request_count().load() == seen_request_count_)
        (void)set_ignore_state(app_, "界面恢复·鼠标还给界面", false, Notify::No);
    perf_record(Json{{"type", "input-takeover-end"}, {"at", now}, {"heldMs", now > since_ms_ ? now - since_ms_ : 0}});
}

void start_input_guard(App& app) {
    auto beat = app.service<InputBeat>();
    auto shell = app.service<platform::WindowShell>();
    if (!beat || !shell || beat->running.load()) return;
    auto main = shell->native_id("main");
    if (!main || *main == 0) return;
    auto factory = app.service<platform::DesktopWindowsFactory>();
    beat->stop.store(false);
    beat->running.store(true);
    App* a = &app;
    platform::NativeWindow w = *main;
    platform::DesktopWindowsFactory open = factory ? *factory : platform::DesktopWindowsFactory{};
    bool started = spawn_named_thread("input-guard", [a, beat, w, open] {
        // Its own connection: the pointer is read on this thread, never through GTK's.
        InputGuard guard(*a, w, open ? open() : nullptr, [] { return now_unix_ms(); },
                         [] { return main_thread_heartbeat().load(); });
        while (!beat->stop.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (beat->stop.load()) break;
            guard.tick();
        }
        beat->running.store(false);
    });
    if (!started) beat->running.store(false);
}

void stop_input_guard(App& app) {
    auto beat = app.service<InputBeat>();
    if (!beat) return;
    beat->stop.store(true);
    for (int i = 0; i < 400 && beat->running.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void register_input_guard_commands(CommandTable& table) {
    table.add("ui_input_beat", Runs::Task, [](App& app, Request& r) {
        Args a(r);
        Json payload = a.value("payload");
        if (a.rejected(r)) return;
        if (r.caller.label != "main") return r.reply.resolve(error_reply("INPUT_GUARD_CALLER_DENIED"));
        auto beat = app.service<InputBeat>();
        if (!beat) return r.reply.resolve(Json{{"ok", false}});
        {
            auto rec = beat->record.lock();
            if (!*rec) rec->emplace();
            store_input_beat(**rec, payload, now_unix_ms());
        }
        r.reply.resolve(Json{{"ok", true}});
    });
}

}  // namespace k4
