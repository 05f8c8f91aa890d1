#pragma once
// System notifications (the desktop's notification server in place of Windows toasts).
#include <expected>
#include <memory>
#include <string>

namespace k4::platform {

class Notifier {
public:
    virtual ~Notifier() = default;
    // Hands one notification to the system; the error text when the system refused it or no
    // notification server answers.
    virtual std::expected<void, std::string> show(const std::string& title, const std::string& body) = 0;
};

// The desktop's notifier under the application's name.
std::unique_ptr<Notifier> make_notifier(const std::string& app_name);

}  // namespace k4::platform
