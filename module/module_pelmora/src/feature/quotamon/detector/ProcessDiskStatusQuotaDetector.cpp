#include "feature/quotamon/detector/ProcessDiskStatusQuotaDetector.h"

ProcessDiskStatusQuotaDetector::ProcessDiskStatusQuotaDetector() : QuotaDetector("process_disk_status_quota_detector") {}

ProcessDiskStatusQuotaDetector::~ProcessDiskStatusQuotaDetector() = default;

bool ProcessDiskStatusQuotaDetector::Init() { return true; }

void ProcessDiskStatusQuotaDetector::DeInit() {}

bool ProcessDiskStatusQuotaDetector::DoCheck(unsigned long /*tick*/, std::map<std::string, _ITEM_INFO>& result) {
    return WriteTimeOnlyProcessItem(result);
}
