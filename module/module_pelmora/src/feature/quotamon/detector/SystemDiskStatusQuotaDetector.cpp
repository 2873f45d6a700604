#include "feature/quotamon/detector/SystemDiskStatusQuotaDetector.h"

#include <utility>

#include "sdk/TimeUtils.h"
#include "utils/PelmoraUtils.h"

SystemDiskStatusQuotaDetector::SystemDiskStatusQuotaDetector() : QuotaDetector("system_disk_status_quota_detector") {}

SystemDiskStatusQuotaDetector::~SystemDiskStatusQuotaDetector() = default;

bool SystemDiskStatusQuotaDetector::Init() { return true; }

void SystemDiskStatusQuotaDetector::DeInit() {}

bool SystemDiskStatusQuotaDetector::DoCheck(unsigned long tick, std::map<std::string, _ITEM_INFO>& result) {
    (void)tick;
    const uint64_t now = SDK::TimeUtils::GetCurrentTimestampS();
    PelmoraUtils* utils = PelmoraUtils::GetInstance();
    std::map<std::string, std::string> values;
    values["bin_path"] = utils->GetBinPath();
    values["bin_mount"] = utils->GetBinMountPath();
    values["bin_disk"] = utils->GetBinDiskPath();
    values["log_path"] = utils->GetLogPath();
    values["log_mount"] = utils->GetLogMountPath();
    values["log_disk"] = utils->GetLogDiskPath();
    WriteItem(result, GetName(), now, std::move(values));
    return true;
}
