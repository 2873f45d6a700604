// The collection task: registration, the checker gate and its counts, the policy version check,
// the pid hand-over from the agent process monitors, cancellation.
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "feature/quotamon/detector/DaemonDetector.h"
#include "feature/quotamon/detector/WorkerDetector.h"
#include "feature/quotamon/policy/QuotaCollectTaskPolicy.h"
#include "feature/quotamon/task/QuotaCollectTask.h"
#include "framework/Module.h"
#include "framework/Policy.h"
#include "sdk/InnerCpuCtrlUtils.h"
#include "sdk/JsonUtils.h"
#include "sdk/TimeUtils.h"
#include "support/FakeProcTree.h"
#include "support/LogCapture.h"
#include "support/TempInstall.h"
#include "support/WaitFor.h"
#include "utils/PelmoraUtils.h"

namespace {

using Engine::QuotaCollectTask;
using Engine::QuotaCollectTaskPolicy;
using ResultMap = std::map<std::string, _ITEM_INFO>;

constexpr unsigned long kSixtySeconds = 60000000000UL;

// Counts every call the cycle makes on it; writes an item when told to.
class FakeDetector : public QuotaDetector {
public:
    explicit FakeDetector(const std::string& name) : QuotaDetector(name) {}
    bool Init() override {
        ++inits;
        return true;
    }
    void SetPid(unsigned int pid) override {
        ++setPids;
        QuotaDetector::SetPid(pid);
    }
    bool PreCheck(unsigned long tick) override {
        ++preChecks;
        return QuotaDetector::PreCheck(tick) && preCheckResult;
    }
    bool DoCheck(unsigned long tick, ResultMap& result) override {
        ticks.push_back(tick);
        pids.push_back(GetPid());
        if (onCheck) {
            onCheck(result);
        }
        return doCheckResult;
    }
    void PostCheck(unsigned long tick) override {
        ++postChecks;
        QuotaDetector::PostCheck(tick);
    }
    void DeInit() override { ++deinits; }

    bool preCheckResult = true;
    bool doCheckResult = true;
    std::function<void(ResultMap&)> onCheck;
    int inits = 0, setPids = 0, preChecks = 0, postChecks = 0, deinits = 0;
    std::vector<unsigned long> ticks;
    std::vector<unsigned int> pids;  // the pid it held when checked
    size_t Checks() const { return ticks.size(); }
};

// A handler that keeps a copy of the result map it was given.
class RecordingHandler : public SDK::BaseChecker {
public:
    explicit RecordingHandler(const std::string& name = "recording_handler") : SDK::BaseChecker(name) {}
    bool Init() override { return true; }
    bool DoCheck(unsigned long tick, ResultMap& result) override {
        ticks.push_back(tick);
        seen = result;
        return doCheckResult;
    }
    void DeInit() override { ++deinits; }
    bool doCheckResult = true;
    std::vector<unsigned long> ticks;
    ResultMap seen;
    int deinits = 0;
};

// A task policy of another class under the collection task's name.
class ForeignPolicy : public Framework::TaskPolicy {
public:
    ForeignPolicy() : Framework::TaskPolicy("quota_collect_repeat_task") {}
    bool Parse(const std::string&) override { return true; }
};

std::shared_ptr<FakeDetector> Fake(const std::string& name) { return std::make_shared<FakeDetector>(name); }

// Writes a monitor item holding `values`.
std::function<void(ResultMap&)> WritesItem(const std::string& key, std::map<std::string, std::string> values) {
    return [key, values](ResultMap& result) {
        auto copy = values;
        QuotaDetector::WriteItem(result, key, 1, std::move(copy));
    };
}

std::vector<std::string> Names(const QuotaCollectTask::DetectorList& list) {
    std::vector<std::string> names;
    for (const auto& entry : list) {
        names.push_back(entry->GetName());
    }
    return names;
}

// Unit tests of the cycle start no daemon: the repair handler that would is told not to.
void DaemonRestartOff(TestSupport::TempInstall& install) {
    install.WriteFrameworkConf("daemon_restart_enabled=false\n");
}

class QuotaCollectTaskTest : public ::testing::Test {
protected:
    // A task whose lists hold only what the test adds.
    static void EmptyLists(QuotaCollectTask& task) {
        CleanCheckers(task.SystemDetectors());
        CleanCheckers(task.AgentDetectors());
        CleanCheckers(task.DaemonDetectors());
        CleanCheckers(task.WorkerDetectors());
        CleanCheckers(task.Handlers());
    }

    std::shared_ptr<FakeDetector> AddFake(QuotaCollectTask& task, QuotaCollectTask::DetectorList& list,
                                          const std::string& name, SWITCH_TYPE type, QUOTA_TYPE quota) {
        auto fake = Fake(name);
        EXPECT_TRUE(task.AddDetector(fake, type, quota, "", list));
        return fake;
    }

    static void InstallPolicy(QuotaCollectTask& task, const std::shared_ptr<Framework::TaskPolicy>& policy) {
        task.SetTaskPolicy(policy.get(), policy);
    }

    static std::shared_ptr<QuotaCollectTaskPolicy> PolicyFrom(const std::string& text) {
        auto policy = std::make_shared<QuotaCollectTaskPolicy>("quota_collect_repeat_task");
        EXPECT_TRUE(policy->Parse(text));
        return policy;
    }

    void SetUp() override { DaemonRestartOff(install); }

