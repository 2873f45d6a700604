#include "feature/quotamon/detector/ProcessDiskStatusQuotaDetector.h"

#include "sdk/TimeUtils.h"

ProcessDiskStatusQuotaDetector::ProcessDiskStatusQuotaDetector() : QuotaDetector("process_disk_status_quota_detector") {}

ProcessDiskStatusQuotaDetector::~ProcessDiskStatusQuotaDetector() = default;

bool ProcessDiskStatusQuotaDetector::Init() { return true; }

void ProcessDiskStatusQuotaDetector::DeInit() {}

bool ProcessDiskStatusQuotaDetector::DoCheck(unsigned long tick, std::map<std::string, _ITEM_INFO>& result) {
    (void)tick;
    if (GetPid() == 0) {
        return false;
    }
    const uint64_t now = SDK::TimeUtils::GetCurrentTimestampS();
    WriteItem(result, ItemKey(GetName(), GetType()), now, std::map<std::string, std::string>());
    return true;
}
