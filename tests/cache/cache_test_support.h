#pragma once
// Shared by the cache suites: a private HOME whose default cache root is under it, and small
// file helpers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <unistd.h>
#include <fstream>
#include <iterator>
#include <string>

#include "cache/cache_root.h"
#include "cache/fault_fs.h"
#include "k4_test_support.h"

namespace k4::test {

namespace fs = std::filesystem;

inline void put_file(const fs::path& p, std::string_view bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Names in `dir` that begin with the transient prefix of the atomic write.
inline std::vector<std::string> transient_files(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(dir, ec)) {
        auto n = e.path().filename().string();
        if (n.rfind(".lumivander-", 0) == 0 && n != ".lumivander-tombstones.json" &&
            n != ".lumivander-tombstones.journal" && n != ".lumivander-cache.json")
            out.push_back(n);
    }
    return out;
}

class CacheFixture : public ::testing::Test {
protected:
    void SetUp() override {
        cache::forget_cache_root_memo();
        root = home.data_dir() / "cache";
    }
    void TearDown() override {
        cache::end_cache_migration();
        cache::forget_cache_root_memo();
    }

    TempHome home;
    fs::path root;
};

// The operations of the seam that change what is on disk. A kill between two of them leaves
// the same disk whatever read came in between, so the kill tests stop only around these.
inline bool changes_disk(FsOp op) {
    switch (op) {
        case FsOp::CreateDirs: case FsOp::WriteNew: case FsOp::Rename: case FsOp::Remove:
        case FsOp::RenameNoReplace: case FsOp::RemoveTree: case FsOp::CopyNew: case FsOp::Append: return true;
        default: return false;
    }
}

// Points TMPDIR (where every TempHome is made) at /dev/shm when it is writable and TMPDIR
// is not chosen already.
class MemoryTmpEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        if (std::getenv("TMPDIR")) return;
        if (::access("/dev/shm", W_OK) == 0) ::setenv("TMPDIR", "/dev/shm", 1);
    }
};

// Raises the migration flag for one scope.
struct Migrating {
    Migrating() { cache::begin_cache_migration(); }
    ~Migrating() { cache::end_cache_migration(); }
};

}  // namespace k4::test
