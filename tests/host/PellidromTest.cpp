// The daemon stand-in: detaching, its pid and traffic files, one daemon per installation, stop.
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HostTestHelpers.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

using namespace HostTest;
using TestSupport::WaitFor;

namespace {

class PellidromTest : public ::testing::Test {
protected:
    void SetUp() override { m_install = MakeInstall(false); }
    void TearDown() override { KillLeftovers(*m_install); }

    std::string PidFile() const { return m_install->Path("run/pellidrom.pid"); }
    std::string FlowFile() const { return m_install->Path("run/network_flow.dat"); }
    std::string Program() const { return m_install->Path("bin/pellidrom"); }

    // bin/pellidrom --daemon, finding its installation from its own location.
    TestSupport::ChildProcess::Result StartDaemon(std::string* err = nullptr) {
        return TestSupport::ChildProcess::Run(Program(), {"--daemon"}, kStartWait, nullptr, err);
    }

    std::unique_ptr<TestSupport::TempInstall> m_install;
};

// "<digits>,<digits>\n"
bool IsFlowLine(const std::string& text) {
    size_t comma = text.find(',');
    if (comma == std::string::npos || comma == 0 || text.size() < comma + 3 || text.back() != '\n') {
        return false;
    }
    const std::string sent = text.substr(0, comma);
    const std::string recv = text.substr(comma + 1, text.size() - comma - 2);
    auto digits = [](const std::string& part) {
        return !part.empty() && part.find_first_not_of("0123456789") == std::string::npos;
    };
    return digits(sent) && digits(recv);
}

TEST_F(PellidromTest, DaemonDetachesAndWritesItsPidAndTrafficFiles) {
    std::string err;
    auto result = StartDaemon(&err);
    ASSERT_TRUE(result.exited) << err;
    ASSERT_EQ(result.exitCode, 0) << err;

    // The pid file is in place when the starting process returns.
    pid_t pid = ReadPidFile(PidFile());
    ASSERT_GT(pid, 0) << TestSupport::ReadFile(PidFile());
    EXPECT_EQ(TestSupport::ReadFile(PidFile()), std::to_string(pid) + "\n");
    EXPECT_TRUE(TestSupport::ProcessAlive(pid));
    // Detached: another session, cwd "/", and the installation's own program.
    EXPECT_NE(::getsid(pid), ::getsid(0));
    EXPECT_EQ(ExeOf(pid), Program());
    char cwd[4096] = {0};
    ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/cwd").c_str(), cwd, sizeof(cwd) - 1);
    EXPECT_EQ(std::string(cwd, n > 0 ? static_cast<size_t>(n) : 0), "/");

    // The stand-in has no traffic of its own: its counters stay 0.
    EXPECT_EQ(TestSupport::ReadFile(FlowFile()), "0,0\n");

    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_TRUE(WaitFor([&] { return !TestSupport::ProcessAlive(pid); }, kStopWait));
    EXPECT_FALSE(TestSupport::FileExists(PidFile()));
}

TEST_F(PellidromTest, TrafficFileIsRewrittenWhileItRuns) {
    ASSERT_EQ(StartDaemon().exitCode, 0);
    ASSERT_TRUE(TestSupport::FileExists(FlowFile()));
    ASSERT_EQ(::unlink(FlowFile().c_str()), 0);
    ASSERT_TRUE(WaitFor([&] { return TestSupport::FileExists(FlowFile()); }, std::chrono::seconds(20)));
    EXPECT_TRUE(IsFlowLine(TestSupport::ReadFile(FlowFile()))) << TestSupport::ReadFile(FlowFile());
}

TEST_F(PellidromTest, SecondDaemonOfTheSameInstallationIsRefused) {
    ASSERT_EQ(StartDaemon().exitCode, 0);
    pid_t first = ReadPidFile(PidFile());

    std::string err;
    auto result = StartDaemon(&err);
    EXPECT_EQ(result.exitCode, 1);
    std::vector<std::string> lines = NonEmptyLines(err);
    ASSERT_EQ(lines.size(), 1u) << err;
    EXPECT_NE(lines[0].find("already running (pid " + std::to_string(first) + ")"), std::string::npos) << lines[0];
    EXPECT_EQ(ReadPidFile(PidFile()), first);
    EXPECT_TRUE(TestSupport::ProcessAlive(first));
}

// A killed daemon leaves its pid file behind; the next one starts anyway and replaces it.
TEST_F(PellidromTest, StartsAgainOverAStalePidFile) {
    ASSERT_EQ(StartDaemon().exitCode, 0);
    pid_t first = ReadPidFile(PidFile());
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    ASSERT_TRUE(WaitFor([&] { return !TestSupport::ProcessAlive(first); }, kStopWait));
    ASSERT_EQ(ReadPidFile(PidFile()), first);

    std::string err;
    ASSERT_EQ(StartDaemon(&err).exitCode, 0) << err;
    pid_t second = ReadPidFile(PidFile());
    EXPECT_NE(second, first);
    EXPECT_TRUE(TestSupport::ProcessAlive(second));
}

TEST_F(PellidromTest, ForegroundRunUntilSigtermExitsZeroAndRemovesItsPidFile) {
    TestSupport::ChildProcess daemon(Program(), {"--install-dir", m_install->Root()});
    ASSERT_TRUE(WaitFor([&] { return ReadPidFile(PidFile()) == daemon.Pid(); }, kStartWait)) << daemon.Stderr();
    EXPECT_TRUE(IsFlowLine(TestSupport::ReadFile(FlowFile())));
    ASSERT_EQ(daemon.Signal(SIGTERM), 0);
    auto result = daemon.Wait(kStopWait);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_FALSE(TestSupport::FileExists(PidFile()));
    EXPECT_TRUE(daemon.Stderr().empty()) << daemon.Stderr();
}

// The names moved into `dir` (the daemon writes each file under a temporary name and renames it
// into place), in order, from an inotify descriptor, until `last` came or `timeout` passed.
std::vector<std::string> NamesMovedIn(int inotify, const std::string& last, std::chrono::milliseconds timeout) {
    std::vector<std::string> names;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    alignas(struct inotify_event) char buffer[4096];
    while (std::find(names.begin(), names.end(), last) == names.end()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        struct pollfd wait = {inotify, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&wait, 1, static_cast<int>(left.count())) != 1) break;
        const ssize_t n = ::read(inotify, buffer, sizeof(buffer));
        for (ssize_t at = 0; n > 0 && at < n;) {
            const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
            if ((event->mask & IN_MOVED_TO) != 0 && event->len > 0) names.push_back(event->name);
            at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
        }
    }
    return names;
}

