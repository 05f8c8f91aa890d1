#pragma once
// The card surface's size: one factor for the main web view's zoom and the main window's size
// (1360 x 1100 at 1.0, never beyond its monitor's work area), kept per machine in
// "ui-scale.json" in the configuration folder.
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/guarded.h"
#include "core/result.h"

namespace k4 {

class App;
class CommandTable;

inline constexpr double kUiScaleMin = 0.7, kUiScaleMax = 1.5;
inline constexpr int kUiBaseWidth = 1360, kUiBaseHeight = 1100;

struct UiScaleApplied {
    double scale = 1.0;
    std::optional<double> fit_max;
};
// The scale last applied to main; empty until the first application.
struct UiScaleState {
    Guarded<std::optional<UiScaleApplied>> applied;
    std::atomic<int> pending_refits{0};  // refit threads that have not posted yet
};

// 0.7 … 1.5 in steps of 0.05; anything not positive and finite is 1.0.
double sanitize_ui_scale(double value);
// "<config>/<identifier>/ui-scale.json"; none without a configuration folder.
std::optional<std::filesystem::path> ui_scale_file(App& app);
double read_saved_ui_scale(App& app);
UiScaleApplied current_ui_scale_state(App& app, double fallback);
// The largest scale whose window fits the work area of the window's monitor.
std::optional<double> fit_ui_scale_to_monitor(App& app, const std::string& label);
Result<double> apply_ui_scale_to_main(App& app, double requested);
// Re-applies the saved scale 250 ms later (after something else changed main's geometry).
void ui_scale_worker(App& app, std::string reason);
void apply_saved_ui_scale(App& app, std::string_view reason);
// The set-up step's rule: a saved scale, or a shrink to a monitor too small for 1.0.
void apply_ui_scale_at_start(App& app);
// Waits for the refits still sleeping (orderly exit, tests).
void stop_ui_scale(App& app);

void register_ui_scale_commands(CommandTable& table);

}  // namespace k4
