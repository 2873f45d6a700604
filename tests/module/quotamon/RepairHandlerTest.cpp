// The three repair handlers with real child processes: the daemon started again (a stand-in
// program that records its arguments, and the real stand-in daemon), the heap trimmed above the
// memory threshold, the agent restarted through its service script above 4096 descriptors.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "feature/quotamon/detector/ProcessDescriptorItem.h"
#include "feature/quotamon/handler/DaemonHealthHandler.h"
#include "feature/quotamon/handler/WorkerHighHandleHandler.h"
#include "feature/quotamon/handler/WorkerHighMemHandler.h"
#include "framework/ConfigManager.h"
#include "sdk/PathUtils.h"
#include "support/ChildProcess.h"
#include "support/LogCapture.h"
#include "support/TempInstall.h"
#include "support/WaitFor.h"
#include "utils/PelmoraUtils.h"

using namespace std::chrono_literals;

namespace {

using ResultMap = std::map<std::string, _ITEM_INFO>;
using Values = std::map<std::string, std::string>;

constexpr unsigned long kTick = 987654321;

// A program in the installation's bin/ that appends its arguments (one line per run) to a file.
void WriteRecorder(const std::string& path, const std::string& record, int exitCode) {
    TestSupport::WriteFile(path, "#!/bin/bash\necho \"$*\" >> '" + record + "'\nexit " + std::to_string(exitCode) + "\n");
    chmod(path.c_str(), 0755);
}

// A stand-in that records its pid (one line per run) and, while `gate` exists, hangs as a start
// that never returns would.
void WriteHangingProgram(const std::string& path, const std::string& record, const std::string& gate) {
    TestSupport::WriteFile(path, "#!/bin/bash\necho $$ >> '" + record + "'\nif [ -e '" + gate +
                                     "' ]; then exec sleep 120; fi\nexit 0\n");
    chmod(path.c_str(), 0755);
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

// Kills the recorded runs that still hang when a test ends early.
struct KillRecorded {
    std::string record;
    ~KillRecorded() {
        for (const std::string& pid : Lines(TestSupport::ReadFile(record))) {
            if (!pid.empty()) kill(static_cast<pid_t>(std::stol(pid)), SIGKILL);
        }
    }
};

// After `attempts` failed attempts against one hanging first run (`pid`): at most one thread
// waits on it, every attempt logged `failed` and nothing else under `about`, and each attempt
// after the first logged that the earlier `what` (e.g. "start of pellidrom") still runs, at info.
void ExpectAttemptsWaitedForOneRun(const TestSupport::LogCapture& log, size_t threads, const std::string& pid,
                                   size_t attempts, const std::string& about, const std::string& failed,
                                   const std::string& what) {
    EXPECT_LE(TestSupport::ThreadCount(), threads + 1);
    EXPECT_EQ(log.FindContaining(failed).size(), attempts);
    EXPECT_EQ(log.FindContaining(about).size(), attempts);
    const auto waiting =
        log.FindContaining("an earlier " + what + " (pid " + pid + ") still runs; no other is started until it ends");
    ASSERT_EQ(waiting.size(), attempts - 1);
    EXPECT_EQ(waiting[0].priority, 6);
}

std::string ResultOf(const ResultMap& result, const std::string& handler) {
    auto found = result.find(handler);
    if (found == result.end()) return "(no item)";
    EXPECT_EQ(found->second.time, kTick);
    EXPECT_EQ(found->second.values.size(), 1u);
    auto text = found->second.values.find("result");
    return text == found->second.values.end() ? "(no result)" : text->second;
}

class RepairHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        Framework::ConfigManager::GetInstance().SetConfigPath(install.Path("conf/framework.conf"));
        PelmoraUtils::GetInstance()->GetLogger();
    }
    void TearDown() override { Framework::ConfigManager::GetInstance().SetConfigPath(""); }

    void Config(const std::string& text) { install.WriteFrameworkConf(text); }

    TestSupport::LogCapture log{8};
    TestSupport::TempInstall install;
};

// ---- daemon health -----------------------------------------------------------------------------

TEST_F(RepairHandlerTest, DaemonRestartsNotAllowedStartNothingAndReadNothing) {
    Config("daemon_restart_enabled=false\n");
    const std::string record = install.Path("run/started");
    WriteRecorder(install.Path("bin/pellidrom"), record, 0);
    DaemonHealthHandler handler;
    ASSERT_TRUE(handler.Init());
    EXPECT_EQ(handler.GetProgramPath(), install.Root() + "/bin/pellidrom");
    ResultMap result;  // no daemon item: would mean "start" if it were read
    EXPECT_FALSE(handler.DoCheck(kTick, result));
    EXPECT_EQ(ResultOf(result, "daemon_health_handler"), "not need.");
    EXPECT_FALSE(TestSupport::FileExists(record));
    EXPECT_TRUE(log.FindContaining("start pellidrom").empty());
}

