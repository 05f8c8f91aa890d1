#pragma once
// One desktop instance per user: the first start holds a local socket; a later start hands it
// its arguments and working folder and ends. Works without a D-Bus session.
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace k4::platform {

class SingleInstance {
public:
    using OnSecond = std::function<void(std::vector<std::string> args, std::string cwd)>;
    virtual ~SingleInstance() = default;
    // Starts accepting hand-overs; the callback runs on the guard's own thread.
    virtual void listen(OnSecond on_second) = 0;
};

struct SingleInstanceResult {
    std::unique_ptr<SingleInstance> guard;  // set when this process is the first
    bool handed_over = false;               // another instance runs and took our arguments
};

SingleInstanceResult acquire_single_instance(const std::string& name, const std::vector<std::string>& args);

}  // namespace k4::platform
