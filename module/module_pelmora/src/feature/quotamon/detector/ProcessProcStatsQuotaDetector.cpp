#include "feature/quotamon/detector/ProcessProcStatsQuotaDetector.h"

ProcessProcStatsQuotaDetector::ProcessProcStatsQuotaDetector() : QuotaDetector("process_proc_stats_quota_detector") {}

ProcessProcStatsQuotaDetector::~ProcessProcStatsQuotaDetector() = default;

bool ProcessProcStatsQuotaDetector::Init() { return true; }

void ProcessProcStatsQuotaDetector::DeInit() {}

bool ProcessProcStatsQuotaDetector::DoCheck(unsigned long /*tick*/, std::map<std::string, _ITEM_INFO>& result) {
    return WriteTimeOnlyProcessItem(result);
}