struct DaemonCase {
    const char* name;
    bool withItem;
    Values item;
    bool start;
};

void PrintTo(const DaemonCase& c, std::ostream* os) { *os << c.name; }

class DaemonHealthCases : public RepairHandlerTest, public ::testing::WithParamInterface<DaemonCase> {};

TEST_P(DaemonHealthCases, StartsTheDaemonOnlyWhenItIsMissingDeletedOrReplaced) {
    const DaemonCase& c = GetParam();
    Config("daemon_restart_enabled=true\n");
    const std::string record = install.Path("run/started");
    WriteRecorder(install.Path("bin/pellidrom"), record, 0);
    DaemonHealthHandler handler;
    handler.Init();
    ResultMap result;
    if (c.withItem) result["procmon_daemon_detector"].values = c.item;
    EXPECT_TRUE(handler.DoCheck(kTick, result));
    if (c.start) {
        EXPECT_EQ(ResultOf(result, "daemon_health_handler"), "pellidrom start success.");
        EXPECT_EQ(TestSupport::ReadFile(record), "--daemon\n");
        EXPECT_TRUE(log.Contains("start pellidrom -> true, exitCode=0"));
    } else {
        EXPECT_EQ(ResultOf(result, "daemon_health_handler"), "pellidrom does not need restart.");
        EXPECT_FALSE(TestSupport::FileExists(record));
        EXPECT_TRUE(log.FindContaining("start pellidrom").empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Items, DaemonHealthCases,
    ::testing::Values(
        DaemonCase{"healthy", true, {{"pid", "1234"}, {"deleted", "false"}, {"matched", "true"}}, false},
        DaemonCase{"deleted", true, {{"pid", "1234"}, {"deleted", "true"}, {"matched", "true"}}, true},
        DaemonCase{"not_matched", true, {{"pid", "1234"}, {"deleted", "false"}, {"matched", "false"}}, true},
        DaemonCase{"pid_zero", true, {{"pid", "0"}, {"deleted", "false"}, {"matched", "true"}}, true},
        DaemonCase{"pid_not_a_number", true, {{"pid", "12x"}, {"deleted", "false"}, {"matched", "true"}}, true},
        DaemonCase{"no_item", false, {}, true}),
    [](const ::testing::TestParamInfo<DaemonCase>& info) { return std::string(info.param.name); });

TEST_F(RepairHandlerTest, AFailedStartIsReportedWithItsExitCode) {
    Config("daemon_restart_enabled=true\n");
    DaemonHealthHandler handler;
    handler.Init();
    ResultMap result;
    // No program at all: nothing started, the exit code keeps its preset.
    EXPECT_FALSE(handler.DoCheck(kTick, result));
    EXPECT_EQ(ResultOf(result, "daemon_health_handler"), "pellidrom start failed");
    EXPECT_TRUE(log.Contains("start pellidrom -> false, exitCode=-1"));

    WriteRecorder(install.Path("bin/pellidrom"), install.Path("run/started"), 1);  // e.g. "already running"
    ResultMap again;
    EXPECT_FALSE(handler.DoCheck(kTick, again));
    EXPECT_EQ(ResultOf(again, "daemon_health_handler"), "pellidrom start failed");
    EXPECT_TRUE(log.Contains("start pellidrom -> false, exitCode=1"));
}

// A daemon start that hangs is left running once; the cycles after it start no other child and
// no other reaper thread until it ends, and then the daemon is started again.
TEST_F(RepairHandlerTest, AHangingDaemonStartIsNotRepeatedWhileItRuns) {
    Config("daemon_restart_enabled=true\n");
    const std::string record = install.Path("run/started");
    const std::string gate = install.Path("run/hang");
    KillRecorded cleanup{record};
    WriteHangingProgram(install.Path("bin/pellidrom"), record, gate);
    TestSupport::WriteFile(gate, "");
    DaemonHealthHandler handler;
    handler.Init();
    const size_t threads = TestSupport::ThreadCount();
    ResultMap first;
    EXPECT_FALSE(handler.DoCheck(kTick, first));  // waits out the command runner's bound
    EXPECT_EQ(ResultOf(first, "daemon_health_handler"), "pellidrom start failed");
    EXPECT_TRUE(log.Contains("start pellidrom -> false, exitCode=-1"));
    for (int cycle = 0; cycle < 3; ++cycle) {
        ResultMap again;
        EXPECT_FALSE(handler.DoCheck(kTick, again));
        EXPECT_EQ(ResultOf(again, "daemon_health_handler"), "pellidrom start failed");
    }
    const std::vector<std::string> runs = Lines(TestSupport::ReadFile(record));
    ASSERT_EQ(runs.size(), 1u);
    // Every failed attempt says so, and each one that found the first start still running names it.
    ExpectAttemptsWaitedForOneRun(log, threads, runs[0], 4u, "start pellidrom", "start pellidrom -> false, exitCode=-1",
                                  "start of pellidrom");

    std::remove(gate.c_str());
    ASSERT_EQ(kill(static_cast<pid_t>(std::stol(runs[0])), SIGKILL), 0);
    EXPECT_TRUE(TestSupport::WaitFor(
        [&] {
            ResultMap later;
            handler.DoCheck(kTick, later);
            return later["daemon_health_handler"].values["result"] == "pellidrom start success.";
        },
        10s));
    EXPECT_EQ(Lines(TestSupport::ReadFile(record)).size(), 2u);
    EXPECT_TRUE(log.Contains("start pellidrom -> true, exitCode=0"));
}

TEST_F(RepairHandlerTest, WithoutAnInstallationNoProgramIsLookedUpElsewhere) {
    Config("daemon_restart_enabled=true\n");
    SDK::PathUtils::SetInstallationPath("");
    DaemonHealthHandler handler;
    handler.Init();
    SDK::PathUtils::SetInstallationPath(install.Root());
    EXPECT_EQ(handler.GetProgramPath(), "");
    ResultMap result;
    EXPECT_FALSE(handler.DoCheck(kTick, result));
    EXPECT_EQ(ResultOf(result, "daemon_health_handler"), "pellidrom start failed");
    EXPECT_TRUE(log.Contains("start pellidrom -> false, exitCode=-1"));
}

TEST(RepairHandlerRealDaemon, TheStandInDaemonIsStartedDetachedAndWritesItsPidFile) {
    TestSupport::LogCapture log{8};
    TestSupport::TempInstall::Options options;
    options.linkPrograms = true;
    TestSupport::TempInstall install(options);
    Framework::ConfigManager::GetInstance().SetConfigPath(install.Path("conf/framework.conf"));
    DaemonHealthHandler handler;
    handler.Init();
    ResultMap result;
    EXPECT_TRUE(handler.DoCheck(kTick, result));
    EXPECT_EQ(ResultOf(result, "daemon_health_handler"), "pellidrom start success.");

    // The starting process exits only once the pid file is there; the daemon itself runs on in
    // a session of its own.
    const std::string pidText = TestSupport::ReadFile(install.Path("run/pellidrom.pid"));
    ASSERT_FALSE(pidText.empty());
    const pid_t pid = static_cast<pid_t>(std::stol(pidText));
    EXPECT_TRUE(TestSupport::ProcessAlive(pid));
    EXPECT_NE(getsid(pid), getsid(0));
    kill(pid, SIGTERM);
    EXPECT_TRUE(TestSupport::WaitFor([&] { return !TestSupport::ProcessAlive(pid); }, 30s));
    Framework::ConfigManager::GetInstance().SetConfigPath("");
}

// ---- worker memory -----------------------------------------------------------------------------

TEST_F(RepairHandlerTest, HeapIsTrimmedOnlyAboveTheThresholdInWholeMiB) {
    const uint64_t pagesPerMiB = (1u << 20) / static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    struct Case {
        uint32_t threshold;
        const char* resident;  // null: no memory item
        bool trim;
        uint64_t mem;  // logged when trimmed
    };
    const std::string at = std::to_string(100 * pagesPerMiB);
    const std::string above = std::to_string(101 * pagesPerMiB);
    const std::string justBelow = std::to_string(101 * pagesPerMiB - 1);
    const std::string oneBelow = std::to_string(pagesPerMiB - 1);
    const std::string huge = "18446744073709551615";
    const Case cases[] = {
        {100, at.c_str(), false, 0},       {100, above.c_str(), true, 101}, {100, justBelow.c_str(), false, 0},
        {1, oneBelow.c_str(), false, 0},   {0, huge.c_str(), false, 0},     {100, nullptr, false, 0},
        {100, "lots", false, 0},           {1, huge.c_str(), true, UINT64_MAX / pagesPerMiB},
    };
    WorkerHighMemHandler handler;
    ASSERT_TRUE(handler.Init());
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.threshold) + " / " + (c.resident ? c.resident : "(no item)"));
        Config("worker_mem_threshold=" + std::to_string(c.threshold) + "\n");
        log.Clear();
        ResultMap result;
        if (c.resident) result["process_mem_quota_detector_2"].values = {{"resident", c.resident}};
        EXPECT_TRUE(handler.DoCheck(kTick, result));
        EXPECT_EQ(ResultOf(result, "worker_high_mem_handler"), c.trim ? "trim" : "not trim");
        const auto lines = log.FindContaining("worker mem is too high");
        if (c.trim) {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].text, "worker mem is too high, trim it. mem=" + std::to_string(c.mem) +
                                         ", threshold=" + std::to_string(c.threshold));
            EXPECT_EQ(lines[0].priority, 6);
        } else {
            EXPECT_TRUE(lines.empty());
        }
    }
}

