// corvanite as a process, hosting the test module from a temporary installation.
#include <signal.h>

#include <ostream>
#include <string>

#include <gtest/gtest.h>
#include <json/json.h>

#include "HostTestHelpers.h"
#include "sdk/JsonUtils.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

using namespace HostTest;
using TestSupport::WaitFor;

namespace {

class CorvaniteProcessTest : public ::testing::Test {
protected:
    void SetUp() override { m_install = MakeInstall(); }
    void TearDown() override { KillLeftovers(*m_install); }
    std::unique_ptr<TestSupport::TempInstall> m_install;
};

// The task runs at the interval its policy gives, and each run's message reaches the report file.
TEST_F(CorvaniteProcessTest, TestTaskMessagesReachTheCommandReportFile) {
    WriteTestPolicy(*m_install, 1);
    auto worker = StartWorker(*m_install);

    ASSERT_TRUE(WaitFor([&] { return ReportLinesWithId(*m_install, "cmd_comm_report_task", "host_test_1").size() >= 2; },
                        kStartWait))
        << "stderr: " << worker->Stderr();
    std::vector<ReportLine> lines = ReportLinesWithId(*m_install, "cmd_comm_report_task", "host_test_1");
    EXPECT_EQ(lines[0].body, "{\"run\":1}");
    EXPECT_EQ(lines[1].body, "{\"run\":2}");

    // Every line of the file is one JSON object with the time, the id and the body.
    for (const std::string& raw : m_install->ReportLines("cmd_comm_report_task")) {
        Json::Value root;
        ASSERT_EQ(SDK::JsonUtils::ParseJsonStr(raw, root), 0) << raw;
        EXPECT_TRUE(root["time_ms"].isIntegral()) << raw;
        EXPECT_GT(root["time_ms"].asUInt64(), 1600000000000ull) << raw;
    }

    ASSERT_EQ(worker->Signal(SIGTERM), 0);
    auto result = worker->Wait(kStopWait);
    EXPECT_TRUE(result.exited) << "stderr: " << worker->Stderr();
    EXPECT_EQ(result.exitCode, 0);
}

TEST_F(CorvaniteProcessTest, DroppedCommandIsHandedToItsCallbackAndRemoved) {
    auto worker = StartWorker(*m_install);
    const std::string text = "{\"echo\":\"h\\u00e9llo\",\"list\":[1,2,3]}";
    const std::string path = m_install->WriteCommand("host_test_10001", "echo", text);

    ASSERT_TRUE(WaitFor([&] { return !ReportLinesWithId(*m_install, "cmd_comm_report_task", "host_test_2").empty(); },
                        kStartWait))
        << "stderr: " << worker->Stderr();
    EXPECT_EQ(ReportLinesWithId(*m_install, "cmd_comm_report_task", "host_test_2")[0].body, text);
    EXPECT_TRUE(WaitFor([&] { return !TestSupport::FileExists(path); }, kStartWait));

    worker->Signal(SIGTERM);
    EXPECT_EQ(worker->Wait(kStopWait).exitCode, 0);
}

TEST_F(CorvaniteProcessTest, DurationEndsTheRunWithExitZero) {
    auto worker = StartWorker(*m_install, {"--duration", "1"});
    auto result = worker->Wait(kStopWait);
    EXPECT_FALSE(result.timedOut);
    EXPECT_TRUE(result.exited) << "stderr: " << worker->Stderr();
    EXPECT_EQ(result.exitCode, 0) << "stderr: " << worker->Stderr();
}

// The worker's signal dispositions as a terminal session hands them over, whatever the test runner
// was started with (under nohup, SIGHUP would come ignored).
std::unique_ptr<TestSupport::ChildProcess> StartWorkerWithSighup(const TestSupport::TempInstall& install,
                                                                 void (*disposition)(int)) {
    struct sigaction wanted {};
    struct sigaction previous {};
    wanted.sa_handler = disposition;
    sigemptyset(&wanted.sa_mask);
    ::sigaction(SIGHUP, &wanted, &previous);
    auto worker = StartWorker(install);
    ::sigaction(SIGHUP, &previous, nullptr);
    return worker;
}

const char* StopSignalName(int signal) {
    return signal == SIGTERM ? "SIGTERM" : signal == SIGINT ? "SIGINT" : signal == SIGHUP ? "SIGHUP" : "?";
}

// --help: the usage on stdout, exit 0, and nothing started (no log written).
TEST_F(CorvaniteProcessTest, HelpPrintsTheUsageAndExitsZero) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--help"}, {"-h"}, {"--install-dir", m_install->Root(), "--help"}}) {
        SCOPED_TRACE(args.back() + " after " + std::to_string(args.size() - 1) + " other arguments");
        std::string out;
        std::string err;
        auto result = TestSupport::ChildProcess::Run(m_install->Path("bin/corvanite"), args, kStopWait, &out, &err);
        ASSERT_TRUE(result.exited) << err;
        EXPECT_EQ(result.exitCode, 0) << err;
        EXPECT_EQ(err, "");
        EXPECT_EQ(out.rfind("usage: corvanite [--install-dir DIR] [--duration SECONDS]\n", 0), 0u) << out;
        for (const char* option : {"--install-dir", "--duration", "--help"}) {
            EXPECT_NE(out.find(option), std::string::npos) << option << " in " << out;
        }
    }
    EXPECT_FALSE(TestSupport::FileExists(m_install->Path("log/corvanite.log")));
}

