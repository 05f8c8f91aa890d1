// The manager script runner against tiny real scripts: reply extraction, the 2 MiB cap, exit
// codes, deadlines and the rate of cancel runs.
#include "engine_test_support.h"

namespace k4::test {
namespace {

using engines::ManagerRun;
using engines::RunReport;

// Each test writes a Python body to a script under a temporary home, lets engines::run_manager run
// it as a child process, and checks the RunReport: its reply holds either the JSON object or an
// error text. Error texts are compared whole, so a change of wording in the runner shows up here.
class ManagerRunner : public ::testing::Test {
protected:
    // Declared before dir and root because their initialisers call home.path(), and members are
    // initialised in declaration order.
    TempHome home;
    fs::path dir = home.path() / "runner";
    fs::path root = home.path() / "root";

    // Only root is made here; dir appears when write_file creates the script's parent folder.
    void SetUp() override { fs::create_directories(root); }

    // A script whose body is Python; `root` is known to it as ROOT.
    RunReport run(const std::string& body, engines::EngineClock& clock = engines::real_engine_clock(),
                  std::optional<std::string> op = std::nullopt, std::chrono::seconds deadline = 30s,
                  const engines::ManagerKind& kind = engines::kEnvironmentManager) {
        fs::path script = dir / "script.py";
        // Dumping the path as JSON quotes and escapes it, so it can be pasted into the source as a
        // Python string literal.
        write_file(script, "import sys, os, json, time\nROOT = " + Json(root.string()).dump() + "\n" + body);
        // A new host for each run, so a second run in the same test starts with a fresh slot. It
        // is a member because r.slot points into it.
        host = std::make_unique<engines::EngineHost>(clock);
        ManagerRun r;
        r.kind = &kind;
        r.interpreter = "/usr/bin/python3";
        r.script = script;
        r.cwd = dir;
        r.root = root;
        r.args = {"--action", "work"};
        r.operation = op;
        r.slot = &host->environment_slot;
        // The same script serves both kinds of run and can tell them apart by sys.argv[2], which
        // is 'work' or 'cancel'.
        r.cancel_args = {"--action", "cancel"};
        r.deadline = deadline;
        return engines::run_manager(*host, r);
    }

    // The extra text lands inside the Python dict literal after ROOT, so it must bring its own
    // leading comma, as in ", 'note': 'kept'".
    std::string reply_line(const std::string& extra = "") {
        return "print(json.dumps({'ok': True, 'ready': False, 'state': 'missing', 'root': ROOT" + extra + "}))\n";
    }