TEST(WorkerHighMemPages, PagesBecomeWholeMiBForEveryPageSize) {
    EXPECT_EQ(WorkerHighMemHandler::PagesToMiB(256, 4096), 1u);
    EXPECT_EQ(WorkerHighMemHandler::PagesToMiB(255, 4096), 0u);
    EXPECT_EQ(WorkerHighMemHandler::PagesToMiB(16, 65536), 1u);
    EXPECT_EQ(WorkerHighMemHandler::PagesToMiB(31, 65536), 1u);
    EXPECT_EQ(WorkerHighMemHandler::PagesToMiB(3, 2u << 20), 6u);
    EXPECT_EQ(WorkerHighMemHandler::PagesToMiB(UINT64_MAX, 4096), UINT64_MAX / 256);
}

// ---- worker descriptors ------------------------------------------------------------------------

// The service-script path is worked out once per process, so these tests share one installation
// that lives as long as the test program (and is removed as it exits).
class HandleHandlerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!s_install) {
            static std::unique_ptr<TestSupport::TempInstall> owner(new TestSupport::TempInstall());
            s_install = owner.get();
            s_record = s_install->Path("run/service-calls");
        }
    }
    void SetUp() override { SDK::PathUtils::SetInstallationPath(s_install->Root()); }
    void Script(int exitCode) { WriteRecorder(s_install->Path("bin/corvanite-service.sh"), s_record, exitCode); }
    std::string Calls() const { return TestSupport::ReadFile(s_record); }
    void ClearCalls() const { std::remove(s_record.c_str()); }

    static TestSupport::TempInstall* s_install;
    static std::string s_record;
    TestSupport::LogCapture log{8};
};
TestSupport::TempInstall* HandleHandlerTest::s_install = nullptr;
std::string HandleHandlerTest::s_record;

