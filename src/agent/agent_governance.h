#pragma once
// The agent workspace command: the one body behind the agent's file commands (caller, tier held
// for the whole operation, workspace context, dispatch), the path policy every path the agent
// names or the program derives passes first, and the read-only operations.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "agent/agent_states.h"
#include "agent/agent_workspace.h"
#include "core/app.h"
#include "core/command.h"
#include "core/json.h"
#include "core/result.h"

namespace k4 {

inline constexpr std::string_view kAgentBackupsFolder = "data/agent-backups";
inline constexpr std::uint64_t kAgentReadLimit = 2 * 1024 * 1024;

// Built once per operation, before dispatch.
struct AgentContext {
    std::filesystem::path root;     // the workspace root, canonical
    std::filesystem::path backups;  // root/"data/agent-backups", canonical, created
    std::shared_ptr<const WorkspaceState> state;
};

// A path the policy let through: the full path and the normalised relative one.
struct AgentPath {
    std::filesystem::path full;
    std::string relative;  // name components joined with "/"
    // The relative path as the link-refusing primitives take it (below `AgentContext::root`).
    std::filesystem::path rel() const { return std::filesystem::path(relative); }
};

enum class Access { Read, Write };
enum class NewFiles { Refused, Allowed };

// Whether the agent may touch `path` at all, and where it is. Codes: "AGENT_TIER_INVALID",
// "AGENT_PATH_INVALID", "AGENT_PATH_OUTSIDE_PROJECT", "AGENT_PATH_PROTECTED",
// "AGENT_PATH_SENSITIVE", "AGENT_PATH_NOT_WHITELISTED", "AGENT_WRITE_NOT_WHITELISTED",
// "AGENT_PATH_UNRESOLVABLE", "AGENT_PATH_SYMLINK_ESCAPE", "AGENT_FILE_IO_FAILED".
Result<AgentPath> check_agent_path(const AgentContext& ctx, std::string_view path, Access access,
                                   std::string_view tier, NewFiles new_files);
// A path the program built itself stays below `root` and passes no link on the way; the part
// below the root.
Result<std::filesystem::path> resolve_project_path(const std::filesystem::path& root, const std::filesystem::path& path);
// Only the program's own page files and the folders that hold them (no state: everything).
bool workspace_file_rule(const WorkspaceState* state, std::string_view path, Access access, NewFiles new_files);

// The context of one operation, or its failure code.
Result<AgentContext> build_agent_context(const WorkspaceHost* host);

// The code of a failed file access inside an operation: a link refused in use is the link
// check's code, anything else "AGENT_FILE_IO_FAILED".
std::string agent_io_code(const FsError& e);

// The operations; their failure is a code.
Result<Json> authorize_agent_operation(const AgentContext& ctx, std::string_view tier, const Json& request);
Result<Json> agent_read_operation(const AgentContext& ctx, std::string_view tier, const Json& request);
Result<Json> agent_files_operation(const AgentContext& ctx, std::string_view tier, const Json& request);

// The shared body: caller, the `AgentHost` lock held for the whole operation, the tier the
// request names, the context, the operation. Always a reply object.
Json agent_workspace_command(const Caller& caller, AgentHost* agent, WorkspaceHost* workspace,
                             std::string_view operation, const Json& request);

void register_agent_commands(CommandTable& table);

}  // namespace k4
