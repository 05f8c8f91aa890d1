/*
 * Classifies the window in front and decides from that whether the kept windows float on top or
 * step behind it. The watcher thread started by `start_topmost` feeds each change to
 * `on_foreground_window_changed`, which updates two flags in the shared `Topmost` state. A flag
 * that really flips re-applies the policy to the kept labels while following is on, and a window
 * that loses its top position is then restacked by a job posted to the main thread. `stop_topmost`
 * has to finish before the App goes away, because the threads hold a plain pointer to it.
 */
#include "shell/topmost.h"

#include <thread>

#include "capture/sidescreen_state.h"
#include "core/app.h"
#include "core/log.h"
#include "core/panic.h"
#include "core/text.h"
#include "core/threads.h"
#include "platform/os.h"
#include "platform/window_shell.h"
#include "shell/neighbours.h"

namespace k4 {

namespace {

void topmost_line(std::string_view message) { print_out("[置顶] " + std::string(message)); }

// Compares only the part after the last slash or backslash, ignoring ASCII case:
// "C:\Adobe\Photoshop.EXE" matches, "photoshop.exe.bak" does not.
bool ends_with_photoshop_exe(std::string_view image) {
    auto cut = image.find_last_of("\\/");
    std::string_view name = cut == std::string_view::npos ? image : image.substr(cut + 1);
    return ascii_lower(std::string(name)) == "photoshop.exe";
}

// A case-sensitive prefix test after leading white space, so a title that goes on with a version
// or document name still matches.
bool is_dialog_title(std::string_view title) {
    while (!title.empty() && (title.front() == ' ' || title.front() == '\t' || title.front() == '\n' ||
                              title.front() == '\r' || title.front() == '\v' || title.front() == '\f'))
        title.remove_prefix(1);
    return title.starts_with("Camera Raw") || title.starts_with("液化") || title.starts_with("Liquify");
}

// Runs `fn` with the shared query connection, opening it on first use; false when there is
// no window system to ask.
platform::DesktopWindowsFactory factory_of(App& app, Topmost& t) {
    // The query lock guards `open_desktop` as well. It is released on return, before `with_query`
    // locks again.
    auto q = t.query.lock();
    if (!t.open_desktop)
        if (auto f = app.service<platform::DesktopWindowsFactory>()) t.open_desktop = *f;
    return t.open_desktop;
}

// `fn` runs with the query lock held, so it should only collect facts and must not call back into
// `with_query`. A connection that could not be opened leaves the slot null, and the next call
// tries again.
template <class F>
bool with_query(App& app, Topmost& t, F&& fn) {
    platform::DesktopWindowsFactory open = factory_of(app, t);
    auto q = t.query.lock();
    if (!*q && open) *q = open();
    if (!*q) return false;
    fn(**q);
    return true;
}

// Gives 0 when there is no connection, which `is_photoshop_window` turns into `Other`.
platform::NativeWindow current_foreground(App& app, Topmost& t) {
    platform::NativeWindow w = 0;
    with_query(app, t, [&](platform::DesktopWindows& d) { w = d.foreground(); });
    return w;
}

}  // namespace

std::shared_ptr<Topmost> topmost_of(App& app) { return app.service<Topmost>(); }

// With following off the answer is true whatever the two flags say. With it on, Photoshop in front
// gives true, its Liquify dialog false, and another program false.
bool topmost_policy(const Topmost& t) {
    return !t.follow_ps_enabled.load() || (t.ps_or_ours_in_front.load() && !t.camera_raw_in_front.load());
}

bool topmost_suppressed(App& app, const std::string& label) {
    if (label == "main") return is_setup_window_open(app) || browser_curtain_active(app);
    if (label == "setup") return setup_yielded(app);
    return false;
}

void apply_topmost_policy(App& app, const std::string& label) {
    auto t = topmost_of(app);
    auto shell = app.service<platform::WindowShell>();
    if (!t || !shell || !shell->exists(label)) return;
    // While the side screen is on, main gives up its top position but is not restacked, hence the
    // return before the policy is asked.
    if (label == "main" && SIDESCREEN_ON.load()) {
        shell->set_always_on_top(label, false);
        return;
    }
    bool on = topmost_policy(*t);
    shell->set_always_on_top(label, on);
    // The label is captured by value because the job can run after the caller's string is gone.
    if (!on) app.post_main([&app, label] { place_behind_foreground(app, label); });
}

void apply_topmost_to_kept_windows(App& app) {
    auto t = topmost_of(app);
    if (!t) return;
    // Works on a copy, so the set is not locked during the window calls and can take new labels
    // meanwhile.
    std::set<std::string> labels = *t->kept_on_top_labels.lock();
    for (const auto& label : labels)
        if (!topmost_suppressed(app, label)) apply_topmost_policy(app, label);
}

// The label is remembered even when suppressed, so a later pass over the kept windows picks it up
// once the suppression has ended.
void keep_window_on_top(App& app, const std::string& label) {
    if (auto t = topmost_of(app)) t->kept_on_top_labels.lock()->insert(label);
    if (!topmost_suppressed(app, label)) apply_topmost_policy(app, label);
}

void keep_main_on_top(App& app) {
    if (auto t = topmost_of(app)) t->kept_on_top_labels.lock()->insert("main");
    apply_topmost_policy(app, "main");
}

// The order of the tests matters: a "Ghost" window counts as Photoshop before its process is
// looked at, then our own process is recognised by its id, and only then is the program's image
// name needed. Window 0, a vanished window or an unknown process ends as `Other`.
WindowKind is_photoshop_window(App& app, platform::NativeWindow window) {
    auto t = topmost_of(app);
    if (!t || window == 0) return WindowKind::Other;
    std::optional<platform::WindowFacts> facts;
    std::optional<std::string> image;
    bool ghost = false, ours = false;
    with_query(app, *t, [&](platform::DesktopWindows& d) {
        facts = d.facts(window);
        if (!facts) return;
        // The stand-in a desktop puts in place of a program that stopped answering.
        if (facts->class_name == "Ghost") {
            ghost = true;
            return;
        }
        if (facts->pid == 0) return;
        if (facts->pid == platform::process_id()) {
            ours = true;
            return;
        }
        image = d.process_image(facts->pid);
    });
    if (ghost) return WindowKind::Photoshop;
    if (ours) return WindowKind::Ours;
    if (!facts || !image || !ends_with_photoshop_exe(*image)) return WindowKind::Other;

    // The class "Photoshop" rules out a dialog, so a main window showing a document called
    // "Liquify test.psd" is not mistaken for one.
    bool dialog = facts->class_name != "Photoshop" && is_dialog_title(facts->title);
    std::string signature = facts->title + "\u0001" + facts->class_name;
    {
        // Logs only when title or class differs from the last logged pair; repeated queries for
        // the same window stay silent.
        auto last = t->last_ps_window_signature.lock();
        if (*last != signature) {
            topmost_line("PS 窗口到前台：标题「" + facts->title + "」类名 " + facts->class_name +
                         (dialog ? " ⇒ 算 Camera Raw / 液化" : ""));
            *last = std::move(signature);
        }
    }
    return dialog ? WindowKind::PhotoshopDialog : WindowKind::Photoshop;
}

std::string_view foreground_window_kind(App& app) {
    auto t = topmost_of(app);
    if (!t) return "other";
    switch (is_photoshop_window(app, current_foreground(app, *t))) {
        case WindowKind::Ours: return "ours";
        case WindowKind::Photoshop:
        case WindowKind::PhotoshopDialog: return "photoshop";
        case WindowKind::Other: break;
    }
    return "other";
}

void yield_to_camera_raw(App& app, bool active) {
    auto t = topmost_of(app);
    // The exchange stores the new value and reports the old one in a single step, so of several
    // threads bringing the same news only one goes on.
    if (!t || t->camera_raw_in_front.exchange(active) == active) return;
    // The flag is already stored here, so it is right when following is switched on later.
    if (!t->follow_ps_enabled.load()) return;
    topmost_line(active ? "Camera Raw / 液化到前台 ⇒ 画匣让到它后面" : "Camera Raw / 液化不在前台了 ⇒ 画匣回来");
    apply_topmost_to_kept_windows(app);
}

void shortcut_follow_front_thread(App& app, bool front) {
    auto t = topmost_of(app);
    if (!t || t->ps_or_ours_in_front.exchange(front) == front) return;
    // Posted from here rather than from a thread of its own: a thread still running when the
    // program ends would post into a loop that is gone.
    if (auto refresh = t->refresh_shortcuts_on_focus) {
        App* a = &app;
        app.post_main([a, refresh] { refresh(*a); });
    }
    // The shortcut refresh above happens in both modes; only the restacking depends on following.
    if (t->follow_ps_enabled.load()) {
        topmost_line(front ? "Photoshop / 画匣在用 ⇒ 浮到最前" : "切到别的软件 ⇒ 退到后面");
        apply_topmost_to_kept_windows(app);
    }
}

void on_foreground_window_changed(App& app, platform::NativeWindow window) {
    auto t = topmost_of(app);
    if (!t || !t->topmost_app_handle.load()) return;
    // Every change takes a new number, also one towards Photoshop, and that cancels a waiting
    // check. If another program gets 7 and Photoshop 8 within 100 ms, the thread of 7 wakes, reads
    // 8 and gives up.
    std::uint64_t generation = t->foreground_generation.fetch_add(1) + 1;
    WindowKind kind = is_photoshop_window(app, window);
    if (kind != WindowKind::Other) {
        // The dialog flag goes first. Coming from another program straight to Liquify, the reverse
        // order would lift the windows for a moment before sending them back.
        yield_to_camera_raw(app, kind == WindowKind::PhotoshopDialog);
        shortcut_follow_front_thread(app, true);
        return;
    }
    // Counted before the thread exists, so `stop_topmost` cannot miss one that is just starting.
    t->delayed_checks.fetch_add(1);
    bool started = spawn_named_thread("", [t, generation] {
        // Lowers the count on every way out of the thread, early returns included.
        struct Done {
            Topmost& t;
            ~Done() { t.delayed_checks.fetch_sub(1); }
        } done{*t};
        if (t->sleep) t->sleep(kOtherProgramDelay);
        else std::this_thread::sleep_for(kOtherProgramDelay);
        if (t->foreground_generation.load() != generation) return;
        // Read again after the wait, since `stop_topmost` may have cleared it meanwhile.
        App* a = t->topmost_app_handle.load();
        if (!a) return;
        shortcut_follow_front_thread(*a, is_photoshop_window(*a, current_foreground(*a, *t)) != WindowKind::Other);
    });
    if (!started) {
        // Dropped until the next change; the windows keep what they have.
        t->delayed_checks.fetch_sub(1);
        topmost_line("起不了线程，这次切换不跟着处理");
    }
}

void place_behind_foreground(App& app, const std::string& label) {
    auto t = topmost_of(app);
    auto shell = app.service<platform::WindowShell>();
    if (!t || !shell) return;
    platform::NativeWindow front = current_foreground(app, *t);
    auto own = shell->native_id(label);
    if (front == 0 || (own && *own == front)) return;
    // Classified afresh, because the window in front may have changed between the posting and this
    // run. Only `Other` and `PhotoshopDialog` get past the next line.
    WindowKind kind = is_photoshop_window(app, front);
    if (kind == WindowKind::Ours || kind == WindowKind::Photoshop) return;
    (void)shell->restack_below(label, front);
}

void start_topmost(App& app) {
    auto t = topmost_of(app);
    if (!t) return;
    t->kept_on_top_labels.lock()->insert("main");
    App* expected = nullptr;
    // Only the first caller finds the slot empty; a second start returns here without a second
    // watcher.
    if (!t->topmost_app_handle.compare_exchange_strong(expected, &app)) return;
    t->watcher_running.store(true);
    platform::DesktopWindowsFactory open = factory_of(app, *t);
    bool started = spawn_named_thread("", [t, a = &app, open] {
        // A connection of its own, since `watch_foreground` keeps it busy while queries from other
        // threads must still be answered.
        std::unique_ptr<platform::DesktopWindows> conn = open ? open() : nullptr;
        bool watching = false;
        if (conn) {
            *t->watcher.lock() = conn.get();
            if (t->topmost_app_handle.load())
                watching = conn->watch_foreground([a](platform::NativeWindow w) { on_foreground_window_changed(*a, w); });
            else
                watching = true;  // stopped before it began
            *t->watcher.lock() = nullptr;
        }
        // Without a watcher nothing would report Photoshop coming back, so the flag is set to the
        // value that keeps the windows on top.
        if (!watching) {
            topmost_line("监听前台窗口失败，退回始终置顶");
            t->ps_or_ours_in_front.store(true);
        }
        t->watcher_running.store(false);
    });
    if (!started) panic("failed to spawn the foreground-window watcher");
}

void stop_topmost(App& app) {
    auto t = topmost_of(app);
    if (!t) return;
    // Cleared first, so that delayed checks waking from now on return without touching the App.
    t->topmost_app_handle.store(nullptr);
    // Waits at most 2000 rounds of 5 ms, about 10 s. The stop is repeated each round because the
    // watcher may publish its connection only after the first one. Holding the watcher lock keeps
    // that connection alive during the call, as the thread clears the slot under the same lock
    // before dropping it.
    for (int i = 0; i < 2000 && (t->watcher_running.load() || t->delayed_checks.load() > 0); ++i) {
        if (auto w = t->watcher.lock(); *w) (*w)->stop();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void register_topmost_commands(CommandTable& table) {
    table.add("set_topmost_follow_ps", Runs::Main, [](App& app, Request& r) {
        Args a(r);
        bool follow = a.boolean("follow");
        if (a.rejected(r)) return;
        auto t = topmost_of(app);
        if (!t) return r.reply.resolve(error_reply("置顶策略未初始化"));
        t->follow_ps_enabled.store(follow);
        // Looks at the window in front now, so the pass below does not act on a flag whose change
        // is still waiting out its 350 ms.
        if (follow) t->ps_or_ours_in_front.store(is_photoshop_window(app, current_foreground(app, *t)) != WindowKind::Other);
        apply_topmost_to_kept_windows(app);
        r.reply.resolve(Json{{"ok", true}, {"follow", follow}, {"front", topmost_policy(*t)}, {"supported", true}});
    });
}

}  // namespace k4
