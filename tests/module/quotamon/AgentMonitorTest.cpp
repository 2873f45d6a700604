// The agent process monitors and the detector base: how the daemon is found through its pid file
// and checked against its configured executable, how the worker describes itself, how items are
// written into the cycle's result map.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>
#include <type_traits>

#include "feature/quotamon/detector/DaemonDetector.h"
#include "feature/quotamon/detector/WorkerDetector.h"
#include "sdk/PathUtils.h"
#include "sdk/TimeUtils.h"
#include "support/FakeProcTree.h"
#include "support/TempInstall.h"

namespace {

using ResultMap = std::map<std::string, _ITEM_INFO>;
using Values = std::map<std::string, std::string>;

class AgentMonitorTest : public ::testing::Test {
protected:
    void SetUp() override { proc.Apply(); }

    std::string Install() const { return install.Root() + "/"; }
    std::string DaemonExe() const { return Install() + "bin/pellidrom"; }
    void WritePidFile(const std::string& text) { TestSupport::WriteFile(install.Path("run/pellidrom.pid"), text); }

    // Runs the daemon monitor once and returns its item; the item's time must be a tick taken
    // during the check.
    _ITEM_INFO CheckDaemon(DaemonDetector& daemon, ResultMap& result) {
        const uint64_t before = SDK::TimeUtils::GetCurrentSystemTickUsed();
        EXPECT_TRUE(daemon.DoCheck(before, result));
        const uint64_t after = SDK::TimeUtils::GetCurrentSystemTickUsed();
        auto found = result.find("procmon_daemon_detector");
        if (found == result.end()) {
            ADD_FAILURE() << "no daemon item";
            return _ITEM_INFO();
        }
        EXPECT_GE(found->second.time, before);
        EXPECT_LE(found->second.time, after);
        return found->second;
    }

