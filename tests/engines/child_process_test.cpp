// The platform's child process: argument vector, working folder, added variables, null input,
// output to a file or a pipe, only the three standard streams inherited, and termination of
// the whole process group.
#include <sys/socket.h>

#include "engine_test_support.h"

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
