#pragma once
// The operating-system facts and primitives the portable areas need. Linux implements them in
// platform/linux/; nothing outside platform/ calls POSIX directly.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace k4::platform {

// ---- process and threads
std::uint32_t process_id();
std::uint64_t current_thread_id();
// Names the calling thread for the OS (cut to what the OS accepts); the full name is kept
// by the caller for crash records.
void set_os_thread_name(std::string_view name);
std::filesystem::path executable_path();  // empty when it cannot be read
std::vector<std::string> process_arguments();  // raw strings, argument 0 first
std::optional<std::string> env(const char* name);

// ---- memory
// Asks for large pages behind a big buffer that is about to be filled, where the system offers
// them: every first touch of a small page is a fault, and on a virtual machine a costly one.
void prefer_large_pages(void* p, std::size_t bytes);
// Blocks of a megabyte and more (plug-in results, images) go straight back to the system when
// freed, and threads share a few heaps. Left to itself the allocator raises that bound to the
// largest block freed so far and keeps such blocks in a heap per thread: with the bridge's
// thread per connection the program grew by a gigabyte within a minute of 20 MB results, and
// even with large blocks returned, its many heaps kept growing for minutes.
void bound_allocator_caches();
// Hands the heap's free pages back to the system. A page load leaves megabytes of freed
// blocks behind (every asset is unpacked into a buffer of its own), which the allocator
// otherwise keeps resident for the life of the process.
void release_free_heap();

// ---- descriptors
// How many files and sockets the process may hold open at once (its soft limit).
std::size_t open_file_limit();

// ---- time
// Local-time offset from UTC in seconds at the given Unix second (daylight saving included).
long utc_offset_seconds(std::int64_t unix_seconds);
// Stack sizes matter for the application context thread (8 MiB).
bool run_thread_with_stack(std::size_t stack_bytes, void (*body)(void*), void* arg, bool join);

// ---- files: the primitives that atomic replace and link-safe opening need
enum class FsErrorKind { NotFound, Denied, Busy, NoSpace, Exists, IsLink, Other };
struct FsError {
    FsErrorKind kind = FsErrorKind::Other;
    int code = 0;          // errno
    std::string text;      // the system's message
};
FsErrorKind classify_errno(int err);
std::string errno_text(int err);

// Writes the bytes to a fresh file (created exclusively, mode 0644 unless asked otherwise),
// flushed and fsynced.
std::optional<FsError> write_new_file_synced(const std::filesystem::path& path, std::string_view bytes,
                                             unsigned mode = 0644);
std::optional<FsError> rename_replace(const std::filesystem::path& from, const std::filesystem::path& to);
std::optional<FsError> fsync_directory(const std::filesystem::path& dir);
// Appends in one write(2), creating the file when missing.
std::optional<FsError> append_file(const std::filesystem::path& path, std::string_view bytes);
// Reads a regular file refusing a symbolic link as the last component.
std::optional<FsError> read_file_nofollow(const std::filesystem::path& path, std::string& out);
bool is_symlink_nofollow(const std::filesystem::path& path);

// ---- opening things with the desktop's default handler, by argument vector (never a shell)
// Starts the program detached; true when it started.
bool spawn_detached(const std::vector<std::string>& argv);
// Replaces the process image (restart); only returns on failure.
void exec_self(const std::vector<std::string>& argv);
// The same with the program at `program`: after an update has been renamed over the
// executable, "/proc/self/exe" still names the old, unlinked file.
void exec_program(const std::filesystem::path& program, const std::vector<std::string>& argv);

// ---- the self-updater's view of this platform
// The feed's name for this build's packages.
inline constexpr std::string_view kUpdateTarget = "linux-x86_64";
// A file the installer leaves beside the executable; an unpacked copy has none and is
// updated by hand.
inline constexpr std::string_view kInstallMarker = "k4-installed";

}  // namespace k4::platform

namespace k4::platform {
// The XDG folders in place of LOCALAPPDATA, APPDATA and Documents. Absent when neither the
// variable nor HOME gives one.
std::optional<std::filesystem::path> xdg_data_home();
std::optional<std::filesystem::path> xdg_config_home();
std::optional<std::filesystem::path> xdg_documents_dir();
// In place of the known folder Desktop: XDG_DESKTOP_DIR, its user-dirs.dirs line, or ~/Desktop.
std::optional<std::filesystem::path> xdg_desktop_dir();
}  // namespace k4::platform

