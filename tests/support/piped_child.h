#pragma once
// A real child process with its standard input and output on pipes: the test reads its lines,
// and closing its standard input (or the destructor) tells it to end, so it never outlives
// the test.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace k4::test {

class PipedChild {
public:
    explicit PipedChild(std::vector<std::string> args) {
        int in[2], out[2];
        // Close-on-exec, so a child started later holds none of them: one holding this child's
        // input would keep it from ever seeing its end.
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        // Nothing else of the test's (another child's pipes, the runner's descriptors).
        posix_spawn_file_actions_addclosefrom_np(&fa, 3);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        close(out[1]);
        if (rc != 0) {
            close(in[1]);
            close(out[0]);
            throw std::runtime_error(args[0] + " did not start");
        }
        stdin_ = in[1];
        out_ = fdopen(out[0], "r");
    }
    ~PipedChild() {
        close_input();
        wait_exit();
        if (out_) fclose(out_);
    }
    PipedChild(const PipedChild&) = delete;
    PipedChild& operator=(const PipedChild&) = delete;

    // The next line of its output, without the line end; throws when it ended first.
    std::string line() {
        char buf[512] = {};
        if (!out_ || !fgets(buf, sizeof buf, out_)) throw std::runtime_error("the child printed nothing");
        std::string s(buf);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        return s;
    }
    void close_input() {
        if (stdin_ >= 0) close(stdin_);
        stdin_ = -1;
    }
    void wait_exit() {
        if (pid_ <= 0) return;
        int st = 0;
        waitpid(pid_, &st, 0);
        pid_ = -1;
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    FILE* out_ = nullptr;
};

}  // namespace k4::test
