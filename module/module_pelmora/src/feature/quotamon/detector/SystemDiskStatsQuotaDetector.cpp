#include "feature/quotamon/detector/SystemDiskStatsQuotaDetector.h"

#include <utility>

#include "sdk/StatsUtils.h"
#include "sdk/TimeUtils.h"
#include "utils/PelmoraUtils.h"

SystemDiskStatsQuotaDetector::SystemDiskStatsQuotaDetector() : QuotaDetector("system_disk_stats_quota_detector") {}

SystemDiskStatsQuotaDetector::~SystemDiskStatsQuotaDetector() = default;

bool SystemDiskStatsQuotaDetector::Init() { return true; }

void SystemDiskStatsQuotaDetector::DeInit() {}

bool SystemDiskStatsQuotaDetector::DoCheck(unsigned long tick, std::map<std::string, _ITEM_INFO>& result) {
    (void)tick;
    const uint64_t now = SDK::TimeUtils::GetCurrentTimestampS();
    PelmoraUtils* utils = PelmoraUtils::GetInstance();
    const std::string binDisk = utils->GetBinDiskName();
    const std::string logDisk = utils->GetLogDiskName();

    std::map<std::string, std::string> stats;
    if (SDK::StatsUtils::GetSysDiskStats(binDisk, stats) != 0) {
        return false;
    }
    std::map<std::string, std::string> values;
    for (const auto& kv : stats) values["bin_" + kv.first] = kv.second;
    if (binDisk == logDisk) {
        // Same disk: the counters are the same, so they are not read twice.
        for (const auto& kv : stats) values["log_" + kv.first] = kv.second;
    } else {
        stats.clear();
        if (SDK::StatsUtils::GetSysDiskStats(logDisk, stats) == 0) {
            for (const auto& kv : stats) values["log_" + kv.first] = kv.second;
        }
    }
    WriteItem(result, GetName(), now, std::move(values));
    return true;
}
