/*
 * Wraps Linux and glibc calls for process and thread facts, allocator tuning, starting programs,
 * user folders and file operations. Where a function returns std::optional<FsError>, an empty one
 * is success; errors go through make_error, which needs errno saved before a later close can
 * change it. The openers instead return a descriptor or a negative errno. Replacing a file durably
 * takes write_new_file_synced, rename_replace and then fsync_directory, in that order. Two
 * process-wide flags decide whether a path below a base is opened with openat2 or one component at
 * a time.
 */
#include "platform/os.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sodium.h>
#include <stdio.h>
#include <linux/openat2.h>
#include <fstream>
#include <thread>
#include <pthread.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/linux/beneath.h"

extern char** environ;

namespace k4::platform {

std::uint32_t process_id() { return static_cast<std::uint32_t>(::getpid()); }

std::uint64_t current_thread_id() { return static_cast<std::uint64_t>(::syscall(SYS_gettid)); }

void set_os_thread_name(std::string_view name) {
    // Linux keeps at most 15 bytes; cut on a UTF-8 boundary so tools show no broken character.
    std::size_t n = std::min<std::size_t>(name.size(), 15);
    while (n > 0 && n < name.size() && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
    // The view need not end in a null byte, so the cut is copied. Example: "a" and five 3-byte
    // characters make 16 bytes; byte 15 and byte 14 are continuation bytes, so the cut falls back
    // to 13, after the fourth character.
    std::string cut(name.substr(0, n));
    ::pthread_setname_np(::pthread_self(), cut.c_str());
}

// The kernel's own link is read, so argv[0] and the working directory play no part. An empty path
// means that the link could not be read.
std::filesystem::path executable_path() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    return p;
}

// The kernel ends each argument with a null byte, so empty arguments survive: "a", null, null,
// "b", null gives "a", "" and "b". An unreadable file gives an empty list.
std::vector<std::string> process_arguments() {
    std::vector<std::string> out;
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t start = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i] == '\0') {
            out.emplace_back(all.substr(start, i - start));
            start = i + 1;
        }
    }
    // Keeps a last piece that has no closing null byte.
    if (start < all.size()) out.emplace_back(all.substr(start));
    return out;
}

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

// With glibc, blocks of 1 MiB and more get their own mapping and go back to the kernel when freed;
// setting the value also stops glibc from raising the threshold by itself. At most four arenas
// limits the free memory that many threads can hold back.
void bound_allocator_caches() {
    (void)::mallopt(M_MMAP_THRESHOLD, 1 << 20);
    (void)::mallopt(M_ARENA_MAX, 4);
}

// Hands free heap pages back to the kernel; live allocations are untouched.
void release_free_heap() { (void)::malloc_trim(0); }

// The soft limit. Unlimited, or a failed query, becomes 1048576, so callers get a finite number to
// divide up.
std::size_t open_file_limit() {
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return 1u << 20;
    return static_cast<std::size_t>(r.rlim_cur);
}

void prefer_large_pages(void* p, std::size_t bytes) {
    constexpr std::uintptr_t kLarge = std::uintptr_t{2} << 20;
    const auto from = reinterpret_cast<std::uintptr_t>(p);
    // Rounds the start up and the end down to 2 MiB. A 5 MiB buffer at 1 MiB gives 2 MiB to 6 MiB,
    // so 4 MiB are advised; a 2 MiB buffer at the same place gives an empty range and no call.
    const std::uintptr_t b = (from + kLarge - 1) & ~(kLarge - 1);
    const std::uintptr_t e = (from + bytes) & ~(kLarge - 1);
    // Only whole large pages inside the buffer; advice is a hint, so a refusal changes nothing.
    if (e > b) (void)::madvise(reinterpret_cast<void*>(b), e - b, MADV_HUGEPAGE);
}

// The offset in force at that moment, daylight saving included, in seconds east of UTC: UTC+8
// gives 28800. A time that cannot be converted gives 0.
long utc_offset_seconds(std::int64_t unix_seconds) {
    std::time_t t = static_cast<std::time_t>(unix_seconds);
    std::tm tm{};
    if (!::localtime_r(&t, &tm)) return 0;
    return tm.tm_gmtoff;
}

