#pragma once
// The manager script runner (one supervised child per request: output pump, 2 MiB cap,
// deadline, cancel runs, reply extraction and validation) and the managed engine environment
// built on it: the command `engine_environment` and `read_runtime_ready`.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engines/engine_runtime.h"

namespace k4::engines {

inline constexpr std::size_t kManagerOutputCap = 2'097'152;

// What differs between the two managers.
struct ManagerKind {
    std::string_view label;
    std::string_view script;  // relative to the resource folder
    std::string_view missing_text;
    std::string_view incomplete_text;
    std::string_view too_large_text;
    std::string_view busy_text;
    bool environment;  // required keys: environment ("ready", "state") or model ("models")
};
extern const ManagerKind kEnvironmentManager;
extern const ManagerKind kModelManager;

struct ManagerRun {
    const ManagerKind* kind = nullptr;
    fs::path interpreter;
    fs::path script;
    fs::path cwd;  // the resource folder
    fs::path root;
    std::vector<std::string> args;  // the manager's own arguments, after the script
    std::optional<std::string> operation;  // change runs only
    OperationSlot* slot = nullptr;         // with an operation: where a cancel request shows
    std::vector<std::string> cancel_args;  // the cancel run's own arguments
    std::chrono::seconds deadline{30};
};

struct RunReport {
    std::expected<Json, std::string> reply;
    // Instants at which cancel runs began (the rate of cancel runs is part of the contract).
    std::vector<Clock::time_point> cancel_runs;
};

RunReport run_manager(EngineHost& host, const ManagerRun& run);
// The reply in the collected output: the whole output as JSON, else the last line that is a
// JSON object, else the label's no-reply text.
std::expected<Json, std::string> extract_manager_reply(std::string_view output, const ManagerKind& kind);
std::expected<Json, std::string> validate_manager_reply(const Json& value, const ManagerKind& kind, const fs::path& root);

// ---- the environment

Json environment_error_reply(const fs::path& root, std::string_view text);
std::vector<std::string> environment_manager_argv(const fs::path& resource, const fs::path& root,
                                                  std::string_view action, std::string_view accel,
                                                  const std::optional<std::string>& operation);
// The "status" action for an environment root, with the base Python: the validated reply, or
// the error reply.
Json environment_status(EngineHost& host, const fs::path& resource, const fs::path& root);
// The managed interpreter named by a status reply, or the text to show.
std::expected<fs::path, std::string> read_runtime_ready(const Json& status, const fs::path& root);

// The blocking body of `engine_environment`.
Json engine_environment_body(EngineHost& host, const CallerWindow& caller, const fs::path& resource,
                             const fs::path& root, const std::string& action, const std::string& accel);

}  // namespace k4::engines
