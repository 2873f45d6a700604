// The daemon stand-in: detaching, its pid and traffic files, one daemon per installation, stop.
#include <signal.h>
#include <unistd.h>

#include <ostream>
#include <string>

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
