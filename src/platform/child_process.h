#pragma once
// A supervised child process: started by argument vector (never a shell) in a working folder
// with added variables, input from the null device, output to the null device, a file or a
// pipe. It inherits only its three standard streams, so no child keeps one of the program's
// sockets or files open. The owner asks whether it has ended without waiting, terminates it
// (with every process it started in its group) and always reaps it: the destructor ends and
// reaps a child still running.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace k4::platform {

enum class ChildOutput {
    Null,  // standard output and error to the null device
    File,  // both into `output_file`, created empty (truncated)
    Pipe,  // standard output to a pipe the owner reads; standard error to the null device
};

struct ChildSpec {
    std::vector<std::string> argv;  // argv[0] is the program: a path, or a name looked up on PATH
    std::filesystem::path cwd;      // empty: the program's own working folder
    std::vector<std::pair<std::string, std::string>> env;  // added to (or replacing in) the inherited set
    ChildOutput output = ChildOutput::Null;
    std::filesystem::path output_file;
    // A session of its own instead of a process group in the program's session: a runtime that
    // is to outlive the program gets no signal meant for the program's terminal or group.
    bool own_session = false;
};

struct ChildExit {
    int code = 0;    // the exit code, or 128 + the signal number when a signal ended it
    int signal = 0;  // 0 when it exited by itself
    bool clean() const { return signal == 0 && code == 0; }
};

enum class ReadStatus { Data, End, Idle };
struct ReadResult {
    ReadStatus status = ReadStatus::End;
    std::size_t bytes = 0;
};

class ChildProcess {
public:
    // The system's error text when the program cannot be started.
    static std::expected<std::unique_ptr<ChildProcess>, std::string> spawn(const ChildSpec& spec);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
    bool has_pipe() const { return pipe_fd_ >= 0; }

    // Without waiting: the exit once it has ended (it is reaped then), nothing while it runs,
    // or the system's error text.
    std::expected<std::optional<ChildExit>, std::string> try_wait();
    // Ends the child and its process group at once (the counterpart of TerminateProcess).
    // Succeeds when it has already ended.
    std::expected<void, std::string> terminate();
    // Reads the pipe, waiting at most `limit` for data: Data with the count, End once the
    // write side is closed everywhere, Idle when nothing came in time. The system's error text
    // on a read error.
    std::expected<ReadResult, std::string> read_output(char* buf, std::size_t cap, std::chrono::milliseconds limit);
    // Lets a child that is meant to outlive its owner go: dropping the handle then ends
    // nothing, and the child is still reaped when it exits while the program runs.
    void release();

private:
    ChildProcess(int pid, int pipe_fd) : pid_(pid), pipe_fd_(pipe_fd) {}
    int pid_;
    int pipe_fd_;
    std::optional<ChildExit> exit_;
    bool released_ = false;
};

// True when a process with this id exists (a zombie counts until it is reaped).
bool process_exists(std::uint32_t pid);

}  // namespace k4::platform
