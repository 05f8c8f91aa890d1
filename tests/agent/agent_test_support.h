#pragma once
// Shared by the agent suites: a private folder for a workspace root, fake builds of page files,
// and small file helpers.
#include <gtest/gtest.h>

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
