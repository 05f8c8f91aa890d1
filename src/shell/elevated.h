#pragma once
// The elevated plug-in installer mode: one request file in, one result file out, an exit
// status, and nothing else (no window, no thread, no crash logging).
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace k4 {

// The plug-in operations of the Photoshop link area (an absent one answers "UXP_ELEVATION_FAILED: op").
struct ElevatedOps {
    std::function<Result<std::string>(const std::string& photoshop)> photoshop_error;
    std::function<Result<Json>(const std::filesystem::path& package, const std::string& photoshop,
                               const std::filesystem::path& state)>
        install;
    std::function<Result<Json>(const std::filesystem::path& package, const std::string& photoshop,
                               const std::filesystem::path& state, const std::string& backup_id)>
        restore;
};

// Returns the exit status: 0 (result written), 2 (paths missing), 3 (result not written).
int run_elevated_installer(const std::vector<std::string>& args, const std::string& identifier,
                           const std::filesystem::path& executable, const ElevatedOps& ops);

}  // namespace k4
