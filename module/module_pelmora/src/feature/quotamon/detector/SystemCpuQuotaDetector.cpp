#include "feature/quotamon/detector/SystemCpuQuotaDetector.h"

#include <string>
#include <utility>

#include "sdk/StatsUtils.h"
#include "sdk/SystemUtils.h"
#include "sdk/TimeUtils.h"

SystemCpuQuotaDetector::SystemCpuQuotaDetector() : QuotaDetector("system_cpu_quota_detector") {}

SystemCpuQuotaDetector::~SystemCpuQuotaDetector() = default;

bool SystemCpuQuotaDetector::Init() { return true; }

void SystemCpuQuotaDetector::DeInit() {}

bool SystemCpuQuotaDetector::DoCheck(unsigned long tick, std::map<std::string, _ITEM_INFO>& result) {
    (void)tick;
    const uint64_t now = SDK::TimeUtils::GetCurrentTimestampS();
    // Read once per process: a hot-plugged CPU does not change what the first check saw.
    static const unsigned int cores = [] {
        SDK::SystemUtils::GetInstance();
        return SDK::SystemUtils::GetCpuCoreCount();
    }();
    std::map<std::string, std::string> values;
    SDK::StatsUtils::GetSysCpuStat(values);
    values["core"] = std::to_string(cores);
    WriteItem(result, GetName(), now, std::move(values));
    return true;
}
