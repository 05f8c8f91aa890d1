#pragma once
// Reference snips: the main page starts a session, one overlay window per monitor lets the
// user box a region, and exactly that region of the screen goes back to the main page as a
// PNG ("snip:done"). Nothing beyond the box is ever read.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace k4 {

class App;
class CommandTable;
namespace platform {
class ScreenCapture;
enum class WindowEvent;
}  // namespace platform

inline constexpr std::string_view kSnipPage = "capture/snip-window.html";
inline constexpr std::size_t kSnipMaxMonitors = 6;

struct SnipMonitor {
    double scale = 1.0;
    std::int32_t x = 0, y = 0;
    std::uint32_t width = 0, height = 0;
};

struct SnipSession {
    std::vector<SnipMonitor> monitors;
    bool main_was_visible = false;
};

struct SnipRect {
    std::int32_t x = 0, y = 0, width = 0, height = 0;
    bool operator==(const SnipRect&) const = default;
};

// The process-wide session slot (a service of the App).
struct SnipState {
    std::mutex mutex;
    std::optional<SnipSession> session;
};

// The box (CSS pixels of the overlay) in screen pixels. The offset is kept inside the monitor
// and the size inside what is left of it from there, so a box near an edge never reaches onto
// the next monitor.
SnipRect snip_map_box(const SnipMonitor& monitor, double x, double y, double w, double h);
// The monitor index an overlay's label names ("snip-" and an unsigned decimal, "+" allowed).
std::optional<std::size_t> snip_caller_index(std::string_view label);
// The overlay's document-start script.
std::string snip_start_script(std::size_t count, std::size_t index);
// Reads the rectangle and encodes it as an 8-bit RGB PNG.
Result<std::string> capture_rect_png(platform::ScreenCapture* screen, const SnipRect& rect);
// RGB rows (width × 3 bytes each) as PNG.
Result<std::string> encode_png_rgb(const std::string& rgb, unsigned width, unsigned height);

// Takes the session out, closes the overlays, shows the main window when it was visible (or
// when there was no session) and sends "snip:done" with `payload` to the main window.
void snip_end_session(App& app, const Json& payload);
// An overlay gone by other means: when it was the last of a stored session, the session ends
// as a cancel.
void on_snip_window_event(App& app, const std::string& label, platform::WindowEvent event);

void register_snip_commands(CommandTable& table);
void install_capture(App& app);

}  // namespace k4
