#include "link/photoshop.h"

#include <algorithm>
#include <mutex>

#include "core/app.h"
#include "core/caller_rules.h"
#include "core/command.h"
#include "core/text.h"
#include "platform/dialogs.h"
#include "platform/os.h"
#include "platform/photoshop_host.h"
#include "platform/system_facts.h"
#include "setup/setup_window.h"

namespace k4 {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kExecutable = "Photoshop.exe";
constexpr std::string_view kRegistryKey = "SOFTWARE\\Adobe\\Photoshop";
constexpr std::size_t kRegistrySubkeys = 64;
constexpr std::size_t kRegistryNameUnits = 256;
constexpr std::size_t kRegistryValueUnits = 2048;

// The executables of the latest discovery. Linux file names are case-sensitive, so the paths
// are kept and compared exactly: a second file whose name differs only in case is another
// file and must not pass as the discovered one.
std::mutex g_discovered_mutex;
std::set<std::string> g_discovered;

std::mutex g_lister_mutex;
ProcessLister g_lister;

bool ascii_iequals(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return c >= '0' && c <= '9'; });
}

struct CandidateList {
    std::vector<PhotoshopCandidate> list;
    std::set<std::string> seen;

    void push(const fs::path& path, const char* source) {
        auto canonical = validate_photoshop_path(path);
        if (!canonical) return;
        PhotoshopCandidate c{simplify_path(*canonical), photoshop_version_of(*canonical), source};
        if (!seen.insert(c.path).second) return;
        list.push_back(std::move(c));
    }
};

void sort_candidates(std::vector<PhotoshopCandidate>& list) {
    std::sort(list.begin(), list.end(), [](const PhotoshopCandidate& a, const PhotoshopCandidate& b) {
        auto ka = photoshop_version_key(a.version), kb = photoshop_version_key(b.version);
        if (ka != kb) return ka > kb;
        return a.path < b.path;
    });
}

Json error_reply(const char* code) { return Json{{"ok", false}, {"error", code}, {"candidates", Json::array()}}; }

}  // namespace

Json to_json(const PhotoshopCandidate& c) { return Json{{"path", c.path}, {"version", c.version}, {"source", c.source}}; }

bool is_photoshop_name(std::string_view name) {
    if (!is_valid_utf8(name)) return false;
    if (ascii_iequals(name, "Photoshop.exe") || ascii_iequals(name, "Photoshop")) return true;
    if (name == "Adobe Photoshop" || name == "Adobe Photoshop (Beta)") return true;
    constexpr std::string_view prefix = "Adobe Photoshop ";
    return name.size() == prefix.size() + 4 && name.starts_with(prefix) && all_digits(name.substr(prefix.size()));
}

Result<fs::path> validate_photoshop_path(const fs::path& path) {
    if (!path.is_absolute()) return fail("PHOTOSHOP_PATH_INVALID");
    if (!is_photoshop_name(path.filename().string())) return fail("PHOTOSHOP_PATH_INVALID");
    platform::FileStat st;
    if (platform::stat_path(path, true, st) || st.type == platform::FileType::Missing) return fail("PHOTOSHOP_NOT_FOUND");
    if (st.type != platform::FileType::Regular) return fail("PHOTOSHOP_PATH_INVALID");
    std::error_code ec;
    fs::path canonical = fs::canonical(path, ec);
    if (ec) return fail("PHOTOSHOP_PATH_INVALID");
    if (!is_photoshop_name(canonical.filename().string())) return fail("PHOTOSHOP_PATH_INVALID");
    return canonical;
}

std::string simplify_path(const fs::path& path) { return utf8_lossy(path.string()); }

std::string photoshop_version_of(const fs::path& canonical_exe) {
    if (!canonical_exe.has_parent_path()) return {};
    std::string folder = canonical_exe.parent_path().filename().string();
    if (folder.empty() || !is_valid_utf8(folder)) return {};
    auto digit = std::find_if(folder.begin(), folder.end(), [](unsigned char c) { return c >= '0' && c <= '9'; });
    if (digit == folder.end()) return folder;
    auto end = std::find_if(digit, folder.end(), [](unsigned char c) { return !(c >= '0' && c <= '9') && c != '.'; });
    std::string run(digit, end);
    while (!run.empty() && run.back() == '.') run.pop_back();
    return run;
}

