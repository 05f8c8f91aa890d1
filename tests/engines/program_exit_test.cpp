// SIGTERM to the real program (the test page host, which ends as the program does): during a
// start and with an engine running, then no engine or manager is left and both ports are free.
#include <spawn.h>

#include "engine_test_support.h"
#include "platform/tcp.h"

#include <fmt/format.h>

// POSIX leaves this declaration to the program. Passing it to posix_spawn gives the child the
// environment as it stands at that moment, with the variables the tests have set.
extern char** environ;

namespace k4::test {
namespace {

// Owns one page host process: starts it, learns its port and token from the first line it prints,
// sends it commands over HTTP and ends it. The destructor kills a process that terminate() has not
// already reaped, so a failed assertion leaves no host behind.
class Program {
public:
    explicit Program(const fs::path& dialogs) {
        // The child gets in[0] as its stdin and out[1] as its stdout; this process keeps in[1] and
        // out[0].
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        // The child must not keep this process's ends: with its own copy of in[1] open it would
        // never see the end of its stdin.
        posix_spawn_file_actions_addclose(&fa, in[1]);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        // Must stand before the spawn, because later changes to this process's environment do not
        // reach the child.
        ScopedEnv script("K4_FAKE_DIALOGS", dialogs.string());
        std::string exe = K4_PAGE_HOST;
        char* argv[] = {exe.data(), nullptr};
        if (::posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv, environ) != 0) throw std::runtime_error("page host");
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        // Nothing is written to it; holding it open until the destructor keeps the child from
        // reading end of file on stdin while a test runs.
        stdin_ = in[1];
        out_ = ::fdopen(out[0], "r");
        char line[256] = {};
        // Blocks until the host prints its line, so a constructed Program has announced its
        // address. As this process has closed its copy of out[1], a host that dies silently gives
        // end of file here instead of a hang.
        if (!std::fgets(line, sizeof line, out_)) throw std::runtime_error("page host printed nothing");
        char token[80] = {};
        if (std::sscanf(line, "K4_PAGE_HOST http://127.0.0.1:%d/ %79s", &port_, token) != 2) throw std::runtime_error(line);
        token_ = token;
    }
    ~Program() {
        // Once reaped, the number may belong to another process, so it must not be signalled
        // again.
        if (pid_ > 0 && !ended_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(stdin_);
        if (out_) std::fclose(out_);
    }

    // POST /ipc/<command>; the JSON reply, or null when none came in time.
    Json call(const std::string& command, const Json& args, std::chrono::milliseconds limit = 120s) {
        // Each call has its own connection, so one thread can wait for a reply while another
        // terminates the program.
        auto s = platform::tcp_connect("127.0.0.1", static_cast<std::uint16_t>(port_), 2s);
        if (!s) return nullptr;
        (void)(*s)->set_recv_timeout(limit);
        std::string body = args.dump();
        (*s)->send_all(fmt::format("POST /ipc/{} HTTP/1.1\r\nHost: 127.0.0.1\r\nX-K4-Token: {}\r\nContent-Type: application/json\r\n"
                                   "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                                   command, token_, body.size(), body));
        // The request asks for Connection: close, so the reply ends where the stream does. A
        // receive error or time-out ends the loop as well, and what has arrived until then is
        // used.
        std::string raw;
        char buf[4096];
        for (;;) {
            auto n = (*s)->recv(buf, sizeof buf);
            if (!n || *n == 0) break;
            raw.append(buf, *n);
        }
        // Headers end at the first blank line; the body starts four bytes after its position. If
        // the program ended before sending that much, the result is null.
        auto at = raw.find("\r\n\r\n");
        return at == std::string::npos ? Json(nullptr) : parse_json(raw.substr(at + 4));
    }

    // SIGTERM, then its exit code once it has ended.
    int terminate() {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        ended_ = true;
        // A normal exit gives its own code and death by a signal gives 128 plus the number, so 0
        // in the tests means the program handled SIGTERM and left by itself.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    pid_t pid_ = 0;
    int stdin_ = -1;
    FILE* out_ = nullptr;
    int port_ = 0;
    std::string token_;
    bool ended_ = false;
};

// Python processes running a script from the resource folder (engines and managers).
std::vector<std::string> leftovers(const fs::path& resource) {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator("/proc")) {
        std::string cmd = read_all(e.path() / "cmdline");
        // The kernel separates arguments with NUL bytes; spaces make the line readable in a
        // failure message.
        std::replace(cmd.begin(), cmd.end(), '\0', ' ');
        // The order matters: /proc also has names such as "self" on which stoul would throw, and
        // the path test lets it see only entries whose command line matched. Entries without a
        // readable cmdline give an empty string.
        if (cmd.find(resource.string() + "/engine/") != std::string::npos && pid_alive(std::stoul(e.path().filename().string())))
            out.push_back(cmd);
    }
    return out;
}

// What a failed case left running is stopped once the case has said so: an engine of this
// case still on its port would fail every later case of the run on a busy port.
void stop_leftovers(const fs::path& resource) {
    for (auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        // Only numeric names are processes, and the number is what gets the signal.
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
        std::string cmd = read_all(e.path() / "cmdline");
        std::replace(cmd.begin(), cmd.end(), '\0', ' ');
        if (cmd.find(resource.string() + "/engine/") != std::string::npos) ::kill(static_cast<pid_t>(std::stol(name)), SIGKILL);
    }
}

// Every case gets its own resource folder under a temporary home, and that path in a command line
// is how its engines and managers are told from other Python processes.
class ProgramExit : public ::testing::Test {
protected:
    void TearDown() override {
        // If the port check stops SetUp, resource is still empty, and a search for just "/engine/"
        // could match and kill unrelated processes.
        if (!resource.empty()) stop_leftovers(resource);
    }
    void SetUp() override {
        // The engine ports are fixed and shared between cases, so one still being released gets up
        // to 30 s before the case fails.
        ASSERT_TRUE(wait_until([] { return !engines::engine_ports_in_use(); }, 30s)) << "an engine port is busy";
        resource = home.path() / "res";
        lay_out_resource(resource);
        write_file(home.path() / "dialogs.json", R"([{"answer": "confirm"}])");
    }
    // The behaviour file lies beside the script and names the record file that started() reads, so
    // the script name must be the same in both calls.
    void behave(const std::string& script, Json b) {
        b["record"] = (home.path() / (script + ".record")).string();
        write_file(resource / "engine" / (script + ".behaviour.json"), b.dump());
    }
    // The quotes are part of the search, so a key such as "startDelay" does not match. A missing
    // record reads as empty, which makes this fit for polling.
    bool started(const std::string& script) { return read_all(home.path() / (script + ".record")).find("\"start\"") != std::string::npos; }

    TempHome home;
    fs::path resource;
};

TEST_F(ProgramExit, SigtermWithAnEngineRunningStopsItBeforeTheProgramEnds) {
    // Both variables are set before Program is built, because the child takes its environment at
    // the spawn.
    ScopedEnv res("K4_RESOURCE_DIR", resource.string());
    ScopedEnv path("PATH", python_bin_dir(home.path()).string() + ":/usr/bin:/bin");
    Program program(home.path() / "dialogs.json");
    ASSERT_EQ(program.call("engine_environment", {{"action", "prepare"}})["ready"], true);
    behave("match_server.py", Json::object());
    ASSERT_EQ(program.call("engine_start", {{"which", "match"}})["ok"], true);
    // Shows that the engine really listens before SIGTERM; otherwise the free ports at the end
    // would prove nothing.
    ASSERT_TRUE(engines::probe_local_port(37893));
    EXPECT_EQ(program.terminate(), 0);
    EXPECT_EQ(leftovers(resource), std::vector<std::string>{}) << "an engine outlived the program";
    EXPECT_FALSE(engines::engine_ports_in_use());
}

TEST_F(ProgramExit, SigtermDuringATenSecondStartEndsTheStartingEngine) {
    ScopedEnv res("K4_RESOURCE_DIR", resource.string());
    ScopedEnv path("PATH", python_bin_dir(home.path()).string() + ":/usr/bin:/bin");
    Program program(home.path() / "dialogs.json");
    ASSERT_EQ(program.call("engine_environment", {{"action", "prepare"}})["ready"], true);
    behave("multi_engine_server.py", {{"startDelay", 10}});
    // The call blocks until a reply comes or the connection ends, so it needs its own thread. Its
    // result is ignored, as the program is told to end while the start is still pending.
    std::thread start([&] { (void)program.call("engine_start", {{"which", "matting"}}, 30s); });
    // The record shows that the engine process exists, while its ten-second delay keeps the start
    // unfinished when the signal is sent.
    ASSERT_TRUE(wait_until([&] { return started("multi_engine_server.py"); }));
    EXPECT_EQ(program.terminate(), 0);
    start.join();
    EXPECT_EQ(leftovers(resource), std::vector<std::string>{}) << "the starting engine outlived the program";
    EXPECT_FALSE(engines::engine_ports_in_use());
}

TEST_F(ProgramExit, SigtermDuringAManagerRunEndsTheManager) {
    ScopedEnv res("K4_RESOURCE_DIR", resource.string());
    ScopedEnv path("PATH", python_bin_dir(home.path()).string() + ":/usr/bin:/bin");
    // A model manager that hangs in its catalogue.
    write_file(resource / "engine/model_manager.py", "import time\nopen(" + Json((home.path() / "mm").string()).dump() +
                                                         ", 'w').write('1')\ntime.sleep(600)\n");
    Program program(home.path() / "dialogs.json");
    std::thread catalog([&] { (void)program.call("engine_models", {{"action", "catalog"}}, 30s); });
    // The script writes this file just before its long sleep, so the signal surely meets a running
    // manager.
    ASSERT_TRUE(wait_until([&] { return fs::exists(home.path() / "mm"); }));
    EXPECT_EQ(program.terminate(), 0);
    catalog.join();
    EXPECT_EQ(leftovers(resource), std::vector<std::string>{}) << "the manager script outlived the program";
}

}  // namespace
}  // namespace k4::test