// The pid file is the readiness sign that the worker, the service script and the tests wait for:
// it is put in place after the traffic file, so whoever finds it finds both. Both ways of running.
TEST_F(PellidromTest, PidFileIsPutInPlaceAfterTheTrafficFile) {
    for (const bool detach : {false, true}) {
        SCOPED_TRACE(detach ? "--daemon" : "foreground");
        const int inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(inotify, 0);
        ASSERT_GE(::inotify_add_watch(inotify, m_install->Path("run").c_str(), IN_MOVED_TO), 0);
        std::unique_ptr<TestSupport::ChildProcess> foreground;
        if (detach) {
            std::string err;
            ASSERT_EQ(StartDaemon(&err).exitCode, 0) << err;
        } else {
            foreground.reset(new TestSupport::ChildProcess(Program(), {"--install-dir", m_install->Root()}));
        }
        const std::vector<std::string> names = NamesMovedIn(inotify, "pellidrom.pid", kStartWait);
        ::close(inotify);
        const auto pid = std::find(names.begin(), names.end(), "pellidrom.pid");
        ASSERT_NE(pid, names.end()) << "no pid file";
        EXPECT_NE(std::find(names.begin(), pid, "network_flow.dat"), pid) << "the traffic file came after the pid file";

        const pid_t daemon = ReadPidFile(PidFile());
        ASSERT_GT(daemon, 0);
        ASSERT_EQ(::kill(daemon, SIGTERM), 0);
        ASSERT_TRUE(WaitFor([&] { return !TestSupport::ProcessAlive(daemon); }, kStopWait));
        if (foreground) {
            EXPECT_EQ(foreground->Wait(kStopWait).exitCode, 0);
        }
    }
}

// --help: the usage on stdout, exit 0, and no daemon.
TEST_F(PellidromTest, HelpPrintsTheUsageAndExitsZero) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"}, {"--daemon", "--help"}}) {
        SCOPED_TRACE(args.front());
        std::string out;
        std::string err;
        auto result = TestSupport::ChildProcess::Run(Program(), args, kStartWait, &out, &err);
        ASSERT_TRUE(result.exited) << err;
        EXPECT_EQ(result.exitCode, 0) << err;
        EXPECT_EQ(err, "");
        EXPECT_EQ(out.rfind("usage: pellidrom [--daemon] [--install-dir DIR]\n", 0), 0u) << out;
        for (const char* option : {"--daemon", "--install-dir", "--help"}) {
            EXPECT_NE(out.find(option), std::string::npos) << option << " in " << out;
        }
        EXPECT_FALSE(TestSupport::FileExists(PidFile()));
    }
}

struct BadStart {
    const char* name;
    std::vector<std::string> args;  // "{tmp}" stands for a scratch directory
    int exitCode;
};

void PrintTo(const BadStart& start, std::ostream* out) { *out << start.name; }

class PellidromBadStartTest : public ::testing::TestWithParam<BadStart> {};

TEST_P(PellidromBadStartTest, WritesOneStderrLineAndExitsNonzero) {
    TestSupport::TempDir scratch;
    TestSupport::WriteFile(scratch.Path("plain-file"), "x");
    std::vector<std::string> args;
    for (std::string arg : GetParam().args) {
        size_t at = arg.find("{tmp}");
        if (at != std::string::npos) {
            arg.replace(at, 5, scratch.Path());
        }
        args.push_back(arg);
    }
    std::string err;
    auto result = TestSupport::ChildProcess::Run(TestSupport::TempInstall::BuiltPellidrom(), args, kStartWait,
                                                 nullptr, &err);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exitCode, GetParam().exitCode);
    EXPECT_EQ(NonEmptyLines(err).size(), 1u) << err;
    EXPECT_NE(err.find("pellidrom: "), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(Cases, PellidromBadStartTest,
                         ::testing::Values(BadStart{"UnknownArgument", {"--bogus"}, 64},
                                           BadStart{"InstallDirWithoutValue", {"--install-dir"}, 64},
                                           BadStart{"MissingInstallDir", {"--install-dir", "{tmp}/absent"}, 1},
                                           BadStart{"InstallDirIsAFile", {"--install-dir", "{tmp}/plain-file"}, 1},
                                           BadStart{"DaemonWithMissingInstallDir",
                                                    {"--daemon", "--install-dir", "{tmp}/absent"},
                                                    1}),
                         [](const ::testing::TestParamInfo<BadStart>& info) { return std::string(info.param.name); });

}  // namespace