    TestSupport::LogCapture log{8};
    TestSupport::TempInstall install;
};

// ----------------------------------------------------------------------------------------------
// Registration
// ----------------------------------------------------------------------------------------------

TEST_F(QuotaCollectTaskTest, ConstructorRegistersEveryCheckerEnabledAtSixtySeconds) {
    QuotaCollectTask task;
    EXPECT_EQ(task.name(), "quota_collect_repeat_task");
    EXPECT_EQ(task.GetFeatureName(), "quota_collect_feature");
    EXPECT_EQ(task.GetTaskType(), 0);
    EXPECT_EQ(task.GetDaemonPid(), 0u);
    EXPECT_EQ(task.GetWorkerPid(), 0u);

    const std::string bin = install.Root() + "/bin/";
    ASSERT_EQ(Names(task.AgentDetectors()),
              (std::vector<std::string>{"procmon_daemon_detector", "procmon_worker_detector"}));
    EXPECT_EQ(task.AgentDetectors()[0]->GetType(), SWITCH_TYPE_DAEMON);
    EXPECT_EQ(task.AgentDetectors()[0]->GetPath(), bin + "pellidrom");
    EXPECT_EQ(task.AgentDetectors()[1]->GetType(), SWITCH_TYPE_WORKER);
    EXPECT_EQ(task.AgentDetectors()[1]->GetPath(), bin + "corvanite");
    // The daemon monitor was initialised at registration: it knows its pid file.
    auto daemon = std::dynamic_pointer_cast<DaemonDetector>(task.AgentDetectors()[0]);
    ASSERT_NE(daemon, nullptr);
    EXPECT_EQ(daemon->GetPidFilePath(), install.Root() + "/run/pellidrom.pid");

    const struct {
        QuotaCollectTask::DetectorList* list;
        SWITCH_TYPE type;
        const char* program;
    } lists[] = {{&task.SystemDetectors(), SWITCH_TYPE_SYSTEM, nullptr},
                 {&task.AgentDetectors(), SWITCH_TYPE_SYSTEM, nullptr},
                 {&task.DaemonDetectors(), SWITCH_TYPE_DAEMON, "pellidrom"},
                 {&task.WorkerDetectors(), SWITCH_TYPE_WORKER, "corvanite"}};
    for (const auto& l : lists) {
        for (const auto& detector : *l.list) {
            SCOPED_TRACE(detector->GetName());
            EXPECT_TRUE(detector->IsEnabled());
            EXPECT_EQ(detector->GetInterval(), kSixtySeconds);
            if (l.list != &task.AgentDetectors()) {
                EXPECT_EQ(detector->GetType(), l.type);
                EXPECT_EQ(detector->GetPath(), l.program ? bin + l.program : std::string());
            }
        }
    }
    // The daemon and the worker have the same detectors, as separate objects.
    EXPECT_EQ(Names(task.DaemonDetectors()), Names(task.WorkerDetectors()));
    for (size_t i = 0; i < task.DaemonDetectors().size(); ++i) {
        EXPECT_NE(task.DaemonDetectors()[i], task.WorkerDetectors()[i]);
    }

    ASSERT_FALSE(task.Handlers().empty());
    EXPECT_EQ(task.Handlers()[0]->GetName(), "report_quota_handler");
    for (const auto& handler : task.Handlers()) {
        EXPECT_TRUE(handler->IsEnabled());
        EXPECT_EQ(handler->GetInterval(), kSixtySeconds);
    }
    EXPECT_TRUE(log.Contains("quota_collect_repeat_task constructor finished."));
}

TEST_F(QuotaCollectTaskTest, InitAndUnInitPassOnAndLog) {
    QuotaCollectTask task;
    EXPECT_EQ(task.Init(), 0);
    task.UnInit();
    EXPECT_TRUE(log.Contains("quota_collect_repeat_task init finished."));
    EXPECT_TRUE(log.Contains("quota_collect_repeat_task uninit finished ..."));
}

TEST_F(QuotaCollectTaskTest, AddDetectorSetsEverySettingAndRefusesADuplicateName) {
    QuotaCollectTask task;
    EmptyLists(task);
    auto first = Fake("twin");
    auto second = Fake("twin");
    EXPECT_TRUE(task.AddDetector(first, SWITCH_TYPE_DAEMON, QUOTA_TYPE_MEM, "/a", task.DaemonDetectors()));
    EXPECT_FALSE(task.AddDetector(second, SWITCH_TYPE_WORKER, QUOTA_TYPE_CPU, "/b", task.DaemonDetectors()));
    ASSERT_EQ(task.DaemonDetectors().size(), 1u);
    EXPECT_EQ(task.DaemonDetectors()[0], first);
    EXPECT_EQ(first->inits, 1);
    EXPECT_TRUE(first->IsEnabled());
    EXPECT_EQ(first->GetInterval(), kSixtySeconds);
    EXPECT_EQ(first->GetType(), SWITCH_TYPE_DAEMON);
    EXPECT_EQ(first->GetQuotaType(), QUOTA_TYPE_MEM);
    EXPECT_EQ(first->GetPath(), "/a");
    // Another list may hold the same name.
    EXPECT_TRUE(task.AddDetector(second, SWITCH_TYPE_WORKER, QUOTA_TYPE_CPU, "/b", task.WorkerDetectors()));

    // Names are compared whole.
    QuotaCollectTask::HandlerList handlers;
    EXPECT_TRUE(AddChecker<SDK::BaseChecker>(std::make_shared<RecordingHandler>("h"), handlers));
    EXPECT_TRUE(AddChecker<SDK::BaseChecker>(std::make_shared<RecordingHandler>("h2"), handlers));
    EXPECT_FALSE(AddChecker<SDK::BaseChecker>(std::make_shared<RecordingHandler>("h"), handlers));
    EXPECT_EQ(handlers.size(), 2u);
}

TEST_F(QuotaCollectTaskTest, CleanCheckersDisablesDeInitsAndReleasesEveryEntry) {
    QuotaCollectTask::DetectorList list;
    auto a = Fake("a");
    auto b = Fake("b");
    a->SetEnabled(true);
    b->SetEnabled(true);
    list = {a, nullptr, b};
    CleanCheckers(list);
    EXPECT_TRUE(list.empty());
    EXPECT_FALSE(a->IsEnabled());
    EXPECT_FALSE(b->IsEnabled());
    EXPECT_EQ(a->deinits, 1);
    EXPECT_EQ(b->deinits, 1);
    EXPECT_EQ(a.use_count(), 1);
}

TEST_F(QuotaCollectTaskTest, DestroyingTheTaskStopsEveryChecker) {
    auto detector = Fake("kept_alive");
    auto handler = std::make_shared<RecordingHandler>();
    {
        QuotaCollectTask task;
        task.AddDetector(detector, SWITCH_TYPE_WORKER, QUOTA_TYPE_CPU, "", task.WorkerDetectors());
        handler->SetEnabled(true);
        AddChecker<SDK::BaseChecker>(handler, task.Handlers());
    }
    EXPECT_EQ(detector->deinits, 1);
    EXPECT_FALSE(detector->IsEnabled());
    EXPECT_EQ(handler->deinits, 1);
    EXPECT_FALSE(handler->IsEnabled());
}

// ----------------------------------------------------------------------------------------------
// The gate and its counts
// ----------------------------------------------------------------------------------------------

enum class Walk { System, Daemon, Worker, Agent };

struct GateCase {
    const char* name;
    Walk walk;
    unsigned int expectedCount;  // for: ok, disabled, pre-check false, check false
};

void PrintTo(const GateCase& c, std::ostream* os) { *os << c.name; }

class GateTest : public QuotaCollectTaskTest, public ::testing::WithParamInterface<GateCase> {};

TEST_P(GateTest, OnlyEnabledDueCheckersThatPassPreCheckAreChecked) {
    QuotaCollectTask task;
    EmptyLists(task);
    QuotaCollectTask::DetectorList* list = nullptr;
    switch (GetParam().walk) {
        case Walk::System: list = &task.SystemDetectors(); break;
        case Walk::Daemon: list = &task.DaemonDetectors(); break;
        case Walk::Worker: list = &task.WorkerDetectors(); break;
        case Walk::Agent: list = &task.AgentDetectors(); break;
    }
    auto ok = AddFake(task, *list, "ok", SWITCH_TYPE_SYSTEM, QUOTA_TYPE_CPU);
    auto disabled = AddFake(task, *list, "disabled", SWITCH_TYPE_SYSTEM, QUOTA_TYPE_CPU);
    auto refused = AddFake(task, *list, "refused", SWITCH_TYPE_SYSTEM, QUOTA_TYPE_CPU);
    auto failed = AddFake(task, *list, "failed", SWITCH_TYPE_SYSTEM, QUOTA_TYPE_CPU);
    disabled->SetEnabled(false);
    refused->preCheckResult = false;
    failed->doCheckResult = false;

    ResultMap result;
    unsigned int count = 0;
    const unsigned long tick = 5 * kSixtySeconds;
    switch (GetParam().walk) {
        case Walk::System: task.DoDetectSystemQuota(tick, result, count); break;
        case Walk::Daemon: task.DoDetectDaemonQuota(tick, result, count); break;
        case Walk::Worker: task.DoDetectWorkerQuota(tick, result, count); break;
        case Walk::Agent: task.DoDetectAgentQuota(tick, result, count); break;
    }
    EXPECT_EQ(count, GetParam().expectedCount);

    EXPECT_EQ(ok->Checks(), 1u);
    EXPECT_EQ(ok->postChecks, 1);
    EXPECT_EQ(disabled->preChecks, 0);
    EXPECT_EQ(disabled->setPids, 0);
    EXPECT_EQ(disabled->Checks(), 0u);
    EXPECT_EQ(refused->preChecks, 1);
    EXPECT_EQ(refused->Checks(), 0u);
    EXPECT_EQ(refused->postChecks, 0);
    // A failed check is still ended for its tick.
    EXPECT_EQ(failed->Checks(), 1u);
    EXPECT_EQ(failed->postChecks, 1);
    EXPECT_TRUE(failed->IsChecked(tick));
    // Only the per-process walks hand a pid to their detectors.
    const bool perProcess = GetParam().walk == Walk::Daemon || GetParam().walk == Walk::Worker;
    EXPECT_EQ(ok->setPids, perProcess ? 1 : 0);
    EXPECT_EQ(refused->setPids, perProcess ? 1 : 0);
    EXPECT_EQ(log.Count("name=disabled, enable=false, checked=false"), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Walks, GateTest,
    ::testing::Values(GateCase{"Host", Walk::System, 1},
                      // The daemon walk also counts each detector that passed its pre-check.
                      GateCase{"Daemon", Walk::Daemon, 3}, GateCase{"Worker", Walk::Worker, 1},
                      GateCase{"Agent", Walk::Agent, 1}),
    [](const ::testing::TestParamInfo<GateCase>& info) { return std::string(info.param.name); });

TEST_F(QuotaCollectTaskTest, HandlerWalkCountsSuccessfulHandlers) {
    QuotaCollectTask task;
    EmptyLists(task);
    ResultMap result;
    EXPECT_EQ(task.DoQuotaHandle(kSixtySeconds, result), 0u);
    auto good = std::make_shared<RecordingHandler>("good");
    auto bad = std::make_shared<RecordingHandler>("bad");
    auto off = std::make_shared<RecordingHandler>("off");
    bad->doCheckResult = false;
    for (auto& h : {good, bad, off}) {
        h->SetEnabled(h != off);
        h->SetInterval(kSixtySeconds);
        AddChecker<SDK::BaseChecker>(h, task.Handlers());
    }
    EXPECT_EQ(task.DoQuotaHandle(kSixtySeconds, result), 1u);
    EXPECT_EQ(good->ticks.size(), 1u);
    EXPECT_EQ(bad->ticks.size(), 1u);
    EXPECT_TRUE(bad->IsChecked(kSixtySeconds));
    EXPECT_TRUE(off->ticks.empty());
}

TEST_F(QuotaCollectTaskTest, CheckerAlreadyCheckedForTheTickIsSkippedUntilItsIntervalPassed) {
    QuotaCollectTask task;
    EmptyLists(task);
    auto d = AddFake(task, task.DaemonDetectors(), "d", SWITCH_TYPE_DAEMON, QUOTA_TYPE_CPU);
    ResultMap result;
    unsigned int count = 0;
    const unsigned long tick = 10 * kSixtySeconds;
    for (unsigned long t : {tick, tick, tick + kSixtySeconds / 2, tick + kSixtySeconds}) {
        task.DoDetectDaemonQuota(t, result, count);
    }
    EXPECT_EQ(d->ticks, (std::vector<unsigned long>{tick, tick + kSixtySeconds}));
    // Skipped entries get neither a pid nor a pre-check.
    EXPECT_EQ(d->setPids, 2);
    EXPECT_EQ(d->preChecks, 2);
    EXPECT_EQ(count, 4u);
}

TEST_F(QuotaCollectTaskTest, EveryCheckerOfACycleGetsTheSameTick) {
    QuotaCollectTask task;
    EmptyLists(task);
    auto s = AddFake(task, task.SystemDetectors(), "s", SWITCH_TYPE_SYSTEM, QUOTA_TYPE_CPU);
    auto a = AddFake(task, task.AgentDetectors(), "a", SWITCH_TYPE_DAEMON, QUOTA_TYPE_PROC_STATUS);
    auto d = AddFake(task, task.DaemonDetectors(), "d", SWITCH_TYPE_DAEMON, QUOTA_TYPE_CPU);
    auto w = AddFake(task, task.WorkerDetectors(), "w", SWITCH_TYPE_WORKER, QUOTA_TYPE_CPU);
    auto h = std::make_shared<RecordingHandler>();
    h->SetEnabled(true);
    AddChecker<SDK::BaseChecker>(h, task.Handlers());

    const uint64_t before = SDK::TimeUtils::GetCurrentSystemTickUsed();
    EXPECT_EQ(task.Run(), 0);
    const uint64_t after = SDK::TimeUtils::GetCurrentSystemTickUsed();
    ASSERT_EQ(s->ticks.size(), 1u);
    const unsigned long tick = s->ticks[0];
    EXPECT_GE(tick, before);
    EXPECT_LE(tick, after);
    for (const auto* ticks : {&a->ticks, &d->ticks, &w->ticks, &h->ticks}) {
        EXPECT_EQ(*ticks, std::vector<unsigned long>{tick});
    }
    // s, a, w succeed once each; d counts its pre-check as well.
    EXPECT_TRUE(log.Contains("detect quota, count = 5"));
    EXPECT_TRUE(log.Contains("handle quota, count = 1"));
    EXPECT_TRUE(log.Contains("quota_collect_repeat_task run ..."));
    // At trace level the cycle samples its own process around both halves.
    EXPECT_EQ(log.FindContaining("user_cpu=").size(), 2u);
}

TEST_F(QuotaCollectTaskTest, ResultMapLivesForOneCycleOnly) {
    QuotaCollectTask task;
    EmptyLists(task);
    auto s = AddFake(task, task.SystemDetectors(), "s", SWITCH_TYPE_SYSTEM, QUOTA_TYPE_CPU);
    s->SetInterval(1);
    s->onCheck = WritesItem("s", {{"v", "1"}});
    auto h = std::make_shared<RecordingHandler>();
    h->SetEnabled(true);
    h->SetInterval(1);
    AddChecker<SDK::BaseChecker>(h, task.Handlers());
    task.Run();
    EXPECT_EQ(h->seen.count("s"), 1u);
    s->SetEnabled(false);
    task.Run();
    EXPECT_EQ(h->ticks.size(), 2u);
    EXPECT_TRUE(h->seen.empty());
}

// ----------------------------------------------------------------------------------------------
// Pid hand-over
// ----------------------------------------------------------------------------------------------

TEST_F(QuotaCollectTaskTest, MonitorsHandTheirPidsToThePerProcessDetectors) {
    QuotaCollectTask task;
    EmptyLists(task);
    auto daemonMonitor = AddFake(task, task.AgentDetectors(), "daemon_monitor", SWITCH_TYPE_DAEMON,
                                 QUOTA_TYPE_PROC_STATUS);
    auto workerMonitor = AddFake(task, task.AgentDetectors(), "worker_monitor", SWITCH_TYPE_WORKER,
                                 QUOTA_TYPE_PROC_STATUS);
    daemonMonitor->onCheck = WritesItem("daemon_monitor", {{"pid", "4242"}});
    workerMonitor->onCheck = WritesItem("worker_monitor", {{"pid", "777"}});
    auto d = AddFake(task, task.DaemonDetectors(), "d", SWITCH_TYPE_DAEMON, QUOTA_TYPE_CPU);
    auto w = AddFake(task, task.WorkerDetectors(), "w", SWITCH_TYPE_WORKER, QUOTA_TYPE_CPU);

    ResultMap result;
    unsigned long tick = 10 * kSixtySeconds;
    task.DoDetectQuota(tick, result);
    EXPECT_EQ(d->pids, std::vector<unsigned int>{4242});
    EXPECT_EQ(w->pids, std::vector<unsigned int>{777});
    EXPECT_EQ(task.GetDaemonPid(), 4242u);
    EXPECT_EQ(task.GetWorkerPid(), 777u);

    // Next cycle: the daemon monitor does not run, the worker monitor is not due.
    daemonMonitor->SetEnabled(false);
    workerMonitor->SetInterval(100 * kSixtySeconds);
    tick += kSixtySeconds;
    result.clear();
    task.DoDetectQuota(tick, result);
    EXPECT_EQ(d->pids, (std::vector<unsigned int>{4242, 0}));
    EXPECT_EQ(w->pids, (std::vector<unsigned int>{777, 777}));

    // A monitor item without a usable "pid" reads as 0; so does a monitor that writes no item.
    daemonMonitor->SetEnabled(true);
    workerMonitor->SetInterval(kSixtySeconds);
    daemonMonitor->onCheck = WritesItem("daemon_monitor", {{"path", "/x"}});
    workerMonitor->onCheck = nullptr;
    tick += kSixtySeconds;
    result.clear();
    task.DoDetectQuota(tick, result);
    EXPECT_EQ(d->pids.back(), 0u);
    EXPECT_EQ(w->pids.back(), 0u);
}

TEST_F(QuotaCollectTaskTest, RealMonitorsFindTheDaemonByItsPidFileAndTheWorkerItself) {
    TestSupport::FakeProcTree proc;
    proc.Apply();
    proc.AddPid(4321, "pellidrom", install.Root() + "/bin/pellidrom");
    TestSupport::WriteFile(install.Path("run/pellidrom.pid"), "4321\n");

    QuotaCollectTask task;
    auto d = AddFake(task, task.DaemonDetectors(), "d_probe", SWITCH_TYPE_DAEMON, QUOTA_TYPE_CPU);
    auto w = AddFake(task, task.WorkerDetectors(), "w_probe", SWITCH_TYPE_WORKER, QUOTA_TYPE_CPU);
    auto h = std::make_shared<RecordingHandler>();
    h->SetEnabled(true);
    AddChecker<SDK::BaseChecker>(h, task.Handlers());
    task.Run();

    EXPECT_EQ(d->pids, std::vector<unsigned int>{4321});
    EXPECT_EQ(w->pids, std::vector<unsigned int>{static_cast<unsigned int>(getpid())});
    ASSERT_EQ(h->seen.count("procmon_daemon_detector"), 1u);
    EXPECT_EQ(h->seen["procmon_daemon_detector"].values["pid"], "4321");
    ASSERT_EQ(h->seen.count("report_quota_handler"), 1u);
    Json::Value report;
    ASSERT_EQ(SDK::JsonUtils::ParseJsonStr(h->seen["report_quota_handler"].values["result"], report), 0);
    EXPECT_TRUE(report["system"]["run"]["time"].isUInt64());
}

// ----------------------------------------------------------------------------------------------
// Applying a task policy
// ----------------------------------------------------------------------------------------------

class PolicyApplyTest : public QuotaCollectTaskTest {
protected:
    void SetUp() override {
        QuotaCollectTaskTest::SetUp();
        EmptyLists(task);
        hostCpu = AddFake(task, task.SystemDetectors(), "host_cpu", SWITCH_TYPE_SYSTEM, QUOTA_TYPE_CPU);
        hostMem = AddFake(task, task.SystemDetectors(), "host_mem", SWITCH_TYPE_SYSTEM, QUOTA_TYPE_MEM);
        daemonMonitor = AddFake(task, task.AgentDetectors(), "daemon_monitor", SWITCH_TYPE_DAEMON,
                                QUOTA_TYPE_PROC_STATUS);
        workerMonitor = AddFake(task, task.AgentDetectors(), "worker_monitor", SWITCH_TYPE_WORKER,
                                QUOTA_TYPE_PROC_STATUS);
        daemonCpu = AddFake(task, task.DaemonDetectors(), "proc_cpu", SWITCH_TYPE_DAEMON, QUOTA_TYPE_CPU);
        daemonMem = AddFake(task, task.DaemonDetectors(), "proc_mem", SWITCH_TYPE_DAEMON, QUOTA_TYPE_MEM);
        workerCpu = AddFake(task, task.WorkerDetectors(), "proc_cpu", SWITCH_TYPE_WORKER, QUOTA_TYPE_CPU);
        workerMem = AddFake(task, task.WorkerDetectors(), "proc_mem", SWITCH_TYPE_WORKER, QUOTA_TYPE_MEM);
        handler = std::make_shared<RecordingHandler>();
        handler->SetEnabled(true);
        handler->SetInterval(kSixtySeconds);
        AddChecker<SDK::BaseChecker>(handler, task.Handlers());
        log.Clear();
    }

    std::vector<std::shared_ptr<FakeDetector>> All() const {
        return {hostCpu, hostMem, daemonMonitor, workerMonitor, daemonCpu, daemonMem, workerCpu, workerMem};
    }
    std::vector<std::string> Enabled() const {
        std::vector<std::string> names;
        for (const auto& d : All()) {
            if (d->IsEnabled()) {
                names.push_back(d->GetName() + "/" + std::to_string(static_cast<int>(d->GetType())));
            }
        }
        return names;
    }
    size_t SwitchLines() const { return log.FindContaining("switch = ").size(); }

    QuotaCollectTask task;
    std::shared_ptr<FakeDetector> hostCpu, hostMem, daemonMonitor, workerMonitor, daemonCpu, daemonMem, workerCpu,
        workerMem;
    std::shared_ptr<RecordingHandler> handler;
};

TEST_F(PolicyApplyTest, WithoutAPolicyEverythingStaysEnabledAtSixtySeconds) {
    task.UpdateAllQuotaDetectorParams();
    EXPECT_EQ(Enabled().size(), All().size());
    for (const auto& d : All()) {
        EXPECT_EQ(d->GetInterval(), kSixtySeconds);
    }
    EXPECT_EQ(SwitchLines(), 0u);
}

TEST_F(PolicyApplyTest, PolicyIsAppliedOnceAndMonitorsFollowTheirDetectors) {
    InstallPolicy(task, PolicyFrom(R"({"switch":[{"type":"worker","cpu":true}],
                                       "task_condition":{"type":"fixed_interval","interval":30}})"));
    task.UpdateAllQuotaDetectorParams();
    EXPECT_EQ(Enabled(), (std::vector<std::string>{"worker_monitor/2", "proc_cpu/2"}));
    for (const auto& d : All()) {
        SCOPED_TRACE(d->GetName());
        EXPECT_EQ(d->GetInterval(), 30 * 1000000000UL);
    }
    EXPECT_TRUE(handler->IsEnabled());
    EXPECT_EQ(handler->GetInterval(), kSixtySeconds);
    // One line per host, daemon and worker detector; the monitors log nothing.
    EXPECT_EQ(SwitchLines(), 6u);
    EXPECT_TRUE(log.Contains("name = proc_cpu, switch = true"));
    EXPECT_TRUE(log.Contains("name = host_cpu, switch = false"));

    // The same version again changes nothing, even what was changed by hand meanwhile.
    hostCpu->SetEnabled(true);
    log.Clear();
    task.UpdateAllQuotaDetectorParams();
    EXPECT_TRUE(hostCpu->IsEnabled());
    EXPECT_EQ(SwitchLines(), 0u);
}

TEST_F(PolicyApplyTest, DaemonAreasAllOffDisableTheDaemonMonitorAndKeepItsPidAtZero) {
    InstallPolicy(task, PolicyFrom(R"({"switch":[{"type":"system","cpu":true,"mem":true},
                                                 {"type":"worker","mem":true}]})"));
    daemonMonitor->onCheck = WritesItem("daemon_monitor", {{"pid", "4242"}});
    task.Run();
    EXPECT_EQ(Enabled(), (std::vector<std::string>{"host_cpu/0", "host_mem/0", "worker_monitor/2", "proc_mem/2"}));
    EXPECT_TRUE(daemonMonitor->ticks.empty());
    EXPECT_EQ(task.GetDaemonPid(), 0u);
    EXPECT_EQ(handler->ticks.size(), 1u);
}

TEST_F(PolicyApplyTest, ForeignPolicyClassIsIgnoredUntilAQuotaPolicyFollows) {
    InstallPolicy(task, std::make_shared<ForeignPolicy>());
    task.UpdateAllQuotaDetectorParams();
    EXPECT_EQ(Enabled().size(), All().size());
    EXPECT_EQ(SwitchLines(), 0u);

    InstallPolicy(task, PolicyFrom(R"({"switch":[{"type":"daemon","mem":true}]})"));
    task.UpdateAllQuotaDetectorParams();
    EXPECT_EQ(Enabled(), (std::vector<std::string>{"daemon_monitor/1", "proc_mem/1"}));
}

TEST_F(PolicyApplyTest, EachNewVersionIsAppliedAtTheNextCycle) {
    InstallPolicy(task, PolicyFrom(R"({"switch":[{"type":"daemon","mem":true}]})"));
    task.Run();
    EXPECT_EQ(Enabled(), (std::vector<std::string>{"daemon_monitor/1", "proc_mem/1"}));
    InstallPolicy(task, PolicyFrom(R"({"switch":[{"type":"system","mem":true}],
                                       "task_condition":{"type":"fixed_interval","interval":86400}})"));
    task.Run();
    EXPECT_EQ(Enabled(), std::vector<std::string>{"host_mem/0"});
    EXPECT_EQ(hostMem->GetInterval(), 86400 * 1000000000UL);
}

// The registration tables on the real task: one area of one switch type turned on enables exactly
// that detector, and the report then holds that area's section and nothing else of the kind.
TEST_F(QuotaCollectTaskTest, EachAreaKeyOfEachSwitchTypeEnablesItsOwnDetectorAndReportSection) {
    TestSupport::FakeProcTree proc;
    proc.Apply();
    proc.AddFile("stat", "cpu  4705 356 584 3699176 23060 0 277 0 0 0\ncpu0 1 2 3 4 5 6 7 8 9 10\n"
                         "processes 9000\nprocs_running 2\nprocs_blocked 0\n");
    proc.AddFile("cpuinfo", "processor\t: 0\n\n");
    proc.AddFile("meminfo", "MemTotal:       16318412 kB\nMemFree:         1203344 kB\n");
    proc.AddFile("mounts", "/dev/sda1 " + install.Root() + " ext4 rw 0 0\n");
    proc.AddFile("diskstats", "   8       1 sda1 11 0 22 3 44 0 88 9 0 12 15 0 0 0 0\n");
    proc.AddFile("loadavg", "0.10 0.20 0.30 1/200 4321\n");
    proc.AddPid(4321, "pellidrom", install.Root() + "/bin/pellidrom");
    TestSupport::WriteFile(install.Path("run/pellidrom.pid"), "4321\n");
    const int self = static_cast<int>(getpid());
    proc.AddPid(self, "corvanite", install.Root() + "/bin/corvanite");
    PelmoraUtils::GetInstance()->Init();

    const char* const keys[] = {"cpu",         "mem",       "network_status", "network_stats", "disk_status",
                                "disk_stats",  "file_status", "file_stats",   "proc_status",   "proc_stats"};
    const struct {
        const char* type;
        SWITCH_TYPE switchType;
        const char* prefix;  // of the detector's name
    } types[] = {{"system", SWITCH_TYPE_SYSTEM, "system_"},
                 {"daemon", SWITCH_TYPE_DAEMON, "process_"},
                 {"worker", SWITCH_TYPE_WORKER, "process_"}};
    for (const auto& type : types) {
        for (const char* key : keys) {
            SCOPED_TRACE(std::string(type.type) + " " + key);
            QuotaCollectTask task;
            auto h = std::make_shared<RecordingHandler>();
            h->SetEnabled(true);
            AddChecker<SDK::BaseChecker>(h, task.Handlers());
            InstallPolicy(task, PolicyFrom(std::string(R"({"switch":[{"type":")") + type.type + R"(",")" + key +
                                           R"(":true}]})"));
            task.Run();

            std::vector<std::string> enabled;
            const struct {
                QuotaCollectTask::DetectorList* list;
                SWITCH_TYPE type;
            } lists[] = {{&task.SystemDetectors(), SWITCH_TYPE_SYSTEM},
                         {&task.DaemonDetectors(), SWITCH_TYPE_DAEMON},
                         {&task.WorkerDetectors(), SWITCH_TYPE_WORKER}};
            for (const auto& l : lists) {
                for (const auto& detector : *l.list) {
                    if (detector->IsEnabled()) {
                        enabled.push_back(std::to_string(static_cast<int>(l.type)) + "/" + detector->GetName());
                    }
                }
            }
            EXPECT_EQ(enabled, std::vector<std::string>{std::to_string(static_cast<int>(type.switchType)) + "/" +
                                                        type.prefix + key + "_quota_detector"});

            ASSERT_EQ(h->seen.count("report_quota_handler"), 1u);
            Json::Value report;
            ASSERT_EQ(SDK::JsonUtils::ParseJsonStr(h->seen["report_quota_handler"].values["result"], report), 0);
            std::vector<std::string> systemSections = report["system"].getMemberNames();
            std::vector<std::string> processSections;
            for (const Json::Value& element : report["process"]) {
                for (const std::string& member : element.getMemberNames()) {
                    if (member != "type") {
                        processSections.push_back(element["type"].asString() + "/" + member);
                    }
                }
            }
            if (type.switchType == SWITCH_TYPE_SYSTEM) {
                std::vector<std::string> expected{"run", key};
                std::sort(expected.begin(), expected.end());
                EXPECT_EQ(systemSections, expected);
                EXPECT_EQ(processSections, std::vector<std::string>{});
            } else {
                EXPECT_EQ(systemSections, std::vector<std::string>{"run"});
                EXPECT_EQ(processSections, std::vector<std::string>{std::string(type.type) + "/" + key});
            }
        }
    }
}

