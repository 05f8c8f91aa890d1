#include "platform/child_process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <thread>

#include "platform/os.h"

extern char** environ;

namespace k4::platform {

namespace {

struct FileActions {
    posix_spawn_file_actions_t fa;
    FileActions() { ::posix_spawn_file_actions_init(&fa); }
    ~FileActions() { ::posix_spawn_file_actions_destroy(&fa); }
};
struct SpawnAttr {
    posix_spawnattr_t attr;
    SpawnAttr() { ::posix_spawnattr_init(&attr); }
    ~SpawnAttr() { ::posix_spawnattr_destroy(&attr); }
};

std::vector<std::string> merged_environment(const std::vector<std::pair<std::string, std::string>>& added) {
    std::map<std::string, std::string> set;
    for (auto& [k, v] : added) set[k] = v;
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        if (eq != std::string::npos && set.contains(entry.substr(0, eq))) continue;
        out.push_back(std::move(entry));
    }
    for (auto& [k, v] : set) out.push_back(k + "=" + v);
    return out;
}

ChildExit exit_of(int status) {
    if (WIFSIGNALED(status)) return ChildExit{128 + WTERMSIG(status), WTERMSIG(status)};
    return ChildExit{WEXITSTATUS(status), 0};
}

}  // namespace

std::expected<std::unique_ptr<ChildProcess>, std::string> ChildProcess::spawn(const ChildSpec& spec) {
    if (spec.argv.empty()) return std::unexpected(std::string("没有要运行的程序"));
    FileActions fa;
    ::posix_spawn_file_actions_addopen(&fa.fa, 0, "/dev/null", O_RDONLY, 0);
    int pipe_fds[2] = {-1, -1};
    int out_fd = -1;
    switch (spec.output) {
        case ChildOutput::Null:
            ::posix_spawn_file_actions_addopen(&fa.fa, 1, "/dev/null", O_WRONLY, 0);
            ::posix_spawn_file_actions_addopen(&fa.fa, 2, "/dev/null", O_WRONLY, 0);
            break;
        case ChildOutput::File:
            out_fd = ::open(spec.output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (out_fd < 0) return std::unexpected(errno_text(errno));
            ::posix_spawn_file_actions_adddup2(&fa.fa, out_fd, 1);
            ::posix_spawn_file_actions_adddup2(&fa.fa, out_fd, 2);
            break;
        case ChildOutput::Pipe:
            if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(errno_text(errno));
            ::posix_spawn_file_actions_adddup2(&fa.fa, pipe_fds[1], 1);
            ::posix_spawn_file_actions_addopen(&fa.fa, 2, "/dev/null", O_WRONLY, 0);
            break;
    }
    // Descriptors without close-on-exec (a library's socket, the bridge's listener) must not
    // leak into a child that may outlive a request and hold a port.
    ::posix_spawn_file_actions_addclosefrom_np(&fa.fa, 3);
    if (!spec.cwd.empty()) ::posix_spawn_file_actions_addchdir_np(&fa.fa, spec.cwd.c_str());

    SpawnAttr attr;
    // Its own process group, so terminating it also ends what it started (pip, a worker). A
    // new session makes it the leader of a group as well; asking for both would fail the spawn.
    short group_flag = spec.own_session ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP;
    if (!spec.own_session) ::posix_spawnattr_setpgroup(&attr.attr, 0);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    ::posix_spawnattr_setsigmask(&attr.attr, &none);
    ::posix_spawnattr_setsigdefault(&attr.attr, &all);
    ::posix_spawnattr_setflags(&attr.attr, group_flag | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> args;
    for (auto& a : spec.argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    auto env_strings = merged_environment(spec.env);
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, args[0], &fa.fa, &attr.attr, args.data(), envp.data());
    if (out_fd >= 0) ::close(out_fd);
    if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
    if (rc != 0) {
        if (pipe_fds[0] >= 0) ::close(pipe_fds[0]);
        return std::unexpected(errno_text(rc));
    }
    return std::unique_ptr<ChildProcess>(new ChildProcess(pid, pipe_fds[0]));
}

ChildProcess::~ChildProcess() {
    if (!exit_ && !released_) {
        (void)terminate();
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (pipe_fd_ >= 0) ::close(pipe_fd_);
}

std::expected<std::optional<ChildExit>, std::string> ChildProcess::try_wait() {
    if (exit_) return exit_;
    for (;;) {
        int status = 0;
        pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            exit_ = exit_of(status);
            return exit_;
        }
        if (done == 0) return std::optional<ChildExit>{};
        if (errno == EINTR) continue;
        return std::unexpected(errno_text(errno));
    }
}

std::expected<void, std::string> ChildProcess::terminate() {
    if (exit_) return {};
    // The group first (the child leads it); the child itself too, in case it left the group.
    ::kill(-pid_, SIGKILL);
    if (::kill(pid_, SIGKILL) != 0 && errno != ESRCH) return std::unexpected(errno_text(errno));
    return {};
}

std::expected<ReadResult, std::string> ChildProcess::read_output(char* buf, std::size_t cap,
                                                                 std::chrono::milliseconds limit) {
    if (pipe_fd_ < 0) return ReadResult{ReadStatus::End, 0};
    pollfd p{pipe_fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(limit.count()));
    if (ready < 0) {
        if (errno == EINTR) return ReadResult{ReadStatus::Idle, 0};
        return std::unexpected(errno_text(errno));
    }
    if (ready == 0) return ReadResult{ReadStatus::Idle, 0};
    for (;;) {
        ssize_t n = ::read(pipe_fd_, buf, cap);
        if (n > 0) return ReadResult{ReadStatus::Data, static_cast<std::size_t>(n)};
        if (n == 0) return ReadResult{ReadStatus::End, 0};
        if (errno == EINTR) continue;
        return std::unexpected(errno_text(errno));
    }
}

void ChildProcess::release() {
    if (exit_ || released_) return;
    released_ = true;
    // A waiter of its own, so the child does not linger as a zombie once it exits.
    pid_t pid = pid_;
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

bool process_exists(std::uint32_t pid) {
    if (pid == 0) return false;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace k4::platform
