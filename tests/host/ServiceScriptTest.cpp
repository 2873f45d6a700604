// corvanite-service.sh driving both programs of a temporary installation through their pid files.
#include <signal.h>
#include <sys/types.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "HostTestHelpers.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

using namespace HostTest;
using TestSupport::WaitFor;

namespace {

class ServiceScriptTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_install = MakeInstall();
        WriteTestPolicy(*m_install, 1);
    }
    void TearDown() override { KillLeftovers(*m_install); }

    struct Outcome {
        TestSupport::ChildProcess::Result result;
        std::string out;
        std::string err;
    };
    // The script is reached through the installation's bin/ (a link), from the test's own cwd.
    Outcome Service(const std::string& action) {
        Outcome outcome;
        std::vector<std::string> args = {m_install->Path("bin/corvanite-service.sh")};
        if (!action.empty()) {
            args.push_back(action);
        }
        outcome.result = TestSupport::ChildProcess::Run("/bin/bash", args, kStopWait, &outcome.out, &outcome.err);
        return outcome;
    }
    pid_t WorkerPid() const { return ReadPidFile(m_install->Path("run/corvanite.pid")); }
    pid_t DaemonPid() const { return ReadPidFile(m_install->Path("run/pellidrom.pid")); }
    bool Runs(pid_t pid, const std::string& program) const {
        return pid > 0 && TestSupport::ProcessAlive(pid) && ExeOf(pid).find(program) != std::string::npos;
    }

    std::unique_ptr<TestSupport::TempInstall> m_install;
};

TEST_F(ServiceScriptTest, StartStatusStop) {
    ::umask(022);  // the usual one: the owner-only files must not depend on it
    Outcome start = Service("start");
    ASSERT_EQ(start.result.exitCode, 0) << start.out << start.err;
    pid_t worker = WorkerPid();
    pid_t daemon = DaemonPid();
    ASSERT_TRUE(Runs(worker, "corvanite")) << start.out << start.err;
    ASSERT_TRUE(Runs(daemon, "pellidrom")) << start.out << start.err;
    // The worker started by the script really hosts the module.
    EXPECT_TRUE(WaitFor([&] { return !ReportLinesWithId(*m_install, "cmd_comm_report_task", "host_test_1").empty(); },
                        kStartWait))
        << TestSupport::ReadFile(m_install->Path("log/corvanite.out"));

    Outcome status = Service("status");
    EXPECT_EQ(status.result.exitCode, 0) << status.out;
    EXPECT_NE(status.out.find("corvanite running (pid " + std::to_string(worker) + ")"), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("pellidrom running (pid " + std::to_string(daemon) + ")"), std::string::npos) << status.out;

    // A second start leaves the running processes alone.
    Outcome again = Service("start");
    EXPECT_EQ(again.result.exitCode, 0);
    EXPECT_EQ(WorkerPid(), worker);
    EXPECT_EQ(DaemonPid(), daemon);

    // What the worker writes is its owner's only; the pid files stay readable to the agent's peers.
    for (const auto& expected : std::vector<std::pair<std::string, mode_t>>{
             {"log", 0700}, {"log/corvanite.out", 0600}, {"log/corvanite.log", 0600}, {"run/report", 0700},
             {"run/report/cmd_comm_report_task.jsonl", 0600}, {"run/corvanite.pid", 0644},
             {"run/pellidrom.pid", 0644}}) {
        struct stat st {};
        EXPECT_EQ(0, ::stat(m_install->Path(expected.first).c_str(), &st)) << expected.first;
        EXPECT_EQ(expected.second, st.st_mode & 07777) << expected.first;
    }

    Outcome stop = Service("stop");
    EXPECT_EQ(stop.result.exitCode, 0) << stop.out << stop.err;
    EXPECT_FALSE(Runs(worker, "corvanite"));
    EXPECT_FALSE(Runs(daemon, "pellidrom"));
    EXPECT_FALSE(TestSupport::FileExists(m_install->Path("run/corvanite.pid")));
    EXPECT_FALSE(TestSupport::FileExists(m_install->Path("run/pellidrom.pid")));

    Outcome stopped = Service("status");
    EXPECT_EQ(stopped.result.exitCode, 3) << stopped.out;
    EXPECT_NE(stopped.out.find("corvanite not running"), std::string::npos) << stopped.out;
}

