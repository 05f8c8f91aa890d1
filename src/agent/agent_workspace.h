#pragma once
// The agent workspace: on-disk copies of the program's page files that the agent may change,
// reconciled with the pages of the running build at every start. Untouched copies follow the
// build, copies the agent changed are kept while their official file stays the same and are
// archived under "disabled/" when it changed, and "upgrade-report.json" says what was kept or
// archived.
//
// Layout under the root: "workspace-state.json", "upgrade-report.json", the copies under
// "ui-pure/", baselines/<build>/<path> (each build's official content) and
// disabled/<build>/<hash>/<path> (archived copies). Every access goes through the agent's
// file-system seam and refuses links below the root.
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent_fs.h"
#include "core/json.h"
#include "core/result.h"

namespace k4 {

class AssetTable;
struct AssetEntry;

inline constexpr std::string_view kWorkspaceStateFile = "workspace-state.json";
inline constexpr std::string_view kUpgradeReportFile = "upgrade-report.json";
inline constexpr std::string_view kWorkspaceSchema = "k4-agent-workspace-v1";
inline constexpr std::string_view kUpgradeSchema = "k4-agent-upgrade-v1";

// A successful load; never changed afterwards and shared read-only between the page resolver
// (on the web view's request threads) and the workspace command.
struct WorkspaceState {
    std::filesystem::path root;
    std::string version;
    std::string build;                            // the build hash
    std::map<std::string, std::string> official;  // workspace path → SHA-256 hex, byte order
    // Copies that held exactly their official bytes when the reconciliation looked, by
    // workspace path, with the identity they had then (`file_identity_text`): while a copy
    // keeps that identity the page source serves the built-in page without reading it.
    std::map<std::string, std::string> unchanged;
};

// One official page file: its workspace path ("ui-pure/…") and its bytes as pages get them.
// A file listed from the embedded table carries its hash and where to unpack it instead of
// its bytes: the reconciliation needs the bytes only of the files it writes.
struct OfficialFile {
    std::string path;
    std::string content;
    std::string sha256;                  // hex; empty: the hash of `content`
    const AssetEntry* packed = nullptr;  // set: `content` is empty and unpacked from here
};

// The embedded page assets that may live in the workspace, in table order, with their bytes.
std::vector<OfficialFile> list_official_ui_assets(const AssetTable& table);
// The same list with the table's hashes and no bytes, for the start.
std::vector<OfficialFile> list_official_ui_asset_hashes(const AssetTable& table);

// What tells one version of a file from another without reading it: device, inode, size and
// the write and change times. A rename over the file or a write into it changes it.
std::string file_identity_text(const platform::FileStat& st);

// The rule for files that may be served from the workspace: below "ui-pure/", plain ASCII
// names, an html/js/css/json/svg extension, none of the shell's own entry files.
bool is_allowed_ui_asset_path(std::string_view path);

// A checked path: the root and the plain names below it.
struct WorkspacePath {
    std::filesystem::path root;
    std::filesystem::path rel;
    std::filesystem::path full() const { return root / rel; }
};

// Refuses a malformed relative path ("AGENT_WORKSPACE_PATH_INVALID") and a link at the root,
// above it or on the way ("AGENT_WORKSPACE_LINK"); folders that do not exist yet pass.
Result<WorkspacePath> validate_workspace_path(const std::filesystem::path& root, std::string_view rel);
// The same, with the metadata of the entry found at the end (Missing when there is none).
Result<WorkspacePath> validate_workspace_path(const std::filesystem::path& root, std::string_view rel,
                                              platform::FileStat& st);
// The entry's own metadata: a link is "AGENT_WORKSPACE_LINK", a missing entry passes.
Status check_not_link(const std::filesystem::path& path);

// Whether a write reaches the disk before it returns, or only at the caller's
// `flush_workspace_files` together with the others (many copies made durable at once, before
// the record naming them is written).
enum class Durability { Flushed, Deferred };

// Atomic replacement: "tmp-<uuid>" beside the target, renamed over it; a rename refused while
// another program holds the target is retried for up to about 400 ms. No temporary file stays
// behind a failure.
Status write_workspace_file(const std::filesystem::path& root, std::string_view rel, std::string_view bytes,
                            Durability durability = Durability::Flushed);
// Flushes files written with Durability::Deferred, their folders and the folders of removed
// files, several at a time: one flush after another would wait for the disk's journal once per
// file.
Status flush_workspace_files(const std::filesystem::path& root, const std::vector<std::filesystem::path>& files,
                             const std::vector<std::filesystem::path>& folders = {});
Result<Json> read_workspace_json(const std::filesystem::path& root, std::string_view rel);
Status write_workspace_json(const std::filesystem::path& root, std::string_view rel, const Json& value);
// The last report with "ok", "available" and "root" set on it.
Result<Json> read_upgrade_report(const std::filesystem::path& root);

// Reconciles the workspace with this build's official files and loads its state.
Result<std::shared_ptr<const WorkspaceState>> load_workspace_state(const std::filesystem::path& root,
                                                                   std::string_view version,
                                                                   const std::vector<OfficialFile>& official);

// The build hash: the version, a line feed, then per official path in order the path, a NUL,
// its hash and a line feed, hashed.
std::string workspace_build_hash(std::string_view version, const std::map<std::string, std::string>& official);

// "AGENT_WORKSPACE_IO:<kind>", or "AGENT_WORKSPACE_LINK" for a link refused in use.
std::string workspace_io_text(const FsError& e);

// UTC as RFC 3339 with "+00:00"; fractional seconds with 3, 6 or 9 digits as needed, none when
// zero.
std::string rfc3339_utc_offset(std::chrono::system_clock::time_point t);

}  // namespace k4