namespace k4::platform {
// ---- link-refusing access below a trusted folder: every component of `rel` is opened with
// O_NOFOLLOW from `base` (which itself may be a link), so a folder swapped for a link after a
// check is refused (FsErrorKind::IsLink) instead of followed. `rel` must be plain names.
std::optional<FsError> read_file_beneath(const std::filesystem::path& base, const std::filesystem::path& rel,
                                         std::string& out);
// As write_new_file_synced: created exclusively (mode 0644), written, fsynced; removed again
// when a step fails.
std::optional<FsError> write_new_file_synced_beneath(const std::filesystem::path& base,
                                                     const std::filesystem::path& rel, std::string_view bytes);

// One stat(2) (or lstat(2) without `follow`): the type and a regular file's size. A missing
// entry (or a missing folder on the way) is Missing, not an error.
enum class FileType { Missing, Regular, Directory, Symlink, Other };
struct FileStat {
    FileType type = FileType::Missing;
    std::uint64_t size = 0;
    std::int64_t mtime_ms = 0;  // the entry's own last write time, Unix milliseconds
    // Enough to tell a file replaced or written in place from the one seen before (a rename
    // over it changes the inode, a write the change time), without reading it.
    std::uint64_t dev = 0, ino = 0;
    std::int64_t mtime_ns = 0, ctime_ns = 0;
};
std::optional<FsError> stat_path(const std::filesystem::path& path, bool follow, FileStat& out);

// Makes the link-refusing opens take their component-by-component path, as on kernels without
// openat2, so tests cover both.
void force_component_walk(bool on);

// ---- the run cache's moves, removals and copies
// Renames, failing with Exists when anything is at the target (renameat2 RENAME_NOREPLACE): a
// folder moved back must never replace one made meanwhile, which plain rename does for an
// empty folder.
std::optional<FsError> rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to);
// Removes the entry and, for a folder, everything below it. Each folder is opened without
// following links and emptied through its descriptor, so a link inside is removed as a link and
// its target is never touched. A missing entry is no failure.
std::optional<FsError> remove_tree_nofollow(const std::filesystem::path& path);
// The last write time of the entry itself (links not followed), in Unix milliseconds.
std::optional<FsError> entry_mtime_ms(const std::filesystem::path& path, std::int64_t& out);
// Streams a regular file (last component not followed) into a new file (created exclusively,
// mode 0644), then fsyncs the copy; a failed copy is removed again.
std::optional<FsError> copy_file_new_synced(const std::filesystem::path& from, const std::filesystem::path& to);
// Whether two regular files (last components not followed) hold the same bytes, read side by
// side in blocks of 1 MiB.
std::optional<FsError> files_equal_nofollow(const std::filesystem::path& a, const std::filesystem::path& b,
                                            bool& equal);
// SHA-256 of a regular file (last component not followed), read in blocks of 1 MiB, as 64
// lower-case hexadecimal digits.
std::optional<FsError> file_sha256_hex(const std::filesystem::path& path, std::string& out);
}  // namespace k4::platform

namespace k4::platform {
// ---- the rest of the link-refusing access below a trusted folder (the agent workspace). Each
// opens the folder holding the last component through the same walk as read_file_beneath and
// acts on the name relative to that descriptor, so a folder swapped for a link between a check
// and the use is refused (IsLink, errno ELOOP) instead of followed. `rel` is plain names; an
// empty `rel` stands for `base` itself where a folder is meant.

// The last component's own type and size (a link is a Symlink); missing, or a missing folder on
// the way, is Missing (a file on the way is ENOTDIR).
std::optional<FsError> stat_beneath(const std::filesystem::path& base, const std::filesystem::path& rel,
                                    FileStat& out);
struct NamedEntry {
    std::string name;  // the raw bytes of the file name
    FileType type = FileType::Other;  // the entry's own type (a link is a Symlink)
};
std::optional<FsError> list_dir_beneath(const std::filesystem::path& base, const std::filesystem::path& rel,
                                        std::vector<NamedEntry>& out);
// Every missing folder of `rel` is created (mode 0755); an existing folder is fine, anything
// else in the way fails.
std::optional<FsError> make_dirs_beneath(const std::filesystem::path& base, const std::filesystem::path& rel);
// A regular file of at most `max_bytes` (EFBIG beyond, also for a file that grew while read).
std::optional<FsError> read_file_beneath(const std::filesystem::path& base, const std::filesystem::path& rel,
                                         std::string& out, std::uint64_t max_bytes);
// Created exclusively (mode 0644) and written; with FileSync::Yes flushed to the disk before it
// is closed. Removed again when a step fails.
enum class FileSync { No, Yes };
std::optional<FsError> write_new_file_beneath(const std::filesystem::path& base, const std::filesystem::path& rel,
                                              std::string_view bytes, FileSync sync);
// Appends in one write(2), creating the file (mode 0644) when missing; never through a link.
std::optional<FsError> append_file_beneath(const std::filesystem::path& base, const std::filesystem::path& rel,
                                           std::string_view bytes);
// Appends in one write(2) to an existing regular file and flushes it to the disk before it is
// closed; never creates the file and never through a link. A journal record is on the disk, or
// the failure is reported.
std::optional<FsError> append_file_synced_beneath(const std::filesystem::path& base, const std::filesystem::path& rel,
                                                  std::string_view bytes);
// Replaces `to` (POSIX rename); both below `base`.
std::optional<FsError> rename_beneath(const std::filesystem::path& base, const std::filesystem::path& from,
                                      const std::filesystem::path& to);
// Removes a file (never a folder); the link itself when the last component is one.
std::optional<FsError> unlink_beneath(const std::filesystem::path& base, const std::filesystem::path& rel);
std::optional<FsError> sync_dir_beneath(const std::filesystem::path& base, const std::filesystem::path& rel);
// Flushes a regular file written earlier without FileSync::Yes to the disk.
std::optional<FsError> sync_file_beneath(const std::filesystem::path& base, const std::filesystem::path& rel);
// The name of an error's kind as the agent's texts give it, one of 43 ("NotFound",
// "PermissionDenied", "ResourceBusy", …); "Uncategorized" for an error without one.
std::string_view io_error_kind(int err);
}  // namespace k4::platform