std::pair<std::uint64_t, std::uint64_t> photoshop_version_key(std::string_view version) {
    auto piece = [](std::string_view p) -> std::uint64_t {
        if (!p.empty() && p.front() == '+') p.remove_prefix(1);
        if (!all_digits(p)) return 0;
        return parse_decimal_u64(p).value_or(0);
    };
    auto dot = version.find('.');
    std::string_view first = version.substr(0, dot);
    std::string_view second;
    if (dot != std::string_view::npos) {
        second = version.substr(dot + 1);
        second = second.substr(0, second.find('.'));
    }
    return {piece(first), piece(second)};
}

std::vector<fs::path> known_photoshop_roots() {
    std::vector<fs::path> roots;
    for (const char* var : {"ProgramFiles", "ProgramFiles(x86)"})
        if (auto v = platform::env(var)) roots.push_back(fs::path(*v) / "Adobe");
    // LOCALAPPDATA's place on Linux.
    if (auto data = platform::xdg_data_home()) roots.push_back(*data / "Programs" / "Adobe");
    return roots;
}

std::vector<PhotoshopCandidate> collect_photoshop_candidates(const std::vector<fs::path>& roots,
                                                             const std::string& explicit_path) {
    CandidateList c;
    for (auto& root : roots) {
        std::error_code ec;
        for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
            std::string name = ascii_lower(utf8_lossy(it->path().filename().string()));
            if (!name.starts_with("adobe photoshop")) continue;
            std::error_code dec;
            if (!fs::is_directory(it->path(), dec)) continue;
            c.push(it->path() / std::string(kExecutable), "known-root");
        }
    }
    if (!explicit_path.empty()) c.push(fs::path(explicit_path), "user-selected");
    sort_candidates(c.list);
    return c.list;
}

std::vector<fs::path> scan_photoshop_registry() {
    std::vector<fs::path> out;
    for (auto view : {platform::RegistryView::Bits64, platform::RegistryView::Bits32}) {
        auto subkeys = platform::registry_subkeys(view, kRegistryKey, kRegistrySubkeys, kRegistryNameUnits);
        if (!subkeys) continue;
        for (auto& sub : *subkeys) {
            auto value = platform::registry_text(view, kRegistryKey, sub, "ApplicationPath", kRegistryValueUnits);
            if (!value) continue;
            std::string text = utf8_lossy(*value);
            while (!text.empty() && text.back() == '\0') text.pop_back();
            text = trim_unicode(text);
            if (!text.empty()) out.emplace_back(text);
        }
    }
    return out;
}

std::vector<RunningProcess> list_processes() {
    ProcessLister lister;
    {
        std::lock_guard l(g_lister_mutex);
        lister = g_lister;
    }
    return lister ? lister() : list_machine_processes();
}

std::vector<RunningProcess> list_machine_processes() {
    std::vector<RunningProcess> out;
    for (auto& p : platform::SystemFacts().processes()) {
        RunningProcess r{p.pid, p.name, p.exe};
        if (!p.exe.empty()) r.name = fs::path(p.exe).filename().string();
        out.push_back(std::move(r));
    }
    return out;
}

void set_process_lister(ProcessLister lister) {
    std::lock_guard l(g_lister_mutex);
    g_lister = std::move(lister);
}

std::vector<fs::path> running_photoshop_paths() {
    std::vector<fs::path> out;
    for (auto& p : list_processes())
        if (!p.exe.empty() && ascii_iequals(fs::path(p.name).filename().string(), kExecutable)) out.emplace_back(p.exe);
    return out;
}