TEST_F(HandleHandlerTest, OnlyMoreThan4096DescriptorsRestartTheAgent) {
    struct Case {
        const char* handle;  // null: no descriptor item
        bool restart;
    };
    const Case cases[] = {
        {"4096", false}, {"4097", true},  {"4,097", true}, {" 5000", true}, {"5000 ", false},
        {"", false},     {"abc", false},  {"-5000", false}, {"99999999999", false}, {nullptr, false},
        {"0", false},    {"+5000", true},
    };
    Script(0);
    WorkerHighHandleHandler handler;
    ASSERT_TRUE(handler.Init());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.handle ? std::string("[") + c.handle + "]" : std::string("(no item)"));
        ClearCalls();
        log.Clear();
        ResultMap result;
        if (c.handle) result["process_file_stats_quota_detector_2"].values = {{"handle", c.handle}};
        EXPECT_TRUE(handler.DoCheck(kTick, result));
        if (c.restart) {
            EXPECT_EQ(ResultOf(result, "worker_high_handle_handler"), "corvanite restart success.");
            EXPECT_EQ(Calls(), "restart\n");
            EXPECT_TRUE(log.Contains("handle is too high, restart corvanite -> true"));
        } else {
            EXPECT_EQ(ResultOf(result, "worker_high_handle_handler"), "handle not high.");
            EXPECT_EQ(Calls(), "");
            EXPECT_TRUE(log.FindContaining("handle is too high").empty());
        }
    }
}

