/*
 * Keeps one record per label in a map, and most calls append a line to an operation list before
 * they look the label up or consult a failure switch, so failed calls show there too. Creating a
 * view or window stores the record first, then sends its address through the same load path that
 * later navigations use. That path asks the navigation hook, extends the history, and then reports
 * start and loading changes. One mutex guards all the state, and it is released before a hook or
 * completion callback runs.
 */
#pragma once
// A browser layer that records what the program asked of it: remote views with a history
// list, cookies and an answer table for scripts, window flags per label, menus shown. Hooks
// run on the calling thread, as the real layer runs them on the main thread.
#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/browser_layer.h"

namespace k4::platform {

class FakeBrowserLayer : public BrowserLayer {
public:
    // Serves child views and windows alike: `child` tells which. Only child creation fills
    // `parent`, and only window creation fills `window`.
    struct Remote {
        bool child = false;
        std::string parent;
        RemoteViewOptions options;
        RemoteWindowOptions window;
        std::vector<std::string> history;
        // Index of the current entry in `history`; meaningful only once `history` is non-empty,
        // and then below its size.
        std::size_t at = 0;
        bool visible = true;
        bool minimized = false;
        std::string title;
        double x = 0, y = 0, width = 1, height = 1;
        int loads = 0;  // documents loaded (a reload counts; a hide does not)
    };
    // These defaults are also what a label nobody has set reports, so an unknown window reads as
    // resizable, not fullscreen and not on top.
    struct Flags {
        bool fullscreen = false, resizable = true, on_top = false;
    };

    // ---- window flags
    std::optional<bool> is_fullscreen(const std::string& label) override { return flag(label, &Flags::fullscreen); }
    std::optional<bool> is_resizable(const std::string& label) override { return flag(label, &Flags::resizable); }
    std::optional<bool> is_always_on_top(const std::string& label) override { return flag(label, &Flags::on_top); }
    bool set_fullscreen(const std::string& label, bool on) override {
        std::lock_guard l(m);
        log(std::string("set_fullscreen ") + (on ? "true" : "false") + " " + label);
        // The attempt is already logged, and the stored flag keeps its old value.
        if (fail_fullscreen) return false;
        flags[label].fullscreen = on;
        return true;
    }
    bool set_resizable(const std::string& label, bool on) override {
        std::lock_guard l(m);
        log(std::string("set_resizable ") + (on ? "true" : "false") + " " + label);
        flags[label].resizable = on;
        return true;
    }

    // ---- child view and window
    CreateResult create_child_view(const std::string& parent, const RemoteViewOptions& o) override {
        {
            // This scope ends the lock before `load`, which calls hooks.
            std::lock_guard l(m);
            log("create_child_view " + o.label + " " + o.url);
            if (fail_create) return CreateResult::Failed;
            if (fail_fence) return CreateResult::Fenced;
            Remote r;
            r.child = true;
            r.parent = parent;
            r.options = o;
            // Replaces any record already under this label, including its history and load count.
            remotes[o.label] = r;
        }
        // The result is Created even when the navigation hook refuses the address; the view then
        // exists with an empty history, and `remote_url` returns nothing.
        load(o.label, o.url);
        return CreateResult::Created;
    }
    bool set_child_position(const std::string& label, double x, double y) override {
        return apply(label, "set_child_position", [&](Remote& r) { r.x = x, r.y = y; });
    }
    bool set_child_size(const std::string& label, double w, double h) override {
        return apply(label, "set_child_size", [&](Remote& r) { r.width = w, r.height = h; });
    }
    bool set_child_visible(const std::string& label, bool v) override {
        return apply(label, v ? "show_child" : "hide_child", [&](Remote& r) { r.visible = v; });
    }
    CreateResult create_remote_window(const RemoteWindowOptions& o) override {
        {
            std::lock_guard l(m);
            log("create_remote_window " + o.view.label + " " + o.view.url + (o.visible ? "" : " hidden"));
            if (fail_create) return CreateResult::Failed;
            Remote r;
            r.options = o.view;
            r.window = o;
            r.visible = o.visible;
            r.title = o.title;
            remotes[o.view.label] = r;
        }
        load(o.view.label, o.view.url);
        return CreateResult::Created;
    }
    bool show_window(const std::string& label) override { return apply(label, "show_window", [](Remote& r) { r.visible = true; }); }
    bool hide_window(const std::string& label) override { return apply(label, "hide_window", [](Remote& r) { r.visible = false; }); }
    bool focus_window(const std::string& label) override { return apply(label, "focus_window", [](Remote&) {}); }
    bool unminimize_window(const std::string& label) override {
        return apply(label, "unminimize_window", [](Remote& r) { r.minimized = false; });
    }
    std::optional<bool> window_visible(const std::string& label) override {
        std::lock_guard l(m);
        auto* r = find(label);
        return r ? std::optional<bool>(r->visible) : std::nullopt;
    }
    std::optional<std::string> window_title(const std::string& label) override {
        std::lock_guard l(m);
        auto* r = find(label);
        return r ? std::optional<std::string>(r->title) : std::nullopt;
    }

