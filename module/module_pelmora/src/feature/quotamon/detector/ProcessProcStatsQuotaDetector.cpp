#include "feature/quotamon/detector/ProcessProcStatsQuotaDetector.h"

#include "sdk/TimeUtils.h"

ProcessProcStatsQuotaDetector::ProcessProcStatsQuotaDetector() : QuotaDetector("process_proc_stats_quota_detector") {}

ProcessProcStatsQuotaDetector::~ProcessProcStatsQuotaDetector() = default;

bool ProcessProcStatsQuotaDetector::Init() { return true; }

void ProcessProcStatsQuotaDetector::DeInit() {}

bool ProcessProcStatsQuotaDetector::DoCheck(unsigned long tick, std::map<std::string, _ITEM_INFO>& result) {
    (void)tick;
    if (GetPid() == 0) {
        return false;
    }
    const uint64_t now = SDK::TimeUtils::GetCurrentTimestampS();
    WriteItem(result, ItemKey(GetName(), GetType()), now, std::map<std::string, std::string>());
    return true;
}
