#pragma once
// The per-account schedule store, the page's planner requests and the reminder cycle.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cache/planner_state.h"
#include "core/command.h"
#include "core/json.h"
#include "core/result.h"

namespace k4 {
class App;
class CommandTable;
namespace platform { class Notifier; }

bool is_valid_scope_id(std::string_view scope);
std::int64_t utc_now_ms();

// "<config folder>/<application identifier>/planner".
std::filesystem::path planner_folder(const App& app);
// The scope's store file, or the refusal text.
std::expected<std::filesystem::path, std::string> planner_scope_check(const App& app, const Json& scope);
// The normalised item, or the refusal text.
std::expected<Json, std::string> validate_schedule_item(const Json& input, const Json* edited, std::int64_t now);
// Writes the active scope's file; the failure text when it could not.
std::optional<std::string> planner_store(const App& app, const PlannerStore& store);

// Answers one `planner_request` (the caller as the shell knows it).
Json planner_request(App& app, Planner& planner, const Caller& caller, const Json& input);

// The store writer of the reminder cycle (the real one is planner_store).
using PlannerWriter = std::function<std::optional<std::string>(const App&, const PlannerStore&)>;
// One reminder cycle at `now`. The store lock is never held across a notification, so a
// page request is answered while the notification server is slow.
void planner_reminder_cycle(App& app, Planner& planner, platform::Notifier& notifier, std::int64_t now,
                            const PlannerWriter& write = planner_store);
// The dedicated thread: a cycle every second for the life of the process.
void planner_reminder_thread(App& app, std::shared_ptr<Planner> planner);

void register_planner_commands(CommandTable& table);
// Starts the reminder thread from the set-up step's planner slot.
void install_planner(App& app);

}  // namespace k4
