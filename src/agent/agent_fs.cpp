#include "agent/agent_fs.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "core/clock.h"

namespace k4 {

namespace fs = std::filesystem;

namespace {

FsError from_error_code(const std::error_code& ec) {
    int code = ec.value();
    return FsError{platform::classify_errno(code), code, platform::errno_text(code)};
}

class RealAgentFs final : public AgentFs {
public:
    std::optional<FsError> lstat(const fs::path& p, FileStat& out) override { return platform::stat_path(p, false, out); }
    std::optional<FsError> create_dirs(const fs::path& dir) override {
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) return from_error_code(ec);
        return std::nullopt;
    }
    std::expected<fs::path, FsError> canonical(const fs::path& p) override {
        std::error_code ec;
        auto c = fs::canonical(p, ec);
        if (ec) return std::unexpected(from_error_code(ec));
        return c;
    }
    std::optional<FsError> stat(const fs::path& base, const fs::path& rel, FileStat& out) override {
        return platform::stat_beneath(base, rel, out);
    }
    std::optional<FsError> list(const fs::path& base, const fs::path& rel, std::vector<NamedEntry>& out) override {
        return platform::list_dir_beneath(base, rel, out);
    }
    std::optional<FsError> make_dirs(const fs::path& base, const fs::path& rel) override {
        return platform::make_dirs_beneath(base, rel);
    }
    std::optional<FsError> read(const fs::path& base, const fs::path& rel, std::string& out,
                                std::uint64_t max_bytes) override {
        return platform::read_file_beneath(base, rel, out, max_bytes);
    }
    std::optional<FsError> write_new(const fs::path& base, const fs::path& rel, std::string_view bytes,
                                     FileSync sync) override {
        return platform::write_new_file_beneath(base, rel, bytes, sync);
    }
    std::optional<FsError> append(const fs::path& base, const fs::path& rel, std::string_view bytes) override {
        return platform::append_file_beneath(base, rel, bytes);
    }
    std::optional<FsError> rename(const fs::path& base, const fs::path& from, const fs::path& to) override {
        return platform::rename_beneath(base, from, to);
    }
    std::optional<FsError> unlink(const fs::path& base, const fs::path& rel) override {
        return platform::unlink_beneath(base, rel);
    }
    std::optional<FsError> sync_dir(const fs::path& base, const fs::path& rel) override {
        return platform::sync_dir_beneath(base, rel);
    }
    std::optional<FsError> sync_file(const fs::path& base, const fs::path& rel) override {
        return platform::sync_file_beneath(base, rel);
    }
    std::uint64_t monotonic_ms() override { return k4::monotonic_ms(); }
    void sleep_ms(std::uint32_t ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
};

std::mutex g_mutex;
std::shared_ptr<AgentFs>& current() {
    static std::shared_ptr<AgentFs> fs = make_real_agent_fs();
    return fs;
}

}  // namespace

std::shared_ptr<AgentFs> make_real_agent_fs() { return std::make_shared<RealAgentFs>(); }

std::shared_ptr<AgentFs> agent_fs() {
    std::lock_guard l(g_mutex);
    return current();
}

std::shared_ptr<AgentFs> set_agent_fs(std::shared_ptr<AgentFs> fs) {
    std::lock_guard l(g_mutex);
    auto previous = current();
    current() = std::move(fs);
    return previous;
}

}  // namespace k4
