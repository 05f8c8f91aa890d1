// The platform's child process: argument vector, working folder, added variables, null input,
// output to a file or a pipe, only the three standard streams inherited, and termination of
// the whole process group.
#include <fcntl.h>
#include <sys/socket.h>

#include "engine_test_support.h"
#include "piped_child.h"
#include "platform/os.h"
#include "platform/process_run.h"

namespace k4::test {
namespace {

std::string run_to_file(const platform::ChildSpec& base, const fs::path& out) {
    auto spec = base;
    spec.output = platform::ChildOutput::File;
    spec.output_file = out;
    auto c = platform::ChildProcess::spawn(spec);
    EXPECT_TRUE(c);
    if (!c) return {};
    EXPECT_TRUE(wait_until([&] { auto w = (*c)->try_wait(); return w && *w; }));
    return read_all(out);
}

// A shell's own descriptors as "0 1 2 ", gathered without one of its own open while it looks:
// listed through a pipe (ls | tr) or a redirection, the shell itself holds the pipe's ends or
// its saved copy (dash keeps it at 10) while ls reads, and those were counted as leaks now and
// then. The glob's directory is closed before each entry is tested, so it drops out.
const std::string kOwnDescriptors = "l=; for f in /proc/$$/fd/*; do [ -L \"$f\" ] && l=\"$l${f##*/} \"; done; ";

TEST(ChildProcess, RunsInItsFolderWithAddedVariablesNullInputAndOnlyThreeStreams) {
    TempHome home;
    fs::path out = home.path() / "out.txt";
    write_file(out, "old content that must go");
    // A descriptor without close-on-exec, as a library might leave one: the child must not get it.
    int leaked = ::socket(AF_INET, SOCK_STREAM, 0);
    platform::ChildSpec spec;
    spec.argv = {"/bin/sh", "-c", "pwd; echo \"$K4_CHILD_TEST\"; cat; ls /proc/self/fd | wc -l"};
    spec.cwd = home.path();
    spec.env = {{"K4_CHILD_TEST", "设置了"}};
    EXPECT_EQ(run_to_file(spec, out), home.path().string() + "\n设置了\n4\n")
        << "0, 1, 2 and the listing's own descriptor only; input is empty";
    ::close(leaked);
}

// Stands a pipe in for this process's standard input while it lives, as the page host's
// input is (closing it ends the host): a child that inherits it would keep the host alive.
class BorrowedInput {
public:
    BorrowedInput() {
        saved_ = ::dup(0);
        if (::pipe(fds_) == 0) ::dup2(fds_[0], 0);
    }
    ~BorrowedInput() {
        ::dup2(saved_, 0);
        ::close(saved_);
        ::close(fds_[0]);
        ::close(fds_[1]);
    }

private:
    int saved_ = -1;
    int fds_[2] = {-1, -1};
};

// Every way the program starts a program: the child holds its three streams and nothing else
// of ours, and its input is empty, not ours.
TEST(ChildProcess, EverySpawnGivesTheChildOnlyItsStreamsAndNoInputOfOurs) {
    TempHome home;
    BorrowedInput input;
    int leaked = ::socket(AF_INET, SOCK_STREAM, 0);  // as a library might leave one
    ASSERT_GE(leaked, 0);
    const std::pair<const char*, std::function<void(const std::vector<std::string>&)>> spawners[] = {
        {"ChildProcess::spawn", [](const std::vector<std::string>& argv) {
             platform::ChildSpec spec;
             spec.argv = argv;
             auto c = platform::ChildProcess::spawn(spec);
             ASSERT_TRUE(c);
             EXPECT_TRUE(wait_until([&] { auto w = (*c)->try_wait(); return w && *w; }));
         }},
        {"run_and_wait", [](const std::vector<std::string>& argv) { EXPECT_EQ(platform::run_and_wait(argv, 10s), 0); }},
        {"spawn_detached", [](const std::vector<std::string>& argv) { EXPECT_TRUE(platform::spawn_detached(argv)); }},
    };
    for (auto& [name, spawn] : spawners) {
        fs::path fds = home.path() / (std::string(name) + ".fds");
        fs::path in = home.path() / (std::string(name) + ".in");
        // The shell's own descriptors, gathered by the shell itself (kOwnDescriptors) and written
        // last, so a file that is there is complete.
        spawn({"/bin/sh", "-c", "readlink /proc/$$/fd/0 > '" + in.string() + "'; " + kOwnDescriptors + "printf %s \"$l\" > '" +
                                    fds.string() + ".tmp'; mv '" + fds.string() + ".tmp' '" + fds.string() + "'"});
        ASSERT_TRUE(wait_until([&] { return fs::exists(fds); })) << name;
        EXPECT_EQ(read_all(fds), "0 1 2 ") << name << ": the child holds descriptors of ours";
        EXPECT_EQ(read_all(in), "/dev/null\n") << name << ": the child reads our standard input";
    }
    ::close(leaked);
}

// A restart or an elevation replaces the program by a new one: descriptors of the old one
// that lack close-on-exec (the leaked socket here) must not live on in the new image.
TEST(ChildProcess, AProgramReplacingItselfKeepsNoneOfItsDescriptors) {
    TempHome home;
    fs::path fds = home.path() / "exec.fds";
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        (void)::socket(AF_INET, SOCK_STREAM, 0);
        platform::exec_program("/bin/sh", {"sh", "-c", kOwnDescriptors + "printf %s \"$l\" > '" + fds.string() + "'"});
        ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(read_all(fds), "0 1 2 ") << "the new image holds descriptors of the old one";
}

// The tests' own pipe wrapper: a second child must not hold the first one's pipes, or closing
// the first one's input never ends it.
TEST(PipedChild, ASecondChildHoldsNoneOfTheFirstOnesPipes) {
    PipedChild first({"/bin/cat"});
    PipedChild second({"/bin/sh", "-c", kOwnDescriptors + "printf '%s\\n' \"$l\"; read x"});
    EXPECT_EQ(second.line(), "0 1 2 ") << "the second child holds descriptors of the first";
    first.close_input();
    EXPECT_TRUE(wait_until([&] {
        int st = 0;
        return ::waitpid(first.pid(), &st, WNOHANG) == first.pid();
    })) << "the first child did not end when its input was closed";
    second.close_input();
}

TEST(ChildProcess, APipeDeliversTheOutputAndTheExitIsReported) {
    platform::ChildSpec spec;
    spec.argv = {"/bin/sh", "-c", "printf abc; exit 7"};
    spec.output = platform::ChildOutput::Pipe;
    auto c = platform::ChildProcess::spawn(spec);
    ASSERT_TRUE(c);
    std::string got;
    char buf[16];
    for (;;) {
        auto r = (*c)->read_output(buf, sizeof buf, 1000ms);
        ASSERT_TRUE(r);
        if (r->status == platform::ReadStatus::End) break;
        got.append(buf, r->bytes);
    }
    EXPECT_EQ(got, "abc");
    std::optional<platform::ChildExit> exit;
    ASSERT_TRUE(wait_until([&] { auto w = (*c)->try_wait(); if (w && *w) exit = *w; return exit.has_value(); }));
    EXPECT_EQ(exit->code, 7);
    EXPECT_FALSE(exit->clean());
}

TEST(ChildProcess, TerminateEndsWhatTheChildStartedToo) {
    TempHome home;
    fs::path pid_file = home.path() / "grandchild";
    platform::ChildSpec spec;
    spec.argv = {"/bin/sh", "-c", "sleep 600 & echo $! > " + pid_file.string() + "; wait"};
    auto c = platform::ChildProcess::spawn(spec);
    ASSERT_TRUE(c);
    ASSERT_TRUE(wait_until([&] { return read_all(pid_file).size() > 1; }));
    auto grandchild = std::stoul(read_all(pid_file));
    ASSERT_TRUE((*c)->terminate());
    EXPECT_TRUE(wait_until([&] { auto w = (*c)->try_wait(); return w && *w; }));
    EXPECT_TRUE(wait_until([&] { return !pid_alive(grandchild); })) << "the child's own child outlived it";
}

TEST(ChildProcess, AProgramThatCannotStartGivesTheSystemsText) {
    platform::ChildSpec spec;
    spec.argv = {"/no/such/program"};
    auto c = platform::ChildProcess::spawn(spec);
    ASSERT_FALSE(c);
    EXPECT_NE(c.error().find("os error"), std::string::npos) << c.error();
}

}  // namespace
}  // namespace k4::test
