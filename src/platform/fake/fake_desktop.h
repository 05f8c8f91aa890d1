#pragma once
// Records what the program asked the desktop to open, for tests.
#include <mutex>
#include <string>
#include <vector>

#include "platform/desktop.h"

namespace k4::platform {

class FakeDesktop final : public Desktop {
public:
    bool open_uri(const std::string& uri) override {
        std::lock_guard l(m);
        opened.push_back(uri);
        return accept;
    }
    bool show_folder(const std::filesystem::path& folder) override {
        std::lock_guard l(m);
        folders.push_back(folder.string());
        return accept;
    }
    std::mutex m;
    std::vector<std::string> opened;
    std::vector<std::string> folders;
    bool accept = true;
};

}  // namespace k4::platform
