#pragma once
// Helpers the browser's files share; not for other areas.
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "browser/browser_host.h"
#include "platform/browser_layer.h"

namespace k4::browser {

std::shared_ptr<BrowserHost> host_of(App& app);
std::shared_ptr<platform::BrowserLayer> layer_of(App& app);
Status require_main_window(App& app);
Status require_browser_view(App& app);

std::string input_text(const Json& input, std::string_view key);
std::optional<double> input_number(const Json& input, std::string_view key);
bool input_is_false(const Json& input, std::string_view key);
bool input_is_true(const Json& input, std::string_view key);

// The history operation on the browser view, 5 seconds at most; `failure` gets the text.
std::optional<platform::HistoryFlags> history_now(App& app, platform::HistoryStep step, std::string* failure);
std::optional<platform::HistoryFlags> history_of(platform::BrowserLayer* layer, platform::HistoryStep step, std::string* failure);
void emit_browser_event(App& app, const std::string& event, const Json& payload);

// Hooks of a remote view; `child` true for the browser view itself.
platform::RemoteHooks remote_hooks(App& app, bool child);

// A one-answer channel: the first value wins, later ones are dropped.
template <class T>
struct OneAnswer {
    std::promise<T> promise;
    std::once_flag once;
    void set(T value) {
        std::call_once(once, [&] { promise.set_value(std::move(value)); });
    }
};

}  // namespace k4::browser
