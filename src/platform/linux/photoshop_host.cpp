#include "platform/photoshop_host.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/os.h"

extern char** environ;

namespace k4::platform {

namespace fs = std::filesystem;

namespace {

fs::path registry_key_dir(RegistryView view, std::string_view key) {
    auto root = env("K4_MACHINE_REGISTRY");
    fs::path dir = root && !root->empty() ? fs::path(*root) : fs::path("/etc/lumivander-k4/registry");
    dir /= view == RegistryView::Bits64 ? "64" : "32";
    std::size_t start = 0;
    while (start <= key.size()) {
        auto end = key.find('\\', start);
        if (end == std::string_view::npos) end = key.size();
        if (end > start) dir /= std::string(key.substr(start, end - start));
        start = end + 1;
    }
    return dir;
}

std::size_t utf16_units(std::string_view utf8) {
    // Counted on the bytes: a lead byte is one unit, a four-byte sequence two (a surrogate
    // pair); an invalid byte stands for one replacement character.
    std::size_t n = 0;
    for (unsigned char c : utf8) {
        if ((c & 0xC0) == 0x80) continue;
        n += c >= 0xF0 ? 2 : 1;
    }
    return n;
}

// Reaps a child we do not wait for ourselves, so it never stays a zombie.
void reap_later(pid_t pid) {
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

struct SpawnResult {
    pid_t pid = -1;
    int error = 0;
};

SpawnResult spawn_quiet(const std::vector<std::string>& argv, bool own_session) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // Nothing of ours (the bridge socket, open files) may live on in the child.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (own_session) flags |= POSIX_SPAWN_SETSID;
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, flags);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    SpawnResult r;
    r.error = ::posix_spawn(&r.pid, argv[0].c_str(), &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (r.error) r.pid = -1;
    return r;
}

class LauncherElevator final : public Elevator {
public:
    explicit LauncherElevator(std::vector<std::string> launcher) : launcher_(std::move(launcher)) {}

    ElevationOutcome run(const fs::path& program, const std::vector<std::string>& args,
                         std::chrono::milliseconds limit) override {
        std::vector<std::string> argv = launcher_;
        argv.push_back(program.string());
        argv.insert(argv.end(), args.begin(), args.end());
        auto spawned = spawn_quiet(argv, false);
        ElevationOutcome out;
        if (spawned.pid < 0) {
            out.detail = fs::path(argv[0]).filename().string() + ": " + errno_text(spawned.error);
            return out;
        }
        auto deadline = std::chrono::steady_clock::now() + limit;
        int status = 0;
        for (;;) {
            pid_t got = ::waitpid(spawned.pid, &status, WNOHANG);
            if (got == spawned.pid) break;
            if (got < 0 && errno != EINTR) {
                out.detail = errno_text(errno);
                return out;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                reap_later(spawned.pid);
                out.kind = ElevationOutcome::Kind::TimedOut;
                return out;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (code == 126) {
            out.kind = ElevationOutcome::Kind::Cancelled;
        } else if (code == 127) {
            out.detail = fs::path(argv[0]).filename().string() + ": not authorised or failed (127)";
        } else {
            out.kind = ElevationOutcome::Kind::Exited;
            out.exit_code = code;
        }
        return out;
    }

private:
    std::vector<std::string> launcher_;
};

}  // namespace

std::optional<std::vector<std::string>> registry_subkeys(RegistryView view, std::string_view key, std::size_t max_keys,
                                                         std::size_t max_name_units) {
    fs::path dir = registry_key_dir(view, key);
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return std::nullopt;
    std::vector<std::string> names;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code tec;
        if (it->is_directory(tec)) names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    std::vector<std::string> out;
    for (auto& n : names) {
        if (out.size() >= max_keys || utf16_units(n) >= max_name_units) break;
        out.push_back(n);
    }
    return out;
}

std::optional<std::string> registry_text(RegistryView view, std::string_view key, std::string_view subkey,
                                         std::string_view value, std::size_t max_units) {
    fs::path file = registry_key_dir(view, key) / std::string(subkey) / std::string(value);
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    bool terminated = !text.empty() && text.back() == '\0';
    if (utf16_units(text) + (terminated ? 0 : 1) > max_units) return std::nullopt;
    return text;
}

std::expected<std::uint32_t, std::string> start_detached(const fs::path& program) {
    auto spawned = spawn_quiet({program.string()}, true);
    if (spawned.pid < 0) return std::unexpected(errno_text(spawned.error));
    reap_later(spawned.pid);
    return static_cast<std::uint32_t>(spawned.pid);
}

std::uint32_t invoking_user() {
    if (auto v = env("PKEXEC_UID"); v && !v->empty()) {
        char* end = nullptr;
        unsigned long n = std::strtoul(v->c_str(), &end, 10);
        if (end && *end == '\0' && n <= 0xFFFFFFFFul) return static_cast<std::uint32_t>(n);
    }
    return static_cast<std::uint32_t>(::getuid());
}

std::optional<std::uint32_t> owner_of(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint32_t>(st.st_uid);
}

void give_to_user(const fs::path& path, std::uint32_t uid) {
    if (uid == static_cast<std::uint32_t>(::geteuid())) return;
    (void)::lchown(path.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(-1));
}

std::optional<std::string> create_private_dir(const fs::path& path) {
    if (::mkdir(path.c_str(), 0700) != 0) return errno_text(errno);
    return std::nullopt;
}

std::shared_ptr<Elevator> make_launcher_elevator(std::vector<std::string> launcher) {
    return std::make_shared<LauncherElevator>(std::move(launcher));
}

}  // namespace k4::platform
