#pragma once
// The set-up step, run once on the main thread after the configured windows exist and
// before the first window event: it refuses a second instance that owns the bridge port,
// then brings up the tray, the set-up threads of the areas that exist, the main window's
// input state and the monitor report. Nothing but the probe's answer stops the start.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/app.h"
#include "core/bridge_port.h"

namespace k4 {

inline constexpr std::string_view kProbeMarker = "link-validation";
inline constexpr std::string_view kTrayTooltip = "晴岚画匣 · 后台日程运行中";

struct ProbeLimits {
    std::chrono::milliseconds connect{600};
    std::chrono::milliseconds write{600};
    std::chrono::milliseconds read{900};
    int reads = 4;
    std::size_t chunk = 1024;
};

enum class ProbeResult {
    NoPeer,        // nothing listens (or it could not be reached): this is the only instance
    ForeignPeer,   // something answered without the marker: start anyway (the bridge bind fails)
    OurInstance,   // another instance of the program owns the bridge
};

// "GET /k5/status" to 127.0.0.1:<port>, reading at most `reads` chunks of `chunk` bytes.
ProbeResult probe_running_instance(std::uint16_t port, const ProbeLimits& limits = {});
std::string probe_request(std::uint16_t port);

struct SetupOptions {
    std::uint16_t probe_port = kBridgePort;
    // What a probe before the process took the port itself found; the step then trusts it
    // instead of probing again (it would reach its own reserved port).
    std::optional<ProbeResult> probed;
};

// The already-running notice (title and the three paragraphs).
inline constexpr std::string_view kAlreadyRunningTitle = "已经开着一个了";
std::string already_running_text();

// The step itself. Returns false when the process is to end (another instance runs).
bool setup_app(App& app, const SetupOptions& options = {});

// "[monitor] <name> 位置(<x>,<y>) 物理尺寸 <w>x<h> 缩放 <s>"
std::string monitor_line(const std::string& name, int x, int y, unsigned w, unsigned h, double scale);

}  // namespace k4