Json discover_photoshop(const std::string& explicit_path) {
    auto list = collect_photoshop_candidates(known_photoshop_roots(), explicit_path);
    std::vector<std::pair<fs::path, const char*>> more;
    for (auto& folder : scan_photoshop_registry()) more.emplace_back(folder / std::string(kExecutable), "registry");
    for (auto& exe : running_photoshop_paths()) more.emplace_back(exe, "running");
    for (auto& [path, source] : more) {
        auto one = collect_photoshop_candidates({}, path.string());
        if (one.empty()) continue;
        one[0].source = source;
        bool dup = std::any_of(list.begin(), list.end(), [&](const PhotoshopCandidate& c) { return c.path == one[0].path; });
        if (!dup) list.push_back(std::move(one[0]));
    }
    sort_candidates(list);

    std::lock_guard l(g_discovered_mutex);
    g_discovered.clear();
    for (auto& c : list) g_discovered.insert(c.path);
    Json selected = nullptr;
    if (!explicit_path.empty()) {
        auto mine = collect_photoshop_candidates({}, explicit_path);
        if (!mine.empty()) selected = mine[0].path;
    }
    Json candidates = Json::array();
    for (auto& c : list) candidates.push_back(to_json(c));
    return Json{{"ok", true}, {"candidates", std::move(candidates)}, {"selectedPath", std::move(selected)}};
}

bool photoshop_was_discovered(const fs::path& canonical) {
    std::string key = simplify_path(canonical);
    std::lock_guard l(g_discovered_mutex);
    return g_discovered.count(key) > 0;
}

namespace {

std::string candidate_path(const Json& candidate) {
    if (!candidate.is_object()) return {};
    auto it = candidate.find("path");
    return it != candidate.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Json launch_photoshop(const Json& candidate) {
    auto fail_reply = [](const std::string& code, const std::string& detail = {}) {
        return Json{{"ok", false}, {"error", code}, {"detail", detail}};
    };
    auto exe = validate_photoshop_path(fs::path(candidate_path(candidate)));
    if (!exe) return fail_reply(exe.error());
    if (!photoshop_was_discovered(*exe)) return fail_reply("PHOTOSHOP_SELECTION_REQUIRED");
    auto pid = platform::start_detached(*exe);
    if (!pid) return fail_reply("PHOTOSHOP_LAUNCH_FAILED", pid.error());
    return Json{{"ok", true}, {"path", simplify_path(*exe)}, {"pid", *pid}};
}

}  // namespace

void register_photoshop_commands(CommandTable& table) {
    table.add("photoshop_discover", Runs::Main, [](App&, Request& r) {
        Args a(r);
        std::string explicit_path = a.text("explicitPath");
        if (a.rejected(r)) return;
        if (r.caller.label != "main") return r.reply.resolve(error_reply("PHOTOSHOP_CALLER_DENIED"));
        r.reply.resolve(discover_photoshop(explicit_path));
    });

    table.add("photoshop_choose", Runs::Task, [](App& app, Request& r) {
        if (!is_app_origin_caller(r.caller)) return r.reply.resolve(error_reply("PHOTOSHOP_CALLER_DENIED"));
        auto dialogs = app.service<platform::Dialogs>();
        // Over the setup window when it stands, so the picker is not hidden behind it.
        std::string owner = find_setup_window(app).value_or(r.caller.label);
        Json reply;
        try {
            reply = run_blocking(app.exec(), [&]() -> Json {
                if (!dialogs) return Json{{"ok", false}, {"cancelled", true}, {"candidates", Json::array()}};
                platform::PickRequest pick{owner, "选择 Photoshop", platform::PickKind::File, "Photoshop", "exe"};
                auto chosen = dialogs->pick(pick);
                if (!chosen || chosen->empty())
                    return Json{{"ok", false}, {"cancelled", true}, {"candidates", Json::array()}};
                return discover_photoshop(chosen->string());
            });
        } catch (const std::exception&) {
            reply = error_reply("PHOTOSHOP_PATH_INVALID");
        }
        r.reply.resolve(reply);
    });

    table.add("photoshop_launch", Runs::Main, [](App&, Request& r) {
        Args a(r);
        Json candidate = a.value("candidate");
        if (a.rejected(r)) return;
        if (r.caller.label != "main") return r.reply.resolve(Json{{"ok", false}, {"error", "PHOTOSHOP_CALLER_DENIED"}});
        r.reply.resolve(launch_photoshop(candidate));
    });
}

}  // namespace k4
