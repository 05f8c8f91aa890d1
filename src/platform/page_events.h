#pragma once
// Events from the back end to one window's page. The window shell delivers them in order to
// the addressed window only (never broadcast); the test page host streams them instead.
#include <string>

namespace k4::platform {

class PageEvents {
public:
    virtual ~PageEvents() = default;
    // `payload_json` is the event's payload as JSON text.
    virtual void emit(const std::string& label, const std::string& event, const std::string& payload_json) = 0;
};

}  // namespace k4::platform
