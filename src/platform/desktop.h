#pragma once
// Handing things to the desktop: web addresses to the default browser, folders to the file
// manager. Always by argument vector, never through a shell.
#include <filesystem>
#include <memory>
#include <string>

namespace k4::platform {

class Desktop {
public:
    virtual ~Desktop() = default;
    // True when the opener started.
    virtual bool open_uri(const std::string& uri) = 0;
    virtual bool show_folder(const std::filesystem::path& folder) = 0;
};

std::shared_ptr<Desktop> make_linux_desktop();

}  // namespace k4::platform
