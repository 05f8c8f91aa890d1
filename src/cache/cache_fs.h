#pragma once
// The file-system seam of the run cache. Every cache routine reaches the disk through one
// `CacheFs`, so tests can put a fault-injecting one in its place (busy targets, full disks, a
// process killed in the middle of a write) and check that no run is ever lost or half-written.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/os.h"

namespace k4 {

using platform::FsError;
using platform::FsErrorKind;

enum class EntryKind { Missing, File, Dir, Link, Other };

struct EntryInfo {
    EntryKind kind = EntryKind::Missing;
    std::uint64_t size = 0;  // regular files only
};

// Who a file is, not what it holds: equal identities mean the file was neither replaced nor
// written since (a rename over it changes the inode, any write the change time).
struct FileIdentity {
    EntryKind kind = EntryKind::Missing;
    std::uint64_t dev = 0, ino = 0, size = 0;
    std::int64_t mtime_ns = 0, ctime_ns = 0;
    bool operator==(const FileIdentity&) const = default;
};

struct DirEntry {
    std::string name;  // the raw bytes of the file name
    EntryKind kind = EntryKind::Other;  // the entry's own kind (a link is a Link)
};

class CacheFs {
public:
    virtual ~CacheFs() = default;
    // The entry's own attributes; a missing entry (or a missing folder on the way) is Missing.
    virtual std::expected<EntryInfo, FsError> lstat(const std::filesystem::path& p) = 0;
    // Following links.
    virtual std::expected<EntryInfo, FsError> stat(const std::filesystem::path& p) = 0;
    virtual std::expected<std::vector<DirEntry>, FsError> list_dir(const std::filesystem::path& dir) = 0;
    virtual std::optional<FsError> create_dirs(const std::filesystem::path& dir) = 0;
    // Creates `base`/`rel` exclusively, writes, fsyncs and closes it; no component below
    // `base` may be a link.
    virtual std::optional<FsError> write_new(const std::filesystem::path& base, const std::filesystem::path& rel,
                                             std::string_view bytes) = 0;
    virtual std::optional<FsError> read(const std::filesystem::path& base, const std::filesystem::path& rel,
                                        std::string& out) = 0;
    // Replaces the target atomically (POSIX rename).
    virtual std::optional<FsError> rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
    virtual std::optional<FsError> remove(const std::filesystem::path& p) = 0;
    virtual std::optional<FsError> sync_dir(const std::filesystem::path& dir) = 0;
    virtual std::expected<std::filesystem::path, FsError> canonical(const std::filesystem::path& p) = 0;
    // Fails with Exists when anything is at the target: moves into and out of the recycle bin
    // never replace what is there.
    virtual std::optional<FsError> rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
    // The entry and everything below; links inside are removed, never followed.
    virtual std::optional<FsError> remove_tree(const std::filesystem::path& p) = 0;
    // The entry's own last write time, Unix milliseconds.
    virtual std::expected<std::int64_t, FsError> mtime_ms(const std::filesystem::path& p) = 0;
    // Streams `from` into the new file `to` and fsyncs it.
    virtual std::optional<FsError> copy_new(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
    virtual std::expected<std::string, FsError> sha256_hex(const std::filesystem::path& p) = 0;
    // Whether two regular files hold the same bytes (last components not followed).
    virtual std::expected<bool, FsError> same_content(const std::filesystem::path& a, const std::filesystem::path& b) = 0;
    // The entry's own identity (a link is not followed); Missing when nothing is there.
    virtual std::expected<FileIdentity, FsError> identity(const std::filesystem::path& p) = 0;
    // Appends to the existing regular file `base`/`rel` in one write and fsyncs it; no
    // component below `base` may be a link.
    virtual std::optional<FsError> append(const std::filesystem::path& base, const std::filesystem::path& rel,
                                          std::string_view bytes) = 0;
};

// The real file system, over the platform primitives.
std::shared_ptr<CacheFs> make_real_cache_fs();

// The seam in force for the whole process (the real one unless a test replaced it). Callers
// keep the pointer for the length of one operation, so a swap never pulls it from under them.
std::shared_ptr<CacheFs> cache_fs_shared();
// Returns the previous one.
std::shared_ptr<CacheFs> set_cache_fs(std::shared_ptr<CacheFs> fs);

// Replaces the seam for one scope (tests and benchmarks).
class ScopedCacheFs {
public:
    explicit ScopedCacheFs(std::shared_ptr<CacheFs> fs) : previous_(set_cache_fs(std::move(fs))) {}
    ~ScopedCacheFs() { set_cache_fs(previous_); }
    ScopedCacheFs(const ScopedCacheFs&) = delete;
    ScopedCacheFs& operator=(const ScopedCacheFs&) = delete;

private:
    std::shared_ptr<CacheFs> previous_;
};

// The system's text of a failure: its message, then " (os error <code>)".
FsError fs_error_from(const std::error_code& ec);
FsError fs_error_from_errno(int code);

}  // namespace k4
