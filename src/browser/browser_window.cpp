// The browser window: an ordinary top-level window of the outside web, with a profile of its
// own, shown, hidden and driven by script.
#include <chrono>

#include "browser/browser_internal.h"
#include "core/app.h"
#include "platform/browser_layer.h"
#include "platform/os.h"

namespace k4 {

using namespace browser;

namespace {

std::string window_label() { return std::string(kBrowserWindowLabel); }

bool window_exists(App& app) {
    auto layer = layer_of(app);
    return layer && layer->remote_exists(window_label());
}

}  // namespace

Json browser_window_state(App& app) {
    auto layer = layer_of(app);
    std::string label = window_label();
    if (!layer || !layer->remote_exists(label))
        return Json{{"open", false}, {"title", ""}, {"url", ""}, {"visible", false}};
    return Json{{"open", true},
                {"title", layer->window_title(label).value_or("")},
                {"url", layer->remote_url(label).value_or("")},
                {"visible", layer->window_visible(label).value_or(false)}};
}

Result<Json> open_browser_window(App& app, const Json& input) {
    std::string wanted = input.is_object() && input.contains("url") && input["url"].is_string()
                             ? input["url"].get<std::string>()
                             : browser_start_page(app);
    auto url = validate_browser_url(wanted);
    if (!url) return std::unexpected(url.error());
    bool show = !input_is_true(input, "hidden");
    auto layer = layer_of(app);
    std::string label = window_label();
    if (layer && layer->remote_exists(label)) {
        // The same address is not loaded again: a long-lived page (and its sign-in state in
        // memory) stays as it is.
        if (layer->remote_url(label).value_or("") != *url && !layer->navigate(label, *url)) return fail("无法打开此网页");
        if (show) {
            layer->unminimize_window(label);
            layer->show_window(label);
            layer->focus_window(label);
        }
        return browser_window_state(app);
    }
    auto data_home = platform::xdg_data_home();
    if (!data_home) return fail("无法读取浏览器本机目录");
    if (!layer) return fail("内置浏览器窗口启动失败");
    platform::RemoteWindowOptions o;
    o.view.label = label;
    o.view.url = *url;
    o.view.data_dir = *data_home / app.identity().identifier / "browser-profile-window";
    o.view.hooks = remote_hooks(app, false);
    o.title = "内置浏览器";
    o.width = input_number(input, "width").value_or(1200);
    o.height = input_number(input, "height").value_or(820);
    o.min_width = 520;
    o.min_height = 360;
    o.visible = show;
    if (layer->create_remote_window(o) != platform::CreateResult::Created) return fail("内置浏览器窗口启动失败");
    return browser_window_state(app);
}

Result<Json> close_browser_window(App& app) {
    if (window_exists(app) && !layer_of(app)->close_remote(window_label())) return fail("关闭浏览器窗口失败");
    return browser_window_state(app);
}

Result<Json> show_browser_window(App& app) {
    if (!window_exists(app)) return fail("请先打开内置浏览器窗口");
    auto layer = layer_of(app);
    layer->unminimize_window(window_label());
    if (!layer->show_window(window_label())) return fail("显示浏览器窗口失败");
    layer->focus_window(window_label());
    return browser_window_state(app);
}

Result<Json> hide_browser_window(App& app) {
    if (window_exists(app) && !layer_of(app)->hide_window(window_label())) return fail("隐藏浏览器窗口失败");
    return browser_window_state(app);
}

Result<Json> browser_run_script(App& app, const Json& input) {
    if (!window_exists(app)) return fail("请先打开内置浏览器窗口");
    auto answer = std::make_shared<OneAnswer<std::string>>();
    auto result = answer->promise.get_future();
    bool posted = layer_of(app)->evaluate(window_label(), input_text(input, "script"),
                                          [answer](std::string text) { answer->set(std::move(text)); });
    if (!posted) return fail("在网页里执行脚本失败");
    // The script is not stopped; its late answer lands in a channel nobody reads.
    if (result.wait_for(std::chrono::seconds(25)) != std::future_status::ready) return fail("网页脚本没有在 25 秒内返回");
    return Json{{"result", result.get()}};
}

}  // namespace k4
