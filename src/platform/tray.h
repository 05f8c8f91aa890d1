#pragma once
// The tray icon with its menu: a StatusNotifier item (libayatana-appindicator) where the
// desktop has a StatusNotifier host. Without one there is no tray; the caller is told why.
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace k4::platform {

struct TrayMenuItem {
    std::string id;
    std::string label;
};

struct TraySpec {
    std::string id;
    std::string tooltip;
    std::string icon;  // a theme icon name or an absolute path; empty for the default
    std::vector<TrayMenuItem> items;
};

class Tray {
public:
    virtual ~Tray() = default;
};

// Builds the icon on the main thread; the menu callback gets the chosen item's id there.
// Fails, without blocking, when there is no session bus or no StatusNotifier host.
std::expected<std::unique_ptr<Tray>, std::string> make_tray(const TraySpec& spec,
                                                            std::function<void(const std::string& id)> on_menu);

}  // namespace k4::platform
