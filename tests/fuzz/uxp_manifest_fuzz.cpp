// The plug-in package's manifest as the installer reads it, from the package the program
// carries, and the manifests of the copies already installed in Photoshop's plug-in folder and
// in the shared external folder (which anyone may have edited). The package's is refused with
// the installer's code or taken, and a taken one names its entry file as a plain file name
// inside the package, with a text id and version; the package digest then answers. The
// listing of installed copies answers whatever their manifests hold, with a reply the page
// can read that lists only copies in the folders it scanned.
//
// Input: manifest.json; after "\n--\n" the name of a file written beside it; then the
// manifest of the installed copies (one in each folder).
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/json.h"
#include "fuzz_check.h"
#include "link/photoshop.h"
#include "link/uxp_installer.h"

namespace fs = std::filesystem;

namespace {
fs::path g_root;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_root = k4::fuzz::make_temp_dir();
    // The package sits where the program carries it, one Photoshop is "running" with a plug-in
    // folder of its own, and the shared external folder is under this configuration folder.
    k4::UxpInstallerEnv env;
    env.resource_dir = g_root;
    k4::set_uxp_installer_env(env);
    ::setenv("XDG_CONFIG_HOME", (g_root / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (g_root / "data").c_str(), 1);
    ::unsetenv("ProgramFiles");
    ::unsetenv("ProgramFiles(x86)");
    ::unsetenv("CommonProgramFiles");
    fs::create_directories(g_root / "ps");
    std::ofstream(g_root / "ps" / "Photoshop.exe") << "";
    k4::set_process_lister([] {
        return std::vector<k4::RunningProcess>{{1, "Photoshop.exe", (g_root / "ps" / "Photoshop.exe").string()}};
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace k4;
    auto parts = fuzz::split_parts(fuzz::as_text(data, size), 3);
    parts.resize(3);
    const fs::path package = g_root / "uxp-bridge";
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

    const std::vector<fs::path> copies = {g_root / "ps" / "Plug-ins" / "k4", g_root / "ps" / "Plug-ins" / "Adobe" / "k4",
                                          g_root / "config" / "Adobe" / "UXP" / "Plugins" / "External" / "k4"};
    for (const auto& copy : copies) {
        fs::remove_all(copy.parent_path(), ec);
        fs::create_directories(copy);
        std::ofstream out(copy / "manifest.json", std::ios::binary);
        out.write(parts[2].data(), static_cast<std::streamsize>(parts[2].size()));
    }
    auto listed = list_plugin_copies();
    K4_FUZZ_CHECK(listed.has_value() == m.has_value());
    if (listed) {
        (void)dump_json(*listed);
        for (const auto& c : (*listed)["copies"]) {
            const std::string path = c.value("path", "");
            K4_FUZZ_CHECK(std::any_of(copies.begin(), copies.end(), [&](const fs::path& p) { return p.string() == path; }));
            K4_FUZZ_CHECK(c["version"].is_string() && c["legacy"].is_boolean());
        }
    }
    return 0;
}
