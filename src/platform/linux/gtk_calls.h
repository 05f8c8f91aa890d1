#pragma once
// Window calls of the GTK layer (the window shell and the browser layer), from any thread.
// GTK and WebKit are touched only on the main loop: a call from another thread is carried there
// and waits for its answer, and a call that names a window looks it up there, so a window that
// closed in the meantime is simply not found instead of being touched after it is gone.
// linux/ only. Its own namespace: the unity build batches these files with others whose
// file-local helpers may carry the same short names.
#include <glib.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <future>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/event_loop.h"

namespace k4::platform::gtk_calls {

// The calling thread is the main loop's.
inline bool on_main() { return g_main_context_is_owner(nullptr) != FALSE; }

// Runs `f` on the main loop and waits for its answer; only from another thread, as the main
// thread would wait for itself. A call whose whole body is main-loop work re-enters itself
// through it: `if (!on_main()) return on_main_wait([&] { return create_window(o); });`.
template <class F>
auto on_main_wait(F&& f) -> std::invoke_result_t<F&> {
    std::packaged_task<std::invoke_result_t<F&>()> task(std::forward<F>(f));
    auto answer = task.get_future();
    invoke_on_main_context([&task] { task(); });
    return answer.get();
}

// Runs `f` on the main loop, at once when the caller is already there.
template <class F>
auto on_main_loop(F&& f) -> std::invoke_result_t<F&> {
    if (on_main()) return f();
    return on_main_wait(f);
}

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
}  // namespace detail

// What a question answers when `Read` reads a `Found`: its value, or none.
template <class Read, class Found>
using answer_t = std::conditional_t<detail::is_optional<std::invoke_result_t<Read&, Found>>::value,
                                    std::invoke_result_t<Read&, Found>, std::optional<std::invoke_result_t<Read&, Found>>>;

// What a window call names: looked up on the main loop by `find`, which answers null when
// there is none (never found, or gone since). Made for one call, as in
// `window(label).with([](View* v) { gtk_widget_show(v->window); })`.
template <class T>
class Target {
public:
    Target(std::function<T*()> find) : find_(std::move(find)) {}

    // A command. Nothing found answers false and `act` does not run; else `act(found)` runs and
    // answers whether it could, or answers nothing, which counts as done.
    template <class Act>
    bool with(Act&& act) && {
        using R = std::invoke_result_t<Act&, T*>;
        static_assert(std::is_void_v<R> || std::is_same_v<R, bool>, "a command answers nothing or whether it could");
        return on_main_loop([&]() -> bool {
            T* found = find_();
            if (!found) return false;
            if constexpr (std::is_void_v<R>) {
                act(found);
                return true;
            } else {
                return act(found);
            }
        });
    }

    // A question. Nothing found answers none; else the answer of `read(found)`, a value, or an
    // optional where it may have none itself. Kept apart from `with`: a question's "no window"
    // must stay distinct from its "no".
    template <class Read>
    answer_t<Read, T*> read(Read&& read) && {
        return on_main_loop([&]() -> answer_t<Read, T*> {
            T* found = find_();
            if (!found) return std::nullopt;
            return read(found);
        });
    }

private:
    std::function<T*()> find_;
};

// The address a web view shows; none before its first load.
inline std::optional<std::string> view_uri(WebKitWebView* view) {
    const char* uri = webkit_web_view_get_uri(view);
    if (!uri) return std::nullopt;
    return std::string(uri);
}

}  // namespace k4::platform::gtk_calls
