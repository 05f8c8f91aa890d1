#pragma once
#include <memory>
#include <string>

#include "core/guarded.h"
#include "core/json.h"

namespace k4 {

struct UpdateData {
    std::string phase = "idle";  // no update check made, nothing downloaded
    Json snapshot = Json::object();
};
struct UpdateState {
    Guarded<UpdateData> data;
};

// The processor and graphics sampler behind perf_sample (filled by the sampler's area).
struct PerfSampler;
struct PerfState {
    std::shared_ptr<PerfSampler> sampler;
};

}  // namespace k4
