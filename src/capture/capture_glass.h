#pragma once
// The capture glass: the screen behind the main window's cards, reduced and handed to the
// main page as raw RGBA for its frosted backdrop; the main window left out of screen reads
// while the page wants it so; a probe that counts how often a screen reader misses the main
// window; and the program's processor and memory cost.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "platform/process_stats.h"
#include "platform/screen_capture.h"
#include "platform/window_shell.h"

namespace k4 {

class App;
class CommandTable;

inline constexpr std::size_t kGlassHeaderBytes = 32;

// The recording probe, shared by its command, the statistics and the sampler thread.
struct GlassRecorder {
    std::atomic<bool> on{false};
    std::atomic<std::uint64_t> total{0}, missing{0};
    std::atomic<std::int32_t> x{0}, y{0};
    // Each switch-on starts a sampler of a new generation; an older one still asleep leaves
    // when it wakes, so at most one counts.
    std::atomic<std::uint64_t> generation{0};
    std::atomic<int> samplers{0};  // running now
};

struct GlassState {
    GlassRecorder rec;
    std::mutex ps_mutex;
    std::optional<platform::NativeWindow> ps_window;
    std::optional<std::chrono::steady_clock::time_point> last_search;
    std::mutex process_mutex;
    std::unique_ptr<platform::ProcessTable> processes;
    // How long the sampler sleeps between reads (tests keep it).
    std::chrono::milliseconds sample_every{16};
};

// The main window's client area on the screen, physical pixels.
struct GlassClient {
    int x = 0, y = 0;
    std::uint32_t width = 0, height = 0;
};

struct GlassSource {
    std::int32_t x = 0, y = 0, sw = 1, sh = 1, dw = 1, dh = 1;
    bool operator==(const GlassSource&) const = default;
};

// The region (CSS pixels of a page whose viewport is `view`) on the screen, and the size it
// is reduced to with `scale` (1 … 32).
GlassSource glass_source(const GlassClient& client, const double region[4], const double view[2], double scale);
// Area-averaged reduction of BGRX rows to dw × dh RGBA (alpha 255).
std::string glass_reduce(const platform::ScreenImage& src, std::uint32_t dw, std::uint32_t dh);
// The 32-byte header: width, height, capture µs, hide µs, Photoshop found, client x, y, width.
std::string glass_header(const std::uint32_t words[8]);
Json glass_recorder_status(const GlassRecorder& rec);
// "cpu" and "mem_mb" over the program's own processes (itself and its descendants), "ps_cpu"
// over the processes named "Photoshop.exe", each processor share divided by `logical`.
Json glass_stats(const std::vector<platform::ProcessUsage>& processes, std::uint32_t self, unsigned logical,
                 const GlassRecorder& rec);

void register_capture_glass_commands(CommandTable& table);
void install_capture_glass(App& app);

}  // namespace k4