namespace {
// Lives on the heap because a caller that does not join may have returned before the new thread
// reads it.
struct ThreadStart {
    void (*body)(void*);
    void* arg;
};
void* thread_trampoline(void* p) {
    auto* s = static_cast<ThreadStart*>(p);
    auto body = s->body;
    auto arg = s->arg;
    // Freed before the body runs, so nothing leaks if the body ends the thread itself.
    delete s;
    body(arg);
    return nullptr;
}
}  // namespace

// With `join` the call returns after the body has finished, so `arg` may lie on the caller's
// stack. Without it the thread is detached, and `arg` must stay valid for as long as the body uses
// it. False means that the body did not run.
bool run_thread_with_stack(std::size_t stack_bytes, void (*body)(void*), void* arg, bool join) {
    pthread_attr_t attr;
    if (::pthread_attr_init(&attr) != 0) return false;
    ::pthread_attr_setstacksize(&attr, stack_bytes);
    if (!join) ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t tid;
    auto* start = new ThreadStart{body, arg};
    int rc = ::pthread_create(&tid, &attr, thread_trampoline, start);
    ::pthread_attr_destroy(&attr);
    if (rc != 0) {
        // The trampoline did not run, so the record still belongs to this function.
        delete start;
        return false;
    }
    if (join) ::pthread_join(tid, nullptr);
    return true;
}

// ENOTDIR counts as not found because a path that leads through a plain file names nothing. ELOOP
// is what an open with O_NOFOLLOW reports when the last component is a link.
FsErrorKind classify_errno(int err) {
    switch (err) {
        case ENOENT: case ENOTDIR: return FsErrorKind::NotFound;
        case EACCES: case EPERM: case EROFS: return FsErrorKind::Denied;
        case EBUSY: case ETXTBSY: case EAGAIN: return FsErrorKind::Busy;
        case ENOSPC: case EDQUOT: return FsErrorKind::NoSpace;
        case EEXIST: return FsErrorKind::Exists;
        case ELOOP: return FsErrorKind::IsLink;
        default: return FsErrorKind::Other;
    }
}

std::string errno_text(int err) {
    char buf[256];
    // GNU strerror_r returns the message pointer.
    const char* msg = ::strerror_r(err, buf, sizeof buf);
    return std::string(msg) + " (os error " + std::to_string(err) + ")";
}

static FsError make_error(int err) { return FsError{classify_errno(err), err, errno_text(err)}; }

// Creates the file, writes it and forces it to disk before reporting success. Every failure after
// the open removes the new file, so no partial file is left under the name.
std::optional<FsError> write_new_file_synced(const std::filesystem::path& path, std::string_view bytes,
                                             unsigned mode) {
    // O_EXCL makes an existing name an error, so the unlinks below can only follow a creation by
    // this call.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, static_cast<mode_t>(mode));
    if (fd < 0) return make_error(errno);
    // The umask must not take the execute bits off an installed program.
    if (mode != 0644 && ::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
        int err = errno;
        ::close(fd);
        ::unlink(path.c_str());
        return make_error(err);
    }
    if (int err = detail::write_all(fd, bytes)) {
        ::close(fd);
        ::unlink(path.c_str());
        return make_error(err);
    }
    // Makes the content durable; the name in the folder needs fsync_directory as well.
    if (::fsync(fd) != 0) {
        int err = errno;
        ::close(fd);
        ::unlink(path.c_str());
        return make_error(err);
    }
    // The descriptor is gone even when close reports an error, so it is not closed a second time.
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(path.c_str());
        return make_error(err);
    }
    return std::nullopt;
}

// Within one file system the switch is atomic: a reader of `to` finds the old file or the new one.
// Across file systems the rename fails and nothing is copied.
std::optional<FsError> rename_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return make_error(errno);
    return std::nullopt;
}