// The arguments of a process, each as it was given.
std::vector<std::string> CmdlineOf(pid_t pid) {
    std::vector<std::string> args;
    const std::string text = TestSupport::ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\0', start);
        args.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return args;
}

// Run from a linked directory, the script hands both programs the installation as the kernel
// resolves it.
TEST_F(ServiceScriptTest, StartThroughALinkedDirectoryGivesTheProgramsTheResolvedInstallation) {
    TestSupport::TempDir links;
    const std::string linked = links.Path("agent");
    ASSERT_EQ(0, symlink(m_install->Root().c_str(), linked.c_str()));
    TestSupport::ChildProcess::Result result;
    std::string out, err;
    result = TestSupport::ChildProcess::Run("/bin/bash", {linked + "/bin/corvanite-service.sh", "start"}, kStopWait,
                                            &out, &err);
    ASSERT_EQ(result.exitCode, 0) << out << err;
    const pid_t worker = WorkerPid();
    const pid_t daemon = DaemonPid();
    ASSERT_TRUE(Runs(worker, "corvanite")) << out << err;
    ASSERT_TRUE(Runs(daemon, "pellidrom")) << out << err;
    const std::vector<std::string> expected = {"--install-dir", m_install->Root()};
    for (const pid_t pid : {worker, daemon}) {
        const std::vector<std::string> args = CmdlineOf(pid);
        SCOPED_TRACE(args.empty() ? std::string("(no cmdline)") : args[0]);
        ASSERT_GE(args.size(), 3u);
        EXPECT_EQ(std::vector<std::string>(args.end() - 2, args.end()), expected);
    }
    Outcome stop = Service("stop");
    EXPECT_EQ(stop.result.exitCode, 0) << stop.out << stop.err;
}

// Under a umask of 000 the files the script writes are still no one else's to write: the pid file
// names what "stop" signals. The script's own log, left readable by an earlier version, is narrowed.
TEST_F(ServiceScriptTest, StartUnderAnOpenUmaskLeavesNoFileWritableByOthers) {
    TestSupport::WriteFile(m_install->Path("log/corvanite-service.log"), "an earlier restart\n");
    ASSERT_EQ(0, ::chmod(m_install->Path("log/corvanite-service.log").c_str(), 0666));
    const mode_t oldMask = ::umask(0);
    Outcome start = Service("start");
    ::umask(oldMask);
    ASSERT_EQ(start.result.exitCode, 0) << start.out << start.err;
    ASSERT_TRUE(Runs(WorkerPid(), "corvanite")) << start.out << start.err;
    for (const auto& expected : std::vector<std::pair<std::string, mode_t>>{
             {"run/corvanite.pid", 0644}, {"run/service.lock", 0644}, {"run/pellidrom.pid", 0644},
             {"log/corvanite-service.log", 0600}, {"log/corvanite.out", 0600}}) {
        struct stat st {};
        EXPECT_EQ(0, ::stat(m_install->Path(expected.first).c_str(), &st)) << expected.first;
        EXPECT_EQ(expected.second, st.st_mode & 07777) << expected.first;
    }
    EXPECT_EQ(Service("stop").result.exitCode, 0);
}

// A FIFO in place of a pid file is no pid file: status says so at once instead of waiting for a
// writer that never comes, and start replaces it.
TEST_F(ServiceScriptTest, AFifoInPlaceOfAPidFileDoesNotBlockTheScript) {
    for (const char* name : {"run/corvanite.pid", "run/pellidrom.pid"}) {
        ASSERT_EQ(0, ::mkfifo(m_install->Path(name).c_str(), 0644)) << name;
    }
    Outcome status = Service("status");
    ASSERT_FALSE(status.result.timedOut);
    EXPECT_EQ(status.result.exitCode, 3) << status.out << status.err;
    EXPECT_NE(status.out.find("corvanite not running"), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("pellidrom not running"), std::string::npos) << status.out;
    Outcome stop = Service("stop");
    ASSERT_FALSE(stop.result.timedOut);
    EXPECT_EQ(stop.result.exitCode, 0) << stop.out << stop.err;
}

