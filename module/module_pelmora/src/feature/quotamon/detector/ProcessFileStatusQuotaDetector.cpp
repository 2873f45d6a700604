#include "feature/quotamon/detector/ProcessFileStatusQuotaDetector.h"

#include "sdk/TimeUtils.h"

ProcessFileStatusQuotaDetector::ProcessFileStatusQuotaDetector() : QuotaDetector("process_file_status_quota_detector") {}

ProcessFileStatusQuotaDetector::~ProcessFileStatusQuotaDetector() = default;

bool ProcessFileStatusQuotaDetector::Init() { return true; }

void ProcessFileStatusQuotaDetector::DeInit() {}

bool ProcessFileStatusQuotaDetector::DoCheck(unsigned long tick, std::map<std::string, _ITEM_INFO>& result) {
    (void)tick;
    if (GetPid() == 0) {
        return false;
    }
    const uint64_t now = SDK::TimeUtils::GetCurrentTimestampS();
    WriteItem(result, ItemKey(GetName(), GetType()), now, std::map<std::string, std::string>());
    return true;
}