std::optional<FsError> fsync_directory(const std::filesystem::path& dir) {
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return make_error(errno);
    int rc = ::fsync(fd);
    // Saved before close, which may overwrite it.
    int err = errno;
    ::close(fd);
    // Some file systems cannot sync a folder and answer EINVAL; that is accepted as success.
    if (rc != 0 && err != EINVAL) return make_error(err);
    return std::nullopt;
}

// The bytes go out in one write with O_APPEND, so several writers each add at the current end and
// do not overwrite one another.
std::optional<FsError> append_file(const std::filesystem::path& path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return make_error(errno);
    ssize_t n;
    do {
        n = ::write(fd, bytes.data(), bytes.size());
    } while (n < 0 && errno == EINTR);
    int err = errno;
    ::close(fd);
    if (n < 0) return make_error(err);
    // A short write is not continued, because another writer's bytes could land in between; it is
    // reported as EIO, with the first part already in the file.
    if (static_cast<std::size_t>(n) != bytes.size()) return make_error(EIO);
    return std::nullopt;
}

// Reads a whole regular file from an open descriptor and closes it.
static std::optional<FsError> read_regular_fd(int fd, std::string& out) {
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        int err = errno ? errno : EINVAL;
        ::close(fd);
        return make_error(S_ISDIR(st.st_mode) ? EISDIR : err);
    }
    out.clear();
    // The size only saves reallocations. The loop reads to the end of the file, so one that grew
    // or shrank since fstat is handled too.
    out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return make_error(err);
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return std::nullopt;
}

// O_NOFOLLOW looks at the last component alone: links among the parent folders are still followed.
// read_file_beneath refuses those below its base as well.
std::optional<FsError> read_file_nofollow(const std::filesystem::path& path, std::string& out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return make_error(errno);
    return read_regular_fd(fd, out);
}

