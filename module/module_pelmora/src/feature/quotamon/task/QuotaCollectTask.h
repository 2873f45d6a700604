#pragma once
// The repeating collection task "quota_collect_repeat_task" of "quota_collect_feature". It owns
// every checker of quota monitoring in five lists (host detectors, the two agent process monitors,
// the daemon's and the worker's per-process detectors, the handlers); one Run is one cycle over a
// fresh result map: apply a changed task policy, walk the four detector lists in that order, then
// the handlers. The monitors hand the daemon and worker pids to the per-process detectors.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "feature/quotamon/detector/QuotaDetector.h"
#include "framework/MessageReceiver.h"
#include "framework/Task.h"
#include "sdk/BaseChecker.h"

// Appends `checker` unless the list already holds one of the same name (compared whole); false
// when refused. Nothing is logged.
template <class T>
bool AddChecker(const std::shared_ptr<T>& checker, std::vector<std::shared_ptr<T>>& list) {
    for (const auto& entry : list) {
        if (entry && entry->GetName() == checker->GetName()) {
            return false;
        }
    }
    list.push_back(checker);
    return true;
}

// Disables and de-initialises every entry in order, then releases them all.
template <class T>
void CleanCheckers(std::vector<std::shared_ptr<T>>& list) {
    for (const auto& entry : list) {
        if (entry) {
            entry->SetEnabled(false);
            entry->DeInit();
        }
    }
    list.clear();
}

namespace Engine {

class QuotaCollectTask : public Framework::Task, public Engine::AbstractMessageReceiver {
public:
    static constexpr const char* kTaskName = "quota_collect_repeat_task";
    static constexpr const char* kFeatureName = "quota_collect_feature";
    static constexpr unsigned long kDefaultCheckInterval = 60000000000UL;  // 60 s in 1 ns ticks

    using DetectorList = std::vector<std::shared_ptr<QuotaDetector>>;
    using HandlerList = std::vector<std::shared_ptr<SDK::BaseChecker>>;
    using ResultMap = std::map<std::string, _ITEM_INFO>;

    // Registers and initialises every checker (enabled, 60 s).
    QuotaCollectTask();
    ~QuotaCollectTask() override;  // CleanCheckers on every list

    int Init() override;    // 0
    void UnInit() override;
    int Run() override;     // one cycle; 0

    // Registration: Init, enable, 60 s, type, quota area, path; then AddChecker.
    bool AddDetector(const std::shared_ptr<QuotaDetector>& detector, SWITCH_TYPE type, QUOTA_TYPE quota,
                     const std::string& path, DetectorList& list);
    bool AddSystemQuotaDetectors();
    bool AddAgentProcessDetectors();
    bool AddDaemonQuotaDetectors();
    bool AddWorkerQuotaDetectors();
    void AddAllQuotaHandlers();

    // Applies the current task policy when its version changed since the last look.
    void UpdateAllQuotaDetectorParams();

    // The four detector walks; the count is only traced.
    unsigned int DoDetectQuota(unsigned long tick, ResultMap& result);
    void DoDetectSystemQuota(unsigned long tick, ResultMap& result, unsigned int& count);
    void DoDetectAgentQuota(unsigned long tick, ResultMap& result, unsigned int& count);
    void DoDetectDaemonQuota(unsigned long tick, ResultMap& result, unsigned int& count);
    void DoDetectWorkerQuota(unsigned long tick, ResultMap& result, unsigned int& count);
    // The handler walk; the number of handlers whose DoCheck returned true.
    unsigned int DoQuotaHandle(unsigned long tick, ResultMap& result);
    void PrintResult(const ResultMap& result);

    unsigned int GetDaemonPid() const { return m_daemonPid; }
    unsigned int GetWorkerPid() const { return m_workerPid; }

    // The lists, in walk order (registration order). Tests inspect and extend them.
    DetectorList& SystemDetectors() { return m_systemDetectors; }
    DetectorList& AgentDetectors() { return m_agentDetectors; }
    DetectorList& DaemonDetectors() { return m_daemonDetectors; }
    DetectorList& WorkerDetectors() { return m_workerDetectors; }
    HandlerList& Handlers() { return m_handlers; }

private:
    bool IsCancelling() const;

    unsigned int m_daemonPid = 0;
    unsigned int m_workerPid = 0;
    DetectorList m_systemDetectors;
    DetectorList m_agentDetectors;
    DetectorList m_daemonDetectors;
    DetectorList m_workerDetectors;
    HandlerList m_handlers;
};

}  // namespace Engine