    bool remote_exists(const std::string& label) override {
        std::lock_guard l(m);
        return find(label) != nullptr;
    }
    bool close_remote(const std::string& label) override {
        std::lock_guard l(m);
        log("close_remote " + label);
        // The record stays, so the remote still exists afterwards.
        if (fail_close) return false;
        return remotes.erase(label) > 0;
    }
    std::optional<std::string> remote_url(const std::string& label) override {
        std::lock_guard l(m);
        auto* r = find(label);
        // A remote whose first load was refused has no address yet, the same answer as for an
        // unknown label.
        if (!r || r->history.empty()) return std::nullopt;
        return r->history[r->at];
    }
    // True means the label exists, not that the page changed: `load` may still be refused by the
    // navigation hook.
    bool navigate(const std::string& label, const std::string& url) override {
        {
            std::lock_guard l(m);
            log("navigate " + label + " " + url);
            if (!find(label)) return false;
        }
        load(label, url);
        return true;
    }
    // Counts a load without running hooks or touching the history.
    bool reload(const std::string& label) override {
        std::lock_guard l(m);
        log("reload " + label);
        auto* r = find(label);
        if (!r) return false;
        ++r->loads;
        return true;
    }
    // The flags are taken before the move. With three entries and `at` 2, Back reports back true
    // and forward false, then leaves `at` at 1. A step with nowhere to go leaves `at` alone and
    // still answers. No hook runs and `loads` does not change.
    bool history(const std::string& label, HistoryStep step, HistoryDone done) override {
        std::unique_lock l(m);
        auto* r = find(label);
        if (!r) return false;
        // Accepted, but `done` is never called, so a test can exercise a caller left waiting.
        if (history_never_answers) return true;
        HistoryFlags f{r->at > 0, r->at + 1 < r->history.size()};
        if (step == HistoryStep::Back && f.back) --r->at;
        if (step == HistoryStep::Forward && f.forward) ++r->at;
        l.unlock();
        done(f, true);
        return true;
    }
    bool evaluate(const std::string& label, const std::string& script, std::function<void(std::string)> done) override {
        std::unique_lock l(m);
        log("evaluate " + label);
        if (!find(label)) return false;
        // Answers are keyed by the exact script text and shared by all labels.
        auto it = script_answers.find(script);
        if (it == script_answers.end()) return true;  // a script that never settles
        std::string answer = it->second;
        l.unlock();
        done(answer);
        return true;
    }
    bool cookies(const std::string& label, const std::string& url,
                 std::function<void(std::optional<std::vector<Cookie>>)> done) override {
        std::unique_lock l(m);
        if (!find(label)) return false;
        // Looked up by label alone, whatever the `url`. A label without a jar gets an empty list,
        // not nullopt.
        auto jar = cookie_jar[label];
        l.unlock();
        done(jar);
        return true;
    }
    bool popup_menu(const std::string& parent, const std::vector<MenuItem>& items) override {
        std::lock_guard l(m);
        // One line for the whole menu, such as "popup_menu main a=Open b=Close" for two items.
        std::string line = "popup_menu " + parent;
        for (auto& i : items) line += " " + i.id + "=" + i.text;
        log(line);
        return true;
    }
    void set_menu_listener(std::function<void(const std::string&)> fn) override {
        std::lock_guard l(m);
        menu_listener = std::move(fn);
    }

