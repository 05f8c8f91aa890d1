// The plug-in package's manifest as the installer reads it, from the package the program
// carries or from a copy already in Photoshop's plug-in folder (which anyone may have edited):
// refused with the installer's code or taken, and a taken one names its entry file as a plain
// file name inside the package, with a text id and version. The package digest then answers.
//
// Input: manifest.json; after "\n--\n" the name of a file written beside it.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/json.h"
#include "fuzz_check.h"
#include "link/uxp_installer.h"

namespace fs = std::filesystem;

namespace {
fs::path g_root;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::string tmpl = (fs::temp_directory_path() / "k4-fuzz-XXXXXX").string();
    K4_FUZZ_CHECK(::mkdtemp(tmpl.data()) != nullptr);
    g_root = tmpl;
    std::atexit([] {
        std::error_code ec;
        fs::remove_all(g_root, ec);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace k4;
    auto parts = fuzz::split_parts(fuzz::as_text(data, size), 2);
    parts.resize(2);
    const fs::path package = g_root / "package";
    std::error_code ec;
    fs::remove_all(package, ec);
    fs::create_directories(package);
    {
        std::ofstream out(package / "manifest.json", std::ios::binary);
        out.write(parts[0].data(), static_cast<std::streamsize>(parts[0].size()));
    }
    std::string beside(parts[1]);
    // Only names that stay in the package folder: the input must not write elsewhere.
    if (!beside.empty() && beside.find('/') == std::string::npos && beside.find('\0') == std::string::npos &&
        beside != "." && beside != ".." && beside != "manifest.json" && beside.size() < 200)
        std::ofstream(package / beside) << "console.log(1)";
    auto m = validate_uxp_manifest(package);
    if (!m) {
        K4_FUZZ_CHECK(m.error() == "UXP_PACKAGE_INVALID" || !m.error().empty());
    } else {
        K4_FUZZ_CHECK(m->is_object() && (*m)["id"].is_string() && (*m)["version"].is_string());
        const std::string main = (*m)["main"].get<std::string>();
        K4_FUZZ_CHECK(!main.empty() && main.find('/') == std::string::npos && main != "." && main != "..");
        K4_FUZZ_CHECK(fs::is_regular_file(package / main));
        (void)dump_json(*m);
    }
    (void)uxp_package_digest(package);
    return 0;
}
