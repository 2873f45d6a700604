#include "feature/quotamon/detector/ProcessFileStatusQuotaDetector.h"

ProcessFileStatusQuotaDetector::ProcessFileStatusQuotaDetector() : QuotaDetector("process_file_status_quota_detector") {}

ProcessFileStatusQuotaDetector::~ProcessFileStatusQuotaDetector() = default;

bool ProcessFileStatusQuotaDetector::Init() { return true; }

void ProcessFileStatusQuotaDetector::DeInit() {}

bool ProcessFileStatusQuotaDetector::DoCheck(unsigned long /*tick*/, std::map<std::string, _ITEM_INFO>& result) {
    return WriteTimeOnlyProcessItem(result);
}