// A stop signal right after a burst of messages was queued: exit 0, every message in the file,
// once each and in order, and the stop logged. SIGHUP too: a foreground worker whose terminal
// closes stops as on SIGTERM.
class CorvaniteStopSignalTest : public CorvaniteProcessTest, public ::testing::WithParamInterface<int> {};

TEST_P(CorvaniteStopSignalTest, StopsCleanlyWithNothingQueuedLost) {
    constexpr unsigned int kCount = 5000;
    auto worker = StartWorkerWithSighup(*m_install, SIG_DFL);
    m_install->WriteCommand("host_test_burst_10001", "burst", "{\"count\":" + std::to_string(kCount) + "}");
    const std::string marker = m_install->Path("run/host_test_burst.done");
    ASSERT_TRUE(WaitFor([&] { return TestSupport::FileExists(marker); }, kStartWait)) << "stderr: " << worker->Stderr();
    ASSERT_EQ(TestSupport::ReadFile(marker), std::to_string(kCount)) << "every message was queued";

    ASSERT_EQ(worker->Signal(GetParam()), 0);
    auto result = worker->Wait(kStopWait);
    ASSERT_TRUE(result.exited) << "stderr: " << worker->Stderr();
    EXPECT_EQ(result.exitCode, 0);

    std::vector<ReportLine> lines = ReportLinesWithId(*m_install, "cmd_comm_report_task", "host_test_3");
    ASSERT_EQ(lines.size(), kCount);
    for (unsigned int seq = 0; seq < kCount; ++seq) {
        ASSERT_EQ(lines[seq].body, "{\"seq\":" + std::to_string(seq) + "}");
    }
    const std::string log = TestSupport::ReadFile(m_install->Path("log/corvanite.log"));
    EXPECT_NE(log.find(std::string(StopSignalName(GetParam())) + " received; stopping"), std::string::npos) << log;
    EXPECT_NE(log.find("engine stopped"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Signals, CorvaniteStopSignalTest, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(info.param == SIGTERM ? "Sigterm"
                                                : info.param == SIGINT ? "Sigint"
                                                                       : "Sighup");
                         });

// A worker started with SIGHUP ignored (nohup, as the service script starts it) keeps ignoring it:
// it stops on the SIGTERM after it.
TEST_F(CorvaniteProcessTest, AnIgnoredSighupStaysIgnored) {
    auto worker = StartWorkerWithSighup(*m_install, SIG_IGN);
    const std::string log = m_install->Path("log/corvanite.log");
    ASSERT_TRUE(WaitFor([&] { return TestSupport::ReadFile(log).find("engine starting") != std::string::npos; },
                        kStartWait))
        << "stderr: " << worker->Stderr();
    ASSERT_EQ(worker->Signal(SIGHUP), 0);
    ASSERT_EQ(worker->Signal(SIGTERM), 0);
    auto result = worker->Wait(kStopWait);
    ASSERT_TRUE(result.exited) << "stderr: " << worker->Stderr();
    EXPECT_EQ(result.exitCode, 0);
    const std::string text = TestSupport::ReadFile(log);
    EXPECT_NE(text.find("SIGTERM received; stopping"), std::string::npos) << text;
    EXPECT_EQ(text.find("SIGHUP"), std::string::npos) << text;
}

// Start failures: one clear line on stderr and a nonzero exit.
struct StartFailure {
    const char* name;
    bool withModule;
    bool noEntryModule;
    // "{root}" stands for the installation directory, "{tmp}" for a scratch directory.
    std::vector<std::string> args;
    const char* mentions;  // the line names the cause
};

void PrintTo(const StartFailure& failure, std::ostream* out) { *out << failure.name; }

class CorvaniteStartFailureTest : public ::testing::TestWithParam<StartFailure> {};

std::string Expand(const std::string& text, const std::string& root, const std::string& tmp) {
    std::string out = text;
    for (const auto& pair : {std::make_pair(std::string("{root}"), root), std::make_pair(std::string("{tmp}"), tmp)}) {
        size_t at;
        while ((at = out.find(pair.first)) != std::string::npos) {
            out.replace(at, pair.first.size(), pair.second);
        }
    }
    return out;
}

TEST_P(CorvaniteStartFailureTest, WritesOneStderrLineAndExitsNonzero) {
    const StartFailure& c = GetParam();
    auto install = MakeInstall(c.withModule, c.noEntryModule ? NoEntryModulePath() : "");
    TestSupport::TempDir scratch;
    TestSupport::WriteFile(scratch.Path("plain-file"), "not a directory\n");
    std::vector<std::string> args;
    for (const std::string& arg : c.args) {
        args.push_back(Expand(arg, install->Root(), scratch.Path()));
    }
    std::string out;
    std::string err;
    auto result = TestSupport::ChildProcess::Run(install->Path("bin/corvanite"), args, kStopWait, &out, &err);
    ASSERT_FALSE(result.timedOut);
    EXPECT_TRUE(result.exited) << err;
    EXPECT_NE(result.exitCode, 0);
    std::vector<std::string> lines = NonEmptyLines(err);
    ASSERT_EQ(lines.size(), 1u) << "stderr: " << err;
    EXPECT_NE(lines[0].find(Expand(c.mentions, install->Root(), scratch.Path())), std::string::npos) << lines[0];
}

INSTANTIATE_TEST_SUITE_P(
    Causes, CorvaniteStartFailureTest,
    ::testing::Values(
        StartFailure{"MissingModuleLibrary", false, false, {"--install-dir", "{root}"}, "libpelmora_module.so"},
        StartFailure{"LibraryWithoutEntryPoint", true, true, {"--install-dir", "{root}"}, "CreateModule"},
        StartFailure{"MissingInstallDir", true, false, {"--install-dir", "{tmp}/absent"}, "{tmp}/absent"},
        StartFailure{"InstallDirIsAFile", true, false, {"--install-dir", "{tmp}/plain-file"}, "{tmp}/plain-file"},
        StartFailure{"UnknownOption", true, false, {"--install-dir", "{root}", "--no-such-option"}, "no-such-option"},
        StartFailure{"DurationNotANumber", true, false, {"--install-dir", "{root}", "--duration", "soon"}, "soon"}),
    [](const ::testing::TestParamInfo<StartFailure>& info) { return std::string(info.param.name); });

}  // namespace
