#include "feature/quotamon/detector/ProcessDiskStatsQuotaDetector.h"

#include <utility>

#include "sdk/StatsUtils.h"
#include "sdk/TimeUtils.h"

ProcessDiskStatsQuotaDetector::ProcessDiskStatsQuotaDetector() : QuotaDetector("process_disk_stats_quota_detector") {}

ProcessDiskStatsQuotaDetector::~ProcessDiskStatsQuotaDetector() = default;

bool ProcessDiskStatsQuotaDetector::Init() { return true; }

void ProcessDiskStatsQuotaDetector::DeInit() {}

bool ProcessDiskStatsQuotaDetector::DoCheck(unsigned long tick, std::map<std::string, _ITEM_INFO>& result) {
    (void)tick;
    if (GetPid() == 0) {
        return false;
    }
    const uint64_t now = SDK::TimeUtils::GetCurrentTimestampS();
    std::map<std::string, std::string> values;
    SDK::StatsUtils::GetProcessDiskIoStat(GetPid(), values);
    WriteItem(result, ItemKey(GetName(), GetType()), now, std::move(values));
    return true;
}
