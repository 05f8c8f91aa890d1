#pragma once
// The cancel handle of each relayed request, by request id; the relay area owns it.
#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "core/guarded.h"

namespace k4 {

struct HttpCancel {
    std::atomic<bool> cancelled{false};
};

struct HttpData {
    std::map<std::string, std::shared_ptr<HttpCancel>> in_flight;
};
struct HttpState {
    Guarded<HttpData> data;
};

}  // namespace k4
