#include "feature/quotamon/detector/SystemNetworkStatsQuotaDetector.h"

#include <utility>

#include "sdk/StatsUtils.h"
#include "sdk/TimeUtils.h"

SystemNetworkStatsQuotaDetector::SystemNetworkStatsQuotaDetector() : QuotaDetector("system_network_stats_quota_detector") {}

SystemNetworkStatsQuotaDetector::~SystemNetworkStatsQuotaDetector() = default;

bool SystemNetworkStatsQuotaDetector::Init() { return true; }

void SystemNetworkStatsQuotaDetector::DeInit() {}

bool SystemNetworkStatsQuotaDetector::DoCheck(unsigned long tick, std::map<std::string, _ITEM_INFO>& result) {
    (void)tick;
    const uint64_t now = SDK::TimeUtils::GetCurrentTimestampS();
    std::map<std::string, std::string> values;
    SDK::StatsUtils::GetNetworkConnectStats("/proc/net/tcp", "ipv4_", values);
    SDK::StatsUtils::GetNetworkConnectStats("/proc/net/tcp6", "ipv6_", values);
    SDK::StatsUtils::GetNetworkFlowStats(values);
    WriteItem(result, GetName(), now, std::move(values));
    return true;
}
