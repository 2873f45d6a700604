#include "feature/quotamon/detector/SystemMemQuotaDetector.h"

#include <utility>

#include "sdk/StatsUtils.h"
#include "sdk/TimeUtils.h"

SystemMemQuotaDetector::SystemMemQuotaDetector() : QuotaDetector("system_mem_quota_detector") {}

SystemMemQuotaDetector::~SystemMemQuotaDetector() = default;

bool SystemMemQuotaDetector::Init() { return true; }

void SystemMemQuotaDetector::DeInit() {}

bool SystemMemQuotaDetector::DoCheck(unsigned long tick, std::map<std::string, _ITEM_INFO>& result) {
    (void)tick;
    const uint64_t now = SDK::TimeUtils::GetCurrentTimestampS();
    std::map<std::string, std::string> values;
    if (SDK::StatsUtils::GetSysMemInfo(values) != 0) {
        return false;
    }
    WriteItem(result, GetName(), now, std::move(values));
    return true;
}