bool is_symlink_nofollow(const std::filesystem::path& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// True means that the program was started, not that it succeeded. It runs in a session of its own,
// with input from /dev/null and only descriptors 1 and 2 inherited.
bool spawn_detached(const std::vector<std::string>& argv) {
    if (argv.empty()) return false;
    std::vector<char*> args;
    // The pointers lead into the strings of `argv`, which must stay unchanged until the call that
    // takes them; the list ends with a null pointer.
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // Double fork through posix_spawn of a short-lived child would need a shell; instead the
    // child is reaped by a detached waiter so no zombie stays behind.
    pid_t pid = 0;
    posix_spawnattr_t attr;
    ::posix_spawnattr_init(&attr);
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    // It outlives whatever we had open: our input (the page host ends when its input closes)
    // and every other descriptor stay ours.
    posix_spawn_file_actions_t fa;
    ::posix_spawn_file_actions_init(&fa);
    ::posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    // Searches PATH for a name without a slash, and returns the error number directly instead of
    // setting errno.
    int rc = ::posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
    ::posix_spawn_file_actions_destroy(&fa);
    ::posix_spawnattr_destroy(&attr);
    if (rc != 0) return false;
    // Captures the pid by value, since this function returns while the waiter may still be
    // blocked.
    std::thread([pid] {
        int status = 0;
        ::waitpid(pid, &status, 0);
    }).detach();
    return true;
}

// The new image is a new program: a descriptor of this one that lacks close-on-exec (one a
// library opened) would live on in it, a listening socket holding its port.
void close_on_exec_from(int first) {
    // Marks the descriptors instead of closing them, so they keep working here if the exec fails.
    // Where the kernel does not support this, the loop below marks them one by one.
    if (::close_range(static_cast<unsigned>(first), ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        const int own = ::dirfd(d);
        while (dirent* e = ::readdir(d)) {
            int fd = std::atoi(e->d_name);
            // The entries "." and ".." turn into 0 and fall below `first` when it is 3. The
            // listing's own descriptor is left to closedir.
            if (fd >= first && fd != own) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
        ::closedir(d);
    }
}

// Returns only when the exec failed. On success the process keeps its pid but loses its other
// threads, and no destructors run, so anything that must be saved has to be saved before.
void exec_self(const std::vector<std::string>& argv) {
    close_on_exec_from(3);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv("/proc/self/exe", args.data());
}

// Like exec_self, but starts whatever file is at `program` now. No PATH search takes place.
void exec_program(const std::filesystem::path& program, const std::vector<std::string>& argv) {
    close_on_exec_from(3);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(program.c_str(), args.data());
}

}  // namespace k4::platform

namespace k4::platform {

namespace {
std::optional<std::filesystem::path> xdg_or_home(const char* var, const char* fallback) {
    // An empty or relative value is ignored: XDG_DATA_HOME="data" with HOME=/home/u gives
    // /home/u/.local/share.
    if (auto v = env(var); v && !v->empty() && v->front() == '/') return std::filesystem::path(*v);
    if (auto h = env("HOME"); h && !h->empty()) return std::filesystem::path(*h) / fallback;
    return std::nullopt;
}
}  // namespace

std::optional<std::filesystem::path> xdg_data_home() { return xdg_or_home("XDG_DATA_HOME", ".local/share"); }
std::optional<std::filesystem::path> xdg_config_home() { return xdg_or_home("XDG_CONFIG_HOME", ".config"); }

namespace {
// A user folder of xdg-user-dirs: the variable itself, else its line in user-dirs.dirs
// (XDG_DESKTOP_DIR="$HOME/桌面"), else the English name below HOME.
std::optional<std::filesystem::path> user_dir(const std::string& key, const char* fallback) {
    if (auto v = env(key.c_str()); v && !v->empty() && v->front() == '/') return std::filesystem::path(*v);
    auto home = env("HOME");
    if (!home || home->empty()) return std::nullopt;
    if (auto cfg = xdg_config_home()) {
        std::ifstream in(*cfg / "user-dirs.dirs");
        std::string line;
        const std::string prefix = key + "=\"";
        while (std::getline(in, line)) {
            // The key must stand at the very start of the line, so commented lines are passed
            // over.
            if (line.rfind(prefix, 0) != 0) continue;
            std::string v = line.substr(prefix.size());
            if (!v.empty() && v.back() == '"') v.pop_back();
            // The shell does not read this file here, so a leading $HOME is replaced by hand:
            // "$HOME/桌面" becomes the home folder followed by "/桌面".
            if (v.rfind("$HOME", 0) == 0) v = *home + v.substr(5);
            // A value that is still not absolute is skipped and the search goes on, down to the
            // fallback if need be.
            if (!v.empty() && v.front() == '/') return std::filesystem::path(v);
        }
    }
    return std::filesystem::path(*home) / fallback;
}
}  // namespace

std::optional<std::filesystem::path> xdg_documents_dir() { return user_dir("XDG_DOCUMENTS_DIR", "Documents"); }
std::optional<std::filesystem::path> xdg_desktop_dir() { return user_dir("XDG_DESKTOP_DIR", "Desktop"); }

}  // namespace k4::platform

namespace k4::platform {

// Shared with the other link-refusing primitives (linux/beneath.cpp).
namespace detail {
// Accepts exactly one path component. Refusing ".." keeps the component walk from climbing out of
// its base folder.
bool plain_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// openat2 refuses every link on the way in one call; kernels before 5.6 (or a sandbox that
// filters the call) fall back to opening one component at a time.
std::atomic<bool> g_no_openat2{false};
// Set by force_component_walk to take the slower road even where openat2 works. Unlike it, the
// flag above is set by the first ENOSYS and stays set.
std::atomic<bool> g_force_walk{false};

int openat2_no_links(int dir, const std::string& rel, int flags, mode_t mode) {
    if (g_no_openat2.load(std::memory_order_relaxed) || g_force_walk.load(std::memory_order_relaxed)) return -ENOSYS;
    struct open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC | O_NOFOLLOW);
    // openat2 rejects a nonzero mode when nothing is to be created, where openat would ignore it.
    how.mode = (flags & O_CREAT) ? mode : 0;
    // Links are refused in every component, not just the last, and the result must lie below
    // `dir`.
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_BENEATH;
    long fd = ::syscall(SYS_openat2, dir, rel.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    int err = errno;
    if (err == ENOSYS) g_no_openat2.store(true, std::memory_order_relaxed);
    return -err;
}

// Opens `rel` (plain names) below the open folder `dir` without following a link; returns
// the descriptor or a negative errno.
int open_no_links(int dir, const std::vector<std::string>& parts, int flags, mode_t mode) {
    for (const auto& p : parts)
        if (!plain_name(p)) return -EINVAL;
    // No parts means the folder itself. A duplicate is returned so that the caller owns and closes
    // the result in this case too.
    if (parts.empty()) {
        int fd = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
        return fd < 0 ? -errno : fd;
    }
    std::string joined;
    for (const auto& p : parts) {
        if (!joined.empty()) joined.push_back('/');
        joined += p;
    }
    int fd = openat2_no_links(dir, joined, flags, mode);
    // ENOTDIR may hide a link met with O_DIRECTORY: the walk below tells the two apart.
    if (fd >= 0 || (fd != -ENOSYS && fd != -EPERM && fd != -ENOTDIR && fd != -EAGAIN)) return fd;

    // Also reached after EPERM, which a sandbox filter may give, and EAGAIN, which openat2 gives
    // when a rename disturbs the lookup. The walk starts from a duplicate, so it can close each
    // step without touching the caller's `dir`.
    int cur = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
    if (cur < 0) return -errno;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        bool last = i + 1 == parts.size();
        // O_NOFOLLOW guards only the last component of a path, so one name per call covers them
        // all. For a/b/c, "a" and "b" are opened as folders and "c" with the caller's flags.
        int f = last ? (flags | O_NOFOLLOW | O_CLOEXEC) : (O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        int next = ::openat(cur, parts[i].c_str(), f, mode);
        int err = errno;
        if (next < 0 && err == ENOTDIR) {
            // O_DIRECTORY may win over O_NOFOLLOW: tell a link apart from a plain file.
            struct stat st{};
            if (::fstatat(cur, parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) err = ELOOP;
        }
        ::close(cur);
        // Uses the saved value, since the close just before may have changed errno.
        if (next < 0) return -err;
        cur = next;
    }
    return cur;
}

// Path iteration keeps odd shapes visible for plain_name: "/x" yields "/" first and "a/" ends in
// an empty part, so open_no_links answers both with EINVAL.
std::vector<std::string> parts_of(const std::filesystem::path& rel) {
    std::vector<std::string> parts;
    for (const auto& c : rel) parts.push_back(c.string());
    return parts;
}

// Links on the way to the base are followed; the refusal of links starts below it.
int open_base(const std::filesystem::path& base) {
    int fd = ::open(base.empty() ? "." : base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return fd < 0 ? -errno : fd;
}
// The size is filled in for regular files only. The type assignment replaces the whole record, so
// the times and identity must be set after it.
void fill_file_stat(const struct stat& st, FileStat& out) {
    out = FileStat{};
    if (S_ISREG(st.st_mode)) out = FileStat{FileType::Regular, static_cast<std::uint64_t>(st.st_size)};
    else if (S_ISDIR(st.st_mode)) out.type = FileType::Directory;
    else if (S_ISLNK(st.st_mode)) out.type = FileType::Symlink;
    else out.type = FileType::Other;
    // Example: 12 s and 345678901 ns give 12345 ms here and 12345678901 in `mtime_ns`.
    out.mtime_ms = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
    out.dev = static_cast<std::uint64_t>(st.st_dev);
    out.ino = static_cast<std::uint64_t>(st.st_ino);
    out.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    out.ctime_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
}
// Carries on after short writes and interrupts until everything is out. Returns 0 or a positive
// errno, unlike the openers above; on failure some of the bytes may already be written.
int write_all(int fd, std::string_view bytes) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return 0;
}

}  // namespace detail
using namespace detail;

std::optional<FsError> read_file_beneath(const std::filesystem::path& base, const std::filesystem::path& rel,
                                         std::string& out) {
    auto parts = parts_of(rel);
    if (parts.empty()) return make_error(EINVAL);
    int dir = open_base(base);
    if (dir < 0) return make_error(-dir);
    // The new descriptor does not depend on the folder's, which can be closed right away;
    // read_regular_fd then closes the file itself.
    int fd = open_no_links(dir, parts, O_RDONLY, 0);
    ::close(dir);
    if (fd < 0) return make_error(-fd);
    return read_regular_fd(fd, out);
}

std::optional<FsError> write_new_file_synced_beneath(const std::filesystem::path& base,
                                                     const std::filesystem::path& rel, std::string_view bytes) {
    return write_new_file_beneath(base, rel, bytes, FileSync::Yes);
}

void force_component_walk(bool on) { g_force_walk.store(on); }

// An absent path is not an error: the result is success with `out` left as a default FileStat.
// Without `follow`, a link is described itself and not its target.
std::optional<FsError> stat_path(const std::filesystem::path& path, bool follow, FileStat& out) {
    struct stat st{};
    int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    out = FileStat{};
    if (rc != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
        return make_error(errno);
    }
    detail::fill_file_stat(st, out);
    return std::nullopt;
}

}  // namespace k4::platform

namespace k4::platform {

// The kernel checks and renames in one step, so no other process can create `to` in between. An
// existing target gives the kind Exists.
std::optional<FsError> rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) return make_error(errno);
    return std::nullopt;
}

namespace {
// Empties the open folder `dir`, descending by descriptor; consumes `dir`.
int empty_dir_fd(int dir, int depth) {
    // Each level holds an open descriptor and a stack frame, so the depth is bounded; the first
    // folder has depth 0.
    if (depth > 256) {
        ::close(dir);
        return ELOOP;
    }
    // On success the stream owns `dir` and closedir closes it; on failure it still belongs to this
    // function.
    DIR* d = ::fdopendir(dir);
    if (!d) {
        int e = errno;
        ::close(dir);
        return e;
    }
    int err = 0;
    // Names are collected before anything is removed, because deleting during readdir leaves open
    // which entries are still listed.
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(std::move(n));
    }
    int fd = ::dirfd(d);
    for (const auto& n : names) {
        struct stat st{};
        if (::fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // An entry that someone else removed meanwhile is already what is wanted, so ENOENT
            // passes here and at the removals below.
            if (errno == ENOENT) continue;
            err = errno;
            break;
        }
        if (S_ISDIR(st.st_mode)) {
            // If the folder was swapped for a link after the check, O_NOFOLLOW makes this fail
            // instead of emptying the link's target.
            int sub = ::openat(fd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) {
                err = errno;
                break;
            }
            // A folder must be empty before it can be removed, so its content goes first. The
            // first error ends the work and leaves the remaining entries in place.
            if ((err = empty_dir_fd(sub, depth + 1)) != 0) break;
            if (::unlinkat(fd, n.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
                err = errno;
                break;
            }
        } else if (::unlinkat(fd, n.c_str(), 0) != 0 && errno != ENOENT) {
            err = errno;
            break;
        }
    }
    ::closedir(d);
    return err;
}
}  // namespace

// A path that does not exist counts as removed, and a link is deleted itself while its target
// stays. After an error the tree may be partly gone; a further call goes on with what is left.
std::optional<FsError> remove_tree_nofollow(const std::filesystem::path& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::nullopt;
        return make_error(errno);
    }
    if (!S_ISDIR(st.st_mode)) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return make_error(errno);
        return std::nullopt;
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return make_error(errno);
    if (int e = empty_dir_fd(fd, 0); e != 0) return make_error(e);
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return make_error(errno);
    return std::nullopt;
}

// Gives a link's own time, not its target's. Unlike stat_path, it reports an absent entry as an
// error.
std::optional<FsError> entry_mtime_ms(const std::filesystem::path& path, std::int64_t& out) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return make_error(errno);
    out = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
    return std::nullopt;
}