// A monitoring check run by another user than the agent's: it may not signal the agent's
// processes (kill -0 fails with EPERM) but sees them run, and status says so. Here the agent runs
// as root and the check as nobody (65534).
TEST_F(ServiceScriptTest, StatusRunByAnotherUserSeesBothRunning) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the agent must run as another user than the check";
    ASSERT_EQ(Service("start").result.exitCode, 0);
    const pid_t worker = WorkerPid();
    const pid_t daemon = DaemonPid();
    ASSERT_TRUE(Runs(worker, "corvanite"));
    ASSERT_TRUE(Runs(daemon, "pellidrom"));
    // The other user may read the installation (mkdtemp made its root the owner's only).
    ASSERT_EQ(0, ::chmod(m_install->Root().c_str(), 0755));
    std::string out;
    std::string err;
    auto result = TestSupport::ChildProcess::Run(
        "/usr/bin/setpriv",
        {"--reuid=65534", "--regid=65534", "--clear-groups", "/bin/bash", m_install->Path("bin/corvanite-service.sh"),
         "status"},
        kStopWait, &out, &err);
    EXPECT_EQ(result.exitCode, 0) << out << err;
    EXPECT_NE(out.find("corvanite running (pid " + std::to_string(worker) + ")"), std::string::npos) << out << err;
    EXPECT_NE(out.find("pellidrom running (pid " + std::to_string(daemon) + ")"), std::string::npos) << out << err;

    // A process that is gone is still not running, for that user too.
    ASSERT_EQ(::kill(worker, SIGKILL), 0);
    ASSERT_TRUE(WaitFor([&] { return !Runs(worker, "corvanite"); }, kStopWait));
    result = TestSupport::ChildProcess::Run(
        "/usr/bin/setpriv",
        {"--reuid=65534", "--regid=65534", "--clear-groups", "/bin/bash", m_install->Path("bin/corvanite-service.sh"),
         "status"},
        kStopWait, &out, &err);
    EXPECT_EQ(result.exitCode, 3) << out << err;
    EXPECT_NE(out.find("corvanite not running"), std::string::npos) << out << err;
    EXPECT_NE(out.find("pellidrom running (pid " + std::to_string(daemon) + ")"), std::string::npos) << out << err;
    EXPECT_EQ(Service("stop").result.exitCode, 0);
}

TEST_F(ServiceScriptTest, StatusIsThreeWhenOnlyTheDaemonRuns) {
    ASSERT_EQ(Service("start").result.exitCode, 0);
    pid_t worker = WorkerPid();
    ASSERT_EQ(::kill(worker, SIGKILL), 0);
    ASSERT_TRUE(WaitFor([&] { return !Runs(worker, "corvanite"); }, kStopWait));
    // The stale pid file names a process that is gone.
    Outcome status = Service("status");
    EXPECT_EQ(status.result.exitCode, 3) << status.out;
    EXPECT_NE(status.out.find("corvanite not running"), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("pellidrom running"), std::string::npos) << status.out;
    EXPECT_EQ(Service("stop").result.exitCode, 0);
}

TEST_F(ServiceScriptTest, RestartReplacesBothProcesses) {
    ASSERT_EQ(Service("start").result.exitCode, 0);
    pid_t worker = WorkerPid();
    pid_t daemon = DaemonPid();
    Outcome restart = Service("restart");
    ASSERT_EQ(restart.result.exitCode, 0) << restart.out << restart.err;
    EXPECT_FALSE(Runs(worker, "corvanite"));
    EXPECT_FALSE(Runs(daemon, "pellidrom"));
    EXPECT_TRUE(Runs(WorkerPid(), "corvanite"));
    EXPECT_TRUE(Runs(DaemonPid(), "pellidrom"));
    EXPECT_EQ(Service("stop").result.exitCode, 0);
}

// The worker's own repair runs "bash <bin>/corvanite-service.sh restart" and waits for it: the
// restart must not wait on the worker it is about to stop.
TEST_F(ServiceScriptTest, RestartCalledByTheWorkerItselfReplacesIt) {
    ASSERT_EQ(Service("start").result.exitCode, 0);
    pid_t worker = WorkerPid();
    m_install->WriteCommand("host_test_restart_10001", "restart", "{}");
    const std::string marker = m_install->Path("run/host_test_restart.done");
    ASSERT_TRUE(WaitFor([&] { return TestSupport::FileExists(marker); }, kStartWait));
    EXPECT_EQ(TestSupport::ReadFile(marker), "0,0") << "the script returned at once with success";

    ASSERT_TRUE(WaitFor([&] { return WorkerPid() != worker && Runs(WorkerPid(), "corvanite"); }, kStopWait))
        << TestSupport::ReadFile(m_install->Path("log/corvanite-service.log"));
    EXPECT_TRUE(WaitFor([&] { return !Runs(worker, "corvanite"); }, kStopWait));
    // The old worker stopped by SIGTERM, not by the script's SIGKILL.
    EXPECT_EQ(TestSupport::ReadFile(m_install->Path("log/corvanite-service.log")).find("killing"), std::string::npos);
    EXPECT_TRUE(WaitFor([&] { return Service("status").result.exitCode == 0; }, kStartWait));
    EXPECT_EQ(Service("stop").result.exitCode, 0);
}

