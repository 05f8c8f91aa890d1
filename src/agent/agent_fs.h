#pragma once
// The file-system seam of the agent area. The workspace reconciliation, the page resolver and
// the workspace command reach the disk only through one `AgentFs`, so tests can put a
// fault-injecting one in its place (a busy rename, a folder swapped for a link between the
// check and the use) and check that nothing is half-written or followed.
//
// Below the workspace root every access refuses links on the way, relative to the folder's
// own descriptor: a check by name and a later use by name could otherwise meet different
// files.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os.h"

namespace k4 {

using platform::FileStat;
using platform::FileSync;
using platform::FileType;
using platform::FsError;
using platform::NamedEntry;

class AgentFs {
public:
    virtual ~AgentFs() = default;

    // Whole paths: the folders above the workspace root, and the root itself.
    // The entry's own metadata; a missing entry is FileType::Missing, not an error.
    virtual std::optional<FsError> lstat(const std::filesystem::path& p, FileStat& out) = 0;
    virtual std::optional<FsError> create_dirs(const std::filesystem::path& dir) = 0;
    virtual std::expected<std::filesystem::path, FsError> canonical(const std::filesystem::path& p) = 0;

    // Below a trusted folder `base`, `rel` plain names, no link followed anywhere on the way.
    virtual std::optional<FsError> stat(const std::filesystem::path& base, const std::filesystem::path& rel,
                                        FileStat& out) = 0;
    virtual std::optional<FsError> list(const std::filesystem::path& base, const std::filesystem::path& rel,
                                        std::vector<NamedEntry>& out) = 0;
    virtual std::optional<FsError> make_dirs(const std::filesystem::path& base, const std::filesystem::path& rel) = 0;
    virtual std::optional<FsError> read(const std::filesystem::path& base, const std::filesystem::path& rel,
                                        std::string& out, std::uint64_t max_bytes) = 0;
    virtual std::optional<FsError> write_new(const std::filesystem::path& base, const std::filesystem::path& rel,
                                             std::string_view bytes, FileSync sync) = 0;
    // Appends in one write, creating the file when missing.
    virtual std::optional<FsError> append(const std::filesystem::path& base, const std::filesystem::path& rel,
                                          std::string_view bytes) = 0;
    virtual std::optional<FsError> rename(const std::filesystem::path& base, const std::filesystem::path& from,
                                          const std::filesystem::path& to) = 0;
    virtual std::optional<FsError> unlink(const std::filesystem::path& base, const std::filesystem::path& rel) = 0;
    virtual std::optional<FsError> sync_dir(const std::filesystem::path& base, const std::filesystem::path& rel) = 0;
    virtual std::optional<FsError> sync_file(const std::filesystem::path& base, const std::filesystem::path& rel) = 0;

    // The clock of the busy-rename retries, so a test can run them without waiting.
    virtual std::uint64_t monotonic_ms() = 0;
    virtual void sleep_ms(std::uint32_t ms) = 0;
};

// The real file system, over the platform's link-refusing primitives.
std::shared_ptr<AgentFs> make_real_agent_fs();

// The seam in force for the whole process (the real one unless a test replaced it). Callers
// keep the pointer for the length of one operation.
std::shared_ptr<AgentFs> agent_fs();
// Returns the previous one.
std::shared_ptr<AgentFs> set_agent_fs(std::shared_ptr<AgentFs> fs);

class ScopedAgentFs {
public:
    explicit ScopedAgentFs(std::shared_ptr<AgentFs> fs) : previous_(set_agent_fs(std::move(fs))) {}
    ~ScopedAgentFs() { set_agent_fs(previous_); }
    ScopedAgentFs(const ScopedAgentFs&) = delete;
    ScopedAgentFs& operator=(const ScopedAgentFs&) = delete;

private:
    std::shared_ptr<AgentFs> previous_;
};

// A link met where none may be: the link-refusing primitives refuse it with IsLink.
inline bool is_link_error(const FsError& e) { return e.kind == platform::FsErrorKind::IsLink; }

}  // namespace k4
