#include "feature/quotamon/detector/ProcessNetworkStatusQuotaDetector.h"

#include "sdk/TimeUtils.h"

ProcessNetworkStatusQuotaDetector::ProcessNetworkStatusQuotaDetector() : QuotaDetector("process_network_status_quota_detector") {}

ProcessNetworkStatusQuotaDetector::~ProcessNetworkStatusQuotaDetector() = default;

bool ProcessNetworkStatusQuotaDetector::Init() { return true; }

void ProcessNetworkStatusQuotaDetector::DeInit() {}

bool ProcessNetworkStatusQuotaDetector::DoCheck(unsigned long tick, std::map<std::string, _ITEM_INFO>& result) {
    (void)tick;
    if (GetPid() == 0) {
        return false;
    }
    const uint64_t now = SDK::TimeUtils::GetCurrentTimestampS();
    WriteItem(result, ItemKey(GetName(), GetType()), now, std::map<std::string, std::string>());
    return true;
}