    std::unique_ptr<engines::EngineHost> host;
};

TEST_F(ManagerRunner, ProgressLinesThenTheReplyOnTheLastLine) {
    // The second line opens with a brace but does not parse, so a brace alone must not make a line
    // the reply.
    auto r = run("print('正在准备…')\nprint('{not json')\n" + reply_line(", 'note': 'kept'"));
    ASSERT_TRUE(r.reply) << r.reply.error();
    EXPECT_EQ((*r.reply)["note"], "kept") << "keys the script adds reach the page unchanged";
}

TEST_F(ManagerRunner, APrettyPrintedWholeIsParsedAsOne) {
    // With indent=2 the last line is only a closing brace, so the reply can be read only from the
    // output as a whole.
    auto r = run("print(json.dumps({'ok': True, 'ready': True, 'state': 'ready', 'root': ROOT + '/'}, indent=2))\n");
    ASSERT_TRUE(r.reply) << r.reply.error();
    EXPECT_EQ((*r.reply)["state"], "ready") << "a trailing separator on the root does not matter";
}

TEST_F(ManagerRunner, AnObjectBeforeTrailingTextIsStillFound) {
    // Here neither the last line, which is blank, nor the whole output parses; the object has to
    // be found on the first line.
    auto r = run(reply_line() + "print('done')\nprint('   ')\n");
    ASSERT_TRUE(r.reply) << r.reply.error();
}

TEST_F(ManagerRunner, NoOutputOrOnlyWhiteSpaceGivesTheNoOutputText) {
    // The second body does produce bytes, but only spaces, a newline and a tab, and must count as
    // no output.
    for (const char* body : {"pass\n", "print('  \\n\\t ')\n"}) {
        auto r = run(body);
        ASSERT_FALSE(r.reply);
        EXPECT_EQ(r.reply.error(), "独立图像环境未返回有效状态（管理脚本没有任何输出，可能没启动起来，或者被安全软件拦了）。") << body;
    }
}

TEST_F(ManagerRunner, NonJsonOutputIsQuotedByItsFirst160Characters) {
    // The character takes three bytes in UTF-8, so 160 characters are 480 bytes and a cut counted
    // in bytes would give a shorter quote. The two leading spaces are missing from the expected
    // text: white space is trimmed before counting.
    auto r = run("sys.stdout.write('  ' + '晴' * 3000 + '\\n')\n", engines::real_engine_clock(), std::nullopt, 30s,
                 engines::kModelManager);
    ASSERT_FALSE(r.reply);
    std::string want = "模型管理未返回有效状态。脚本输出的开头是：";
    for (int i = 0; i < 160; ++i) want += "晴";
    EXPECT_EQ(r.reply.error(), want);
}

TEST_F(ManagerRunner, TwoMebibytesAreAcceptedAndOneByteMoreStopsTheChild) {
    // A reply of exactly 2,097,152 bytes, padded inside a string.
    std::string make = "head = json.dumps({'ok': True, 'ready': False, 'state': 'x', 'root': ROOT, 'pad': ''})\n"
                       "n = 2097152 - len(head) + EXTRA\n"
                       "sys.stdout.write(head[:-2] + 'x' * n + head[-2:])\nsys.stdout.flush()\n";
    // The padding goes before the closing quote and brace, which head[-2:] puts back. With a head
    // of 100 bytes, n is 2097052 and the total is exactly 2097152; write adds no newline that
    // would spoil the sum.
    auto fits = run("EXTRA = 0\n" + make);
    ASSERT_TRUE(fits.reply) << fits.reply.error();
    // The sleep keeps the child alive after the extra byte, so the size error has to come from the
    // running output and not from the child's exit.
    auto over = run("EXTRA = 1\n" + make + "time.sleep(30)\n");
    ASSERT_FALSE(over.reply);
    EXPECT_EQ(over.reply.error(), "管理器返回的数据过大。");
}

TEST_F(ManagerRunner, ASuccessPrintedBeforeAnAbnormalExitDoesNotCount) {
    // os._exit skips Python's own flush of stdout, so without the explicit one the reply could
    // stay in the buffer and the case would test nothing.
    auto crashed = run(reply_line() + "sys.stdout.flush()\nos._exit(3)\n");
    ASSERT_FALSE(crashed.reply);
    EXPECT_EQ(crashed.reply.error(), "独立图像环境异常退出（退出码 3），本次结果不作数。");

    // Death by a signal is reported as 128 plus its number, so SIGKILL (9) gives 137.
    auto killed = run(reply_line() + "sys.stdout.flush()\nimport signal\nos.kill(os.getpid(), signal.SIGKILL)\n");
    ASSERT_FALSE(killed.reply);
    EXPECT_EQ(killed.reply.error(), "独立图像环境异常退出（退出码 137），本次结果不作数。");

    // The exit code is non-zero here too, but the reply says ok is False, so it is kept.
    auto refused = run("print(json.dumps({'ok': False, 'ready': False, 'state': 'error', 'root': ROOT, 'error': '装不上'}))\n"
                       "sys.stdout.flush()\nos._exit(2)\n");
    ASSERT_TRUE(refused.reply) << "a failure the script reports stays the answer";
    EXPECT_EQ((*refused.reply)["error"], "装不上");
}

TEST_F(ManagerRunner, AReplyForAnotherRootOrWithAMissingKeyIsIncomplete) {
    // In order: a foreign root, no 'ready' key, 'ok' as a string instead of a boolean, and an
    // array instead of an object.
    for (std::string body : {std::string("print(json.dumps({'ok': True, 'ready': True, 'state': 'ready', 'root': '/elsewhere'}))\n"),
                             std::string("print(json.dumps({'ok': True, 'state': 'ready', 'root': ROOT}))\n"),
                             std::string("print(json.dumps({'ok': 'true', 'ready': True, 'state': 'ready', 'root': ROOT}))\n"),
                             std::string("print(json.dumps([1, 2]))\n")}) {
        auto r = run(body);
        ASSERT_FALSE(r.reply) << body;
        EXPECT_EQ(r.reply.error(), "独立图像环境返回的状态不完整。") << body;
    }
}

TEST_F(ManagerRunner, ARunPastItsDeadlineIsStoppedWithTheTimeOutText) {
    // Only sleeps on this clock move it, at a tenth of their real cost, so the 30 s deadline costs
    // about 3 s, while the script's 600 s are real.
    VirtualClock clock;
    fs::path pid_file = dir / "pid";
    auto r = run("open(" + Json(pid_file.string()).dump() + ", 'w').write(str(os.getpid()))\ntime.sleep(600)\n", clock);
    ASSERT_FALSE(r.reply);
    EXPECT_EQ(r.reply.error(), "管理器操作超时，已停止本次进程，请检查日志后重试。");
    ASSERT_TRUE(fs::exists(pid_file));
    EXPECT_FALSE(pid_alive(std::stoul(read_all(pid_file)))) << "the script was left running after its time-out";
}

TEST_F(ManagerRunner, ACancelRequestStartsACancelRunAtOnceAndRepeatsNoSoonerThan300ms) {
    VirtualClock clock;
    // Both files carry signals between processes: the change creates started once it runs, and
    // each cancel run appends one byte to cancels, so the file's length is the number of runs.
    fs::path started = dir / "started", cancels = dir / "cancels";
    // The change ignores the first two cancel runs and ends after the third.
    std::string body = "CANCELS = " + Json(cancels.string()).dump() + "\n"
                       "if sys.argv[2] == 'cancel':\n"
                       "    open(CANCELS, 'a').write('x')\n    sys.exit(0)\n"
                       "open(" + Json(started.string()).dump() + ", 'w').write('1')\n"
                       "while not (os.path.exists(CANCELS) and len(open(CANCELS).read()) >= 3):\n    time.sleep(0.01)\n" +
                       reply_line();
    // The shared run() is not used because it makes its own host, while here the operation must
    // begin on the slot first and its id go into the run.
    fs::path script = dir / "script.py";
    write_file(script, "import sys, os, json, time\nROOT = " + Json(root.string()).dump() + "\n" + body);
    engines::EngineHost h(clock);
    auto id = h.environment_slot.begin("busy");
    ASSERT_TRUE(id);
    engines::Clock::time_point asked{};
    // Cancelling comes from a second thread because run_manager blocks this one. The time is taken
    // just before the request, so the first gap covers the whole reaction; it is read only after
    // the join.
    std::thread requester([&] {
        ASSERT_TRUE(wait_until([&] { return fs::exists(started); }));
        asked = clock.now();
        h.environment_slot.request_cancel();
    });
    ManagerRun mr;
    mr.kind = &engines::kEnvironmentManager;
    mr.interpreter = "/usr/bin/python3";
    mr.script = script;
    mr.cwd = dir;
    mr.root = root;
    mr.args = {"--action", "work"};
    mr.operation = *id;
    mr.slot = &h.environment_slot;
    mr.cancel_args = {"--action", "cancel"};
    mr.deadline = 3660s;  // virtual time runs fast; the cancel runs must finish well inside it
    auto report = engines::run_manager(h, mr);
    requester.join();
    ASSERT_TRUE(report.reply) << report.reply.error();
    // More than three are allowed, since another cancel run may begin before the change notices
    // the third mark.
    ASSERT_GE(report.cancel_runs.size(), 3u);
    EXPECT_LE(report.cancel_runs[0] - asked, 50ms) << "the first cancel run waited longer than one poll";
    for (std::size_t i = 1; i < report.cancel_runs.size(); ++i)
        EXPECT_GE(report.cancel_runs[i] - report.cancel_runs[i - 1], 300ms) << "cancel runs came faster than every 300 ms";
}

}  // namespace
}  // namespace k4::test