namespace {
constexpr std::size_t kBlock = 1 << 20;

// Checks the type on the open descriptor, so what is examined is the very file that will be read.
// Returns a descriptor for the caller to close, or a negative errno.
int open_regular_nofollow(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -errno;
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        int e = S_ISREG(st.st_mode) ? errno : EINVAL;
        ::close(fd);
        return -e;
    }
    return fd;
}
}  // namespace

// A difference is no error: it returns success with `equal` false. Only a full comparison sets it
// to true, so after an error it is false too.
std::optional<FsError> files_equal_nofollow(const std::filesystem::path& a, const std::filesystem::path& b,
                                            bool& equal) {
    equal = false;
    int fa = open_regular_nofollow(a);
    if (fa < 0) return make_error(-fa);
    int fb = open_regular_nofollow(b);
    if (fb < 0) {
        ::close(fa);
        return make_error(-fb);
    }
    auto done = [&](std::optional<FsError> e) {
        ::close(fa);
        ::close(fb);
        return e;
    };
    // Fills `buf` as far as the file goes; a short count only at its end.
    auto fill = [](int fd, char* buf, std::size_t want, std::size_t& got) -> int {
        got = 0;
        while (got < want) {
            ssize_t n = ::read(fd, buf + got, want - got);
            if (n < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
        }
        return 0;
    };
    std::vector<char> ba(kBlock), bb(kBlock);
    for (;;) {
        std::size_t na = 0, nb = 0;
        if (int e = fill(fa, ba.data(), kBlock, na)) return done(make_error(e));
        if (int e = fill(fb, bb.data(), kBlock, nb)) return done(make_error(e));
        // Because `fill` gives a short count only at the end of a file, different counts mean
        // different lengths.
        if (na != nb || std::memcmp(ba.data(), bb.data(), na) != 0) return done(std::nullopt);
        // A short block was the last one. Two equal files of exactly 1 MiB need a second round,
        // which reads 0 bytes from each and ends here.
        if (na < kBlock) break;
    }
    equal = true;
    return done(std::nullopt);
}

// Copies the bytes only: the new file gets mode 0644 less the umask and a fresh time. An existing
// target is an error and stays as it is.
std::optional<FsError> copy_file_new_synced(const std::filesystem::path& from, const std::filesystem::path& to) {
    int in = open_regular_nofollow(from);
    if (in < 0) return make_error(-in);
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (out < 0) {
        int e = errno;
        ::close(in);
        return make_error(e);
    }
    // Used only once `to` has been created here, so the unlink cannot hit a file that existed
    // before.
    auto fail_with = [&](int e) {
        ::close(in);
        ::close(out);
        ::unlink(to.c_str());
        return make_error(e);
    };
    std::vector<char> buf(kBlock);
    for (;;) {
        ssize_t n = ::read(in, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_with(errno);
        }
        if (n == 0) break;
        std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
        if (int err = detail::write_all(out, chunk)) return fail_with(err);
    }
    if (::fsync(out) != 0) return fail_with(errno);
    ::close(in);
    if (::close(out) != 0) {
        int e = errno;
        ::unlink(to.c_str());
        return make_error(e);
    }
    return std::nullopt;
}

// Reads block by block, so memory use does not grow with the file. `out` is changed only after the
// whole file has been read.
std::optional<FsError> file_sha256_hex(const std::filesystem::path& path, std::string& out) {
    int fd = open_regular_nofollow(path);
    if (fd < 0) return make_error(-fd);
    crypto_hash_sha256_state st;
    crypto_hash_sha256_init(&st);
    std::vector<unsigned char> buf(kBlock);
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            return make_error(e);
        }
        if (n == 0) break;
        crypto_hash_sha256_update(&st, buf.data(), static_cast<unsigned long long>(n));
    }
    ::close(fd);
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&st, digest);
    static const char* hex = "0123456789abcdef";
    out.clear();
    for (unsigned char b : digest) {
        // High half first: the byte 0xAB becomes "ab", and 32 bytes give 64 lower-case digits.
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 15]);
    }
    return std::nullopt;
}

}  // namespace k4::platform
