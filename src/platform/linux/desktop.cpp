#include "platform/desktop.h"

#include "platform/os.h"

namespace k4::platform {

namespace {
class LinuxDesktop final : public Desktop {
public:
    bool open_uri(const std::string& uri) override {
        // xdg-open first; gio as the fallback opener of the desktop's default handler.
        if (spawn_detached({"xdg-open", uri})) return true;
        return spawn_detached({"gio", "open", uri});
    }
    bool show_folder(const std::filesystem::path& folder) override {
        if (spawn_detached({"xdg-open", folder.string()})) return true;
        return spawn_detached({"gio", "open", folder.string()});
    }
};
}  // namespace

std::shared_ptr<Desktop> make_linux_desktop() { return std::make_shared<LinuxDesktop>(); }

}  // namespace k4::platform