// ----------------------------------------------------------------------------------------------
// Cancellation and the result dump
// ----------------------------------------------------------------------------------------------

TEST_F(QuotaCollectTaskTest, CancellingDuringTheHostListStopsTheRestOfTheCycle) {
    QuotaCollectTask task;
    EmptyLists(task);
    auto first = AddFake(task, task.SystemDetectors(), "first", SWITCH_TYPE_SYSTEM, QUOTA_TYPE_CPU);
    auto second = AddFake(task, task.SystemDetectors(), "second", SWITCH_TYPE_SYSTEM, QUOTA_TYPE_MEM);
    auto monitor = AddFake(task, task.AgentDetectors(), "monitor", SWITCH_TYPE_WORKER, QUOTA_TYPE_PROC_STATUS);
    auto d = AddFake(task, task.DaemonDetectors(), "d", SWITCH_TYPE_DAEMON, QUOTA_TYPE_CPU);
    auto w = AddFake(task, task.WorkerDetectors(), "w", SWITCH_TYPE_WORKER, QUOTA_TYPE_CPU);
    auto h = std::make_shared<RecordingHandler>();
    h->SetEnabled(true);
    AddChecker<SDK::BaseChecker>(h, task.Handlers());
    first->onCheck = [&task](ResultMap&) { task.cancel(); };

    EXPECT_EQ(task.Run(), 0);
    EXPECT_EQ(first->Checks(), 1u);
    EXPECT_EQ(first->postChecks, 1);
    for (const auto& skipped : {second, monitor, d, w}) {
        SCOPED_TRACE(skipped->GetName());
        EXPECT_EQ(skipped->preChecks, 0);
        EXPECT_EQ(skipped->Checks(), 0u);
    }
    EXPECT_TRUE(h->ticks.empty());
    EXPECT_TRUE(log.Contains("detect quota, count = 1"));
    EXPECT_TRUE(log.Contains("handle quota, count = 0"));
}

