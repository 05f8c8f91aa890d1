#pragma once
// The agent's access request, its daily trace files and the preset inbox for outside agents.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "agent/agent_states.h"
#include "core/app.h"
#include "core/command.h"
#include "core/json.h"
#include "core/result.h"

namespace k4 {

// The dialog's message for a tier above "readonly".
std::string agent_access_message(std::string_view tier);
// Whether the window `label` still shows the main page of the app origin (asked on the main
// loop; false without a window shell or when the loop does not answer).
bool caller_still_main(App& app, const std::string& label);
// The body of `agent_request_access`; call from a task, never from the main thread.
Json agent_request_access(App& app, const Caller& caller, std::string_view tier);
void register_agent_access_commands(CommandTable& table);

// ---- trace files
inline constexpr std::uint64_t kTraceLineMax = 2 * 1024 * 1024;
inline constexpr std::uint64_t kTraceFileMax = 64ull * 1024 * 1024;
inline constexpr std::size_t kTraceDaysKept = 30;
bool is_trace_day(std::string_view day);
// local_data_dir()/"agent-trace".
std::filesystem::path agent_trace_path();
// {"ok": true} or {"ok": false, "error"}; `dir` is the trace folder.
Json agent_trace_append(const std::filesystem::path& dir, std::string_view label, std::string_view day,
                        std::string_view line);
void register_agent_trace_commands(CommandTable& table);

// ---- preset inbox
inline constexpr std::uint64_t kInboxMaxBytes = 524288;
inline constexpr std::uint64_t kInboxPollMs = 2000;
inline constexpr std::uint64_t kInboxStableMs = 750;
inline constexpr std::size_t kInboxScanMax = 64;
// Letters, digits, "_" and "-" of a text value, at most 100 of them.
std::string sanitize_preset_name(const Json& request, std::string_view key);
// The chain from `base` down to `target`: plain names, real folders (made when missing), no link.
Status check_preset_path(const std::filesystem::path& base, const std::filesystem::path& target);
// $XDG_CONFIG_HOME/"LumivanderK4"/"AgentPresetInbox"/<24 hex of the scope's SHA-256>.
std::filesystem::path preset_inbox_folder(const std::filesystem::path& base, std::string_view scope);
// The body shared by disable, info, scan, ack and open.
Json agent_preset_inbox_command(App& app, const Caller& caller, std::string_view action, const Json& request);
Json agent_presets_enable(App& app, const Caller& caller, const Json& request);
void register_agent_inbox_commands(CommandTable& table);

}  // namespace k4
