#pragma once
// Starts tests/doubles/http_peer.py as a real child process and reads its port. Closing its
// standard input ends it, so it never outlives the test.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace k4::test {

class HttpPeer {
public:
    explicit HttpPeer(std::optional<std::string> tls_dir = std::nullopt) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, in[1]);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        std::vector<std::string> args = {python(), K4_SOURCE_DIR "/tests/doubles/http_peer.py"};
        if (tls_dir) {
            args.push_back("--tls-dir");
            args.push_back(*tls_dir);
        }
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, args[0].c_str(), &fa, nullptr, argv.data(), environ) != 0)
            throw std::runtime_error("python3 did not start");
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        close(out[1]);
        stdin_ = in[1];
        FILE* f = fdopen(out[0], "r");
        char line[128] = {};
        if (!f || !fgets(line, sizeof line, f)) throw std::runtime_error("http_peer.py printed nothing");
        out_ = f;
        if (std::sscanf(line, "HTTP_PEER %d", &port_) != 1) throw std::runtime_error(std::string("http_peer.py: ") + line);
    }
    ~HttpPeer() {
        close(stdin_);
        int status = 0;
        waitpid(pid_, &status, 0);
        if (out_) fclose(out_);
    }
    HttpPeer(const HttpPeer&) = delete;
    HttpPeer& operator=(const HttpPeer&) = delete;

    int port() const { return port_; }
    std::string url(const std::string& path, const std::string& scheme = "http") const {
        return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
    }

private:
    // Debian's interpreter directly: version-manager shims in front of it cost a second per start.
    static std::string python() { return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }
    pid_t pid_ = 0;
    int stdin_ = -1;
    FILE* out_ = nullptr;
    int port_ = 0;
};

}  // namespace k4::test
