#include "feature/quotamon/task/QuotaCollectTask.h"

#include <unistd.h>

#include <cstdint>

#include "feature/quotamon/detector/DaemonDetector.h"
#include "feature/quotamon/detector/ProcessCpuQuotaDetector.h"
#include "feature/quotamon/detector/ProcessDiskStatsQuotaDetector.h"
#include "feature/quotamon/detector/ProcessDiskStatusQuotaDetector.h"
#include "feature/quotamon/detector/ProcessFileStatsQuotaDetector.h"
#include "feature/quotamon/detector/ProcessFileStatusQuotaDetector.h"
#include "feature/quotamon/detector/ProcessMemQuotaDetector.h"
#include "feature/quotamon/detector/ProcessNetworkStatsQuotaDetector.h"
#include "feature/quotamon/detector/ProcessNetworkStatusQuotaDetector.h"
#include "feature/quotamon/detector/ProcessProcStatsQuotaDetector.h"
#include "feature/quotamon/detector/ProcessProcStatusQuotaDetector.h"
#include "feature/quotamon/detector/SystemCpuQuotaDetector.h"
#include "feature/quotamon/detector/SystemDiskStatsQuotaDetector.h"
#include "feature/quotamon/detector/SystemDiskStatusQuotaDetector.h"
#include "feature/quotamon/detector/SystemFileStatsQuotaDetector.h"
#include "feature/quotamon/detector/SystemFileStatusQuotaDetector.h"
#include "feature/quotamon/detector/SystemMemQuotaDetector.h"
#include "feature/quotamon/detector/SystemNetworkStatsQuotaDetector.h"
#include "feature/quotamon/detector/SystemNetworkStatusQuotaDetector.h"
#include "feature/quotamon/detector/SystemProcStatsQuotaDetector.h"
#include "feature/quotamon/detector/SystemProcStatusQuotaDetector.h"
#include "feature/quotamon/handler/DaemonHealthHandler.h"
#include "feature/quotamon/handler/WorkerHighMemHandler.h"
#include "feature/quotamon/handler/WorkerHighHandleHandler.h"
#include "feature/quotamon/detector/WorkerDetector.h"
#include "feature/quotamon/handler/ReportQuotaHandler.h"
#include "feature/quotamon/policy/QuotaCollectTaskPolicy.h"
#include "sdk/LoggerUtils.h"
#include "sdk/PathUtils.h"
#include "sdk/ProcessUtils.h"
#include "sdk/TimeUtils.h"
#include "sdk/ValueUtils.h"
#include "utils/CpuThrottle.h"
#include "utils/PelmoraLog.h"
#include "utils/PelmoraUtils.h"