// The worker measures itself: with exactly 4096 descriptors open the count read for it is 4096
// (not the 4097 that the descriptor opened to list them would make) and nothing is restarted;
// one more and the restart runs.
TEST_F(HandleHandlerTest, AWorkerHoldingExactly4096DescriptorsIsNotRestarted) {
    rlimit old{};
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &old));
    rlimit raised = old;
    if (raised.rlim_cur < 8192) raised.rlim_cur = std::min<rlim_t>(8192, raised.rlim_max);
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &raised));
    if (raised.rlim_cur < 4200) GTEST_SKIP() << "descriptor limit too low";
    auto probe = [] {
        int count = 0;
        for (int fd = 0; fd < 8192; ++fd) count += fcntl(fd, F_GETFD) != -1;
        return count;
    };
    std::vector<int> held;
    const int spare = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(spare, 0);
    held.push_back(spare);
    for (int count = probe(); count < 4096; ++count) {
        const int fd = fcntl(spare, F_DUPFD_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        held.push_back(fd);
    }
    ASSERT_EQ(4096, probe());
    Script(0);
    WorkerHighHandleHandler handler;
    handler.Init();
    auto check = [&handler](ResultMap& result) {
        const auto counts = ProcessDescriptorItem::Get(result, static_cast<uint32_t>(getpid()), kTick);
        result["process_file_stats_quota_detector_2"].values = {{"handle", counts.at("handle")}};
        handler.DoCheck(kTick, result);
        return counts.at("handle");
    };
    ClearCalls();
    ResultMap at;
    EXPECT_EQ("4096", check(at));
    EXPECT_EQ(ResultOf(at, "worker_high_handle_handler"), "handle not high.");
    EXPECT_EQ(Calls(), "");

    held.push_back(fcntl(spare, F_DUPFD_CLOEXEC, 0));
    ResultMap above;
    EXPECT_EQ("4097", check(above));
    EXPECT_EQ(ResultOf(above, "worker_high_handle_handler"), "corvanite restart success.");
    EXPECT_EQ(Calls(), "restart\n");
    for (int fd : held) close(fd);
    setrlimit(RLIMIT_NOFILE, &old);
}

// The same bound for the agent's restart: a service script that hangs is not run again while it runs.
TEST_F(HandleHandlerTest, AHangingRestartIsNotRepeatedWhileItRuns) {
    const std::string record = s_install->Path("run/restarts");
    const std::string gate = s_install->Path("run/hang");
    std::remove(record.c_str());
    KillRecorded cleanup{record};
    WriteHangingProgram(s_install->Path("bin/corvanite-service.sh"), record, gate);
    TestSupport::WriteFile(gate, "");
    WorkerHighHandleHandler handler;
    handler.Init();
    const size_t threads = TestSupport::ThreadCount();
    for (int cycle = 0; cycle < 3; ++cycle) {
        ResultMap result;
        result["process_file_stats_quota_detector_2"].values = {{"handle", "5000"}};
        EXPECT_FALSE(handler.DoCheck(kTick, result));
        EXPECT_EQ(ResultOf(result, "worker_high_handle_handler"), "corvanite restart failed");
    }
    const std::vector<std::string> runs = Lines(TestSupport::ReadFile(record));
    ASSERT_EQ(runs.size(), 1u);
    // Every failed attempt says so, and each one that found the first restart still running names it.
    ExpectAttemptsWaitedForOneRun(log, threads, runs[0], 3u, "handle is too high",
                                  "handle is too high, restart corvanite -> false", "restart of corvanite");

    std::remove(gate.c_str());
    ASSERT_EQ(kill(static_cast<pid_t>(std::stol(runs[0])), SIGKILL), 0);
    EXPECT_TRUE(TestSupport::WaitFor(
        [&] {
            ResultMap later;
            later["process_file_stats_quota_detector_2"].values = {{"handle", "5000"}};
            handler.DoCheck(kTick, later);
            return later["worker_high_handle_handler"].values["result"] == "corvanite restart success.";
        },
        10s));
    EXPECT_EQ(Lines(TestSupport::ReadFile(record)).size(), 2u);
}

TEST_F(HandleHandlerTest, AFailedRestartIsReportedAndTheScriptPathIsKeptFromItsFirstUse) {
    Script(1);
    WorkerHighHandleHandler handler;
    handler.Init();
    ResultMap result;
    result["process_file_stats_quota_detector_2"].values = {{"handle", "5000"}};
    EXPECT_FALSE(handler.DoCheck(kTick, result));
    EXPECT_EQ(ResultOf(result, "worker_high_handle_handler"), "corvanite restart failed");
    EXPECT_TRUE(log.Contains("handle is too high, restart corvanite -> false"));

    const std::string first = handler.GetCorvaniteServicePath();
    EXPECT_EQ(first, s_install->Root() + "/bin/corvanite-service.sh");
    SDK::PathUtils::SetInstallationPath("/elsewhere");
    EXPECT_EQ(WorkerHighHandleHandler().GetCorvaniteServicePath(), first);
    SDK::PathUtils::SetInstallationPath(s_install->Root());
}

}  // namespace