    TestSupport::TempInstall install;
    TestSupport::FakeProcTree proc;
};

TEST_F(AgentMonitorTest, DaemonInitDerivesPidFileAndDefaultPathFromTheInstallation) {
    DaemonDetector daemon;
    daemon.SetPid(77);
    EXPECT_EQ(daemon.GetName(), "procmon_daemon_detector");
    ASSERT_TRUE(daemon.Init());
    EXPECT_EQ(daemon.GetPidFilePath(), Install() + "run/pellidrom.pid");
    EXPECT_EQ(daemon.GetPath(), DaemonExe());
    EXPECT_EQ(daemon.GetPid(), 0u);
}

struct DaemonCase {
    const char* name;
    const char* pidFile;  // null: no pid file
    const char* exeLink;  // relative to the installation; null: no exe link for pid 4321
    const char* pid;
    const char* path;     // relative to the installation ("" = the installation itself)
    const char* deleted;
};

void PrintTo(const DaemonCase& c, std::ostream* os) { *os << c.name; }

class DaemonMonitorCases : public AgentMonitorTest, public ::testing::WithParamInterface<DaemonCase> {};

TEST_P(DaemonMonitorCases, ItemShowsWhatWasFound) {
    const DaemonCase& c = GetParam();
    if (c.pidFile != nullptr) {
        WritePidFile(c.pidFile);
    }
    proc.AddPid(4321, "pellidrom");
    if (c.exeLink != nullptr) {
        proc.AddLink("4321/exe", Install() + c.exeLink);
    }
    DaemonDetector daemon;
    daemon.Init();
    daemon.SetPath(DaemonExe());
    ResultMap result;
    const _ITEM_INFO item = CheckDaemon(daemon, result);
    EXPECT_EQ(item.values, (Values{{"pid", c.pid},
                                   {"path", Install() + c.path},
                                   {"deleted", c.deleted},
                                   {"matched", "true"}}));
    EXPECT_EQ(result.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Daemon, DaemonMonitorCases,
    ::testing::Values(
        DaemonCase{"Running", "4321\n", "bin/pellidrom", "4321", "bin/pellidrom", "false"},
        DaemonCase{"DeletedExecutableStillCounts", "4321", "bin/pellidrom (deleted)", "4321", "bin/pellidrom",
                   "true"},
        DaemonCase{"OtherExecutableByOneCharacter", "4321", "bin/pellidrox", "0", "bin/pellidrox", "false"},
        DaemonCase{"LongerExecutableName", "4321", "bin/pellidrom2", "0", "bin/pellidrom2", "false"},
        DaemonCase{"NoPidFile", nullptr, "bin/pellidrom", "0", "", "false"},
        DaemonCase{"MalformedPidFile", "pellidrom", "bin/pellidrom", "0", "", "false"},
        DaemonCase{"PidWithoutProcess", "999999", nullptr, "0", "", "false"},
        DaemonCase{"ProcessWithoutExeLink", "4321", nullptr, "0", "", "false"}),
    [](const ::testing::TestParamInfo<DaemonCase>& info) { return std::string(info.param.name); });

TEST_F(AgentMonitorTest, DaemonComparesWithTheConfiguredPathNotTheDefault) {
    WritePidFile("4321");
    proc.AddPid(4321, "pellidrom", "/opt/elsewhere/pellidrom");
    DaemonDetector daemon;
    daemon.Init();
    ResultMap result;
    EXPECT_EQ(CheckDaemon(daemon, result).values.at("pid"), "0");
    daemon.SetPath("/opt/elsewhere/pellidrom");
    EXPECT_EQ(CheckDaemon(daemon, result).values.at("pid"), "4321");
}

TEST_F(AgentMonitorTest, DaemonPidFilePathIsFixedAtInit) {
    DaemonDetector daemon;
    daemon.Init();
    const std::string fixed = daemon.GetPidFilePath();
    TestSupport::TempInstall other;  // moves the installation path elsewhere
    EXPECT_EQ(daemon.GetPidFilePath(), fixed);
    WritePidFile("4321");  // in the first installation
    proc.AddPid(4321, "pellidrom", DaemonExe());
    daemon.SetPath(DaemonExe());
    ResultMap result;
    EXPECT_EQ(CheckDaemon(daemon, result).values.at("pid"), "4321");
}

TEST_F(AgentMonitorTest, SecondWriteReplacesTheWholeItem) {
    ResultMap result;
    result["procmon_daemon_detector"].values = {{"stale", "1"}, {"pid", "99"}};
    result["procmon_daemon_detector"].time = 5;
    result["other"].values = {{"kept", "yes"}};
    DaemonDetector daemon;
    daemon.Init();
    const _ITEM_INFO item = CheckDaemon(daemon, result);
    EXPECT_EQ(item.values.count("stale"), 0u);
    EXPECT_EQ(item.values.at("pid"), "0");
    EXPECT_NE(item.time, 5u);
    EXPECT_EQ(result.at("other").values, (Values{{"kept", "yes"}}));
}

TEST_F(AgentMonitorTest, WorkerDescribesTheProcessThatHostsIt) {
    const std::string self = std::to_string(getpid());
    proc.AddLink(self + "/exe", "/opt/agent/bin/corvanite (deleted)");
    WorkerDetector worker;
    EXPECT_EQ(worker.GetName(), "procmon_worker_detector");
    EXPECT_TRUE(worker.Init());
    ResultMap result;
    const uint64_t before = SDK::TimeUtils::GetCurrentSystemTickUsed();
    EXPECT_TRUE(worker.DoCheck(0, result));
    const uint64_t after = SDK::TimeUtils::GetCurrentSystemTickUsed();
    const _ITEM_INFO& item = result.at("procmon_worker_detector");
    EXPECT_EQ(item.values, (Values{{"pid", self},
                                   {"path", "/opt/agent/bin/corvanite"},
                                   {"deleted", "true"},
                                   {"matched", "true"}}));
    EXPECT_GE(item.time, before);
    EXPECT_LE(item.time, after);
}

TEST_F(AgentMonitorTest, WorkerWithoutReadableExeStillWritesItsPid) {
    WorkerDetector worker;
    ResultMap result;
    EXPECT_TRUE(worker.DoCheck(0, result));
    EXPECT_EQ(result.at("procmon_worker_detector").values,
              (Values{{"pid", std::to_string(getpid())}, {"path", ""}, {"deleted", "false"}, {"matched", "true"}}));
}

TEST_F(AgentMonitorTest, DetectorAccessorsStoreAndReturnIndependentCopies) {
    WorkerDetector worker;
    EXPECT_EQ(worker.GetPid(), 0u);
    EXPECT_EQ(worker.GetPath(), "");
    EXPECT_EQ(worker.GetType(), SWITCH_TYPE_SYSTEM);
    EXPECT_EQ(worker.GetQuotaType(), QUOTA_TYPE_CPU);
    worker.SetPath("/opt/agent/bin/corvanite");
    worker.SetType(SWITCH_TYPE_WORKER);
    worker.SetQuotaType(QUOTA_TYPE_PROC_STATUS);
    worker.SetPid(12);
    // A copy, not a reference into the detector: no caller can change the path through it.
    static_assert(std::is_same_v<decltype(worker.GetPath()), std::string>, "GetPath returns a copy");
    EXPECT_EQ(worker.GetPath(), "/opt/agent/bin/corvanite");
    EXPECT_EQ(worker.GetType(), SWITCH_TYPE_WORKER);
    EXPECT_EQ(worker.GetQuotaType(), QUOTA_TYPE_PROC_STATUS);
    EXPECT_EQ(worker.GetPid(), 12u);
}

TEST(QuotaDetectorItemKey, PerProcessKeysCarryTheSwitchTypeSuffix) {
    EXPECT_EQ(QuotaDetector::ItemKey("process_mem_quota_detector", SWITCH_TYPE_WORKER), "process_mem_quota_detector_2");
    EXPECT_EQ(QuotaDetector::ItemKey("process_cpu_quota_detector", SWITCH_TYPE_DAEMON), "process_cpu_quota_detector_1");
}

}  // namespace
