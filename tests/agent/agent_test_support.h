#pragma once
// Shared by the agent suites: a private folder for a workspace root, fake builds of page files,
// and small file helpers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <unistd.h>

#include "agent/agent_fault_fs.h"
#include "agent/agent_workspace.h"

namespace k4::test {

namespace fs = std::filesystem;

// A fresh folder (resolved, so the workspace root has no link above it) removed at the end.
class TempDir {
public:
    TempDir() {
        fs::path base = std::getenv("K4_TEST_TMP") ? fs::path(std::getenv("K4_TEST_TMP")) : fs::temp_directory_path();
        fs::create_directories(base);
        std::string tmpl = (fs::canonical(base) / "k4-agent-XXXXXX").string();
        path_ = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

inline void put_file(const fs::path& p, std::string_view bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Returns once the file system's clock has moved past the change time of `file`: a start that
// follows a real one comes at least a tick later, and only then does it trust identities the
// earlier one recorded. Watches the clock itself through a probe file, never a sleep.
inline void after_file_clock_passes(const fs::path& file) {
    struct stat was{};
    ASSERT_EQ(::stat(file.c_str(), &was), 0) << file;
    const fs::path probe = file.parent_path() / ".clock-probe";
    for (;;) {
        { std::ofstream(probe, std::ios::trunc) << 'x'; }
        struct stat now{};
        ASSERT_EQ(::stat(probe.c_str(), &now), 0);
        if (now.st_ctim.tv_sec > was.st_ctim.tv_sec ||
            (now.st_ctim.tv_sec == was.st_ctim.tv_sec && now.st_ctim.tv_nsec > was.st_ctim.tv_nsec))
            break;
    }
    fs::remove(probe);
}

inline std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Official files of a fake build: workspace path → content.
inline std::vector<OfficialFile> build_of(const std::map<std::string, std::string>& files) {
    std::vector<OfficialFile> out;
    for (const auto& [path, content] : files) out.push_back({path, content});
    return out;
}

// Every file below `dir` whose name begins "tmp-" (what a failed atomic write would leave).
inline std::vector<std::string> leftover_temps(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); ++it)
        if (it->path().filename().string().starts_with("tmp-")) out.push_back(it->path().string());
    return out;
}

inline FsError fs_error(int err) {
    return FsError{platform::classify_errno(err), err, platform::errno_text(err)};
}

}  // namespace k4::test
