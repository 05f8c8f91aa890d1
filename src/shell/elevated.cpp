/*
 * Carries out one installer request with raised rights. run_elevated_installer takes the request
 * path from args[2] and the result path from args[3]; perform reads the request, checks the state
 * folder and the package, and calls the matching operation. A failure in perform becomes a JSON
 * reply with "error" and "ok": false, so the caller learns the reason from the result file.
 */
#include "shell/elevated.h"

#include <fstream>
#include <sstream>

#include "core/atomic_file.h"
#include "core/text.h"
#include "platform/os.h"
#include "platform/photoshop_host.h"

namespace k4 {

namespace {
std::string text_field(const Json& req, const char* key) {
    if (!req.is_object()) return {};
    auto it = req.find(key);
    return it != req.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The identifier without its generation label, the dot kept: "com.lumivander.qinglan.".
std::string identifier_stem(const std::string& identifier) {
    // Cuts just after the third dot: "a.b.c.d" gives "a.b.c.", while "a.b.c" has only two dots and
    // comes back whole.
    std::size_t dots = 0;
    for (std::size_t i = 0; i < identifier.size(); ++i)
        if (identifier[i] == '.' && ++dots == 3) return identifier.substr(0, i + 1);
    return identifier;
}

// We run as root here and write install records below the folder we are handed, so it must
// be the invoking user's own folder, reached without links: otherwise a user could point us
// at a folder of someone else's, or swap a part of the way for a link.
bool state_folder_safe(const std::filesystem::path& state) {
    platform::FileStat st;
    if (platform::stat_path(state, false, st) || st.type != platform::FileType::Directory) return false;
    // Walks from the folder up to the root: for /a/b/c it tests /a/b/c, /a/b and /a. The path must
    // be absolute, which perform checks before calling.
    for (auto p = state; p.has_relative_path(); p = p.parent_path())
        if (platform::is_symlink_nofollow(p)) return false;
    auto owner = platform::owner_of(state);
    return owner && *owner == platform::invoking_user();
}

Result<Json> perform(const std::vector<std::string>& args, const std::string& identifier,
                     const std::filesystem::path& executable, const ElevatedOps& ops) {
    std::string text;
    if (platform::read_file_nofollow(args[2], text)) return fail("UXP_ELEVATION_FAILED: request");
    Json req = parse_json(text);
    if (req.is_discarded()) return fail("UXP_ELEVATION_FAILED: request");

    std::string photoshop = text_field(req, "photoshop");
    // Despite its name, this returns the Photoshop path to use on success, and that value replaces
    // the one from the request.
    if (ops.photoshop_error) {
        auto ps = ops.photoshop_error(photoshop);
        if (!ps) return fail(ps.error());
        photoshop = *ps;
    }

    std::filesystem::path state(text_field(req, "state"));
    std::string last = state.has_filename() ? state.filename().string() : std::string();
    if (last.empty() || !is_valid_utf8(last) || !last.starts_with(identifier_stem(identifier)) ||
        !state.is_absolute() || !state_folder_safe(state))
        return fail("UXP_PATH_UNSAFE");

    if (executable.empty() || !executable.has_parent_path()) return fail("UXP_PACKAGE_INVALID");
    // The package is found beside the running executable, not taken from the request, so a request
    // cannot name other files to install.
    auto package = executable.parent_path() / "uxp-bridge";
    std::error_code ec;
    // symlink_status does not follow links, so a manifest.json that is itself a link is refused,
    // as is a missing one.
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(package / "manifest.json", ec)))
        return fail("UXP_PACKAGE_INVALID");

    std::string op = text_field(req, "op");
    if (op == "install" && ops.install) return ops.install(package, photoshop, state);
    if (op == "rollback" && ops.restore) return ops.restore(package, photoshop, state, text_field(req, "backupId"));
    return fail("UXP_ELEVATION_FAILED: op");
}
}  // namespace

int run_elevated_installer(const std::vector<std::string>& args, const std::string& identifier,
                           const std::filesystem::path& executable, const ElevatedOps& ops) {
    if (args.size() < 4) return 2;
    auto result = perform(args, identifier, executable, ops);
    std::string out;
    if (result) {
        out = dump_json(*result);
    } else {
        OrderedJson failure;
        failure["error"] = result.error();
        failure["ok"] = false;
        out = dump_json(failure);
    }
    // Status 0 says only that the result file was written. A refused or failed operation ends with
    // 0 too, so the caller must read "ok".
    return write_file_atomic(args[3], out) ? 0 : 3;
}

}  // namespace k4