// Until setsid, nohup and the worker have been executed in turn, the pid the script started runs
// something else; here bin/corvanite is a wrapper that takes half a second to get there, as a
// busy host may. The start waits for it instead of calling it failed and leaving it untracked.
TEST_F(ServiceScriptTest, StartWaitsForAWorkerThatIsSlowToExecute) {
    const std::string program = m_install->Path("bin/corvanite");
    ASSERT_EQ(0, ::unlink(program.c_str()));
    TestSupport::WriteFile(program, "#!/bin/sh\nsleep 0.5\nexec '" + TestSupport::TempInstall::BuiltCorvanite() +
                                        "' \"$@\"\n");
    ASSERT_EQ(0, ::chmod(program.c_str(), 0755));
    Outcome start = Service("start");
    ASSERT_EQ(start.result.exitCode, 0) << start.out << start.err;
    const pid_t worker = WorkerPid();
    EXPECT_TRUE(Runs(worker, "corvanite")) << start.out << start.err;
    EXPECT_EQ(Service("status").result.exitCode, 0);
    Outcome stop = Service("stop");
    EXPECT_EQ(stop.result.exitCode, 0) << stop.out << stop.err;
    EXPECT_FALSE(Runs(worker, "corvanite"));
}

// A bin/corvanite that never becomes the worker is a failed start, and the process is not left
// running behind the script's back.
TEST_F(ServiceScriptTest, AStartThatNeverRunsTheWorkerFailsAndLeavesNothingRunning) {
    const std::string program = m_install->Path("bin/corvanite");
    const std::string pidFile = m_install->Path("run/impostor.pid");
    ASSERT_EQ(0, ::unlink(program.c_str()));
    TestSupport::WriteFile(program, "#!/bin/sh\necho $$ > '" + pidFile + "'\nexec sleep 120\n");
    ASSERT_EQ(0, ::chmod(program.c_str(), 0755));
    Outcome start = Service("start");
    EXPECT_EQ(start.result.exitCode, 1) << start.out << start.err;
    EXPECT_NE(start.err.find("corvanite failed to start"), std::string::npos) << start.err;
    EXPECT_FALSE(TestSupport::FileExists(m_install->Path("run/corvanite.pid")));
    const pid_t impostor = ReadPidFile(pidFile);
    ASSERT_GT(impostor, 0);
    EXPECT_TRUE(WaitFor([&] { return !TestSupport::ProcessAlive(impostor); }, kStopWait));
    EXPECT_EQ(Service("stop").result.exitCode, 0);
}

TEST_F(ServiceScriptTest, UnknownActionPrintsUsage) {
    for (const char* action : {"", "reload"}) {
        SCOPED_TRACE(action);
        Outcome outcome = Service(action);
        EXPECT_EQ(outcome.result.exitCode, 2);
        EXPECT_NE(outcome.err.find("usage:"), std::string::npos) << outcome.err;
    }
}

TEST_F(ServiceScriptTest, StartReportsAWorkerThatCannotStart) {
    KillLeftovers(*m_install);
    auto broken = MakeInstall(false);
    std::vector<std::string> args = {broken->Path("bin/corvanite-service.sh"), "start"};
    std::string out;
    std::string err;
    auto result = TestSupport::ChildProcess::Run("/bin/bash", args, kStopWait, &out, &err);
    EXPECT_EQ(result.exitCode, 1) << out << err;
    EXPECT_NE(err.find("corvanite failed to start"), std::string::npos) << err;
    EXPECT_FALSE(TestSupport::FileExists(broken->Path("run/corvanite.pid")));
    KillLeftovers(*broken);
}

}  // namespace
