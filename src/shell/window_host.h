#pragma once
// What the program answers for its window shell: pages from the embedded assets, the command
// channel, window closes and window events. One per run; the shell holds it.
#include <memory>

#include "core/app.h"
#include "platform/window_shell.h"
#include "shell/assets.h"

namespace k4 {

class WindowHost final : public platform::ShellHooks {
public:
    explicit WindowHost(App& app) : app_(app) {}

    void serve_asset(const std::string& label, const std::string& path, std::shared_ptr<platform::Responder> r) override;
    void channel(platform::ChannelRequest request, std::shared_ptr<platform::Responder> r) override;
    bool close_requested(const std::string& label) override;
    void window_event(const std::string& label, platform::WindowEvent event) override;
    void page_load(const std::string& label, platform::PageLoad event) override;
    void last_window_closed() override;
    void files_dropped(const std::string& label, const std::vector<std::string>& paths) override;

private:
    App& app_;
};

// Serves one asset request of the asset origin as the program does (policy, nonces, type).
platform::ChannelResponse asset_response(std::string_view path);
// The same from a page asset source (the embedded table when null).
platform::ChannelResponse asset_response(const PageAssetSource* source, std::string_view path,
                                         bool join_scripts = true);
// From the source the program installed (the agent workspace's resolver). `join_scripts`:
// serve_asset's.
platform::ChannelResponse asset_response(App& app, std::string_view path, bool join_scripts = true);

// Creates the windows of the configuration through the shell registered in `app`.
void create_configured_windows(App& app);

// The app-origin address of a page key ("ui.html" → "lumivander://localhost/ui.html").
std::string app_page_url(std::string_view page);

}  // namespace k4
