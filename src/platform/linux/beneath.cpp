#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/linux/beneath.h"
#include "platform/os.h"

namespace k4::platform {

namespace {

FsError error_of(int err) { return FsError{classify_errno(err), err, errno_text(err)}; }

// An open descriptor closed on every path out.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// The folder `parts` below `base`, opened without following a link anywhere; a negative errno
// on failure.
int open_dir_beneath(const std::filesystem::path& base, const std::vector<std::string>& parts) {
    int top = detail::open_base(base);
    if (top < 0) return top;
    Fd t(top);
    return detail::open_no_links(t.get(), parts, O_RDONLY | O_DIRECTORY, 0);
}

// Splits `rel` into its folder's parts and its last name; false when `rel` is empty or not
// plain names.
bool split_leaf(const std::filesystem::path& rel, std::vector<std::string>& dir, std::string& leaf) {
    dir = detail::parts_of(rel);
    if (dir.empty()) return false;
    for (const auto& p : dir)
        if (!detail::plain_name(p)) return false;
    leaf = dir.back();
    dir.pop_back();
    return true;
}

// The folder that holds `rel` below `base`, opened without following a link, with `rel`'s last
// name in `leaf`; a negative errno on failure (-EINVAL where `rel` is not plain names).
int open_leaf_dir(const std::filesystem::path& base, const std::filesystem::path& rel, std::string& leaf) {
    std::vector<std::string> dir;
    if (!split_leaf(rel, dir, leaf)) return -EINVAL;
    return open_dir_beneath(base, dir);
}

FileType type_of(mode_t m) {
    if (S_ISREG(m)) return FileType::Regular;
    if (S_ISDIR(m)) return FileType::Directory;
    if (S_ISLNK(m)) return FileType::Symlink;
    return FileType::Other;
}

// Whether an append is on the disk before it returns.
enum class AppendSync { No, Yes };

// Appends `bytes` to the regular file `rel` names below `base`, opened without following a link
// (`create` is O_CREAT where the file may be made), in one write: a line of a log ends up whole,
// or the failure is reported.
std::optional<FsError> append_leaf_beneath(const std::filesystem::path& base, const std::filesystem::path& rel,
                                           std::string_view bytes, int create, AppendSync sync) {
    std::string leaf;
    int dfd = open_leaf_dir(base, rel, leaf);
    if (dfd < 0) return error_of(-dfd);
    Fd dir(dfd);
    int fd = ::openat(dir.get(), leaf.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | create, 0644);
    if (fd < 0) return error_of(errno);
    Fd f(fd);
    struct stat st{};
    if (::fstat(f.get(), &st) != 0) return error_of(errno);
    if (!S_ISREG(st.st_mode)) return error_of(EINVAL);
    ssize_t n;
    do n = ::write(f.get(), bytes.data(), bytes.size());
    while (n < 0 && errno == EINTR);
    if (n < 0) return error_of(errno);
    if (static_cast<std::size_t>(n) != bytes.size()) return error_of(EIO);
    if (sync == AppendSync::Yes && ::fsync(f.get()) != 0) return error_of(errno);
    return std::nullopt;
}

}  // namespace

std::optional<FsError> stat_beneath(const std::filesystem::path& base, const std::filesystem::path& rel,
                                    FileStat& out) {
    out = FileStat{};
    std::vector<std::string> dir;
    std::string leaf;
    struct stat st{};
    if (rel.empty()) {
        if (::lstat(base.c_str(), &st) != 0) {
            if (errno == ENOENT) return std::nullopt;
            return error_of(errno);
        }
    } else {
        if (!split_leaf(rel, dir, leaf)) return error_of(EINVAL);
        int fd = open_dir_beneath(base, dir);
        if (fd < 0) {
            if (fd == -ENOENT) return std::nullopt;
            return error_of(-fd);
        }
        Fd d(fd);
        if (::fstatat(d.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) return std::nullopt;
            return error_of(errno);
        }
    }
    // The same record as stat_path gives.
    detail::fill_file_stat(st, out);
    return std::nullopt;
}

std::optional<FsError> list_dir_beneath(const std::filesystem::path& base, const std::filesystem::path& rel,
                                        std::vector<NamedEntry>& out) {
    out.clear();
    int fd = open_dir_beneath(base, detail::parts_of(rel));
    if (fd < 0) return error_of(-fd);
    DIR* d = ::fdopendir(fd);
    if (!d) {
        int e = errno;
        ::close(fd);
        return error_of(e);
    }
    errno = 0;
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        NamedEntry entry{std::move(name), FileType::Other};
        switch (e->d_type) {
            case DT_REG: entry.type = FileType::Regular; break;
            case DT_DIR: entry.type = FileType::Directory; break;
            case DT_LNK: entry.type = FileType::Symlink; break;
            case DT_UNKNOWN: {
                struct stat st{};
                // Gone since the folder was read: not an entry any more.
                if (::fstatat(::dirfd(d), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
                entry.type = type_of(st.st_mode);
                break;
            }
            default: break;
        }
        out.push_back(std::move(entry));
        errno = 0;
    }
    int e = errno;
    ::closedir(d);
    if (e != 0) return error_of(e);
    return std::nullopt;
}

std::optional<FsError> make_dirs_beneath(const std::filesystem::path& base, const std::filesystem::path& rel) {
    auto parts = detail::parts_of(rel);
    for (const auto& p : parts)
        if (!detail::plain_name(p)) return error_of(EINVAL);
    int cur = detail::open_base(base);
    if (cur < 0) return error_of(-cur);
    for (const auto& p : parts) {
        Fd here(cur);
        if (::mkdirat(here.get(), p.c_str(), 0755) != 0 && errno != EEXIST) return error_of(errno);
        cur = ::openat(here.get(), p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (cur < 0) {
            int err = errno;
            struct stat st{};
            // O_DIRECTORY may win over O_NOFOLLOW: a link in the way is a link, not "not a folder".
            if (err == ENOTDIR && ::fstatat(here.get(), p.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
                err = ELOOP;
            return error_of(err);
        }
    }
    ::close(cur);
    return std::nullopt;
}

std::optional<FsError> read_file_beneath(const std::filesystem::path& base, const std::filesystem::path& rel,
                                         std::string& out, std::uint64_t max_bytes) {
    std::vector<std::string> dir;
    std::string leaf;
    if (!split_leaf(rel, dir, leaf)) return error_of(EINVAL);
    dir.push_back(leaf);
    int top = detail::open_base(base);
    if (top < 0) return error_of(-top);
    Fd t(top);
    // Non-blocking: a FIFO or device put where a file was checked opens at once and is refused
    // by the type check below, instead of hanging the reader until a writer comes.
    int fd = detail::open_no_links(t.get(), dir, O_RDONLY | O_NONBLOCK, 0);
    if (fd < 0) return error_of(-fd);
    Fd f(fd);
    struct stat st{};
    if (::fstat(f.get(), &st) != 0) return error_of(errno);
    if (S_ISDIR(st.st_mode)) return error_of(EISDIR);
    if (!S_ISREG(st.st_mode)) return error_of(EINVAL);
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return error_of(EFBIG);
    out.clear();
    out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(f.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return error_of(errno);
        }
        if (n == 0) break;
        if (out.size() + static_cast<std::size_t>(n) > max_bytes) return error_of(EFBIG);
        out.append(buf, static_cast<std::size_t>(n));
    }
    return std::nullopt;
}

std::optional<FsError> write_new_file_beneath(const std::filesystem::path& base, const std::filesystem::path& rel,
                                              std::string_view bytes, FileSync sync) {
    std::string leaf;
    int dfd = open_leaf_dir(base, rel, leaf);
    if (dfd < 0) return error_of(-dfd);
    Fd dir(dfd);
    int fd = ::openat(dir.get(), leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return error_of(errno);
    auto fail_with = [&](int e) {
        if (fd >= 0) ::close(fd);
        ::unlinkat(dir.get(), leaf.c_str(), 0);
        return error_of(e);
    };
    if (int err = detail::write_all(fd, bytes)) return fail_with(err);
    if (sync == FileSync::Yes && ::fsync(fd) != 0) return fail_with(errno);
    int rc = ::close(fd);
    fd = -1;
    if (rc != 0) return fail_with(errno);
    return std::nullopt;
}

std::optional<FsError> append_file_beneath(const std::filesystem::path& base, const std::filesystem::path& rel,
                                           std::string_view bytes) {
    return append_leaf_beneath(base, rel, bytes, O_CREAT, AppendSync::No);
}

std::optional<FsError> append_file_synced_beneath(const std::filesystem::path& base, const std::filesystem::path& rel,
                                                  std::string_view bytes) {
    return append_leaf_beneath(base, rel, bytes, 0, AppendSync::Yes);
}

std::optional<FsError> rename_beneath(const std::filesystem::path& base, const std::filesystem::path& from,
                                      const std::filesystem::path& to) {
    std::vector<std::string> from_dir, to_dir;
    std::string from_leaf, to_leaf;
    if (!split_leaf(from, from_dir, from_leaf) || !split_leaf(to, to_dir, to_leaf)) return error_of(EINVAL);
    int a = open_dir_beneath(base, from_dir);
    if (a < 0) return error_of(-a);
    Fd fa(a);
    int b = open_dir_beneath(base, to_dir);
    if (b < 0) return error_of(-b);
    Fd fb(b);
    if (::renameat(fa.get(), from_leaf.c_str(), fb.get(), to_leaf.c_str()) != 0) return error_of(errno);
    return std::nullopt;
}

std::optional<FsError> unlink_beneath(const std::filesystem::path& base, const std::filesystem::path& rel) {
    std::string leaf;
    int fd = open_leaf_dir(base, rel, leaf);
    if (fd < 0) return error_of(-fd);
    Fd d(fd);
    if (::unlinkat(d.get(), leaf.c_str(), 0) != 0) return error_of(errno);
    return std::nullopt;
}

std::optional<FsError> sync_dir_beneath(const std::filesystem::path& base, const std::filesystem::path& rel) {
    int fd = open_dir_beneath(base, detail::parts_of(rel));
    if (fd < 0) return error_of(-fd);
    Fd d(fd);
    // Some file systems cannot sync a folder (EINVAL); there is nothing more to make durable.
    if (::fsync(d.get()) != 0 && errno != EINVAL) return error_of(errno);
    return std::nullopt;
}

std::optional<FsError> sync_file_beneath(const std::filesystem::path& base, const std::filesystem::path& rel) {
    auto parts = detail::parts_of(rel);
    if (parts.empty()) return error_of(EINVAL);
    int top = detail::open_base(base);
    if (top < 0) return error_of(-top);
    Fd t(top);
    int fd = detail::open_no_links(t.get(), parts, O_RDONLY, 0);
    if (fd < 0) return error_of(-fd);
    Fd f(fd);
    if (::fsync(f.get()) != 0) return error_of(errno);
    return std::nullopt;
}

}  // namespace k4::platform

namespace k4::platform {

std::string_view io_error_kind(int err) {
    switch (err) {
        case ENOENT: return "NotFound";
        case EACCES: case EPERM: return "PermissionDenied";
        case ECONNREFUSED: return "ConnectionRefused";
        case ECONNRESET: return "ConnectionReset";
        case EHOSTUNREACH: return "HostUnreachable";
        case ENETUNREACH: return "NetworkUnreachable";
        case ECONNABORTED: return "ConnectionAborted";
        case ENOTCONN: return "NotConnected";
        case EADDRINUSE: return "AddrInUse";
        case EADDRNOTAVAIL: return "AddrNotAvailable";
        case ENETDOWN: return "NetworkDown";
        case EPIPE: return "BrokenPipe";
        case EEXIST: return "AlreadyExists";
        case EWOULDBLOCK: return "WouldBlock";
        case ENOTDIR: return "NotADirectory";
        case EISDIR: return "IsADirectory";
        case ENOTEMPTY: return "DirectoryNotEmpty";
        case EROFS: return "ReadOnlyFilesystem";
        case ELOOP: return "FilesystemLoop";
        case ESTALE: return "StaleNetworkFileHandle";
        case EINVAL: return "InvalidInput";
        case ETIMEDOUT: return "TimedOut";
        case ENOSPC: return "StorageFull";
        case ESPIPE: return "NotSeekable";
        case EDQUOT: return "QuotaExceeded";
        case EFBIG: return "FileTooLarge";
        case EBUSY: return "ResourceBusy";
        case ETXTBSY: return "ExecutableFileBusy";
        case EDEADLK: return "Deadlock";
        case EXDEV: return "CrossesDevices";
        case EMLINK: return "TooManyLinks";
        case ENAMETOOLONG: return "InvalidFilename";
        case E2BIG: return "ArgumentListTooLong";
        case EINTR: return "Interrupted";
        case ENOSYS: return "Unsupported";
        case ENOMEM: return "OutOfMemory";
        case EINPROGRESS: return "InProgress";
        case EMFILE: case ENFILE: return "TooManyOpenFiles";
        default: return "Uncategorized";
    }
}

}  // namespace k4::platform
