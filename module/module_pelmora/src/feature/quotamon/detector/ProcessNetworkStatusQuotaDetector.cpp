#include "feature/quotamon/detector/ProcessNetworkStatusQuotaDetector.h"

ProcessNetworkStatusQuotaDetector::ProcessNetworkStatusQuotaDetector() : QuotaDetector("process_network_status_quota_detector") {}

ProcessNetworkStatusQuotaDetector::~ProcessNetworkStatusQuotaDetector() = default;

bool ProcessNetworkStatusQuotaDetector::Init() { return true; }

void ProcessNetworkStatusQuotaDetector::DeInit() {}

bool ProcessNetworkStatusQuotaDetector::DoCheck(unsigned long /*tick*/, std::map<std::string, _ITEM_INFO>& result) {
    return WriteTimeOnlyProcessItem(result);
}
