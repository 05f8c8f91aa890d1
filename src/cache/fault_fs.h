#pragma once
// A fault-injecting file-system seam for tests and benchmarks: every operation goes to the
// real file system unless the hook, called first, answers a failure of its own (a busy target,
// a full disk), or stops the process (a crash at a chosen step of a write).
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "cache/cache_fs.h"

namespace k4 {

enum class FsOp {
    Lstat, Stat, ListDir, CreateDirs, WriteNew, Read, Rename, Remove, SyncDir, Canonical,
    RenameNoReplace, RemoveTree, Mtime, CopyNew, Sha256, Identity, Append, SameContent
};

struct FsCall {
    FsOp op;
    std::filesystem::path path;  // for WriteNew and Read: base joined with the relative path
    std::filesystem::path to;    // Rename, RenameNoReplace, CopyNew and SameContent
    std::string_view bytes;      // WriteNew and Append
};

class FaultFs final : public CacheFs {
public:
    using Hook = std::function<std::optional<FsError>(const FsCall&)>;

    explicit FaultFs(std::shared_ptr<CacheFs> real = make_real_cache_fs()) : real_(std::move(real)) {}

    void set_hook(Hook hook) {
        std::lock_guard l(m_);
        hook_ = std::move(hook);
    }
    // Operations seen so far (including those the hook failed).
    int calls() const { return calls_.load(); }

    std::expected<EntryInfo, FsError> lstat(const std::filesystem::path& p) override {
        if (auto e = enter({FsOp::Lstat, p, {}, {}})) return std::unexpected(*e);
        return real_->lstat(p);
    }
    std::expected<EntryInfo, FsError> stat(const std::filesystem::path& p) override {
        if (auto e = enter({FsOp::Stat, p, {}, {}})) return std::unexpected(*e);
        return real_->stat(p);
    }
    std::expected<std::vector<DirEntry>, FsError> list_dir(const std::filesystem::path& dir) override {
        if (auto e = enter({FsOp::ListDir, dir, {}, {}})) return std::unexpected(*e);
        return real_->list_dir(dir);
    }
    std::optional<FsError> create_dirs(const std::filesystem::path& dir) override {
        if (auto e = enter({FsOp::CreateDirs, dir, {}, {}})) return e;
        return real_->create_dirs(dir);
    }
    std::optional<FsError> write_new(const std::filesystem::path& base, const std::filesystem::path& rel,
                                     std::string_view bytes) override {
        if (auto e = enter({FsOp::WriteNew, base / rel, {}, bytes})) return e;
        return real_->write_new(base, rel, bytes);
    }
    std::optional<FsError> read(const std::filesystem::path& base, const std::filesystem::path& rel,
                                std::string& out) override {
        if (auto e = enter({FsOp::Read, base / rel, {}, {}})) return e;
        return real_->read(base, rel, out);
    }
    std::optional<FsError> rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
        if (auto e = enter({FsOp::Rename, from, to, {}})) return e;
        return real_->rename(from, to);
    }
    std::optional<FsError> remove(const std::filesystem::path& p) override {
        if (auto e = enter({FsOp::Remove, p, {}, {}})) return e;
        return real_->remove(p);
    }
    std::optional<FsError> sync_dir(const std::filesystem::path& dir) override {
        if (auto e = enter({FsOp::SyncDir, dir, {}, {}})) return e;
        return real_->sync_dir(dir);
    }
    std::expected<std::filesystem::path, FsError> canonical(const std::filesystem::path& p) override {
        if (auto e = enter({FsOp::Canonical, p, {}, {}})) return std::unexpected(*e);
        return real_->canonical(p);
    }

    std::optional<FsError> rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to) override {
        if (auto e = enter({FsOp::RenameNoReplace, from, to, {}})) return e;
        return real_->rename_noreplace(from, to);
    }
    std::optional<FsError> remove_tree(const std::filesystem::path& p) override {
        if (auto e = enter({FsOp::RemoveTree, p, {}, {}})) return e;
        return real_->remove_tree(p);
    }
    std::expected<std::int64_t, FsError> mtime_ms(const std::filesystem::path& p) override {
        if (auto e = enter({FsOp::Mtime, p, {}, {}})) return std::unexpected(*e);
        return real_->mtime_ms(p);
    }
    std::optional<FsError> copy_new(const std::filesystem::path& from, const std::filesystem::path& to) override {
        if (auto e = enter({FsOp::CopyNew, from, to, {}})) return e;
        return real_->copy_new(from, to);
    }
    std::expected<std::string, FsError> sha256_hex(const std::filesystem::path& p) override {
        if (auto e = enter({FsOp::Sha256, p, {}, {}})) return std::unexpected(*e);
        return real_->sha256_hex(p);
    }

    std::expected<bool, FsError> same_content(const std::filesystem::path& a, const std::filesystem::path& b) override {
        if (auto e = enter({FsOp::SameContent, a, b, {}})) return std::unexpected(*e);
        return real_->same_content(a, b);
    }
    std::expected<FileIdentity, FsError> identity(const std::filesystem::path& p) override {
        if (auto e = enter({FsOp::Identity, p, {}, {}})) return std::unexpected(*e);
        return real_->identity(p);
    }
    std::optional<FsError> append(const std::filesystem::path& base, const std::filesystem::path& rel,
                                  std::string_view bytes) override {
        if (auto e = enter({FsOp::Append, base / rel, {}, bytes})) return e;
        return real_->append(base, rel, bytes);
    }

private:
    std::optional<FsError> enter(const FsCall& call) {
        calls_.fetch_add(1);
        Hook hook;
        {
            std::lock_guard l(m_);
            hook = hook_;
        }
        return hook ? hook(call) : std::nullopt;
    }

    std::shared_ptr<CacheFs> real_;
    std::mutex m_;
    Hook hook_;
    std::atomic<int> calls_{0};
};

}  // namespace k4