// The stop as the framework does it: from another thread, while the task's own thread is inside a
// check that only ends once the task shows as cancelling. The cycle's gate reads that state on the
// task's thread while the stopping thread writes it.
TEST_F(QuotaCollectTaskTest, CancelFromAnotherThreadDuringASlowCheckEndsTheCycleAfterThatCheck) {
    QuotaCollectTask task;
    EmptyLists(task);
    auto slow = AddFake(task, task.SystemDetectors(), "slow", SWITCH_TYPE_SYSTEM, QUOTA_TYPE_CPU);
    auto next = AddFake(task, task.SystemDetectors(), "next", SWITCH_TYPE_SYSTEM, QUOTA_TYPE_MEM);
    auto monitor = AddFake(task, task.AgentDetectors(), "monitor", SWITCH_TYPE_WORKER, QUOTA_TYPE_PROC_STATUS);
    auto d = AddFake(task, task.DaemonDetectors(), "d", SWITCH_TYPE_DAEMON, QUOTA_TYPE_CPU);
    auto w = AddFake(task, task.WorkerDetectors(), "w", SWITCH_TYPE_WORKER, QUOTA_TYPE_CPU);
    auto h = std::make_shared<RecordingHandler>();
    h->SetEnabled(true);
    AddChecker<SDK::BaseChecker>(h, task.Handlers());

    std::atomic<bool> inCheck{false};
    std::atomic<bool> sawCancelling{false};
    slow->onCheck = [&](ResultMap&) {
        inCheck.store(true);
        // Bounded, so that a cancel that never shows fails the test instead of hanging it.
        sawCancelling.store(TestSupport::WaitFor([&] { return task.isCancelled(); }, std::chrono::seconds(30),
                                                 std::chrono::milliseconds(1)));
    };

    Framework::Module module("cancel_test");
    ASSERT_EQ(module.RegisterTask(&task, false), 0);
    module.StartTasks();
    ASSERT_TRUE(TestSupport::WaitFor([&] { return inCheck.load(); }, std::chrono::seconds(30)));
    EXPECT_EQ(task.state(), Poco::Task::TASK_RUNNING);
    ASSERT_EQ(module.UnRegisterTask(QuotaCollectTask::kTaskName), 0);  // cancels and joins

    EXPECT_TRUE(sawCancelling.load());
    EXPECT_EQ(task.state(), Poco::Task::TASK_FINISHED);
    EXPECT_EQ(task.GetRunCount(), 1u);
    EXPECT_EQ(slow->Checks(), 1u);
    EXPECT_EQ(slow->postChecks, 1);
    for (const auto& skipped : {next, monitor, d, w}) {
        SCOPED_TRACE(skipped->GetName());
        EXPECT_EQ(skipped->preChecks, 0);
        EXPECT_EQ(skipped->Checks(), 0u);
    }
    EXPECT_TRUE(h->ticks.empty());
    EXPECT_TRUE(log.Contains("detect quota, count = 1"));
    EXPECT_TRUE(log.Contains("handle quota, count = 0"));
}