    // ---- test side
    // A user's choice in the menu last shown.
    void choose(const std::string& id) {
        // Copied under the lock and called outside it, so the listener may replace itself or call
        // back into this layer.
        std::function<void(const std::string&)> fn;
        {
            std::lock_guard l(m);
            fn = menu_listener;
        }
        if (fn) fn(id);
    }
    // A page navigating by itself (a link, a script), through the view's hooks.
    void page_navigates(const std::string& label, const std::string& url) { load(label, url); }
    std::vector<std::string> ops_snapshot() {
        std::lock_guard l(m);
        return ops;
    }
    std::optional<Remote> remote(const std::string& label) {
        std::lock_guard l(m);
        auto* r = find(label);
        return r ? std::optional<Remote>(*r) : std::nullopt;
    }

    // Recursive, so a test that holds it to inspect the fields below can still call methods on the
    // same thread.
    std::recursive_mutex m;
    std::map<std::string, Remote> remotes;
    std::map<std::string, Flags> flags;
    std::map<std::string, std::string> script_answers;
    std::map<std::string, std::vector<Cookie>> cookie_jar;
    std::vector<std::string> ops;
    std::function<void(const std::string&)> menu_listener;
    bool fail_create = false, fail_fence = false, fail_close = false, fail_fullscreen = false;
    bool history_never_answers = false;

private:
    // The caller must hold `m`, and the pointer is good only until the lock is released or the
    // record is erased.
    Remote* find(const std::string& label) {
        auto it = remotes.find(label);
        return it == remotes.end() ? nullptr : &it->second;
    }
    void log(std::string op) { ops.push_back(std::move(op)); }
    // Logs first, so a call on an unknown label is recorded and then returns false. `f` runs under
    // the lock.
    template <class F>
    bool apply(const std::string& label, const std::string& op, F f) {
        std::lock_guard l(m);
        log(op + " " + label);
        auto* r = find(label);
        if (!r) return false;
        f(*r);
        return true;
    }
    std::optional<bool> flag(const std::string& label, bool Flags::*field) {
        std::lock_guard l(m);
        // Indexing creates a default entry for a new label, so the result always holds a value.
        return flags[label].*field;
    }
    // The hooks run without the lock, as the real layer runs them outside its own state.
    void load(const std::string& label, const std::string& url) {
        RemoteHooks hooks;
        bool child = false;
        {
            std::lock_guard l(m);
            auto* r = find(label);
            if (!r) return;
            // A copy, because a hook may close this remote and destroy the record that holds it.
            hooks = r->options.hooks;
            child = r->child;
        }
        // An unset hook allows everything. A refusal leaves history and load count as they were,
        // and no other hook runs.
        if (hooks.allow_navigation && !hooks.allow_navigation(url)) return;
        {
            std::lock_guard l(m);
            // Looked up again because the navigation hook ran unlocked and may have closed the
            // remote.
            auto* r = find(label);
            if (!r) return;
            // A new page drops the forward entries: with a, b, c and `at` 0, loading d leaves a, d
            // and `at` 1.
            if (!r->history.empty()) r->history.resize(r->at + 1);
            r->history.push_back(url);
            r->at = r->history.size() - 1;
            ++r->loads;
        }
        if (hooks.main_frame_started) hooks.main_frame_started(url);
        // Loading starts and ends within the call, so the page counts as finished when `load`
        // returns.
        if (hooks.loading_changed) hooks.loading_changed(true);
        if (hooks.loading_changed) hooks.loading_changed(false);
        (void)child;
    }
};

}  // namespace k4::platform
