#include "feature/quotamon/detector/SystemProcStatsQuotaDetector.h"

#include <string>
#include <utility>

#include "sdk/StatsUtils.h"
#include "sdk/TimeUtils.h"

SystemProcStatsQuotaDetector::SystemProcStatsQuotaDetector() : QuotaDetector("system_proc_stats_quota_detector") {}

SystemProcStatsQuotaDetector::~SystemProcStatsQuotaDetector() = default;

bool SystemProcStatsQuotaDetector::Init() { return true; }

void SystemProcStatsQuotaDetector::DeInit() {}

bool SystemProcStatsQuotaDetector::DoCheck(unsigned long tick, std::map<std::string, _ITEM_INFO>& result) {
    (void)tick;
    const uint64_t now = SDK::TimeUtils::GetCurrentTimestampS();
    std::map<std::string, std::string> values;
    values["count"] = std::to_string(SDK::StatsUtils::GetCurrentSystemProcessCount());
    WriteItem(result, GetName(), now, std::move(values));
    return true;
}