namespace Engine {

namespace {

// ---------------------------------------------------------------------------------------------
// Registration tables: the one place where the quota checkers are created. Row order is
// registration order, which is walk order. A new checker is one include and one row.
// ---------------------------------------------------------------------------------------------

// The agent's programs, appended to the bin directory: the configured executables.
const char* const kDaemonProgram = "pellidrom";
const char* const kWorkerProgram = "corvanite";

using DetectorFactory = std::shared_ptr<QuotaDetector> (*)();
using HandlerFactory = std::shared_ptr<SDK::BaseChecker> (*)();

template <class T>
std::shared_ptr<QuotaDetector> MakeDetector() {
    return std::make_shared<T>();
}

template <class T>
std::shared_ptr<SDK::BaseChecker> MakeHandler() {
    return std::make_shared<T>();
}

struct DetectorRow {
    DetectorFactory create;
    QUOTA_TYPE quota;
};

struct AgentRow {
    DetectorFactory create;
    SWITCH_TYPE type;
    QUOTA_TYPE quota;
    const char* program;  // kDaemonProgram or kWorkerProgram
};

// Host detectors (switch type 0, no path).
const std::vector<DetectorRow>& SystemDetectorRows() {
    static const std::vector<DetectorRow> rows = {
        {&MakeDetector<SystemCpuQuotaDetector>, QUOTA_TYPE_CPU},
        {&MakeDetector<SystemMemQuotaDetector>, QUOTA_TYPE_MEM},
        {&MakeDetector<SystemDiskStatsQuotaDetector>, QUOTA_TYPE_DISK_STATS},
        {&MakeDetector<SystemDiskStatusQuotaDetector>, QUOTA_TYPE_DISK_STATUS},
        {&MakeDetector<SystemFileStatsQuotaDetector>, QUOTA_TYPE_FILE_STATS},
        {&MakeDetector<SystemFileStatusQuotaDetector>, QUOTA_TYPE_FILE_STATUS},
        {&MakeDetector<SystemNetworkStatsQuotaDetector>, QUOTA_TYPE_NETWORK_STATS},
        {&MakeDetector<SystemNetworkStatusQuotaDetector>, QUOTA_TYPE_NETWORK_STATUS},
        {&MakeDetector<SystemProcStatsQuotaDetector>, QUOTA_TYPE_PROC_STATS},
        {&MakeDetector<SystemProcStatusQuotaDetector>, QUOTA_TYPE_PROC_STATUS},
    };
    return rows;
}

// The agent process monitors.
const std::vector<AgentRow>& AgentDetectorRows() {
    static const std::vector<AgentRow> rows = {
        {&MakeDetector<DaemonDetector>, SWITCH_TYPE_DAEMON, QUOTA_TYPE_PROC_STATUS, kDaemonProgram},
        {&MakeDetector<WorkerDetector>, SWITCH_TYPE_WORKER, QUOTA_TYPE_PROC_STATUS, kWorkerProgram},
    };
    return rows;
}

// Per-process detectors; registered once for the daemon and once for the worker.
const std::vector<DetectorRow>& ProcessDetectorRows() {
    static const std::vector<DetectorRow> rows = {
        {&MakeDetector<ProcessCpuQuotaDetector>, QUOTA_TYPE_CPU},
        {&MakeDetector<ProcessMemQuotaDetector>, QUOTA_TYPE_MEM},
        {&MakeDetector<ProcessDiskStatsQuotaDetector>, QUOTA_TYPE_DISK_STATS},
        {&MakeDetector<ProcessDiskStatusQuotaDetector>, QUOTA_TYPE_DISK_STATUS},
        {&MakeDetector<ProcessFileStatsQuotaDetector>, QUOTA_TYPE_FILE_STATS},
        {&MakeDetector<ProcessFileStatusQuotaDetector>, QUOTA_TYPE_FILE_STATUS},
        {&MakeDetector<ProcessNetworkStatsQuotaDetector>, QUOTA_TYPE_NETWORK_STATS},
        {&MakeDetector<ProcessNetworkStatusQuotaDetector>, QUOTA_TYPE_NETWORK_STATUS},
        {&MakeDetector<ProcessProcStatsQuotaDetector>, QUOTA_TYPE_PROC_STATS},
        {&MakeDetector<ProcessProcStatusQuotaDetector>, QUOTA_TYPE_PROC_STATUS},
    };
    return rows;
}

// Handlers: the quota report first, then the repair handlers.
const std::vector<HandlerFactory>& HandlerRows() {
    static const std::vector<HandlerFactory> rows = {
        &MakeHandler<ReportQuotaHandler>,
        &MakeHandler<DaemonHealthHandler>,
        &MakeHandler<WorkerHighMemHandler>,
        &MakeHandler<WorkerHighHandleHandler>,
    };
    return rows;
}

// ---------------------------------------------------------------------------------------------
// CPU throttle sites of the walks: one last-adjustment tick each, kept for the process's life.
// The file and lines identify the sites in the throttle's own log and stay fixed.
// ---------------------------------------------------------------------------------------------

const char* const kThrottleFile = "module/module_pelmora/src/feature/quotamon/task/QuotaCollectTask";
constexpr int kSystemThrottleLine = 468;
constexpr int kAgentThrottleLine = 491;
constexpr int kDaemonThrottleLine = 527;
constexpr int kWorkerThrottleLine = 550;
constexpr int kHandlerThrottleLine = 388;

uint64_t g_systemThrottleTick = 0;
uint64_t g_agentThrottleTick = 0;
uint64_t g_daemonThrottleTick = 0;
uint64_t g_workerThrottleTick = 0;
uint64_t g_handlerThrottleTick = 0;

const char* BoolText(bool value) { return value ? "true" : "false"; }

bool TraceEnabled() { return SDK::LoggerUtils::GetInstance()->GetLevel() > PelmoraLog::kDebug; }

struct ProcessSample {
    SDK::ProcessCpuTimes cpu;
    SDK::ProcessMemInfo mem;
};

void TakeSample(ProcessSample& sample) {
    SDK::ProcessUtils::GetProcessStatInfo(static_cast<uint32_t>(getpid()), nullptr, nullptr, nullptr, &sample.cpu,
                                          &sample.mem);
}

unsigned long Distance(uint64_t a, uint64_t b) { return static_cast<unsigned long>(a > b ? a - b : b - a); }

void LogSampleDelta(const ProcessSample& before, const ProcessSample& after) {
    PELMORA_LOG(PelmoraLog::kTrace, "user_cpu=%lu, kernel_cpu=%lu, vmsize=%lu, vmrss=%lu",
                Distance(before.cpu.utime + before.cpu.cutime, after.cpu.utime + after.cpu.cutime),
                Distance(before.cpu.stime + before.cpu.cstime, after.cpu.stime + after.cpu.cstime),
                Distance(before.mem.vm_size, after.mem.vm_size), Distance(before.mem.vm_rss, after.mem.vm_rss));
}

// What a walk does beyond the common gate.
struct NoExtras {
    template <class T>
    void BeforePreCheck(T&) const {}
    unsigned int PreCheckCount() const { return 0; }
    template <class T>
    void AfterPostCheck(T&, const QuotaCollectTask::ResultMap&) const {}
};

// The checker gate common to every list: enabled, not yet checked for this tick, pre-check
// passed; throttle, check, post-check. Stops after the entry in hand once cancelling.
template <class T, class Cancelled, class Extras>
void RunGate(std::vector<std::shared_ptr<T>>& list, unsigned long tick, QuotaCollectTask::ResultMap& result,
             unsigned int& count, const Cancelled& cancelled, uint64_t& throttleTick, int throttleLine,
             const std::string& label, Extras& extras) {
    if (list.empty() || cancelled()) {
        return;
    }
    Poco::Logger* logger = PelmoraUtils::GetInstance()->GetLogger();
    const bool trace = PelmoraLog::Admits(logger, PelmoraLog::kTrace);
    for (auto& entry : list) {
        if (entry) {
            if (trace) {
                PELMORA_LOG_TO(logger, PelmoraLog::kTrace, "name=%s, enable=%s, checked=%s", entry->GetName(),
                               std::string(BoolText(entry->IsEnabled())), std::string(BoolText(entry->IsChecked(tick))));
            }
            if (entry->IsEnabled() && !entry->IsChecked(tick)) {
                extras.BeforePreCheck(*entry);
                if (entry->PreCheck(tick)) {
                    count += extras.PreCheckCount();
                    PelmoraThrottle::Step(throttleTick, kThrottleFile, throttleLine, label);
                    if (entry->DoCheck(tick, result)) {
                        ++count;
                    }
                    entry->PostCheck(tick);
                    extras.AfterPostCheck(*entry, result);
                }
            }
        }
        if (cancelled()) {
            break;
        }
    }
}

// Per-process detectors measure the pid that the monitors found; the daemon list also counts a
// detector that passed its pre-check.
struct PidExtras : NoExtras {
    PidExtras(unsigned int pid, bool countPreCheck) : pid(pid), countPreCheck(countPreCheck) {}
    void BeforePreCheck(QuotaDetector& detector) const { detector.SetPid(pid); }
    unsigned int PreCheckCount() const { return countPreCheck ? 1 : 0; }
    unsigned int pid;
    bool countPreCheck;
};

// The monitors' items carry the pids of the agent's processes.
struct AgentExtras : NoExtras {
    AgentExtras(unsigned int& daemonPid, unsigned int& workerPid) : daemonPid(daemonPid), workerPid(workerPid) {}
    void AfterPostCheck(QuotaDetector& monitor, const QuotaCollectTask::ResultMap& result) const {
        _ITEM_INFO item;
        SDK::ValueUtils::GetMapValue(result, monitor.GetName(), item);
        const uint32_t pid = SDK::ValueUtils::GetUint32Value(item.values, "pid", 0);
        if (monitor.GetType() == SWITCH_TYPE_DAEMON) {
            daemonPid = pid;
        } else if (monitor.GetType() == SWITCH_TYPE_WORKER) {
            workerPid = pid;
        }
    }
    unsigned int& daemonPid;
    unsigned int& workerPid;
};

}  // namespace

QuotaCollectTask::QuotaCollectTask() : Framework::Task(kTaskName, kFeatureName, Framework::Task::kRepeat, 1024) {
    AddSystemQuotaDetectors();
    AddAgentProcessDetectors();
    AddDaemonQuotaDetectors();
    AddWorkerQuotaDetectors();
    AddAllQuotaHandlers();
    PELMORA_LOG(PelmoraLog::kInformation, "%s constructor finished.", name());
}

QuotaCollectTask::~QuotaCollectTask() {
    CleanCheckers(m_systemDetectors);
    CleanCheckers(m_agentDetectors);
    CleanCheckers(m_daemonDetectors);
    CleanCheckers(m_workerDetectors);
    CleanCheckers(m_handlers);
}

int QuotaCollectTask::Init() {
    Framework::Task::Init();
    PELMORA_LOG(PelmoraLog::kInformation, "%s init finished.", name());
    return 0;
}

void QuotaCollectTask::UnInit() {
    Framework::Task::UnInit();
    PELMORA_LOG(PelmoraLog::kInformation, "%s uninit finished ...", name());
}

bool QuotaCollectTask::IsCancelling() const { return state() == Poco::Task::TASK_CANCELLING; }

int QuotaCollectTask::Run() {
    PELMORA_LOG(PelmoraLog::kTrace, "%s run ...", name());
    // One tick for the whole cycle: every checker judges "due" against the same instant.
    const unsigned long tick = SDK::TimeUtils::GetCurrentSystemTickUsed();
    ResultMap result;
    UpdateAllQuotaDetectorParams();
    const unsigned int detected = DoDetectQuota(tick, result);
    PELMORA_LOG(PelmoraLog::kTrace, "detect quota, count = %u", detected);
    const unsigned int handled = DoQuotaHandle(tick, result);
    PELMORA_LOG(PelmoraLog::kTrace, "handle quota, count = %u", handled);
    return 0;
}

bool QuotaCollectTask::AddDetector(const std::shared_ptr<QuotaDetector>& detector, SWITCH_TYPE type,
                                   QUOTA_TYPE quota, const std::string& path, DetectorList& list) {
    detector->Init();
    detector->SetEnabled(true);
    detector->SetInterval(kDefaultCheckInterval);
    detector->SetType(type);
    detector->SetQuotaType(quota);
    detector->SetPath(path);
    return AddChecker(detector, list);
}

bool QuotaCollectTask::AddSystemQuotaDetectors() {
    for (const DetectorRow& row : SystemDetectorRows()) {
        AddDetector(row.create(), SWITCH_TYPE_SYSTEM, row.quota, std::string(), m_systemDetectors);
    }
    return true;
}

bool QuotaCollectTask::AddAgentProcessDetectors() {
    std::string bin;
    SDK::PathUtils::GetBinPath(bin);
    for (const AgentRow& row : AgentDetectorRows()) {
        AddDetector(row.create(), row.type, row.quota, bin + row.program, m_agentDetectors);
    }
    return true;
}

bool QuotaCollectTask::AddDaemonQuotaDetectors() {
    std::string bin;
    SDK::PathUtils::GetBinPath(bin);
    for (const DetectorRow& row : ProcessDetectorRows()) {
        AddDetector(row.create(), SWITCH_TYPE_DAEMON, row.quota, bin + kDaemonProgram, m_daemonDetectors);
    }
    return true;
}

bool QuotaCollectTask::AddWorkerQuotaDetectors() {
    std::string bin;
    SDK::PathUtils::GetBinPath(bin);
    for (const DetectorRow& row : ProcessDetectorRows()) {
        AddDetector(row.create(), SWITCH_TYPE_WORKER, row.quota, bin + kWorkerProgram, m_workerDetectors);
    }
    return true;
}

void QuotaCollectTask::AddAllQuotaHandlers() {
    for (HandlerFactory create : HandlerRows()) {
        std::shared_ptr<SDK::BaseChecker> handler = create();
        handler->Init();
        handler->SetEnabled(true);
        handler->SetInterval(kDefaultCheckInterval);
        AddChecker(handler, m_handlers);
    }
}

void QuotaCollectTask::UpdateAllQuotaDetectorParams() {
    const uint64_t noted = GetTakenPolicyVersion();
    Framework::TaskPolicy* taken = GetTaskPolicy();
    // The version marked by this very GetTaskPolicy, so that it belongs to the policy in hand even
    // when a new one arrives meanwhile.
    const uint64_t current = GetTakenPolicyVersion();
    auto* policy = dynamic_cast<QuotaCollectTaskPolicy*>(taken);
    if (policy == nullptr || noted == current) {
        return;
    }

    const unsigned long ticks = static_cast<unsigned long>(policy->GetInterval()) * 1000000000UL;
    auto apply = [&](DetectorList& list) {
        bool anyEnabled = false;
        for (auto& detector : list) {
            if (!detector) {
                continue;
            }
            detector->SetInterval(ticks);
            detector->SetEnabled(policy->IsDetectEnabled(detector->GetQuotaType(), detector->GetType()));
            const bool enabled = detector->IsEnabled();
            anyEnabled = anyEnabled || enabled;
            PELMORA_LOG(PelmoraLog::kInformation, "name = %s, switch = %s", detector->GetName(),
                        std::string(BoolText(enabled)));
        }
        return anyEnabled;
    };
    apply(m_systemDetectors);
    const bool daemonWanted = apply(m_daemonDetectors);
    const bool workerWanted = apply(m_workerDetectors);

    // A monitor runs only when some detector needs the pid it finds.
    for (auto& monitor : m_agentDetectors) {
        if (!monitor) {
            continue;
        }
        monitor->SetInterval(ticks);
        if (monitor->GetType() == SWITCH_TYPE_DAEMON) {
            monitor->SetEnabled(daemonWanted);
        } else if (monitor->GetType() == SWITCH_TYPE_WORKER) {
            monitor->SetEnabled(workerWanted);
        }
    }
}

unsigned int QuotaCollectTask::DoDetectQuota(unsigned long tick, ResultMap& result) {
    unsigned int count = 0;
    ProcessSample before;
    if (TraceEnabled()) {
        TakeSample(before);
    }
    DoDetectSystemQuota(tick, result, count);
    DoDetectAgentQuota(tick, result, count);
    DoDetectDaemonQuota(tick, result, count);
    DoDetectWorkerQuota(tick, result, count);
    if (TraceEnabled()) {
        ProcessSample after;
        TakeSample(after);
        LogSampleDelta(before, after);
    }
    return count;
}

void QuotaCollectTask::DoDetectSystemQuota(unsigned long tick, ResultMap& result, unsigned int& count) {
    NoExtras extras;
    RunGate(m_systemDetectors, tick, result, count, [this] { return IsCancelling(); }, g_systemThrottleTick,
            kSystemThrottleLine, name(), extras);
}

void QuotaCollectTask::DoDetectAgentQuota(unsigned long tick, ResultMap& result, unsigned int& count) {
    // Only a monitor that runs in this cycle can vouch for the daemon; the worker's pid stays.
    m_daemonPid = 0;
    AgentExtras extras(m_daemonPid, m_workerPid);
    RunGate(m_agentDetectors, tick, result, count, [this] { return IsCancelling(); }, g_agentThrottleTick,
            kAgentThrottleLine, name(), extras);
}

void QuotaCollectTask::DoDetectDaemonQuota(unsigned long tick, ResultMap& result, unsigned int& count) {
    PidExtras extras(m_daemonPid, true);
    RunGate(m_daemonDetectors, tick, result, count, [this] { return IsCancelling(); }, g_daemonThrottleTick,
            kDaemonThrottleLine, name(), extras);
}

void QuotaCollectTask::DoDetectWorkerQuota(unsigned long tick, ResultMap& result, unsigned int& count) {
    PidExtras extras(m_workerPid, false);
    RunGate(m_workerDetectors, tick, result, count, [this] { return IsCancelling(); }, g_workerThrottleTick,
            kWorkerThrottleLine, name(), extras);
}

unsigned int QuotaCollectTask::DoQuotaHandle(unsigned long tick, ResultMap& result) {
    ProcessSample before;
    if (TraceEnabled()) {
        TakeSample(before);
    }
    unsigned int count = 0;
    NoExtras extras;
    RunGate(m_handlers, tick, result, count, [this] { return IsCancelling(); }, g_handlerThrottleTick,
            kHandlerThrottleLine, name(), extras);
    if (TraceEnabled()) {
        PrintResult(result);
        ProcessSample after;
        TakeSample(after);
        LogSampleDelta(before, after);
    }
    return count;
}

void QuotaCollectTask::PrintResult(const ResultMap& result) {
    Poco::Logger* logger = PelmoraUtils::GetInstance()->GetLogger();
    if (!PelmoraLog::Admits(logger, PelmoraLog::kTrace)) {
        return;
    }
    PELMORA_LOG_TO(logger, PelmoraLog::kTrace, "---------------- begin ----------------");
    for (const auto& entry : result) {
        PELMORA_LOG_TO(logger, PelmoraLog::kTrace, "---------------- %s %ld ----------------", entry.first,
                       static_cast<long>(entry.second.time));
        for (const auto& value : entry.second.values) {
            PELMORA_LOG_TO(logger, PelmoraLog::kTrace, "%s = %s", value.first, value.second);
        }
    }
    PELMORA_LOG_TO(logger, PelmoraLog::kTrace, "---------------- end ----------------");
}

}  // namespace Engine
