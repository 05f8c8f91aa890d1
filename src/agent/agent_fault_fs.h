#pragma once
// A fault-injecting agent file-system seam for tests and benchmarks: every operation goes to
// the real one unless the hook, called first, answers a failure of its own (a busy rename) or
// changes the disk under the caller (a folder swapped for a link after it was checked). With
// the virtual clock the retry waits advance a counter instead of sleeping.
#include <atomic>
#include <functional>
#include <mutex>

#include "agent/agent_fs.h"

namespace k4 {

enum class AgentFsOp { Lstat, CreateDirs, Canonical, Stat, List, MakeDirs, Read, WriteNew, Append, Rename, Unlink, SyncDir, SyncFile };

struct AgentFsCall {
    AgentFsOp op;
    std::filesystem::path base;  // the trusted folder (empty for whole-path operations)
    std::filesystem::path rel;   // below it (the whole path for whole-path operations)
    std::filesystem::path to;    // Rename only
};

class FaultAgentFs final : public AgentFs {
public:
    using Hook = std::function<std::optional<FsError>(const AgentFsCall&)>;

    explicit FaultAgentFs(std::shared_ptr<AgentFs> real = make_real_agent_fs()) : real_(std::move(real)) {}

    void set_hook(Hook hook) {
        std::lock_guard l(m_);
        hook_ = std::move(hook);
    }
    void use_virtual_clock() { virtual_clock_ = true; }
    std::uint64_t virtual_now() const { return now_.load(); }

    std::optional<FsError> lstat(const std::filesystem::path& p, FileStat& out) override {
        if (auto e = enter({AgentFsOp::Lstat, {}, p, {}})) return e;
        return real_->lstat(p, out);
    }
    std::optional<FsError> create_dirs(const std::filesystem::path& dir) override {
        if (auto e = enter({AgentFsOp::CreateDirs, {}, dir, {}})) return e;
        return real_->create_dirs(dir);
    }
    std::expected<std::filesystem::path, FsError> canonical(const std::filesystem::path& p) override {
        if (auto e = enter({AgentFsOp::Canonical, {}, p, {}})) return std::unexpected(*e);
        return real_->canonical(p);
    }
    std::optional<FsError> stat(const std::filesystem::path& base, const std::filesystem::path& rel,
                                FileStat& out) override {
        if (auto e = enter({AgentFsOp::Stat, base, rel, {}})) return e;
        return real_->stat(base, rel, out);
    }
    std::optional<FsError> list(const std::filesystem::path& base, const std::filesystem::path& rel,
                                std::vector<NamedEntry>& out) override {
        if (auto e = enter({AgentFsOp::List, base, rel, {}})) return e;
        return real_->list(base, rel, out);
    }
    std::optional<FsError> make_dirs(const std::filesystem::path& base, const std::filesystem::path& rel) override {
        if (auto e = enter({AgentFsOp::MakeDirs, base, rel, {}})) return e;
        return real_->make_dirs(base, rel);
    }
    std::optional<FsError> read(const std::filesystem::path& base, const std::filesystem::path& rel, std::string& out,
                                std::uint64_t max_bytes) override {
        if (auto e = enter({AgentFsOp::Read, base, rel, {}})) return e;
        return real_->read(base, rel, out, max_bytes);
    }
    std::optional<FsError> write_new(const std::filesystem::path& base, const std::filesystem::path& rel,
                                     std::string_view bytes, FileSync sync) override {
        if (auto e = enter({AgentFsOp::WriteNew, base, rel, {}})) return e;
        return real_->write_new(base, rel, bytes, sync);
    }
    std::optional<FsError> append(const std::filesystem::path& base, const std::filesystem::path& rel,
                                  std::string_view bytes) override {
        if (auto e = enter({AgentFsOp::Append, base, rel, {}})) return e;
        return real_->append(base, rel, bytes);
    }
    std::optional<FsError> rename(const std::filesystem::path& base, const std::filesystem::path& from,
                                  const std::filesystem::path& to) override {
        if (auto e = enter({AgentFsOp::Rename, base, from, to})) return e;
        return real_->rename(base, from, to);
    }
    std::optional<FsError> unlink(const std::filesystem::path& base, const std::filesystem::path& rel) override {
        if (auto e = enter({AgentFsOp::Unlink, base, rel, {}})) return e;
        return real_->unlink(base, rel);
    }
    std::optional<FsError> sync_dir(const std::filesystem::path& base, const std::filesystem::path& rel) override {
        if (auto e = enter({AgentFsOp::SyncDir, base, rel, {}})) return e;
        return real_->sync_dir(base, rel);
    }
    std::optional<FsError> sync_file(const std::filesystem::path& base, const std::filesystem::path& rel) override {
        if (auto e = enter({AgentFsOp::SyncFile, base, rel, {}})) return e;
        return real_->sync_file(base, rel);
    }
    std::uint64_t monotonic_ms() override { return virtual_clock_ ? now_.load() : real_->monotonic_ms(); }
    void sleep_ms(std::uint32_t ms) override {
        if (virtual_clock_) now_.fetch_add(ms);
        else real_->sleep_ms(ms);
    }

private:
    std::optional<FsError> enter(const AgentFsCall& call) {
        Hook hook;
        {
            std::lock_guard l(m_);
            hook = hook_;
        }
        return hook ? hook(call) : std::nullopt;
    }

    std::shared_ptr<AgentFs> real_;
    std::mutex m_;
    Hook hook_;
    std::atomic<bool> virtual_clock_{false};
    std::atomic<std::uint64_t> now_{0};
};

}  // namespace k4
