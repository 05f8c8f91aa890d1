#pragma once
// What every fuzz target shares: a check that stops the run loudly (libFuzzer and the
// corpus replay both count an abort as a crash, with the input kept), a folder of its own to
// write in, and a way to cut one input into the pieces a target needs.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#define K4_FUZZ_CHECK(cond)                                                                 \
    do {                                                                                    \
        if (!(cond)) {                                                                      \
            std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
            std::abort();                                                                   \
        }                                                                                   \
    } while (0)

namespace k4::fuzz {

// A fresh folder under the temporary directory (TMPDIR), removed when the process ends
// normally, so that runs of many targets, and several workers of one, leave nothing behind
// and never share files. After a crash the folder stays, with the files the input made.
inline std::filesystem::path make_temp_dir() {
    namespace fs = std::filesystem;
    struct Made {
        std::vector<fs::path> folders;
        ~Made() {
            for (const auto& f : folders) {
                std::error_code ec;
                fs::remove_all(f, ec);
            }
        }
    };
    static Made made;
    std::string tmpl = (fs::temp_directory_path() / "k4-fuzz-XXXXXX").string();
    K4_FUZZ_CHECK(::mkdtemp(tmpl.data()) != nullptr);
    // Canonical, so that paths the code under test resolves compare equal to the ones given.
    made.folders.push_back(fs::canonical(tmpl));
    return made.folders.back();
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// The input cut at each "\n--\n" into at most `max_parts` pieces (the last one takes the rest).
// Seeds stay readable text files: a hand-written meta.json above, a manifest below.
inline std::vector<std::string_view> split_parts(std::string_view in, std::size_t max_parts) {
    constexpr std::string_view kSep = "\n--\n";
    std::vector<std::string_view> parts;
    while (parts.size() + 1 < max_parts) {
        auto at = in.find(kSep);
        if (at == std::string_view::npos) break;
        parts.push_back(in.substr(0, at));
        in.remove_prefix(at + kSep.size());
    }
    parts.push_back(in);
    return parts;
}

}  // namespace k4::fuzz