TEST_F(QuotaCollectTaskTest, PrintResultDumpsItemsInKeyOrderAtTrace) {
    QuotaCollectTask task;
    ResultMap result;
    result["b_item"] = _ITEM_INFO{7, {{"y", "2"}, {"x", "1"}}};
    result["a_item"] = _ITEM_INFO{3, {}};
    log.Clear();
    task.PrintResult(result);
    std::vector<std::string> texts;
    for (const auto& record : log.Records()) {
        EXPECT_EQ(record.priority, 8);
        texts.push_back(record.text);
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"---------------- begin ----------------",
                                               "---------------- a_item 3 ----------------",
                                               "---------------- b_item 7 ----------------", "x = 1", "y = 2",
                                               "---------------- end ----------------"}));
}

// Spends a little CPU on the calling thread, so that the throttle has something to account for.
void BurnCpu() {
    auto cpu = [] {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
    };
    const uint64_t start = cpu();
    volatile uint64_t sink = 0;
    while (cpu() - start < 200000) {
        sink = sink + 1;
    }
}

TEST_F(QuotaCollectTaskTest, ThrottleRunsBeforeEachCheckAtTheFiveSites) {
    QuotaCollectTask task;
    EmptyLists(task);
    for (auto* list : {&task.SystemDetectors(), &task.AgentDetectors(), &task.DaemonDetectors(),
                       &task.WorkerDetectors()}) {
        auto fake = AddFake(task, *list, "burner", SWITCH_TYPE_SYSTEM, QUOTA_TYPE_CPU);
        fake->SetInterval(1);
        fake->onCheck = [](ResultMap&) { BurnCpu(); };
    }
    auto handler = std::make_shared<RecordingHandler>();
    handler->SetEnabled(true);
    handler->SetInterval(1);
    AddChecker<SDK::BaseChecker>(handler, task.Handlers());

    const SDK::InnerCpuCtrlUtils::Settings saved = SDK::InnerCpuCtrlUtils::GetSettings();
    SDK::InnerCpuCtrlUtils::Settings settings;
    settings.enabled = true;
    settings.cpuPercent = 1;        // any CPU spent asks for a pause...
    settings.suggestedRunTick = 0;  // ...at every step...
    settings.maxSleepTick = 1;      // ...of one nanosecond
    SDK::InnerCpuCtrlUtils::Configure(settings);
    task.Run();
    task.Run();
    SDK::InnerCpuCtrlUtils::Configure(saved);

    const std::string site = "cpu throttle at module/module_pelmora/src/feature/quotamon/task/QuotaCollectTask:";
    for (int line : {468, 491, 527, 550, 388}) {
        SCOPED_TRACE(line);
        EXPECT_FALSE(log.FindContaining(site + std::to_string(line) + " [quota_collect_repeat_task]").empty());
    }
}

TEST(QuotaCollectTaskQuiet, BelowTraceNoDumpNoSamplesNoGateLines) {
    TestSupport::LogCapture log(6);
    TestSupport::TempInstall install;
    DaemonRestartOff(install);
    QuotaCollectTask task;
    task.Run();
    EXPECT_TRUE(log.FindContaining("user_cpu=").empty());
    EXPECT_TRUE(log.FindContaining("----------------").empty());
    EXPECT_TRUE(log.FindContaining("name=").empty());
    EXPECT_TRUE(log.Contains("quota_collect_repeat_task constructor finished."));
}

}  // namespace
