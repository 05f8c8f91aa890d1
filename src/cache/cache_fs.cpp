#include "cache/cache_fs.h"

#include <atomic>

namespace k4 {

namespace fs = std::filesystem;

FsError fs_error_from_errno(int code) {
    return FsError{platform::classify_errno(code), code, platform::errno_text(code)};
}

FsError fs_error_from(const std::error_code& ec) {
    // The standard library reports file-system failures in the generic (errno) category.
    if (ec.category() == std::generic_category() || ec.category() == std::system_category())
        return fs_error_from_errno(ec.value());
    return FsError{FsErrorKind::Other, ec.value(), ec.message()};
}

namespace {

bool is_missing(const std::error_code& ec) {
    return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
}

class RealCacheFs final : public CacheFs {
public:
    std::expected<EntryInfo, FsError> lstat(const fs::path& p) override { return status_of(p, false); }
    std::expected<EntryInfo, FsError> stat(const fs::path& p) override { return status_of(p, true); }

    std::expected<std::vector<DirEntry>, FsError> list_dir(const fs::path& dir) override {
        std::error_code ec;
        fs::directory_iterator it(dir, ec);
        if (ec) return std::unexpected(fs_error_from(ec));
        std::vector<DirEntry> out;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) return std::unexpected(fs_error_from(ec));
            // The kind comes from the listing itself where the file system gives it, so a
            // listing of many runs costs no extra lstat per entry.
            std::error_code kec;
            EntryKind kind = EntryKind::Other;
            if (it->is_symlink(kec)) {
                kind = EntryKind::Link;
            } else if (!kec) {
                // Not a link, so the type the listing cached is the entry's own.
                if (it->is_directory(kec)) kind = EntryKind::Dir;
                else if (!kec && it->is_regular_file(kec)) kind = EntryKind::File;
            }
            if (kec && is_missing(kec)) kind = EntryKind::Missing;
            out.push_back(DirEntry{it->path().filename().string(), kind});
        }
        if (ec) return std::unexpected(fs_error_from(ec));
        return out;
    }

    std::optional<FsError> create_dirs(const fs::path& dir) override {
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) return fs_error_from(ec);
        return std::nullopt;
    }

    std::optional<FsError> write_new(const fs::path& base, const fs::path& rel, std::string_view bytes) override {
        return platform::write_new_file_synced_beneath(base, rel, bytes);
    }

    std::optional<FsError> read(const fs::path& base, const fs::path& rel, std::string& out) override {
        return platform::read_file_beneath(base, rel, out);
    }

    std::optional<FsError> rename(const fs::path& from, const fs::path& to) override {
        return platform::rename_replace(from, to);
    }

    std::optional<FsError> remove(const fs::path& p) override {
        std::error_code ec;
        if (!fs::remove(p, ec) && ec) return fs_error_from(ec);
        return std::nullopt;
    }

    std::optional<FsError> sync_dir(const fs::path& dir) override { return platform::fsync_directory(dir); }

    std::expected<fs::path, FsError> canonical(const fs::path& p) override {
        std::error_code ec;
        auto c = fs::canonical(p, ec);
        if (ec) return std::unexpected(fs_error_from(ec));
        return c;
    }

    std::optional<FsError> rename_noreplace(const fs::path& from, const fs::path& to) override {
        return platform::rename_noreplace(from, to);
    }
    std::optional<FsError> remove_tree(const fs::path& p) override { return platform::remove_tree_nofollow(p); }
    std::expected<std::int64_t, FsError> mtime_ms(const fs::path& p) override {
        std::int64_t ms = 0;
        if (auto e = platform::entry_mtime_ms(p, ms)) return std::unexpected(*e);
        return ms;
    }
    std::optional<FsError> copy_new(const fs::path& from, const fs::path& to) override {
        return platform::copy_file_new_synced(from, to);
    }
    std::expected<std::string, FsError> sha256_hex(const fs::path& p) override {
        std::string hex;
        if (auto e = platform::file_sha256_hex(p, hex)) return std::unexpected(*e);
        return hex;
    }

    std::expected<bool, FsError> same_content(const fs::path& a, const fs::path& b) override {
        bool equal = false;
        if (auto e = platform::files_equal_nofollow(a, b, equal)) return std::unexpected(*e);
        return equal;
    }
    std::expected<FileIdentity, FsError> identity(const fs::path& p) override {
        platform::FileStat st;
        if (auto e = platform::stat_path(p, false, st)) return std::unexpected(*e);
        FileIdentity id;
        switch (st.type) {
            case platform::FileType::Missing: return id;
            case platform::FileType::Regular: id.kind = EntryKind::File; break;
            case platform::FileType::Directory: id.kind = EntryKind::Dir; break;
            case platform::FileType::Symlink: id.kind = EntryKind::Link; break;
            case platform::FileType::Other: id.kind = EntryKind::Other; break;
        }
        id.dev = st.dev;
        id.ino = st.ino;
        id.size = st.size;
        id.mtime_ns = st.mtime_ns;
        id.ctime_ns = st.ctime_ns;
        return id;
    }
    std::optional<FsError> append(const fs::path& base, const fs::path& rel, std::string_view bytes) override {
        return platform::append_file_synced_beneath(base, rel, bytes);
    }

private:
    static std::expected<EntryInfo, FsError> status_of(const fs::path& p, bool follow) {
        platform::FileStat st;
        if (auto e = platform::stat_path(p, follow, st)) return std::unexpected(*e);
        switch (st.type) {
            case platform::FileType::Missing: return EntryInfo{};
            case platform::FileType::Regular: return EntryInfo{EntryKind::File, st.size};
            case platform::FileType::Directory: return EntryInfo{EntryKind::Dir, 0};
            case platform::FileType::Symlink: return EntryInfo{EntryKind::Link, 0};
            case platform::FileType::Other: break;
        }
        return EntryInfo{EntryKind::Other, 0};
    }
};

std::atomic<std::shared_ptr<CacheFs>>& current() {
    static std::atomic<std::shared_ptr<CacheFs>> fs{make_real_cache_fs()};
    return fs;
}

}  // namespace

std::shared_ptr<CacheFs> make_real_cache_fs() { return std::make_shared<RealCacheFs>(); }

std::shared_ptr<CacheFs> cache_fs_shared() { return current().load(); }

std::shared_ptr<CacheFs> set_cache_fs(std::shared_ptr<CacheFs> fs) {
    if (!fs) fs = make_real_cache_fs();
    return current().exchange(std::move(fs));
}

}  // namespace k4
