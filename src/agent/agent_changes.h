#pragma once
// Change sets of the agent workspace and the backups that make them reversible: every file a
// set touches is saved first, then each is replaced atomically and the state after the change
// is recorded beside the saved copies; backups are listed, compared with the workspace and
// rolled back. A backup is trusted only after its manifest and every saved copy check out.
//
// Layout under "data/agent-backups": "audit.jsonl" (one line per change set or rollback) and
// <backupId>/manifest.json, <backupId>/files/<path>, <backupId>/after/<path>.
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent_governance.h"
#include "core/json.h"
#include "core/result.h"

namespace k4 {

inline constexpr std::size_t kAgentMaxChanges = 100;
inline constexpr std::size_t kAgentMaxChangeBytes = 2 * 1024 * 1024;
inline constexpr std::string_view kAgentActor = "desktop-agent";
inline constexpr std::string_view kAgentBackupFormat = "lumivander-agent-backup";

// <Unix microseconds>-<process id>-<counter>: unique on the machine, sorts roughly by time.
std::string unique_tmp_suffix();

// {"exists", "relative"[, "size", "sha256"]} of a workspace file.
Result<Json> inspect_agent_file(const AgentContext& ctx, std::string_view relative);
// Atomic replacement of `rel` below `root` through "<stem>.agent-tmp-<suffix>"; a failed rename
// is "AGENT_WRITE_FAILED:<kind>" and leaves no temporary file.
Status write_agent_file(const std::filesystem::path& root, const std::filesystem::path& rel, std::string_view bytes);
Status append_agent_audit(const AgentContext& ctx, const Json& record);
// The manifest of a new backup of `paths` (saved copies made, manifest written).
Result<Json> create_agent_backup(const AgentContext& ctx, const std::vector<std::string>& paths,
                                 std::string_view tier, std::string_view reason);
Status record_after_files(const AgentContext& ctx, const std::vector<std::string>& paths, std::string_view backup_id,
                          Json& manifest);
// The validated manifest.
Result<Json> load_agent_backup(const AgentContext& ctx, std::string_view backup_id);
Result<Json> compare_agent_backup(const AgentContext& ctx, std::string_view backup_id);
Result<Json> list_agent_backups(const AgentContext& ctx);

// The operations of the workspace command.
Result<Json> agent_apply_operation(const AgentContext& ctx, std::string_view tier, const Json& request);
Result<Json> agent_diff_operation(const AgentContext& ctx, std::string_view tier, const Json& request);
Result<Json> agent_rollback_operation(const AgentContext& ctx, std::string_view tier, const Json& request);
Result<Json> agent_list_operation(const AgentContext& ctx, std::string_view tier, const Json& request);

}  // namespace k4
